# Allocation to a precision target, checked against the variance computed
# here from the frame, against SamplingStrata::bethel and against a
# general convex solver (stats::constrOptim) on small cases.

# Values of exactly mean M and standard deviation S in each stratum.
exact_values <- function(N, M, S) {
  v <- stats::qnorm(stats::ppoints(N))
  M + S * (v - mean(v)) / stats::sd(v)
}

prec_frame <- local({
  N <- c(40, 120, 300, 80, 500)
  f <- data.frame(st = rep(letters[1:5], N))
  f$y1 <- unlist(Map(exact_values, N, c(50, 20, 10, 80, 5), c(40, 8, 3, 30, 2)))
  f$y2 <- unlist(Map(function(n, m, s) rev(exact_values(n, m, s)), N, c(1, 3, 2, 9, 4),
                     c(2, 1, 1, 2, 3)))
  f$dom <- ifelse(f$st %in% c("a", "b"), "north", "south")
  f
})

# The CV of the estimated total of y under stratified SRS at sizes n_h,
# with m = response * n_h respondents.
srs_cv <- function(f, y, n, deff = 1, response = 1, rows = TRUE) {
  f <- f[rows, ]
  N <- table(f$st)[names(n)]
  S2 <- tapply(f[[y]], f$st, stats::var)[names(n)]
  S2[is.na(S2)] <- 0                                   # a stratum of one unit
  m <- response * n
  V <- deff * sum(N^2 * S2 * (1 / m - 1 / N))
  sqrt(V) / sum(f[[y]])
}

test_that("one variable: the smallest n whose allocation reaches the target", {
  f <- prec_frame
  cases <- list(
    list(method = "neyman", cv = 0.01),
    list(method = "neyman", cv = 0.004),
    list(method = "neyman", cv = 0.02, deff = 1.5),
    list(method = "neyman", cv = 0.02, response = 0.6),
    list(method = "proportional", cv = 0.01),
    list(method = "equal", cv = 0.03),
    list(method = "optimal", cv = 0.01, cost = c(a = 4, b = 1, c = 1, d = 9, e = 1)),
    list(method = "neyman", cv = 0.02, min = 5, max = c(a = 20))
  )
  for (cs in cases) {
    label <- deparse(cs)
    deff <- if (is.null(cs$deff)) 1 else cs$deff
    resp <- if (is.null(cs$response)) 1 else cs$response
    a <- suppressWarnings(do.call(allocate, c(list(f, strata = "st", variable = "y1"), cs)))
    n <- setNames(a$n, a$st)
    got <- srs_cv(f, "y1", n, deff, resp)
    expect_lte(got, cs$cv)
    expect_equal(unname(attr(a, "cv")), got, tolerance = 1e-12, info = label)
    expect_identical(names(attr(a, "cv")), "y1")
    # One unit fewer, allocated by the same method, misses the target.
    fewer <- cs[setdiff(names(cs), c("cv", "deff", "response"))]
    if (cs$method %in% c("neyman", "optimal")) fewer$variable <- "y1"
    at <- function(n) suppressWarnings(do.call(allocate, c(list(f, n, strata = "st"), fewer)))
    b <- at(sum(a$n) - 1)
    expect_gt(srs_cv(f, "y1", setNames(b$n, b$st), deff, resp), cs$cv)
    # The allocation is the method's at its n.
    expect_identical(a$n, at(sum(a$n))$n, info = label)
  }
})

test_that("a margin is the half-width of the interval for the mean", {
  f <- prec_frame
  for (conf in c(0.95, 0.9)) {
    a <- allocate(f, strata = "st", method = "neyman", variable = "y1", margin = 0.5,
                  confidence = conf)
    z <- qnorm(1 - (1 - conf) / 2)
    got <- z * srs_cv(f, "y1", setNames(a$n, a$st)) * sum(f$y1) / nrow(f)
    expect_lte(got, 0.5)
    expect_equal(unname(attr(a, "margin")), got, tolerance = 1e-12)
    b <- allocate(f, sum(a$n) - 1, "st", method = "neyman", variable = "y1")
    expect_gt(z * srs_cv(f, "y1", setNames(b$n, b$st)) * sum(f$y1) / nrow(f), 0.5)
  }
  # sd alone gives the spread a margin needs.
  S <- c(tapply(f$y1, f$st, sd))
  s <- allocate(f, strata = "st", method = "neyman", sd = S, margin = 0.5)
  v <- allocate(f, strata = "st", method = "neyman", variable = "y1", margin = 0.5)
  expect_identical(s$n, v$n)
})

