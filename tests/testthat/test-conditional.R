# The conditional method and the default's choice of method.

# Every sample of the Sampford design with its exact probability,
# P(s) ~ sum_{k in s} (1 - pi_k) prod_{l in s} pi_l / (1 - pi_l), pi scaled
# as the draw scales it (sum() adds in extended precision, which can make
# a unit just below certainty certain).
sampford_design <- function(prob, n) {
  pik <- n * tovrek:::checked_draw(length(prob), n, prob, NULL)
  pos <- which(pik > 0)
  samples <- combn(pos, n)
  lam <- pik / (1 - pik)
  w <- apply(samples, 2, function(s) sum(1 - pik[s]) * prod(lam[s]))
  list(key = apply(samples, 2, paste, collapse = " "), prob = w / sum(w))
}

# Chi-square p-value of the draws against the design; cells expected fewer
# than 5 times are pooled. Fails outright on a sample outside the design.
design_p_value <- function(draws, design) {
  key <- vapply(draws, function(s) paste(sort(s), collapse = " "), "")
  cell <- match(key, design$key)
  expect_false(anyNA(cell))
  obs <- tabulate(cell, length(design$key))
  e <- design$prob * length(draws)
  small <- e < 5
  obs <- c(obs[!small], sum(obs[small]))
  e <- c(e[!small], sum(e[small]))
  keep <- e > 0
  chi <- sum((obs[keep] - e[keep])^2 / e[keep])
  pchisq(chi, sum(keep) - 1, lower.tail = FALSE)
}

design_cases <- list(
  spread = list(prob = c(0.2, 0.5, 0.7, 0.6, 0.9, 0.3, 0.4), size = 3),
  # pi_1 = 1 - 2e-16: certain in exact arithmetic, just below 1 in doubles.
  certain = list(prob = c(2.53, 0.86, 0.43, 0.72, 0.75, 0.45, 0.95, 0.9), size = 3),
  near_one = list(prob = c(0.999999 * 5.5 / (3 - 0.999999), 1, 1.5, 0.5, 2, 0.5),
                  size = 3),
  zeros = list(prob = c(2, 0, 3, 1, 0, 4, 2, 5), size = 3),
  all_but_one = list(prob = c(1, 1.05, 0.95, 1.1, 0.9, 1), size = 5),
  two = list(prob = c(3, 1, 4, 1, 5, 9, 2, 6), size = 2),
  three_near_certain = list(prob = c(1, 1, 1, 0.01, 0.02, 0.01, 0.03), size = 3)
)

test_that("the conditional method draws every sample with its exact probability", {
  set.seed(101)
  for (name in names(design_cases)) {
    cs <- design_cases[[name]]
    design <- sampford_design(cs$prob, cs$size)
    draws <- replicate(8000, draw_sample(size = cs$size, prob = cs$prob,
                                         method = "conditional"), simplify = FALSE)
    expect_gt(design_p_value(draws, design), 1e-4, label = name)
  }
})

test_that("the default draws every sample with its exact probability", {
  set.seed(102)
  for (name in c("spread", "certain", "all_but_one", "three_near_certain")) {
    cs <- design_cases[[name]]
    design <- sampford_design(cs$prob, cs$size)
    draws <- replicate(6000, draw_sample(size = cs$size, prob = cs$prob),
                       simplify = FALSE)
    expect_gt(design_p_value(draws, design), 1e-4, label = name)
  }
})

test_that("the default with replicates draws every sample with its exact probability", {
  # For many replicates the default takes the conditional method on these
  # designs: its draws in one pass, through the default.
  set.seed(112)
  for (name in names(design_cases)) {
    cs <- design_cases[[name]]
    design <- sampford_design(cs$prob, cs$size)
    draws <- draw_sample(size = cs$size, prob = cs$prob, reps = 6000)
    expect_gt(design_p_value(lapply(seq_len(ncol(draws)), function(j) draws[, j]), design),
              1e-4, label = name)
  }
  expect_identical(tovrek:::chosen_method(design_cases$spread$prob, 3, 6000L), "conditional")
})

test_that("blocks and forced nodes of every shape keep the design exact", {
  # Eleven units (one of them 0, one near certainty) padded out to blocks
  # and forced nodes larger than the population.
  prob <- c(0.3, 0.8, 0.5, 0.2, 0.9, 0.4, 0, 0.6, 0.7, 0.1, 2)
  size <- 3
  design <- sampford_design(prob, size)
  p <- prob / sum(prob)
  plans <- list(c(0, 1), c(1, 0), c(1, 1), c(2, 1), c(1, 2))
  set.seed(103)
  for (plan in plans) {
    pl <- list(plain = FALSE, depth = plan[1], super = plan[2])
    # The plan forced on the draw, as if the model had chosen it.
    draws <- with_mocked_bindings(
      replicate(4000, tovrek:::sampford_conditional(p, 3L), simplify = FALSE),
      plan_draw = function(V, N) pl, .package = "tovrek")
    expect_gt(design_p_value(draws, design), 1e-4, label = deparse(plan))
  }
})

