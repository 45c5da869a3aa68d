rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}

# AddressSanitizer's allocator holds freed blocks back from reuse, so a
# process's size says nothing about what it has given back.
under_asan <- function() {
  maps <- "/proc/self/maps"
  file.exists(maps) && any(grepl("libasan", readLines(maps), fixed = TRUE))
}

interrupted_draw <- function(prob, size, seconds) {
  setTimeLimit(elapsed = seconds, transient = TRUE)
  on.exit(setTimeLimit())
  tryCatch(draw_sample(size = size, prob = prob, method = "rejective"),
           error = conditionMessage)
}

test_that("interrupted large draws release their memory", {
  skip_if_not(file.exists("/proc/self/status"))
  # 199,999 of 200,000 units, all but one almost certain: hopeless.
  prob <- c(rep(1, 199999), 1e-3)
  batch <- function() {
    outcomes <- vapply(1:40, function(i) interrupted_draw(prob, 199999, 0.05), "")
    heap <- gc()[2, 2]
    c(rss = rss_mb(), heap = heap, interrupted = all(grepl("time limit", outcomes)))
  }
  # The first batch lets R's heap grow to its working size; a leak would
  # show as growth from one batch to the next.
  batch()
  first <- batch()
  second <- batch()
  expect_equal(unname(c(first[["interrupted"]], second[["interrupted"]])), c(1, 1))
  if (!under_asan()) expect_lt(second[["rss"]] - first[["rss"]], 5)
  expect_lt(second[["heap"]] - first[["heap"]], 1)
})

test_that("large draws give their scratch back on the way out", {
  skip_if_not(file.exists("/proc/self/status"))
  skip_if(under_asan(), "freed memory is held back by AddressSanitizer")
  # The scratch of a large draw comes from the system, not R's heap: a
  # draw that kept it would grow the process by megabytes a call.
  inputs <- list(distinct = runif(3e5) + 0.5, tied = sample(1:100, 3e5, TRUE))
  batch <- function() {
    for (i in 1:15) for (p in inputs) draw_sample(size = 10, prob = p, method = "rejective")
    rss_mb()
  }
  batch()
  first <- batch()
  second <- batch()
  expect_lt(second - first, 5)
})

# Runs R code in a fresh Rscript under a 1 MiB C stack, with this build of
# the package attached; the lines it prints.
under_small_stack <- function(lines) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf("library(tovrek, lib.loc = %s)", deparse(dirname(find.package("tovrek")))),
    "set.seed(1)", lines), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(paste(
    "ulimit -s 1024 2>/dev/null;", rscript, "--vanilla", shQuote(script), "2>&1"))), stdout = TRUE))
  expect_null(attr(out, "status"))
  out
}

# Inputs that take the ordering through its deepest calls: wide-ranging
# values (keys beside indices, spread again) and values that cluster within
# clusters, among many others (bucket within bucket).
deep_inputs <- c(
  "e <- seq(58, 1, by = -6)",
  "inputs <- list(",
  "  clustered = c(1, ifelse(e >= 52, 2^-(2^(e - 52)), 1 - 2^(e - 53)), 1 - (1:20) * 2^-53,",
  "                10^runif(3e5, -300, 0)),",
  "  wide = c(runif(1e6) + 1, 1e-300))")

test_that("a weighted draw near the end of the C stack is done, not refused", {
  skip_on_os("windows")
  skip_if(is.na(Cstack_info()[["size"]]))
  # R's own margin beyond its limit is 50 KiB, and draw_sample()'s R frames
  # take a few KiB more (the exact figure moves with the process's stack
  # alignment): a draw with 60 KiB left before the limit has room enough.
  out <- under_small_stack(c(deep_inputs,
    "cases <- data.frame(input = c('wide', 'wide', 'wide', 'clustered'),",
    "                    size = c(1000, 1000, 1000, 1), margin = c(60, 100, 300, 700))",
    "limit <- Cstack_info()[['size']]",
    "for (k in seq_len(nrow(cases))) {",
    "  x <- inputs[[cases$input[k]]]",
    "  margin <- cases$margin[k] * 1024",
    "  deep <- function() if (Cstack_info()[['current']] < limit - margin) deep() else",
    "    length(draw_sample(size = cases$size[k], prob = x, method = 'rejective'))",
    "  cat(cases$input[k], cases$margin[k], tryCatch(deep(), error = conditionMessage), '\\n')",
    "}"))
  expect_equal(out, c("wide 60 1000 ", "wide 100 1000 ", "wide 300 1000 ", "clustered 700 1 "))
})

test_that("a weighted draw at 97% of the deepest R recursion returns a sample", {
  skip_on_os("windows")
  skip_if(is.na(Cstack_info()[["size"]]))
  # The module's routine itself, as the package's R code calls it: what
  # draw_sample does before it is R code, whose frames are R's to count.
  # The same function first recurses until R refuses to go deeper, which
  # finds the deepest level, then to 97% of it, where it draws. With the
  # expression limit raised, the C stack is what ends the recursion (a
  # level takes over 10 KiB of it); with the limit at 60, the number of
  # nested expressions is. The functions are compiled before the probe
  # (compiling one at the deepest level would itself take far more stack),
  # and the draw is found by name, not forced through a chain of promises.
  out <- under_small_stack(c(deep_inputs,
    "dive <- function(d, stop) { reach <<- d; if (d < stop) dive(d + 1, stop) else draw() }",
    "deepest <- function() {",
    "  reach <<- 0",
    "  why <- tryCatch(dive(1, Inf), error = function(e)",
    "    if (grepl('C stack', conditionMessage(e))) 'stack' else 'expressions')",
    "  list(depth = reach, why = why)",
    "}",
    "tovdraw <- getNativeSymbolInfo('tovdraw', 'tovrek')",
    "draw <- compiler::cmpfun(function() length(.External(tovdraw, length(x), size, x)))",
    "invisible(deepest())",
    "for (expressions in c(5e5, 60)) {",
    "  options(expressions = expressions)",
    "  for (input in names(inputs)) {",
    "    x <- inputs[[input]]",
    "    size <- if (input == 'wide') 1000 else 1",
    "    limit <- deepest()",
    "    stop <- floor(0.97 * limit$depth)",
    "    got <- tryCatch(dive(1, stop), error = conditionMessage)",
    "    cat(limit$why, input, stop >= 10, got, '\\n')",
    "  }",
    "}"))
  expect_equal(out, c("stack clustered TRUE 1 ", "stack wide TRUE 1000 ",
                      "expressions clustered TRUE 1 ", "expressions wide TRUE 1000 "))
})

test_that("parallel replicate draws are reproducible with L'Ecuyer streams", {
  skip_on_os("windows")
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  run <- function() {
    RNGkind("L'Ecuyer-CMRG")
    set.seed(51)
    parallel::mclapply(1:8, function(r) draw_sample(size = 3, prob = 1:10),
                       mc.cores = 2, mc.set.seed = TRUE)
  }
  a <- run()
  expect_identical(run(), a)
  expect_gt(length(unique(a)), 1)
})
