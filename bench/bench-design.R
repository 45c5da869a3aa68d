# A sample that carries its design, not its frame: the size of a sample in
# memory and on disk, the cost of replicates against the module's own
# draws, and select_sample() and as_svydesign() on large frames, this build
# beside the previous one, each in a process of its own (callr), run one
# after the other. A sample saved by this build is read back in a fresh
# process without its frame and must give the same estimate and SE to the
# last bit. Run from the package root:
#   Rscript bench/bench-design.R [this build's library] [previous build's library]
# (by default the first entry of .libPaths() and /work/wt/lib-base).
args <- commandArgs(TRUE)
libs <- c(this = if (length(args) >= 1) args[1] else .libPaths()[1],
          previous = if (length(args) >= 2) args[2] else "/work/wt/lib-base")

measure <- function(lib, file) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages({
    library(tovrek)
    library(survey)
  })
  med <- function(f, times) median(vapply(seq_len(times), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, 0))
  out <- list(version = as.character(utils::packageVersion("tovrek")))

  # A 100-row sample of a 10^6-unit frame, 10 strata.
  set.seed(1)
  N <- 1e6
  f <- data.frame(st = rep(sprintf("s%02d", 1:10), each = N / 10), x = rlnorm(N))
  f$y <- f$x * rgamma(N, 5, 1)
  s <- select_sample(f, setNames(rep(10, 10), sprintf("s%02d", 1:10)), prob = ~x, strata = ~st)
  saveRDS(s, file)
  out$size_memory_MB <- as.numeric(object.size(s)) / 2^20
  out$size_disk_MB <- file.size(file) / 2^20
  out$saved <- file
  est <- svytotal(~y, as_svydesign(s))
  out$est <- c(total = unname(coef(est)), se = unname(SE(est)))
  rm(f, s)

  # Replicates: 2 strata of 10^5, 50 drawn from each, 200 samples, against
  # the module's own 400 draws of the same designs.
  set.seed(2)
  g <- data.frame(st = rep(c("a", "b"), each = 1e5), x = rlnorm(2e5))
  size <- c(a = 50, b = 50)
  xa <- g$x[1:1e5]
  xb <- g$x[1e5 + 1:1e5]
  sym <- tovrek:::tovdraw_symbol
  module <- function() for (i in 1:200) {
    .External(sym, 1e5L, 50L, xa)
    .External(sym, 1e5L, 50L, xb)
  }
  reps <- function() select_sample(g, size, prob = ~x, strata = ~st, reps = 200)
  invisible(reps())
  out$reps_s <- med(reps, 5)
  out$module_s <- med(module, 5)
  out$method <- tovrek:::chosen_method(xa, 50)
  rm(g)

  # 10^6 frame, 20 strata of 1% to 9% of it, 2,000 units, a few giants (as
  # in bench/bench-frame.R).
  set.seed(1)
  rows <- 1e6
  H <- 20
  N_h <- round(seq(1, 9, length.out = H) / sum(seq(1, 9, length.out = H)) * rows)
  N_h[H] <- N_h[H] + rows - sum(N_h)
  frame <- data.frame(stratum = rep(sprintf("S%02d", seq_len(H)), N_h),
                      employees = round(rlnorm(rows, 2.5, 1.1)) + 1)
  giants <- sample(rows, 40)
  frame$employees[giants] <- round(runif(40, 5e4, 2e5))
  frame$turnover <- frame$employees * rgamma(rows, 10, 0.1)
  n_h <- round(2000 * N_h / sum(N_h))
  n_h[H] <- n_h[H] + 2000 - sum(n_h)
  size <- setNames(n_h, sprintf("S%02d", seq_len(H)))
  sel <- function() select_sample(frame, size, prob = "employees", strata = "stratum")
  s <- sel()
  invisible(as_svydesign(s))
  out$frame20_select_s <- med(sel, 5)
  out$frame20_design_s <- med(function() as_svydesign(s), 5)
  rm(frame, s)

  # Many small strata: 5,000 of 20 units, 2 drawn from each.
  set.seed(4)
  small <- data.frame(st = rep(seq_len(5000), each = 20), x = rlnorm(1e5))
  size <- setNames(rep(2, 5000), seq_len(5000))
  sel <- function() select_sample(small, size, prob = ~x, strata = ~st)
  invisible(sel())
  out$small_select_s <- med(sel, 5)
  rm(small)

  # 10^6 frame, 10 strata of 1,000, the exact variance (bench/bench-survey.R).
  set.seed(20261225)
  frame <- data.frame(st = rep(sprintf("s%02d", 1:10), each = 1e5), x = rlnorm(1e6))
  frame$y <- frame$x * rgamma(1e6, 5, 1)
  size <- setNames(rep(1000, 10), sprintf("s%02d", 1:10))
  sel <- function() select_sample(frame, size, prob = ~x, strata = ~st)
  s <- sel()
  out$exact10_select_s <- med(sel, 3)
  out$exact10_design_s <- med(function() as_svydesign(s, variance = "exact"), 2)
  out$exact10_size_MB <- as.numeric(object.size(s)) / 2^20
  out
}

