# A sample carries its design, not its frame: the design is of the sample's
# size, gives the exact pairs of the frame's design, survives saveRDS() into
# a session without the frame, and replicates share one plan per stratum.

design_frame <- function() {
  set.seed(31)
  x <- c(rlnorm(396, 1, 1.2), 400, 300, 0, 0)
  # Near-ties: values a few ulps apart.
  x[11:14] <- 2 * (1 + c(0, 1, 2, 3) * .Machine$double.eps)
  data.frame(id = 1:400, st = rep(c("a", "b", "c"), c(200, 150, 50)), x = x,
             big = seq_len(400) %in% c(7, 250), y = x * rgamma(400, 5, 1) + 1)
}

design_cases <- list(
  pps = list(size = c(a = 12, b = 8, c = 4)),
  level = list(size = c(a = 12, b = 8, c = 4), certainty = 0.4),
  take_all = list(size = c(a = 12, b = 8, c = 5), take_all = ~ big),
  fixed = list(size = c(a = 12, b = 8, c = 4), certainty = FALSE, cap = 20),
  conditional = list(size = c(a = 12, b = 8, c = 4), method = "conditional"),
  all_but_one = list(size = c(a = 12, b = 8, c = 47)),
  equal = list(size = c(a = 12, b = 8, c = 4), prob = NULL)
)

case_sample <- function(cs, f = design_frame(), ...) {
  if (!is.null(cs$cap)) f$x <- pmin(f$x, cs$cap)
  select_sample(f, cs$size, prob = if (!"prob" %in% names(cs)) "x", strata = "st",
                certainty = if (is.null(cs$certainty)) TRUE else cs$certainty,
                method = if (is.null(cs$method)) "auto" else cs$method,
                take_all = cs$take_all, ...)
}

test_that("the design holds nothing of the frame's length", {
  set.seed(30)
  big <- data.frame(st = rep(c("a", "b", "c"), each = 3000), x = rlnorm(9000, 1, 1.2))
  big$big <- seq_len(9000) %in% c(7, 4000)
  size <- c(a = 12, b = 8, c = 4)
  for (name in names(design_cases)) {
    cs <- design_cases[[name]]
    cs$size <- size
    set.seed(1)
    s <- case_sample(cs, big)
    d <- attr(s, "design")
    longest <- max(rapply(d, length, how = "unlist"))
    # The sample's rows, or a stratum's background of degrees 0..n_h.
    expect_lte(longest, max(nrow(s), max(d$n) + 1), label = name)
    for (gone in c("code", "pi", "certain", "measure", "take_all", "excluded"))
      expect_null(d[[gone]], label = paste(name, gone))
  }
  # Small strata keep their few units not drawn instead of their product.
  set.seed(1)
  d <- attr(case_sample(design_cases$pps), "design")
  expect_identical(lengths(lapply(d$pairs, `[[`, "others")),
                   c(200L, 150L, 50L) - c(12L, 8L, 4L) - c(0L, 0L, 2L))
})

test_that("the design's pairs are the frame design's exact joint probabilities", {
  f <- design_frame()
  for (name in setdiff(names(design_cases), "equal")) {
    cs <- design_cases[[name]]
    g <- f
    if (!is.null(cs$cap)) g$x <- pmin(g$x, cs$cap)
    set.seed(2)
    s <- case_sample(cs, g)
    w <- case_sample(cs, g, output = "frame")
    d <- attr(s, "design")
    for (h in seq_along(d$levels)) {
      u <- s$.unit[as.integer(s$.stratum) == h & !s$.certain]
      if (length(u) < 2) next
      # Sampford's design of the places left among the stratum's other
      # units, by the joint kernel with the frame itself as background.
      r <- which(g$st == d$levels[h])
      rest <- r[!w$.certain[r]]
      left <- length(u)
      J <- joint_inclusion_probabilities(g$x[rest], left, units = match(u, rest))
      expect_identical(tovrek:::design_pairs(d, u, h), J, label = paste(name, h))
      D <- tovrek:::design_pairs(d, u, h, dcheck = TRUE)
      expect_equal(D, 1 - outer(diag(J), diag(J)) / J, tolerance = 1e-13,
                   label = paste(name, h, "dcheck"))
      # A subset (the respondents): the others join the background.
      v <- u[-1]
      if (length(v) >= 2) {
        Jv <- joint_inclusion_probabilities(g$x[rest], left, units = match(v, rest))
        expect_equal(tovrek:::design_pairs(d, v, h), Jv, tolerance = 2e-15,
                     label = paste(name, h, "subset"))
      }
    }
  }
})

