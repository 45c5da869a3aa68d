# Runs every path of the sampler once or a few times: both pool layouts,
# the heap-sort and radix orderings with and without ties, coerced
# arguments, every error, and an interrupted draw. Used under valgrind.
library(tovrek)
set.seed(1)
stopifnot(length(draw_sample(1000, 1000)) == 1000)   # dense pool
stopifnot(length(draw_sample(1e6, 10)) == 10)        # sparse pool
stopifnot(length(draw_sample(.Machine$integer.max, 50)) == 50)
x <- rexp(5000)
for (size in c(0, 1, 5, 40)) {
  draw_sample(size = size, prob = x)                            # radix
  draw_sample(size = size, prob = sample(1:5, 5000, TRUE))      # ties: heap sort
  draw_sample(size = size, prob = c(seq(1, 2, length.out = 3000),
                                    rep(50, 2000)))             # late ties
  draw_sample(size = size, prob = c(runif(100) + 1, 0, 0))      # small, zeros
}
tovdraw <- function(...) .External("tovdraw", ..., PACKAGE = "tovrek")
invisible(tovdraw(3, 1, c("1", "2", "3")))   # the module's own coercion
invisible(tovdraw(3, 1, list(1, 2, 3)))
invisible(draw_sample(size = 2, prob = c(TRUE, TRUE, TRUE, FALSE)))
invisible(draw_sample(size = 2, prob = rep(.Machine$double.xmax, 4)))
bad <- list(list(0, 1, NULL), list(3, -1, NULL), list(3, 4, NULL),
            list(3, 1, 1:2), list(2, 1, c(1, NA)), list(2, 1, c(-1, 1)),
            list(3, 2, c(1, 0, 0)), list(2, 2, c(1, 1)), list(2, 1, new.env()))
for (b in bad) try(do.call(tovdraw, b), silent = TRUE)
local({  # one top-level call: a transient limit ends with it
  setTimeLimit(elapsed = 1, transient = TRUE)
  on.exit(setTimeLimit())
  r <- try(draw_sample(size = 40, prob = c(rep(1, 40), 1e-3), method = "rejective"),
           silent = TRUE)
  stopifnot(inherits(r, "try-error"))
})
invisible(joint_inclusion_probabilities(x[1:200], 20))
cat("exercise done\n")
