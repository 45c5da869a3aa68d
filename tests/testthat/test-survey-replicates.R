# The replicate design: its replicate variance of a total against the exact
# design's (Sen-Yates-Grundy, two-phase), over many replicates, against
# svrep's own generalized bootstrap of the same design, and what survey
# does on it that the exact design refuses.

skip_if_not_installed("survey")
skip_if_not_installed("svrep")

rep_frame <- function() {
  set.seed(31)
  f <- data.frame(id = 1:70, st = rep(c("a", "b", "c"), c(30, 25, 15)),
                  x = c(rexp(29) + 0.2, 40, rexp(25) + 0.3, rexp(14) + 0.5, 30))
  f$grp <- rep(c("u", "v"), length.out = 70)
  f$y <- 5 * f$x + rexp(70) * 3
  f$z <- rexp(70)
  f
}

# The replicate variance of the totals of several variables, against the
# design's own: unbiased, so with R replicates its relative error is about
# sqrt(2 / R) per variable.
expect_replicate_variance <- function(rep, des, vars, R, info) {
  for (v in vars) {
    f <- stats::as.formula(paste("~", v))
    got <- as.vector(survey::SE(survey::svytotal(f, rep)))^2
    ref <- as.vector(survey::SE(survey::svytotal(f, des)))^2
    expect_lt(abs(got / ref - 1), 5 * sqrt(2 / R), label = paste(info, v))
    expect_equal(unname(coef(survey::svytotal(f, rep))), unname(coef(survey::svytotal(f, des))),
                 tolerance = 1e-12, info = paste(info, v))
  }
}

test_that("replicates reproduce the exact variance: strata, certainty units, nonresponse", {
  f <- rep_frame()
  size <- c(a = 8, b = 6, c = 5)
  set.seed(3)
  s <- select_sample(f, size, prob = ~x, strata = ~st)
  expect_true(sum(s$.certain) >= 2)
  s$resp <- TRUE
  s$resp[which(!s$.certain)[c(1, 4, 9, 12)]] <- FALSE
  R <- 4000
  cases <- list(
    full = list(),
    strata_classes = list(respondents = ~resp),
    crossed_classes = list(respondents = ~resp, classes = ~grp)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    des <- do.call(as_svydesign, c(list(s, variance = "exact"), args))
    set.seed(5)
    rep <- do.call(as_svrepdesign, c(list(s, replicates = R), args))
    expect_s3_class(rep, "svyrep.design")
    expect_identical(rep$tovrek$variance, "exact")
    expect_equal(unname(weights(rep, "sampling")), unname(weights(des)), tolerance = 1e-14)
    expect_replicate_variance(rep, des, c("y", "z"), R, name)
    # A unit taken with certainty that answered, in a class whose certainty
    # units all answered, has the same weight in every replicate.
    W <- weights(rep, "analysis")
    sure <- rep$variables$.certain
    expect_true(all(abs(W[sure, ] - rep(weights(rep, "sampling")[sure], R)) == 0), info = name)
    expect_true(all(apply(W[!sure, ], 1, stats::sd) > 0), info = name)
  }
  # Reproducible under set.seed.
  set.seed(5)
  again <- as_svrepdesign(s, replicates = R, respondents = ~resp, classes = ~grp)
  expect_identical(weights(again, "analysis"), weights(rep, "analysis"))
})

