# Selection from a frame: which rows come back, with which probabilities,
# and what a bad call is told.

# Small frames covering what a stratum can be: plain, with certainty units
# (also ones that appear only once the first are taken out), with zero
# measures, drawn whole, of equal probabilities, of size 0, 1 and N - 1.
frame_cases <- list(
  plain = list(
    frame = data.frame(st = rep(c("a", "b"), c(6, 5)),
                       x = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5)),
    size = c(a = 2, b = 3)),
  certainty = list(
    frame = data.frame(st = rep(c("a", "b"), c(7, 6)),
                       x = c(100, 50, 1, 2, 3, 4, 5, 1, 1, 1, 1, 1, 30)),
    size = c(a = 4, b = 3)),
  zeros = list(
    frame = data.frame(st = rep(c("a", "b", "c"), c(6, 5, 4)),
                       x = c(0, 2, 0, 3, 1, 4, 0, 0, 1, 2, 2, 1, 0, 1, 1)),
    size = c(a = 2, b = 2, c = 1)),
  whole = list(
    frame = data.frame(st = rep(c("a", "b"), c(5, 4)),
                       x = c(1, 2, 0, 3, 4, 1, 2, 3, 4)),
    size = c(a = 4, b = 4)),
  near_one = list(
    frame = data.frame(st = rep(c("a", "b"), c(5, 5)),
                       x = c(1 - 1e-9, 1e-9 / 4, 1e-9 / 4, 1e-9 / 4, 1e-9 / 4,
                             1, 1 + 2^-50, 1, 1 - 2^-50, 1)),
    size = c(a = 1, b = 4)),
  sizes_0_and_1 = list(
    frame = data.frame(st = factor(rep(c("z", "y", "x"), c(3, 4, 3)), levels = c("z", "y", "x")),
                       x = c(1, 2, 3, 1, 1, 2, 2, 5, 1, 1)),
    size = c(x = 1, y = 3, z = 0)),
  equal = list(
    frame = data.frame(st = rep(1:3, c(5, 4, 3)), x = 1),
    size = c(`1` = 2, `2` = 4, `3` = 1), equal = TRUE),
  unstratified = list(
    frame = data.frame(x = c(8, 1, 1, 2, 3, 1, 1)),
    size = 3)
)

# A stratum of size 0 is warned about; these cases have one on purpose.
select_case <- function(case, ...) {
  withCallingHandlers(
    select_sample(case$frame, case$size,
                  prob = if (!isTRUE(case$equal)) "x",
                  strata = if ("st" %in% names(case$frame)) "st", ...),
    tovrek_warning_empty_stratum = function(w) invokeRestart("muffleWarning"))
}

# The probabilities each stratum's rows should have.
expected_pi <- function(case, certainty = TRUE) {
  st <- if ("st" %in% names(case$frame)) as.character(case$frame$st) else rep("all", nrow(case$frame))
  pik <- numeric(length(st))
  for (h in unique(st)) {
    r <- which(st == h)
    n <- if (length(case$size) == 1 && is.null(names(case$size))) case$size else case$size[[h]]
    pik[r] <- if (isTRUE(case$equal)) n / length(r)
      else inclusion_probabilities(case$frame$x[r], n, certainty = certainty)
  }
  pik
}

test_that("selected rows carry their frame row, stratum and exact probabilities", {
  for (name in names(frame_cases)) {
    case <- frame_cases[[name]]
    pik <- expected_pi(case)
    for (seed in 1:3) {
      set.seed(seed)
      s <- select_case(case)
      expect_s3_class(s, c("tovrek_sample", "data.frame"))
      expect_identical(structure(s[names(case$frame)], class = "data.frame"),
                       case$frame[s$.unit, , drop = FALSE], info = name)
      expect_identical(s$.pi, pik[s$.unit], info = name)
      expect_identical(s$.weight, 1 / s$.pi, info = name)
      expect_identical(s$.certain, s$.pi == 1, info = name)
      expect_true(all(s$.pi > 0), info = name)
      expect_identical(anyDuplicated(s$.unit), 0L, info = name)
      # Every certainty unit in, and each stratum its size.
      expect_true(all(which(pik == 1) %in% s$.unit), info = name)
      st <- if (is.null(case$frame$st)) rep("all", nrow(s)) else as.character(case$frame$st[s$.unit])
      expect_identical(as.character(s$.stratum), st, info = name)
      counts <- table(factor(st, levels = names(attr(s, "design")$n)))
      expect_identical(as.vector(counts), as.vector(attr(s, "design")$n), info = name)
    }
  }
})

