rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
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
  expect_lt(second[["rss"]] - first[["rss"]], 5)
  expect_lt(second[["heap"]] - first[["heap"]], 1)
})

test_that("large draws give their scratch back on the way out", {
  skip_if_not(file.exists("/proc/self/status"))
  # The scratch of a large draw is mapped from the system, not R's heap: a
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
