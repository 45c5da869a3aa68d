# Joint inclusion probabilities of the Sampford design, against exact
# references on hard inputs.

# Exact pi_ij by enumerating the samples in rational arithmetic, taking the
# inclusion probabilities pik (doubles) as exact: a sample s has weight
# sum_{k in s} q_k prod_{k in s} pik_k prod_{k not in s} q_k, q = 1 - pik.
exact_joint <- function(pik, n) {
  N <- length(pik)
  P <- gmp::as.bigq(pik)
  Q <- 1 - P
  samples <- utils::combn(which(pik > 0), n)
  acc <- gmp::as.bigq(rep(0, N * N))
  total <- gmp::as.bigq(0)
  for (c in seq_len(ncol(samples))) {
    s <- samples[, c]
    w <- sum(Q[s]) * prod(P[s]) * prod(Q[-s])
    total <- total + w
    at <- as.vector(outer(s, (s - 1) * N, "+"))
    acc[at] <- acc[at] + w
  }
  matrix(as.double(acc / total), N, N)
}

# pi_ij for the pairs (I[r], J[r]) by a recurrence that adds the units of
# V = U - {i, j} one at a time (all terms positive, degrees up to n, nothing
# truncated by mass): independent of the product trees of the package.
recurrence_pairs <- function(pik, n, I, J) {
  k <- n - 2
  D <- matrix(0, length(I), k + 1)
  D[, 1] <- 1
  G <- D * 0
  d <- c(1, numeric(n))
  g <- numeric(n + 1)
  for (u in which(pik > 0)) {
    p <- pik[u]
    q <- 1 - p
    m <- as.numeric(I != u & J != u)
    sD <- cbind(0, D[, -(k + 1), drop = FALSE])
    sG <- cbind(0, G[, -(k + 1), drop = FALSE])
    D <- D + m * (D * (q - 1) + sD * p)
    G <- G + m * (G * (q - 1) + sG * p + sD * (p * q))
    sd <- c(0, d[-(n + 1)])
    g <- g * q + c(0, g[-(n + 1)]) * p + sd * p * q
    d <- d * q + sd * p
  }
  pik[I] * pik[J] * ((2 - pik[I] - pik[J]) * D[, k + 1] + G[, k + 1]) / g[n + 1]
}

# What every joint matrix must satisfy, whatever its input.
expect_joint_shape <- function(J, pik, label) {
  expect_identical(J, t(J), label = label)
  expect_false(anyNA(J), label = label)
  expect_true(all(J >= 0 & J <= 1), label = label)
  expect_identical(unname(diag(J)), unname(pik), label = label)
  off <- J - outer(pik, pik)
  diag(off) <- 0
  expect_true(all(off <= 4 * .Machine$double.eps * outer(pik, pik)), label = label)
}

test_that("joint probabilities agree with exact enumeration on hard small inputs", {
  skip_if_not_installed("gmp")
  cases <- list(
    distinct = list(c(1, 2, 3, 4, 5, 6), 1:3),
    ties = list(c(1, 1, 2, 2, 3, 3, 4), 2:3),
    zeros = list(c(2, 0, 3, 1, 0, 4, 2), 2),
    near_ties = list(c(3, 3 + 1e-9, 2, 1, 4, 2 + 1e-6), 2:3),
    all_equal = list(rep(1, 8), c(2, 5, 7)),
    ulps_apart = list(1 + (0:7) * 2^-52, c(2, 3, 6)),
    # inclusion probabilities from 1e-15 to 1 - 1e-10 in one population
    extremes = list(c(1e-15, 3e-15, 0.2, 0.5, 0.9, 1 - 1e-10, 1 - 3e-10, 0.4), 4),
    near_one_n_minus_1 = list(c(1 - 1e-10, 1 - 0.9998e-10, 2/3, 2/3, 2/3), 4),
    n_minus_2 = list(c(5, 4, 4.5, 3.5, 4, 4.2, 3.8, 4.1), 6)
  )
  for (name in names(cases)) {
    p <- cases[[name]][[1]]
    for (n in cases[[name]][[2]]) {
      label <- paste(name, n)
      pik <- inclusion_probabilities(p, n)
      J <- joint_inclusion_probabilities(p, n)
      E <- exact_joint(pik, n)
      expect_lt(max(abs(J - E) / pmax(E, .Machine$double.xmin)), 1e-13, label = label)
      expect_joint_shape(J, pik, label)
    }
  }
})