test_that("several variables: Bethel's allocation meets every target near SamplingStrata's", {
  skip_if_not_installed("SamplingStrata")
  st <- local({
    e <- new.env()
    utils::data("strata", package = "SamplingStrata", envir = e)
    e$strata
  })
  f <- do.call(rbind, lapply(seq_len(nrow(st)), function(h) data.frame(
    st = sprintf("s%02d", h), y1 = exact_values(st$N[h], st$M1[h], st$S1[h]),
    y2 = rev(exact_values(st$N[h], st$M2[h], st$S2[h])))))
  stratif <- data.frame(STRATO = sprintf("s%02d", seq_len(nrow(st))), N = st$N, M1 = st$M1,
                        M2 = st$M2, S1 = st$S1, S2 = st$S2, COST = 1, CENS = 0, DOM1 = 1)
  for (goal in list(c(y1 = 0.02, y2 = 0.03), c(y1 = 0.05, y2 = 0.01), c(y1 = 0.01, y2 = 0.01))) {
    err <- data.frame(DOM = "DOM1", CV1 = goal[["y1"]], CV2 = goal[["y2"]], domainvalue = 1)
    nb <- suppressMessages(SamplingStrata::bethel(stratif, err, minnumstrat = 2))
    a <- allocate(f, strata = "st", method = "neyman", variable = ~ y1 + y2, cv = goal, min = 2)
    expect_identical(attr(a, "allocation")$method, "bethel")
    n <- setNames(a$n, a$st)
    cvs <- c(y1 = srs_cv(f, "y1", n), y2 = srs_cv(f, "y2", n))
    expect_true(all(cvs <= goal))
    expect_equal(attr(a, "cv"), cvs, tolerance = 1e-12)
    expect_lt(abs(sum(a$n) - sum(nb)) / sum(nb), 0.02)
    expect_lte(sum(a$n), sum(nb))
  }
})

test_that("Bethel's continuous allocation is the convex optimum", {
  f <- prec_frame
  cost <- c(a = 2, b = 1, c = 1, d = 3, e = 1)
  for (goal in list(c(y1 = 0.01, y2 = 0.02), c(y1 = 0.02, y2 = 0.006))) {
    a <- allocate(f, strata = "st", method = "optimal", variable = ~ y1 + y2, cv = goal,
                  cost = cost, min = 2)
    # The same problem in v = N_h / n_h: least sum c_h N_h / v_h with
    # sum_h A_jh v_h / N_h <= V0_j + sum_h B_jh and 1 <= v_h <= N_h / 2, by
    # the barrier method of constrOptim.
    N <- as.vector(table(f$st))
    S2 <- rbind(tapply(f$y1, f$st, var), tapply(f$y2, f$st, var))
    A <- S2 * rep(N^2, each = 2)
    rhs <- (goal * c(sum(f$y1), sum(f$y2)))^2 + rowSums(S2 * rep(N, each = 2))
    ui <- rbind(-A / rhs, diag(5), -diag(5)) %*% diag(1 / N)
    ci <- c(-1, -1, 1 / N, -rep(1 / 2, 5))
    fit <- constrOptim(rep(1 + 1e-7, 5), function(v) sum(cost * N / v),
                       function(v) -cost * N / v^2, ui, ci, outer.iterations = 1000,
                       outer.eps = 1e-12, control = list(reltol = 1e-12, maxit = 2000))
    # As cheap as the solver's optimum (or cheaper: the barrier stops
    # short), and within the constraints to rounding.
    expect_equal(sum(cost * a$share), sum(cost * N / fit$par), tolerance = 1e-6)
    expect_lte(sum(cost * a$share), sum(cost * N / fit$par) * (1 + 1e-9))
    expect_true(all(ui %*% (N / a$share) - ci >= -1e-9))
    expect_equal(a$share, N / fit$par, tolerance = 5e-3)
    n <- setNames(a$n, a$st)
    expect_true(all(c(srs_cv(f, "y1", n), srs_cv(f, "y2", n)) <= goal))
    # Whole sizes: never more than one unit above the optimum in a stratum.
    expect_true(all(a$n <= ceiling(a$share - 1e-9)))
  }
})

