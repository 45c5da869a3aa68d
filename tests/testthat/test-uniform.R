# The old stream, one deviate per unit, is what sample.kind = "Rounding"
# gives; the default draws as sample.int() does.

test_that("equal-probability draws replay deviate by deviate under Rounding", {
  with_rounding({
    r <- with_deviates(c(0.5, 0.99, 0.01), draw_sample(10, 3))
    # 0.5 * 10 -> position 5 (unit 6), 9 moves there; 0.99 * 9 -> position 8
    # (unit 9); 0.01 * 8 -> position 0 (unit 1).
    expect_identical(r$value, c(6L, 9L, 1L))
    expect_identical(r$used, 3L)

    expect_identical(with_deviates(0.3, draw_sample(1, 1)), list(value = 1L, used = 1L))
    expect_identical(with_deviates(numeric(), draw_sample(5, 0)),
                     list(value = integer(), used = 0L))
  })
})

test_that("equal-probability draws match the plain shuffle on both pool layouts", {
  cases <- expand.grid(n = c(1, 2, 7, 100, 5000, 1e6), frac = c(0, 0.001, 0.05, 0.5, 1))
  cases$size <- floor(cases$n * cases$frac)
  cases <- rbind(cases, data.frame(n = 1e6, frac = NA, size = c(1, 62499, 62500, 62501)))
  with_rounding(for (k in seq_len(nrow(cases))) {
    n <- cases$n[k]
    size <- cases$size[k]
    if (size > 2e4) next   # the R reference is slow; larger sizes below
    a <- outcome(k, function() draw_sample(n, size))
    b <- outcome(k, function() ref_uniform(n, size))
    expect_identical(a, b, info = paste(n, size))
  })
})

test_that("equal-probability draws are sample.int's under the default sample.kind", {
  # Both pool layouts (sparse below n / 16), size 0, 1 and n, and the
  # state the draw leaves. sample.int() shuffles the same way up to 10^7
  # units; above that it hashes, and only its first unit is comparable.
  cases <- expand.grid(n = c(1, 2, 3, 7, 100, 4096, 5000, 1e6, 1e7),
                       frac = c(0, 0.001, 0.05, 0.5, 1))
  cases$size <- floor(cases$n * cases$frac)
  cases <- rbind(cases, data.frame(n = c(1e6, 1e6, 1e6, 1e7, 1e7, 5000), frac = NA,
                                   size = c(1, 62499, 62500, 624999, 625000, 1)))
  cases <- cases[!duplicated(cases[c("n", "size")]), ]
  for (k in seq_len(nrow(cases))) {
    n <- cases$n[k]
    size <- cases$size[k]
    for (seed in c(k, 1e6 + k)) {
      a <- outcome(seed, function() draw_sample(n, size))
      b <- outcome(seed, function() sample.int(n, size))
      expect_identical(a, b, info = paste(n, size, seed))
    }
  }
  n <- .Machine$integer.max
  for (seed in 1:5) {
    a <- outcome(seed, function() draw_sample(n, 1))
    b <- outcome(seed, function() sample.int(n, 1))
    expect_identical(a, b, info = seed)
  }
})

test_that("equal-probability draws follow set.seed under every generator kind", {
  for (kind in rng_kinds) {
    a <- with_rng(kind, 7, list(draw_sample(50, 20), .Random.seed), "Rounding")
    b <- with_rng(kind, 7, list(ref_uniform(50, 20), .Random.seed), "Rounding")
    expect_identical(a, b, info = kind)
    a <- with_rng(kind, 7, list(draw_sample(3e5, 200), .Random.seed))
    b <- with_rng(kind, 7, list(sample.int(3e5, 200), .Random.seed))
    expect_identical(a, b, info = kind)
  }
})

test_that("every unit is equally likely at N = 3 * 2^29", {
  # floor(m * u) of a 32-bit deviate gives the units with (u - 1) %% 3 == 2
  # three quarters of their share at this N; R's index draw does not.
  N <- 3 * 2^29
  draws <- 30000
  residues <- function() {
    set.seed(28)
    s <- vapply(seq_len(draws), function(i) draw_sample(N, 1), 1L)
    tabulate((s - 1) %% 3 + 1, 3)
  }
  fair <- residues()
  biased <- with_rounding(residues())
  expect_gt(chisq.test(fair, p = rep(1 / 3, 3))$p.value, 1e-4)
  expect_gt(binom.test(fair[3], draws, 1 / 3)$p.value, 1e-4)
  # The check sees the fault it was written for.
  expect_lt(binom.test(biased[3], draws, 1 / 3)$p.value, 1e-20)
  expect_gt(binom.test(biased[3], draws, 1 / 4)$p.value, 1e-4)
})

test_that("full-size draws are permutations and large populations cost nothing", {
  set.seed(5)
  expect_setequal(draw_sample(1000, 1000), 1:1000)
  expect_length(unique(draw_sample(2e5, 1.5e5)), 1.5e5)

  n <- .Machine$integer.max
  with_rounding({
    set.seed(6)
    u <- runif(1)
    set.seed(6)
    s <- draw_sample(n, 100)
    expect_identical(s[1], as.integer(trunc(n * u)) + 1L)
    expect_length(unique(s), 100)
    expect_true(all(s >= 1 & s <= n))
  })
  set.seed(6)
  s <- draw_sample(n, 100)
  expect_length(unique(s), 100)
  expect_true(all(s >= 1 & s <= n))
})
