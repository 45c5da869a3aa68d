# A plain reference of both draws, written for obviousness, not speed. The
# module must agree with it in units, their order and the deviates consumed.
# Deviates come from runif(1), which is one unif_rand() of the generator.

# R's heap sort into descending order, carrying the index alongside, step
# for step as Rf_revsort does it: tie order depends on it.
ref_revsort <- function(a) {
  n <- length(a)
  ib <- seq_len(n)
  if (n <= 1) return(list(a = a, ib = ib))
  l <- n %/% 2 + 1
  ir <- n
  repeat {
    if (l > 1) {
      l <- l - 1
      ra <- a[l]
      ii <- ib[l]
    } else {
      ra <- a[ir]
      ii <- ib[ir]
      a[ir] <- a[1]
      ib[ir] <- ib[1]
      ir <- ir - 1
      if (ir == 1) {
        a[1] <- ra
        ib[1] <- ii
        return(list(a = a, ib = ib))
      }
    }
    i <- l
    j <- 2 * l
    while (j <= ir) {
      if (j < ir && a[j] > a[j + 1]) j <- j + 1
      if (ra > a[j]) {
        a[i] <- a[j]
        ib[i] <- ib[j]
        i <- j
        j <- 2 * j
      } else {
        j <- ir + 1
      }
    }
    a[i] <- ra
    ib[i] <- ii
  }
}

# The same order from R's own Rf_revsort, built here: the R port above is
# too slow beyond a few thousand units.
revsort_dll <- test_dll("revsort-oracle.c", "the heap sort oracle")

r_revsort <- function(a) {
  r <- .C(revsort_dll()$heap_order, a = as.double(a), ib = integer(length(a)),
          length(a))
  list(a = r$a, ib = r$ib)
}

# Running sums, one double addition at a time (cumsum() uses long double).
running_sum <- function(a) {
  s <- numeric(length(a))
  acc <- 0
  for (k in seq_along(a)) {
    acc <- acc + a[k]
    s[k] <- acc
  }
  s
}

# The left-to-right walk: the first j <= n-1 whose running sum reaches t,
# else n (whose running sum is never tested).
ref_walk <- function(cum, t) {
  n <- length(cum)
  if (n == 1) return(1L)
  match(TRUE, cum[-n] >= t, nomatch = n)
}

# The equal-probability draw under sample.kind = "Rounding" (see
# with_rounding()): position trunc(m * u) of one deviate each.
ref_uniform <- function(n, size) {
  pool <- seq_len(n) - 1
  m <- n
  out <- integer(size)
  for (i in seq_len(size)) {
    u <- runif(1)
    j <- trunc(m * u)
    out[i] <- as.integer(pool[j + 1] + 1)
    pool[j + 1] <- pool[m]
    m <- m - 1
  }
  out
}

ref_sampford <- function(p, size, heap_sort = ref_revsort) {
  n <- length(p)
  p <- as.double(p)
  if (any(!is.finite(p) | p < 0)) {
    bad <- which(!is.finite(p) | p < 0)[1]
    stop(if (!is.finite(p[bad])) "NA in probability vector"
         else "non-positive probability")
  }
  npos <- sum(p > 0)
  if (npos < size || npos == 0) stop("insufficient positive probabilities")
  if (size >= 1 && npos == size) stop("probabilities do not fulfil hypotheses")
  total <- running_sum(p)[n]
  if (total == Inf) {
    p <- p / max(p)
    total <- running_sum(p)[n]
  }
  p <- p / total
  if (any(p * size >= 1)) stop("probabilities do not fulfil hypotheses")

  sorted <- heap_sort(p)
  p <- sorted$a
  perm <- sorted$ib
  w <- p / (1 - p * size)
  W <- running_sum(w)[n]
  cp <- running_sum(p)[seq_len(npos)]  # units of probability 0 never drawn
  cw <- running_sum(w)
  repeat {
    u <- runif(1)  # drawn even when a single unit leaves no choice
    sample <- perm[ref_walk(cp, u)][seq_len(min(size, 1))]
    k <- 1
    while (k < size) {
      u <- runif(1)
      unit <- perm[ref_walk(cw, u * W)]
      if (unit %in% sample) break
      sample <- c(sample, unit)
      k <- k + 1
    }
    if (k >= size) return(as.integer(sample))
  }
}

# The whole call on plain numeric arguments, checks included.
ref_draw <- function(n, size, prob = NULL) {
  n <- suppressWarnings(as.integer(n))
  size <- suppressWarnings(as.integer(size))
  if (is.na(n) || n < 1) stop("invalid first argument")
  if (is.na(size) || size < 0) stop("invalid second argument")
  if (size > n)
    stop("can't take a sample larger than the population\n with Sampford sampling")
  if (is.null(prob)) return(ref_uniform(n, size))
  if (length(prob) != n) stop("incorrect number of probabilities")
  ref_sampford(prob, size)
}

# The module's routine itself, without draw_sample's own checks in front.
module_draw <- function(n, size, prob = NULL) {
  .External("tovdraw", n, size, prob, PACKAGE = "tovrek")
}

# Runs a draw after set.seed(seed): its value or error message, and the
# generator state it leaves.
outcome <- function(seed, expr_fn) {
  set.seed(seed)
  value <- tryCatch(expr_fn(), error = function(e) conditionMessage(e))
  list(value = value, state = .Random.seed)
}
