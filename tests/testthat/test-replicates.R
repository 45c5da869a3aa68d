# Many samples in one call: each replicate is what a call of its own gives
# next, and the generator ends where those calls leave it.

sequential <- function(seed, reps, f) {
  set.seed(seed)
  out <- lapply(seq_len(reps), function(i) f())
  list(draws = out, seed = .Random.seed)
}

test_that("draw_sample(reps =) is reps calls in a row, generator state included", {
  mu <- exp(seq(0, 4.5, length.out = 281))   # skewed: the largest pi 0.6
  cases <- list(
    rejective = list(n = 281, size = 37, prob = mu, method = "rejective"),
    conditional = list(n = 281, size = 37, prob = mu, method = "conditional"),
    # More units than the one-pass trials take: the blocked path.
    blocked = list(n = 3000, size = 300, prob = runif(3000, 1, 3), method = "conditional"),
    one_unit = list(n = 6, size = 1, prob = c(1, 0, 2, 3, 1, 1), method = "conditional"),
    none = list(n = 6, size = 0, prob = c(1, 0, 2, 3, 1, 1), method = "conditional"),
    equal = list(n = 1e6, size = 20, prob = NULL, method = "auto"),
    auto = list(n = 100, size = 10, prob = runif(100), method = "auto"),
    all_but_one = list(n = 6, size = 5, prob = c(1, 1.05, 0.95, 1.1, 0.9, 1), method = "auto")
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    for (reps in c(2L, 57L)) {
      m <- if (cs$method == "auto" && !is.null(cs$prob))
        tovrek:::chosen_method(cs$prob, cs$size, reps) else cs$method
      want <- sequential(9, reps, function() draw_sample(cs$n, cs$size, cs$prob, method = m))
      set.seed(9)
      got <- draw_sample(cs$n, cs$size, cs$prob, method = cs$method, reps = reps)
      expect_true(is.integer(got) && is.matrix(got), label = name)
      expect_identical(dim(got), c(as.integer(cs$size), reps), label = name)
      expect_identical(got, matrix(unlist(want$draws), cs$size, reps), label = name)
      expect_identical(.Random.seed, want$seed, label = name)
    }
  }
})

test_that("many replicates, over several rounds and under other generators, stay sequential", {
  prob <- exp(seq(0, 4.5, length.out = 281))
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002")) {
    old <- RNGkind(kind)
    want <- sequential(3, 700, function() draw_sample(size = 37, prob = prob,
                                                      method = "conditional"))
    set.seed(3)
    got <- draw_sample(size = 37, prob = prob, method = "conditional", reps = 700)
    expect_identical(got, matrix(unlist(want$draws), 37), info = kind)
    expect_identical(.Random.seed, want$seed, info = kind)
    RNGkind(old[1])
  }
})

test_that("reps = 1 is the plain draw, and a bad reps is refused before any draw", {
  x <- c(20, 5, 12, 40, 8, 15, 30, 10)
  set.seed(4); a <- draw_sample(size = 3, prob = x)
  set.seed(4); b <- draw_sample(size = 3, prob = x, reps = 1)
  expect_identical(a, b)
  set.seed(5)
  before <- .Random.seed
  for (bad in list(0, -1, 2.5, NA, c(2, 3), "3", Inf, list(2)))
    expect_error(draw_sample(size = 3, prob = x, reps = bad), class = "tovrek_error_argument")
  # The module's checks, before any deviate, with reps as without.
  expect_error(draw_sample(size = 4, prob = x, method = "rejective", reps = 10),
               class = "tovrek_error_certainty")
  expect_error(draw_sample(size = 4, prob = x, method = "conditional", reps = 10),
               class = "tovrek_error_certainty")
  expect_error(draw_sample(10, 11, reps = 10), class = "tovrek_error_size_too_large")
  expect_identical(.Random.seed, before)
})

test_that("the conditional method through reps keeps the design exact", {
  # Chi-square of the 35 samples of a small design drawn as replicates.
  prob <- c(0.2, 0.5, 0.7, 0.6, 0.9, 0.3, 0.4)
  pik <- 3 * prob / sum(prob)
  samples <- combn(7, 3)
  lam <- pik / (1 - pik)
  w <- apply(samples, 2, function(s) sum(1 - pik[s]) * prod(lam[s]))
  set.seed(6)
  got <- draw_sample(size = 3, prob = prob, method = "conditional", reps = 20000)
  key <- colSums((apply(got, 2, sort) - 1) * c(49, 7, 1))
  cell <- match(key, colSums((samples - 1) * c(49, 7, 1)))
  expect_false(anyNA(cell))
  obs <- tabulate(cell, ncol(samples))
  e <- w / sum(w) * ncol(got)
  expect_gt(pchisq(sum((obs - e)^2 / e), ncol(samples) - 1, lower.tail = FALSE), 1e-4)
})

two_strata <- function() {
  set.seed(7)
  data.frame(id = 1:600, region = factor(rep(c("a", "b"), c(400, 200))),
             mos = c(rexp(398) + 0.2, 60, 40, runif(200, 1, 3)), y = rnorm(600, 50, 10))
}

