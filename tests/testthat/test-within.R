# Two-stage samples: select_within() and as_svydesign() on its result.

# A population small enough to enumerate: PSUs of stratum "a" drawn by
# Sampford's method with measures, a certainty PSU in stratum "b", units
# within by simple random sampling or by Sampford with measures.
twostage_population <- function() {
  psus <- data.frame(psu = c(11, 12, 13, 15), st = c("a", "a", "a", "b"), mos = c(3, 5, 4, 2))
  M <- c(3, 4, 3, 3)
  listing <- data.frame(psu = rep(psus$psu, M))
  listing$id <- seq_len(nrow(listing))
  # PSU 12's unit of measure 9 is certain within it when 3 are drawn.
  listing$x <- c(2, 3, 4, 1, 2, 2, 9, 3, 2, 4, 3, 4, 3)
  listing$y <- c(5.5, 1, 9, 2, 7.25, 3, 4, 12, 0.5, 6, 2, 8, 1.5)
  list(psus = psus, listing = listing, M = M)
}

# Sampford's p(s), exactly: prod over s of lambda_k times (n - sum_s pi_k),
# normalised, with lambda = pi / (1 - pi) and pi = n x / sum(x) (gmp
# rationals); units whose pi reaches 1 taken with certainty first, again
# among the others, as select_sample() caps them.
sampford_ps <- function(x, n) {
  x <- gmp::as.bigq(x)
  cert <- integer()
  repeat {
    rest <- setdiff(seq_along(x), cert)
    left <- n - length(cert)
    p <- left * x[rest] / sum(x[rest])
    big <- rest[as.numeric(p) >= 1]
    if (!length(big)) break
    cert <- c(cert, big)
  }
  sets <- utils::combn(length(rest), left, simplify = FALSE)
  w <- lapply(sets, function(s) prod((p / (1 - p))[s]) * (left - sum(p[s])))
  tot <- Reduce(`+`, w)
  pik <- gmp::as.bigq(rep(1, length(x)))
  pik[rest] <- p
  list(sets = lapply(sets, function(s) sort(c(cert, rest[s]))), p = lapply(w, function(v) v / tot),
       pik = pik)
}
srs_ps <- function(M, m) {
  sets <- utils::combn(M, m, simplify = FALSE)
  list(sets = sets, p = rep(list(gmp::as.bigq(1, length(sets))), length(sets)))
}