test_that("joint probabilities agree with a unit-by-unit recurrence on hard large inputs", {
  a <- (1 - 1e-6) * 999 / (100 - (1 - 1e-6))     # pi_1 = 1 - 1e-6
  cases <- list(
    one_near_one = list(c(a, rep(1, 999)), 100, c(1, 2, 500, 1000)),
    ulps_apart = list(local({ set.seed(16); 1 + 1e-14 * runif(1000) }), 100, c(1, 7, 400, 999)),
    ulps_runs = list(c(1, rep(1 + 1e-14, 201), 1 + 2e-14), 100, c(1, 2, 100, 202, 203)),
    near_equal = list(local({ set.seed(2); 1 + 1e-9 * runif(3000) }), 300, c(5, 6, 1000, 2999)),
    narrow_large_n = list(local({ set.seed(1); runif(1200, 1, 1.05) }), 1000, c(3, 900, 1200)),
    spread = list(local({ set.seed(9); runif(2000, 1, 2) }), 800, c(11, 1200, 1999, 77)),
    heavy_tail = list(local({ set.seed(5); x <- rexp(8000); x[1:3] <- x[1:3] * 40; x }), 50,
                      c(1, 2, 3, 10, 7999)),
    n_equal_2 = list(local({ set.seed(6); rexp(500) }), 2, c(4, 100, 499))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    pik <- inclusion_probabilities(cs[[1]], cs[[2]])
    s <- cs[[3]]
    J <- joint_inclusion_probabilities(cs[[1]], cs[[2]], units = s)
    pr <- which(upper.tri(J), arr.ind = TRUE)
    R <- recurrence_pairs(pik, cs[[2]], s[pr[, 1]], s[pr[, 2]])
    expect_lt(max(abs(J[pr] / R - 1)), 1e-12, label = name)
    expect_joint_shape(J, pik[s], name)
  }
})

test_that("n = N - 1 and n = N - 2 match their closed forms over large populations", {
  skip_if_not_installed("gmp")
  # n = N - 1: the sample leaves out unit k with probability q_k, so
  # pi_ij = pi_i + pi_j - 1 (subtracted exactly in rationals).
  set.seed(31)
  x <- 1 + 1e-5 * runif(1100)
  J <- joint_inclusion_probabilities(x, 1099)
  pik <- diag(J)
  expect_joint_shape(J, pik, "N - 1")
  i <- c(1, 2, 550, 1100)
  P <- gmp::as.bigq(pik[i])
  E <- matrix(0, 4, 4)
  for (a in 1:4) for (b in 1:4) E[a, b] <- as.double(P[a] + P[b] - 1)
  diag(E) <- pik[i]
  expect_lt(max(abs(J[i, i] / E - 1)), 1e-12)

  # n = N - 2: the two units left out, k and l, have weight
  # q_k q_l (1 / pi_k + 1 / pi_l); pi_ij sums the pairs away from i and j.
  set.seed(32)
  x <- 1 + 1e-5 * runif(1000)
  J <- joint_inclusion_probabilities(x, 998)
  pik <- diag(J)
  expect_joint_shape(J, pik, "N - 2")
  q <- 1 - pik
  w <- outer(q, q) * outer(1 / pik, 1 / pik, "+")
  total <- sum(w[upper.tri(w)])
  for (pr in list(c(1, 2), c(10, 900), c(500, 501))) {
    keep <- w[-pr, -pr]
    expect_lt(abs(J[pr[1], pr[2]] / (sum(keep[upper.tri(keep)]) / total) - 1), 1e-12)
  }
})

