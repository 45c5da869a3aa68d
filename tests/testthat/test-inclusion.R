# Joint inclusion probabilities by brute force: every sample of size n with
# its Sampford probability, proportional to (n - sum pi) prod pi / (1 - pi).
enumerated_joint <- function(prob, n) {
  pik <- n * prob / sum(prob)
  N <- length(pik)
  out <- matrix(0, N, N)
  if (n == 0) return(out)
  pos <- which(pik > 0)
  lam <- pik / (1 - pik)
  samples <- combn(pos, n)
  w <- apply(samples, 2, function(s) (n - sum(pik[s])) * prod(lam[s]))
  w <- w / sum(w)
  for (k in seq_len(ncol(samples))) {
    s <- samples[, k]
    out[s, s] <- out[s, s] + w[k]
  }
  out
}

test_that("joint probabilities agree with full enumeration", {
  populations <- list(
    distinct = c(1, 2, 3, 4, 5, 6),
    ties = c(1, 1, 2, 2, 3, 3, 4),
    zeros = c(2, 0, 3, 1, 0, 4, 2),
    near_ties = c(3, 3 + 1e-9, 2, 1, 4, 2 + 1e-6),
    all_equal = rep(1, 8),
    ten = c(1.5, 2, 2, 3, 1, 4, 2.5, 1, 3, 2)
  )
  for (name in names(populations)) {
    p <- populations[[name]]
    for (n in seq_len(sum(p > 0) - 1)) {
      if (any(n * p / sum(p) >= 1)) next
      J <- joint_inclusion_probabilities(p, n)
      expect_lt(max(abs(J - enumerated_joint(p, n))), 1e-12, label = paste(name, n))
    }
  }
})

test_that("joint probabilities satisfy the design identities on a large case", {
  set.seed(21)
  p <- c(rexp(397), 0, 0, 0)
  n <- 40
  pik <- inclusion_probabilities(p, n)
  J <- joint_inclusion_probabilities(p, n)
  expect_true(isSymmetric(J))
  expect_identical(diag(J), pik)
  expect_lt(max(abs(rowSums(J) - diag(J) - (n - 1) * pik)), 1e-10)
  off <- J - outer(pik, pik)
  expect_true(all(off[upper.tri(off)][pik[row(off)[upper.tri(off)]] > 0 &
                                       pik[col(off)[upper.tri(off)]] > 0] < 0))
  expect_true(all(J[398:400, ] == 0))
})

test_that("joint probabilities agree with the sampling package", {
  skip_if_not_installed("sampling")
  set.seed(22)
  pik <- inclusion_probabilities(rexp(60) + 0.2, 10)
  expect_lt(max(abs(joint_inclusion_probabilities(pik, 10) -
                    sampling::UPsampfordpi2(pik))), 1e-10)
})

test_that("small sample sizes give the degenerate matrices", {
  p <- c(a = 1, b = 0, c = 3, d = 2)
  expect_identical(joint_inclusion_probabilities(p, 0),
                   matrix(0, 4, 4, dimnames = list(names(p), names(p))))
  expected <- diag(c(1, 0, 3, 2) / 6)
  dimnames(expected) <- list(names(p), names(p))
  expect_identical(joint_inclusion_probabilities(p, 1), expected)
})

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

test_that("pair frequencies of drawn samples match the joint probabilities", {
  p <- c(1, 2, 3, 4, 0, 5, 6)
  n <- 3
  J <- joint_inclusion_probabilities(p, n)
  reps <- 20000
  set.seed(23)
  counts <- matrix(0, 7, 7)
  for (r in seq_len(reps)) {
    s <- draw_sample(size = n, prob = p)
    counts[s, s] <- counts[s, s] + 1
  }
  se <- sqrt(reps * J * (1 - J))
  expect_true(all(abs(counts - reps * J) <= 4 * pmax(se, 1)))
})

test_that("the survey package's estimate is the Horvitz-Thompson one computed by hand", {
  skip_if_not_installed("survey")
  x <- c(20, 5, 12, 40, 8, 15, 30, 10, 25, 18)
  y <- c(210, 48, 130, 395, 77, 160, 301, 95, 240, 170)
  J <- joint_inclusion_probabilities(x, 4)
  set.seed(61)
  s <- draw_sample(size = 4, prob = x)
  pik <- diag(J)[s]
  des <- survey::svydesign(ids = ~1, fpc = ~pik, data = data.frame(y = y[s], pik = pik),
                           pps = survey::ppsmat(J[s, s]), variance = "YG")
  est <- survey::svytotal(~y, des)

  ht <- sum(y[s] / pik)
  Js <- J[s, s]
  syg <- 0
  for (i in 1:3) for (j in (i + 1):4)
    syg <- syg + (pik[i] * pik[j] - Js[i, j]) / Js[i, j] * (y[s][i] / pik[i] - y[s][j] / pik[j])^2
  expect_equal(unname(coef(est)), ht)
  expect_equal(as.vector(survey::SE(est)), sqrt(syg), tolerance = 1e-10)
})