test_that("two-stage HT total is unbiased and the exact variance's expectation is the true variance", {
  skip_if_not_installed("survey")
  skip_if_not_installed("gmp")
  pop <- twostage_population()
  truth <- sum(pop$listing$y)
  for (within in c("srs", "sampford")) {
    prob <- if (within == "sampford") ~ x
    m <- if (within == "srs") c(2, 2, 2, 2) else c(2, 3, 2, 2)
    size <- if (within == "srs") 2 else stats::setNames(m, pop$psus$psu)
    stage1 <- sampford_ps(pop$psus$mos[1:3], 2)
    # The samples within each PSU and their probabilities.
    rows_of <- split(seq_len(nrow(pop$listing)), pop$listing$psu)
    inner <- lapply(seq_along(rows_of), function(i) {
      r <- rows_of[[i]]
      if (within == "srs") srs_ps(length(r), m[i]) else sampford_ps(pop$listing$x[r], m[i])
    })
    seen <- list()
    set.seed(7)
    # Every PSU sample, then every sample within it, found among replicates.
    for (a in 1:60) {
      s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
      pk <- paste(sort(s1$psu), collapse = "-")
      if (!is.null(seen[[pk]])) next
      s2 <- select_within(s1, pop$listing, by = "psu", size = size, prob = prob, reps = 3000)
      key <- tapply(s2$id, s2$.replicate, function(v) paste(sort(v), collapse = "-"))
      first <- match(unique(key), key)
      est <- t(vapply(first, function(r) {
        tt <- survey::svytotal(~ y, as_svydesign(s2, replicate = r))
        c(coef(tt), survey::SE(tt)^2)
      }, c(0, 0)))
      seen[[pk]] <- list(psus = sort(s1$psu), key = unique(key), est = est)
      if (length(seen) == length(stage1$sets)) break
    }
    expect_length(seen, length(stage1$sets))
    # p(s) = p(PSU pair) * prod of the within probabilities.
    E_t <- gmp::as.bigq(0)
    E_v <- 0
    V <- gmp::as.bigq(0)
    total_p <- gmp::as.bigq(0)
    ids <- split(pop$listing$id, pop$listing$psu)
    for (j in seq_along(stage1$sets)) {
      I <- c(stage1$sets[[j]], 4)
      ent <- seen[[paste(sort(pop$psus$psu[I]), collapse = "-")]]
      # All combinations of the within samples of the three PSUs.
      grid <- expand.grid(lapply(I, function(i) seq_along(inner[[i]]$sets)))
      expect_identical(length(ent$key), nrow(grid))
      for (g in seq_len(nrow(grid))) {
        units <- unlist(lapply(seq_along(I), function(k) ids[[I[k]]][inner[[I[k]]]$sets[[grid[g, k]]]]))
        p <- stage1$p[[j]]
        for (k in seq_along(I)) p <- p * inner[[I[k]]]$p[[grid[g, k]]]
        at <- match(paste(sort(units), collapse = "-"), ent$key)
        expect_false(is.na(at))
        est <- unname(ent$est[at, ])
        total_p <- total_p + p
        E_v <- E_v + as.numeric(p) * est[2]
        # The HT total, exactly, from the design's probabilities.
        t_hat <- gmp::as.bigq(0)
        pi1 <- stage1$pik
        for (k in seq_along(I)) {
          r <- rows_of[[I[k]]]
          pI <- if (I[k] == 4) gmp::as.bigq(1) else pi1[I[k]]
          pk2 <- if (within == "srs") rep(gmp::as.bigq(m[I[k]], length(r)), length(r))
            else inner[[I[k]]]$pik
          sel <- inner[[I[k]]]$sets[[grid[g, k]]]
          for (u in sel) t_hat <- t_hat + gmp::as.bigq(pop$listing$y[r[u]] * 4) / 4 / (pI * pk2[u])
        }
        expect_equal(est[[1]], as.numeric(t_hat), tolerance = 1e-12)
        E_t <- E_t + p * t_hat
        V <- V + p * (t_hat - gmp::as.bigq(truth * 4) / 4)^2
      }
    }
    expect_true(total_p == 1)
    expect_true(E_t == gmp::as.bigq(truth * 4) / 4)
    expect_equal(E_v, as.numeric(V), tolerance = 1e-10, info = within)
  }
})

test_that("two-stage samples come with frequencies p(s) = pi_IJ / (C(M_I, m) C(M_J, m))", {
  pop <- twostage_population()
  psus <- pop$psus[1:3, ]
  listing <- pop$listing[pop$listing$psu != 15, ]
  pij <- joint_inclusion_probabilities(psus$mos, 2)
  set.seed(11)
  R <- 1500
  keys <- character(R)
  for (r in seq_len(R)) {
    s1 <- select_sample(psus, 2, prob = ~ mos)
    s2 <- select_within(s1, listing, by = "psu", size = 2)
    keys[r] <- paste(sort(s2$id), collapse = "-")
  }
  M <- c(3, 4, 3)
  # Every sample's probability from the pair of PSUs it lies in.
  sets <- unlist(lapply(utils::combn(3, 2, simplify = FALSE), function(I) {
    a <- utils::combn(listing$id[listing$psu == psus$psu[I[1]]], 2, simplify = FALSE)
    b <- utils::combn(listing$id[listing$psu == psus$psu[I[2]]], 2, simplify = FALSE)
    g <- expand.grid(i = seq_along(a), j = seq_along(b))
    stats::setNames(rep(pij[I[1], I[2]] / (choose(M[I[1]], 2) * choose(M[I[2]], 2)), nrow(g)),
                    mapply(function(i, j) paste(sort(c(a[[i]], b[[j]])), collapse = "-"), g$i, g$j))
  }))
  expect_equal(sum(sets), 1)
  expect_true(all(keys %in% names(sets)))
  obs <- table(factor(keys, levels = names(sets)))
  expect_gt(suppressWarnings(stats::chisq.test(obs, p = sets)$p.value), 1e-4)
})