test_that("select_sample(reps =) is reps calls in a row, in the long layout", {
  frame <- two_strata()
  size <- c(a = 30, b = 20)
  # Each stratum is drawn as in a call of its own, so the default too gives
  # the calls' samples.
  for (method in c("rejective", "conditional", "auto")) for (prob in list("mos", NULL)) {
    want <- sequential(8, 5, function() select_sample(frame, size, prob = prob,
                                                      strata = "region", method = method))
    set.seed(8)
    s <- select_sample(frame, size, prob = prob, strata = "region", method = method, reps = 5)
    expect_identical(.Random.seed, want$seed)
    expect_s3_class(s, "tovrek_sample")
    expect_identical(s$.replicate, rep(1:5, vapply(want$draws, nrow, 1L)))
    for (r in 1:5) {
      one <- want$draws[[r]]
      rows <- s[s$.replicate == r, names(one)]
      expect_identical(rows$.unit, one$.unit)
      expect_identical(rows$.pi, one$.pi)
      expect_identical(rows$.stratum, one$.stratum)
      expect_identical(rows$mos, one$mos)
    }
    d <- attr(s, "design")
    expect_identical(d$units, s$.unit)
    expect_identical(d$replicates, 5L)
    expect_identical(tovrek:::design_units(d, s$.unit)$pi, s$.pi)
  }
  expect_output(print(s), "5 replicate samples of 50 units each")
  set.seed(8)
  ref <- select_sample(frame, size, prob = "mos", strata = "region")
  set.seed(8)
  one <- select_sample(frame, size, prob = "mos", strata = "region", reps = 1)
  expect_null(one$.replicate)
  expect_null(attr(one, "design")$replicates)
  expect_identical(one$.unit, ref$.unit)
  before <- .Random.seed
  expect_error(select_sample(frame, size, prob = "mos", strata = "region", reps = 0),
               class = "tovrek_error_argument")
  expect_identical(.Random.seed, before)
  err <- tryCatch(select_sample(frame, c(a = 30, b = 300), prob = "mos", strata = "region",
                                reps = 3), error = identity)
  expect_s3_class(err, "tovrek_error_size")
  expect_identical(deparse(conditionCall(err)[[1]]), "select_sample")
})

test_that("replicates keep take-all units, rates and certainty levels; a frame output is one sample", {
  frame <- two_strata()
  cases <- list(
    take_all = list(size = c(a = 30, b = 20), prob = "mos", take_all = ~ y > 70),
    rate = list(rate = 0.05, prob = "mos"),
    level = list(size = c(a = 30, b = 20), prob = "mos", certainty = 0.5)
  )
  for (nm in names(cases)) {
    args <- c(list(frame, strata = "region"), cases[[nm]])
    want <- sequential(9, 3, function() do.call(select_sample, args))
    set.seed(9)
    s <- do.call(select_sample, c(args, reps = 3))
    expect_identical(.Random.seed, want$seed, info = nm)
    for (r in 1:3) {
      one <- want$draws[[r]]
      rows <- s[s$.replicate == r, names(one)]
      expect_identical(rows$.unit, one$.unit, info = nm)
      expect_identical(rows$.certain, one$.certain, info = nm)
    }
  }
  before <- .Random.seed
  expect_error(select_sample(frame, c(a = 30, b = 20), prob = "mos", strata = "region",
                             output = "frame", reps = 2), class = "tovrek_error_argument")
  expect_identical(.Random.seed, before)
})

test_that("as_svydesign(replicate = r) is the design of that replicate alone", {
  skip_if_not_installed("survey")
  frame <- two_strata()
  size <- c(a = 30, b = 20)
  set.seed(10)
  s <- select_sample(frame, size, prob = "mos", strata = "region", reps = 4)
  single <- select_sample(frame, size, prob = "mos", strata = "region")
  expect_identical(as_svydesign(single, replicate = 1)$prob, as_svydesign(single)$prob)
  err <- tryCatch(as_svydesign(s), error = identity)
  expect_s3_class(err, "tovrek_error_replicate")
  expect_match(conditionMessage(err), "replicate = ")
  expect_error(as_svydesign(s, replicate = 5), class = "tovrek_error_argument")
  expect_error(as_svydesign(single, replicate = 2), class = "tovrek_error_argument")
  for (r in c(1, 4)) {
    one <- s[s$.replicate == r, ]
    des <- as_svydesign(s, replicate = r)
    est <- survey::svytotal(~y, des)
    single <- tovrek:::pick_replicate(s, r, NULL)
    expect_null(single$.replicate)
    expect_identical(attr(single, "design")$units, one$.unit)
    ref <- survey::svytotal(~y, as_svydesign(single))
    expect_equal(coef(est), coef(ref))
    expect_equal(sum(one$y / one$.pi), unname(coef(est)))
  }
  # A replicated sample with a row taken away is no longer the sample drawn.
  cut <- s[-3, ]
  attr(cut, "design") <- attr(s, "design")
  class(cut) <- class(s)
  expect_null(tovrek:::intact_design(cut))
  expect_error(as_svydesign(cut, replicate = 1), class = "tovrek_error_sample")
  expect_false(is.null(tovrek:::intact_design(s[nrow(s):1, ])))
})

test_that("replicate_totals() gives each replicate's Horvitz-Thompson totals", {
  frame <- two_strata()
  frame$z <- frame$y^2
  set.seed(11)
  s <- select_sample(frame, c(a = 30, b = 20), prob = "mos", strata = "region", reps = 6)
  tot <- replicate_totals(s, ~ y + z)
  expect_identical(dim(tot), c(6L, 2L))
  expect_identical(colnames(tot), c("y", "z"))
  for (r in 1:6) {
    one <- s[s$.replicate == r, ]
    expect_equal(tot[r, ], c(y = sum(one$y / one$.pi), z = sum(one$z / one$.pi)))
  }
  expect_identical(replicate_totals(s, c("y", "z")), tot)
  single <- select_sample(frame, c(a = 30, b = 20), prob = "mos", strata = "region")
  expect_equal(unname(replicate_totals(single, "y")[1, "y"]), sum(single$y / single$.pi))
  expect_error(replicate_totals(s, ~ nothing), class = "tovrek_error_column")
  expect_error(replicate_totals(s, ~ region), class = "tovrek_error_column")
  expect_error(replicate_totals(frame, ~ y), class = "tovrek_error_sample")
})
