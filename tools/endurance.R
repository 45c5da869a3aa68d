# Long runs: a million small draws of each kind, then ten thousand draws of
# 100,000 units of each kind, reporting the process's resident memory
# after a warm-up and at the end. Run from the package root:
#   Rscript tools/endurance.R
library(tovrek)
rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}
phase <- function(label, reps, f) {
  for (i in seq_len(min(reps, 1000))) f()   # warm-up: let the heap settle
  invisible(gc())
  before <- rss_mb()
  t <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
  invisible(gc())
  cat(sprintf("%-36s %8d draws %7.1f s  RSS %7.1f -> %7.1f MB (%+.1f)\n",
              label, reps, t, before, rss_mb(), rss_mb() - before))
  rss_mb() - before
}
set.seed(1)
small_p <- c(3, 1, 4, 1, 5, 9, 2, 6)
big_p <- rexp(1e5) + 0.1
growth <- c(
  phase("equal, 3 of 100", 1e6, function() draw_sample(100, 3)),
  phase("Sampford, 3 of 8", 1e6, function() draw_sample(size = 3, prob = small_p)),
  phase("equal, 100,000 of 100,000", 1e4, function() draw_sample(1e5, 1e5)),
  phase("Sampford, 20 of 100,000", 1e4, function() draw_sample(size = 20, prob = big_p))
)
if (any(growth > 5)) stop("memory grew by more than 5 MB in a phase")
cat("no measurable growth\n")
