# The conditional method's plan (plan_draw() in R/draw-conditional.R, its
# constants in plan_costs) against the clock: each part of a blocked draw
# timed on its own, for plans forced on designs of several sizes, beside
# what the model charges for it, and the median ratio of the two per part
# (1 where the constants still hold; bench/bench-choice.R measures the scale
# of the whole model, choice_costs$conditional_blocks). Run from the package
# root after installing the package:
#   Rscript bench/bench-plan.R
if (!requireNamespace("bench", quietly = TRUE)) stop("the benchmark needs bench")
library(tovrek)
ns <- asNamespace("tovrek")
pc <- ns$plan_costs
op <- pc$op

# Median seconds of f over a few calls.
seconds <- function(f, it = 7) as.numeric(bench::mark(f(), iterations = it, check = FALSE,
                                                        filter_gc = FALSE)$median)

# expr evaluated with plan forced on the conditional method's set-up.
with_plan <- function(plan, expr) {
  old <- ns$plan_draw
  unlockBinding("plan_draw", ns)
  assign("plan_draw", function(V, N) plan, ns)
  on.exit({
    assign("plan_draw", old, ns)
    lockBinding("plan_draw", ns)
  })
  expr
}

h <- 2^(0:6)
a1 <- function(d) c(0, cumsum((h + 1)^2 / (2 * h)))[d + 1]
a2 <- function(d) c(0, cumsum((h + 1)^2))[d + 1]

rows <- NULL
for (N in c(1e4, 1e5, 1e6)) for (n in c(100, 1000)) for (d in c(2, 4, 6)) for (e in c(0, 3, 6)) {
  set.seed(N + n)
  x <- rexp(N) + 0.05
  p <- x / sum(x)
  V <- n - n^2 * sum(p^2)
  s <- with_plan(list(plain = FALSE, depth = d, super = e), ns$conditional_setup(p, as.integer(n)))
  B <- nrow(s$PB)
  K <- s$K
  S <- K * s$nb
  if (2 * S > N) next
  it <- if (N >= 1e6) 3 else 7
  blocks <- seconds(function() ns$count_tree(s$tree[[1]], d), it)
  forced <- if (e > 0) seconds(function() ns$count_tree(s$PB[seq_len(2 * s$nb), , drop = FALSE], e), it) else 0
  counts <- seconds(function() ns$draw_counts(s$PB, s$PS, s$tab, s$top, s$r, s$G, K, s$nb,
                                              s$size, s$batch), it)
  top <- ns$draw_counts(s$PB, s$PS, s$tab, s$top, s$r, s$G, K, s$nb, s$size, s$batch)
  split <- seconds(function() ns$split_draw(s, top), it)
  model <- c(
    blocks = B * K * pc$convolve * a1(d) + 2 * op * a2(d),
    forced = (e > 0) * (pc$forced_square * S^2 + pc$forced_level * S * e + 4 * op * min(S, 64 * e)),
    draws = ns$plan_attempts(V, N, S) * (B + K) * pc$lookup + 40 * op,
    split = (2^d - 1 + d) * 8 * op + pc$split * B * K * d + e * 20 * op + pc$split_forced * S * e)
  rows <- rbind(rows, data.frame(N = N, n = n, d = d, e = e,
                                 blocks = blocks, forced = forced, draws = counts,
                                 split = split,
                                 m_blocks = model[["blocks"]], m_forced = model[["forced"]],
                                 m_draws = model[["draws"]], m_split = model[["split"]]))
}

plain <- NULL
for (N in c(2000, 1e4, 5e4)) for (n in c(20, 200)) {
  set.seed(N + n)
  x <- rexp(N) + 0.05
  p <- x / sum(x)
  V <- n - n^2 * sum(p^2)
  s <- with_plan(list(plain = TRUE), ns$conditional_setup(p, as.integer(n)))
  t <- seconds(function() ns$conditional_draws(s, 1L), 15)
  plain <- rbind(plain, data.frame(N = N, n = n, t = t,
                                   model = (1.1 * sqrt(2 * pi * V + 1) + 1) * N * pc$trial + 30 * op))
}

ms <- function(x) sprintf("%.3g", 1e3 * x)
cat("| N | n | depth | super | block laws | forced laws | attempts | splits |\n",
    "|---|---|---|---|---|---|---|---|\n", sep = "")
for (i in seq_len(nrow(rows))) with(rows[i, ], cat(sprintf(
  "| %g | %g | %d | %d | %s (%s) | %s (%s) | %s (%s) | %s (%s) |\n", N, n, d, e,
  ms(blocks), ms(m_blocks), ms(forced), ms(m_forced), ms(draws), ms(m_draws), ms(split),
  ms(m_split))))
cat("\nms measured (ms the model charges). Median measured / model per part:\n")
ratio <- function(a, b) median((a / b)[b > 0])
cat(sprintf("block laws %.2f, forced laws %.2f, attempts %.2f, splits %.2f, plain attempts %.2f\n",
            ratio(rows$blocks, rows$m_blocks), ratio(rows$forced, rows$m_forced),
            ratio(rows$draws, rows$m_draws), ratio(rows$split, rows$m_split),
            ratio(plain$t, plain$model)))
