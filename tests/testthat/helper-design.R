# A sample's design is of the sample's size: every frame unit's probability
# and certainty are on the frame output instead. The design of the same
# call with output = "frame", with the frame's columns as pi, certain and
# excluded (the rows left out by na = "exclude", NULL if none). pi and
# certain do not depend on the draw; the generator is left as it was.
frame_figures <- function(...) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(assign(".Random.seed", seed, envir = globalenv()))
  w <- suppressWarnings(select_sample(..., output = "frame"))
  c(attr(w, "design"), list(pi = w$.pi, certain = w$.certain,
                            excluded = if (anyNA(w$.stratum)) is.na(w$.stratum)))
}