test_that("the design on the result holds the whole frame's probabilities", {
  case <- frame_cases$zeros
  s <- select_case(case)
  d <- attr(s, "design")
  expect_identical(select_case(case, output = "frame")$.pi, expected_pi(case))
  expect_identical(d$N, c(a = 6L, b = 5L, c = 4L))
  expect_identical(d$n, c(a = 2L, b = 2L, c = 1L))
  expect_identical(d$strata, "st")
  expect_identical(d$prob, "x")
  # A factor's levels give the order of the strata and of the rows.
  s <- select_case(frame_cases$sizes_0_and_1)
  expect_identical(levels(s$.stratum), c("z", "y", "x"))
  expect_identical(as.character(unique(s$.stratum)), c("y", "x"))
  expect_false(is.unsorted(s$.unit[s$.stratum == "y"]))
})

test_that("without certainty the probabilities are the draw's own", {
  case <- frame_cases$plain
  set.seed(3)
  s <- select_case(case, certainty = FALSE)
  expect_identical(s$.pi, expected_pi(case, certainty = FALSE)[s$.unit])
})

test_that("inclusion frequencies over many samples match the probabilities", {
  # A unit mapped to the wrong frame row would show here, not in .pi.
  case <- frame_cases$certainty
  pik <- expected_pi(case)
  set.seed(11)
  reps <- 2500
  hits <- tabulate(unlist(lapply(seq_len(reps), function(i) select_case(case)$.unit)),
                   nrow(case$frame))
  se <- sqrt(pik * (1 - pik) / reps)
  z <- ifelse(se > 0, (hits / reps - pik) / pmax(se, 1e-300), hits / reps - pik)
  expect_lt(max(abs(z)), 4.5)
})

test_that("prob and strata can be names, formulas or a vector; size a data frame", {
  f <- data.frame(region = rep(c("n", "s"), c(6, 5)),
                  emp = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5))
  ref <- { set.seed(4); select_sample(f, c(n = 2, s = 3), prob = "emp", strata = "region") }
  variants <- list(
    function() select_sample(f, c(s = 3, n = 2), prob = ~emp, strata = ~region),
    function() select_sample(f, data.frame(r = c("s", "n"), n = c(3, 2)), prob = f$emp,
                             strata = "region"),
    function() select_sample(f, c(n = 2, s = 3, w = 0), prob = ~ emp * 2, strata = "region")
  )
  for (k in seq_along(variants)) {
    set.seed(4)
    s <- variants[[k]]()
    expect_identical(s$.unit, ref$.unit, info = k)
    expect_equal(s$.pi, ref$.pi, info = k)
  }
})

test_that("a formula crosses strata and unused factor levels need no size", {
  f <- data.frame(r = rep(c("n", "s"), each = 6),
                  k = factor(rep(c("big", "small", "big"), 4), levels = c("small", "big", "mid")),
                  m = 1:12)
  size <- c("n:small" = 1, "n:big" = 2, "s:small" = 1, "s:big" = 3)
  set.seed(8)
  s <- select_sample(f, size, prob = ~m, strata = ~ r + k)
  expect_identical(levels(s$.stratum), c("n:small", "n:big", "s:small", "s:big"))
  expect_identical(as.character(s$.stratum), paste(s$r, s$k, sep = ":"))
  expect_identical(attr(s, "design")$n, as.integer(size) |> setNames(names(size)))
  for (h in names(size)) {
    r <- which(paste(f$r, f$k, sep = ":") == h)
    expect_identical(s$.pi[s$.stratum == h],
                     inclusion_probabilities(f$m[r], size[[h]], certainty = TRUE)[match(s$.unit[s$.stratum == h], r)])
  }
  set.seed(8)
  expect_identical(select_sample(f, size, prob = ~m, strata = ~ r:k)$.unit, s$.unit)
})

test_that("set.seed reproduces a selection and the generator kind is followed", {
  case <- frame_cases$certainty
  a <- { set.seed(9); select_case(case) }
  b <- { set.seed(9); select_case(case) }
  expect_identical(a, b)
  old <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old)))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(9)
  c1 <- select_case(frame_cases$plain)
  set.seed(9)
  expect_identical(select_case(frame_cases$plain), c1)
})

