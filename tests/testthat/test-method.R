# The default's choice between the rejective draw and the conditional sampler.

# The exact chance that one rejective attempt succeeds: the first unit from
# p, n - 1 more from q = w / sum(w), w = p / (1 - n p), all distinct:
# (n-1)! [z^(n-1)] sum_k p_k prod_{l != k} (1 + q_l z), by a recurrence of
# positive terms over the units, tilted (z -> c z) so that the coefficient
# wanted does not underflow.
exact_log_attempts <- function(x, n) {
  p <- x / sum(x)
  w <- p / (1 - n * p)
  q <- w / sum(w)
  m <- n - 1
  lc <- uniroot(function(lc) sum(exp(lc) * q / (1 + exp(lc) * q)) - m, c(-60, 60))$root
  qc <- q * exp(lc)
  E <- c(1, numeric(m)); F <- numeric(m + 1); ls <- 0
  for (k in seq_along(p)) {
    F <- F + qc[k] * c(0, F[-(m + 1)]) + p[k] * E
    E <- E + qc[k] * c(0, E[-(m + 1)])
    s <- max(E, F); E <- E / s; F <- F / s; ls <- ls + log(s)
  }
  -(lfactorial(m) + log(F[m + 1]) + ls - m * lc)
}

test_that("the estimate of the attempts agrees with the exact chance", {
  set.seed(3)
  cases <- list(
    list(runif(100, 1, 3), 50), list(runif(2000, 1, 3), 200),
    list(rexp(1e4), 50), list(rexp(1e4) + 0.1, 300), list(rexp(1e4) + 0.1, 400),
    list(rep(1, 10), 9), list(c(1, 1, 1, 1e-6), 3), list(rexp(50), 10),
    list(c(rep(1, 40), 1e-3), 40), list(1:30, 5), list(c(1, 1, 1, 1, 1.2), 4)
  )
  for (case in cases) {
    x <- case[[1]]; n <- case[[2]]
    exact <- exact_log_attempts(x, n)
    est <- -tovrek:::log_success(x / sum(x), n)
    # A few percent of the attempts, far closer than the choice needs.
    expect_lt(abs(est - exact), 0.1 + 0.01 * exact)
    # Where the exact attempts are clearly on one side of the model's break
    # even, the choice is on that side, for one draw and for many.
    p <- x / sum(x)
    for (reps in c(1, 1000)) {
      even <- tovrek:::break_even_attempts(length(x), n, sum(p^2), reps)
      limit <- if (even > 1) log(even) else -Inf
      if (abs(exact - limit) > 0.5)
        expect_identical(tovrek:::chosen_method(x, n, reps),
                         if (exact <= limit) "rejective" else "conditional",
                         info = paste(length(x), n, reps))
    }
    # The quick estimate the choice uses, where the count has some spread.
    V <- n - n^2 * sum(p^2)
    if (V >= 2)
      expect_lt(abs(-tovrek:::log_success_normal(x, sum(x), n, max(p), V) - exact), 0.15)
  }
})

test_that("a unit certain in exact arithmetic but not in doubles goes to the conditional sampler", {
  # 3 * 2.53 is the sum: pi_1 comes out as 0.99999999999999978, valid.
  y <- c(2.53, 0.86, 0.43, 0.72, 0.75, 0.45, 0.95, 0.9)
  expect_identical(tovrek:::chosen_method(y, 3), "conditional")
  expect_identical(tovrek:::chosen_method(c(1, 1), 1), "rejective")
})

