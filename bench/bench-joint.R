# Joint inclusion probabilities of tovrek against sondage's exact Sampford
# ones, side by side in one process. Run from the package root after
# installing the package:
#   Rscript bench/bench-joint.R
# Prints a markdown table of median times (and extra peak memory, measured
# in a fresh R process per case) and writes it to bench/results-joint.md.
#   Rscript bench/bench-joint.R peak <package> <N> <n>
# is the fresh process: it prints the extra peak resident memory in MB of
# one call for the pairs of a sample.
need <- c("bench", "sondage")
missing <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) stop("install ", paste(missing, collapse = ", "), " first")
library(tovrek)

status_mb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[startsWith(s, field)])) / 1024
}

# The frame and the design of one case: exponential sizes, sondage's own
# Sampford sample, whose units both packages are asked about.
make_case <- function(N, n, seed = 20261222) {
  set.seed(seed)
  x <- rexp(N)
  pik <- inclusion_probabilities(x, n)
  d <- sondage::unequal_prob_wor(pik, method = "sampford")
  list(x = x, n = n, design = d, s = d$sample)
}
ours <- function(cs) joint_inclusion_probabilities(cs$x, cs$n, units = cs$s)
theirs <- function(cs) sondage::joint_inclusion_prob(cs$design, sampled_only = TRUE)

args <- commandArgs(TRUE)
if (length(args) && args[1] == "peak") {
  cs <- make_case(as.numeric(args[3]), as.numeric(args[4]))
  f <- if (args[2] == "tovrek") ours else theirs
  invisible(gc())
  before <- status_mb("VmRSS")
  # Resets the peak to the current resident size (Linux).
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  if (!reset) before <- status_mb("VmHWM")
  J <- f(cs)
  cat(status_mb("VmHWM") - before, "\n")
  quit(save = "no")
}

median_seconds <- function(f, iterations) {
  m <- bench::mark(f(), iterations = iterations, check = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}
peak_mb <- function(pkg, N, n) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("bench/bench-joint.R", "peak", pkg, format(N, scientific = FALSE), n),
                 stdout = TRUE)
  as.numeric(out[length(out)])
}

rows <- list()
add <- function(case, measure, a, b, target) {
  rows[[length(rows) + 1]] <<- data.frame(case = case, measure = measure, a = a, b = b,
                                          ratio = a / b, target = target)
  cat(sprintf("%-46s %-28s %10.4g %10.4g %8.3g  %s\n", case, measure, a, b, a / b, target))
}

# The pairs of a sample: four frames.
for (N in c(1e5, 1e6)) for (n in c(100, 1000)) {
  cs <- make_case(N, n)
  a <- ours(cs)
  b <- theirs(cs)
  stopifnot(max(abs(a / b - 1)) < 1e-9)
  t_tov <- median_seconds(function() ours(cs), if (n >= 1000) 5 else 21)
  t_son <- median_seconds(function() theirs(cs), if (n >= 1000) 1 else 11)
  add(sprintf("units = sample, N = %s, n = %d", format(N, big.mark = ",", scientific = FALSE), n),
      "sondage / tovrek (s)", t_son, t_tov, ">= 3")
}

# The pairs of a sample of 100 from ten million units.
cs <- make_case(1e7, 100)
t_tov <- median_seconds(function() ours(cs), 3)
t_son <- median_seconds(function() theirs(cs), 1)
rm(cs)
invisible(gc())
add("units = sample, N = 10,000,000, n = 100", "tovrek (s) / 1", t_tov, 1, "<= 10")
add("units = sample, N = 10,000,000, n = 100", "sondage / tovrek (s)", t_son, t_tov, "")
m_tov <- peak_mb("tovrek", 1e7, 100)
m_son <- peak_mb("sondage", 1e7, 100)
add("units = sample, N = 10,000,000, n = 100", "extra peak MB: tovrek / 1", m_tov, 1, "<= 1024")
add("units = sample, N = 10,000,000, n = 100", "extra peak MB: sondage / tovrek", m_son, m_tov, "")

# Full matrices. sondage's full Sampford matrix is not timed at N = 5,000
# (minutes); at N = 1,000 it is.
set.seed(5)
x5k <- rexp(5000)
J <- joint_inclusion_probabilities(x5k, 300)
err <- max(abs(rowSums(J) - diag(J) - 299 * diag(J)) / (299 * diag(J)))
rm(J)
t_full <- median_seconds(function() joint_inclusion_probabilities(x5k, 300), 3)
add("full matrix, N = 5,000, n = 300, exponential", "tovrek (s) / 1", t_full, 1, "<= 5")
cat(sprintf("  rows miss sum_j pi_ij = (n - 1) pi_i by at most %.2g relative\n", err))

set.seed(1)
x_exp <- rexp(1000)
x_eq <- 1 + 1e-9 * runif(1000)
t_exp <- median_seconds(function() joint_inclusion_probabilities(x_exp, 100), 10)
t_eq <- median_seconds(function() joint_inclusion_probabilities(x_eq, 100), 10)
add("full matrix, N = 1,000, n = 100", "near-equal / exponential (s)", t_eq, t_exp, "<= 2")
d1k <- sondage::unequal_prob_wor(inclusion_probabilities(x_exp, 100), method = "sampford")
t_son <- median_seconds(function() sondage::joint_inclusion_prob(d1k), 1)
add("full matrix, N = 1,000, n = 100, exponential", "sondage / tovrek (s)", t_son, t_exp, "")

table <- do.call(rbind, rows)
fmt <- function(v) formatC(v, digits = 3, format = "g")
md <- c("| case | measure | a | b | a / b | target |", "|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %s | %s | %s |", table$case, table$measure,
                fmt(table$a), fmt(table$b), fmt(table$ratio), table$target))
head <- sprintf("Measured %s, R %s, %s, sondage %s; medians of bench::mark.",
                format(Sys.Date()), getRversion(), R.version$platform,
                utils::packageVersion("sondage"))
cat("\n", head, "\n\n", paste(md, collapse = "\n"), "\n", sep = "")
writeLines(c(head, "", md), "bench/results-joint.md")
