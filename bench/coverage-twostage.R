# Monte Carlo check of a stratified two-stage design: areas (PSUs) drawn by
# Sampford's method within two strata, a certainty area among them, then
# dwellings by Sampford within each area; select_sample(), select_within(),
# as_svydesign(), svytotal() over a few thousand replicate samples, against
# the design's exact variance. Prints the figures and draws
# bench/coverage-twostage.png (also man/figures/). Run from the package root:
#   Rscript bench/coverage-twostage.R [replicates] [lib]
args <- commandArgs(TRUE)
if (length(args) > 1) .libPaths(c(args[2], .libPaths()))
suppressPackageStartupMessages({
  library(tovrek)
  library(survey)
})
source("bench/coverage-plot.R")
R <- if (length(args)) as.integer(args[1]) else 2000L

set.seed(20270104)
P <- 120
areas <- data.frame(area = seq_len(P), region = rep(c("north", "south"), c(70, 50)),
                    dwellings = sample(15:60, P, replace = TRUE))
areas$dwellings[5] <- 400                   # a town, taken with certainty
listing <- data.frame(area = rep(areas$area, areas$dwellings))
listing$rooms <- rpois(nrow(listing), 3) + 1
listing$income <- 10 * listing$rooms * exp(rnorm(nrow(listing), 0, 0.5)) +
  rep(rnorm(P, 0, 15), areas$dwellings)     # an area effect: clustering
size1 <- c(north = 8, south = 6)
m <- 5
truth <- sum(listing$income)

# The exact variance: stage one over the areas' totals with their joint
# probabilities, plus each area's within variance over pi_I.
exact_var <- 0
by_area <- split(seq_len(nrow(listing)), listing$area)
within_var <- vapply(by_area, function(r) {
  J <- joint_inclusion_probabilities(listing$rooms[r], m, certainty = TRUE)
  p <- diag(J)
  yc <- listing$income[r] / p
  sum((J - tcrossprod(p)) * tcrossprod(yc))
}, 0)
t_area <- vapply(by_area, function(r) sum(listing$income[r]), 0)
for (h in names(size1)) {
  a <- which(areas$region == h)
  J <- joint_inclusion_probabilities(areas$dwellings[a], size1[[h]], certainty = TRUE)
  p <- diag(J)
  exact_var <- exact_var + sum((J - tcrossprod(p)) * tcrossprod(t_area[a] / p)) +
    sum(within_var[a] / p)
}

set.seed(1)
t0 <- proc.time()[["elapsed"]]
res <- t(vapply(seq_len(R), function(i) {
  s1 <- select_sample(areas, size1, prob = ~ dwellings, strata = ~ region)
  s <- select_within(s1, listing, by = "area", size = m, prob = ~ rooms)
  est <- svytotal(~income, as_svydesign(s))
  c(coef(est), SE(est))
}, c(0, 0)))
took <- proc.time()[["elapsed"]] - t0
est <- res[, 1]
se <- res[, 2]
mc_var <- var(est)
mc_var_err <- sqrt(mean(((est - mean(est))^2 - mc_var)^2) / R)
cover <- abs(est - truth) <= qnorm(0.975) * se
coverage <- mean(cover)
coverage_err <- sqrt(coverage * (1 - coverage) / R)
rows <- data.frame(
  check = c("mean of the estimator / true total", "Monte Carlo variance / exact variance",
            "mean estimated variance / exact variance", "coverage of the 95% intervals"),
  value = c(mean(est) / truth, mc_var / exact_var, mean(se^2) / exact_var, coverage),
  mc_error = c(sd(est) / sqrt(R) / truth, mc_var_err / exact_var,
               sd(se^2) / sqrt(R) / exact_var, coverage_err))
cat(sprintf("%d replicates, %d areas (%s) of %s dwellings, %d dwellings per area; %.0f s\n",
            R, P, paste(names(size1), size1, sep = " ", collapse = ", "),
            format(nrow(listing), big.mark = ","), m, took))
print(rows, row.names = FALSE, digits = 4)
for (out in c("bench/coverage-twostage.png", "man/figures/coverage-twostage.png")) {
  dir.create(dirname(out), showWarnings = FALSE)
  png(out, width = 1150, height = 430, res = 96)
  par(mfrow = c(1, 2), mar = c(4.2, 4, 3, 1))
  hist(est, breaks = 40, main = "two-stage HT totals", xlab = "estimate", col = "grey85",
       border = "white")
  abline(v = truth, col = "firebrick", lwd = 2)
  interval_panel(est, se, truth, cover, coverage, coverage_err)
  dev.off()
}