test_that("the HT total is survey's two-stage one, and Brewer's variance is survey's recursion", {
  skip_if_not_installed("survey")
  set.seed(3)
  psus <- data.frame(psu = 1:40, st = rep(c("a", "b"), 20), mos = rpois(40, 20) + 5)
  psus$mos[7] <- 400                    # a certainty PSU
  listing <- data.frame(psu = rep(psus$psu, psus$mos))
  listing$id <- seq_len(nrow(listing))
  listing$x <- rgamma(nrow(listing), 2) + 0.1
  listing$y <- listing$x * 3 + rnorm(nrow(listing))
  s1 <- select_sample(psus, c(a = 5, b = 5), prob = ~ mos, strata = ~ st)
  expect_true(any(s1$.certain))
  for (prob in list(NULL, ~ x)) {
    s <- select_within(s1, listing, by = "psu", size = 4, prob = prob)
    expect_equal(s$.pi, s$.pi_1 * s$.pi_2)
    expect_equal(s$.weight, 1 / s$.pi)
    ref <- survey::svydesign(ids = ~psu + id, probs = ~.pi_1 + .pi_2, strata = ~.stratum,
                             data = as.data.frame(s))
    ours <- as_svydesign(s)
    expect_equal(coef(survey::svytotal(~y, ours)), coef(survey::svytotal(~y, ref)))
    expect_equal(coef(survey::svymean(~y, ours)), coef(survey::svymean(~y, ref)))
    # The compact form is the unit-level quadratic form it stands for.
    Q <- ours$dcheck[[1]]$dcheck
    M <- as.matrix(Q)
    xc <- s$y / s$.pi
    expect_equal(as.numeric(survey::SE(survey::svytotal(~y, ours))^2), sum(xc * (M %*% xc)))
    br <- as_svydesign(s, variance = "brewer")
    expect_s3_class(br, "survey.design2")
    expect_equal(coef(survey::svytotal(~y, br)), coef(survey::svytotal(~y, ref)))
    # Domains keep the compact form and give the domain totals.
    by <- survey::svyby(~y, ~.stratum, ours, survey::svytotal)
    expect_equal(sum(coef(by)), unname(coef(survey::svytotal(~y, ours))))
  }
})

test_that("select_within() draws as sequential calls, under set.seed, replicates included", {
  pop <- twostage_population()
  set.seed(5)
  s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
  sz <- c(`11` = 2, `12` = 3, `13` = 2, `15` = 2)
  set.seed(9)
  a <- select_within(s1, pop$listing, by = "psu", size = sz, prob = ~ x)
  b <- select_within(s1, pop$listing, by = "psu", size = sz, prob = ~ x)
  after <- .Random.seed
  set.seed(9)
  r <- select_within(s1, pop$listing, by = "psu", size = sz, prob = ~ x, reps = 2)
  expect_identical(.Random.seed, after)
  expect_identical(r$id[r$.replicate == 1], a$id)
  expect_identical(r$id[r$.replicate == 2], b$id)
  one <- as_svydesign(r, replicate = 2)
  skip_if_not_installed("survey")
  expect_equal(survey::svytotal(~y, one), survey::svytotal(~y, as_svydesign(b)))
  # The listing's row order does not matter with a key.
  set.seed(9)
  k <- select_within(s1, pop$listing[nrow(pop$listing):1, ], by = "psu", size = sz, prob = ~ x,
                     key = "id")
  expect_identical(k$id, a$id)
})

