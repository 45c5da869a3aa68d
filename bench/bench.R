# Speed of tovrek against its peers, side by side in one process.
# Run from the package root after installing the package:
#   Rscript bench/bench.R
# Prints a table of median times and ratios, writes it to bench/results.md
# and draws bench/scaling.png (time against population size);
#   Rscript bench/bench.R figure
# draws only the figure.
need <- c("bench", "sampling", "pps")
missing <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) install.packages(missing, repos = "https://cloud.r-project.org")
library(tovrek)

# The plain algorithm and R's heap sort alone, from a helper built here.
dir <- tempfile("plain")
dir.create(dir)
file.copy("bench/plain.c", dir)
so <- file.path(dir, paste0("plain", .Platform$dynlib.ext))
stopifnot(system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, "plain.c"))),
                  stdout = FALSE) == 0)
plain <- dyn.load(so)
plain_sampford <- function(prob, size) .Call(plain$plain_sampford, as.double(prob), size)
revsort_only <- function(x) .Call(plain$revsort_only, x)

median_seconds <- function(expr, iterations = 10) {
  m <- bench::mark(expr, iterations = iterations, check = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}
timed <- function(f, iterations = 10) {
  m <- bench::mark(f(), iterations = iterations, check = FALSE, filter_gc = FALSE)
  list(seconds = as.numeric(m$median), mem = as.numeric(m$mem_alloc))
}

only_figure <- identical(commandArgs(TRUE), "figure")
set.seed(20261222)
rows <- list()
add <- function(case, a_name, a, b_name, b, target) {
  rows[[length(rows) + 1]] <<- data.frame(
    case = case, measure = paste(a_name, "/", b_name),
    a = signif(a, 3), b = signif(b, 3), ratio = signif(a / b, 3), target = target)
  cat(sprintf("%-40s %-32s %9.4g %9.4g %8.3g  %s\n", case, paste(a_name, "/", b_name),
              a, b, a / b, target))
}

if (!only_figure) {
N <- 1e6
x_exp <- rexp(N)
set.seed(1); s1 <- draw_sample(size = 1000, prob = x_exp)
set.seed(1); s2 <- plain_sampford(x_exp, 1000L)
stopifnot(identical(s1, s2))   # same units, same order as the plain algorithm
t_plain <- timed(function() plain_sampford(x_exp, 1000L), 3)$seconds
t_tov <- timed(function() draw_sample(size = 1000, prob = x_exp), 10)$seconds
add("weighted N=1e6 n=1000 exponential", "plain", t_plain, "tovrek", t_tov, ">= 20")

x_distinct <- unique(rexp(1.01 * N))[seq_len(N)]
stopifnot(!anyDuplicated(x_distinct))
t_tov <- timed(function() draw_sample(size = 100, prob = x_distinct))$seconds
t_ord <- timed(function() order(x_distinct, decreasing = TRUE))$seconds
add("weighted N=1e6 n=100 no ties", "tovrek", t_tov, "order()", t_ord, "<= 2.0")

x_int <- as.double(sample(1:5, N, TRUE))
t_tov <- timed(function() draw_sample(size = 100, prob = x_int))$seconds
t_rev <- timed(function() revsort_only(x_int))$seconds
add("weighted N=1e6 n=100 weights 1..5", "tovrek", t_tov, "Rf_revsort", t_rev, "<= 1.3")

x4 <- rexp(1e4) + 0.1
pik4 <- inclusion_probabilities(x4, 50)
t_tov <- timed(function() draw_sample(size = 50, prob = x4), 50)$seconds
t_ups <- timed(function() sampling::UPsampford(pik4), 10)$seconds
t_pps <- timed(function() pps::sampford(x4, 50), 10)$seconds
add("weighted N=1e4 n=50", "UPsampford", t_ups, "tovrek", t_tov, ">= 10")
add("weighted N=1e4 n=50", "pps::sampford", t_pps, "tovrek", t_tov, ">= 10")

# A tenth of the population: tens of thousands of attempts per sample for
# any rejective method, so the weights are kept close to equal.
x2 <- runif(2000, 1, 2)
pik2 <- inclusion_probabilities(x2, 200)
t_tov <- timed(function() draw_sample(size = 200, prob = x2), 10)$seconds
t_ups <- timed(function() sampling::UPsampford(pik2, max_iter = 1e7), 5)$seconds
add("weighted N=2000 n=200", "UPsampford", t_ups, "tovrek", t_tov, ">= 30")

t_tov <- timed(function() draw_sample(1e6, 1e6))$seconds
t_si <- timed(function() sample.int(1e6))$seconds
t_ru <- timed(function() runif(1e6))$seconds
add("equal N=n=1e6", "tovrek", t_tov, "sample.int", t_si, "<= 0.5")
add("equal N=n=1e6", "tovrek", t_tov, "runif(n)", t_ru, "<= 1.5")

t_tov <- timed(function() draw_sample(1e7, 1000), 20)$seconds
t_si <- timed(function() sample.int(1e7, 1000), 20)$seconds
add("equal N=1e7 n=1000", "tovrek", t_tov, "sample.int", t_si, "<= 0.1")

big <- timed(function() draw_sample(.Machine$integer.max, 100), 50)
add("equal N=2^31-1 n=100", "seconds", big$seconds, "1", 1, "<= 0.01")
add("equal N=2^31-1 n=100", "MB allocated", big$mem / 2^20, "1", 1, "<= 50")

set.seed(1)
x1k <- rexp(1000)   # a case UPsampfordpi2 can compute (some it refuses)
pik1k <- inclusion_probabilities(x1k, 100)
t_tov <- timed(function() joint_inclusion_probabilities(x1k, 100), 5)$seconds
# One run, stopped after 300 s: its time then only has a lower bound.
t_ups <- local({
  setTimeLimit(elapsed = 300, transient = TRUE)
  on.exit(setTimeLimit())
  t <- system.time(r <- try(sampling::UPsampfordpi2(pik1k), silent = TRUE))[["elapsed"]]
  if (inherits(r, "try-error")) cat("UPsampfordpi2:", conditionMessage(attr(r, "condition")))
  t
})
add("joint probabilities N=1000 n=100", "UPsampfordpi2", t_ups, "tovrek", t_tov, ">= 50")
x5k <- rexp(5000)
t_big <- timed(function() joint_inclusion_probabilities(x5k, 300), 1)$seconds
add("joint probabilities N=5000 n=300", "seconds", t_big, "1", 1, "<= 5")

table <- do.call(rbind, rows)
md <- c("| case | measure | a (s) | b (s) | a / b | target |", "|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %s | %s | %s |", table$case, table$measure,
                formatC(table$a, digits = 3, format = "g"),
                formatC(table$b, digits = 3, format = "g"),
                formatC(table$ratio, digits = 3, format = "g"), table$target))
writeLines(c(sprintf("Measured %s, R %s, %s.", format(Sys.Date()), getRversion(),
                     R.version$platform), "", md), "bench/results.md")
}

