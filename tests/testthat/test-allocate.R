# Allocation of a total size to strata, checked against tables worked out by
# hand on one frame of four strata of 10, 20, 30 and 40 units.

alloc_frame <- data.frame(
  st = rep(c("a", "b", "c", "d"), c(10, 20, 30, 40)),
  y = c(rep(c(0, 2), 5), rep(5, 20), rep(c(1, 4, 7), 10), rep(c(0, 0, 0, 8), 10)),
  x = c(1000, rep(1, 9), rep(1, 20), rep(2, 30), rep(1, 40))
)

test_that("allocations match the tables worked out by hand and add up to n", {
  f <- alloc_frame
  # Neyman from the variable: S_h is the standard deviation within h.
  S <- c(a = sd(rep(c(0, 2), 5)), b = 0, c = sd(rep(c(1, 4, 7), 10)),
         d = sd(rep(c(0, 0, 0, 8), 10)))
  ney <- 20 * c(10, 20, 30, 40) * S / sum(c(10, 20, 30, 40) * S)
  cases <- list(
    # shares 2, 4, 6, 8: no rounding
    list(args = list(20), n = c(2, 4, 6, 8), share = c(2, 4, 6, 8)),
    # shares 2.5, 5, 7.5, 10: one unit left, tied remainders go to the first stratum
    list(args = list(25), n = c(3, 5, 7, 10), share = c(2.5, 5, 7.5, 10)),
    # sd given: N S = 40, 20, 60, 20 of 140
    list(args = list(28, method = "neyman", sd = c(a = 4, b = 1, c = 2, d = 0.5)),
         n = c(8, 4, 12, 4), share = c(8, 4, 12, 4)),
    # 30 units: shares 8.57, 4.29, 12.86, 4.29; the two largest remainders c, a
    list(args = list(30, method = "neyman", sd = c(d = 0.5, c = 2, b = 1, a = 4)),
         n = c(9, 4, 13, 4), share = c(40, 20, 60, 20) * 30 / 140),
    # N S / sqrt(cost) = 40/2, 20/1, 60/3, 20/1: equal
    list(args = list(20, method = "optimal", sd = c(a = 4, b = 1, c = 2, d = 0.5),
                     cost = c(a = 4, b = 1, c = 9, d = 1)),
         n = c(5, 5, 5, 5), share = c(5, 5, 5, 5)),
    # b has no spread and a's share, 0.89, is below 1: both get their
    # minimum, c and d share 18 by N S
    list(args = list(20, method = "neyman", variable = "y"),
         n = NULL, share = NULL, neyman = TRUE),
    # min = 3 lifts a from 2; 17 over 20, 30, 40: 3.78, 5.67, 7.56 -> 4, 6, 7
    list(args = list(20, min = 3), n = c(3, 4, 6, 7),
         share = c(3, 17 * c(20, 30, 40) / 90), bound = c("min", NA, NA, NA)),
    # a would take 18.3 of 20 (N S = 1000 of 1090): capped at its 10 units,
    # then 10 over 20, 30, 40: 2.22, 3.33, 4.44 -> 2, 3, 5
    list(args = list(20, method = "neyman", sd = c(a = 100, b = 1, c = 1, d = 1)),
         n = c(10, 2, 3, 5), share = c(10, 10 * c(20, 30, 40) / 90), bound = c("N", NA, NA, NA)),
    # max for d only: 15 over 10, 20, 30 = 2.5, 5, 7.5, the tie to a
    list(args = list(20, max = c(d = 5)), n = c(3, 5, 7, 5), share = c(2.5, 5, 7.5, 5),
         bound = c(NA, NA, NA, "max")),
    # equal: 22 / 4 = 5.5 each, the two first strata get the odd units
    list(args = list(22, method = "equal"), n = c(6, 6, 5, 5), share = rep(5.5, 4)),
    # min and max per stratum together, named in any order: 5, 10, 15, 20
    # puts a below 9 and c above 10; 31 over b and d: 10.33, 20.67
    list(args = list(50, min = c(d = 2, a = 9), max = c(c = 10)), n = c(9, 10, 10, 21),
         share = c(9, 31 * 20 / 60, 10, 31 * 40 / 60), bound = c("min", NA, "max", NA))
  )
  for (cs in cases) {
    label <- deparse(cs$args)
    a <- allow_single(do.call(allocate, c(list(f), cs$args[1], list(strata = "st"), cs$args[-1])))
    expect_identical(names(a)[1:6], c("st", "N", "n", "share", "certain", "bound"), info = label)
    expect_identical(a$st, c("a", "b", "c", "d"), info = label)
    expect_identical(a$N, c(10L, 20L, 30L, 40L), info = label)
    expect_identical(sum(a$n), as.integer(cs$args[[1]]), info = label)
    expect_true(all(abs(a$n - a$share) < 1), info = label)
    if (isTRUE(cs$neyman)) {
      expect_equal(a$S, unname(S), tolerance = 1e-14)
      expect_lt(19 * ney[[1]] / 20, 1)
      expect_identical(a$n[1:2], c(1L, 1L))
      expect_identical(a$bound, c("min", "min", NA, NA))
      expect_equal(a$share[3:4], unname(18 * ney[3:4] / sum(ney[3:4])), tolerance = 1e-14)
      next
    }
    expect_identical(a$n, as.integer(cs$n), info = label)
    expect_equal(a$share, cs$share, tolerance = 1e-14, info = label)
    if (!is.null(cs$bound)) expect_identical(a$bound, cs$bound, info = label)
  }
})

