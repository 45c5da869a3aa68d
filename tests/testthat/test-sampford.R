test_that("the worked examples replay deviate by deviate", {
  p <- c(1, 2, 3, 2)   # scales to 0.125, 0.25, 0.375, 0.25
  expect_identical(with_deviates(c(0.1, 0.99), draw_sample(size = 2, prob = p)),
                   list(value = c(3L, 1L), used = 2L))
  # 0.2, 0.2 repeats unit 3; the next attempt takes 1 and then 3.
  expect_identical(with_deviates(c(0.2, 0.2, 0.95, 0.3), draw_sample(size = 2, prob = p)),
                   list(value = c(1L, 3L), used = 4L))

  q <- c(0.125, 0.5, 0.375)
  cases <- data.frame(u = c(0.1, 0.5, 0.5000001, 0.875, 0.9),
                      unit = c(2L, 2L, 3L, 3L, 1L))
  for (k in seq_len(nrow(cases)))
    expect_identical(with_deviates(cases$u[k], draw_sample(size = 1, prob = q)),
                     list(value = cases$unit[k], used = 1L), info = cases$u[k])

  # Size 0 still spends one deviate and stores nothing.
  expect_identical(with_deviates(0.4, draw_sample(size = 0, prob = q)),
                   list(value = integer(), used = 1L))
})

test_that("scale does not matter: 2, 3, 5 draws like 0.2, 0.3, 0.5", {
  for (seed in 1:20) {
    set.seed(seed)
    a <- draw_sample(size = 1, prob = c(2, 3, 5))
    set.seed(seed)
    expect_identical(a, draw_sample(size = 1, prob = c(0.2, 0.3, 0.5)))
  }
})

# Random populations of every flavour the draw meets: ties, zeros, integer
# and logical vectors, bad values, sizes from 0 up to the positive count.
random_case <- function() {
  n <- sample(c(1:12, 30, 200, 300, 700), 1)
  kind <- sample(6, 1)
  prob <- switch(kind,
    rexp(n),
    sample(0:3, n, TRUE),
    as.double(sample(1:2, n, TRUE)),
    sample(c(TRUE, FALSE), n, TRUE, prob = c(0.8, 0.2)),
    ifelse(runif(n) < 0.3, 0, round(runif(n), 1)),
    replace(runif(n), sample(n, 1), sample(list(NA, -1, Inf, NaN), 1)[[1]]))
  npos <- sum(prob > 0, na.rm = TRUE)
  # Sizes stay small or close to a small positive count: larger draws
  # with near-certain units can take millions of attempts.
  near <- if (npos <= 8) c(max(0, npos - 1), npos) else 3
  size <- sample(c(0, 1, 2, near, sample(0:min(n, 6), 1)), 1)
  list(n = n, size = size, prob = prob)
}

test_that("weighted draws match the plain algorithm on random cases", {
  set.seed(2024)
  cases <- replicate(600, random_case(), simplify = FALSE)
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    a <- outcome(k, function() draw_sample(cs$n, cs$size, cs$prob))
    b <- outcome(k, function() ref_draw(cs$n, cs$size, cs$prob))
    expect_identical(a, b, info = deparse(cs))
  }
})

test_that("weighted draws match under every generator kind", {
  p <- c(5, 1, 0, 3, 3, 2, 8, 1, 1, 0.5)
  for (kind in rng_kinds) {
    a <- with_rng(kind, 8, list(draw_sample(size = 2, prob = p), .Random.seed))
    b <- with_rng(kind, 8, list(ref_sampford(p, 2), .Random.seed))
    expect_identical(a, b, info = kind)
  }
})

test_that("ties are broken as R's heap sort leaves them, on large populations too", {
  set.seed(10)
  n <- 3000
  fixtures <- list(
    # tied from the start: the heap sort does all the work
    ties_early = sample(1:5, n, TRUE),
    # distinct at first, ties later and heavy enough to be drawn
    ties_late = c(seq(1, 2, length.out = 1500), rep(c(40, 60), each = 750)),
    # one tied pair among distinct values, rarely drawn
    one_pair = replace(seq(1, 2, length.out = n), n, 1.5),
    distinct = rexp(n) + seq_len(n) * 1e-9,
    zeros = replace(seq(1, 2, length.out = n), sample(n, 1000), 0)
  )
  for (name in names(fixtures)) {
    p <- fixtures[[name]]
    for (size in c(1, 5, 40)) {
      a <- outcome(size, function() draw_sample(size = size, prob = p))
      b <- outcome(size, function() ref_sampford(p, size))
      expect_identical(a, b, info = paste(name, size))
    }
  }
})

test_that("the R port of the heap sort leaves ties as R's own heap sort does", {
  set.seed(9)
  for (x in list(sample(1:4, 500, TRUE), c(rep(0, 20), runif(30)), rep(1, 7))) {
    expect_identical(ref_revsort(as.double(x)), r_revsort(x))
  }
})

# Values crowded into a tiny span, a third of them tighter still: a bucket
# of the ordering that needs buckets of its own.
cluster <- function(k) c(1 + runif(k - k %/% 3) * 1e-6, 1 + runif(k %/% 3) * 1e-12)

