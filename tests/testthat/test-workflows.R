# Whole workflows checked against closed forms that survey computes its own
# way: stratified simple random sampling at both stages, and response
# homogeneity groups under simple random sampling.

test_that("two stages of simple random sampling give survey's unbiased two-stage variance", {
  skip_if_not_installed("survey")
  # Stratum C is taken whole (its PSUs add only their within variance); PSU 13
  # has fewer units than asked and is taken whole too (no within variance).
  psus <- data.frame(psu = 1:14, st = rep(c("A", "B", "C"), c(6, 6, 2)),
                     size = c(5, 8, 6, 7, 9, 4, 6, 6, 10, 3, 7, 8, 2, 6))
  listing <- data.frame(psu = rep(psus$psu, psus$size))
  listing$id <- seq_len(nrow(listing))
  set.seed(13)
  listing$y <- round(rnorm(nrow(listing), 10 + listing$psu, 3), 1)
  for (seed in 1:3) {
    set.seed(seed)
    s1 <- select_sample(psus, c(A = 3, B = 2, C = 2), strata = ~ st)
    s2 <- suppressMessages(select_within(s1, listing, by = "psu", size = 3))
    expect_identical(s2$.pi, s2$.pi_1 * s2$.pi_2)
    d <- as.data.frame(s2)
    d$N1 <- as.vector(table(psus$st)[as.character(d$.stratum)])
    d$N2 <- psus$size[match(d$psu, psus$psu)]
    peer <- survey::svytotal(~y, survey::svydesign(ids = ~psu + id, strata = ~.stratum,
                                                   fpc = ~N1 + N2, data = d))
    ours <- survey::svytotal(~y, as_svydesign(s2))
    expect_equal(c(coef(ours), survey::SE(ours)), c(coef(peer), survey::SE(peer)),
                 tolerance = 1e-12, ignore_attr = TRUE)
  }
})

test_that("respondents within the strata of a simple random sample weigh as a smaller one", {
  skip_if_not_installed("survey")
  # Classes = strata under SRS: the two-phase design is SRS of the m_h
  # respondents among the N_h units, weight N_h / m_h, variance with fpc.
  f <- data.frame(id = 1:300, st = rep(c("a", "b", "c"), c(50, 100, 150)))
  set.seed(31)
  f$y <- rexp(300) * 10
  for (seed in 1:3) {
    set.seed(seed)
    s <- select_sample(f, c(a = 10, b = 12, c = 20), strata = ~ st)
    s$r <- seq_len(nrow(s)) %% 3 != seed %% 3
    ours <- survey::svytotal(~y, as_svydesign(s, respondents = ~ r))
    resp <- as.data.frame(s)[s$r, ]
    resp$N <- c(a = 50, b = 100, c = 150)[as.character(resp$.stratum)]
    peer <- survey::svytotal(~y, survey::svydesign(ids = ~1, strata = ~.stratum, fpc = ~N,
                                                   data = resp))
    expect_equal(c(coef(ours), survey::SE(ours)), c(coef(peer), survey::SE(peer)),
                 tolerance = 1e-12, ignore_attr = TRUE)
  }
})
