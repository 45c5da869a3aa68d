# select_sample()'s options: rates, take-all units, a certainty threshold,
# the whole frame as output, rows without a measure left out, strata as a
# vector, and the draws going through the kernels unchanged.

opt_frame <- data.frame(
  st = rep(c("a", "b", "c", "d"), c(10, 20, 30, 40)),
  x = c(50, 20, rep(1, 8), 1:20, rep(c(1, 2, 3), 10), c(30, rep(1, 39))),
  big = c(TRUE, rep(FALSE, 9), rep(FALSE, 19), TRUE, rep(FALSE, 70))
)

quietly <- function(expr)
  withCallingHandlers(expr, tovrek_warning_empty_stratum = function(w) invokeRestart("muffleWarning"))

# Repeated capping at a level, written out unit by unit as a reference.
capped_reference <- function(x, n, level) {
  pik <- numeric(length(x))
  free <- x > 0
  left <- n
  repeat {
    p <- ifelse(free, left * x / sum(x[free]), 0)
    hit <- free & p >= level
    if (!any(hit) || left == 0) break
    pik[hit] <- 1
    free[hit] <- FALSE
    left <- left - sum(hit)
  }
  pik[free] <- p[free]
  pik
}

test_that("a rate gives each stratum rate * N_h rounded up", {
  f <- opt_frame
  cases <- list(
    list(0.1, c(1, 2, 3, 4)),                        # 0.1 * 30 is 3, not 4
    list(0.25, c(3, 5, 8, 10)),                      # 2.5 and 7.5 round up
    list(1 / 3, c(4, 7, 10, 14)),                    # 1/3 * 30 is 10
    list(c(d = 0.05, c = 1, a = 0.5, b = 0.01), c(5, 1, 30, 2)),
    list(c(a = 0, b = 0.5, c = 0.5, d = 0.5), c(0, 10, 15, 20))
  )
  for (cs in cases) {
    set.seed(1)
    s <- quietly(select_sample(f, rate = cs[[1]], strata = "st"))
    expect_identical(unname(attr(s, "design")$n), as.integer(cs[[2]]), info = deparse(cs[[1]]))
    expect_identical(as.vector(table(factor(s$.stratum, levels = c("a", "b", "c", "d")))),
                     as.integer(cs[[2]]))
  }
  # The same draw as the sizes it stands for.
  set.seed(2)
  a <- select_sample(f, rate = 0.25, prob = "x", strata = "st")
  set.seed(2)
  expect_identical(select_sample(f, c(a = 3, b = 5, c = 8, d = 10), prob = "x", strata = "st"), a)
  expect_identical(nrow(select_sample(f, rate = 0.07)), 7L)
})

test_that("take_all units are in the sample with pi 1 and count in their stratum's size", {
  f <- opt_frame
  size <- c(a = 3, b = 4, c = 5, d = 4)
  ways <- list(~ big, "big", f$big, ~ x >= 20 & st %in% c("a", "b"))
  ref <- NULL
  for (prob in list(NULL, "x")) for (k in seq_along(ways)) {
    label <- paste(deparse(prob), k)
    set.seed(6)
    s <- select_sample(f, size, prob = prob, strata = "st", take_all = ways[[k]])
    d <- frame_figures(f, size, prob = prob, strata = "st", take_all = ways[[k]])
    forced <- if (k < 4) f$big else f$x >= 20 & f$st %in% c("a", "b")
    expect_true(all(which(forced) %in% s$.unit), info = label)
    expect_identical(as.vector(table(s$.stratum)), as.integer(size), info = label)
    expect_true(all(d$pi[forced] == 1) && all(d$certain[forced]), info = label)
    # The others: the design of the places left among them.
    for (h in names(size)) {
      r <- which(f$st == h)
      other <- r[!forced[r]]
      left <- size[[h]] - sum(forced[r])
      want <- if (is.null(prob)) rep(left / length(other), length(other))
        else inclusion_probabilities(f$x[other], left, certainty = TRUE)
      expect_equal(d$pi[other], want, tolerance = 1e-15, info = paste(label, h))
      expect_identical(d$certain[other], want == 1, info = paste(label, h))
    }
  }
  # A stratum of equal probabilities whose take_all units leave no choice.
  s <- select_sample(f, c(a = 10, b = 1, c = 1, d = 1), strata = "st", take_all = ~ big)
  expect_true(all(frame_figures(f, c(a = 10, b = 1, c = 1, d = 1), strata = "st",
                                take_all = ~ big)$certain[f$st == "a"]))
})