test_that("sizes per PSU: a column of the PSU sample, a named vector, strata within PSUs, PSUs short of units", {
  set.seed(2)
  psus <- data.frame(psu = c("p1", "p2", "p3", "p4"), mos = c(4, 6, 5, 7))
  listing <- data.frame(psu = rep(psus$psu, psus$mos), type = c("a", "b"))
  listing$id <- seq_len(nrow(listing))
  s1 <- select_sample(psus, 3, prob = ~ mos)
  s1$m <- ceiling(s1$mos / 2)
  s <- select_within(s1, listing, by = "psu", size = "m")
  expect_equal(as.vector(table(factor(s$psu, levels = s1$psu))), s1$m)
  # A self-weighting design: m proportional to the PSU's measure, equal weights.
  s1$m2 <- s1$mos / sum(psus$mos) * 11
  sw <- select_within(s1[, names(s1)], listing, by = "psu", size = ~ round(mos / 2))
  expect_equal(as.vector(table(factor(sw$psu, levels = s1$psu))), round(s1$mos / 2))
  s <- select_within(s1, listing, by = "psu", size = c(p1 = 1, p2 = 2, p3 = 3, p4 = 2))
  expect_equal(as.vector(table(factor(s$psu, levels = s1$psu))),
               unname(c(p1 = 1, p2 = 2, p3 = 3, p4 = 2)[s1$psu]))
  set.seed(3)
  st <- select_within(s1, listing, by = "psu", size = c(a = 1, b = 2), strata = ~ type)
  # Vectors of one value per listing row serve as the columns do.
  set.seed(3)
  sv <- select_within(s1, listing, by = "psu", size = c(a = 1, b = 2), strata = listing$type)
  expect_identical(sv$id, st$id)
  set.seed(3)
  pa <- select_within(s1, listing, by = "psu", size = 2, prob = ~ id)
  set.seed(3)
  pv <- select_within(s1, listing, by = "psu", size = 2, prob = listing$id)
  expect_identical(pv$id, pa$id)
  expect_identical(pv$.pi, pa$.pi)
  expect_error(select_within(s1, listing, by = "psu", size = 2, prob = 1:3),
               class = "tovrek_error_column")
  expect_equal(as.vector(table(st$.within)), c(3, 6))
  expect_equal(st$.pi_2, ifelse(st$type == "a", 1, 2) /
                 as.vector(table(listing$psu, listing$type)[cbind(st$psu, st$type)]))
  # Fewer units than asked: all of them with a message, or an error naming the PSU.
  expect_message(w <- select_within(s1, listing, by = "psu", size = 6),
                 class = "tovrek_message_whole")
  expect_equal(w$.pi_2[w$psu == "p1"], rep(1, min(4, sum(listing$psu == "p1")))[seq_len(sum(w$psu == "p1"))])
  set.seed(1)
  before <- .Random.seed
  e <- tryCatch(select_within(s1, listing, by = "psu", size = 6, certainty = FALSE),
                error = identity)
  expect_s3_class(e, "tovrek_error_size")
  expect_true(e$psu %in% c("p1", "p3"))
  expect_identical(.Random.seed, before)
})

test_that("select_within() refuses bad input by class, naming the key or column, generator untouched", {
  pop <- twostage_population()
  set.seed(5)
  s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
  lst <- pop$listing
  gone <- lst[lst$psu != s1$psu[1], ]
  twice <- s1
  twice$psu[2] <- twice$psu[1]
  renamed <- lst
  names(renamed)[1] <- "area"
  clash <- lst
  clash$.pi <- 1
  # A listed unit without its PSU key is not silently left out.
  keyless <- lst
  keyless$psu[which(lst$psu == s1$psu[1])[1]] <- NA
  expect_refusals(list(
    list(quote(select_within(s1, keyless, by = "psu", size = 2)), "key", "missing in row",
         column = "psu", row = which(lst$psu == s1$psu[1])[1]),
    list(quote(select_within(s1, gone, by = "psu", size = 2)), "key", "has no units in the listing",
         psu = as.character(s1$psu[1])),
    list(quote(select_within(twice, lst, by = "psu", size = 2)), "key", "appears twice",
         psu = as.character(s1$psu[1])),
    list(quote(select_within(s1, renamed, by = "psu", size = 2)), "column", "frame has no column \"psu\"",
         column = "psu"),
    list(quote(select_within(s1, lst, by = "area", size = 2)), "column", "sample has no column \"area\"",
         column = "area"),
    list(quote(select_within(s1, clash, by = "psu", size = 2)), "column", "already has a column",
         column = ".pi"),
    list(quote(select_within(s1, lst, by = "psu", size = 0)), "size", "1 or more"),
    list(quote(select_within(s1, lst, by = "psu", size = 1.5)), "size", "whole number"),
    list(quote(select_within(s1, lst, by = "psu", size = c(`11` = 2))), "size", "no size for primary unit"),
    list(quote(select_within(s1, lst, by = "psu", size = "nope")), "size", "no column \"nope\""),
    list(quote(select_within(lst, lst, by = "psu", size = 2)), "sample", "sample of primary units"),
    list(quote(select_within(s1, as.list(lst), by = "psu", size = 2)), "frame", "must be a data frame"),
    list(quote(select_within(s1, lst, by = "psu", size = 2, prob = ~ nope)), "column", "nope"),
    list(quote(select_within(s1, lst, by = "psu", size = 2, method = "other")), "argument", "method"),
    list(quote(select_within(s1, lst, by = "psu", size = 3, prob = ~ x, certainty = FALSE)),
         "size", "primary unit"),
    list(quote(select_within(s1, lst, by = "psu")), "size", "missing")
  ))
})