test_that("inclusion and pair frequencies match the design on a larger case", {
  set.seed(104)
  rest <- runif(37, 0.5, 1.5)
  prob <- c(0.98, 0.95, 0, rest * (12 - 1.93) / sum(rest))   # two near certainty
  size <- 12
  pik <- inclusion_probabilities(prob, size)
  J <- joint_inclusion_probabilities(prob, size)
  reps <- 5000
  hits <- matrix(0, length(prob), length(prob))
  for (r in seq_len(reps)) {
    s <- draw_sample(size = size, prob = prob, method = "conditional")
    hits[s, s] <- hits[s, s] + 1
  }
  freq <- hits / reps
  se <- sqrt(pmax(J * (1 - J), 1e-12) / reps)
  z <- (freq - J) / se
  expect_lt(max(abs(z[J > 0 & J < 1])), 5)
  expect_identical(sum(hits[3, ]), 0)
  expect_equal(diag(freq), pik, tolerance = 0.05)
})

test_that("large draws come back sorted, distinct and within the design", {
  set.seed(105)
  prob <- c(runif(2990, 1, 3), numeric(10))
  size <- 300
  pik <- inclusion_probabilities(prob, size)
  reps <- 300
  counts <- numeric(length(prob))
  for (r in seq_len(reps)) {
    s <- draw_sample(size = size, prob = prob, method = "conditional")
    expect_true(is.integer(s) && length(s) == size && !is.unsorted(s, strictly = TRUE))
    counts[s] <- counts[s] + 1
  }
  expect_identical(sum(counts[2991:3000]), 0)
  # Counts of blocks of 100 units against their expected counts.
  block <- rep(1:30, each = 100)[1:2990]
  obs <- rowsum(counts[1:2990], block)
  e <- rowsum(pik[1:2990] * reps, block)
  expect_gt(pchisq(sum((obs - e)^2 / e), 29, lower.tail = FALSE), 1e-4)
})

test_that("the rejective method is the module's draw", {
  cases <- list(list(10, 3, c(1, 2, 3, 4, 5, 1, 2, 3, 4, 5)),
                list(4, 2, c(1, 2, 3, 2)),
                list(6, 0, c(1, 0, 2, 3, 1, 1)),
                list(100, 5, seq(0.5, 50, by = 0.5)),
                list(8, 3, c(2.53, 0.86, 0.43, 0.72, 0.75, 0.45, 0.95, 0.9) + 1))
  for (cs in cases) for (seed in 1:5) {
    set.seed(seed)
    a <- .External("tovdraw", cs[[1]], cs[[2]], cs[[3]], PACKAGE = "tovrek")
    set.seed(seed)
    expect_identical(draw_sample(cs[[1]], cs[[2]], cs[[3]], method = "rejective"), a)
    expect_identical(.Random.seed, { set.seed(seed); .External("tovdraw", cs[[1]], cs[[2]],
                                                        cs[[3]], PACKAGE = "tovrek"); .Random.seed })
  }
})

test_that("the default keeps the module's draw whenever it picks it", {
  set.seed(106)
  kept <- 0
  for (i in 1:150) {
    N <- sample(c(3:12, 40, 200), 1)
    prob <- switch(sample(3, 1), rexp(N), runif(N, 1, 3), sample(0:3, N, TRUE))
    npos <- sum(prob > 0)
    if (npos < 2) next
    size <- sample(max(1, npos - 3):(npos - 1), 1)
    if (any(size * prob / sum(prob) >= 1)) next
    method <- tovrek:::chosen_method(prob, size)
    seed <- 1000 + i
    set.seed(seed)
    a <- draw_sample(size = size, prob = prob)
    set.seed(seed)
    b <- if (method == "rejective")
      .External("tovdraw", N, size, prob, PACKAGE = "tovrek")
    else draw_sample(size = size, prob = prob, method = "conditional")
    expect_identical(a, b, info = paste(method, deparse(list(size, prob))))
    kept <- kept + (method == "rejective")
  }
  expect_gt(kept, 30)
})