# Each fixture drawn at a few sizes, against the plain algorithm with R's
# heap sort.
expect_plain_draws <- function(fixtures, sizes = c(1, 7, 60)) {
  for (name in names(fixtures)) {
    p <- fixtures[[name]]
    for (size in sizes) {
      a <- outcome(size, function() draw_sample(size = size, prob = p))
      b <- outcome(size, function() ref_sampford(p, size, heap_sort = r_revsort))
      expect_identical(a, b, info = paste(name, size))
    }
  }
}

test_that("large populations match the plain algorithm on every path of the ordering", {
  # The ordering packs a value with its unit into one word when both fit in
  # 64 bits, with more buckets in the first pass if that makes them fit (as
  # for beside_unit and spread_again, whose tiny values are normal), and
  # keeps them side by side otherwise (subnormals beside values of 2 or
  # more, among more than 2^13 units); a bucket too wide for its words is
  # spread again; a crowded bucket of the first pass gets more buckets of
  # its own, and a crowded one of those is sorted on its own, its indices
  # in spare room when they are side by side; the scaling can tie distinct
  # values; the tie order is replayed on 32-bit words, or on 64-bit ones
  # when a tie is too long for its index to share 32 bits with the values'
  # ranks.
  set.seed(77)
  n <- 20000
  fixtures <- list(
    one_word = runif(n) + 0.5,
    one_word_more_buckets = 10^runif(n, -30, 30),
    beside_unit = c(rexp(n - 100), rexp(100) * 1e-200),
    beside_unit_subnormal = c(rexp(n - 100), rexp(100) * 1e-310),
    spread_again = c(runif(n - 2) + 1, 1e-300, 1e-200),
    spread_again_subnormal = c(runif(n - 2) + 2, 1e-310, 1e-200),
    crowded_bucket = c(rexp(1000), cluster(n - 1000)),
    crowded_beside_unit = c(50 + rexp(900) * 100, rexp(100) * 1e-310, cluster(n - 1000)),
    tied_by_scaling = 1 + sample(0:30, n, TRUE) * .Machine$double.eps,
    integer_counts = sample(1:50, n, TRUE),
    half_zeros = replace(rexp(n), sample(n, n / 2), 0),
    long_tie = c(rep(1, 70000), seq(2, 3, length.out = 70000))
  )
  expect_plain_draws(fixtures)
})

test_that("populations that stay in the cache match the plain algorithm on every path", {
  # Up to 2^14 positive values go over many buckets in one pass; buckets
  # whose keys share the bits above what fits beside the index are sorted
  # and fused as one run (one run for all when the keys are close), and a
  # crowded bucket is sorted on its own first, with its own buckets when it
  # is large. Few positive values among many units leave too few bits for
  # the key and take the general path.
  set.seed(78)
  n <- 12000
  fixtures <- list(
    runs = rexp(n),
    one_run = runif(n) + 0.5,
    wide = c(rexp(n - 1000), 10^runif(1000, -300, -1)),
    crowded = c(rexp(200), cluster(n - 200)),
    crowded_large = c(rexp(20), cluster(9000), runif(n - 9020) * 1e-100),
    subnormal = c(runif(n - 100) * 1e-310, rexp(100)),
    tied_by_scaling = 1 + sample(0:30, n, TRUE) * .Machine$double.eps,
    integer_counts = sample(1:5000, n, TRUE),
    zeros = replace(runif(n), sample(n, n / 3), 0),
    few_positive_wide = replace(numeric(300000), sample(300000, 3000), c(rexp(2990), rexp(10) * 1e-200))
  )
  expect_plain_draws(fixtures)
})

test_that("populations whose heap is out of the cache settle ties as R's heap sort does", {
  # From 8 MiB of words on the tie order is replayed with the extractions
  # overlapped: 32-bit words from 2^21 units, 64-bit ones (a long tie
  # beside over a million distinct values) from 2^20. Every positive unit
  # of zeros_and_ties is tied, so every draw settles ties; its zeros, at
  # the top of the heap while it is sorted, are the sifted words that come
  # to rest high up and catch a walk taken as right when it is not.
  set.seed(79)
  N <- 2^21 + 5000
  fixtures <- list(
    zeros_and_ties = replace(sample(1:50000, N, TRUE), sample(N, N %/% 3), 0L),
    long_tie = c(runif(2^20 + 5000) + 0.5, rep(20, 5000))
  )
  expect_plain_draws(fixtures, sizes = c(7, 60))
})

test_that("attempts that fail leave their deviates to the next one", {
  # Deviates are drawn ahead up to the end of an attempt; when it fails the
  # rest start the next one. Samples of up to 32 units look for repeats in
  # the sample, larger ones in a table; long attempts refill several times.
  set.seed(21)
  cases <- list(
    list(prob = runif(12) + 1, size = 6),
    list(prob = runif(100) + 1, size = 34),
    list(prob = runif(3000) + 1, size = 100),
    list(prob = rexp(5000) + 0.2, size = 150)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    for (seed in 1:3) {
      a <- outcome(seed, function() draw_sample(size = cs$size, prob = cs$prob,
                                                method = "rejective"))
      b <- outcome(seed, function() ref_sampford(cs$prob, cs$size, heap_sort = r_revsort))
      expect_identical(a, b, info = paste(k, seed))
    }
  }
})

