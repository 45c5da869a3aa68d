# Monte Carlo check of estimation under nonresponse: select_sample(), a
# response model that depends on the response classes, as_svydesign(
# respondents =, classes =) and svytotal(), over a few thousand replicate
# samples and response draws. Prints the bias of the adjusted total and the
# coverage of its 95% intervals, beside the unadjusted total (design
# weights of the respondents only), and draws bench/coverage-nonresponse.png.
# Run from the package root:
#   Rscript bench/coverage-nonresponse.R [replicates]
suppressPackageStartupMessages({
  library(tovrek)
  library(survey)
})
source("bench/coverage-plot.R")
args <- commandArgs(TRUE)
R <- if (length(args)) as.integer(args[1]) else 4000L

# Three strata of businesses; the response classes are three age groups
# that cut across the strata. Older businesses answer more often and have a
# larger y per unit of size, so ignoring nonresponse biases the total. (Two
# giants taken with certainty that may fail to answer, as in
# bench/coverage.R, bring the coverage down to about 0.91: a giant missing
# is made up for by the small units of its class, a case the class model
# cannot see from the respondents. Follow such units up.)
set.seed(20261225)
frame <- data.frame(
  stratum = rep(c("A", "B", "C"), c(1200, 800, 300)),
  size = c(rlnorm(1200, 2, 1), rlnorm(800, 3, 0.8), rlnorm(300, 2.5, 0.6))
)
frame$age <- factor(sample(c("young", "middle", "old"), nrow(frame), replace = TRUE,
                           prob = c(0.4, 0.35, 0.25)), levels = c("young", "middle", "old"))
effect <- c(young = 2, middle = 4, old = 7)
frame$y <- effect[as.character(frame$age)] * frame$size * exp(rnorm(nrow(frame), 0, 0.3))
respond <- c(young = 0.45, middle = 0.7, old = 0.9)
size <- c(A = 60, B = 45, C = 25)
truth <- sum(frame$y)

one <- function(i, frame, size, respond) {
  s <- tovrek::select_sample(frame, size, prob = "size", strata = "stratum")
  s$answered <- stats::runif(nrow(s)) < respond[as.character(s$age)]
  des <- tryCatch(tovrek::as_svydesign(s, respondents = ~answered, classes = ~age),
                  tovrek_error = function(e) NULL)
  if (is.null(des)) return(c(adjusted = NA, se = NA, unadjusted = NA, rate = NA))
  est <- survey::svytotal(~y, des)
  c(adjusted = coef(est)[["y"]], se = survey::SE(est)[[1]],
    unadjusted = sum((s$y / s$.pi)[s$answered]), rate = mean(s$answered))
}

workers <- 2L
set.seed(1)
t0 <- proc.time()[["elapsed"]]
if (requireNamespace("future.apply", quietly = TRUE)) {
  future::plan(future::multisession, workers = workers)
  res <- future.apply::future_lapply(seq_len(R), one, frame = frame, size = size,
                                     respond = respond, future.seed = TRUE)
  future::plan(future::sequential)
} else {
  workers <- 1L
  res <- lapply(seq_len(R), one, frame = frame, size = size, respond = respond)
}
took <- proc.time()[["elapsed"]] - t0
res <- do.call(rbind, res)
refused <- sum(is.na(res[, "adjusted"]))
res <- res[!is.na(res[, "adjusted"]), , drop = FALSE]
K <- nrow(res)
est <- res[, "adjusted"]
se <- res[, "se"]
naive <- res[, "unadjusted"]

mc_var <- var(est)
mc_var_err <- sqrt(mean(((est - mean(est))^2 - mc_var)^2) / K)
mean_v <- mean(se^2)
cover <- abs(est - truth) <= qnorm(0.975) * se
coverage <- mean(cover)
coverage_err <- sqrt(coverage * (1 - coverage) / K)
rows <- data.frame(
  check = c("adjusted: mean / true total - 1", "unadjusted: mean / true total - 1",
            "adjusted: mean estimated variance / Monte Carlo variance",
            "adjusted: 95% interval coverage"),
  value = c(mean(est) / truth - 1, mean(naive) / truth - 1, mean_v / mc_var, coverage),
  mc_error = c(sd(est) / sqrt(K) / truth, sd(naive) / sqrt(K) / truth,
               mean_v / mc_var * sqrt((sd(se^2) / sqrt(K) / mean_v)^2 + (mc_var_err / mc_var)^2),
               coverage_err),
  target = c("0 within 3 MC errors", "(biased: for contrast)", "1 within 3 MC errors",
             "0.93 to 0.97")
)
rows$pass <- c(abs(rows$value[1]) <= 3 * rows$mc_error[1], NA,
               abs(rows$value[3] - 1) <= 3 * rows$mc_error[3],
               coverage >= 0.93 && coverage <= 0.97)
cat(sprintf(paste0("%d replicate samples of %d units from a frame of %d in %d strata, ",
                   "response %s by class (mean rate %.2f); %d refused (a class without two ",
                   "respondents); %.0f s on %d worker%s\n"),
            R, sum(size), nrow(frame), length(size),
            paste(sprintf("%s %.2f", names(respond), respond), collapse = ", "),
            mean(res[, "rate"]), refused, took, workers, if (workers == 1) "" else "s"))
cat(sprintf("true total of y %.6g\n\n", truth))
print(format(rows, digits = 4), row.names = FALSE)

png("bench/coverage-nonresponse.png", width = 1500, height = 600, res = 150)
op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 3, 1), cex.main = 0.95)
br <- pretty(range(est, naive), 60)
hist(naive, breaks = br, col = adjustcolor("firebrick", 0.35), border = "white",
     main = sprintf("totals: adjusted bias %+.2f%%, unadjusted %+.1f%%",
                    100 * (mean(est) / truth - 1), 100 * (mean(naive) / truth - 1)),
     xlab = "estimated total")
hist(est, breaks = br, col = adjustcolor("steelblue", 0.5), border = "white", add = TRUE)
abline(v = truth, lwd = 2)
legend("topright", c("adjusted within classes", "design weights only", "true total"),
       fill = c(adjustcolor("steelblue", 0.5), adjustcolor("firebrick", 0.35), NA),
       border = NA, lwd = c(NA, NA, 2), bty = "n", cex = 0.8)
interval_panel(est, se, truth, cover, coverage, coverage_err, xlab = "95% interval (adjusted)")
par(op)
invisible(dev.off())
cat("\nfigure: bench/coverage-nonresponse.png\n")
