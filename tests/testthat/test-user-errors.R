# What a user gets for the calls that are easy to get wrong: a classed error
# with the user's own call and words that say what to pass instead.

test_that("bad calls give classed errors that name the fix", {
  x <- c(20, 5, 12, 40, 8, 15, 30, 10)
  df <- data.frame(mos = x)
  cases <- list(
    list(quote(draw_sample(x, 3)), "argument", "prob = x"),
    list(quote(draw_sample(c(101, 205, 330), 2)), "argument", "single number"),
    list(quote(draw_sample(8, c(2, 9), 1:8)), "argument", "size must be a single number"),
    list(quote(draw_sample(numeric(0), 2)), "argument", "single number"),
    list(quote(draw_sample(8, numeric(0))), "argument", "single number"),
    list(quote(draw_sample(list(8), 2)), "argument", "single number"),
    list(quote(draw_sample(2^31, 3)), "population", "2147483647"),
    list(quote(draw_sample(1e300, 3)), "population", "2147483647"),
    list(quote(draw_sample(10, 2^31)), "size_too_large", "larger than the population"),
    list(quote(draw_sample(size = 3, prob = df["mos"])), "argument", "df\\$mos"),
    list(quote(draw_sample(8, 3, prob = data.frame(mos = 1:8))), "argument", "data frame"),
    list(quote(draw_sample(8, 3, prob = factor(x))), "argument", "factor"),
    list(quote(draw_sample(8, 3, prob = as.list(x))), "argument", "list"),
    list(quote(draw_sample(8, 3, prob = as.character(x))), "argument", "character"),
    list(quote(draw_sample(8, 3, method = "fast")), "argument", "method must be one of"),
    list(quote(draw_sample(size = 3)), "argument", "missing"),
    list(quote(draw_sample(8)), "argument", "missing"),
    list(quote(draw_sample(3, 4)), "size_too_large", "larger than the population"),
    list(quote(draw_sample(size = 2, prob = c(1, 1))), "certainty", "do not fulfil"),
    list(quote(inclusion_probabilities(df["mos"], 3)), "argument", "df\\$mos"),
    list(quote(inclusion_probabilities(NULL, 3)), "argument", "NULL"),
    list(quote(inclusion_probabilities(x, c(3, 4))), "argument", "single number"),
    list(quote(inclusion_probabilities(x, 3, certainty = NA)), "argument", "TRUE or FALSE"),
    list(quote(inclusion_probabilities(c(1, NA), 1)), "prob_missing", "NA in probability"),
    list(quote(inclusion_probabilities(c(1, -1), 1)), "prob_negative", "non-positive"),
    list(quote(inclusion_probabilities(c(1, 0, 0), 2)), "prob_insufficient", "insufficient"),
    list(quote(inclusion_probabilities(x, 9)), "size_too_large", "larger"),
    list(quote(inclusion_probabilities(x, 4)), "certainty", "do not fulfil")
  )
  expect_refusals(cases)
})

test_that("a required argument left out is refused like any other, with the user's call", {
  x <- c(20, 5, 12, 40, 8, 15, 30, 10)
  f <- data.frame(st = rep(c("a", "b"), 4), mos = x)
  s <- select_sample(f, 2, prob = "mos")
  cases <- list(
    list(quote(inclusion_probabilities(size = 3)), "argument", "\"prob\" is missing: give the size measures"),
    list(quote(inclusion_probabilities(x)), "argument", "\"size\" is missing: give the sample size"),
    list(quote(joint_inclusion_probabilities(size = 3)), "argument", "\"prob\" is missing"),
    list(quote(joint_inclusion_probabilities(x, units = 1:2)), "argument", "\"size\" is missing"),
    list(quote(select_sample(size = 3)), "frame", "\"frame\" is missing: give the sampling frame"),
    list(quote(allocate(n = 4, strata = "st")), "frame", "\"frame\" is missing"),
    list(quote(replicate_totals(s)), "argument", "\"y\" is missing")
  )
  expect_refusals(cases)
  # Also when the argument is left out one call further up.
  wrap <- function(p) inclusion_probabilities(p, 3)
  expect_error(wrap(), class = "tovrek_error_argument", regexp = "\"prob\" is missing")
})

test_that("the draw's own failures carry the user's call and a class", {
  e <- tryCatch(draw_sample(2, 1, c(1, NA)), error = identity)
  expect_s3_class(e, "tovrek_error_prob_missing")
  expect_identical(conditionCall(e), quote(draw_sample(2, 1, c(1, NA))))
  # Caught by the package class, whatever the kind.
  expect_identical(tryCatch(draw_sample(0, 1), tovrek_error = function(e) "caught"), "caught")
})

test_that("a refused call draws nothing", {
  set.seed(5)
  before <- .Random.seed
  for (call in list(quote(draw_sample(c(4, 9), 2)), quote(draw_sample(8, 3, factor(1:8))),
                    quote(draw_sample(2^31, 1))))
    expect_error(eval(call), class = "tovrek_error")
  expect_identical(.Random.seed, before)
})

test_that("inclusion probabilities keep the names of prob", {
  x <- c(a = 2, b = 3, c = 5, d = 1)
  expect_named(inclusion_probabilities(x, 2), names(x))
  expect_named(inclusion_probabilities(x, 2, certainty = TRUE), names(x))
  expect_null(names(inclusion_probabilities(unname(x), 2)))
})

test_that("each of the module's own failures reaches R as its kind, through one table", {
  failing <- list(
    population = list(0, 1, NULL), sample_size = list(3, -1, NULL),
    size_too_large = list(3, 4, NULL), prob_length = list(3, 1, c(1, 2)),
    prob_missing = list(2, 1, c(1, NA)), prob_negative = list(2, 1, c(1, -1)),
    prob_insufficient = list(3, 2, c(1, 0, 0)), certainty = list(2, 2, c(1, 1))
  )
  expect_setequal(names(failing), names(module_messages))
  call <- quote(f(x))
  for (kind in names(failing)) {
    e <- tryCatch(do.call(tovdraw, failing[[kind]]), error = identity)
    # The module's words, unchanged, and the kind they map to.
    expect_identical(conditionMessage(e), module_messages[[kind]])
    cnd <- module_condition(e, call)
    expect_s3_class(cnd, c(paste0("tovrek_error_", kind), "tovrek_error", "error", "condition"),
                    exact = TRUE)
    expect_identical(conditionMessage(cnd), conditionMessage(e))
    expect_identical(conditionCall(cnd), call)
    raised <- tryCatch(with_user_call(do.call(tovdraw, failing[[kind]]), call), error = identity)
    expect_identical(class(raised), class(cnd), info = kind)
  }
  expect_null(module_condition(simpleError("invalid first argument: no"), call))
  other <- tryCatch(with_user_call(stop("out of memory"), call), error = identity)
  expect_false(inherits(other, "tovrek_error"))
})
