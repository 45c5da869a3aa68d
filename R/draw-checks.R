# The R mirror of the module's checks and scaling, in the module's order
# and with its messages, so that a plan checked here is accepted there.

# The probabilities scaled as the draw scales them, after the draw's own
# checks in the draw's order and with its messages: a vector accepted here is
# accepted by the module. n and size as the module converts them.
checked_draw <- function(n, size, prob, call) {
  m <- checked_measures(n, size, prob, call)
  p <- m$p
  size <- m$size
  npos <- sum(p > 0)
  if (npos < size || npos == 0) module_error("prob_insufficient", call)
  if (size >= 1 && npos == size) module_error("certainty", call)
  p <- scaled_measures(p)
  if (size >= 1 && (any(p * size >= 1) || sum(p > 0) <= size))
    module_error("certainty", call)
  p
}

# The checks shared by the draw and the capped probabilities, in the draw's
# order: the sizes, the length, then each measure finite before
# non-negative. Returns the measures as doubles and size as an integer.
checked_measures <- function(n, size, prob, call) {
  n <- quiet_count(n)
  size <- quiet_count(size)
  if (is.na(n) || n < 1) module_error("population", call)
  if (is.na(size) || size < 0) module_error("sample_size", call)
  if (size > n) module_error("size_too_large", call)
  p <- as.vector(prob, "double")
  if (length(p) != n) module_error("prob_length", call)
  fin <- is.finite(p)
  if (!all(fin) || any(p < 0)) {
    bad <- which(!fin | p < 0)[1]
    module_error(if (!fin[bad]) "prob_missing" else "prob_negative", call)
  }
  list(p = p, size = size)
}

# Measures divided by their sum as the draw divides them; finite values whose
# double sum overflows are first brought to at most 1.
scaled_measures <- function(x) {
  total <- double_sum(x)
  if (total == Inf) {
    x <- x / max(x)
    total <- double_sum(x)
  }
  x / total
}

# A size as the module reads it (Rf_asInteger of the first element).
as_count <- function(x) {
  if (is.character(x) || is.complex(x) || is.logical(x)) x <- as.double(x[1])
  if (!is.numeric(x) || length(x) < 1) return(NA_integer_)
  x <- as.double(x[1])
  if (is.na(x) || x >= 2^31 || x <= -2^31) return(NA_integer_)
  as.integer(x)
}

# as_count without its warnings, and without the cost of suppressing them
# for a plain number.
quiet_count <- function(x) {
  if ((is.double(x) || is.integer(x)) && length(x) == 1L && !is.na(x) && abs(x) < 2^31)
    return(as.integer(x))
  suppressWarnings(as_count(x))
}

# The sum of x one double addition at a time, left to right, as the module
# adds them (sum() accumulates in extended precision, which can move the
# scaled values by an ulp and with them the certainty check).
double_sum <- function(x) {
  s <- 0
  for (v in x) s <- s + v
  s
}
