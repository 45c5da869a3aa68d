# Placeholder until the conditional sampler lands.
pick_method <- function(prob, size) "rejective"
sampford_conditional <- function(p, size) stop("not yet")
