# First-order inclusion probabilities of the Sampford design, plain and with
# certainty units capped at 1.

inclusion_probabilities <- function(prob, size, certainty = FALSE) {
  call <- sys.call()
  check_prob_type(prob, call, null_ok = FALSE)
  check_scalar(size, "size", call)
  check_flag(certainty, "certainty", call)
  pik <- if (certainty) capped_probabilities(prob, size, call)$pik
    else check_draw(length(prob), size, prob, call) * as_count(size)
  names(pik) <- names(prob)
  pik
}

check_flag <- function(x, name, call) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    tovrek_error("argument", paste0(name, " must be TRUE or FALSE"), call)
}

# Inclusion probabilities with certainty units: every unit whose size * p_i
# reaches 1 is taken with certainty (pik 1), and the others share what is
# left of the sample, again and again until none of them reaches 1.
# Returns pik, the certainty flags and the size left for the others.
capped_probabilities <- function(prob, size, call) {
  N <- length(prob)
  size <- suppressWarnings(as_count(size))
  if (N < 1) module_error("population", call)
  if (is.na(size) || size < 0) module_error("sample_size", call)
  if (size > N) module_error("size_too_large", call)
  p <- as.vector(prob, "double")
  fin <- is.finite(p)
  if (!all(fin) || any(p < 0)) {
    bad <- which(!fin | p < 0)[1]
    module_error(if (!fin[bad]) "prob_missing" else "prob_negative", call)
  }
  npos <- sum(p > 0)
  if (npos < size || (npos == 0 && size > 0)) module_error("prob_insufficient", call)
  certain <- logical(N)
  rest <- which(p > 0)
  left <- size
  repeat {
    if (left == 0) break
    if (length(rest) <= left) {
      certain[rest] <- TRUE
      left <- left - length(rest)
      rest <- integer()
      break
    }
    x <- p[rest]
    if (sum(x) == Inf) x <- x / max(x)
    share <- x / double_sum(x) * left
    hit <- share >= 1
    if (!any(hit)) {
      # Values that vanish in the scaling can never be drawn: with no more
      # drawable units than places left, all of them are certain.
      drawable <- share > 0
      if (sum(drawable) <= left) {
        certain[rest[drawable]] <- TRUE
        left <- left - sum(drawable)
        rest <- integer()
      }
      break
    }
    certain[rest[hit]] <- TRUE
    left <- left - sum(hit)
    rest <- rest[!hit]
  }
  pik <- numeric(N)
  pik[certain] <- 1
  if (left > 0) {
    x <- p[rest]
    if (sum(x) == Inf) x <- x / max(x)
    pik[rest] <- x / double_sum(x) * left
  }
  list(pik = pik, certain = certain, rest = rest, left = left)
}