# Time against population size, sample of 100.
sizes <- 10^(3:7)
series <- list(
  "tovrek, weighted" = function(N, x) draw_sample(size = 100, prob = x),
  "tovrek, equal" = function(N, x) draw_sample(N, 100),
  "sample.int, equal" = function(N, x) sample.int(N, 100),
  "sample.int, weighted (not Sampford)" = function(N, x) sample.int(N, 100, prob = x),
  "pps::sampford" = function(N, x) pps::sampford(x, 100),
  "sampling::UPsampford" = function(N, x) sampling::UPsampford(100 * x / sum(x), max_iter = 1e7)
)
limit <- c("pps::sampford" = 1e5, "sampling::UPsampford" = 1e5)
times <- matrix(NA, length(sizes), length(series), dimnames = list(sizes, names(series)))
for (k in seq_along(sizes)) {
  N <- sizes[k]
  x <- rexp(N) + 0.5
  for (s in names(series)) {
    if (!is.na(limit[s]) && N > limit[s]) next
    times[k, s] <- timed(function() series[[s]](N, x), if (N >= 1e6) 3 else 10)$seconds
  }
}
print(signif(times, 3))
png("bench/scaling.png", width = 800, height = 560, res = 110)
cols <- c("firebrick", "salmon", "grey30", "grey60", "steelblue", "darkgreen")
matplot(sizes, times, log = "xy", type = "b", pch = 19, lty = 1, col = cols,
        xlab = "population size N", ylab = "median seconds per draw of 100 units",
        main = "Time per sample against population size")
legend("topleft", legend = colnames(times), col = cols, pch = 19, lty = 1, bty = "n", cex = 0.8)
invisible(dev.off())
cat("wrote bench/results.md and bench/scaling.png\n")
