# Generator helpers: scripted deviates through R's user-supplied generator,
# and temporary generator kinds.

scripted_dll <- test_dll("scripted-unif.c", "the scripted generator")

# Evaluates expr with the generator handing out exactly the deviates u;
# returns the value and the number of deviates consumed. One spare deviate
# is queued: switching back to another kind seeds it from one.
with_deviates <- function(u, expr) {
  dll <- scripted_dll()
  .C(dll$set_deviates, c(as.double(u), 0.5), length(u) + 1L)
  old <- RNGkind("user-supplied")
  on.exit(suppressWarnings(RNGkind(old[1], old[2], old[3])))
  value <- expr
  list(value = value, used = .C(dll$deviates_used, k = integer(1))$k)
}

with_rng <- function(kind, seed, expr, sample_kind = "Rejection") {
  old <- RNGkind()
  on.exit(suppressWarnings(RNGkind(old[1], old[2], old[3])))
  # Marsaglia-Multicarry warns of its quality on every use, "Rounding" of
  # its bias.
  suppressWarnings(set.seed(seed, kind = kind, normal.kind = "Inversion",
                            sample.kind = sample_kind))
  expr
}

# Evaluates expr under sample.kind "Rounding": the index draw floor(m * u)
# of one deviate, R's before 3.6.0 and the equal-probability draw's before
# it took R's own index draw.
with_rounding <- function(expr) {
  old <- RNGkind()[3]
  on.exit(suppressWarnings(RNGkind(sample.kind = old)))
  suppressWarnings(RNGkind(sample.kind = "Rounding"))
  expr
}

rng_kinds <- c("Mersenne-Twister", "Wichmann-Hill", "Marsaglia-Multicarry",
               "Super-Duper", "Knuth-TAOCP-2002", "Knuth-TAOCP",
               "L'Ecuyer-CMRG")

# The message of the error expr raises, or NULL.
error_message <- function(expr) {
  tryCatch({ expr; NULL }, error = function(e) conditionMessage(e))
}

# The module itself, without draw_sample's own checks.
tovdraw <- function(...) .External("tovdraw", ..., PACKAGE = "tovrek")