test_that("the choice follows the expected number of attempts", {
  set.seed(3)
  x <- runif(100, 1, 3)
  expect_identical(tovrek:::chosen_method(x, 50), "conditional")   # about 2e8 attempts
  set.seed(3)
  x <- runif(2000, 1, 3)
  expect_identical(tovrek:::chosen_method(x, 200), "conditional")  # about 8e4
  set.seed(3)
  x <- rexp(10000) + 0.1
  expect_identical(tovrek:::chosen_method(x, 300), "rejective")    # about 7e3
  expect_identical(tovrek:::chosen_method(x, 400), "conditional")  # about 1e7
  expect_identical(tovrek:::chosen_method(rep(1, 10), 5), "rejective")
  expect_identical(tovrek:::chosen_method(c(2.53, 0.86, 0.43, 0.72, 0.75, 0.45, 0.95, 0.9), 3),
                   "conditional")
  # Units near certainty: three of them share three draws well enough,
  # fifty do not.
  expect_identical(tovrek:::chosen_method(c(rep(1, 3), rep(1e-9, 1e5)), 3), "rejective")
  expect_identical(tovrek:::chosen_method(c(rep(1, 50), rep(1e-9, 1e4)), 50), "conditional")
  # Any size of 2 or less, or any population of at most size units, leaves
  # the draw to the module.
  expect_identical(tovrek:::chosen_method(c(1e6, 1, 1), 2), "rejective")
  expect_identical(tovrek:::chosen_method(c(1, 1, 1), 3), "rejective")
})

test_that("the bounds enclose the exact chance of a rejective attempt", {
  set.seed(107)
  for (i in 1:60) {
    N <- sample(c(5:30, 100, 400), 1)
    n <- sample(3:max(3, N %/% 2), 1)
    x <- switch(sample(3, 1), rexp(N), runif(N, 1, 3), rexp(N)^3)
    p <- x / sum(x)
    if (any(n * p >= 1)) next
    exact <- tovrek:::log_success_exact(p, n)
    S2 <- sum(p^2)
    b1 <- c(tovrek:::log_success_below(n, max(p), max(p)),
            tovrek:::log_success_above(n, N, max(p), 1 / N, max(p)))
    b2 <- c(tovrek:::log_success_below(n, max(p), S2),
            tovrek:::log_success_above(n, N, max(p), S2, S2))
    info <- paste(N, n)
    expect_true(b1[1] <= exact + 1e-9 && exact <= b1[2] + 1e-9, info = info)
    expect_true(b2[1] <= exact + 1e-9 && exact <= b2[2] + 1e-9, info = info)
    # The closed form taken first lies below the summed bound.
    quick <- tovrek:::log_success_below(n, max(p), S2, enough = -Inf)
    expect_true(quick <= b2[1] + 1e-12, info = info)
    if (N >= 100 && n >= 20) {
      tilt <- tovrek:::choose_tilt(n * p, 1 - n * p, n)
      expect_equal(exp(tovrek:::log_success_saddle(p, n, tilt) - exact), 1, tolerance = 1e-3,
                   info = info)
    }
  }
})

test_that("the recursion gives the chance of a rejective attempt by enumeration", {
  enumerated <- function(p, n) {
    w <- p / (1 - n * p)
    q <- w / sum(w)
    sum(vapply(seq_along(p), function(k) {
      others <- combn(setdiff(seq_along(p), k), n - 1)
      p[k] * factorial(n - 1) * sum(apply(others, 2, function(s) prod(q[s])))
    }, 0))
  }
  for (cs in list(list(c(1, 2, 3, 4, 5, 6), 3), list(c(5, 1, 1, 1, 1, 1, 1), 2),
                  list(c(0.5, 1.2, 1, 1, 1.3, 0.2, 1), 4))) {
    p <- cs[[1]] / sum(cs[[1]])
    expect_equal(exp(tovrek:::log_success_exact(p, cs[[2]])), enumerated(p, cs[[2]]),
                 tolerance = 1e-12)
  }
})

test_that("the choice never fails, warns or draws, whatever it is given", {
  probs <- list(NULL, NA, NA_real_, NaN, Inf, -Inf, "abc", c("1", "2", "3", "4"),
                list(1, 2, 3, 4), factor(c("a", "b", "c", "d")), integer(), numeric(),
                c(1, 2, NA, 4), c(1, 2, NaN, 4), c(1, Inf, 3, 4), c(-1, 2, 3, 4),
                c(-5, 5, 5, 5), c(0, 0, 0, 0), 1:4, c(.Machine$integer.max, 1L, 1L, 1L),
                c(TRUE, FALSE, TRUE, TRUE), rep(.Machine$double.xmax, 4),
                c(5e-324, 1, 1, 1), matrix(c(1, 2, 3, 4), 1), c(a = 1, b = 2, c = 3, d = 4),
                c(1e300, 1e-300, 1, 1), as.raw(1:4), 1i + 1:4, function(x) x)
  sizes <- list(NULL, NA, -1, 0, 1, 2, 3, 4, 5, 2.9, "3", TRUE, 1e10, list(3), c(3, 1),
                NA_integer_, Inf)
  set.seed(108)
  before <- .Random.seed
  for (prob in probs) for (size in sizes) {
    expect_silent(m <- tovrek:::chosen_method(prob, size))
    expect_true(m %in% c("rejective", "conditional"))
  }
  expect_identical(.Random.seed, before)
  expect_identical(tovrek:::chosen_method(c(1, NA, 3, 4, 5, 6, 7), 3), "rejective")
  expect_identical(tovrek:::chosen_method(c(1, Inf, 3, 4, 5, 6, 7), 3), "rejective")
  expect_identical(tovrek:::chosen_method(letters, 3), "rejective")
})

