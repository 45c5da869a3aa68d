# select_sample() over many strata, this version against 0.2.0's R code
# (taken from git at the revision given, run on this build's draw module,
# which is the same) and the sampling package's strata() as the peer for
# equal probabilities. 0.2.0 drew each stratum through the public
# draw_sample(), checking and scanning its arguments again; this version
# calls the draw's kernels. Both give the same samples for a seed (checked
# below). Medians of repeated runs, in one process. Run from the package
# root:
#   Rscript bench/bench-strata.R [revision of 0.2.0, default 7cf8de9]
suppressPackageStartupMessages({
  library(tovrek)
  library(sampling)
  library(bench)
})

args <- commandArgs(TRUE)
rev <- if (length(args)) args[1] else "7cf8de9"
old <- new.env(parent = asNamespace("stats"))
for (f in c("conditions.R", "draw.R", "conditional.R", "inclusion.R", "frame.R")) {
  code <- system2("git", c("show", paste0(rev, ":R/", f)), stdout = TRUE)
  eval(parse(text = code), old)
}
old$tovdraw_symbol <- getNativeSymbolInfo("tovdraw", "tovrek")

set.seed(1)
cases <- list(
  list(label = "10^5 units, 5,000 strata of 20, n_h = 2, equal", H = 5000, Nh = 20, nh = 2,
       prob = NULL),
  list(label = "10^5 units, 5,000 strata of 20, n_h = 2, pps", H = 5000, Nh = 20, nh = 2,
       prob = "x"),
  list(label = "10^5 units, 500 strata of 200, n_h = 20, pps", H = 500, Nh = 200, nh = 20,
       prob = "x"),
  list(label = "10^6 units, 20 strata, n_h = 500, pps", H = 20, Nh = 5e4, nh = 500,
       prob = "x")
)
rows <- list()
for (cs in cases) {
  frame <- data.frame(st = rep(sprintf("S%05d", seq_len(cs$H)), each = cs$Nh),
                      x = rexp(cs$H * cs$Nh) + 0.1)
  size <- setNames(rep(cs$nh, cs$H), sprintf("S%05d", seq_len(cs$H)))
  run_new <- function() select_sample(frame, size, prob = cs$prob, strata = "st")
  run_old <- function() old$select_sample(frame, size, prob = cs$prob, strata = "st")
  set.seed(7); a <- run_new()$.unit
  set.seed(7); b <- run_old()$.unit
  stopifnot(identical(a, b))
  it <- if (cs$H >= 5000) 7 else 15
  time <- function(f) as.numeric(median(
    mark(f(), iterations = it, check = FALSE, memory = FALSE, filter_gc = FALSE)$time[[1]]))
  t_old <- time(run_old)
  t_new <- time(run_new)
  t_peer <- if (is.null(cs$prob)) {
    sorted <- frame[order(frame$st), ]
    time(function() strata(sorted, "st", size = unname(size), method = "srswor"))
  } else NA
  rows[[length(rows) + 1]] <- data.frame(
    case = cs$label, tovrek_0.2.0 = t_old, tovrek = t_new, ratio = t_old / t_new,
    sampling_strata = t_peer, check.names = FALSE)
}
res <- do.call(rbind, rows)
cat("select_sample(), seconds (medians); ratio = 0.2.0 / this version:\n")
print(res, digits = 3, row.names = FALSE)

# draw_sample()'s refusal of fractional sizes on its fast path: a small
# draw as simulation loops call it, this version against 0.2.0's.
old_draw <- compiler::cmpfun(old$draw_sample)
x <- c(3, 1, 4, 1, 5, 9, 2, 6)
per_call <- function(f) as.numeric(median(
  mark(f(), iterations = 2e5, check = FALSE, memory = FALSE, filter_gc = FALSE)$time[[1]])) * 1e6
small <- data.frame(
  call = c("draw_sample(10, 2)", "draw_sample(size = 2, prob = x)"),
  tovrek_0.2.0 = c(per_call(function() old_draw(10, 2)), per_call(function() old_draw(size = 2, prob = x))),
  tovrek = c(per_call(function() draw_sample(10, 2)), per_call(function() draw_sample(size = 2, prob = x))),
  check.names = FALSE)
cat("\ndraw_sample(), microseconds per call (medians):\n")
print(small, digits = 3, row.names = FALSE)
