# Times two builds of the native module against each other, call by call in
# turns in one process, on the weighted draw's hard cases.
#   Rscript tools/ab.R LIB_A LIB_B [case ...]
# Cases: 1e4, 1e6n100, 1e6, int, 1e7, ties7 (all when none given). Prints
# the median of each build and B's time divided by A's.
args <- commandArgs(TRUE)
if (length(args) < 2) stop("usage: Rscript tools/ab.R LIB_A LIB_B [case ...]")
source("tools/load-build.R")
A <- load_as(args[1], "tovrek_a")
B <- load_as(args[2], "tovrek_b")
set.seed(1)
distinct <- function(N) { x <- rexp(N * 1.01); x <- x[!duplicated(x)][seq_len(N)]; x }
cases <- list(
  "1e4" = list(x = function() rexp(1e4), n = 50L, times = 2000),
  "1e6n100" = list(x = function() distinct(1e6), n = 100L, times = 60),
  "1e6" = list(x = function() distinct(1e6), n = 1000L, times = 60),
  int = list(x = function() sample(1:1000, 1e6, TRUE), n = 100L, times = 30),
  "1e7" = list(x = function() distinct(1e7), n = 1000L, times = 12),
  ties7 = list(x = function() runif(1e7) + 0.5, n = 1000L, times = 6)
)
pick <- if (length(args) > 2) args[-(1:2)] else names(cases)
for (name in pick) {
  cs <- cases[[name]]
  x <- cs$x()
  N <- length(x)
  fa <- function() .External(A, N, cs$n, x)
  fb <- function() .External(B, N, cs$n, x)
  s <- .Random.seed
  stopifnot(identical(fa(), { .Random.seed <<- s; fb() }))
  t <- matrix(NA_real_, cs$times, 2)
  # Both builds make the same draw in a turn: a draw's cost depends on
  # which units it takes (how far the ties are settled), not only on N.
  for (i in seq_len(cs$times)) {
    s <- .Random.seed
    for (k in sample(2)) {
      .Random.seed <<- s
      t0 <- bench::hires_time()
      if (k == 1) fa() else fb()
      t[i, k] <- bench::hires_time() - t0
    }
  }
  m <- apply(t, 2, median)
  cat(sprintf("%-8s A %9.3f ms  B %9.3f ms  B/A %.3f\n", name, m[1] * 1e3, m[2] * 1e3, m[2] / m[1]))
}