test_that("the choice never fails and draws nothing, whatever the arguments", {
  junk <- list(NULL, "a", c(1, NA, 3), c(1, -1, 3), c(Inf, 1, 2), c(NaN, 1),
               list(1, 2), factor(1:5), numeric(0), rep(0, 5), c(.Machine$double.xmax, 1e308, 1),
               c(1e-320, 1e-321, 1e-322), c(TRUE, FALSE, TRUE), c(2147483647L, 2147483647L, 5L),
               1:5, rep(1, 5))
  sizes <- list(3, 0, -1, NA, "2", 2.5, 1e10, c(3, 4), 5, 4)
  set.seed(1)
  before <- .Random.seed
  for (prob in junk) for (size in sizes) {
    got <- tovrek:::chosen_method(prob, size)
    expect_true(got %in% c("rejective", "conditional"))
  }
  expect_identical(.Random.seed, before)
})

test_that("the default is the draw of the method its choice names", {
  set.seed(12)
  cases <- list(list(rexp(1e4), 50), list(runif(500) + 0.5, 30), list(1:20, 3),
                list(c(3, 1, 1, 1, 1), 2), list(rexp(1e5), 100), list(runif(281)^3, 37),
                list(runif(500), 100))
  seen <- character()
  for (case in cases) for (reps in c(1L, 3L)) {
    m <- tovrek:::chosen_method(case[[1]], case[[2]], reps)
    seen <- c(seen, m)
    set.seed(77)
    a <- if (reps == 1L) draw_sample(size = case[[2]], prob = case[[1]])
      else draw_sample(size = case[[2]], prob = case[[1]], reps = reps)
    sa <- .Random.seed
    set.seed(77)
    b <- if (m == "rejective" && reps == 1L)
      .External("tovdraw", length(case[[1]]), case[[2]], case[[1]], PACKAGE = "tovrek")
    else draw_sample(size = case[[2]], prob = case[[1]], method = m, reps = reps)
    expect_identical(a, b, info = paste(m, reps))
    expect_identical(sa, .Random.seed)
  }
  expect_true(all(c("rejective", "conditional") %in% seen))
})

test_that("the choice does not depend on the scale of the sizes", {
  # Near the work limit the sum of squares decides: it must neither
  # overflow (huge sizes) nor vanish in underflow (tiny ones).
  set.seed(8)
  cases <- list(list(rexp(1e4) + 0.1, 300), list(rexp(1e4) + 0.1, 400),
                list(runif(1000), 300), list(rexp(2e5), 450), list(runif(100, 1, 3), 50))
  for (case in cases) {
    x <- case[[1]]; n <- case[[2]]
    want <- tovrek:::chosen_method(x, n)
    for (scale in c(1e-300, 1e-170, 1e-120, 1e120, 1e160, 1e300))
      expect_identical(tovrek:::chosen_method(x * scale, n), want,
                       info = paste(length(x), n, scale))
  }
})

test_that("the choice does not depend on how the sizes are stored", {
  # The common call takes a shorter road through the checks: a classed,
  # named, integer or matrix vector must reach the same answer, above all
  # where the rejective draw would not finish.
  set.seed(9)
  # Plain doubles of 5,000 units or more are first tried by bounds without
  # sum(); the other forms take the full road. Sorted sizes, and zeros
  # where the bound's sample of every step-th unit falls, defeat its
  # first bound; the last size is near the break even.
  gaps <- round(rexp(7e4) * 100) + 10
  gaps[seq.int(1L, 7e4L, by = 7e4L %/% 1024L)] <- 0
  cases <- list(list(round(rexp(1e4) * 100) + 10, 400), list(round(rexp(1e4) * 100) + 10, 50),
                list(round(runif(100, 1, 3) * 10), 50), list(round(rexp(7e4) * 100) + 10, 30),
                list(sort(round(rexp(7e4) * 100) + 10), 30), list(gaps, 30),
                list(round(rexp(6000) * 100) + 10, 230))
  for (case in cases) {
    x <- case[[1]]; n <- case[[2]]
    want <- tovrek:::chosen_method(x, n)
    forms <- list(structure(x, class = "measure"), stats::setNames(x, seq_along(x)),
                  as.integer(x), matrix(x, ncol = 1))
    for (k in seq_along(forms))
      expect_identical(tovrek:::chosen_method(forms[[k]], n), want, info = paste(n, k))
    expect_identical(tovrek:::chosen_method(x, as.integer(n)), want)
  }
  expect_identical(tovrek:::chosen_method(round(rexp(1e4) * 100) + 10, 400), "conditional")
})