test_that("the heap sort reference agrees with order() where order is unique", {
  x <- c(3, 1, 4, 1.5, 9, 2.6, 5.3)
  expect_identical(ref_revsort(x)$ib, order(x, decreasing = TRUE))
})

test_that("a unit of probability 0 is never drawn, even when rounding invites it", {
  # Summed largest first, these scaled values fall short of 1, so a deviate
  # in the gap would walk past every positive unit onto the zero.
  p <- c(0.1, 0.2, 0.3, 0.4, 0)
  q <- p / sum(p)
  sorted_sum <- running_sum(sort(q, decreasing = TRUE))[5]
  expect_lt(sorted_sum, 1)
  gap <- (sorted_sum + 1) / 2
  expect_identical(with_deviates(gap, draw_sample(size = 1, prob = p)),
                   list(value = 1L, used = 1L))
})

test_that("probabilities whose sum overflows are scaled, not lost", {
  big <- .Machine$double.xmax
  p <- c(big, big, big / 2, big / 2)
  for (seed in 1:10) {
    set.seed(seed)
    a <- draw_sample(size = 2, prob = p)
    set.seed(seed)
    expect_identical(a, draw_sample(size = 2, prob = c(2, 2, 1, 1)))
  }
})

test_that("the draw reads numbers, not their storage", {
  for (seed in 1:10) {
    set.seed(seed)
    a <- draw_sample(size = 2, prob = c(TRUE, TRUE, FALSE, TRUE))
    set.seed(seed)
    b <- draw_sample(size = 2, prob = c(1L, 1L, 0L, 1L))
    set.seed(seed)
    expect_identical(a, b)
    expect_identical(a, draw_sample(size = 2, prob = c(1, 1, 0, 1)))
  }
})

test_that("a hopeless but valid draw stops at a time limit", {
  p <- c(rep(1, 40), 1e-3)
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  on.exit(setTimeLimit())
  t0 <- proc.time()[["elapsed"]]
  expect_error(draw_sample(size = 40, prob = p, method = "rejective"), "time limit")
  setTimeLimit()
  expect_lt(proc.time()[["elapsed"]] - t0, 2)
})

test_that("an interrupted draw leaves the generator state alone", {
  set.seed(12)
  before <- .Random.seed
  setTimeLimit(elapsed = 0.2, transient = TRUE)
  on.exit(setTimeLimit())
  expect_error(draw_sample(size = 40, prob = c(rep(1, 40), 1e-3), method = "rejective"),
               "time limit")
  setTimeLimit()
  expect_identical(.Random.seed, before)
})

test_that("inclusion frequencies match size * p", {
  p <- c(1, 2, 3, 4, 5, 6, 0, 7, 8, 9)
  size <- 4
  pi <- size * p / sum(p)
  reps <- 20000
  set.seed(13)
  counts <- tabulate(replicate(reps, draw_sample(size = size, prob = p)), 10)
  se <- sqrt(reps * pi * (1 - pi))
  expect_true(all(abs(counts - reps * pi) <= 4 * pmax(se, 1)))
  expect_identical(counts[7], 0L)
})

test_that("the weights round as one operation each, never as a fused multiply-add", {
  # For 3 p in [1/2, 1), 1 - fl(3 p) is exact but 3 p is not: a fused
  # multiply-add (a build with -mfma, say) rounds 1 - 3 p once and moves the
  # weight by an ulp. Deviates that put the second unit's target exactly on
  # the first running sum of the weights, and on the double above it, take
  # the first and the second largest unit only with the weights as written.
  prob <- c(0.31, 0.25, 0.2, 0.14, 0.1)
  size <- 3
  p <- prob / Reduce(`+`, prob)
  q <- p / (1 - p * size)
  cw <- Reduce(`+`, q, accumulate = TRUE)
  W <- cw[length(cw)]
  ulp <- function(x) 2^(floor(log2(x)) - 52)
  # A deviate u with fl(u W) exactly t.
  hitting <- function(t) {
    u <- t / W
    for (k in c(0, 1, -1, 2, -2, 3, -3)) if ((u + k * ulp(u)) * W == t) return(u + k * ulp(u))
    stop("no deviate hits ", t)
  }
  last <- 0.9999                               # the first unit: the smallest
  third <- (cw[2] + cw[3]) / 2 / W             # the third: the third largest
  on <- with_deviates(c(last, hitting(cw[1]), third),
                      draw_sample(size = size, prob = prob, method = "rejective"))
  above <- with_deviates(c(last, hitting(cw[1] + ulp(cw[1])), third),
                         draw_sample(size = size, prob = prob, method = "rejective"))
  expect_identical(on, list(value = c(5L, 1L, 3L), used = 3L))
  expect_identical(above, list(value = c(5L, 2L, 3L), used = 3L))
})
