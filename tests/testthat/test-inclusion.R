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
    expect_identical(error_message(inclusion_probabilities(cs[[1]], cs[[2]])), drawn,
                     info = deparse(cs))
    expect_identical(error_message(joint_inclusion_probabilities(cs[[1]], cs[[2]])), drawn,
                     info = deparse(cs))
  }
})
