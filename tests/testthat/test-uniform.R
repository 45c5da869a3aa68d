test_that("equal-probability draws replay deviate by deviate", {
  r <- with_deviates(c(0.5, 0.99, 0.01), draw_sample(10, 3))
  # 0.5 * 10 -> position 5 (unit 6), 9 moves there; 0.99 * 9 -> position 8
  # (unit 9); 0.01 * 8 -> position 0 (unit 1).
  expect_identical(r$value, c(6L, 9L, 1L))
  expect_identical(r$used, 3L)

  expect_identical(with_deviates(0.3, draw_sample(1, 1)), list(value = 1L, used = 1L))
  expect_identical(with_deviates(numeric(), draw_sample(5, 0)),
                   list(value = integer(), used = 0L))
})

test_that("equal-probability draws match the plain shuffle on both pool layouts", {
  cases <- expand.grid(n = c(1, 2, 7, 100, 5000, 1e6), frac = c(0, 0.001, 0.05, 0.5, 1))
  cases$size <- floor(cases$n * cases$frac)
  cases <- rbind(cases, data.frame(n = 1e6, frac = NA, size = c(1, 62499, 62500, 62501)))
  for (k in seq_len(nrow(cases))) {
    n <- cases$n[k]
    size <- cases$size[k]
    if (size > 2e4) next   # the R reference is slow; larger sizes below
    a <- outcome(k, function() draw_sample(n, size))
    b <- outcome(k, function() ref_uniform(n, size))
    expect_identical(a, b, info = paste(n, size))
  }
})

test_that("full-size draws are permutations and large populations cost nothing", {
  set.seed(5)
  expect_setequal(draw_sample(1000, 1000), 1:1000)
  expect_length(unique(draw_sample(2e5, 1.5e5)), 1.5e5)

  n <- .Machine$integer.max
  set.seed(6)
  u <- runif(1)
  set.seed(6)
  s <- draw_sample(n, 100)
  expect_identical(s[1], as.integer(trunc(n * u)) + 1L)
  expect_length(unique(s), 100)
  expect_true(all(s >= 1 & s <= n))
})

test_that("equal-probability draws follow set.seed under every generator kind", {
  for (kind in rng_kinds) {
    a <- with_rng(kind, 7, list(draw_sample(50, 20), .Random.seed))
    b <- with_rng(kind, 7, list(ref_uniform(50, 20), .Random.seed))
    expect_identical(a, b, info = kind)
  }
})
