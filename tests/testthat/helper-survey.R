# Shared by the tests of as_svydesign().

# Joint inclusion probabilities of one stratum by listing every sample: the
# certainty units always, the rest by Sampford's design of the size left,
# under which a sample s has probability proportional to
# (left - sum pi) prod pi / (1 - pi); or every sample equally likely.
enumerated_stratum <- function(x, n, equal = FALSE) {
  N <- length(x)
  pik <- if (equal) rep(n / N, N) else inclusion_probabilities(x, n, certainty = TRUE)
  certain <- if (equal) rep(n == N, N) else pik == 1
  rest <- which(pik > 0 & !certain)
  left <- n - sum(certain)
  out <- matrix(0, N, N)
  if (left > 0) {
    samples <- combn(rest, left)
    lam <- pik / (1 - pik)
    w <- if (equal) rep(1, ncol(samples))
      else apply(samples, 2, function(s) (left - sum(pik[s])) * prod(lam[s]))
    w <- w / sum(w)
    for (k in seq_len(ncol(samples))) {
      s <- samples[, k]
      out[s, s] <- out[s, s] + w[k]
    }
  }
  out[certain, ] <- rep(pik, each = sum(certain))
  out[, certain] <- pik
  out
}


# The collected answers put on the sample's rows by id, keeping its design.
cbind_answer <- function(s, collected) {
  s$answer <- collected$answer[match(s$id, collected$id)]
  s
}

# Columns set on a sample in place (transform() would drop its design).
put <- function(s, ...) {
  v <- list(...)
  for (k in names(v)) s[[k]] <- v[[k]]
  s
}