test_that("a certainty level takes every unit whose pi reaches it, again and again", {
  f <- opt_frame
  size <- c(a = 3, b = 4, c = 5, d = 4)
  for (level in c(1, 0.9, 0.5, 0.35)) {
    set.seed(3)
    s <- select_sample(f, size, prob = "x", strata = "st", certainty = level)
    d <- frame_figures(f, size, prob = "x", strata = "st", certainty = level)
    for (h in names(size)) {
      r <- which(f$st == h)
      want <- capped_reference(f$x[r], size[[h]], level)
      expect_equal(d$pi[r], want, tolerance = 1e-14, info = paste(level, h))
      expect_identical(d$certain[r], want == 1, info = paste(level, h))
      expect_true(all(d$pi[r][!d$certain[r]] < level))
    }
    expect_true(all(which(d$certain) %in% s$.unit))
    if (level == 1) {
      set.seed(3)
      expect_identical(select_sample(f, size, prob = "x", strata = "st"), s)
    }
  }
  # In a: 50 and 20 of 78 give 1.92 and 0.77 at size 3; the 20 is certain
  # only at a level of 0.77 or less, and then the rest shares one place.
  s <- select_sample(f, size, prob = "x", strata = "st", certainty = 0.75)
  expect_identical(frame_figures(f, size, prob = "x", strata = "st", certainty = 0.75)$pi[1:3],
                   c(1, 1, 1 / 8))
  # A level that asks for more units than the size is refused.
  e <- tryCatch(select_sample(f, c(a = 1, b = 1, c = 1, d = 1), prob = "x", strata = "st",
                              certainty = 0.01), error = identity)
  expect_s3_class(e, "tovrek_error_certainty")
  expect_match(conditionMessage(e), "stratum \"a\": 10 units reach pi >= 0.01, more than the 1")
  expect_identical(e$stratum, "a")
})

test_that("output = \"frame\" returns every row with the same draw and the design", {
  f <- opt_frame
  size <- c(a = 3, b = 4, c = 5, d = 4)
  for (prob in list(NULL, "x")) {
    set.seed(8)
    s <- select_sample(f, size, prob = prob, strata = "st", take_all = ~ big)
    set.seed(8)
    w <- select_sample(f, size, prob = prob, strata = "st", take_all = ~ big, output = "frame")
    d <- attr(w, "design")
    expect_identical(nrow(w), nrow(f))
    expect_identical(structure(w[names(f)], class = "data.frame"), f)
    expect_identical(w$.unit, seq_len(nrow(f)))
    expect_identical(which(w$.selected), sort(s$.unit))
    expect_identical(d$units, s$.unit)
    expect_identical(w$.pi[d$units], tovrek:::design_units(d, d$units)$pi)
    expect_identical(w$.weight, 1 / w$.pi)
    expect_identical(w$.certain[d$units], tovrek:::design_units(d, d$units)$certain)
    expect_identical(as.character(w$.stratum), f$st)
    # Its selected rows are the sample, with the design kept.
    got <- w[w$.selected, ]
    expect_s3_class(got, "tovrek_sample")
    expect_identical(sort(got$.unit), sort(s$.unit))
    expect_identical(got[order(match(got$.unit, s$.unit)), names(s)], s[names(s)],
                     ignore_attr = TRUE)
    expect_identical(tovrek:::sample_rows(w), s)
    expect_output(print(w), "<tovrek frame> 16 of 100 units selected")
    expect_output(print(got), "<tovrek sample> 16 of 100 units")
  }
  skip_if_not_installed("survey")
  # The fixture has strata with a single unit drawn without certainty.
  old <- options(survey.lonely.psu = "certainty")
  on.exit(options(old), add = TRUE)
  f$y <- seq_len(nrow(f)) %% 7
  set.seed(8)
  s <- select_sample(f, size, prob = "x", strata = "st")
  set.seed(8)
  w <- select_sample(f, size, prob = "x", strata = "st", output = "frame")
  a <- survey::svytotal(~y, as_svydesign(s))
  b <- survey::svytotal(~y, as_svydesign(w[w$.selected, ]))
  expect_equal(coef(b), coef(a))
  expect_equal(survey::SE(b), survey::SE(a))
})