test_that("a cell's refusal names its primary unit and stratum, not the cell's label", {
  psus <- data.frame(psu = 1:4, mos = c(3, 5, 2, 6))
  listing <- data.frame(psu = rep(1:4, each = 5), x = c(100, rep(1, 19)), g = rep(c("u", "v"), 10))
  set.seed(1)
  s1 <- select_sample(psus, 4, prob = ~ mos)
  cases <- list(
    list(strata = NULL, size = 3, place = "primary unit \"1\": ", cell = "1"),
    list(strata = ~ g, size = 2, place = "primary unit \"1\", stratum \"u\": ", cell = "1:u"))
  for (k in cases) {
    e <- tryCatch(select_within(s1, listing, by = "psu", size = k$size, prob = ~ x,
                                strata = k$strata, certainty = FALSE), error = identity)
    expect_s3_class(e, "tovrek_error_certainty")
    expect_true(startsWith(conditionMessage(e), k$place))
    expect_match(conditionMessage(e), "row 1 has size * p", fixed = TRUE)
    expect_identical(e$psu, "1")
    expect_identical(e$stratum, k$cell)
    expect_identical(e$column, "x")
  }
})

test_that("as_svydesign() on two-stage samples: lonely units within a PSU, edits, nonrespondents", {
  skip_if_not_installed("survey")
  pop <- twostage_population()
  set.seed(5)
  s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
  one <- select_within(s1, pop$listing, by = "psu", size = 1)
  e <- tryCatch(as_svydesign(one), error = identity)
  expect_s3_class(e, "tovrek_error_lonely")
  expect_identical(e$psu, as.character(s1$psu[1]))
  withr::with_options(list(survey.lonely.psu = "certainty"), {
    expect_s3_class(as_svydesign(one), "tovrek_svydesign")
  })
  s <- select_within(s1, pop$listing, by = "psu", size = 2)
  s$.weight[1] <- 2
  expect_error(as_svydesign(s), class = "tovrek_error_edited")
})

test_that("Brewer's approximation is refused with nonrespondents of a two-stage sample", {
  skip_if_not_installed("survey")
  pop <- twostage_population()
  set.seed(5)
  s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
  s <- select_within(s1, pop$listing, by = "psu", size = 2)
  r <- seq_len(nrow(s)) != 1
  e <- tryCatch(as_svydesign(s, respondents = r, variance = "brewer"), error = identity)
  expect_s3_class(e, "tovrek_error_variance")
  expect_match(conditionMessage(e), "no response phase")
  expect_s3_class(as_svydesign(s, variance = "brewer"), "survey.design")
})

test_that("nonrespondents in a two-stage sample: the two-phase variance is unbiased over response", {
  skip_if_not_installed("survey")
  pop <- twostage_population()
  set.seed(5)
  s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
  s <- select_within(s1, pop$listing, by = "psu", size = 2)
  n <- nrow(s)
  full <- survey::svytotal(~y, as_svydesign(s))
  all <- survey::svytotal(~y, as_svydesign(s, respondents = rep(TRUE, n)))
  expect_equal(survey::SE(all), survey::SE(full))
  # One response class (the default, the stage-one strata, crossed out by
  # classes = ~ k), m of n answering: every response pattern equally likely.
  s$k <- 1
  pats <- utils::combn(n, n - 2, simplify = FALSE)
  est <- t(vapply(pats, function(r) {
    tt <- survey::svytotal(~y, as_svydesign(s, respondents = seq_len(n) %in% r, classes = ~ k))
    c(coef(tt), survey::SE(tt)^2)
  }, c(0, 0)))
  # E[t] is the full sample's, E[v] its variance plus the response variance.
  expect_equal(mean(est[, 1]), unname(coef(full)))
  expect_equal(mean(est[, 2]), as.numeric(survey::SE(full)^2) + mean((est[, 1] - mean(est[, 1]))^2))
})

test_that("a listing in a database (SQLite) gives the sample of the data frame with the same key", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("dbplyr")
  pop <- twostage_population()
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "listing", pop$listing[sample(nrow(pop$listing)), ])
  tb <- dplyr::tbl(con, "listing")
  set.seed(5)
  s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
  sz <- c(`11` = 2, `12` = 3, `13` = 2, `15` = 2)
  set.seed(8)
  a <- select_within(s1, tb, by = "psu", size = sz, prob = ~ x, key = "id")
  after <- .Random.seed
  set.seed(8)
  b <- select_within(s1, pop$listing, by = "psu", size = sz, prob = ~ x, key = "id")
  expect_identical(.Random.seed, after)
  expect_identical(a$id, b$id)
  expect_identical(a$y, b$y)
  expect_identical(a$.pi, b$.pi)
  skip_if_not_installed("survey")
  expect_equal(survey::svytotal(~y, as_svydesign(a)), survey::svytotal(~y, as_svydesign(b)))
  expect_error(select_within(s1, tb, by = "psu", size = 2), class = "tovrek_error_key")
  # The temporary tables of the PSUs' and the units' keys are gone.
  expect_false(any(grepl("^tovrek_", DBI::dbListTables(con))))
})

