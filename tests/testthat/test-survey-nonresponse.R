# Nonresponse as a second phase: weights adjusted within response classes
# and the two-phase variance, against a sum by hand over enumerated joint
# probabilities, and against survey's own two-phase design where it has one.

skip_if_not_installed("survey")

# Total and two-phase variance by hand: respondents a simple random sample
# of the sampled units of each class (Sarndal, Swensson and Wretman 1992,
# Result 9.3.1 with Section 15.6).
two_phase_by_hand <- function(s, f, size, resp, cls, equal = FALSE) {
  n_c <- tapply(cls, cls, length)
  m_c <- tapply(resp, cls, sum)
  theta <- as.vector(m_c[cls] / n_c[cls])
  yc <- s$y / s$.pi
  total <- sum(yc[resp] / theta[resp])
  v1 <- 0
  for (h in unique(as.character(s$.stratum))) {
    r <- which(f$st == h)
    J <- enumerated_stratum(f$x[r], size[[h]], equal)
    at <- which(as.character(s$.stratum) == h & resp)
    pos <- match(s$.unit[at], r)
    for (i in seq_along(at)) for (j in seq_along(at)) if (i < j) {
      k <- at[i]
      l <- at[j]
      pij <- J[pos[i], pos[j]]
      same <- cls[k] == cls[l]
      pstar <- if (same) m_c[[cls[k]]] * (m_c[[cls[k]]] - 1) / (n_c[[cls[k]]] * (n_c[[cls[k]]] - 1))
        else theta[k] * theta[l]
      v1 <- v1 + (s$.pi[k] * s$.pi[l] - pij) / pij / pstar * (yc[k] - yc[l])^2
    }
  }
  v2 <- 0
  for (c in names(n_c)) {
    z <- yc[resp & cls == c]
    if (length(z) > 1) v2 <- v2 + n_c[[c]]^2 * (1 - m_c[[c]] / n_c[[c]]) * var(z) / m_c[[c]]
  }
  c(total = total, var = v1 + v2)
}

nr_frame <- function() {
  set.seed(21)
  f <- data.frame(id = 1:19, st = rep(c("a", "b"), c(10, 9)),
                  x = c(30, 1, 2, 3, 4, 2, 3, 1, 5, 2, 1, 2, 2, 3, 1, 4, 2, 3, 1))
  f$g <- rep(c("u", "v"), length.out = 19)
  f$y <- 3 * f$x + rexp(19) + 1
  f
}

test_that("respondents give the class-adjusted total and the two-phase variance", {
  f <- nr_frame()
  size <- c(a = 6, b = 5)
  for (seed in 1:3) {
    set.seed(seed)
    s <- select_sample(f, size, prob = ~x, strata = ~st)
    expect_true(any(s$.certain))
    set.seed(100 + seed)
    s$resp <- runif(nrow(s)) < 0.75
    s$resp[which(s$.certain)[1]] <- seed != 2  # a certainty unit that did not answer
    s$resp[s$.stratum == "a"][1:3] <- TRUE
    s$resp[s$.stratum == "b"][1:3] <- TRUE
    cases <- list(strata = list(classes = NULL, cls = as.character(s$.stratum)),
                  crossed = list(classes = ~g, cls = s$g),
                  both = list(classes = ~st + g, cls = paste(s$st, s$g, sep = ":")))
    for (name in names(cases)) {
      cl <- cases[[name]]
      # Certainty units form classes of their own within every class.
      cl$cls <- paste(cl$cls, s$.certain)
      m_c <- tapply(s$resp, cl$cls, sum)
      n_c <- tapply(s$resp, cl$cls, length)
      if (any(m_c == 0 & !grepl("TRUE", names(m_c))) || any(m_c == 1 & n_c > 1)) next
      if (any(m_c == 0)) {
        # A certainty unit that did not answer, alone in its class.
        e <- tryCatch(as_svydesign(s, respondents = ~resp, classes = cl$classes), error = identity)
        expect_s3_class(e, "tovrek_error_classes")
        expect_match(conditionMessage(e), "\\(certainty units\\).*impute", info = name)
        next
      }
      des <- as_svydesign(s, respondents = ~resp, classes = cl$classes)
      est <- survey::svytotal(~y, des)
      ref <- two_phase_by_hand(s, f, size, s$resp, cl$cls)
      info <- paste(name, seed)
      expect_equal(unname(coef(est)), unname(ref["total"]), tolerance = 1e-13, info = info)
      expect_equal(as.vector(survey::SE(est))^2, unname(ref["var"]), tolerance = 1e-9, info = info)
      expect_identical(nrow(des), sum(s$resp))
      # The same from the respondent flag as a string, or as a vector.
      for (flag in list("resp", s$resp)) {
        est2 <- survey::svytotal(~y, as_svydesign(s, respondents = flag, classes = cl$classes))
        expect_equal(c(coef(est2), survey::SE(est2)), c(coef(est), survey::SE(est)),
                     tolerance = 1e-12, info = info)
      }
      # A domain is the total of y set to 0 outside it.
      des <- update(des, dom = y > 5, ydom = y * (y > 5))
      sub <- survey::svytotal(~y, subset(des, dom))
      zero <- survey::svytotal(~ydom, des)
      expect_equal(c(coef(sub), survey::SE(sub)), c(coef(zero), survey::SE(zero)),
                   tolerance = 1e-12, ignore_attr = TRUE, info = info)
    }
  }
})