test_that("bad arguments give the module's messages and leave the generator alone", {
  cases <- list(
    list(0, 1, c(1, 2)), list(NA, 1, c(1, 2)), list(3, -1, c(1, 2, 3)),
    list(3, NA, c(1, 2, 3)), list(3, 4, c(1, 2, 3)), list(3, 1, c(1, 2)),
    list(2, 1, c(-1, NA)), list(2, 1, c(NA, -1)), list(2, 1, c(1, NaN)),
    list(2, 1, c(1, Inf)), list(2, 1, c(1L, NA)), list(2, 1, c(TRUE, NA)),
    list(2, 1, c(3L, -2L)), list(3, 2, c(1, 0, 0)), list(3, 0, c(0, 0, -0)),
    list(1, 1, 5), list(2, 2, c(1, 1)), list(2, 1, c(1, 1e-300)),
    list(3, 2, c(2, 1, 1)), list(49, 49, rep(1, 49)), list(5, 3, c(0, 4, 0, 4, 4)),
    list(50, 49, c(rep(1, 49), 5e-324)), list(3, 2, rep(.Machine$double.xmax, 3)),
    list("4", "2", c(1, 2, 3, 4, 5)), list(4, 2.7, c(1, 2, 3, 3)),
    list(8, 3, c(2.53, 0.86, 0.43, 0.72, 0.75, 0.45, 0.95, 0.9) * 10),
    list(3, 2, "abc"), list(3, 2, list(1, 2, 3)), list(3, 2, factor(1:3)),
    list(c(3, 4), 2, c(1, 2, 3)), list(3, c(1, 2), c(1, 2, 3)), list(3, 2, NULL)
  )
  for (cs in cases) {
    set.seed(109)
    before <- .Random.seed
    conditional <- error_message(suppressWarnings(
      draw_sample(cs[[1]], cs[[2]], cs[[3]], method = "conditional")))
    if (is.null(conditional)) next        # a valid design: drawn
    expect_identical(.Random.seed, before, info = deparse(cs))
    rejective <- error_message(suppressWarnings(
      draw_sample(cs[[1]], cs[[2]], cs[[3]], method = "rejective")))
    expect_identical(conditional, rejective, info = deparse(cs))
    module <- error_message(suppressWarnings(
      .External("tovdraw", cs[[1]], cs[[2]], cs[[3]], PACKAGE = "tovrek")))
    if (conditional %in% tovrek:::module_messages)
      expect_identical(conditional, module, info = deparse(cs))
  }
  expect_error(draw_sample(size = 2, prob = c(1, 1, 1), method = "sampford"),
               class = "tovrek_error_argument")
})

test_that("the conditional method reproduces under set.seed and every generator", {
  set.seed(110)
  prob <- c(runif(4000, 0.5, 1.5), 0, 0, 7.9)
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002")) {
    a <- with_rng(kind, 7, draw_sample(size = 500, prob = prob, method = "conditional"))
    b <- with_rng(kind, 7, draw_sample(size = 500, prob = prob, method = "conditional"))
    c <- with_rng(kind, 8, draw_sample(size = 500, prob = prob, method = "conditional"))
    expect_identical(a, b, info = kind)
    expect_false(identical(a, c))
    expect_true(4003L %in% a)          # pi close to 1
  }
  expect_identical(draw_sample(size = 0, prob = prob, method = "conditional"), integer())
})

test_that("designs the rejective draw cannot finish return at once", {
  # A unit certain up to rounding, the last unit of a sample of N - 1, and
  # half the units near certainty.
  y <- c(2.53, 0.86, 0.43, 0.72, 0.75, 0.45, 0.95, 0.9)
  set.seed(111)
  expect_true(1L %in% draw_sample(size = 3, prob = y))
  s <- draw_sample(size = 199, prob = 1 + (1:200) * 1e-6)
  expect_length(unique(s), 199)
  s <- draw_sample(size = 100, prob = c(rep(1, 100), rep(1e-6, 100)))
  expect_length(s, 100)
})
