# The survey design of a selection: its total and standard error against the
# Horvitz-Thompson total and the Sen-Yates-Grundy variance worked out by hand
# from joint probabilities found by enumerating each stratum's samples.

skip_if_not_installed("survey")

# Joint inclusion probabilities of one stratum by listing every sample: the
# certainty units always, the rest by Sampford's design of the size left,
# under which a sample s has probability proportional to
# (left - sum pi) prod pi / (1 - pi); or every sample equally likely.
enumerated_stratum <- function(x, n, equal = FALSE) {
  N <- length(x)
  pik <- if (equal) rep(n / N, N) else inclusion_probabilities(x, n, certainty = TRUE)
  certain <- if (equal) rep(n == N, N) else pik == 1
  rest <- which(pik > 0 & !certain)
  left <- n - sum(certain)
  out <- matrix(0, N, N)
  if (left > 0) {
    samples <- combn(rest, left)
    lam <- pik / (1 - pik)
    w <- if (equal) rep(1, ncol(samples))
      else apply(samples, 2, function(s) (left - sum(pik[s])) * prod(lam[s]))
    w <- w / sum(w)
    for (k in seq_len(ncol(samples))) {
      s <- samples[, k]
      out[s, s] <- out[s, s] + w[k]
    }
  }
  out[certain, ] <- rep(pik, each = sum(certain))
  out[, certain] <- pik
  out
}

# The total and its variance by hand, stratum by stratum.
by_hand <- function(s, frame, size, equal) {
  total <- sum(s$y / s$.pi)
  v <- 0
  for (h in unique(as.character(s$.stratum))) {
    r <- if (is.null(frame$st)) seq_len(nrow(frame)) else which(as.character(frame$st) == h)
    n <- if (is.null(frame$st)) size else size[[h]]
    J <- enumerated_stratum(frame$x[r], n, equal)
    at <- which(as.character(s$.stratum) == h)
    pos <- match(s$.unit[at], r)
    pij <- J[pos, pos, drop = FALSE]
    pik <- diag(J)[pos]
    expect_equal(pik, s$.pi[at], tolerance = 1e-14)
    yc <- s$y[at] / pik
    for (i in seq_along(at)) for (j in seq_along(at)) if (i < j)
      v <- v + (pik[i] * pik[j] - pij[i, j]) / pij[i, j] * (yc[i] - yc[j])^2
  }
  c(total = total, var = v)
}

survey_cases <- list(
  plain = list(st = rep(c("a", "b"), c(6, 5)), x = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5),
               size = c(a = 2, b = 3)),
  certainty = list(st = rep(c("a", "b"), c(7, 6)),
                   x = c(100, 50, 1, 2, 3, 4, 5, 1, 1, 1, 1, 1, 30), size = c(a = 4, b = 3)),
  zeros = list(st = rep(c("a", "b", "c"), c(6, 5, 4)),
               x = c(0, 2, 0, 3, 1, 4, 0, 0, 1, 2, 2, 1, 0, 1, 1), size = c(a = 2, b = 2, c = 1)),
  whole = list(st = rep(c("a", "b"), c(5, 4)), x = c(1, 2, 0, 3, 4, 1, 2, 3, 4),
               size = c(a = 4, b = 2)),
  near_one = list(st = rep(c("a", "b"), c(5, 5)),
                  x = c(1 - 1e-9, rep(2.5e-10, 4), 1, 1 + 2^-50, 1, 1 - 2^-50, 1),
                  size = c(a = 2, b = 4)),
  equal = list(st = rep(c("a", "b", "c"), c(5, 4, 3)), x = rep(1, 12),
               size = c(a = 2, b = 4, c = 1), equal = TRUE),
  unstratified = list(x = c(8, 1, 1, 2, 3, 1, 1, 2, 5), size = 4)
)

make_frame <- function(case) {
  set.seed(100)
  f <- data.frame(x = case$x)
  if (!is.null(case$st)) f$st <- case$st
  f$y <- 3 * f$x + rexp(nrow(f)) + 1
  f
}