test_that("with equal probabilities it weights as survey's own two-phase design", {
  f <- nr_frame()
  f$N <- ave(f$x, f$st, FUN = length)
  set.seed(8)
  s <- select_sample(f, c(a = 7, b = 6), strata = ~st)
  s$resp <- rep(c(TRUE, TRUE, FALSE, TRUE), length.out = nrow(s))
  s$cls <- s$g
  ours <- survey::svytotal(~y, as_svydesign(s, respondents = ~resp, classes = ~cls))
  ref <- two_phase_by_hand(s, f, c(a = 7, b = 6), s$resp, s$cls, equal = TRUE)
  expect_equal(as.vector(survey::SE(ours))^2, unname(ref["var"]), tolerance = 1e-10)
  # Classes within strata: the weights of survey's twophase() with stratified
  # phases (its variance is the Horvitz-Thompson form of both phases, not
  # Sen-Yates-Grundy, so it differs by a few per cent).
  s$cls <- paste(s$st, s$g)
  ours <- survey::svytotal(~y, as_svydesign(s, respondents = ~resp, classes = ~cls))
  two <- survey::twophase(id = list(~1, ~1), strata = list(~st, ~cls), fpc = list(~N, NULL),
                          subset = ~resp, data = as.data.frame(s), method = "full")
  peer <- survey::svytotal(~y, two)
  expect_equal(unname(coef(ours)), unname(coef(peer)), tolerance = 1e-12)
  expect_equal(sort(unname(weights(as_svydesign(s, respondents = ~resp, classes = ~cls)))),
               sort(unname(weights(two))), tolerance = 1e-12)
})

test_that("collected data joined by a key: missing rows are the nonrespondents", {
  f <- nr_frame()
  set.seed(5)
  s <- select_sample(f, c(a = 6, b = 5), prob = ~x, strata = ~st)
  s$resp <- rep(c(TRUE, TRUE, TRUE, FALSE), length.out = nrow(s))
  collected <- data.frame(id = rev(s$id[s$resp]), answer = rev(s$y[s$resp]))
  s$y <- NULL
  joined <- as_svydesign(s, data = collected, by = "id")
  flagged <- as_svydesign(cbind_answer(s, collected), respondents = ~resp)
  a <- survey::svytotal(~answer, joined)
  b <- survey::svytotal(~answer, flagged)
  expect_equal(c(coef(a), survey::SE(a)), c(coef(b), survey::SE(b)), tolerance = 1e-12)
  expect_output(print(joined), sprintf("%d respondents of %d sampled units", sum(s$resp), nrow(s)))

  bad <- list(
    list(rbind(collected, data.frame(id = c(900, 901), answer = 1)), "2 rows of data", "data"),
    list(rbind(collected, collected[1, ]), "same key", "data"),
    list(transform(collected, resp = TRUE), "both have a column \"resp\"", "column"),
    list(transform(collected, id = NA), "missing values", "column")
  )
  set.seed(1)
  before <- .Random.seed
  for (case in bad) {
    e <- tryCatch(as_svydesign(s, data = case[[1]], by = "id"), error = identity)
    expect_s3_class(e, paste0("tovrek_error_", case[[3]]))
    expect_match(conditionMessage(e), case[[2]])
  }
  expect_identical(.Random.seed, before)
})

