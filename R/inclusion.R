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
  m <- checked_measures(N, size, prob, call)
  p <- m$p
  size <- m$size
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
    share <- scaled_measures(p[rest]) * left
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
    pik[rest] <- scaled_measures(p[rest]) * left
  }
  list(pik = pik, certain = certain, rest = rest, left = left)
}