test_that("svytotal gives the Horvitz-Thompson total and the Sen-Yates-Grundy SE", {
  # Some cases have a stratum with a single unit drawn without certainty:
  # with "certainty" it adds nothing, as in the sum by hand.
  withr::local_options(survey.lonely.psu = "certainty")
  for (name in names(survey_cases)) {
    case <- survey_cases[[name]]
    f <- make_frame(case)
    equal <- isTRUE(case$equal)
    for (seed in 1:4) {
      set.seed(seed)
      s <- select_sample(f, case$size, prob = if (!equal) "x",
                         strata = if (!is.null(case$st)) "st")
      des <- as_svydesign(s)
      est <- survey::svytotal(~y, des)
      ref <- by_hand(s, f, case$size, equal)
      expect_equal(unname(coef(est)), unname(ref["total"]), tolerance = 1e-13, info = name)
      expect_equal(as.vector(survey::SE(est))^2, unname(ref["var"]), tolerance = 1e-9,
                   info = paste(name, seed))
      # Rows in another order are the same design.
      est2 <- survey::svytotal(~y, as_svydesign(s[rev(seq_len(nrow(s))), ]))
      expect_equal(c(coef(est2), survey::SE(est2)), c(coef(est), survey::SE(est)),
                   tolerance = 1e-12, info = name)
    }
  }
})

test_that("each stratum's total and SE come out of svyby on the design", {
  case <- survey_cases$certainty
  f <- make_frame(case)
  set.seed(7)
  s <- select_sample(f, case$size, prob = "x", strata = "st")
  by <- survey::svyby(~y, ~st, as_svydesign(s), survey::svytotal)
  for (h in c("a", "b")) {
    sh <- s[s$.stratum == h, ]
    ref <- by_hand(sh, f, case$size, FALSE)
    expect_equal(by[h, "y"], unname(ref["total"]), tolerance = 1e-13)
    expect_equal(by[h, "se"]^2, unname(ref["var"]), tolerance = 1e-9)
  }
})

test_that("equal probabilities agree with survey's own stratified simple random design", {
  f <- make_frame(survey_cases$equal)
  f$N <- ave(f$x, f$st, FUN = length)
  set.seed(3)
  s <- select_sample(f, c(a = 2, b = 4, c = 2), strata = "st")
  ours <- survey::svytotal(~y, as_svydesign(s))
  srs <- survey::svytotal(~y, survey::svydesign(ids = ~1, strata = ~st, fpc = ~N,
                                                data = as.data.frame(s)))
  expect_equal(coef(ours), coef(srs), tolerance = 1e-13)
  expect_equal(as.vector(survey::SE(ours)), as.vector(survey::SE(srs)), tolerance = 1e-10)
})

test_that("a frame taken whole has the frame total with no variance", {
  f <- data.frame(st = c("a", "a", "b", "b", "b"), x = c(1, 2, 3, 0, 4), y = 1:5)
  s <- select_sample(f, c(a = 2, b = 2), prob = ~x, strata = ~st)
  est <- survey::svytotal(~y, as_svydesign(s))
  expect_identical(unname(coef(est)), as.double(sum(f$y[f$x > 0])))
  expect_identical(as.vector(survey::SE(est)), 0)
})

test_that("as_svydesign refuses what is not a whole selection", {
  f <- data.frame(g = rep(c("a", "b"), c(4, 3)), m = c(4, 1, 2, 3, 1, 0, 2), y = 1:7)
  set.seed(1)
  s <- select_sample(f, c(a = 2, b = 1), prob = "m", strata = "g")
  cases <- list(
    list(quote(as_svydesign(f)), "select_sample"),
    list(quote(as_svydesign(s[-1, ])), "no longer holds"),
    list(quote(as_svydesign(rbind(s, s))), "no longer holds"),
    list(quote(as_svydesign(s[, 1:3])), "select_sample"),
    list(quote(as_svydesign(select_sample(f, 1))), "at least two")
  )
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse(case[[1]])
    expect_s3_class(e, c("tovrek_error_sample", "tovrek_error"))
    expect_match(conditionMessage(e), case[[2]], info = label)
    expect_identical(conditionCall(e)[[1]], quote(as_svydesign), info = label)
  }
  # Variables added in place keep the design (stratum b has one unit).
  withr::local_options(survey.lonely.psu = "certainty")
  s$z <- s$y * 2
  expect_equal(unname(coef(survey::svytotal(~z, as_svydesign(s)))), 2 * sum(s$y / s$.pi))
})