test_that("targets per domain are met in each domain", {
  f <- prec_frame
  goal <- matrix(c(0.01, 0.03, 0.05, 0.02), 2, dimnames = list(c("north", "south"), c("y1", "y2")))
  a <- allocate(f, strata = "st", method = "neyman", variable = ~ y1 + y2, cv = goal,
                domain = "dom", min = 2)
  n <- setNames(a$n, a$st)
  got <- matrix(NA, 2, 2, dimnames = dimnames(goal))
  for (d in rownames(goal)) for (y in colnames(goal)) {
    rows <- f$dom == d
    got[d, y] <- srs_cv(f, y, n[unique(f$st[rows])], rows = rows)
  }
  expect_true(all(got <= goal))
  expect_equal(attr(a, "cv"), got, tolerance = 1e-12)
  # The same targets as a data frame with a column of domains; one target
  # for every domain as a named vector.
  tab <- data.frame(dom = c("south", "north"), y1 = goal[2:1, "y1"], y2 = goal[2:1, "y2"])
  b <- allocate(f, strata = "st", method = "neyman", variable = ~ y1 + y2, cv = tab,
                domain = "dom", min = 2)
  expect_identical(b$n, a$n)
  skip_if_not_installed("SamplingStrata")
  # SamplingStrata sets one target for all domains of a domain variable.
  stratif <- data.frame(STRATO = letters[1:5], N = as.vector(table(f$st)),
                        M1 = c(tapply(f$y1, f$st, mean)), M2 = c(tapply(f$y2, f$st, mean)),
                        S1 = c(tapply(f$y1, f$st, sd)), S2 = c(tapply(f$y2, f$st, sd)), COST = 1,
                        CENS = 0, DOM1 = c(1, 1, 2, 2, 2))
  err <- data.frame(DOM = "DOM1", CV1 = 0.01, CV2 = 0.03, domainvalue = 1)
  nb <- suppressMessages(SamplingStrata::bethel(stratif, err, minnumstrat = 2))
  c <- allocate(f, strata = "st", method = "neyman", variable = ~ y1 + y2,
                cv = c(y1 = 0.01, y2 = 0.03), domain = "dom", min = 2)
  expect_lt(abs(sum(c$n) - sum(nb)) / sum(nb), 0.02)
  expect_lte(sum(c$n), sum(nb))
})

test_that("pi-ps within strata: Hajek's approximation of the Sampford variance", {
  f <- data.frame(st = rep(c("a", "b"), c(30, 40)))
  f$x <- c(seq(1, 30), seq(2, 80, 2))
  f$y <- f$x * c(rep(c(1.1, 0.9), 15), rep(c(1.2, 0.8), 20)) + 3
  a <- allocate(f, strata = "st", method = "neyman", variable = "y", prob = "x", cv = 0.02)
  # The approximation from its formula: sum pi (1 - pi) (y / pi - Y / n)^2
  # N / (N - 1) over each stratum's units that are not certain.
  V <- 0
  for (h in seq_len(nrow(a))) {
    r <- f$st == a$st[h]
    pik <- inclusion_probabilities(f$x[r], a$n[h], certainty = TRUE)
    free <- pik < 1
    m <- a$n[h] - sum(!free)
    p <- pik[free]
    yy <- f$y[r][free]
    Nh <- sum(free)
    V <- V + Nh / (Nh - 1) * sum(p * (1 - p) * (yy / p - sum(yy) / m)^2)
  }
  expect_equal(unname(attr(a, "cv")), sqrt(V) / sum(f$y), tolerance = 1e-12)
  expect_lte(unname(attr(a, "cv")), 0.02)
  # Close to the exact variance of Sampford's design at the same sizes.
  Vex <- 0
  for (h in seq_len(nrow(a))) {
    r <- f$st == a$st[h]
    pik <- inclusion_probabilities(f$x[r], a$n[h], certainty = TRUE)
    pij <- joint_inclusion_probabilities(f$x[r], a$n[h], certainty = TRUE)
    yy <- f$y[r] / pik
    Vex <- Vex + sum((pij - outer(pik, pik)) * outer(yy, yy))
  }
  expect_lt(abs(V / Vex - 1), 0.1)
  # Equal measures: the SRS variance exactly.
  g <- transform(f, x = 1)
  e <- allocate(g, strata = "st", method = "neyman", variable = "y", prob = "x", cv = 0.02)
  s <- allocate(g, strata = "st", method = "neyman", variable = "y", cv = 0.02)
  expect_identical(e$n, s$n)
  expect_equal(attr(e, "cv"), attr(s, "cv"), tolerance = 1e-12)
})

