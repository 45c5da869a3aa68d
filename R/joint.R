# Joint inclusion probabilities of the Sampford design.

joint_inclusion_probabilities <- function(prob, size) {
  pik <- inclusion_probabilities(prob, size)
  size <- as.integer(size)[1]
  N <- length(pik)
  pos <- which(pik > 0)
  if (size >= 2 && length(pos) == N) {
    out <- sampford_joint(pik, size)
  } else {
    out <- matrix(0, N, N)
    if (size >= 2) out[pos, pos] <- sampford_joint(pik[pos], size)
  }
  diag(out) <- pik
  if (!is.null(names(prob))) dimnames(out) <- list(names(prob), names(prob))
  out
}

# Joint inclusion probabilities of a Sampford design of size n >= 2 on units
# whose inclusion probabilities pik are all in (0, 1).
#
# With lambda = pik / (1 - pik), a sample s has probability proportional to
# sum_{k in s} pik_k prod_{l in s, l != k} lambda_l. Writing E_T(z) for
# prod_{k in T} (1 + lambda_k z) and F_T(z) = sum_{k in T} pik_k E_{T-k}(z),
# the normaliser is [z^(n-1)] F_U and, with V = U - {i, j},
#   pi_ij  ~  (pik_i lambda_j + pik_j lambda_i) [z^(n-2)] E_V
#             + lambda_i lambda_j [z^(n-3)] F_V.
# E and F with one unit left out come from prefix and suffix products (all
# terms positive, no cancellation); with two left out they follow from one
# left out by partial fractions,
#   E_V = (lambda_i E_{U-i} - lambda_j E_{U-j}) / (lambda_i - lambda_j),
#   F_V = (lambda_i F_{U-i} - lambda_j F_{U-j}) / (lambda_i - lambda_j)
#         - pik_i pik_j E_V
# (coefficient by coefficient),
# which cancel when lambda_i is close to lambda_j: such pairs are computed
# directly from the prefix before i, the units between and the suffix after.
sampford_joint <- function(pik, n) {
  N <- length(pik)
  lam <- pik / (1 - pik)
  lam <- lam * (n / sum(lam))        # keeps the coefficients in range
  o <- order(lam)
  lam <- lam[o]
  pik <- pik[o]

  pre <- products(lam, pik, n, seq_len(N))          # column k: units < k
  suf <- products(lam, pik, n, rev(seq_len(N)))     # column k: units > N-k+1
  # Column i of each: the units before, and after, sorted position i.
  before <- columns(pre, seq_len(N))
  after <- columns(suf, rev(seq_len(N)))

  total <- pre$F[n, N + 1]                          # [z^(n-1)] F_U
  rel <- exp(before$scale + after$scale - pre$scale[N + 1]) / total
  e2 <- coefficient(before$E, after$E, n - 2) * rel
  e3 <- coefficient(before$E, after$E, n - 3) * rel
  f3 <- (coefficient(before$F, after$E, n - 3) +
         coefficient(before$E, after$F, n - 3)) * rel

  # All terms of the pair formula over lambda_i - lambda_j, expanded into
  # M - t(M) with M = U t(W) a sum of four outer products; both the
  # numerator and the denominator are then single matrix products, taken
  # in the caller's order of units.
  back <- order(o)
  U <- cbind(pik * lam * e2, lam * lam * e2, lam * lam * f3, lam * pik)[back, ]
  W <- cbind(lam, pik, lam, lam * pik * lam * e3)[back, ]
  joint <- tcrossprod(cbind(U, W), cbind(W, -U)) /
    tcrossprod(cbind(lam[back], 1), cbind(1, -lam[back]))
  mend_close_pairs(joint, o, lam, pik, n, pre, suf, total)
}

# E and F (degrees 0..n-1) of the sets of the first k units taken in the
# order ord, k = 0..N, as columns, each scaled to a maximum of 1 with its log
# scale kept apart.
products <- function(lam, pik, n, ord) {
  N <- length(ord)
  E <- F <- matrix(0, n, N + 1)
  scale <- numeric(N + 1)
  st <- list(e = c(1, numeric(n - 1)), f = numeric(n), s = 0)
  E[, 1] <- st$e
  for (k in seq_len(N)) {
    st <- add_unit(st, lam[ord[k]], pik[ord[k]], n)
    E[, k + 1] <- st$e
    F[, k + 1] <- st$f
    scale[k + 1] <- st$s
  }
  list(E = E, F = F, scale = scale)
}

# Multiplies one unit into E and F (degrees 0..n-1), rescaling them to a
# maximum of 1 and adding the log of the factor to the scale s.
add_unit <- function(st, lam, pik, n) {
  f <- st$f + lam * c(0, st$f[-n]) + pik * st$e
  e <- st$e + lam * c(0, st$e[-n])
  m <- max(e)
  list(e = e / m, f = f / m, s = st$s + log(m))
}

columns <- function(x, k) {
  list(E = x$E[, k, drop = FALSE], F = x$F[, k, drop = FALSE], scale = x$scale[k])
}

# [z^r] of the products of column i of A with column i of B, for every i.
coefficient <- function(A, B, r) {
  if (r < 0) return(numeric(ncol(A)))
  colSums(A[seq_len(r + 1), , drop = FALSE] * B[rev(seq_len(r + 1)), , drop = FALSE])
}

# Pairs whose lambdas are within this relative distance are computed
# directly: the partial fractions lose about eps / CLOSE of their accuracy.
CLOSE <- 1e-4
# A direct computation multiplies in the units between the two; beyond this
# many the partial fractions are kept.
MAX_BETWEEN <- 200L

# Sets the close pairs of joint, whose rows and columns are in the caller's
# order; o is the sorting order, lam and pik are sorted.
mend_close_pairs <- function(joint, o, lam, pik, n, pre, suf, total) {
  N <- length(lam)
  runs <- rle(lam)
  last <- cumsum(runs$lengths)
  first <- last - runs$lengths + 1
  G <- length(first)
  value <- runs$values
  for (g in seq_len(G)) {
    reach <- findInterval(value[g] * (1 + CLOSE), value)
    for (h in g:reach) {
      if (h == g && runs$lengths[g] < 2) next
      # Representatives: as close as the two values allow.
      i <- if (h == g) first[g] else last[g]
      j <- if (h == g) first[g] + 1 else first[h]
      if (j - i - 1 > MAX_BETWEEN) next
      v <- direct_pair(i, j, lam, pik, n, pre, suf, total)
      rows <- o[first[g]:last[g]]
      cols <- o[first[h]:last[h]]
      joint[rows, cols] <- v
      joint[cols, rows] <- v
    }
  }
  joint
}

# pi_ij for sorted positions i < j from E and F of the units before i,
# between i and j, and after j.
direct_pair <- function(i, j, lam, pik, n, pre, suf, total) {
  N <- length(lam)
  st <- list(e = pre$E[, i], f = pre$F[, i], s = pre$scale[i])
  for (k in seq_len(j - i - 1) + i) st <- add_unit(st, lam[k], pik[k], n)
  col <- N - j + 1                 # suffix column: units after position j
  sE <- suf$E[, col]
  sF <- suf$F[, col]
  rel <- exp(st$s + suf$scale[col] - pre$scale[N + 1]) / total
  EV <- coefficient(matrix(st$e), matrix(sE), n - 2) * rel
  FV <- (coefficient(matrix(st$f), matrix(sE), n - 3) +
         coefficient(matrix(st$e), matrix(sF), n - 3)) * rel
  (pik[i] * lam[j] + pik[j] * lam[i]) * EV + lam[i] * lam[j] * FV
}