test_that("the full matrix meets the design identities, and units picks its submatrix", {
  set.seed(21)
  p <- c(rexp(397), 0, 0, 0)
  n <- 40
  pik <- inclusion_probabilities(p, n)
  J <- joint_inclusion_probabilities(p, n)
  expect_joint_shape(J, pik, "rexp")
  expect_lt(max(abs(rowSums(J) - diag(J) - (n - 1) * pik)), 1e-12)
  expect_true(all(J[398:400, ] == 0))
  # any order, zero units included, names carried
  names(p) <- paste0("u", seq_along(p))
  for (s in list(c(5, 1, 399, 200, 3), c(400, 2), 1, 397:1)) {
    Js <- joint_inclusion_probabilities(p, n, units = s)
    expect_equal(unname(Js), unname(J[s, s, drop = FALSE]), tolerance = 1e-13, info = toString(head(s)))
    expect_identical(dimnames(Js), list(names(p)[s], names(p)[s]))
    expect_identical(Js, t(Js))
  }
  # near-equal values: all pairs as hard as each other
  set.seed(22)
  x <- 1 + 1e-9 * runif(600)
  Jn <- joint_inclusion_probabilities(x, 60)
  expect_lt(max(abs(rowSums(Jn) - diag(Jn) - 59 * diag(Jn)) / diag(Jn)), 1e-12)
  s <- c(600, 1, 300)
  expect_equal(joint_inclusion_probabilities(x, 60, units = s), Jn[s, s], tolerance = 1e-13)
})

test_that("joint probabilities agree with the sampling and sondage packages", {
  skip_if_not_installed("sampling")
  set.seed(22)
  pik <- inclusion_probabilities(rexp(60) + 0.2, 10)
  expect_lt(max(abs(joint_inclusion_probabilities(pik, 10) -
                    sampling::UPsampfordpi2(pik))), 1e-10)
  skip_if_not_installed("sondage")
  set.seed(23)
  x <- rexp(3000)
  d <- sondage::unequal_prob_wor(inclusion_probabilities(x, 30), method = "sampford")
  expect_lt(max(abs(joint_inclusion_probabilities(x, 30, units = d$sample) /
                    sondage::joint_inclusion_prob(d, sampled_only = TRUE) - 1)), 1e-10)
})

test_that("small sample sizes give the degenerate matrices", {
  p <- c(a = 1, b = 0, c = 3, d = 2)
  expect_identical(joint_inclusion_probabilities(p, 0),
                   matrix(0, 4, 4, dimnames = list(names(p), names(p))))
  expected <- diag(c(1, 0, 3, 2) / 6)
  dimnames(expected) <- list(names(p), names(p))
  expect_identical(joint_inclusion_probabilities(p, 1), expected)
  expect_identical(joint_inclusion_probabilities(p, 1, units = c(4, 2)), expected[c(4, 2), c(4, 2)])
  expect_identical(joint_inclusion_probabilities(c(2, 2, 3), 2, units = integer()), matrix(0, 0, 0))
})

test_that("units that are not a set of unit numbers are refused", {
  p <- c(2, 1, 3, 1, 2)
  cases <- list(
    list(c(1, NA), "NA"), list(c(0, 2), "between 1 and"), list(6, "between 1 and"),
    list(-1, "between 1 and"), list(Inf, "between 1 and"), list(c(2, 3, 2), "repeat"),
    list(1.5, "whole numbers"), list("1", "type character"), list(list(1), "a list"),
    list(factor(1), "a factor"), list(TRUE, "type logical"), list(matrix(1:2), "a matrix"),
    list(Sys.Date(), "class Date")
  )
  for (cs in cases) {
    err <- expect_error(joint_inclusion_probabilities(p, 2, units = cs[[1]]),
                        class = "tovrek_error_units", info = deparse(cs[[1]]))
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_identical(err$call[[1]], quote(joint_inclusion_probabilities))
  }
})

test_that("with certainty, certain units pair with every unit at its own probability", {
  x <- c(a = 10, b = 1, c = 2, d = 3, e = 1, f = 2, g = 0)
  expect_error(joint_inclusion_probabilities(x, 3), class = "tovrek_error_certainty")
  J <- joint_inclusion_probabilities(x, 3, certainty = TRUE)
  pik <- inclusion_probabilities(x, 3, certainty = TRUE)
  expect_joint_shape(J, pik, "certainty")
  expect_identical(unname(J["a", ]), unname(pik))
  # the others: the Sampford design of the size left, on their own measures
  expect_equal(J[-1, -1], joint_inclusion_probabilities(x[-1], 2), tolerance = 1e-14)
  expect_identical(joint_inclusion_probabilities(x, 3, units = c(7, 1, 4), certainty = TRUE),
                   J[c(7, 1, 4), c(7, 1, 4)])
  expect_lt(max(abs(rowSums(J) - diag(J) - 2 * pik)), 1e-14)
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
  set.seed(61)
  s <- draw_sample(size = 4, prob = x)
  Js <- joint_inclusion_probabilities(x, 4, units = s)
  pik <- diag(Js)
  des <- survey::svydesign(ids = ~1, fpc = ~pik, data = data.frame(y = y[s], pik = pik),
                           pps = survey::ppsmat(Js), variance = "YG")
  est <- survey::svytotal(~y, des)

  ht <- sum(y[s] / pik)
  syg <- 0
  for (i in 1:3) for (j in (i + 1):4)
    syg <- syg + (pik[i] * pik[j] - Js[i, j]) / Js[i, j] * (y[s][i] / pik[i] - y[s][j] / pik[j])^2
  expect_equal(unname(coef(est)), ht)
  expect_equal(as.vector(survey::SE(est)), sqrt(syg), tolerance = 1e-10)
})