test_that("without temporary tables, a listing in a database is read by IN lists in chunks", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("dbplyr")
  # More primary units than one IN list of 1,000 keys holds.
  psus <- data.frame(psu = 1:2400, mos = rep(1:4, 600))
  listing <- data.frame(psu = rep(psus$psu, 3), id = seq_len(3 * 2400))
  listing$x <- (listing$id %% 7) + 1
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "listing", listing)
  tb <- dplyr::tbl(con, "listing")
  set.seed(2)
  s1 <- select_sample(psus, 1200, prob = ~ mos)
  set.seed(3)
  a <- testthat::with_mocked_bindings(
    select_within(s1, tb, by = "psu", size = 2, prob = ~ x, key = "id"),
    key_table = function(...) NULL, .package = "tovrek")
  set.seed(3)
  b <- select_within(s1, listing, by = "psu", size = 2, prob = ~ x, key = "id")
  expect_identical(a$id, b$id)
  expect_identical(a$.pi, b$.pi)
})

test_that("a listing sorted by a numeric PSU key (found by binary search) draws as any other", {
  set.seed(4)
  psus <- data.frame(psu = c(2, 5, 9, 14, 20, 33), mos = c(3, 8, 2, 6, 4, 5))
  listing <- data.frame(psu = rep(psus$psu, c(7, 3, 5, 9, 2, 6)))
  listing$id <- seq_len(nrow(listing))
  s1 <- select_sample(psus, 4, prob = ~ mos)
  text <- listing
  text$psu <- sprintf("%02d", text$psu)
  s1t <- s1
  s1t$psu <- sprintf("%02d", s1t$psu)
  for (size in list(2, stats::setNames(c(3, 1, 2, 4, 2, 2), psus$psu))) {
    set.seed(6)
    a <- select_within(s1, listing, by = "psu", size = size, certainty = TRUE)
    set.seed(6)
    names(size) <- if (!is.null(names(size))) sprintf("%02d", as.numeric(names(size)))
    b <- select_within(s1t, text, by = "psu", size = size)
    expect_identical(a$id, b$id)
    expect_identical(a$.pi, b$.pi)
  }
})

test_that("replicate_totals() of two-stage replicates weighs by pi_I pi_k|I", {
  pop <- twostage_population()
  set.seed(5)
  s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
  r <- select_within(s1, pop$listing, by = "psu", size = 2, prob = ~ x, reps = 3)
  tot <- replicate_totals(r, ~ y)
  expect_equal(tot[, "y"], as.vector(tapply(r$y / (r$.pi_1 * r$.pi_2), r$.replicate, sum)))
  one <- select_within(s1, pop$listing, by = "psu", size = 2, prob = ~ x)
  expect_equal(unname(replicate_totals(one, "y")[1, 1]), sum(one$y * one$.weight))
})

test_that("summary() of a two-stage sample counts PSUs and units by stage-one stratum", {
  pop <- twostage_population()
  set.seed(5)
  s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
  s <- select_within(s1, pop$listing, by = "psu", size = 2)
  sm <- summary(s)$strata
  expect_identical(sm$stratum, c("a", "b"))
  expect_equal(sm$N, c(3, 1))
  expect_equal(sm$n, c(2, 1))
  expect_equal(sm$certain, c(0, 1))
  expect_equal(sm$units, c(4, 2))
  expect_output(print(s), "two-stage sample")
})

