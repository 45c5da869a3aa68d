# The default method: the rejective draw while its expected number of
# attempts stays small, the conditional sampler otherwise.

# At most this many expected attempts keep the rejective draw. A failed
# attempt stops at its first repeat, after about 1 / sqrt(sum q^2) deviates,
# so this many attempts take a few milliseconds on small populations and
# well under a second on millions of units.
REJECTIVE_MAX_ATTEMPTS <- 1e4

# Decides on the raw prob, before the draw's checks: anything the draw would
# refuse goes to the rejective method, whose checks report it. It draws no
# deviate and depends only on prob and size.
pick_method <- function(prob, size) {
  n <- suppressWarnings(as_count(size))
  N <- length(prob)
  if (is.na(n) || n <= 2 || N <= n || !(is.numeric(prob) || is.logical(prob)))
    return("rejective")
  top <- suppressWarnings(max(prob))
  if (!is.finite(top) || top <= 0) return("rejective")
  total <- suppressWarnings(sum(prob))
  if (is.na(total)) total <- sum(as.double(prob))     # integer overflow
  if (!is.finite(total)) total <- sum(prob / top) * top
  if (!(total > 0)) return("rejective")
  p_max <- top / total
  pi_max <- n * p_max
  # sum() adds in extended precision and the draw in doubles: near 1 only
  # the draw's own scaling tells a valid design from a refused one.
  if (pi_max > 1 - 1e-9) return(near_certain_method(prob, n))
  if (log_attempts_bound(p_max, pi_max, n, N, upper = TRUE) <= log(REJECTIVE_MAX_ATTEMPTS))
    return("rejective")
  if (log_attempts_bound(p_max, pi_max, n, N, upper = FALSE) > log(REJECTIVE_MAX_ATTEMPTS))
    return("conditional")
  p <- as.vector(prob, "double") / total
  if (any(p < 0) || any(n * p >= 1)) return("rejective")
  if (log_attempts(p, n) <= log(REJECTIVE_MAX_ATTEMPTS)) "rejective" else "conditional"
}

near_certain_method <- function(prob, n) {
  p <- as.vector(prob, "double")
  if (any(p < 0)) return("rejective")
  p <- p / double_sum(p)
  if (any(n * p >= 1)) return("rejective")
  if (log_attempts(p, n) <= log(REJECTIVE_MAX_ATTEMPTS)) "rejective" else "conditional"
}

# Bounds on the log of the expected number of attempts from the largest
# scaled measure alone. An attempt draws its first unit from p and n - 1
# more from q = w / sum(w), w = p / (1 - n p), and fails at a repeat.
# upper: once j distinct units are in, the next draw repeats one with a
# chance of at most j q_max, and q_max <= p_max / (1 - pi_max) as
# sum(w) >= sum(p) = 1. lower: the chance of n - 1 distinct draws is
# largest when q is uniform over the N units (it is Schur-concave in q).
log_attempts_bound <- function(p_max, pi_max, n, N, upper) {
  j <- seq_len(n - 1)
  if (upper) {
    q_max <- p_max / (1 - pi_max)
    if ((n - 1) * q_max >= 1) return(Inf)
    -sum(log1p(-j * q_max))
  } else {
    -sum(log1p(-j[-1L] / N + 1 / N))
  }
}

# log(1 / P(an attempt succeeds)), with P = (n-1)! [z^(n-1)] F(z),
# F(z) = sum_k p_k prod_{l != k} (1 + q_l z), by the saddle-point
# approximation of the coefficient: accurate to a few percent, which is all
# the choice needs.
log_attempts <- function(p, n) {
  p <- p[p > 0]
  w <- p / (1 - n * p)
  lq <- log(w) - log(sum(w))
  m <- n - 1
  # Saddle point t = exp(u) of sum(q t / (1 + q t)) = m, by Newton's method
  # on u with bisection as a safeguard (the left side increases in u). In
  # terms of x = log(q t), q t / (1 + q t) = plogis(x), which neither
  # overflows nor loses a unit near certainty.
  lo <- -1500; hi <- 1500
  u <- log(m) - log1p(-m / length(lq))
  for (it in 1:200) {
    x <- lq + u
    h <- sum(plogis(x)) - m
    if (h > 0) hi <- u else lo <- u
    nu <- u - h / sum(plogis(x) * plogis(-x))
    if (!is.finite(nu) || nu <= lo || nu >= hi) nu <- (lo + hi) / 2
    if (abs(nu - u) < 1e-10) { u <- nu; break }
    u <- nu
  }
  x <- lq + u
  s2 <- sum(plogis(x) * plogis(-x))
  log1pexp <- ifelse(x > 30, x, log1p(exp(pmin(x, 30))))
  logP <- lfactorial(m) + sum(log1pexp) - m * u - 0.5 * log(2 * pi * s2) +
    log(sum(p * plogis(-x)))
  -min(0, logP)
}
