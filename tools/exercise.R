# Runs every path of the sampler once or a few times: both pool layouts,
# the ordering's one-word and key-beside-unit layouts, crowded buckets, ties replayed on
# 32- and 64-bit words, coerced arguments, every error, and an interrupted
# draw. Used under valgrind.
library(tovrek)
set.seed(1)
stopifnot(length(draw_sample(1000, 1000)) == 1000)   # dense pool
stopifnot(length(draw_sample(1e6, 10)) == 10)        # sparse pool
stopifnot(length(draw_sample(.Machine$integer.max, 50)) == 50)
x <- rexp(5000)
for (size in c(0, 1, 5, 40)) {
  draw_sample(size = size, prob = x)                            # one word a value
  draw_sample(size = size, prob = c(x, 1e-300))                 # one word, more buckets
  draw_sample(size = size, prob = c(runif(4998) + 1, 1e-300, 1e-200))  # the same
  draw_sample(size = size, prob = sample(1:5, 5000, TRUE))      # ties replayed
  draw_sample(size = size, prob = c(seq(1, 2, length.out = 3000),
                                    rep(50, 2000)))             # late ties
  draw_sample(size = size, prob = c(runif(100) + 1, 0, 0))      # small, zeros
}
invisible(draw_sample(size = 3, prob = c(rep(1, 70000), seq(2, 3, length.out = 70000))))  # 64-bit words
# Keys beside units take subnormals beside values of 2 or more, and more
# than 2^13 units.
invisible(draw_sample(size = 5, prob = c(rexp(19900), rexp(100) * 1e-310)))  # key beside unit
invisible(draw_sample(size = 5, prob = c(runif(19998) + 2, 1e-310, 1e-200)))  # spread again
# A first-pass bucket crowded enough for more buckets of its own, one of
# them crowded again; then the same beside units, with the bucket's
# indices in the scratch block's spare room.
cluster <- c(1 + runif(13000) * 1e-6, 1 + runif(6000) * 1e-12)
invisible(draw_sample(size = 5, prob = c(rexp(1000), cluster)))
invisible(draw_sample(size = 5, prob = c(50 + rexp(900) * 100, rexp(100) * 1e-310, cluster)))
# Probabilities R coerces: the routine itself, past draw_sample's own checks.
invisible(.External("tovdraw", 3, 1, c("1", "2", "3"), PACKAGE = "tovrek"))
invisible(.External("tovdraw", 3, 1, list(1, 2, 3), PACKAGE = "tovrek"))
invisible(draw_sample(size = 2, prob = c(TRUE, TRUE, TRUE, FALSE)))
invisible(draw_sample(size = 2, prob = rep(.Machine$double.xmax, 4)))
bad <- list(list(0, 1, NULL), list(3, -1, NULL), list(3, 4, NULL),
            list(3, 1, 1:2), list(2, 1, c(1, NA)), list(2, 1, c(-1, 1)),
            list(3, 2, c(1, 0, 0)), list(2, 2, c(1, 1)), list(2, 1, new.env()))
for (b in bad) try(do.call(draw_sample, b), silent = TRUE)
# Hopeless draws cut short, a small one and one whose scratch is large
# enough to come from the system's heap in huge pages.
for (N in c(40, 2.5e5)) local({  # one top-level call: a transient limit ends with it
  setTimeLimit(elapsed = 1, transient = TRUE)
  on.exit(setTimeLimit())
  r <- try(draw_sample(size = N, prob = c(rep(1, N), 1e-3), method = "rejective"),
           silent = TRUE)
  stopifnot(inherits(r, "try-error"))
})
invisible(joint_inclusion_probabilities(x[1:200], 20))
cat("exercise done\n")