test_that("the design kept from the last call gives what a fresh one gives", {
  forget <- function() rm(list = ls(tovrek:::last_design, all.names = TRUE),
                          envir = tovrek:::last_design)
  set.seed(13)
  x <- exp(seq(0, 4.5, length.out = 281))
  y <- x
  y[100] <- y[100] * 1.5              # the same length, another design
  cases <- list(list(x, 37, "conditional"), list(x, 37, "auto"), list(y, 37, "conditional"),
                list(as.integer(round(x)), 37, "auto"), list(x, 3, "auto"),
                list(x, 37, "conditional"), list(runif(3000), 300, "conditional"))
  for (reps in c(1L, 4L)) for (cs in cases) {
    forget()
    set.seed(14)
    fresh <- draw_sample(size = cs[[2]], prob = cs[[1]], method = cs[[3]], reps = reps)
    set.seed(14)
    kept <- draw_sample(size = cs[[2]], prob = cs[[1]], method = cs[[3]], reps = reps)
    expect_identical(kept, fresh)
    # And after another design has been kept in between.
    draw_sample(size = 5, prob = c(x, 1), method = cs[[3]])
    set.seed(14)
    expect_identical(draw_sample(size = cs[[2]], prob = cs[[1]], method = cs[[3]], reps = reps),
                     fresh)
  }
  # The choice kept for one reps is not taken for another.
  forget()
  a <- tovrek:::chosen_method(x, 37, 1L)
  b <- tovrek:::chosen_method(x, 37, 1000L)
  forget()
  expect_identical(tovrek:::chosen_method(x, 37, 1000L), b)
  expect_identical(tovrek:::chosen_method(x, 37, 1L), a)
  # A refused call keeps nothing, and is refused again, without a deviate.
  forget()
  expect_error(draw_sample(size = 281, prob = x, method = "conditional"))
  expect_null(tovrek:::last_design$setup)
  z <- c(10, 1, 1, 1, 1, 1)
  set.seed(15)
  before <- .Random.seed
  for (i in 1:2) {
    expect_error(draw_sample(size = 2, prob = z), class = "tovrek_error_certainty")
    expect_identical(.Random.seed, before)
  }
  # The default's draw from the kept design is the module's, generator
  # state included, with n given or not.
  w <- rexp(2000)
  for (n in list(NULL, 2000, 2000L)) {
    forget()
    for (i in 1:3) {
      set.seed(16 + i)
      a <- if (is.null(n)) draw_sample(size = 40, prob = w) else draw_sample(n, 40, w)
      sa <- .Random.seed
      set.seed(16 + i)
      expect_identical(a, .External("tovdraw", 2000L, 40, w, PACKAGE = "tovrek"))
      expect_identical(sa, .Random.seed)
    }
  }
  expect_error(draw_sample(1999, 40, w), class = "tovrek_error_prob_length")
  # Methods taking turns on one design, each call as from a fresh start.
  for (method in c("auto", "conditional", "auto", "rejective", "conditional", "auto", "auto")) {
    set.seed(20)
    kept <- if (method == "auto") draw_sample(size = 40, prob = w)
      else draw_sample(size = 40, prob = w, method = method)
    state <- tovrek:::last_design
    saved <- mget(ls(state, all.names = TRUE), envir = state)
    forget()
    set.seed(20)
    fresh <- if (method == "auto") draw_sample(size = 40, prob = w)
      else draw_sample(size = 40, prob = w, method = method)
    expect_identical(kept, fresh, info = method)
    forget()
    list2env(saved, envir = state)
  }
})