test_that("the printed allocation and its summary show the expected precision", {
  f <- prec_frame
  a <- allocate(f, strata = "st", method = "neyman", variable = ~ y1 + y2,
                cv = c(y1 = 0.01, y2 = 0.02), min = 2)
  out <- capture.output(print(a))
  expect_match(out, "Bethel", all = FALSE)
  expect_match(out, "y1: [0-9.]+% \\(target 1%\\)", all = FALSE)
  expect_match(out, "y2: [0-9.]+% \\(target 2%\\)", all = FALSE)
  s <- summary(a)
  expect_identical(s$precision$variable, c("y1", "y2"))
  expect_equal(s$precision$cv, unname(attr(a, "cv")))
  expect_match(capture.output(print(s)), "expected precision", all = FALSE)
  # The table still serves select_sample(); a subset of it still prints.
  set.seed(1)
  smp <- select_sample(f, a, strata = "st")
  expect_identical(as.vector(table(smp$.stratum)), a$n)
  expect_output(print(a[, c("st", "n")]), "st")
})

test_that("infeasible targets and bad requests are refused with classed errors", {
  f <- prec_frame
  g <- transform(f, y1 = replace(y1, 45, NA))
  z <- transform(f, y2 = 0)
  cases <- list(
    list(quote(allocate(f, 10, "st", method = "neyman", variable = "y1", cv = 0.01)),
         "argument", "either n or a precision target"),
    list(quote(allocate(f, strata = "st", method = "neyman", variable = "y1", cv = 0.01,
                        margin = 1)), "argument", "one precision target"),
    list(quote(allocate(f, strata = "st", method = "neyman", sd = 1, cv = 0.01)), "argument",
         "cv is relative to the variable's total"),
    list(quote(allocate(f, strata = "st", cv = 0.01)), "argument", "needs variable"),
    list(quote(allocate(f, strata = "st", method = "neyman", variable = "y1", cv = 0.01,
                        response = 0.2, max = 30)),
         "target",
         "variable \"y1\" cannot reach a CV of 1%.*at n = 150.*it is [0-9.]+%.*stratum \"",
         variable = "y1"),
    list(quote(allocate(z, strata = "st", method = "neyman", variable = ~ y1 + y2,
                        cv = c(y1 = 0.01, y2 = 0.1))), "target", "\"y2\" totals 0",
         variable = "y2"),
    list(quote(allocate(g, strata = "st", method = "neyman", variable = "y1", cv = 0.01)),
         "column", "\"y1\" is missing or infinite in row 45.*na = \"exclude\"", row = 45L),
    list(quote(allocate(f, strata = "st", method = "neyman", variable = ~ y1 + y2,
                        cv = c(y1 = 0.01))), "argument", "no target for variable \"y2\""),
    list(quote(allocate(f, strata = "st", method = "neyman", variable = ~ y1 + y2,
                        cv = c(y1 = 0.01, y3 = 0.1))), "argument",
         "variable \"y3\".*did you mean \"y1\""),
    list(quote(allocate(f, strata = "st", method = "neyman", variable = "y1", cv = -0.01)),
         "argument", "positive numbers"),
    list(quote(allocate(f, strata = "st", method = "neyman", variable = "y1", cv = 0.01,
                        deff = 0)), "argument", "deff must be one positive number"),
    list(quote(allocate(f, strata = "st", method = "neyman", variable = "y1", cv = 0.01,
                        response = 1.5)), "argument", "response must be"),
    list(quote(allocate(f, strata = "st", method = "neyman", variable = "y1", cv = 0.01,
                        confidence = 95)), "argument", "confidence must be"),
    list(quote(allocate(f, strata = "dom", method = "neyman", variable = "y1", cv = 0.01,
                        domain = "st")), "argument", "lies in two domains.*~ dom \\+ st"),
    list(quote(allocate(f, 10, "st", method = "neyman", variable = ~ y1 + y2)), "argument",
         "several variables need a precision target"),
    list(quote(allocate(f, 10, "st", deff = 2)), "argument", "for a precision target"),
    list(quote(allocate(f, strata = "st", method = "neyman", variable = "y1",
                        cv = matrix(0.1, 1, 1))), "argument", "without domain"),
    list(quote(allocate(transform(f, y1 = y1 * 1e200), strata = "st", method = "neyman",
                        variable = ~ y1 + y2, cv = 0.1)), "target",
         "\"y1\" is too large.*stratum \"a\"", variable = "y1", stratum = "a")
  )
  expect_refusals(cases)
  # With na = "exclude" the row is left out of the estimates, with a warning.
  expect_warning(a <- allocate(g, strata = "st", method = "neyman", variable = "y1", cv = 0.01,
                               na = "exclude"), class = "tovrek_warning_excluded")
  expect_lte(attr(a, "cv"), 0.01)
})