# The sample saved by this build, read in a fresh process without its frame.
reread <- function(lib, file) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(survey))
  s <- readRDS(file)
  est <- survey::svytotal(~y, tovrek::as_svydesign(s))
  c(total = unname(coef(est)), se = unname(SE(est)))
}

files <- c(this = tempfile(fileext = ".rds"), previous = tempfile(fileext = ".rds"))
res <- lapply(names(libs), function(b) callr::r(measure, list(libs[[b]], files[[b]])))
names(res) <- names(libs)
back <- callr::r(reread, list(libs[["this"]], res$this$saved))

fmt <- function(x, d = 3) formatC(x, digits = d, format = "fg", flag = "#")
row <- function(what, key, unit = "s", target = "") {
  a <- res$this[[key]]
  b <- res$previous[[key]]
  data.frame(measure = what, this = paste(fmt(a), unit), previous = paste(fmt(b), unit),
             ratio = fmt(a / b, 2), target = target)
}
tab <- rbind(
  row("100-row sample of 10^6, object.size", "size_memory_MB", "MB", "<= 0.5 MB"),
  row("100-row sample of 10^6, saveRDS file", "size_disk_MB", "MB", "<= 0.5 MB"),
  row("select_sample(reps = 200), 2 x 10^5", "reps_s", "s"),
  row("  the module's 400 draws alone", "module_s", "s"),
  row("10^6, 20 strata, 2,000: select_sample()", "frame20_select_s", "s", "no slower"),
  row("10^6, 20 strata, 2,000: as_svydesign()", "frame20_design_s", "s", "no slower"),
  row("10^5, 5,000 strata of 20, n_h 2: select_sample()", "small_select_s", "s"),
  row("10^6, 10 x 1,000: select_sample()", "exact10_select_s", "s", "no slower"),
  row("10^6, 10 x 1,000: as_svydesign(exact)", "exact10_design_s", "s", "no slower"),
  row("10^6, 10 x 1,000: sample object.size", "exact10_size_MB", "MB")
)
cat(sprintf("tovrek %s (this) beside %s (previous); R %s; medians\n", res$this$version,
            res$previous$version, getRversion()))
print(tab, row.names = FALSE, right = FALSE)
cat(sprintf("replicates over the module's draws: this %.2f, previous %.2f (target <= 1.5; %s)\n",
            res$this$reps_s / res$this$module_s, res$previous$reps_s / res$previous$module_s,
            res$this$method))
cat(sprintf("saved sample read back in a fresh process, no frame: total %s, SE %s, %s\n",
            format(back[["total"]], digits = 17), format(back[["se"]], digits = 17),
            if (identical(back, res$this$est)) "identical to the bit"
            else "DIFFERENT from the session that drew it"))
