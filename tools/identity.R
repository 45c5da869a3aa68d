# Checks that two builds of the native module draw the same samples: the
# same units in the same order, the same errors, and the same .Random.seed
# afterwards, over thousands of seeded calls on every kind of input.
#   Rscript tools/identity.R LIB_A LIB_B [calls]
# LIB_A and LIB_B are libraries holding an installed tovrek each (say the
# main branch's build and this checkout's). The two shared libraries are
# loaded under different file names, side by side in one process.
args <- commandArgs(TRUE)
if (length(args) < 2) stop("usage: Rscript tools/identity.R LIB_A LIB_B [calls]")
calls <- if (length(args) >= 3) as.integer(args[3]) else 3000L

source("tools/load-build.R")
A <- load_as(args[1], "tovrek_a")
B <- load_as(args[2], "tovrek_b")

# Each kind makes sizes for N units; some are hostile on purpose.
kinds <- list(
  rexp = function(N) rexp(N),
  runif_ties = function(N) runif(N) + 0.5,
  integer = function(N) sample(1:1000, N, TRUE),
  few_values = function(N) sample(1:5, N, TRUE),
  logical = function(N) c(TRUE, sample(c(TRUE, FALSE), N - 1, TRUE)),
  doubles_of_integers = function(N) as.double(sample(1:50, N, TRUE)),
  zeros = function(N) ifelse(runif(N) < 0.3, 0, rexp(N)),
  minus_zero = function(N) ifelse(runif(N) < 0.2, -0, runif(N)),
  subnormal = function(N) ifelse(runif(N) < 0.5, runif(N) * 1e-310, runif(N) * 1e-300),
  tiny_beside_big = function(N) c(rep(1, N - 2), 5e-324, 1e-320),
  overflow = function(N) runif(N, 0.5, 1) * .Machine$double.xmax,
  overflow_ties = function(N) sample(c(0.25, 0.5, 1), N, TRUE) * .Machine$double.xmax,
  wide = function(N) 10^runif(N, -300, 300),
  late_ties = function(N) c(seq(1, 2, length.out = N - N %/% 3), rep(50, N %/% 3)),
  one_tie = function(N) { x <- rexp(N); x[sample(N, 2)] <- max(x) / 2; x },
  big_integers = function(N) sample(.Machine$integer.max - 0:10000, N, TRUE),
  near_equal = function(N) 1 + sample(0:3, N, TRUE) * .Machine$double.eps,
  equal = function(N) NULL
)

draw <- function(f, seed, N, n, x) {
  set.seed(seed)
  r <- tryCatch(.External(f, N, n, x), error = function(e) paste("error:", conditionMessage(e)))
  list(r, .Random.seed)
}

set.seed(20261222)
same <- 0L
differ <- 0L
errors <- 0L
by_kind <- setNames(integer(length(kinds)), names(kinds))
for (i in seq_len(calls)) {
  kind <- names(kinds)[(i - 1L) %% length(kinds) + 1L]
  # Mostly small and middling populations, now and then a large one.
  N <- if (i %% 500 == 0) sample(c(1e6, 2e6, 3e6), 1) else if (i %% 50 == 0) sample(1e4:2e5, 1)
       else sample(c(1:40, 41:3000), 1)
  N <- as.integer(N)
  x <- kinds[[kind]](N)
  # Sizes up to about the square root of N, where attempts rarely repeat.
  n <- if (i %% 7 == 0) 0L else as.integer(min(N - 1L, sample(c(1:3, 5, 10, 50, 100, 1000), 1),
                                               max(1, 1.5 * sqrt(N))))
  seed <- sample.int(1e9, 1)
  a <- draw(A, seed, N, n, x)
  b <- draw(B, seed, N, n, x)
  if (identical(a, b)) {
    same <- same + 1L
    errors <- errors + is.character(a[[1]])
    by_kind[kind] <- by_kind[kind] + 1L
  } else {
    differ <- differ + 1L
    cat(sprintf("differ: kind %s N %d n %d seed %d\n", kind, N, n, seed))
  }
}
print(by_kind)
cat(sprintf("identity: %d identical (%d of them the same error), %d differ\n", same, errors, differ))
quit(status = if (differ > 0) 1 else 0)