test_that("as_svrepdesign() of a two-stage sample: the exact form's bootstrap and the two-stage one", {
  skip_if_not_installed("survey")
  skip_if_not_installed("svrep")
  set.seed(3)
  psus <- data.frame(psu = 1:40, st = rep(c("a", "b"), 20), mos = rpois(40, 20) + 5)
  psus$mos[7] <- 400
  listing <- data.frame(psu = rep(psus$psu, psus$mos))
  listing$x <- rgamma(nrow(listing), 2) + 0.1
  listing$y <- listing$x * 3 + rnorm(nrow(listing)) + rep(rnorm(40, 0, 3), psus$mos)
  s1 <- select_sample(psus, c(a = 5, b = 5), prob = ~ mos, strata = ~ st)
  s <- select_within(s1, listing, by = "psu", size = 4, prob = ~ x)
  exact <- survey::svytotal(~y, as_svydesign(s))
  set.seed(1)
  for (v in c("exact", "approximate")) {
    r <- as_svrepdesign(s, replicates = 4000, variance = v)
    expect_match(r$tovrek$label, if (v == "exact") "two-stage" else "both stages")
    tt <- survey::svytotal(~y, r)
    expect_equal(coef(tt), coef(exact))
    # 4,000 replicates: a standard error within a few percent of the exact one.
    expect_equal(as.numeric(survey::SE(tt)), as.numeric(survey::SE(exact)),
                 tolerance = if (v == "exact") 0.06 else 0.25, info = v)
  }
  expect_error(as_svrepdesign(s, variance = "approximate", respondents = rep(TRUE, nrow(s))),
               class = "tovrek_error_variance")
})

test_that("a frame output of PSUs, tibbles and two key columns work as PSU samples and listings", {
  set.seed(1)
  areas <- data.frame(area = 1:30, zone = rep(1:3, 10), region = rep(c("e", "w"), 15),
                      dwellings = sample(5:20, 30, replace = TRUE))
  listing <- data.frame(area = rep(areas$area, areas$dwellings))
  listing$zone <- areas$zone[listing$area]
  listing$id <- seq_len(nrow(listing))
  set.seed(2)
  fo <- select_sample(areas, c(e = 3, w = 3), prob = ~ dwellings, strata = ~ region,
                      output = "frame")
  set.seed(2)
  s1 <- select_sample(areas, c(e = 3, w = 3), prob = ~ dwellings, strata = ~ region)
  set.seed(3)
  a <- select_within(fo, listing, by = "area", size = 2)
  set.seed(3)
  b <- select_within(s1, listing, by = "area", size = 2)
  expect_identical(a$id, b$id)
  expect_identical(nrow(a), 12L)
  skip_if_not_installed("tibble")
  set.seed(2)
  t1 <- select_sample(tibble::as_tibble(areas), c(e = 3, w = 3), prob = ~ dwellings,
                      strata = ~ region)
  set.seed(3)
  tb <- select_within(t1, tibble::as_tibble(listing), by = c("zone", "area"), size = 2)
  expect_s3_class(tb, "tbl_df")
  expect_identical(tb$id, b$id)
})

test_that("a stage-one stratum with one PSU drawn without certainty follows survey.lonely.psu", {
  skip_if_not_installed("survey")
  pop <- twostage_population()
  psus <- rbind(pop$psus, data.frame(psu = 16, st = "c", mos = 4))
  listing <- rbind(pop$listing[c("psu", "id", "y")], data.frame(psu = 16, id = 14:16, y = c(1, 2, 4)))
  set.seed(5)
  s1 <- select_sample(psus, c(a = 2, b = 1, c = 1), prob = ~ mos, strata = ~ st)
  # Stratum "c" has one PSU, taken whole: no lonely stratum.
  s <- select_within(s1, listing, by = "psu", size = 2)
  expect_s3_class(as_svydesign(s), "tovrek_svydesign")
  psus$st[4] <- "c"          # PSU 15 joins "c": one of two drawn there
  set.seed(5)
  s1 <- select_sample(psus, c(a = 2, c = 1), prob = ~ mos, strata = ~ st)
  s <- select_within(s1, listing, by = "psu", size = 2)
  e <- tryCatch(as_svydesign(s), error = identity)
  expect_s3_class(e, "tovrek_error_lonely")
  expect_identical(e$stratum, "c")
  v <- vapply(c("certainty", "average"), function(o) withr::with_options(
    list(survey.lonely.psu = o), as.numeric(survey::SE(survey::svytotal(~y, as_svydesign(s)))^2)), 0)
  # "average" adds the mean stage-one contribution of the others on top.
  expect_gt(v[["average"]], v[["certainty"]])
  withr::with_options(list(survey.lonely.psu = "adjust"),
                      expect_error(as_svydesign(s), class = "tovrek_error_lonely"))
})