test_that("a sample saved and read in a fresh session without its frame gives the same SEs", {
  skip_if_not_installed("survey")
  dir <- tempfile("saved")
  dir.create(dir)
  want <- list()
  for (name in names(design_cases)) {
    set.seed(3)
    s <- case_sample(design_cases[[name]])
    # A nonrespondent in each of the two large strata.
    s$ans <- !(seq_len(nrow(s)) %in% (match(c("a", "b"), s$.stratum) + 1L))
    saveRDS(s, file.path(dir, paste0(name, ".rds")))
    est <- survey::svytotal(~y, as_svydesign(s))
    want[[name]] <- c(coef(est), survey::SE(est))
    if (name != "equal") {
      nr <- survey::svytotal(~y, as_svydesign(s, respondents = ~ans))
      want[[paste0(name, "_nr")]] <- c(coef(nr), survey::SE(nr))
    }
  }
  set.seed(4)
  r <- case_sample(design_cases$pps, reps = 3)
  saveRDS(r, file.path(dir, "reps.rds"))
  for (i in 1:3) {
    est <- survey::svytotal(~y, as_svydesign(r, replicate = i))
    want[[paste0("rep", i)]] <- c(coef(est), survey::SE(est))
  }
  script <- file.path(dir, "read.R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "suppressPackageStartupMessages(library(survey))",
    "got <- list()",
    "for (name in args[-1]) {",
    "  s <- readRDS(file.path(args[1], paste0(name, '.rds')))",
    "  est <- svytotal(~y, tovrek::as_svydesign(s))",
    "  got[[name]] <- c(coef(est), SE(est))",
    "  if (name != 'equal') {",
    "    nr <- svytotal(~y, tovrek::as_svydesign(s, respondents = ~ans))",
    "    got[[paste0(name, '_nr')]] <- c(coef(nr), SE(nr))",
    "  }",
    "}",
    "r <- readRDS(file.path(args[1], 'reps.rds'))",
    "for (i in 1:3) {",
    "  est <- svytotal(~y, tovrek::as_svydesign(r, replicate = i))",
    "  got[[paste0('rep', i)]] <- c(coef(est), SE(est))",
    "}",
    "saveRDS(got, file.path(args[1], 'got.rds'))"), script)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), shQuote(dir), names(design_cases)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  expect_identical(readRDS(file.path(dir, "got.rds")), want)
})

test_that("replicates build each stratum's plan once and read it", {
  f <- design_frame()
  size <- c(a = 12, b = 8, c = 4)
  for (reps in c(1L, 40L)) {
    before <- tovrek:::plan_counts$setups
    set.seed(5)
    s <- select_sample(f, size, prob = "x", strata = "st", method = "conditional", reps = reps)
    # One conditional set-up per stratum, whatever the number of replicates.
    expect_identical(tovrek:::plan_counts$setups - before, 3L, label = paste(reps))
  }
  # The replicates' design: one pool per stratum, shared, and the rows'
  # figures; a replicate taken out is a sample of its own size.
  d <- attr(s, "design")
  expect_length(d$pairs, 3L)
  expect_identical(lengths(d$sampled[c("code", "pi", "certain", "measure")]),
                   rep(nrow(s), 4L), ignore_attr = TRUE)
  one <- tovrek:::pick_replicate(s, 7, NULL)
  expect_identical(attr(one, "design")$units, s$.unit[s$.replicate == 7])
  expect_identical(attr(one, "design")$sampled$pi, s$.pi[s$.replicate == 7])
})

test_that("n is the sample size, never na, and giving it twice is refused", {
  f <- design_frame()
  size <- c(a = 12, b = 8, c = 4)
  cases <- list(
    list(quote(select_sample(f, n = 7)), quote(select_sample(f, 7))),
    list(quote(select_sample(f, n = 7, prob = "x")), quote(select_sample(f, 7, prob = "x"))),
    list(quote(select_sample(f, n = size, prob = ~x, strata = ~st)),
         quote(select_sample(f, size, prob = ~x, strata = ~st))),
    list(quote(select_sample(f, prob = "x", n = size, strata = "st", key = "id")),
         quote(select_sample(f, size, prob = "x", strata = "st", key = "id")))
  )
  for (cs in cases) {
    set.seed(6)
    a <- eval(cs[[1]])
    set.seed(6)
    expect_identical(a, eval(cs[[2]]), label = deparse(cs[[1]]))
  }
  # With a missing measure, n = is not taken for na = "exclude".
  g <- transform(f, x = replace(x, 3, NA))
  expect_error(select_sample(g, n = 5, prob = "x"), class = "tovrek_error_column")
  refused <- list(
    list(quote(select_sample(f, 5, n = 5)), "size", "as size or as n, not both"),
    list(quote(select_sample(f, size = 5, n = 6)), "size", "as size or as n, not both"),
    list(quote(select_sample(f, n = 5, rate = 0.1)), "size", "either n or rate"),
    list(quote(select_sample(f, n = 5, strata = "st")), "size", "with strata, n must name"),
    list(quote(select_sample(f, n = c(a = 1, b = 2), strata = "st")), "size",
         "n names no size for stratum \"c\""),
    list(quote(select_sample(f, n = 500)), "size", "larger")
  )
  set.seed(7)
  seed <- .Random.seed
  for (cs in refused) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, paste0("tovrek_error_", cs[[2]]))
    expect_match(conditionMessage(e), cs[[3]], label = deparse(cs[[1]]))
    expect_identical(e$call[[1]], quote(select_sample))
    expect_identical(.Random.seed, seed)
  }
})
