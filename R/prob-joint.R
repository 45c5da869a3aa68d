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
# The polynomial kernels are in R/prob-joint-kernels.R.

#' Joint inclusion probabilities of the Sampford design
#'
#' @description
#' The probability \eqn{\pi_{ij}} that units \eqn{i} and \eqn{j} both enter a
#' sample drawn by \code{\link{draw_sample}(size = size, prob = prob)}, for
#' all pairs of units or for the pairs of a given set of units, such as a
#' drawn sample. With [`inclusion_probabilities`] they give the
#' Horvitz--Thompson estimator of a total and its Sen--Yates--Grundy
#' variance estimator.
#'
#' @param prob the size measures, as for [`draw_sample`]: one
#'   non-negative finite value per unit.
#' @param size the sample size.
#' @param units `NULL` for the matrix of all units, or unit numbers
#'   (distinct whole numbers between 1 and `length(prob)`, in any
#'   order), for instance the sample drawn, for the matrix of those units
#'   only, in that order.
#' @param certainty `FALSE`: every unit's `size * prob / sum(prob)`
#'   must be below 1, as for the draw. `TRUE`: units that reach 1 are
#'   taken with certainty, as in [`inclusion_probabilities`].
#'
#' @details
#' The probabilities are exact for Sampford's design. With
#' \eqn{q_k = 1 - \pi_k}, a sample \eqn{s} of size \eqn{n} has probability
#' proportional to \eqn{\sum_{k \in s} q_k \prod_{k \in s} \pi_k
#' \prod_{k \notin s} q_k}{sum_{k in s} q_k prod_{k in s} pi_k
#' prod_{k not in s} q_k}. Writing \eqn{D_T(z) = \prod_{k \in T}(q_k +
#' \pi_k z)}{D_T(z) = prod_{k in T} (q_k + pi_k z)} and \eqn{G_T(z) =
#' \sum_{k \in T} \pi_k q_k \prod_{l \in T, l \ne k} (q_l + \pi_l
#' z)}{G_T(z) = sum_{k in T} pi_k q_k prod_{l in T, l != k} (q_l + pi_l z)}
#' for a set of units \eqn{T}, and \eqn{V} for all units but \eqn{i} and
#' \eqn{j},
#' \deqn{\pi_{ij} = \pi_i \pi_j \frac{(q_i + q_j)\,[z^{n-2}] D_V +
#' [z^{n-3}] G_V}{[z^{n-1}] G_U}.}{
#' pi_ij = pi_i pi_j ((q_i + q_j) [z^(n-2)] D_V + [z^(n-3)] G_V) / [z^(n-1)] G_U.}
#' Every coefficient is a sum of positive terms, computed by product trees:
#' one over the units asked for, in which the coefficients of all units but
#' two blocks follow from those of the parent blocks, and one over all other
#' units (the background). Nothing is subtracted, so the result is accurate
#' to a few units in the 14th digit on every valid input: probabilities from
#' \eqn{10^{-15}} to \eqn{1 - 10^{-10}}, values a few ulps apart, `size`
#' 2, \eqn{N - 2} or \eqn{N - 1}. Coefficients of a node of either tree that
#' cannot matter are not formed: those above the degree where a bound on
#' their size, or the node's own coefficients, make them negligible, and
#' for the background those below the degree where its own coefficients do
#' (a product of many units is negligible far from its total probability);
#' all of them together move a result by a few units in the 14th digit at
#' most. The matrix is exactly symmetric, has no
#' entries outside \eqn{[0, 1]}, and no \eqn{\pi_{ij}} above \eqn{\pi_i
#' \pi_j} (Sampford's design has \eqn{\pi_{ij} < \pi_i \pi_j}).
#'
#' Cost: with \eqn{m} units asked for, about \eqn{N n} operations for the
#' background (fewer when the units are small) and \eqn{m^2 \log m}{m^2 log m} for the
#' pairs, with memory for \eqn{N} values and the \eqn{m \times m}{m x m}
#' matrix; nothing of size \eqn{N \times N}{N x N} is formed unless
#' `units` is `NULL`. The pairs are finished piece by piece and
#' written into the result, so beyond the matrix itself a call needs working
#' space of less than its size again. For example, the pairs of a sample
#' of 100 from \eqn{10^7} units take a few seconds, the full matrix of 5,000
#' units with `size` 300 a few seconds, and the pairs of a sample of
#' 10,000 from \eqn{10^5} units about 17 seconds and 1.5 GB in all (0.8 GB
#' of it the matrix).
#'
#' With `certainty = TRUE`, a unit taken with certainty has
#' \eqn{\pi_i = 1} and \eqn{\pi_{ij} = \pi_j} for every \eqn{j}; among the
#' other units the joint probabilities are those of the Sampford design of
#' the sample size left over them. The arguments are checked with the
#' draw's own rules and messages; bad `units` give an error of class
#' `tovrek_error_units`.
#'
#' @return
#' A symmetric matrix with \eqn{\pi_{ij}} off the diagonal and \eqn{\pi_i}
#' on it (the convention of `sampling::UPsampfordpi2` and of
#' `survey::ppsmat`): \eqn{N \times N}{N x N} for `units = NULL`,
#' else `length(units)` square, with the names of `prob` (of the
#' units asked for) as dimnames. Units of measure 0 have zero rows and
#' columns; `size` 1 gives a diagonal matrix, `size` 0 a zero
#' matrix.
#'
#' @references
#' Sampford, M. R. (1967). On sampling without replacement with unequal
#' probabilities of selection. *Biometrika* 54, 499--513.
#'
#' @seealso
#' [`draw_sample`], [`inclusion_probabilities`]
#'
#' @examples
#' x <- c(20, 5, 12, 40, 8, 15, 30, 10)
#' J <- joint_inclusion_probabilities(x, 3)
#' round(J, 4)
#'
#' ## Each row sums, off the diagonal, to (size - 1) * pi_i
#' all.equal(rowSums(J) - diag(J), 2 * diag(J))
#'
#' ## Horvitz-Thompson estimate of a total with its standard error,
#' ## from the pairs of the drawn units only
#' y <- c(210, 48, 130, 395, 77, 160, 301, 95)   # known here, to compare
#' set.seed(3)
#' s <- draw_sample(size = 3, prob = x)
#' Js <- joint_inclusion_probabilities(x, 3, units = s)
#' all.equal(Js, J[s, s])
#' pik <- diag(Js)
#' ht <- sum(y[s] / pik)
#' d <- outer(y[s] / pik, y[s] / pik, "-")^2
#' syg <- sum(((outer(pik, pik) - Js) / Js * d)[upper.tri(Js)])
#' c(estimate = ht, se = sqrt(syg), true = sum(y))
#'
#' ## A frame of a million units: the sample's pairs only
#' set.seed(1)
#' mos <- rexp(1e6)
#' s <- draw_sample(size = 50, prob = mos)
#' Js <- joint_inclusion_probabilities(mos, 50, units = s)
#' dim(Js)
#'
#' ## A unit too large for the design is taken with certainty
#' round(joint_inclusion_probabilities(c(50, 1, 2, 3, 2, 4), 3, certainty = TRUE), 4)
#'
#' @keywords survey
#' @export
joint_inclusion_probabilities <- function(prob, size, units = NULL, certainty = FALSE) {
  call <- sys.call()
  check_required(prob, "prob", call, "give the size measures, one per unit")
  check_prob_type(prob, "prob", call, null_ok = FALSE)
  check_required(size, "size", call, "give the sample size")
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
  units <- if (full) seq_len(N) else checked_units(units, N, call)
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

checked_units <- function(units, N, call) {
  if (!is_plain_numeric(units, class_ok = TRUE, dim_ok = FALSE))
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
                           all_p = NULL, certain = integer(), dn = NULL, dcheck = FALSE) {
  # pair_joint asks for the degrees of the background it reads.
  bg <- function(lo) if (length(background)) background_product(background, n, lo)
    else list(D = c(1, numeric(n)), G = numeric(n + 1))
  pair_joint(p, n, bg, pos, size, chunk, all_p, certain, dn, dcheck)
}