test_that("na = \"exclude\" leaves rows without a measure out of the frame, never drawn", {
  f <- transform(opt_frame, x = replace(x, c(2, 5, 40, 41), c(NA, NaN, NA, NA)))
  keep <- !is.na(f$x)
  size <- c(a = 3, b = 4, c = 5, d = 4)
  expect_error(select_sample(f, size, prob = "x", strata = "st"), "missing.*row 2",
               class = "tovrek_error_column")
  for (seed in 1:40) {
    set.seed(seed)
    expect_warning(s <- select_sample(f, size, prob = "x", strata = "st", na = "exclude"),
                   "left out 4 rows .*\"x\" is missing: 2 in \"a\", 2 in \"c\"$",
                   class = "tovrek_warning_excluded")
    expect_false(any(s$.unit %in% which(!keep)))
    # The same draw as from the frame without those rows.
    set.seed(seed)
    plain <- select_sample(f[keep, ], size, prob = "x", strata = "st")
    expect_identical(s$.unit, which(keep)[plain$.unit])
    expect_identical(s$.pi, plain$.pi)
  }
  d <- frame_figures(f, size, prob = "x", strata = "st", na = "exclude")
  expect_identical(d$excluded, !keep)
  expect_identical(d$N, c(a = 8L, b = 20L, c = 28L, d = 40L))
  expect_identical(d$pi[!keep], numeric(4))
  w <- suppressWarnings(select_sample(f, size, prob = "x", strata = "st", na = "exclude",
                                      output = "frame"))
  expect_false(any(w$.selected[!keep]))
  expect_identical(w$.pi[!keep], numeric(4))
  # Without strata, or with one left, the same.
  for (st in list(NULL, ~ one)) {
    set.seed(9)
    s1 <- suppressWarnings(select_sample(transform(f, one = 1), if (is.null(st)) 6 else c(`1` = 6),
                                         prob = "x", strata = st, na = "exclude"))
    set.seed(9)
    s2 <- select_sample(f[keep, ], 6, prob = "x")
    expect_identical(s1$.unit, which(keep)[s2$.unit])
    expect_identical(unname(attr(s1, "design")$N), 96L)
  }
  # A stratum left without rows needs no size.
  g <- transform(f, st = replace(st, c(2, 5), "e"))
  expect_warning(s <- select_sample(g, size, prob = "x", strata = "st", na = "exclude"),
                 "2 in \"e\"")
  expect_identical(levels(s$.stratum), c("a", "b", "c", "d"))
})

test_that("strata can be a vector, and prob = ~ x + y is refused", {
  f <- opt_frame
  size <- c(a = 3, b = 4, c = 5, d = 4)
  set.seed(5)
  a <- select_sample(f, size, prob = "x", strata = "st")
  for (v in list(f$st, factor(f$st), as.character(f$st))) {
    set.seed(5)
    b <- select_sample(f, size, prob = "x", strata = v)
    expect_identical(b$.unit, a$.unit)
    expect_identical(b$.pi, a$.pi)
  }
  f$y <- f$x * 2
  e <- tryCatch(select_sample(f, 3, prob = ~ x + y), error = identity)
  expect_s3_class(e, "tovrek_error_column")
  expect_match(conditionMessage(e), "ambiguous.*I\\(x \\+ y\\)")
  set.seed(5)
  s <- select_sample(f, 3, prob = ~ I(x + y))
  set.seed(5)
  expect_identical(s$.unit, select_sample(f, 3, prob = f$x * 3)$.unit)
})

test_that("a stratum of size 0 is warned about", {
  f <- opt_frame
  expect_warning(select_sample(f, c(a = 0, b = 1, c = 1, d = 1), strata = "st"),
                 "stratum \"a\" has size 0: its 10 units are not represented",
                 class = "tovrek_warning_empty_stratum")
  expect_warning(select_sample(f, c(a = 0, b = 0, c = 1, d = 1), strata = "st"),
                 "2 strata have size 0 .*30 units")
  # A size 0 for a label without units is no loss.
  expect_silent(select_sample(f, c(a = 1, b = 1, c = 1, d = 1, e = 0), strata = "st"))
})

test_that("the strata are drawn as the public draw would draw them, for the same seed", {
  f <- opt_frame
  size <- c(a = 3, b = 4, c = 5, d = 4)
  # Each stratum in turn: its certainty units, then draw_sample() on the rest.
  replay <- function(prob, method, certainty) {
    unlist(lapply(names(size), function(h) {
      r <- which(f$st == h)
      if (is.null(prob)) return(r[sort(draw_sample(length(r), size[[h]]))])
      x <- f[[prob]][r]
      pik <- inclusion_probabilities(x, size[[h]], certainty = certainty)
      cert <- which(pik == 1)
      rest <- if (certainty) which(pik > 0 & pik < 1) else seq_along(x)
      left <- size[[h]] - length(cert)
      r[sort(c(cert, if (left) rest[draw_sample(length(rest), left, x[rest], method = method)]))]
    }))
  }
  g <- transform(f, x = x + 30)     # no certainty units: certainty = FALSE works too
  for (method in c("auto", "rejective", "conditional")) for (seed in 1:3) {
    for (cs in list(list("x", TRUE), list(NULL, TRUE), list("x", FALSE))) {
      if (!cs[[2]]) f <- g
      set.seed(seed)
      want <- replay(cs[[1]], method, cs[[2]])
      set.seed(seed)
      got <- select_sample(f, size, prob = cs[[1]], strata = "st", method = method,
                           certainty = cs[[2]])$.unit
      expect_identical(got, want, info = paste(method, seed, deparse(cs)))
      f <- opt_frame
    }
  }
})