test_that("bad calls name the stratum or column at fault", {
  f <- data.frame(g = rep(c("a", "b"), c(4, 3)), m = c(4, 1, 2, 3, 1, 0, 2),
                  lab = letters[1:7])
  cases <- list(
    list(quote(select_sample(1:7, 2)), "frame", "data frame"),
    list(quote(select_sample(f[0, ], 2)), "frame", "no rows"),
    list(quote(select_sample(f)), "size", "missing"),
    list(quote(select_sample(f, 2, prob = "mm")), "column", "no column \"mm\".*\"m\"", column = "mm"),
    list(quote(select_sample(f, 2, prob = ~ mos)), "column", "mos", column = "mos"),
    list(quote(select_sample(f, 2, prob = y ~ m)), "column", "one-sided"),
    list(quote(select_sample(f, 2, prob = 1:3)), "column", "3 values for a frame of 7"),
    list(quote(select_sample(f, 2, prob = "lab")), "column", "must be numbers", column = "lab"),
    list(quote(select_sample(f, 2, prob = factor(f$m))), "column", "factor"),
    list(quote(select_sample(transform(f, m = replace(m, 5, NA)), 2, prob = "m")),
         "column", "missing.*row 5", column = "m"),
    list(quote(select_sample(transform(f, m = replace(m, 2, -1)), 2, prob = "m")),
         "column", "negative.*row 2", column = "m"),
    list(quote(select_sample(f, c(a = 1, b = 1), strata = "G")), "column", "no column \"G\"",
         column = "G"),
    list(quote(select_sample(transform(f, g = replace(g, 3, NA)), c(a = 1, b = 1), strata = ~g)),
         "strata", "missing in row 3", column = "g"),
    list(quote(select_sample(f, c(a = 1, b = 1), strata = 2)), "strata", "column name"),
    list(quote(select_sample(f, c(a = 1), strata = "g")), "size", "stratum \"b\"", stratum = "b"),
    list(quote(select_sample(f, 2, strata = "g")), "size", "name every stratum"),
    list(quote(select_sample(f, c(a = 1, b = 1, a = 2), strata = "g")), "size", "two sizes",
         stratum = "a"),
    list(quote(select_sample(f, c(a = 1, b = 1, c = 2), strata = "g")), "size",
         "stratum \"c\", which has no units", stratum = "c"),
    list(quote(select_sample(f, c(a = 5, b = 1), strata = "g")), "size",
         "size 5 for stratum \"a\" is larger than its 4 units", stratum = "a"),
    list(quote(select_sample(f, c(a = 1, b = 3), prob = "m", strata = "g")), "size",
         "stratum \"b\" has 2 units with a positive measure", stratum = "b", column = "m"),
    list(quote(select_sample(f, c(a = 1.5, b = 1), strata = "g")), "size", "whole numbers.*\"a\"",
         stratum = "a"),
    list(quote(select_sample(f, -1)), "size", "whole numbers"),
    list(quote(select_sample(f, c(2, 3))), "size", "single number"),
    list(quote(select_sample(f, c(a = 3, b = 1), prob = "m", strata = "g", certainty = FALSE)),
         "certainty", "stratum \"a\": probabilities do not fulfil hypotheses", stratum = "a"),
    list(quote(select_sample(f, c(a = 1, b = 2), prob = "m", strata = "g", certainty = FALSE)),
         "certainty", "stratum \"b\"", stratum = "b"),
    list(quote(select_sample(transform(f, .pi = 1), 2)), "column", "\\.pi", column = ".pi"),
    list(quote(select_sample(f, 2, method = "fast")), "argument", "method must be one of"),
    list(quote(select_sample(f, 2, certainty = NA)), "argument", "TRUE or FALSE")
  )
  expect_refusals(cases)
})

test_that("print shows the strata, certainty units and weights", {
  set.seed(2)
  s <- select_case(frame_cases$certainty)
  out <- capture.output(print(s))
  expect_match(out[1], "7 of 13 units, probabilities proportional to x")
  expect_match(out[2], "stratified by st, 2 strata")
  expect_match(out[3], "stratum +N +n +certain +min_weight +max_weight")
  expect_match(out[4], "^ +a +7 +4 +2 ")
  expect_true(any(grepl("certainty units", out)))
  capture.output(shown <- print(s))
  expect_identical(shown, s)
  # Rows dropped by the user: printed as the plain data frame.
  expect_output(print(s[1:2, ]), ".unit")
})

test_that("replicates with future_lapply do not depend on the workers", {
  skip_if_not_installed("future.apply")
  case <- frame_cases$certainty
  one <- function(i, frame, size) {
    s <- tovrek::select_sample(frame, size, prob = "x", strata = "st")
    c(s$.unit, sum(s$x * s$.weight))
  }
  run <- function() {
    set.seed(42)
    future.apply::future_lapply(1:6, one, frame = case$frame, size = case$size,
                                future.seed = TRUE)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_res <- run()
  future::plan(future::multisession, workers = 2)
  par_res <- run()
  expect_identical(par_res, seq_res)
  expect_false(identical(seq_res[[1]], seq_res[[2]]))
})
