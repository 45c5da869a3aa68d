# The panel both coverage benches end with: the 95% intervals of the first
# 100 replicates against the true total, the missed ones in red, with the
# coverage over all replicates and its Monte Carlo error in the title.
interval_panel <- function(est, se, truth, cover, coverage, coverage_err,
                           xlab = "95% interval") {
  show <- 1:100
  lo <- est[show] - qnorm(0.975) * se[show]
  hi <- est[show] + qnorm(0.975) * se[show]
  plot(NA, xlim = range(lo, hi, truth), ylim = c(1, length(show)), yaxt = "n",
       xlab = xlab, ylab = "replicate",
       main = sprintf("coverage %.1f%% (MC error %.1f%%), first 100 shown",
                      100 * coverage, 100 * coverage_err))
  segments(lo, show, hi, show, col = ifelse(cover[show], "grey50", "firebrick"))
  abline(v = truth, col = "firebrick", lwd = 2)
}