test_that("the background, cut into chunks and truncated below the degrees read, gives the pairs", {
  # tovrek.joint_background_chunk units (2^17 by default) are reduced at a
  # time; the last products of the background keep only the degrees the set
  # reads. Small and large lambda in the background, a set far below n and
  # one near it, against the recurrence, which truncates nothing.
  with_bg_chunk <- function(chunk, expr) {
    old <- options(tovrek.joint_background_chunk = chunk)
    on.exit(options(old))
    expr
  }
  set.seed(3)
  x <- c(rexp(3000), 3 + runif(30))
  cases <- list(list(100, c(1, 2, 500, 3001, 3030)), list(60, c(7, 3010, 3020)),
                list(120, sort(sample(3030, 110))))
  for (cs in cases) {
    n <- cs[[1]]
    s <- cs[[2]]
    pik <- inclusion_probabilities(x, n)
    pr <- which(upper.tri(diag(length(s))), arr.ind = TRUE)
    pr <- pr[unique(round(seq(1, nrow(pr), length.out = 40))), , drop = FALSE]
    R <- recurrence_pairs(pik, n, s[pr[, 1]], s[pr[, 2]])
    for (chunk in c(2^17, 700, 64)) {
      J <- with_bg_chunk(chunk, joint_inclusion_probabilities(x, n, units = s))
      label <- paste(n, length(s), chunk)
      expect_lt(max(abs(J[pr] / R - 1)), 1e-12, label = label)
      expect_joint_shape(J, pik[s], label)
    }
  }
  # Degrees lo..n of a truncated background are those of the whole one,
  # but for coefficients too small to matter (a product cut from below
  # where its own are negligible drops them, and two trees cut apart).
  bg <- tovrek:::background_product(pik[-s], 120)
  for (lo in c(1, 50, 119)) {
    bl <- with_bg_chunk(700, tovrek:::background_product(pik[-s], 120, lo))
    for (part in c("D", "G")) {
      at <- (lo + 1):121
      top <- max(bg[[part]])
      big <- bg[[part]][at] > 1e-3 * top
      expect_true(any(big))
      expect_lt(max(abs(bl[[part]][at][big] / bg[[part]][at][big] - 1)), 1e-13, label = lo)
      expect_lt(max(abs(bl[[part]][at] - bg[[part]][at])), 1e-13 * top, label = lo)
    }
  }
})

test_that("nodes cut where their own coefficients become negligible still give the pairs", {
  # A set of 1,600 units with pi near 0.2: its nodes of 50 units and more
  # have coefficients that vanish long before their size, and are cut there,
  # windows of pairs included. Tiny units (one node nearly all of them) and
  # one near 1 in the set, against the recurrence, which cuts nothing.
  set.seed(41)
  x <- runif(4000, 0.5, 1.5)
  x[1000:1030] <- 1e-12
  x[17] <- 1e-10
  n <- 800
  x[999] <- 4.94                         # pi near 1
  pik <- inclusion_probabilities(x, n)
  expect_gt(pik[999], 0.99)
  s <- sort(c(17, 999, 1000:1030, sample(setdiff(1:4000, c(17, 999:1030)), 1567)))
  J <- joint_inclusion_probabilities(x, n, units = s)
  expect_joint_shape(J, pik[s], "cut")
  far <- match(c(17, 999, 1000, 1001, 1030, s[c(40, 800, 1599, 1600)]), s)
  pr <- t(utils::combn(far, 2))
  R <- recurrence_pairs(pik, n, s[pr[, 1]], s[pr[, 2]])
  expect_lt(max(abs(J[pr] / R - 1)), 1e-12)
})