test_that("on one stratum it is svrep's own generalized bootstrap of the exact design", {
  f <- rep_frame()[1:29, ]
  set.seed(7)
  s <- select_sample(f, 5, prob = ~x)
  expect_false(any(s$.certain))
  set.seed(11)
  ours <- as_svrepdesign(s, replicates = 60)
  set.seed(11)
  peer <- svrep::as_gen_boot_design(as_svydesign(s, variance = "exact"),
                                    variance_estimator = "Yates-Grundy", replicates = 60,
                                    tau = "auto", mse = TRUE)
  expect_equal(unname(weights(ours, "analysis")), unname(weights(peer, "analysis")),
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(ours$scale, peer$scale, tolerance = 1e-12)
})

test_that("survey's postStratify, rake, calibrate, svyquantile, svyby and deff run on it", {
  f <- rep_frame()
  set.seed(3)
  s <- select_sample(f, c(a = 8, b = 6, c = 5), prob = ~x, strata = ~st)
  set.seed(1)
  rep <- as_svrepdesign(s, replicates = 300)
  # (survey's svyglm() on a replicate design reads a column named g as its
  # own call, hence grp.)
  pop_g <- data.frame(grp = c("u", "v"), Freq = c(35, 35))
  ps <- survey::postStratify(rep, ~grp, pop_g)
  expect_equal(unname(coef(survey::svytotal(~grp, ps))), c(35, 35), tolerance = 1e-12)
  rk <- survey::rake(rep, list(~grp, ~st), list(pop_g, data.frame(st = c("a", "b", "c"),
                                                               Freq = c(30, 25, 15))))
  expect_equal(unname(coef(survey::svytotal(~st, rk))), c(30, 25, 15), tolerance = 1e-6)
  cal <- survey::calibrate(rep, ~grp, population = c(`(Intercept)` = 70, grpv = 35))
  expect_equal(unname(coef(survey::svytotal(~grp, cal))), c(35, 35), tolerance = 1e-10)
  q <- survey::svyquantile(~y, rep, 0.5)
  expect_true(is.finite(coef(q)) && is.finite(survey::SE(q)))
  by <- survey::svyby(~y, ~st, rep, survey::svytotal)
  expect_equal(sum(coef(by)), unname(coef(survey::svytotal(~y, rep))), tolerance = 1e-12)
  fit <- survey::svyglm(y ~ x, rep)
  expect_true(all(is.finite(survey::SE(fit))))
  # The design effect against simple random sampling of the same size.
  est <- survey::svytotal(~y, rep, deff = TRUE)
  d <- survey::deff(est)
  expect_true(is.finite(d) && d > 0)
  expect_output(print(rep), "generalized bootstrap from the exact quadratic form")
  if (requireNamespace("srvyr", quietly = TRUE))
    expect_s3_class(srvyr::as_survey(rep), "tbl_svy")
})

test_that("the approximate replicates: exact in expectation for simple random sampling", {
  f <- rep_frame()
  f$N <- as.vector(table(f$st)[f$st])
  size <- c(a = 9, b = 7, c = 4)
  set.seed(9)
  s <- select_sample(f, size, strata = ~st)
  R <- 4000
  set.seed(2)
  rep <- as_svrepdesign(s, replicates = R, variance = "approximate")
  expect_identical(rep$tovrek$variance, "approximate")
  peer <- survey::svydesign(ids = ~1, strata = ~st, fpc = ~N, data = as.data.frame(s))
  expect_replicate_variance(rep, peer, c("y", "z"), R, "srs")
  # With nonrespondents, the weights of as_svydesign and close to its
  # variance (the replicates redo the class adjustment).
  s$resp <- rep(c(TRUE, TRUE, FALSE, TRUE, TRUE), length.out = nrow(s))
  set.seed(2)
  rn <- as_svrepdesign(s, replicates = R, variance = "approximate", respondents = ~resp)
  des <- as_svydesign(s, respondents = ~resp)
  expect_equal(unname(weights(rn, "sampling")), unname(weights(des)), tolerance = 1e-14)
  expect_equal(unname(coef(survey::svytotal(~y, rn))), unname(coef(survey::svytotal(~y, des))),
               tolerance = 1e-12)
  ratio <- (survey::SE(survey::svytotal(~y, rn)) / survey::SE(survey::svytotal(~y, des)))[[1]]
  expect_gt(ratio, 0.8)
  expect_lt(ratio, 1.25)
  expect_output(print(rn), sprintf("%d respondents of %d sampled units", sum(s$resp), nrow(s)))
})

test_that("approximate replicates vary certainty units only by their response phase", {
  f <- rep_frame()
  f$x[c(1, 2, 3, 31, 32)] <- c(60, 50, 45, 50, 45)
  set.seed(3)
  s <- select_sample(f, c(a = 10, b = 8, c = 5), prob = ~x, strata = ~st)
  expect_true(sum(s$.certain[s$.stratum == "a"]) >= 3)
  s$resp <- TRUE
  s$resp[which(s$.certain & s$.stratum == "a")[1]] <- FALSE
  s$resp[which(!s$.certain)[c(2, 7, 13)]] <- FALSE
  R <- 4000
  set.seed(4)
  rn <- as_svrepdesign(s, replicates = R, variance = "approximate", respondents = ~resp)
  des <- as_svydesign(s, respondents = ~resp)
  expect_equal(unname(weights(rn, "sampling")), unname(weights(des)), tolerance = 1e-14)
  W <- weights(rn, "analysis")
  v <- rn$variables
  # Certainty units of a class that all answered keep their weight; those
  # of the class with a nonrespondent vary.
  full <- v$.certain & v$.response == 1
  part <- v$.certain & v$.response < 1
  expect_true(any(full) && any(part))
  expect_true(all(W[full, ] == weights(rn, "sampling")[full]))
  expect_true(all(apply(W[part, , drop = FALSE], 1, stats::sd) > 0))
  # The total of y on the certainty units alone: only their response
  # phase varies it, and the replicates get its variance.
  rn <- update(rn, yc = y * .certain)
  des <- update(des, yc = y * .certain)
  ratio <- (survey::SE(survey::svytotal(~yc, rn)) / survey::SE(survey::svytotal(~yc, des)))[[1]]^2
  expect_lt(abs(ratio - 1), 5 * sqrt(2 / R))
})

test_that("a block beyond the limit switches auto to the approximate replicates", {
  f <- data.frame(id = 1:2400, x = rep(c(1, 2, 3), 800))
  f$y <- f$x + 1
  set.seed(1)
  s <- select_sample(f, 1200, prob = ~x)
  expect_message(rep <- as_svrepdesign(s, replicates = 20), "1,200 units.*Rao-Wu-Yue-Beaumont")
  expect_identical(rep$tovrek$variance, "approximate")
  expect_identical(dim(weights(rep, "analysis")), c(1200L, 20L))
})

test_that("refusals are classed, with the user's call, and draw nothing", {
  f <- rep_frame()
  set.seed(3)
  s <- select_sample(f, c(a = 8, b = 6, c = 5), prob = ~x, strata = ~st)
  none <- s
  none$resp <- none$.stratum != "b"
  lone <- select_sample(f, c(a = 8, b = 1, c = 5), prob = ~x, strata = ~st)
  expect_refusals(list(
    list(quote(as_svrepdesign(s, replicates = 1)), "argument", "2 or more"),
    list(quote(as_svrepdesign(s, replicates = 10.5)), "argument", "whole number"),
    list(quote(as_svrepdesign(s, replicates = "500")), "argument", "whole number"),
    list(quote(as_svrepdesign(s, variance = "brewer")), "argument", "variance must be one of"),
    list(quote(as_svrepdesign(as.data.frame(s))), "sample", "select_sample"),
    list(quote(as_svrepdesign(none, respondents = ~resp)), "classes", "no respondent",
         class = "b"),
    list(quote(as_svrepdesign(none, respondents = ~resp, variance = "approximate")), "classes",
         "no respondent", class = "b"),
    list(quote(as_svrepdesign(lone)), "lonely", "survey.lonely.psu", stratum = "b")
  ))
  # survey's own as.svrepdesign() on the exact design says where to go;
  # Brewer's design is survey's own and converts as survey converts it.
  ex <- as_svydesign(s, variance = "exact")
  expect_refusals(list(
    list(quote(survey::as.svrepdesign(ex)), "design", "as_svrepdesign\\(sample\\)")
  ))
  set.seed(1)
  expect_s3_class(survey::as.svrepdesign(as_svydesign(s, variance = "brewer"),
                                         type = "subbootstrap", replicates = 20), "svyrep.design")
  withr::local_options(survey.lonely.psu = "adjust")
  expect_refusals(list(
    list(quote(as_svrepdesign(lone, variance = "approximate")), "lonely", "\"adjust\" is not")
  ))
})
