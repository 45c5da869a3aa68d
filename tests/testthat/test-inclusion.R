test_that("inclusion probabilities are size * p as the draw scales p", {
  expect_identical(inclusion_probabilities(c(2, 3, 5), 1), c(0.2, 0.3, 0.5))
  expect_identical(inclusion_probabilities(c(2, 3, 5, 6), 2), c(2, 3, 5, 6) / 16 * 2)
  big <- .Machine$double.xmax
  expect_identical(inclusion_probabilities(c(big, big, big / 2, big / 2), 2),
                   inclusion_probabilities(c(2, 2, 1, 1), 2))
  expect_identical(inclusion_probabilities(c(TRUE, FALSE, TRUE, TRUE), 2),
                   c(2, 0, 2, 2) / 3)
})

test_that("all three functions accept and refuse the same vectors, in the same words", {
  cases <- list(
    list(numeric(), 0), list(c(1, 2), -1), list(c(1, 2), NA), list(c(1, 2), 3),
    list(c(-1, NA), 1), list(c(NA, -1), 1), list(c(1, Inf), 1),
    list(c(0, 0, 0), 0), list(c(1, 0, 0), 2), list(c(1, 1), 2),
    list(rep(1, 49), 49), list(c(2, 1, 1), 2), list(c(1, 1, 1), 2),
    list(c(1, 2, 3, 2), 2), list(c("1", "2", "3"), 1)
  )
  for (cs in cases) {
    drawn <- error_message(draw_sample(size = cs[[2]], prob = cs[[1]]))
    # A certainty unit is named after the draw's words.
    same <- function(got) if (identical(drawn, "probabilities do not fulfil hypotheses"))
      startsWith(got, paste0(drawn, ": unit ")) else identical(got, drawn)
    expect_true(same(error_message(inclusion_probabilities(cs[[1]], cs[[2]]))),
                info = deparse(cs))
    expect_true(same(error_message(joint_inclusion_probabilities(cs[[1]], cs[[2]]))),
                info = deparse(cs))
  }
})

test_that("capped probabilities take certainty units whole and rescale the rest", {
  cases <- list(
    # a second unit becomes certain only once the first is taken out
    list(c(100, 50, 1, 1, 1, 1), 3, c(1, 1, 0.25, 0.25, 0.25, 0.25)),
    # nothing reaches 1: the plain probabilities
    list(c(1, 2, 3, 4), 2, c(0.2, 0.4, 0.6, 0.8)),
    # exactly size positive measures: all of them certain, zeros stay 0
    list(c(3, 0, 5, 0), 2, c(1, 0, 1, 0)),
    # the whole population
    list(c(1, 2, 3), 3, c(1, 1, 1)),
    # a measure that vanishes beside the others is never drawn
    list(c(1, 1, 5e-324), 2, c(1, 1, 0)),
    list(c(7, 1, 1), 0, c(0, 0, 0)),
    # finite measures whose double sum overflows are scaled, not lost
    list(rep(1e308, 4), 2, rep(0.5, 4))
  )
  for (case in cases) {
    got <- inclusion_probabilities(case[[1]], case[[2]], certainty = TRUE)
    expect_equal(got, case[[3]], tolerance = 1e-15, info = deparse(case[1:2]))
    expect_equal(sum(got), case[[2]], tolerance = 1e-12)
  }
  # Without certainty the same designs are refused, as by the draw.
  expect_error(inclusion_probabilities(c(100, 50, 1, 1, 1, 1), 3),
               class = "tovrek_error_certainty")
  expect_error(inclusion_probabilities(c(1, 0, 0), 2, certainty = TRUE),
               class = "tovrek_error_prob_insufficient")
})

test_that("capped probabilities agree with the plain ones when no unit is certain", {
  set.seed(8)
  x <- rexp(500)
  expect_identical(inclusion_probabilities(x, 20, certainty = TRUE),
                   inclusion_probabilities(x, 20))
})

test_that("a certainty unit is named, with the way out", {
  cases <- list(
    # the first unit at or past 1, by position and by name
    list(c(1, 12, 1, 1, 9), 2, 2L, "size \\* p = 1, at least 1"),
    list(c(a = 1, b = 1, c = 30, d = 2), 2, 3L, "unit 3 \\(\"c\"\\) has size \\* p = 1\\.76"),
    # zeros before it; a measure that vanishes beside the others
    list(c(0, 2, 0, 5), 2, 4L, "size \\* p = 1\\.429"),
    list(c(1, 1, 1e-300), 2, 1L, "size \\* p = 1,")
  )
  for (cs in cases) for (f in list(inclusion_probabilities, joint_inclusion_probabilities)) {
    e <- tryCatch(f(cs[[1]], cs[[2]]), error = identity)
    expect_s3_class(e, "tovrek_error_certainty")
    expect_match(conditionMessage(e), paste0("^probabilities do not fulfil hypotheses: unit ",
                                             cs[[3]], " "), info = deparse(cs[1:2]))
    expect_match(conditionMessage(e), cs[[4]], info = deparse(cs[1:2]))
    expect_match(conditionMessage(e), "certainty = TRUE")
    expect_identical(e$unit, cs[[3]])
  }
  # The draw keeps the module's own words.
  expect_identical(error_message(draw_sample(size = 2, prob = c(1, 12, 1, 1, 9))),
                   "probabilities do not fulfil hypotheses")
})
