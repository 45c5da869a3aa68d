# select_sample() over many strata: each stratum's draw through the draw's
# kernels (this version) against the same selection with every stratum
# drawn by the public draw_sample(), which checks and scans its arguments
# again (how 0.2.0 drew them), and the sampling package's strata() as the
# peer for equal probabilities. Both tovrek ways give the same samples for
# a seed; medians of repeated runs, in one process. Run from the package
# root:
#   Rscript bench/bench-strata.R
suppressPackageStartupMessages({
  library(tovrek)
  library(sampling)
  library(bench)
})

# 0.2.0's draw of a stratum's rest: the public draw_sample().
public_draw_rest <- function(plan, x, method, label, call) {
  if (plan$left == 0) return(integer())
  d <- if (plan$equal) draw_sample(length(plan$rest), plan$left)
    else draw_sample(length(plan$rest), plan$left, prob = x[plan$rest], method = method)
  plan$rest[d]
}
kernel_draw_rest <- tovrek:::draw_rest
ns <- asNamespace("tovrek")
with_draw_rest <- function(f, expr) {
  unlockBinding("draw_rest", ns)
  old <- get("draw_rest", ns)
  assign("draw_rest", f, ns)
  on.exit({ assign("draw_rest", old, ns); lockBinding("draw_rest", ns) })
  expr
}

set.seed(1)
cases <- list(
  list(label = "10^5 units, 5,000 strata of 20, n_h = 2, equal", H = 5000, Nh = 20, nh = 2,
       prob = NULL),
  list(label = "10^5 units, 5,000 strata of 20, n_h = 2, pps", H = 5000, Nh = 20, nh = 2,
       prob = "x"),
  list(label = "10^5 units, 500 strata of 200, n_h = 20, pps", H = 500, Nh = 200, nh = 20,
       prob = "x"),
  list(label = "10^6 units, 20 strata, n_h = 500, pps (conditional)", H = 20, Nh = 5e4, nh = 500,
       prob = "x")
)
rows <- list()
for (cs in cases) {
  frame <- data.frame(st = rep(sprintf("S%05d", seq_len(cs$H)), each = cs$Nh),
                      x = rexp(cs$H * cs$Nh) + 0.1)
  size <- setNames(rep(cs$nh, cs$H), sprintf("S%05d", seq_len(cs$H)))
  run <- function() select_sample(frame, size, prob = cs$prob, strata = "st")
  set.seed(7); a <- run()$.unit
  set.seed(7); b <- with_draw_rest(public_draw_rest, run()$.unit)
  stopifnot(identical(a, b))
  it <- if (cs$H >= 5000) 5 else 10
  t_new <- median(mark(run(), iterations = it, check = FALSE, memory = FALSE)$time[[1]])
  t_old <- median(mark(with_draw_rest(public_draw_rest, run()), iterations = it, check = FALSE,
                       memory = FALSE)$time[[1]])
  t_peer <- if (is.null(cs$prob)) {
    sorted <- frame[order(frame$st), ]
    median(mark(strata(sorted, "st", size = unname(size), method = "srswor"), iterations = it,
                check = FALSE, memory = FALSE)$time[[1]])
  } else NA
  rows[[length(rows) + 1]] <- data.frame(
    case = cs$label, public_draw = as.numeric(t_old), kernels = as.numeric(t_new),
    ratio = as.numeric(t_old) / as.numeric(t_new), sampling_strata = as.numeric(t_peer))
}
res <- do.call(rbind, rows)
cat("select_sample(), seconds (medians):\n")
print(res, digits = 3, row.names = FALSE)