test_that("certainty units are counted first in their stratum's size", {
  f <- alloc_frame
  # a's unit of measure 1000 is certain at any size of a: the other 19
  # units go over 9, 20, 30, 40 units (99): a = 1 + 1.73, b 3.84, c 5.76, d 7.68.
  a <- allocate(f, 20, "st", prob = "x")
  expect_identical(a$certain, c(1L, 0L, 0L, 0L))
  expect_equal(a$share, c(1 + 19 * 9 / 99, 19 * c(20, 30, 40) / 99), tolerance = 1e-14)
  expect_identical(a$n, c(3L, 4L, 6L, 7L))
  # Without certainty, or with no size measures, nothing is counted.
  for (args in list(list(certainty = FALSE, prob = "x"), list())) {
    b <- do.call(allocate, c(list(f, 20, "st"), args))
    expect_identical(b$certain, integer(4))
    expect_identical(b$n, c(2L, 4L, 6L, 8L))
  }
  # The counts are those select_sample() takes.
  set.seed(1)
  s <- select_sample(f, a, prob = "x", strata = "st")
  expect_identical(as.vector(tapply(s$.certain, s$.stratum, sum)), a$certain)
  # A threshold below 1 counts more units: three of c's units of measure 10
  # beside 27 of 2 have pi = 6 * 10 / 84 = 0.71 at a size of 6.
  g <- transform(f, x = replace(x, 41:43, 10))
  expect_identical(allocate(g, 20, "st", prob = "x")$certain, c(1L, 0L, 0L, 0L))
  t <- allocate(g, 20, "st", prob = "x", certainty = 0.7)
  expect_identical(t$certain, c(1L, 0L, 3L, 0L))
  expect_identical(sum(t$n), 20L)
  set.seed(4)
  s <- select_sample(g, t, prob = "x", strata = "st", certainty = 0.7)
  expect_identical(as.vector(tapply(s$.certain, s$.stratum, sum)), t$certain)
})

test_that("select_sample draws the allocated sizes, the table read by column name", {
  f <- alloc_frame
  a <- allow_single(allocate(f, 24, "st", method = "neyman", variable = ~y))
  ref <- { set.seed(2); select_sample(f, a, strata = "st") }
  expect_identical(as.vector(table(ref$.stratum)), a$n)
  expect_identical(attr(ref, "design")$n, setNames(a$n, a$st))
  tables <- list(
    a[, c("n", "st")],                                    # the issue's reversed columns
    data.frame(size = a$n, stratum = a$st),
    data.frame(n = rev(a$n), label = rev(a$st)),          # the one other column
    data.frame(st = factor(a$st), N = a$N, n = a$n)       # labels as a factor
  )
  for (k in seq_along(tables)) {
    set.seed(2)
    s <- select_sample(f, tables[[k]], strata = "st")
    expect_identical(s$.unit, ref$.unit, info = k)
  }
  # Crossed strata: the table of allocate(), or the variables' own columns.
  g <- transform(f, half = rep(c("x", "y"), 50))
  a2 <- allow_single(allocate(g, 16, ~ st + half))
  expect_identical(names(a2)[1], "stratum")
  expect_identical(a2$stratum, c("a:x", "a:y", "b:x", "b:y", "c:x", "c:y", "d:x", "d:y"))
  set.seed(3)
  s2 <- select_sample(g, a2, strata = ~ st + half)
  tab <- data.frame(half = sub(".*:", "", a2$stratum), st = sub(":.*", "", a2$stratum), n = a2$n)
  set.seed(3)
  expect_identical(select_sample(g, tab, strata = ~ st + half)$.unit, s2$.unit)
  # A strata vector gives a "stratum" column, and so does a strata column
  # named like one of the table's own.
  expect_identical(names(allow_single(allocate(f, 8, f$st)))[1], "stratum")
  g <- transform(f, n = st)
  a3 <- allocate(g, 20, "n")
  expect_identical(names(a3)[1:3], c("stratum", "N", "n"))
  set.seed(2)
  expect_identical(as.vector(table(select_sample(g, a3, strata = "n")$.stratum)), a3$n)
})

