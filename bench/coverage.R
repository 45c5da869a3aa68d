# Monte Carlo check of the whole workflow on a synthetic stratified frame
# with certainty units: select_sample(), as_svydesign(), svytotal(), over a
# few thousand replicate samples. Prints the figures and draws
# bench/coverage.png. Run from the package root:
#   Rscript bench/coverage.R [replicates]
suppressPackageStartupMessages({
  library(tovrek)
  library(survey)
})
source("bench/coverage-plot.R")
args <- commandArgs(TRUE)
R <- if (length(args)) as.integer(args[1]) else 4000L

# Four strata: one with two giants (certainty units), one plain, one with a
# large unit and one of near-equal measures. y is roughly proportional to
# the size measure, as a πps design presumes; x is unrelated to it and is
# shown for information (its weights vary a lot, so its estimator is skewed
# and the normal intervals cover less).
set.seed(20240601)
frame <- data.frame(
  stratum = rep(c("A", "B", "C", "D"), c(1000, 800, 150, 60)),
  size = c(rlnorm(998, 2, 1), 2500, 4000,
           rlnorm(800, 3, 0.8),
           rlnorm(149, 2.5, 0.7), 400,
           runif(60, 9, 11))
)
frame$y <- 4 * frame$size * exp(rnorm(nrow(frame), 0, 0.3))
frame$x <- rgamma(nrow(frame), 4, 0.1)
size <- c(A = 40, B = 30, C = 15, D = 10)
truth <- sum(frame$y)

# The exact variance of the Horvitz-Thompson total, stratum by stratum,
# from the full joint probabilities of each stratum.
exact_var <- 0
for (h in names(size)) {
  r <- which(frame$stratum == h)
  J <- joint_inclusion_probabilities(frame$size[r], size[[h]], certainty = TRUE)
  pik <- diag(J)
  yc <- frame$y[r] / pik
  exact_var <- exact_var + sum((J - tcrossprod(pik)) * tcrossprod(yc))
}

one <- function(i, frame, size) {
  s <- tovrek::select_sample(frame, size, prob = "size", strata = "stratum")
  est <- survey::svytotal(~y + x, tovrek::as_svydesign(s))
  se <- survey::SE(est)
  c(y = coef(est)[["y"]], x = coef(est)[["x"]], se_y = se[[1]], se_x = se[[2]],
    certain = sum(s$.certain))
}

workers <- 2L
set.seed(1)
t0 <- proc.time()[["elapsed"]]
if (requireNamespace("future.apply", quietly = TRUE)) {
  future::plan(future::multisession, workers = workers)
  res <- future.apply::future_lapply(seq_len(R), one, frame = frame, size = size,
                                     future.seed = TRUE)
  future::plan(future::sequential)
} else {
  workers <- 1L
  res <- lapply(seq_len(R), one, frame = frame, size = size)
}
took <- proc.time()[["elapsed"]] - t0
res <- do.call(rbind, res)
est <- res[, "y"]
se <- res[, "se_y"]
x_cover <- mean(abs(res[, "x"] - sum(frame$x)) <= qnorm(0.975) * res[, "se_x"])

mc_mean <- mean(est)
mc_err <- sd(est) / sqrt(R)
mc_var <- var(est)
mc_var_err <- sqrt(mean(((est - mc_mean)^2 - mc_var)^2) / R)
mean_v <- mean(se^2)
mean_v_err <- sd(se^2) / sqrt(R)
cover <- abs(est - truth) <= qnorm(0.975) * se
coverage <- mean(cover)
coverage_err <- sqrt(coverage * (1 - coverage) / R)

rows <- data.frame(
  check = c("mean of the estimator / true total",
            "mean estimated variance / Monte Carlo variance",
            "mean estimated variance / exact variance",
            "Monte Carlo variance / exact variance",
            "95% interval coverage"),
  value = c(mc_mean / truth, mean_v / mc_var, mean_v / exact_var, mc_var / exact_var, coverage),
  mc_error = c(mc_err / truth,
               mean_v / mc_var * sqrt((mean_v_err / mean_v)^2 + (mc_var_err / mc_var)^2),
               mean_v_err / exact_var, mc_var_err / exact_var, coverage_err),
  target = c("1 within 3 MC errors", "1 within 3 MC errors", "1 within 3 MC errors",
             "1 within 3 MC errors", "0.93 to 0.97")
)
rows$pass <- c(abs(rows$value[1:4] - 1) <= 3 * rows$mc_error[1:4],
               coverage >= 0.93 && coverage <= 0.97)
cat(sprintf("%d replicate samples of %d units (%d certain) from a frame of %d units in %d strata; %.0f s on %d worker%s\n",
            R, sum(size), res[1, "certain"], nrow(frame), length(size), took, workers,
            if (workers == 1) "" else "s"))
cat(sprintf("true total of y %.6g, exact SE %.6g\n\n", truth, sqrt(exact_var)))
print(format(rows, digits = 4), row.names = FALSE)
cat(sprintf("\nfor information, x unrelated to the size measure: 95%% coverage %.3f (MC error %.3f)\n",
            x_cover, sqrt(x_cover * (1 - x_cover) / R)))

png("bench/coverage.png", width = 1500, height = 1000, res = 150)
op <- par(mfrow = c(2, 2), mar = c(4.2, 4.2, 3, 1), cex.main = 0.95)
hist(est, breaks = 60, col = "grey85", border = "white", main = "Horvitz-Thompson totals",
     xlab = "estimated total")
abline(v = truth, col = "firebrick", lwd = 2)
abline(v = mc_mean, col = "steelblue", lwd = 2, lty = 2)
legend("topright", c("true total", "mean of estimates"), col = c("firebrick", "steelblue"),
       lwd = 2, lty = c(1, 2), bty = "n", cex = 0.8)

k <- seq_len(R)
run_mean <- cumsum(est) / k
run_err <- sqrt(cumsum((est - mc_mean)^2) / pmax(k - 1, 1)) / sqrt(k)
plot(k, run_mean / truth, type = "l", log = "x", ylim = 1 + c(-1, 1) * 4 * max(run_err[-(1:100)] / truth),
     xlab = "replicates", ylab = "running mean / true total",
     main = sprintf("mean / truth = %.4f (MC error %.4f)", mc_mean / truth, mc_err / truth))
lines(k, (run_mean + 2 * run_err) / truth, col = "grey60")
lines(k, (run_mean - 2 * run_err) / truth, col = "grey60")
abline(h = 1, col = "firebrick", lwd = 2)

hist(se^2 / exact_var, breaks = 60, col = "grey85", border = "white",
     main = sprintf("Sen-Yates-Grundy variance: mean / MC variance = %.3f", mean_v / mc_var),
     xlab = "estimated variance / exact variance")
abline(v = 1, col = "firebrick", lwd = 2)
abline(v = mean_v / exact_var, col = "steelblue", lwd = 2, lty = 2)
abline(v = mc_var / exact_var, col = "darkgreen", lwd = 2, lty = 3)
legend("topright", c("exact variance", "mean estimate", "MC variance"),
       col = c("firebrick", "steelblue", "darkgreen"), lwd = 2, lty = 1:3, bty = "n", cex = 0.8)

interval_panel(est, se, truth, cover, coverage, coverage_err)
par(op)
invisible(dev.off())
cat("\nfigure: bench/coverage.png\n")
