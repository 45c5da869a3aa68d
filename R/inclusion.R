# Inclusion probabilities of the Sampford design, with the draw's own checks.

# The probabilities as the draw scales them, after the draw's checks and
# with its messages: a vector accepted here is accepted by draw_sample().
scaled_probabilities <- function(prob, size) {
  n <- length(prob)
  size <- as.integer(size)[1]
  if (n < 1) stop("invalid first argument", call. = FALSE)
  if (is.na(size) || size < 0) stop("invalid second argument", call. = FALSE)
  if (size > n)
    stop("can't take a sample larger than the population\n with Sampford sampling",
         call. = FALSE)
  p <- if (is.double(prob) || is.integer(prob) || is.logical(prob))
    as.vector(prob, "double") else as.double(prob)
  bad <- which(!is.finite(p) | p < 0)
  if (length(bad)) {
    stop(if (!is.finite(p[bad[1]])) "NA in probability vector"
         else "non-positive probability", call. = FALSE)
  }
  npos <- sum(p > 0)
  if (npos < size || npos == 0)
    stop("insufficient positive probabilities", call. = FALSE)
  # Exactly size positive values make some unit certain.
  if (size >= 1 && npos == size)
    stop("probabilities do not fulfil hypotheses", call. = FALSE)
  # One double addition at a time, in index order, as the draw sums them.
  total <- Reduce(`+`, p, 0)
  if (total == Inf) {
    p <- p / max(p)
    total <- Reduce(`+`, p, 0)
  }
  p <- p / total
  if (any(p * size >= 1) || (size >= 1 && sum(p > 0) <= size))
    stop("probabilities do not fulfil hypotheses", call. = FALSE)
  p
}

inclusion_probabilities <- function(prob, size) {
  scaled_probabilities(prob, size) * as.integer(size)[1]
}
