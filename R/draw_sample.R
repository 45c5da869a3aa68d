draw_sample <- function(n, size, prob = NULL) {
  if (missing(n) && !is.null(prob)) n <- length(prob)
  .External("tovdraw", n, size, prob, PACKAGE = "tovrek")
}