test_that("classes without respondents, one respondent or bad flags are refused by name", {
  f <- nr_frame()
  set.seed(5)
  s <- select_sample(f, c(a = 6, b = 5), prob = ~x, strata = ~st)
  none <- s
  none$resp <- none$.stratum == "a"
  one <- s
  one$resp <- none$resp | s$.certain | seq_len(nrow(s)) == which(s$.stratum == "b" & !s$.certain)[1]
  na <- s
  na$resp <- TRUE
  na$resp[4] <- NA
  cases <- list(
    list(quote(as_svydesign(none, respondents = ~resp)), "classes", "class \"b\" has no respondent"),
    list(quote(as_svydesign(one, respondents = ~resp)), "classes", "single respondent"),
    list(quote(as_svydesign(na, respondents = ~resp)), "column", "missing in row 4"),
    list(quote(as_svydesign(put(s, resp = 1), respondents = ~resp)), "column", "TRUE or FALSE"),
    list(quote(as_svydesign(put(s, resp = TRUE, k = NA), respondents = ~resp, classes = "k")),
         "classes", "\"k\" is missing"),
    list(quote(as_svydesign(put(s, resp = TRUE), respondents = ~resp, variance = "brewer")),
         "variance", "no response phase")
  )
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, paste0("tovrek_error_", case[[2]]))
    expect_match(conditionMessage(e), case[[3]], info = deparse(case[[1]]))
    expect_identical(conditionCall(e)[[1]], quote(as_svydesign))
  }
  e <- tryCatch(as_svydesign(none, respondents = ~resp), error = identity)
  expect_identical(e$class, "b")
})

test_that("a stratum is lonely by its sample, not by its respondents", {
  f <- nr_frame()
  size <- c(a = 6, b = 1)
  set.seed(3)
  s <- select_sample(f, size, prob = ~x, strata = ~st)
  s$resp <- TRUE
  s$resp[which(s$.stratum == "a" & !s$.certain)[1:2]] <- FALSE
  s$cls <- "all"
  e <- tryCatch(as_svydesign(s, respondents = ~resp, classes = ~cls), error = identity)
  expect_s3_class(e, "tovrek_error_lonely")
  expect_identical(e$stratum, "b")
  withr::local_options(survey.lonely.psu = "certainty")
  est <- survey::svytotal(~y, as_svydesign(s, respondents = ~resp, classes = ~cls))
  ref <- two_phase_by_hand(s, f, size, s$resp, paste(s$cls, s$.certain))
  expect_equal(as.vector(survey::SE(est))^2, unname(ref["var"]), tolerance = 1e-9)
  # One respondent left of several sampled in a stratum is no lonely stratum.
  size <- c(a = 6, b = 3)
  set.seed(3)
  s <- select_sample(f, size, prob = ~x, strata = ~st)
  s$resp <- s$.stratum == "a" | seq_len(nrow(s)) == which(s$.stratum == "b")[1]
  s$cls <- rep(c("u", "v"), length.out = nrow(s))
  withr::local_options(survey.lonely.psu = "fail")
  expect_true(all(tapply(s$resp, s$cls, sum) >= 2))
  est <- survey::svytotal(~y, as_svydesign(s, respondents = ~resp, classes = ~cls))
  ref <- two_phase_by_hand(s, f, size, s$resp, paste(s$cls, s$.certain))
  expect_equal(as.vector(survey::SE(est))^2, unname(ref["var"]), tolerance = 1e-9)
})

test_that("certainty units are reweighted only by certainty units of their class", {
  # Four giants taken with certainty beside small units drawn at random,
  # all in one stratum and one class.
  f <- data.frame(id = 1:16, x = c(rep(500, 4), rep(c(1, 2, 3, 4), 3)))
  f$y <- 2 * f$x + 1
  set.seed(2)
  s <- select_sample(f, 9, prob = ~x)
  expect_identical(sum(s$.certain), 4L)
  free <- which(!s$.certain)
  cases <- list(
    # Every giant answers: they keep weight 1, whatever the others do.
    list(drop = free[1:3], certain_w = rep(1, 4)),
    # One giant of four did not answer: the other three carry it.
    list(drop = c(which(s$.certain)[2], free[1:2]), certain_w = rep(4 / 3, 3))
  )
  for (case in cases) {
    s$resp <- !(seq_len(nrow(s)) %in% case$drop)
    des <- as_svydesign(s, respondents = ~resp)
    w <- weights(des)
    sure <- des$variables$.certain
    expect_equal(unname(w[sure]), case$certain_w, tolerance = 1e-15)
    # The units drawn at random share their own nonrespondents' weight only.
    m <- sum(s$resp & !s$.certain)
    expect_equal(unname(w[!sure]), (1 / des$variables$.pi[!sure]) * 5 / m, tolerance = 1e-14)
    ref <- two_phase_by_hand(s, transform(f, st = "all"), c(all = 9), s$resp,
                             paste("all", s$.certain))
    est <- survey::svytotal(~y, des)
    expect_equal(unname(coef(est)), unname(ref["total"]), tolerance = 1e-13)
  }
  # No giant answered: nothing to carry their weight, said with the way out.
  s$resp <- !s$.certain
  set.seed(1)
  before <- .Random.seed
  e <- tryCatch(as_svydesign(s, respondents = ~resp), error = identity)
  expect_s3_class(e, "tovrek_error_classes")
  expect_identical(e$class, "all (certainty units)")
  expect_match(conditionMessage(e), "impute")
  expect_identical(.Random.seed, before)
})
