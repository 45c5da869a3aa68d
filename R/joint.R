# Joint inclusion probabilities of the Sampford design.
#
# With q = 1 - pi, a Sampford sample s of size n has probability
# proportional to sum_{k in s} q_k prod_{k in s} pi_k prod_{k not in s} q_k.
# For a set T write D_T(z) = prod_{k in T} (q_k + pi_k z) and
# G_T(z) = z sum_{k in T} pi_k q_k prod_{l in T, l != k} (q_l + pi_l z)
# (kept multiplied by z so that D and G of a set share their degrees). Then,
# with V = U - {i, j},
#   pi_ij = pi_i pi_j [(q_i + q_j) D_V + G_V]_{n-2} / [G_U]_n,
# where [.]_k is the coefficient of z^k. A pair (D, G) multiplies as a dual
# number, (D1, G1)(D2, G2) = (D1 D2, D1 G2 + G1 D2), so every coefficient
# is a sum of positive terms: nothing cancels, whatever the probabilities.
#
# The polynomial kernels are in R/joint-kernels.R.

joint_inclusion_probabilities <- function(prob, size, units = NULL, certainty = FALSE) {
  call <- sys.call()
  check_prob_type(prob, call, null_ok = FALSE)
  check_scalar(size, "size", call)
  check_flag(certainty, "certainty", call)
  N <- length(prob)
  if (certainty) {
    cap <- capped_probabilities(prob, size, call)
    pik <- cap$pik
    n <- cap$left
    certain <- cap$certain
  } else {
    pik <- checked_probabilities(prob, size, call) * as_count(size)
    n <- as_count(size)
    certain <- logical(N)
  }
  full <- is.null(units)
  units <- if (full) seq_len(N) else check_units(units, N, call)
  free <- pik > 0 & !certain

  # Sampford pairs among the free units of the set, the rest as background,
  # written straight into the matrix of the set, which is finished where it
  # is made: a matrix returned from a function may still count as shared,
  # and changing it here would copy it whole.
  m <- length(units)
  pu <- pik[units]
  at <- which(free[units])
  cu <- which(certain[units])
  nm <- names(prob)
  dn <- if (!is.null(nm)) list(nm[units], nm[units])
  if (n >= 2 && length(at) >= 2) {
    background <- if (!full) {
      free[units] <- FALSE
      pik[free]
    }
    rm(free)
    return(sampford_pairs(pu[at], n, background, at, m,
                          getOption("tovrek.joint_chunk", 2^22), pu, cu, dn))
  }
  out <- matrix(0, m, m)
  if (length(cu)) {
    # A unit taken with certainty is in every sample: pi_cj = pi_j.
    out[cu, ] <- rep(pu, each = length(cu))
    out[, cu] <- rep(pu, length(cu))
  }
  out[cbind(seq_len(m), seq_len(m))] <- pu
  dimnames(out) <- dn
  out
}

check_units <- function(units, N, call) {
  if (!is.numeric(units) || is.factor(units) || !is.atomic(units) || !is.null(dim(units)))
    tovrek_error("units", paste0("units must be a vector of unit numbers, not ",
                                 if (is.list(units)) "a list" else if (is.factor(units)) "a factor"
                                 else if (!is.null(dim(units)) && is.numeric(units)) "a matrix"
                                 else if (is.object(units)) paste0("of class ", class(units)[1])
                                 else paste0("of type ", typeof(units))), call)
  u <- as.vector(units, "double")
  if (anyNA(u)) tovrek_error("units", "units must not contain NA", call)
  if (any(u != trunc(u)))
    tovrek_error("units", "units must be whole numbers (unit numbers)", call)
  if (any(u < 1 | u > N))
    tovrek_error("units", paste0("units must be unit numbers between 1 and ",
                                 "length(prob) = ", N), call)
  if (anyDuplicated(u))
    tovrek_error("units", paste0("units must not repeat a unit (unit ",
                                 u[anyDuplicated(u)], " is given twice)"), call)
  as.integer(u)
}

# The size x size matrix with pi_ij (pi_i on the diagonal) at rows and
# columns pos for the units with inclusion probabilities p of a Sampford
# design of size n >= 2 whose other units have the probabilities
# background (none: NULL); then the units certain of the set (probabilities
# all_p) pair with each unit at its probability, the diagonal holds all_p
# and the dimnames are dn. Block pairs are finished in pieces of about
# chunk pairs of units (the option tovrek.joint_chunk, for tests).
sampford_pairs <- function(p, n, background, pos = seq_along(p), size = length(p), chunk = 2^22,
                           all_p = NULL, certain = integer(), dn = NULL) {
  # pair_joint asks for the degrees of the background it reads.
  bg <- function(lo) if (length(background)) background_product(background, n, lo)
    else list(D = c(1, numeric(n)), G = numeric(n + 1))
  pair_joint(p, n, bg, pos, size, chunk, all_p, certain, dn)
}