test_that("edge cases: one stratum, the minimum enough, every unit needed", {
  # One stratum of 7: n = 6 gives a CV of 10.1%, so 5% takes all 7, and the
  # CV of a census is 0 exactly.
  f <- data.frame(st = "a", y = c(1, 5, 2, 8, 3, 9, 4))
  a <- allocate(f, strata = "st", method = "neyman", variable = "y", cv = 0.05)
  expect_identical(a$n, 7L)
  expect_identical(unname(attr(a, "cv")), 0)
  expect_gt(srs_cv(f, "y", c(a = 6)), 0.05)
  # A loose target: the minimum sizes already meet it.
  g <- data.frame(st = rep(c("a", "b", "c"), c(1, 10, 20)), y = c(5, rep(3, 10), 1:20))
  b <- allocate(g, strata = "st", method = "neyman", variable = "y", cv = 0.5, min = 1)
  expect_identical(b$n, c(1L, 1L, 1L))
  # b has no spread: Neyman's rule keeps it at its minimum, and the most the
  # method allocates is 22 units.
  e <- tryCatch(allocate(g, strata = "st", method = "neyman", variable = "y", cv = 0.001,
                         response = 0.5, min = 1), error = identity)
  expect_s3_class(e, "tovrek_error_target")
  expect_match(conditionMessage(e), "n = 22, the most the method allocates")
  expect_identical(e$stratum, "c")
  expect_equal(e$reachable, srs_cv(g, "y", c(a = 1, b = 1, c = 20), response = 0.5),
               tolerance = 1e-12)
  # pi-ps at a census: no variance left, and none made of rounding.
  h <- data.frame(st = rep(c("a", "b"), c(6, 8)), x = c(1:6, 1:8) / 7,
                  y = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7))
  p <- allocate(h, strata = "st", method = "neyman", variable = "y", prob = "x", cv = 1e-6,
                min = 1)
  expect_identical(p$n, c(6L, 8L))
  expect_identical(unname(attr(p, "cv")), 0)
})

test_that("a table in a database is planned as the data frame is, domain column included", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("dbplyr")
  f <- prec_frame
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "f", f)
  tb <- dplyr::tbl(con, "f")
  args <- list(strata = "st", method = "neyman", variable = ~ y1 + y2,
               cv = c(y1 = 0.01, y2 = 0.03), domain = "dom", min = 2)
  a <- do.call(allocate, c(list(tb), args))
  b <- do.call(allocate, c(list(f), args))
  expect_identical(a$n, b$n)
  expect_equal(attr(a, "cv"), attr(b, "cv"), tolerance = 1e-12)
})

test_that("Neyman's n for a CV is the closed form's, rounded up to whole units", {
  # Without bounds the least n is (sum N_h S_h)^2 / (V0 + sum N_h S_h^2)
  # (PracTools::strAlloc(CV0 =) gives it): no whole allocation does with
  # less, and the search stays within a unit a stratum of it.
  N <- c(4000, 6000, 10000)
  f <- data.frame(st = rep(c("a", "b", "c"), N),
                  y1 = unlist(Map(exact_values, N, c(50, 20, 10), c(40, 8, 3))))
  S <- as.vector(tapply(f$y1, f$st, sd))
  for (goal in c(0.02, 0.01, 0.005)) {
    V0 <- (goal * sum(f$y1))^2
    n_star <- sum(N * S)^2 / (V0 + sum(N * S^2))
    a <- allocate(f, strata = "st", method = "neyman", variable = "y1", cv = goal, min = 1)
    expect_true(all(is.na(a$bound)))
    expect_gte(sum(a$n), ceiling(n_star))
    expect_lte(sum(a$n), n_star + nrow(a))
    expect_equal(a$share, n_star * N * S / sum(N * S) * sum(a$n) / n_star, tolerance = 1e-12)
  }
})