test_that("infeasible or malformed requests are refused with classed errors that say why", {
  f <- alloc_frame
  z <- transform(f, x = replace(x, 11:28, 0))        # b keeps 2 units of positive measure
  cases <- list(
    list(quote(allocate(f, 101, "st")), "allocation", "n = 101 is more than .* 100 units"),
    list(quote(allocate(f, 3, "st")), "allocation", "less than the 4 units that min"),
    list(quote(allocate(f, 30, "st", min = 8)), "allocation", "less than the 32 units"),
    list(quote(allocate(f, 60, "st", max = 15)), "allocation", "55 units in all within max"),
    list(quote(allocate(z, 99, "st", prob = "x")), "allocation", "positive measure"),
    list(quote(allocate(f, 20, "st", min = c(a = 5), max = c(a = 4))), "allocation",
         "\"a\" has min 5 above its max 4"),
    list(quote(allocate(f, 2.5, "st")), "argument", "whole number"),
    list(quote(allocate(f, c(10, 20), "st")), "argument", "one whole number"),
    list(quote(allocate(f, strata = "st")), "argument", "\"n\" is missing"),
    list(quote(allocate(f, 10)), "argument", "\"strata\" is missing"),
    list(quote(allocate(f, 10, NULL)), "strata", "NULL"),
    list(quote(allocate(f, 10, "st", method = "cube")), "argument", "method must be one of"),
    list(quote(allocate(f, 10, "st", method = "neyman")), "argument", "variable .* or sd"),
    list(quote(allocate(f, 10, "st", method = "neyman", variable = "y", sd = 1)), "argument",
         "either variable"),
    list(quote(allocate(f, 10, "st", variable = "y")), "argument", "variable and sd are for"),
    list(quote(allocate(f, 10, "st", method = "optimal", sd = 1)), "argument", "needs cost"),
    list(quote(allocate(f, 10, "st", cost = 2)), "argument", "cost is for"),
    list(quote(allocate(f, 10, "st", method = "neyman", sd = c(a = 1, b = 2))), "argument",
         "no value for stratum \"c\""),
    list(quote(allocate(f, 10, "st", method = "neyman", sd = c(a = 1, b = 2, c = 1, d = 1, e = 1))),
         "argument", "stratum \"e\", which is not one"),
    list(quote(allocate(f, 10, "st", method = "neyman", sd = -1)), "argument", "0 or more"),
    list(quote(allocate(f, 10, "st", min = 1.5)), "argument", "whole numbers"),
    list(quote(allocate(f, 10, "st", method = "optimal", sd = 1, cost = c(a = 0, b = 1, c = 1, d = 1))),
         "argument", "positive"),
    list(quote(allocate(f, 10, "st", method = "neyman", variable = "yy")), "column", "no column"),
    list(quote(allocate(transform(f, y = replace(y, 7, NA)), 10, "st", method = "neyman",
                        variable = "y")), "column", "row 7"),
    list(quote(allocate(f, 10, "st", prob = "w")), "column", "no column \"w\""),
    list(quote(allocate(f, 10, "st", certainty = 2)), "argument", "certainty"),
    list(quote(allocate(1:3, 10, "st")), "frame", "data frame")
  )
  expect_refusals(cases)
})

test_that("a stratum without spread gets only its minimum", {
  # Only d has spread: it takes everything beyond the minima, up to its 40 units.
  f <- alloc_frame
  sd0 <- c(a = 0, b = 0, c = 0, d = 1)
  a <- allow_single(allocate(f, 43, "st", method = "neyman", sd = sd0))
  expect_identical(a$n, c(1L, 1L, 1L, 40L))
  expect_identical(a$bound, c("min", "min", "min", "N"))
  # Once d is full, Neyman's rule gives the rest to no stratum.
  expect_error(allocate(f, 44, "st", method = "neyman", sd = sd0),
               "at most 43 units.*no spread", class = "tovrek_error_allocation")
})

test_that("rows without a size measure can be left out of the allocation", {
  f <- transform(alloc_frame, x = replace(x, c(2, 3, 50), NA))
  expect_error(allocate(f, 20, "st", prob = "x"), class = "tovrek_error_column")
  expect_warning(a <- allow_single(allocate(f, 20, "st", prob = "x", na = "exclude")),
                 "left out 3 rows .*2 in \"a\", 1 in \"c\"", class = "tovrek_warning_excluded")
  expect_identical(a$N, c(8L, 20L, 29L, 40L))
})