test_that("block pairs finished in pieces give the matrix of one piece", {
  # tovrek.joint_chunk is the number of unit pairs per piece (2^22 by
  # default): 1 finishes the pairs of one block at a time.
  with_chunk <- function(chunk, expr) {
    old <- options(tovrek.joint_chunk = chunk)
    on.exit(options(old))
    expr
  }
  skip_if_not_installed("gmp")
  cases <- list(list(c(1, 2, 3, 4, 5, 6, 7, 8, 9), 3),
                list(c(1e-15, 3e-15, 0.2, 0.5, 0.9, 1 - 1e-10, 1 - 3e-10, 0.4, 0), 4),
                list(1 + (0:9) * 2^-52, 8))
  for (cs in cases) {
    pik <- inclusion_probabilities(cs[[1]], cs[[2]])
    J <- with_chunk(1, joint_inclusion_probabilities(cs[[1]], cs[[2]]))
    E <- exact_joint(pik, cs[[2]])
    expect_lt(max(abs(J - E) / pmax(E, .Machine$double.xmin)), 1e-13, label = toString(cs[[2]]))
    expect_joint_shape(J, pik, toString(cs[[2]]))
  }

  # A sample with certainty units among its units, written around them,
  # and names: pieces of one block (of 7 units, 64 blocks), of four blocks,
  # and one piece.
  set.seed(41)
  x <- c(rexp(3000), 40, 60)
  names(x) <- paste0("u", seq_along(x))
  s <- c(3001, sample(3000, 420), 3002)
  J1 <- joint_inclusion_probabilities(x, 300, units = s, certainty = TRUE)
  for (chunk in c(1, 2e4)) {
    Jc <- with_chunk(chunk, joint_inclusion_probabilities(x, 300, units = s, certainty = TRUE))
    expect_identical(dimnames(Jc), dimnames(J1))
    expect_identical(Jc, t(Jc))
    expect_lt(max(abs(Jc / J1 - 1)), 1e-14, label = chunk)
  }
  pik <- inclusion_probabilities(x, 300, certainty = TRUE)
  expect_joint_shape(Jc, pik[s], "pieces")
  free <- which(pik < 1)
  pick <- c(2, 3, 100, 250, 421)
  pr <- t(combn(pick, 2))
  R <- recurrence_pairs(pik[free], 298, match(s[pr[, 1]], free), match(s[pr[, 2]], free))
  expect_lt(max(abs(Jc[pr] / R - 1)), 1e-12)
})

test_that("long products by blocks match the term-by-term products at every block edge", {
  conv_dual <- get("conv_dual", asNamespace("tovrek"))
  direct <- function(x, y) {
    o <- outer(x, y)
    vapply(seq_len(length(x) + length(y) - 1), function(d) sum(o[row(o) + col(o) - 1 == d]), 0)
  }
  set.seed(51)
  for (sz in list(c(1, 1), c(1, 130), c(63, 64), c(64, 64), c(65, 129), c(200, 3), c(128, 257))) {
    xD <- runif(sz[1]); yD <- runif(sz[2])
    xG <- c(0, runif(sz[1] - 1)); yG <- c(0, runif(sz[2] - 1))
    r <- conv_dual(xD, xG, yD, yG)
    expect_lt(max(abs(r$D / direct(xD, yD) - 1)), 1e-14, label = toString(sz))
    G <- direct(xD, yG) + direct(xG, yD)
    expect_lt(max(abs(r$G - G) / pmax(G, 1e-300)), 1e-14, label = toString(sz))
    expect_identical(length(r$G), as.integer(sum(sz) - 1))
    # degrees lo..hi only
    for (k in 1:3) {
      lohi <- sort(sample(0:(sum(sz) - 2), 2, replace = TRUE))
      w <- conv_dual(xD, xG, yD, yG, lohi[1], lohi[2])
      expect_identical(w$D, r$D[(lohi[1]:lohi[2]) + 1], label = toString(c(sz, lohi)))
      expect_identical(w$G, r$G[(lohi[1]:lohi[2]) + 1], label = toString(c(sz, lohi)))
    }
  }
})