test_that("Bethel's allocation against the convex solver on random small problems", {
  # Strata of 5 to 2,000 units, 2 to 4 variables, random costs and targets:
  # never costlier than constrOptim's optimum, and within the constraints.
  for (t in 1:12) {
    set.seed(t)
    H <- sample(3:9, 1)
    J <- sample(2:4, 1)
    N <- sample(c(5, 20, 100, 400, 2000), H, replace = TRUE)
    f <- data.frame(st = rep(sprintf("s%d", 1:H), N))
    for (j in 1:J)
      f[[paste0("y", j)]] <- unlist(lapply(N, function(n) exact_values(n, runif(1, 1, 100),
                                                                       runif(1, 0.1, 80))))
    cost <- setNames(runif(H, 0.5, 5), sprintf("s%d", 1:H))
    goal <- setNames(runif(J, 0.005, 0.08), paste0("y", 1:J))
    a <- allocate(f, strata = "st", method = "optimal", variable = names(goal), cv = goal,
                  cost = cost, min = 2)
    S2 <- t(sapply(names(goal), function(y) tapply(f[[y]], f$st, var)))
    A <- S2 * rep(N^2, each = J)
    rhs <- (goal * colSums(f[names(goal)]))^2 + rowSums(S2 * rep(N, each = J))
    ui <- rbind(-A / rhs, diag(H), -diag(H)) %*% diag(1 / N, H)
    ci <- c(rep(-1, J), 1 / N, -1 / pmin(2, N))
    fit <- constrOptim(rep(1 + 1e-7, H), function(v) sum(cost * N / v),
                       function(v) -cost * N / v^2, ui, ci, outer.iterations = 1000,
                       outer.eps = 1e-12, control = list(reltol = 1e-12, maxit = 2000))
    expect_lte(sum(cost * a$share), sum(cost * N / fit$par) * (1 + 1e-7))
    expect_gte(min(ui %*% (N / a$share) - ci), -1e-7)
    n <- setNames(a$n, a$st)
    expect_true(all(vapply(names(goal), function(y) srs_cv(f, y, n), 0) <= goal), info = t)
  }
})

test_that("Bethel's allocation with certainty units: theirs at its sizes, no worse than a search", {
  set.seed(3)
  st <- sprintf("S%02d", sample.int(12, 3000, replace = TRUE))
  f <- data.frame(st = st, x = rlnorm(3000, 2, 1.5))
  f$y <- f$x * rgamma(3000, 5, 1)
  f$z <- rgamma(3000, 3)
  a <- allocate(f, strata = "st", method = "neyman", variable = ~ y + z, prob = "x",
                cv = c(y = 0.002, z = 0.03), min = 2)
  expect_gt(sum(a$certain), 0)
  # The certainty units are those select_sample() takes.
  set.seed(4)
  s <- select_sample(f, a, prob = "x", strata = "st")
  expect_identical(as.vector(tapply(s$.certain, s$.stratum, sum)), a$certain)
  # Hajek's approximation from the sample's own inclusion probabilities.
  V <- c(y = 0, z = 0)
  for (h in seq_len(nrow(a))) {
    r <- f$st == a$st[h]
    pik <- inclusion_probabilities(f$x[r], a$n[h], certainty = TRUE)
    free <- pik < 1
    m <- a$n[h] - sum(!free)
    Nh <- sum(free)
    for (v in c("y", "z")) {
      yy <- f[[v]][r][free]
      p <- pik[free]
      V[v] <- V[v] + Nh / (Nh - 1) * sum(p * (1 - p) * (yy / p - sum(yy) / m)^2)
    }
  }
  cvs <- sqrt(V) / c(sum(f$y), sum(f$z))
  expect_equal(attr(a, "cv"), cvs, tolerance = 1e-9)
  expect_true(all(cvs <= c(0.002, 0.03)))
  # Sizes that meet each target alone by a search over n with Neyman's
  # shape meet both at their larger one: Bethel's allocation needs no more
  # (but for rounding), and for y alone fewer than Neyman's shape.
  one <- lapply(c(y = 0.002, z = 0.03), function(goal) NULL)
  for (v in c("y", "z"))
    one[[v]] <- allocate(f, strata = "st", method = "neyman", variable = v, prob = "x",
                         cv = c(y = 0.002, z = 0.03)[[v]], min = 2)$n
  expect_lte(sum(a$n), sum(pmax(one$y, one$z)) + nrow(a))
  b <- allocate(f, strata = "st", method = "neyman", variable = ~ y + z, prob = "x",
                cv = c(y = 0.002, z = 0.3), min = 2)
  expect_lt(sum(b$n), sum(one$y))
})