test_that("equal remainders go to the first stratum whatever the rounding noise", {
  # 10 over 10, 100, 190 units: 1/3, 10/3, 19/3, remainders 1/3 each but
  # for their last bits.
  f <- data.frame(st = rep(c("a", "b", "c"), c(10, 100, 190)))
  a <- allocate(f, 10, "st", min = 0)
  expect_identical(a$n, c(1L, 3L, 6L))
  # Ties in any order of the strata, and shares a few ulps apart.
  g <- data.frame(st = rep(c("a", "b", "c"), c(190, 100, 10)))
  expect_identical(allocate(g, 10, "st", min = 0)$n, c(7L, 3L, 0L))
  h <- data.frame(st = rep(c("a", "b", "c"), c(70, 70, 70)))
  b <- allocate(h, 10, "st", method = "neyman", sd = c(a = 1, b = 1 + 4e-16, c = 1 - 4e-16),
                min = 0)
  expect_identical(b$n, c(4L, 3L, 3L))
})

test_that("na = \"exclude\" leaves rows out before the variable is checked", {
  f <- transform(alloc_frame, x = replace(x, c(3, 50), NA), y = replace(y, c(3, 50), NA))
  expect_warning(a <- allocate(f, 20, "st", method = "neyman", variable = "y", prob = "x",
                               na = "exclude", min = 1), class = "tovrek_warning_excluded")
  expect_identical(a$N, c(9L, 20L, 29L, 40L))
  expect_equal(a$S[3], sd(f$y[f$st == "c" & !is.na(f$y)]))
  # Without it, the missing value is refused in its row.
  expect_error(allocate(f, 20, "st", method = "neyman", variable = "y"), "row 3",
               class = "tovrek_error_column")
})

test_that("a stratum allocated one unit among several is named at planning time", {
  skip_if_not_installed("sampling")
  mu <- local({
    e <- new.env()
    utils::data("MU284", package = "sampling", envir = e)
    e$MU284
  })
  w <- tryCatch(allocate(mu, 30, "REG", method = "neyman", variable = "RMT85"),
                tovrek_warning_lonely_stratum = identity)
  expect_s3_class(w, "tovrek_warning")
  expect_true("7" %in% w$strata)
  expect_match(conditionMessage(w), "\"7\".*survey.lonely.psu")
  a <- suppressWarnings(allocate(mu, 30, "REG", method = "neyman", variable = "RMT85"))
  expect_identical(a$n[a$REG == 7], 1L)
  # min = 2 gives each stratum two units, with no warning; so does a
  # stratum of a single unit, which is taken whole.
  expect_no_warning(b <- allocate(mu, 30, "REG", method = "neyman", variable = "RMT85", min = 2))
  expect_true(all(b$n >= 2))
  expect_no_warning(allocate(data.frame(s = c("a", "b", "b", "b")), 3, "s"))
})

test_that("the suggestions in messages are valid R and name what was meant", {
  f <- data.frame(E = rep(c("E", "W"), each = 10), R = rep(c("No", "So"), 10), stype = "x",
                  y = 1)
  e <- tryCatch(select_sample(f, 4, strata = ~ E + R), error = identity)
  hint <- regmatches(conditionMessage(e), regexpr("c\\(.*\\)", conditionMessage(e)))
  expect_identical(names(eval(parse(text = hint))), c("E:No", "E:So"))
  # Labels that need escaping inside backquotes: a backslash, a backquote.
  g <- data.frame(g = rep(c("\\x", "a`b"), each = 5))
  e <- tryCatch(select_sample(g, 2, strata = "g"), error = identity)
  hint <- regmatches(conditionMessage(e), regexpr("c\\(.*\\)", conditionMessage(e)))
  expect_identical(sort(names(eval(parse(text = hint)))), sort(c("\\x", "a`b")))
  cases <- list(
    list(quote(select_sample(f, 2, strata = "sytpe")), "column", "did you mean \"stype\""),
    list(quote(select_sample(f, c("E:No" = 1, "E:So" = 1, "W:No" = 1, "W:Sx" = 1),
                             strata = ~ E + R)), "size",
         "no size for stratum \"W:So\"; \"W:Sx\" names no stratum; did you mean \"W:So\"",
         stratum = "W:So"),
    list(quote(select_sample(f, c("E:No" = 1, "E:So" = 1, "W:No" = 1, "W:So" = 1, "W:Nx" = 1),
                             strata = ~ E + R)), "size", "\"W:Nx\".*did you mean \"W:No\""),
    list(quote(allocate(f, 4, "stpye")), "column", "did you mean \"stype\"")
  )
  expect_refusals(cases)
})
