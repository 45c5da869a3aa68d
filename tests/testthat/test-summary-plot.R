# summary(), plot() and print() of samples, allocations and replicate
# totals; the citation.

three_regions <- function(wide = 0) {
  set.seed(3)
  frame <- data.frame(
    id = 1:900,
    region = rep(c("north", "south", "west"), c(450, 300, 150)),
    employees = c(round(rlnorm(897, 2.5, 1)) + 1, 9000, 5000, 12000)
  )
  for (j in seq_len(wide)) frame[[sprintf("answer_to_question_%02d", j)]] <- round(rnorm(900), 3)
  frame
}

# Draws on a null device, so that a plot method's errors surface.
drawn <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  force(expr)
}

test_that("summary() of a sample gives each stratum's sizes, certainty units and weights", {
  frame <- three_regions()
  size <- c(north = 30, south = 20, west = 10)
  cases <- list(
    pips = quote(select_sample(frame, size, prob = ~ employees, strata = ~ region)),
    equal = quote(select_sample(frame, size, strata = "region")),
    frame_output = quote(select_sample(frame, size, prob = "employees", strata = "region",
                                       output = "frame")),
    replicated = quote(select_sample(frame, size, prob = "employees", strata = "region",
                                     reps = 3))
  )
  for (case in names(cases)) {
    set.seed(1)
    s <- eval(cases[[case]])
    sm <- summary(s)
    tab <- sm$strata
    rows <- if (case == "frame_output") s[s$.selected, ] else
      if (case == "replicated") s[s$.replicate == 1, ] else s
    expect_identical(tab$stratum, c("north", "south", "west"), info = case)
    expect_equal(tab$N, c(450, 300, 150), info = case)
    expect_equal(tab$n, unname(size), info = case)
    expect_equal(tab$certain, as.vector(tapply(rows$.certain, rows$.stratum, sum)), info = case)
    expect_equal(tab$sum_weight, as.vector(tapply(1 / rows$.pi, rows$.stratum, sum)),
                 info = case)
    expect_equal(tab$min_weight, as.vector(tapply(rows$.weight, rows$.stratum, min)),
                 info = case)
    expect_equal(tab$max_weight, as.vector(tapply(rows$.weight, rows$.stratum, max)),
                 info = case)
    out <- capture.output(print(sm))
    expect_true(any(grepl("^ +north +450 +30", out)), info = case)
    expect_true(any(grepl("variance in as_svydesign\\(\\): exact", out)), info = case)
  }
  # Equal probabilities: the weights add up to N_h exactly.
  set.seed(1)
  expect_equal(summary(eval(cases$equal))$strata$sum_weight, c(450, 300, 150))
})

test_that("summary() names the variance as_svydesign() chooses", {
  set.seed(2)
  big <- data.frame(g = rep(c("a", "b"), c(5000, 30)), x = runif(5030, 1, 2))
  s <- select_sample(big, c(a = 2001, b = 3), prob = "x", strata = "g")
  expect_match(summary(s)$variance, "Brewer.*\"a\" has 2,001 units")
  whole <- select_sample(big, c(a = 5000, b = 30), strata = "g")
  expect_match(summary(whole)$variance, "^none")
  # A sample that lost rows has no design left: the data frame's summary.
  expect_s3_class(summary(s[-1, ]), "table")
})

test_that("a wide sample prints within 100 columns and 30 lines, saying what it leaves out", {
  frame <- three_regions(wide = 40)
  set.seed(4)
  s <- select_sample(frame, c(north = 30, south = 20, west = 10), prob = "employees",
                     strata = "region")
  out <- withr::with_options(list(width = 100), capture.output(print(s)))
  expect_lte(max(nchar(out, "width")), 100)
  expect_lte(length(out), 30)
  header <- out[grep("\\.weight", out)[1]]
  for (col in c("id", ".unit", ".stratum", ".pi", ".weight", ".certain"))
    expect_match(header, col, fixed = TRUE)
  expect_true(any(grepl("^# \\.\\.\\. [0-9]+ more columns: answer_to_question", out)))
  expect_true(any(grepl("^# \\.\\.\\. 50 more rows", out)))
  # A narrow frame prints every column and no such line.
  narrow <- select_sample(three_regions(), c(north = 3, south = 2, west = 1), strata = "region")
  out <- withr::with_options(list(width = 100), capture.output(print(narrow)))
  expect_false(any(grepl("more column", out)))
  expect_true(any(grepl("employees", out)))
  # Many strata: the first eight, then a line.
  set.seed(5)
  many <- data.frame(g = rep(sprintf("s%02d", 1:14), each = 20), x = runif(280))
  s <- select_sample(many, rate = 0.1, strata = "g")
  out <- withr::with_options(list(width = 100), capture.output(print(s)))
  expect_lte(length(out), 30)
  expect_true(any(grepl("6 more strata", out)))
})

