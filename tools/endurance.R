# Long runs: a million small draws of each kind, then ten thousand draws of
# 100,000 units (and from 100,000 units), reporting the process's resident
# memory half way and at the end. Run from the package root:
#   Rscript tools/endurance.R
library(tovrek)
rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}
# The first half of a phase lets R's heap grow to its working size (any
# loop that allocates does this); a leak shows as growth in the second.
phase <- function(label, reps, f) {
  half <- reps %/% 2
  t <- system.time(for (i in seq_len(half)) f())[["elapsed"]]
  invisible(gc())
  middle <- rss_mb()
  t <- t + system.time(for (i in seq_len(reps - half)) f())[["elapsed"]]
  invisible(gc())
  end <- rss_mb()
  cat(sprintf("%-28s %8d draws %7.1f s  RSS at half %7.1f MB, at end %7.1f MB (%+.1f)\n",
              label, reps, t, middle, end, end - middle))
  end - middle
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
