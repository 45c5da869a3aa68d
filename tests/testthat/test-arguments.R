test_that("checks run in order and the first failing one decides", {
  msg_size <- "can't take a sample larger than the population\n with Sampford sampling"
  cases <- list(
    list(0, 1, NULL, "invalid first argument"),
    list(-3, 1, c(1, 2), "invalid first argument"),
    list(NA, 1, NULL, "invalid first argument"),
    list(0, NA, NULL, "invalid first argument"),          # both bad: first wins
    list(0, 5, "junk", "invalid first argument"),
    list(3, -1, NULL, "invalid second argument"),
    list(3, NA_integer_, c(1, 2, 3), "invalid second argument"),
    list(3, 4, NULL, msg_size),
    list(3, 4, c(1, 2, 3), msg_size),
    list(3, 4, "junk", msg_size),                          # before any coercion
    list(3, 1, c(1, 2), "incorrect number of probabilities"),
    list(2, 1, c(-1, NA), "non-positive probability"),
    list(2, 1, c(NA, -1), "NA in probability vector"),
    list(2, 1, c(1, NaN), "NA in probability vector"),
    list(2, 1, c(1, Inf), "NA in probability vector"),
    list(2, 1, c(-Inf, 1), "NA in probability vector"),
    list(2, 1, c(1L, NA), "NA in probability vector"),
    list(2, 1, c(TRUE, NA), "NA in probability vector"),
    list(2, 1, c(3L, -2L), "non-positive probability"),
    list(3, 2, c(1, 0, 0), "insufficient positive probabilities"),
    list(3, 0, c(0, 0, -0), "insufficient positive probabilities"),
    list(3, 0, c(FALSE, FALSE, FALSE), "insufficient positive probabilities"),
    list(1, 1, 5, "probabilities do not fulfil hypotheses"),
    list(2, 2, c(1, 1), "probabilities do not fulfil hypotheses"),
    list(2, 1, c(1, 1e-300), "probabilities do not fulfil hypotheses"),
    list(2, 1, c(1, 1e-10), NA),
    list(3, 2, c(2, 1, 1), "probabilities do not fulfil hypotheses"),
    list(49, 49, rep(1, 49), "probabilities do not fulfil hypotheses"),
    list(5, 3, c(0, 4, 0, 4, 4), "probabilities do not fulfil hypotheses"),
    list(4, 2, c(0, 0, -0, 1), "insufficient positive probabilities")
  )
  for (case in cases) {
    got <- error_message(module_draw(case[[1]], case[[2]], case[[3]]))
    expected <- if (is.na(case[[4]])) NULL else case[[4]]
    expect_identical(got, expected, info = deparse(case[1:3]))
  }
})

test_that("sizes are converted the way R converts them", {
  set.seed(1)
  expect_length(module_draw("5", 2.9), 2)          # 2.9 truncates to 2
  expect_length(module_draw(5.7, "5"), 5)
  expect_setequal(module_draw(TRUE, TRUE), 1L)
  expect_length(module_draw(c(4, 99), c(1, 99)), 1) # first element only
  expect_identical(error_message(module_draw(list(5), 1)), "invalid first argument")
  expect_identical(suppressWarnings(error_message(module_draw(2^31, 1))),
                   "invalid first argument")
  expect_warning(expect_length(module_draw(5, 1+1i), 1), "imaginary")
})

test_that("R's own conversion errors pass through for unconvertible probabilities", {
  expect_error(module_draw(2, 1, function(x) x), "cannot coerce")
  expect_error(module_draw(2, 1, new.env()), "coerce")
  expect_error(module_draw(2, 1, list(1, 1:2)), "cannot be coerced|coerce")
  expect_warning(expect_error(module_draw(2, 1, c("a", "b")),
                              "NA in probability vector"), "NAs introduced")
})

test_that("probabilities may be given as strings, lists, factors or matrices", {
  same <- function(prob, against = c(1, 3, 2)) {
    set.seed(11)
    a <- module_draw(3, 1, prob)
    set.seed(11)
    expect_identical(a, module_draw(3, 1, against), info = deparse(prob))
  }
  same(c("1", "3", "2"))
  same(list(1, 3, 2))
  same(factor(c("a", "c", "b")))
  same(matrix(c(1, 3, 2), 1))
  same(c(a = 1, b = 3, c = 2))
  same(c(1L, 3L, 2L))
  same(as.raw(c(1, 3, 2)))
  same(c(TRUE, FALSE, TRUE), c(1, 0, 1))
})

test_that("the calling interface reads a missing third argument as NULL", {
  set.seed(3)
  a <- .External("tovdraw", 10, 4, PACKAGE = "tovrek")
  set.seed(3)
  expect_identical(a, draw_sample(10, 4))
  set.seed(3)
  expect_identical(a, .External("tovdraw", 10, 4, NULL, "ignored", PACKAGE = "tovrek"))
})

test_that("n defaults to the number of probabilities", {
  set.seed(4)
  a <- draw_sample(size = 2, prob = c(1, 2, 3, 2))
  set.seed(4)
  expect_identical(a, draw_sample(4, 2, c(1, 2, 3, 2)))
  expect_error(draw_sample(size = 2), "missing")
})

test_that("a failed call leaves the generator state and the caller's vector alone", {
  bad <- list(
    list(0, 1, NULL), list(3, 4, NULL), list(3, 1, c(1, 2)),
    list(2, 1, c(1, NA)), list(2, 2, c(1, 1)), list(3, 2, c(0, 0, 1))
  )
  for (b in bad) {
    set.seed(99)
    before <- .Random.seed
    expect_error(do.call(draw_sample, b))
    expect_identical(.Random.seed, before, info = deparse(b))
  }

  # No saved state at all stays that way.
  rm(".Random.seed", envir = globalenv())
  expect_error(draw_sample(2, 2, c(1, 1)))
  expect_false(exists(".Random.seed", envir = globalenv()))

  p <- c(0.5, 0.25, 0.25, 0.125)
  q <- p
  draw_sample(size = 2, prob = q)
  expect_identical(q, p)
})

test_that("the exported comparator compares, never subtracts", {
  dll <- scripted_dll()
  cmp <- function(a, b) .C(dll$call_compare_integers, as.integer(a),
                           as.integer(b), out = integer(1), NAOK = TRUE)$out
  big <- .Machine$integer.max
  cases <- rbind(c(5, 3, 1), c(3, 5, -1), c(4, 4, 0),
                 c(big, -big, 1), c(-big, big, -1))
  for (k in seq_len(nrow(cases)))
    expect_identical(cmp(cases[k, 1], cases[k, 2]), as.integer(cases[k, 3]))
  expect_identical(cmp(NA, big), -1L)   # INT_MIN against INT_MAX
  expect_identical(cmp(big, NA), 1L)
})

test_that("values that vanish in the scaling do not count as positive", {
  # 5e-324 is positive but 0 once divided by the sum: only 49 units can be
  # drawn, so a sample of 49 (or 50) would make every attempt fail.
  cases <- list(
    list(50, 49, c(rep(1, 49), 5e-324)),
    list(51, 50, c(rep(1, 49), 5e-324, 5e-324))
  )
  for (case in cases) {
    expect_identical(error_message(.External("tovdraw", case[[1]], case[[2]], case[[3]],
                                             PACKAGE = "tovrek")),
                     "probabilities do not fulfil hypotheses")
    expect_error(inclusion_probabilities(case[[3]], case[[2]]),
                 "probabilities do not fulfil hypotheses")
  }
})