test_that("inclusion frequencies match the probabilities with take_all and a level", {
  f <- opt_frame[opt_frame$st %in% c("a", "b"), ]
  size <- c(a = 4, b = 5)
  set.seed(21)
  one <- function() select_sample(f, size, prob = "x", strata = "st", take_all = ~ big,
                                  certainty = 0.6, output = "frame")
  pik <- one()$.pi
  reps <- 2000
  hits <- rowSums(vapply(seq_len(reps), function(i) one()$.selected, logical(nrow(f))))
  se <- sqrt(pik * (1 - pik) / reps)
  z <- ifelse(se > 0, (hits / reps - pik) / pmax(se, 1e-300), hits / reps - pik)
  expect_lt(max(abs(z)), 4.5)
  expect_true(any(pik == 1 & !f$big))     # the level took some units itself
})

test_that("bad options are refused before anything is drawn", {
  f <- opt_frame
  f$lab <- letters[seq_len(nrow(f)) %% 26 + 1]
  size <- c(a = 3, b = 4, c = 5, d = 4)
  cases <- list(
    list(quote(select_sample(f, 3, rate = 0.1)), "size", "either size or rate"),
    list(quote(select_sample(f, rate = 1.5)), "size", "from 0 to 1"),
    list(quote(select_sample(f, rate = -0.1)), "size", "from 0 to 1"),
    list(quote(select_sample(f, rate = "a")), "size", "from 0 to 1"),
    list(quote(select_sample(f, rate = c(0.1, 0.2), strata = "st")), "size", "named vector"),
    list(quote(select_sample(f, rate = c(a = 0.1, b = 0.2), strata = "st")), "size",
         "no rate for stratum \"c\""),
    list(quote(select_sample(f, rate = c(a = .1, b = .1, c = .1, d = .1, e = .1), strata = "st")),
         "size", "\"e\", which has no units"),
    list(quote(select_sample(f, size, strata = "st", take_all = "lab")), "column",
         "TRUE or FALSE"),
    list(quote(select_sample(f, size, strata = "st", take_all = ~ xx)), "column", "xx"),
    list(quote(select_sample(f, size, strata = "st", take_all = c(TRUE, FALSE))), "column",
         "2 values for a frame of 100"),
    list(quote(select_sample(f, size, strata = "st", take_all = replace(f$big, 3, NA))),
         "column", "missing in row 3"),
    list(quote(select_sample(f, c(a = 0, b = 1, c = 1, d = 1), strata = "st", take_all = "big")),
         "size", "stratum \"a\" has 1 take_all units, more than its size 0", stratum = "a"),
    list(quote(select_sample(transform(f, x = replace(x, 11:29, 0)), size, prob = "x",
                             strata = "st", take_all = "big")), "size",
         "stratum \"b\" has 0 units .* besides its take_all units"),
    list(quote(select_sample(f, size, certainty = 0)), "argument", "certainty must be"),
    list(quote(select_sample(f, size, certainty = 1.5)), "argument", "certainty must be"),
    list(quote(select_sample(f, size, certainty = "yes")), "argument", "certainty must be"),
    list(quote(select_sample(f, size, strata = "st", output = "rows")), "argument",
         "output must be one of"),
    list(quote(select_sample(f, size, strata = "st", na = "omit")), "argument", "na must be one of"),
    list(quote(select_sample(f, size, strata = f$st[-1])), "strata", "vector of nrow"),
    list(quote(select_sample(f, 3, prob = ~ x:big)), "column", "ambiguous"),
    list(quote(select_sample(f, data.frame(label = names(size), k = 1:4, j = 1:4), strata = "st")),
         "size", "column \"n\""),
    list(quote(select_sample(f, data.frame(a = names(size), b = names(size), n = 1:4),
                             strata = "st")), "size", "column \"st\""),
    list(quote(select_sample(transform(f, x = NA), 3, prob = "x", na = "exclude")), "column",
         "every size measure"),
    list(quote(select_sample(transform(f, .selected = 1), 3)), "column", "\\.selected")
  )
  expect_refusals(cases)
})
