# Allocation to precision targets on a frame of 1,000 strata and 5
# variables (2 x 10^5 rows): allocate() with cv = from the frame, against
# SamplingStrata::bethel from the strata's summaries (and with the time to
# compute them). Sizes, expected CVs and medians of repeated runs, in one
# process. Run from the package root:
#   Rscript bench/bench-precision.R [rows] [strata]
suppressPackageStartupMessages({
  library(tovrek)
  library(SamplingStrata)
  library(bench)
})

args <- commandArgs(TRUE)
rows <- if (length(args) > 0) as.numeric(args[1]) else 2e5
H <- if (length(args) > 1) as.numeric(args[2]) else 1000
J <- 5

set.seed(1)
st <- sprintf("S%04d", sample.int(H, rows, replace = TRUE, prob = rgamma(H, 2)))
frame <- data.frame(st = st)
size <- rlnorm(H, 3, 1)[match(st, sort(unique(st)))]
for (j in seq_len(J))
  frame[[paste0("y", j)]] <- size * rgamma(rows, 2 + j, 1) * (1 + j * runif(H))[match(st, sort(unique(st)))]
vars <- paste0("y", seq_len(J))
form <- ~ y1 + y2 + y3 + y4 + y5

summaries <- function() {
  g <- factor(frame$st)
  out <- data.frame(STRATO = levels(g), N = as.vector(table(g)))
  for (j in seq_len(J)) {
    y <- frame[[vars[j]]]
    out[[paste0("M", j)]] <- as.vector(tapply(y, g, mean))
    s <- as.vector(tapply(y, g, sd))
    out[[paste0("S", j)]] <- ifelse(is.na(s), 0, s)      # a stratum of one unit
  }
  out$COST <- 1
  out$CENS <- 0
  out$DOM1 <- 1
  out
}
stratif <- summaries()
bethel_errors <- function(cv) {
  e <- data.frame(DOM = "DOM1", t(cv), domainvalue = 1)
  names(e)[2:(J + 1)] <- paste0("CV", seq_len(J))
  e
}
# The CVs of sizes n, from the summaries.
cv_of <- function(n) vapply(seq_len(J), function(j) {
  S <- stratif[[paste0("S", j)]]
  sqrt(sum(stratif$N^2 * S^2 * (1 / n - 1 / stratif$N))) / sum(stratif$N * stratif[[paste0("M", j)]])
}, 0)

cat(sprintf("%d rows, %d strata, %d variables, min = 2 units a stratum\n", nrow(frame),
            nrow(stratif), J))
base <- setNames(c(0.01, 0.02, 0.01, 0.03, 0.015), vars)
for (cv in list(base, base / 5)) {
  a <- allocate(frame, strata = "st", method = "neyman", variable = form, cv = cv, min = 2)
  b <- suppressMessages(bethel(stratif, bethel_errors(cv), minnumstrat = 2))
  br <- suppressMessages(bethel(stratif, bethel_errors(cv), minnumstrat = 2,
                                realAllocation = TRUE))
  cat(sprintf("\nCV targets %s\n", paste0(vars, " ", 100 * cv, "%", collapse = ", ")))
  cat(sprintf("  total n:          tovrek %d, SamplingStrata::bethel %d (%+.2f%%)\n", sum(a$n),
              sum(b), 100 * (sum(a$n) - sum(b)) / sum(b)))
  cat(sprintf("  continuous sizes: tovrek %.2f, SamplingStrata::bethel %.2f (%+.3f%%)\n",
              sum(a$share), sum(br), 100 * (sum(a$share) - sum(br)) / sum(br)))
  cat("  CV / target, tovrek:        ", sprintf("%.4f", cv_of(a$n) / cv), "\n")
  cat("  CV / target, bethel:        ", sprintf("%.4f", cv_of(as.vector(b)) / cv), "\n")
  cat("  CV / target, bethel (real): ", sprintf("%.4f", cv_of(as.vector(br)) / cv), "\n")
}
errors <- bethel_errors(base)
cat("\n")
tm <- bench::mark(
  `tovrek allocate(cv =), from the frame` =
    allocate(frame, strata = "st", method = "neyman", variable = form, cv = base, min = 2),
  `SamplingStrata::bethel, from summaries` =
    suppressMessages(bethel(stratif, errors, minnumstrat = 2)),
  `SamplingStrata::bethel, summaries included` =
    suppressMessages(bethel(summaries(), errors, minnumstrat = 2)),
  iterations = 5, check = FALSE, memory = FALSE, filter_gc = FALSE
)
print(tm[, c("expression", "min", "median")])
