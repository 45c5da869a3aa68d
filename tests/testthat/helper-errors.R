# Checks a table of refused calls: each case is list(call, kind, pattern,
# field = value, ...). The call must fail with class tovrek_error_<kind>, a
# message matching pattern, the user's own call, the named fields on the
# condition, and the generator left as it was.
expect_refusals <- function(cases) {
  for (case in cases) {
    label <- deparse(case[[1]])
    set.seed(1)
    before <- .Random.seed
    e <- tryCatch(eval(case[[1]], parent.frame()), error = identity)
    expect_s3_class(e, c(paste0("tovrek_error_", case[[2]]), "tovrek_error"))
    expect_match(conditionMessage(e), case[[3]], info = label)
    # The call is the user's own, never an internal function's.
    expect_identical(conditionCall(e)[[1]], case[[1]][[1]], info = label)
    for (field in setdiff(names(case), "")) expect_identical(e[[field]], case[[field]], info = label)
    # Nothing drawn, also when the fault is in a later stratum.
    expect_identical(.Random.seed, before, info = label)
  }
}

# Allocations of small test strata give single units on purpose; the warning
# about them has tests of its own.
allow_single <- function(expr)
  withCallingHandlers(expr, tovrek_warning_lonely_stratum = function(w) invokeRestart("muffleWarning"))
