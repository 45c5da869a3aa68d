# Small designs drawn many times, as simulation studies draw them: one draw
# with the default against each of its methods and sondage's Sampford
# draw, many replicates in one call against sondage's nrep, and replicated
# stratified samples with their Horvitz-Thompson totals, side by side in
# one process. Run from the package root after installing the package:
#   Rscript bench/bench-replicates.R
for (pkg in c("bench", "sondage", "sampling", "survey"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop("the benchmark needs ", pkg)
library(tovrek)

# Medians of several expressions measured in turns, so that a busy spell of
# the machine does not fall on one of them only: the median over rounds of
# each round's median.
compare_seconds <- function(fs, iterations, rounds = 7) {
  per <- max(1, iterations %/% rounds)
  t <- sapply(seq_len(rounds), function(r) vapply(fs, function(f)
    as.numeric(bench::mark(f(), iterations = per, check = FALSE, filter_gc = FALSE,
                            memory = FALSE)$median), 0))
  setNames(apply(matrix(t, length(fs)), 1, median), names(fs))
}

# MU284 without its three largest municipalities, by the 1975 population.
data("MU284", package = "sampling", envir = environment())
mu <- MU284[order(MU284$P75), ][1:281, ]
designs <- list(
  "MU281, n = 37" = list(x = mu$P75, n = 37),
  "N = 2,000, n = 40, exponential" = local({ set.seed(1); list(x = rexp(2000), n = 40) }),
  "N = 500, n = 100, uniform" = local({ set.seed(1); list(x = runif(500), n = 100) })
)

us <- function(t) sprintf("%.0f", t * 1e6)
cat("## One draw (median microseconds)\n\n")
cat("| design | largest pi | default | chosen | rejective | conditional | sondage sampford |",
    "default / faster method | sondage / default |\n|---|---|---|---|---|---|---|---|---|\n")
for (name in names(designs)) {
  x <- designs[[name]]$x
  n <- designs[[name]]$n
  pik <- n * x / sum(x)
  fs <- list(
    default = function() draw_sample(size = n, prob = x),
    rejective = function() draw_sample(size = n, prob = x, method = "rejective"),
    conditional = function() draw_sample(size = n, prob = x, method = "conditional"),
    sondage = function() sondage::unequal_prob_wor(pik, "sampford"))
  # A rejective draw of millions of expected attempts is timed a few times.
  attempts <- exp(-tovrek:::log_success(x / sum(x), n))
  if (attempts > 1e5) {
    rej <- median(replicate(3, system.time(fs$rejective())[["elapsed"]]))
    fs$rejective <- NULL
  }
  t <- compare_seconds(fs, 1400)
  if (attempts > 1e5) t[["rejective"]] <- rej
  cat(sprintf("| %s | %.2f | %s | %s | %s | %s | %s | %.2f | %.2f |\n", name, max(pik),
              us(t[["default"]]), tovrek:::chosen_method(x, n), us(t[["rejective"]]),
              us(t[["conditional"]]), us(t[["sondage"]]),
              t[["default"]] / min(t[["rejective"]], t[["conditional"]]),
              t[["sondage"]] / t[["default"]]))
}

cat("\n## 1,000 replicates in one call (median milliseconds)\n\n")
cat("| design | tovrek reps = 1000 | chosen | sondage nrep = 1000 | sondage / tovrek |\n")
cat("|---|---|---|---|---|\n")
set.seed(2)
big <- list(x = rexp(1e4), n = 50)
for (cs in list(list(name = "MU281, n = 37", d = designs[[1]]),
                list(name = "N = 10,000, n = 50, exponential", d = big))) {
  x <- cs$d$x
  n <- cs$d$n
  pik <- n * x / sum(x)
  t <- compare_seconds(list(
    tovrek = function() draw_sample(size = n, prob = x, reps = 1000),
    sondage = function() sondage::unequal_prob_wor(pik, "sampford", nrep = 1000)), 35)
  cat(sprintf("| %s | %.1f | %s | %.1f | %.2f |\n", cs$name, t[["tovrek"]] * 1e3,
              tovrek:::chosen_method(x, n, 1000), t[["sondage"]] * 1e3,
              t[["sondage"]] / t[["tovrek"]]))
}

cat("\n## Replicated stratified samples and their totals\n\n")
set.seed(3)
frame <- data.frame(
  region = rep(c("north", "south"), c(3000, 2000)),
  employees = c(round(rlnorm(4997, 2.5, 1)) + 1, 9000, 5000, 12000)
)
frame$turnover <- frame$employees * rgamma(5000, 20, 0.2)
size <- c(north = 60, south = 40)
t_sel <- compare_seconds(list(function()
  select_sample(frame, size, prob = "employees", strata = "region", reps = 500)), 7, rounds = 7)
s <- select_sample(frame, size, prob = "employees", strata = "region", reps = 500)
t_tot <- compare_seconds(list(function() replicate_totals(s, ~ turnover)), 70)
t_loop <- compare_seconds(list(function() {
  for (r in 1:500) {
    one <- select_sample(frame, size, prob = "employees", strata = "region")
    sum(one$turnover * one$.weight)
  }
}), 7, rounds = 7)
cat("| 500 replicates, two strata, 100 units each | seconds |\n|---|---|\n")
cat(sprintf("| select_sample(reps = 500) | %.3f |\n", t_sel))
cat(sprintf("| replicate_totals() of all 500 | %.4f |\n", t_tot))
cat(sprintf("| both | %.3f |\n", t_sel + t_tot))
cat(sprintf("| 500 calls of select_sample() and a total each | %.3f |\n", t_loop))

# Sen-Yates-Grundy variances need each replicate's design: as_svydesign()
# per replicate and the survey package's svytotal().
t_des <- compare_seconds(list(function() for (r in 1:20) as_svydesign(s, replicate = r)),
                         7, rounds = 7) / 20
t_svy <- compare_seconds(list(function() for (r in 1:20)
  survey::svytotal(~ turnover, as_svydesign(s, replicate = r))), 7, rounds = 7) / 20
cat(sprintf("| as_svydesign(s, replicate = r), per replicate | %.4f |\n", t_des))
cat(sprintf("| as_svydesign() and svytotal(), per replicate | %.4f |\n", t_svy))
