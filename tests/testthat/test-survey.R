# The survey design of a selection: its total and standard error against the
# Horvitz-Thompson total and the Sen-Yates-Grundy variance worked out by hand
# from joint probabilities found by enumerating each stratum's samples.

skip_if_not_installed("survey")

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

test_that("one stratum with certainty units: the block written straight into the full matrix", {
  # One unit certain, five more drawn: the free block fills most of the
  # 6 x 6 matrix, so it is made there, certainty row and column zero.
  case <- list(x = c(20, 1, 2, 3, 1, 2, 4, 1, 3, 2, 1, 2), size = 6)
  f <- make_frame(case)
  for (seed in 1:3) {
    set.seed(seed)
    s <- select_sample(f, case$size, prob = "x")
    expect_identical(sum(s$.certain), 1L)
    ref <- by_hand(s, f, case$size, FALSE)
    for (o in list(seq_len(nrow(s)), c(2:nrow(s), 1), rev(seq_len(nrow(s))))) {
      des <- as_svydesign(s[o, ])
      D <- des$dcheck[[1]]$dcheck
      expect_true(is.matrix(D))
      expect_identical(dim(D), c(6L, 6L))
      cu <- which(s$.certain[o])
      expect_true(all(D[cu, ] == 0) && all(D[, cu] == 0))
      expect_equal(diag(D)[-cu], 1 - s$.pi[o][-cu], tolerance = 1e-15)
      expect_output(print(des), "10 pairs")
      est <- survey::svytotal(~y, des)
      expect_equal(as.vector(survey::SE(est))^2, unname(ref["var"]), tolerance = 1e-9,
                   info = paste(seed, o[1]))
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

# Sen-Yates-Grundy variance by hand of the strata listed, from enumerated
# joint probabilities (pairs with a certainty unit add nothing).
syg_strata <- function(s, f, size, strata) {
  v <- 0
  for (h in strata) {
    r <- which(f$st == h)
    J <- enumerated_stratum(f$x[r], size[[h]])
    at <- which(as.character(s$.stratum) == h)
    pos <- match(s$.unit[at], r)
    yc <- s$y[at] / s$.pi[at]
    for (i in seq_along(at)) for (j in seq_along(at)) if (i < j) {
      pij <- J[pos[i], pos[j]]
      v <- v + (s$.pi[at[i]] * s$.pi[at[j]] - pij) / pij * (yc[i] - yc[j])^2
    }
  }
  v
}

test_that("the joint matrix is sparse by stratum and costs the strata's pairs only", {
  set.seed(11)
  # Small strata, so that their samples can be listed by hand.
  f <- data.frame(st = rep(c("a", "b", "c", "d"), each = 12), x = rexp(48) + 0.1)
  f$y <- f$x * 3 + rexp(48)
  s <- select_sample(f, c(a = 5, b = 6, c = 4, d = 5), prob = ~x, strata = ~st)
  des <- as_svydesign(s)
  D <- des$dcheck[[1]]$dcheck
  expect_s4_class(D, "sparseMatrix")
  # The upper triangle of each stratum's block, nothing else.
  m <- table(s$.stratum[!s$.certain])
  expect_identical(length(D@x), as.integer(sum(m * (m + 1) / 2)))
  expect_true(Matrix::isSymmetric(D))
  # Rows shuffled across strata: the same estimate from the same pairs.
  set.seed(2)
  o <- sample.int(nrow(s))
  des2 <- as_svydesign(s[o, ])
  expect_equal(as.vector(survey::SE(survey::svytotal(~y, des2))),
               as.vector(survey::SE(survey::svytotal(~y, des))), tolerance = 1e-12)
  expect_equal(as.vector(survey::SE(survey::svytotal(~y, des)))^2,
               syg_strata(s, f, c(a = 5, b = 6, c = 4, d = 5), c("a", "b", "c", "d")),
               tolerance = 1e-10)
  expect_output(print(des), "Sen-Yates-Grundy variance, exact")
  # Domains: each stratum by itself, and a domain across strata, which is
  # the total of y set to 0 outside it.
  by <- survey::svyby(~y, ~st, des, survey::svytotal)
  for (h in c("a", "c"))
    expect_equal(by[h, "se"]^2, syg_strata(s, f, c(a = 5, b = 6, c = 4, d = 5), h),
                 tolerance = 1e-10)
  s$dom <- s$y > median(s$y)
  s$ydom <- s$y * s$dom
  des <- as_svydesign(s)
  sub <- survey::svytotal(~y, subset(des, dom))
  zero <- survey::svytotal(~ydom, des)
  expect_equal(c(coef(sub), survey::SE(sub)), c(coef(zero), survey::SE(zero)),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("variance = \"brewer\" is survey's own Brewer design, certainty units set apart", {
  set.seed(5)
  f <- data.frame(st = rep(c("a", "b"), c(60, 40)), x = c(rexp(59) + 0.2, 60, rexp(40) + 0.2))
  f$y <- f$x * 2 + rexp(100)
  s <- select_sample(f, c(a = 8, b = 6), prob = ~x, strata = ~st)
  expect_true(any(s$.certain))
  ours <- survey::svytotal(~y, as_svydesign(s, variance = "brewer"))
  free <- s[!s$.certain, ]
  peer <- survey::svytotal(~y, survey::svydesign(ids = ~1, strata = ~.stratum, fpc = ~.pi,
                                                 data = as.data.frame(free), pps = "brewer"))
  expect_equal(coef(ours), coef(peer) + sum(s$y[s$.certain]), tolerance = 1e-13)
  expect_equal(as.vector(survey::SE(ours)), as.vector(survey::SE(peer)), tolerance = 1e-12)
  expect_output(print(as_svydesign(s, variance = "brewer")), "Brewer")
})

test_that("variance = \"auto\" is exact up to the limit per stratum, Brewer beyond, and says so", {
  set.seed(6)
  f <- data.frame(st = rep(c("a", "b"), each = 40), x = rexp(80) + 0.5)
  f$y <- f$x + rexp(80)
  s <- select_sample(f, c(a = 6, b = 4), prob = ~x, strata = ~st)
  expect_silent(des <- as_svydesign(s))
  expect_identical(des$tovrek$variance, "exact")
  # The limit lowered for the test, put back after it.
  ns <- asNamespace("tovrek")
  limit <- get("exact_limit", ns)
  unlockBinding("exact_limit", ns)
  assign("exact_limit", 5L, ns)
  withr::defer({
    assign("exact_limit", limit, ns)
    lockBinding("exact_limit", ns)
  })
  expect_message(des <- as_svydesign(s), "stratum \"a\" has 6 units.*Brewer")
  expect_identical(des$tovrek$variance, "brewer")
  expect_silent(des <- as_svydesign(s, variance = "exact"))
  expect_identical(des$tovrek$variance, "exact")
})

test_that("a stratum with one unit drawn without certainty follows survey.lonely.psu", {
  f <- data.frame(st = rep(c("a", "b", "c"), c(6, 5, 6)),
                  x = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 40, 1, 2, 1, 3, 2))
  f$y <- 2 * f$x + c(1, 3, 2, 5, 4, 1, 2, 2, 3, 1, 4, 2, 1, 3, 5, 2, 1)
  size <- c(a = 3, b = 1, c = 3)  # c: one certainty unit and two more
  set.seed(4)
  s <- select_sample(f, size, prob = ~x, strata = ~st)
  before <- .Random.seed
  e <- tryCatch(as_svydesign(s), error = identity)
  expect_s3_class(e, "tovrek_error_lonely")
  expect_identical(e$stratum, "b")
  expect_match(conditionMessage(e), "stratum \"b\".*survey.lonely.psu")
  expect_identical(.Random.seed, before)

  v_ok <- syg_strata(s, f, size, c("a", "c"))
  x <- s$y / s$.pi
  i <- which(s$.stratum == "b")
  adj <- (1 - s$.pi[i]) * (x[i] - mean(x))^2
  # Strata counted as survey counts them: a, b, c and the certainty units.
  expected <- list(certainty = v_ok, remove = v_ok, average = v_ok * 4 / 3, adjust = v_ok + adj)
  for (opt in names(expected)) {
    withr::local_options(survey.lonely.psu = opt)
    se <- as.vector(survey::SE(survey::svytotal(~y, as_svydesign(s, variance = "exact"))))
    expect_equal(se^2, expected[[opt]], tolerance = 1e-10, info = opt)
    # Brewer's design leaves the lonely stratum to survey itself.
    expect_no_error(survey::svytotal(~y, as_svydesign(s, variance = "brewer")))
  }
  withr::local_options(survey.lonely.psu = "fail")
  expect_error(as_svydesign(s, variance = "brewer"), class = "tovrek_error_lonely")
  withr::local_options(survey.lonely.psu = "sometimes")
  expect_error(as_svydesign(s), class = "tovrek_error_option")
})

test_that("edited design columns are refused, saying what to do instead", {
  f <- data.frame(st = rep(c("a", "b"), c(6, 5)), x = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5),
                  y = 1:11)
  set.seed(9)
  s <- select_sample(f, c(a = 3, b = 2), prob = ~x, strata = ~st)
  edits <- list(
    list(".weight", function(s) { s$.weight[2] <- s$.weight[2] * 1.1; s }, "calibrate"),
    list(".pi", function(s) { s$.pi <- s$.pi * 0.9; s }, "calibrate"),
    list(".stratum", function(s) { s$.stratum <- rev(s$.stratum); s }, "column of its own"),
    list(".certain", function(s) { s$.certain[1] <- !s$.certain[1]; s }, "column of its own"),
    list(".weight", function(s) { s$.weight <- as.character(s$.weight); s }, "calibrate"),
    list(".unit", function(s) { s$.unit[2] <- setdiff(seq_len(11), s$.unit)[1]; s },
         "not drawn.*column of its own"),
    # Two units of different strata swapped: their strata no longer match.
    list(".stratum", function(s) { s$.unit[c(1, 5)] <- s$.unit[c(5, 1)]; s }, "identify the draw")
  )
  set.seed(1)
  before <- .Random.seed
  for (ed in edits) {
    e <- tryCatch(as_svydesign(ed[[2]](s)), error = identity)
    expect_s3_class(e, c("tovrek_error_edited", "tovrek_error"))
    expect_identical(e$column, ed[[1]])
    expect_match(conditionMessage(e), ed[[3]], info = ed[[1]])
    expect_identical(conditionCall(e)[[1]], quote(as_svydesign))
  }
  expect_identical(.Random.seed, before)
  # The same values written back, or a design column dropped, are no edit.
  s2 <- s
  s2$.weight <- 1 / s2$.pi
  s2$.pi <- NULL
  expect_no_error(as_svydesign(s2))
})

test_that("a column selection that keeps .unit keeps the design", {
  f <- data.frame(id = 1:30, x = rep(1:3, 10), y = rnorm(30))
  set.seed(3)
  s <- select_sample(f, 6, prob = ~x)
  kept <- s[, c("id", "y", ".unit")]
  expect_equal(coef(survey::svytotal(~y, as_svydesign(kept))),
               coef(survey::svytotal(~y, as_svydesign(s))))
  expect_error(as_svydesign(s[, c("id", "y")]), class = "tovrek_error_sample")
})

test_that("bad arguments are refused with classed errors", {
  f <- data.frame(id = 1:30, x = rep(1:3, 10), y = rnorm(30))
  set.seed(3)
  s <- select_sample(f, 6, prob = ~x)
  cases <- list(
    list(quote(as_svydesign(s, variance = "HT")), "variance"),
    list(quote(as_svydesign(s, variance = 1)), "variance"),
    list(quote(as_svydesign(s, classes = ~x)), "classes"),
    list(quote(as_svydesign(s, respondents = "answered")), "column"),
    list(quote(as_svydesign(s, respondents = ~y)), "column"),
    list(quote(as_svydesign(s, data = data.frame(id = 1))), "data"),
    list(quote(as_svydesign(s, data = list(id = 1), by = "id")), "data"),
    list(quote(as_svydesign(s, data = data.frame(id = 1), by = "key")), "column"),
    list(quote(as_svydesign(s, data = data.frame(id = s$id, y = 1), by = "id")), "column")
  )
  before <- .Random.seed
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, paste0("tovrek_error_", case[[2]]))
    expect_identical(conditionCall(e)[[1]], quote(as_svydesign), info = deparse(case[[1]]))
  }
  expect_identical(.Random.seed, before)
})

test_that("\"average\" counts the strata as survey does: a take-all stratum is a stratum", {
  # Stratified simple random sampling: two strata taken whole, one lonely.
  f <- data.frame(st = rep(c("a", "b", "c", "d", "e"), c(3, 2, 6, 8, 7)))
  set.seed(12)
  f$y <- round(rexp(nrow(f)) * 100)
  f$N <- as.vector(table(f$st)[f$st])
  size <- c(a = 3, b = 2, c = 1, d = 4, e = 3)
  set.seed(6)
  s <- select_sample(f, size, strata = ~st)
  withr::local_options(survey.lonely.psu = "average")
  ours <- survey::svytotal(~y, as_svydesign(s))
  peer <- survey::svytotal(~y, survey::svydesign(ids = ~1, strata = ~st, fpc = ~N,
                                                 data = as.data.frame(s)))
  expect_equal(c(coef(ours), survey::SE(ours)), c(coef(peer), survey::SE(peer)),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("the frame output weighs a unit that cannot be drawn 0, not Inf", {
  f <- data.frame(x = c(0, 3, 1, 4, 0, 5, 9, 2), y = c(7, 1, 2, 3, 8, 4, 5, 6))
  set.seed(3)
  w <- select_sample(f, 3, prob = ~x, output = "frame")
  expect_true(all(is.finite(w$.weight)))
  expect_identical(w$.weight[f$x == 0], c(0, 0))
  expect_identical(w$.weight[f$x > 0], 1 / w$.pi[f$x > 0])
  s <- w[w$.selected, ]
  expect_equal(sum(w$y * w$.weight * w$.selected), sum(s$y / s$.pi), tolerance = 1e-15)
})

test_that("the exact design counts its pairs k < l", {
  f <- data.frame(st = rep(c("a", "b"), c(30, 20)), x = c(1:30, 1:20))
  f$y <- f$x + 1
  set.seed(4)
  s <- select_sample(f, c(a = 8, b = 5), prob = ~x, strata = ~st)
  free <- tapply(!s$.certain, s$.stratum, sum)
  expect_output(print(as_svydesign(s, variance = "exact")),
                sprintf("%d pairs", sum(free * (free - 1) / 2)))
})