test_that("plot() draws a sample, a frame output, an allocation and replicate totals", {
  frame <- three_regions()
  size <- c(north = 30, south = 20, west = 10)
  set.seed(6)
  s <- select_sample(frame, size, prob = "employees", strata = "region")
  pts <- drawn(plot(s))
  expect_identical(nrow(pts), 60L)
  expect_equal(sort(pts$pi), sort(s$.pi))
  expect_equal(sort(pts$measure), sort(s$employees))
  expect_identical(sum(pts$certain), sum(s$.certain))
  set.seed(6)
  w <- select_sample(frame, size, prob = "employees", strata = "region", output = "frame")
  pts <- drawn(plot(w, strata = c("south", "west")))
  expect_identical(nrow(pts), 450L)
  expect_identical(sum(pts$selected), 30L)
  pts <- drawn(plot(select_sample(frame, c(north = 30, south = 10, west = 15), strata = "region")))
  expect_equal(as.vector(tapply(pts$pi, pts$stratum, max)), c(30 / 450, 10 / 300, 15 / 150))
  expect_error(drawn(plot(s[-1, ])), class = "tovrek_error_sample")

  a <- allocate(frame, 60, "region", prob = "employees")
  expect_s3_class(a, c("tovrek_allocation", "data.frame"), exact = TRUE)
  shares <- drawn(plot(a))
  expect_equal(unname(shares["sample", ]), a$n / 60)
  expect_equal(unname(shares["frame", ]), a$N / 900)

  set.seed(7)
  r <- select_sample(frame, size, prob = "employees", strata = "region", reps = 40)
  tot <- replicate_totals(r, ~ employees)
  expect_s3_class(tot, "tovrek_totals")
  fig <- drawn(plot(tot,
                    truth = sum(frame$employees)))
  expect_equal(fig[["mean"]], mean(tot[, "employees"]))
  expect_equal(fig[["relative_bias"]], mean(tot[, "employees"]) / sum(frame$employees) - 1)
  expect_error(drawn(plot(tot, y = "nothing")),
               class = "tovrek_error_argument")
})

test_that("citation('tovrek') cites the package and Sampford (1967)", {
  cit <- utils::citation("tovrek")
  expect_length(cit, 1L)
  text <- paste(format(cit, style = "text"), collapse = " ")
  expect_match(text, "Sampford")
  expect_match(text, "Biometrika")
  expect_match(text, "tovrek")
  expect_true(any(grepl("Sampford, M. R. \\(1967\\)", capture.output(print(cit)))))
})

test_that("replicates, a large joint matrix and a database pull report progress through progressr", {
  skip_if_not_installed("progressr")
  withr::local_options(progressr.enable = TRUE)
  # The progression conditions signalled by expr, and its value.
  signals <- function(expr) {
    got <- list()
    value <- withCallingHandlers(expr, progression = function(c) got[[length(got) + 1]] <<- c)
    list(value = value, got = got)
  }
  updates <- function(got) {
    up <- Filter(function(c) identical(c$type, "update"), got)
    sum(vapply(up, function(c) as.double(c$amount), 0))
  }
  frame <- three_regions()
  size <- c(north = 30, south = 20, west = 10)
  set.seed(8)
  run <- signals(select_sample(frame, size, prob = "employees", strata = "region", reps = 300))
  expect_gte(length(run$got), 2L)
  expect_equal(updates(run$got), run$got[[1]]$steps)       # it reaches the end
  after <- .Random.seed
  # Reporting progress draws nothing: the same sample and generator state
  # without it.
  withr::local_options(progressr.enable = FALSE)
  set.seed(8)
  quiet <- select_sample(frame, size, prob = "employees", strata = "region", reps = 300)
  expect_identical(quiet, run$value)
  expect_identical(.Random.seed, after)
  # Silent by default: no handler, nothing shown.
  expect_silent(select_sample(frame, size, prob = "employees", strata = "region", reps = 50))
  # A handler of the user's, through with_progress(), sees it update and finish.
  withr::local_options(progressr.enable = TRUE)
  expect_silent(select_sample(frame, size, prob = "employees", strata = "region", reps = 50))
  seen <- character()
  counter <- progressr::make_progression_handler("counter", reporter = list(
    update = function(config, state, progression, ...) seen <<- c(seen, "update"),
    finish = function(config, state, progression, ...) seen <<- c(seen, "finish")))
  progressr::with_progress(
    select_sample(frame, size, prob = "employees", strata = "region", reps = 300),
    handlers = counter)
  expect_true(all(c("update", "finish") %in% seen))

  set.seed(9)
  x <- runif(3000, 1, 2)
  run <- signals(joint_inclusion_probabilities(x, 1100, units = 1:1100))
  expect_gte(length(run$got), 2L)
  expect_equal(updates(run$got), run$got[[1]]$steps)

  skip_if_not_installed("RSQLite")
  skip_if_not_installed("dbplyr")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  DBI::dbWriteTable(con, "register", frame)
  run <- signals(select_sample(dplyr::tbl(con, "register"), size, prob = "employees",
                               strata = "region", key = "id"))
  expect_gte(length(run$got), 2L)
  expect_equal(updates(run$got), 3)
})

test_that("summary() and plot() of a two-stage sample; a part of one prints as rows", {
  set.seed(10)
  areas <- data.frame(area = 1:40, region = rep(c("east", "west"), 20),
                      dwellings = sample(5:30, 40, replace = TRUE))
  listing <- data.frame(area = rep(areas$area, areas$dwellings))
  listing$id <- seq_len(nrow(listing))
  psus <- select_sample(areas, c(east = 4, west = 3), prob = ~ dwellings, strata = ~ region)
  s <- select_within(psus, listing, by = "area", size = 3)
  sm <- summary(s)
  expect_identical(sm$strata$stratum, c("east", "west"))
  expect_equal(sm$strata$N, c(20, 20))
  expect_equal(sm$strata$n, c(4, 3))
  expect_equal(sm$strata$units, as.vector(table(s$.stratum)))
  expect_equal(sm$strata$sum_weight, as.vector(tapply(s$.weight, s$.stratum, sum)))
  expect_match(capture.output(print(sm))[1], "two-stage sample: 21 units in 7 of 40 primary units")
  pts <- drawn(plot(s))
  expect_equal(pts$pi, s$.pi)
  expect_equal(pts$pi_1, s$.pi_1)
  # Rows taken away leave plain rows, printed as such (once, not over and over).
  out <- capture.output(print(s[1:3, ]))
  expect_length(grep("area", out), 1L)
})
