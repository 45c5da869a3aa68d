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
    expected <- if (is.na(case[[4]])) NULL else case[[4]]
    got <- error_message(tovdraw(case[[1]], case[[2]], case[[3]]))
    expect_identical(got, expected, info = deparse(case[1:3]))
    # draw_sample refuses strings as prob before any of these checks.
    if (!is.character(case[[3]])) {
      for (method in c("rejective", "conditional")) {
        got <- error_message(draw_sample(case[[1]], case[[2]], case[[3]], method = method))
        expect_identical(got, expected, info = paste(method, deparse(case[1:3])))
      }
    }
  }
})

test_that("the module converts sizes the way R converts them", {
  # draw_sample() refuses strings, logicals and complex numbers (below).
  set.seed(1)
  expect_length(tovdraw("5", 2), 2)
  expect_length(tovdraw("5", 2.9), 2)              # the module truncates 2.9 to 2
  expect_length(tovdraw(5.7, "5"), 5)
  expect_setequal(tovdraw(TRUE, TRUE), 1L)
  expect_length(tovdraw(c(4, 99), c(1, 99)), 1)    # the module reads the first element
  expect_identical(error_message(tovdraw(list(5), 1)), "invalid first argument")
  expect_identical(suppressWarnings(error_message(tovdraw(2^31, 1))),
                   "invalid first argument")
  expect_warning(expect_length(tovdraw(5, 1+1i), 1), "imaginary")
})

test_that("draw_sample refuses strings, factors, logicals and complex numbers as n or size", {
  x <- c(3, 1, 4, 1, 5)
  refused <- list(
    list(quote(draw_sample("100", 5)), "n must be a whole number, not the string \"100\""),
    list(quote(draw_sample(100, "5")), "size must be a whole number, not the string \"5\""),
    list(quote(draw_sample("abc", 5)), "n must be a whole number, not the string \"abc\""),
    list(quote(draw_sample(TRUE, 1)), "n must be a whole number, not TRUE, a logical"),
    list(quote(draw_sample(10, FALSE)), "size must be a whole number, not FALSE"),
    list(quote(draw_sample(factor(100), 5)), "n must be a whole number, not a factor"),
    list(quote(draw_sample(100, factor(5))), "size must be a whole number, not a factor"),
    list(quote(draw_sample(5, 1 + 1i)), "size must be a whole number, not a vector of type complex"),
    list(quote(draw_sample(as.Date("2020-01-01"), 1)), "n must be a whole number"),
    list(quote(draw_sample(NA_character_, 1)), "n must be a whole number, not the string NA"),
    list(quote(draw_sample(5, "2", x)), "size must be a whole number, not the string"),
    list(quote(draw_sample(size = TRUE, prob = x, method = "conditional")), "size must be a whole"),
    list(quote(draw_sample(size = "2", prob = x, reps = 3)), "size must be a whole number"),
    list(quote(draw_sample("5", 2, reps = 2)), "n must be a whole number")
  )
  set.seed(3)
  before <- .Random.seed
  for (case in refused) {
    e <- expect_no_warning(tryCatch(eval(case[[1]]), error = identity))
    expect_s3_class(e, "tovrek_error_argument")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_identical(conditionCall(e), case[[1]])
    expect_identical(.Random.seed, before, info = deparse(case[[1]]))
  }
  # A missing value of any plain type keeps the module's words.
  for (na in list(NA, NA_integer_, NA_real_)) {
    expect_identical(error_message(draw_sample(na, 2)), "invalid first argument")
    expect_identical(error_message(draw_sample(10, na)), "invalid second argument")
  }
  expect_identical(.Random.seed, before)
})

test_that("draw_sample refuses a fractional n or size instead of truncating it", {
  x <- c(3, 1, 4, 1, 5)
  refused <- list(
    list(quote(draw_sample(10, 2.5)), "size must be a whole number, not 2.5"),
    list(quote(draw_sample(size = 2.9, prob = x)), "size must be a whole number, not 2.9"),
    list(quote(draw_sample(5.5, 2)), "n must be a whole number, not 5.5"),
    list(quote(draw_sample(10, 1 + 2^-40)), "size must be a whole number"),
    list(quote(draw_sample(10, "2.5")), "size must be a whole number"),
    list(quote(draw_sample(10, 2.5 + 0i)), "size must be a whole number"),
    list(quote(draw_sample(5, 2.5, x, method = "conditional")), "size must be a whole number")
  )
  set.seed(3)
  before <- .Random.seed
  for (case in refused) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "tovrek_error_argument")
    expect_match(conditionMessage(e), case[[2]], info = deparse(case[[1]]))
    expect_identical(conditionCall(e), case[[1]])
  }
  expect_identical(.Random.seed, before)
  # Whole numbers of every type pass, and what the module refuses keeps its words.
  for (size in list(2, 2L, 2e0, matrix(2L)))
    expect_length(draw_sample(10, size), as.integer(size))
  expect_identical(error_message(draw_sample(10, NA_real_)), "invalid second argument")
  expect_identical(error_message(draw_sample(-1, 2)), "invalid first argument")
})

test_that("R's own conversion errors pass through the module for unconvertible probabilities", {
  expect_error(tovdraw(2, 1, function(x) x), "cannot coerce")
  expect_error(tovdraw(2, 1, new.env()), "coerce")
  expect_error(tovdraw(2, 1, list(1, 1:2)), "cannot be coerced|coerce")
  expect_warning(expect_error(tovdraw(2, 1, c("a", "b")),
                              "NA in probability vector"), "NAs introduced")
})

test_that("the module takes probabilities as strings, lists, factors or matrices", {
  same <- function(prob, against = c(1, 3, 2)) {
    set.seed(11)
    a <- tovdraw(3, 1, prob)
    set.seed(11)
    expect_identical(a, draw_sample(3, 1, against), info = deparse(prob))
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

test_that("the check finds a bad value, the largest value and every positive one wherever they stand", {
  # The check reads two values at a time beside the running sum and an odd
  # last one alone, so each place in short vectors of both parities counts.
  refused <- list(list(NA, "NA in probability vector"), list(NaN, "NA in probability vector"),
                  list(Inf, "NA in probability vector"), list(-Inf, "NA in probability vector"),
                  list(-1, "non-positive probability"), list(-0.5, "non-positive probability"))
  for (n in c(3, 4, 6, 7)) for (at in unique(c(1, 2, n - 1, n))) {
    info <- paste("n", n, "at", at)
    for (r in refused) {
      p <- rep(1, n)
      p[at] <- r[[1]]
      expect_identical(error_message(tovdraw(n, 1, p)), r[[2]], info = paste(info, r[[1]]))
    }
    # With size 2 a value of n - 1 or more makes its unit certain.
    for (v in c(n - 0.5, n - 1.5)) {
      p <- rep(1, n)
      p[at] <- v
      expected <- if (v > n - 1) "probabilities do not fulfil hypotheses" else NULL
      expect_identical(error_message(tovdraw(n, 2, p)), expected, info = paste(info, v))
    }
    # One positive value, beside zeros and -0, is too few for size 2; with
    # a second one the two would be certain.
    p <- replace(numeric(n), at, 1)
    p[if (at == 1) n else 1] <- -0
    expect_identical(error_message(tovdraw(n, 2, p)), "insufficient positive probabilities",
                     info = info)
    p[if (at == 1) n else 1] <- 3
    expect_identical(error_message(tovdraw(n, 2, p)), "probabilities do not fulfil hypotheses",
                     info = info)
  }
})
