# Speed and memory of tovrek's draws beside its peers, in one process.
# Run from the package root after installing the package:
#   Rscript bench/bench.R          tables, bench/results.md, bench/scaling.png
#   Rscript bench/bench.R figure   only the figure
# With TOVREK_BASELINE set to a library that holds another build of tovrek
# (an earlier commit, say), that build is timed beside this one as "before".
#
# Every figure is the median of repeated calls, the competitors of a case
# taking turns call by call so that they meet the same machine. Times are
# of one call that draws one sample; each peer gets its input in the form
# it takes (sondage and sampling the inclusion probabilities n * x / sum(x),
# worked out beforehand; tovrek, pps and sample.int the sizes x).
need <- c("bench", "sampling", "pps", "sondage")
missing <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) stop("bench/bench.R needs the packages ", paste(missing, collapse = ", "))
library(tovrek)
set.seed(20261222)

# R's heap sort alone and the plain Sampford draw, from a helper built here.
dir <- tempfile("plain")
dir.create(dir)
invisible(file.copy("bench/plain.c", dir))
so <- file.path(dir, paste0("plain", .Platform$dynlib.ext))
stopifnot(system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, "plain.c"))),
                  stdout = FALSE) == 0)
plain <- dyn.load(so)
plain_sampford <- function(prob, size) .Call(plain$plain_sampford, as.double(prob), size)
revsort_only <- function(x) .Call(plain$revsort_only, x)

baseline_lib <- Sys.getenv("TOVREK_BASELINE")
before <- NULL
if (nzchar(baseline_lib)) {
  source("tools/load-build.R")
  before_sym <- load_as(baseline_lib, "tovrek_before")
  before <- function(N, n, x = NULL) .External(before_sym, N, n, x)
}
# This build's routine itself, without draw_sample's argument checks in
# front, to set beside the earlier build's.
routine <- function(N, n, x = NULL) .External("tovdraw", N, n, x, PACKAGE = "tovrek")

# Median seconds of each function. The functions take turns in blocks of
# a few calls, in a new order every round, after one warm-up call each: a
# block runs as a loop of draws would, and drift in the machine falls on
# all of them alike.
race <- function(fns, times, block = 3) {
  for (f in fns) f()
  rounds <- ceiling(times / block)
  t <- matrix(NA_real_, rounds * block, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds)) for (k in sample(length(fns))) for (i in seq_len(block)) {
    t0 <- bench::hires_time()
    fns[[k]]()
    t[(r - 1) * block + i, k] <- bench::hires_time() - t0
  }
  if (nzchar(Sys.getenv("BENCH_VERBOSE"))) print(signif(t, 3))
  apply(t, 2, median)
}

sampford_peers <- function(x, n, N, slow_peers = TRUE) {
  pik <- n * x / sum(x)
  fns <- list(tovrek = function() draw_sample(size = n, prob = x))
  if (!is.null(before)) {
    fns$routine <- function() routine(N, n, x)
    fns$before <- function() before(N, n, x)
  }
  fns$sondage <- function() sondage::unequal_prob_wor(pik, method = "sampford")
  if (slow_peers) {
    fns$sampling <- function() suppressWarnings(sampling::UPsampford(pik, max_iter = 1e7))
    fns$pps <- function() pps::sampford(x, n)
  }
  fns
}

only_figure <- identical(commandArgs(TRUE), "figure")
columns <- c("tovrek", "routine", "before", "sondage", "sampling", "pps", "sample.int", "Rf_revsort")
rows <- list()
add_case <- function(case, times) {
  rows[[length(rows) + 1]] <<- list(case = case, times = times)
  shown <- vapply(names(times), function(k) {
    if (k %in% c("tovrek", "routine")) sprintf("%s %s", k, format_time(times[[k]]))
    else sprintf("%s %s (%.3g)", k, format_time(times[[k]]), times[[k]] / times[[against(k)]])
  }, "")
  cat(sprintf("%-44s %s\n", case, paste(shown, collapse = "   ")))
}
# The earlier build is set against this build's routine, the peers against
# draw_sample.
against <- function(k) if (k == "before") "routine" else "tovrek"
format_time <- function(s) {
  if (is.na(s)) return("-")
  if (s < 1e-3) sprintf("%.3g us", s * 1e6) else if (s < 1) sprintf("%.3g ms", s * 1e3)
  else sprintf("%.3g s", s)
}

# Peak memory a draw adds to a fresh R process, in bytes per unit: the
# process's high-water mark after the draw less its resident size just
# before it, with the input already made.
peak_per_unit <- function(make, draw, N, lib = .libPaths()[1]) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "hwm <- function() { s <- readLines('/proc/self/status'); as.numeric(gsub('\\\\D', '', grep('^VmHWM', s, value = TRUE))) * 1024 }",
    "set.seed(1)", make, "invisible(gc())",
    "writeLines('5', '/proc/self/clear_refs')  # the high-water mark starts again here",
    "h0 <- hwm()", draw, "cat(hwm() - h0)"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(tail(out, 1)) / N
}

if (!only_figure) {
cat("Each line: a case, then the median time of one call for tovrek (draw_sample)\n",
    "and for each competitor, with in brackets the competitor's time divided by\n",
    "tovrek's (above 1: tovrek is faster). Rf_revsort = R's heap sort alone on the\n",
    "same vector, copied first. routine = this build's .External routine without\n",
    "draw_sample's checks; before = TOVREK_BASELINE's build, divided by routine.\n\n", sep = "")

x <- rexp(1e6)
set.seed(1); s1 <- draw_sample(size = 1000, prob = x)
set.seed(1); s2 <- plain_sampford(x, 1000L)
stopifnot(identical(s1, s2))   # same units in the same order as the plain algorithm

x4 <- rexp(1e4)
fns <- sampford_peers(x4, 50, 1e4)
fns$sample.int <- function() sample.int(1e4, 50, prob = x4)
add_case("Sampford N=1e4 n=50, rexp sizes", race(fns, 101))

# sondage's time here swings between two levels, about 20 and 60 ms on the
# machine of bench/results.md, with the state of R's heap (whether its
# vectors come from warm pages or fresh ones), and tovrek's with whether
# the sample holds a tied unit: more calls for a steady median.
for (n in c(100, 1000)) {
  fns <- sampford_peers(x, n, 1e6)
  fns$sample.int <- function() sample.int(1e6, n, prob = x)
  add_case(sprintf("Sampford N=1e6 n=%d, rexp sizes", n), race(fns, 45))
}

xi <- sample(1:1000, 1e6, TRUE)
xd <- as.double(xi)
fns <- sampford_peers(xi, 100, 1e6, slow_peers = FALSE)
fns$Rf_revsort <- function() revsort_only(xd)
add_case("Sampford N=1e6 n=100, integer sizes 1..1000", race(fns, 15))

N <- 1e7
x7 <- unique(rexp(1.01 * N))[seq_len(N)]
stopifnot(!anyDuplicated(x7))
add_case("Sampford N=1e7 n=1000, distinct sizes", race(sampford_peers(x7, 1000, N), 12, 2))
rm(x7)
xu <- runif(N) + 0.5   # 32 random bits a value: ties
# tovrek's time here depends on the draw (how far the tie order must be
# replayed), so more calls than for the other large cases.
add_case("Sampford N=1e7 n=1000, runif(N) + 0.5", race(sampford_peers(xu, 1000, N, FALSE), 14, 2))
rm(xu)
invisible(gc())

equal_peers <- function(N, n, sondage = TRUE) {
  fns <- list(tovrek = function() draw_sample(N, n))
  if (!is.null(before)) {
    fns$routine <- function() routine(N, n)
    fns$before <- function() before(N, n)
  }
  if (sondage) fns$sondage <- function() sondage::equal_prob_wor(N, n)
  fns$sample.int <- function() sample.int(N, n)
  fns
}
add_case("equal probabilities N=n=1e6", race(equal_peers(1e6, 1e6), 15))
add_case("equal probabilities N=1e7 n=1000", race(equal_peers(1e7, 1000), 31))
add_case("equal probabilities N=2^31-1 n=100",
         race(equal_peers(.Machine$integer.max, 100, sondage = FALSE), 51))

set.seed(1)
x1k <- rexp(1000)   # a case UPsampfordpi2 can compute (some it refuses)
t_tov <- race(list(tovrek = function() joint_inclusion_probabilities(x1k, 100)), 5, 1)
# One run of the peer, stopped after 300 s: its time then only has a lower bound.
t_ups <- local({
  setTimeLimit(elapsed = 300, transient = TRUE)
  on.exit(setTimeLimit())
  pik <- inclusion_probabilities(x1k, 100)
  system.time(try(sampling::UPsampfordpi2(pik), silent = TRUE))[["elapsed"]]
})
add_case("joint inclusion probabilities N=1000 n=100", c(t_tov, sampling = t_ups))

cat("\nPeak memory a draw adds to a fresh R process, bytes per unit (N = 1e7, n = 1000):\n")
mem <- list()
for (input in c("distinct", "ties")) {
  make <- if (input == "distinct") "x <- unique(rexp(1.01e7))[1:1e7]; pik <- 1000 * x / sum(x)"
          else "x <- runif(1e7) + 0.5; pik <- 1000 * x / sum(x)"
  m <- c(tovrek = peak_per_unit(c("library(tovrek)", make), "invisible(draw_sample(size = 1000, prob = x))", 1e7),
         sondage = peak_per_unit(make, "invisible(sondage::unequal_prob_wor(pik, method = 'sampford'))", 1e7))
  if (!is.null(before))
    m <- c(m[1], before = peak_per_unit(c("library(tovrek)", make),
                                        "invisible(draw_sample(size = 1000, prob = x))", 1e7,
                                        lib = baseline_lib), m[2])
  mem[[input]] <- m
  cat(sprintf("  %-9s %s\n", input, paste(sprintf("%s %.1f", names(m), m), collapse = "   ")))
}

cell <- function(t, k) {
  if (!k %in% names(t)) return("")
  if (k %in% c("tovrek", "routine")) return(format_time(t[[k]]))
  sprintf("%s (%.3g)", format_time(t[[k]]), t[[k]] / t[[against(k)]])
}
used <- columns[columns %in% unlist(lapply(rows, function(r) names(r$times)))]
md <- c(sprintf("Measured %s, R %s, %s; medians, the competitors taking turns in blocks of calls.",
                format(Sys.Date()), getRversion(), R.version$platform), "",
        "tovrek: draw_sample(), and joint_inclusion_probabilities() in the last row. In brackets:",
        "the competitor's time divided by tovrek's (above 1: tovrek is faster). Rf_revsort: R's",
        "heap sort alone on the same vector (copied first). sample.int with prob = x draws",
        "successively, which is not a Sampford sample. sampling: UPsampford(), UPsampfordpi2().",
        if (!is.null(before)) c("routine: this build's .External routine without draw_sample's checks;",
                                "before: the build in TOVREK_BASELINE, its time divided by routine's."), "",
        paste0("| case | ", paste(used, collapse = " | "), " |"),
        paste0("|---|", paste(rep("---", length(used)), collapse = "|"), "|"),
        vapply(rows, function(r) paste0("| ", r$case, " | ",
                                        paste(vapply(used, function(k) cell(r$times, k), ""),
                                              collapse = " | "), " |"), ""),
        "", "Peak memory a draw adds to a fresh R process, bytes per unit (N = 1e7, n = 1000):", "",
        paste0("| input | ", paste(names(mem[[1]]), collapse = " | "), " |"),
        paste0("|---|", paste(rep("---", length(mem[[1]])), collapse = "|"), "|"),
        vapply(names(mem), function(k) paste0("| ", k, " | ",
                                              paste(sprintf("%.1f", mem[[k]]), collapse = " | "), " |"), ""),
        "", "bench/scaling.png: time per sample of 100 against N, sizes rexp(N) + 0.5. At N = 1000",
        "a sample of 100 is a tenth of the population, and every rejective draw (tovrek, sondage,",
        "pps, sampling) needs many attempts before one has no repeat: hence the bump there.")
writeLines(md, "bench/results.md")
}

# Time against population size, samples of 100, sizes rexp(N) + 0.5.
sizes <- 10^(3:7)
series <- list(
  "tovrek, Sampford" = function(N, x, pik) draw_sample(size = 100, prob = x),
  "sondage, Sampford" = function(N, x, pik) sondage::unequal_prob_wor(pik, method = "sampford"),
  "pps::sampford" = function(N, x, pik) pps::sampford(x, 100),
  "sampling::UPsampford" = function(N, x, pik) suppressWarnings(sampling::UPsampford(pik, max_iter = 1e7)),
  "sample.int, prob = x (not Sampford)" = function(N, x, pik) sample.int(N, 100, prob = x),
  "tovrek, equal" = function(N, x, pik) draw_sample(N, 100),
  "sondage, equal" = function(N, x, pik) sondage::equal_prob_wor(N, 100),
  "sample.int, equal" = function(N, x, pik) sample.int(N, 100)
)
limit <- c("sampling::UPsampford" = 1e6, "sample.int, prob = x (not Sampford)" = 1e6)
times <- matrix(NA, length(sizes), length(series), dimnames = list(sizes, names(series)))
for (k in seq_along(sizes)) {
  N <- sizes[k]
  x <- rexp(N) + 0.5
  pik <- 100 * x / sum(x)
  fns <- lapply(names(series)[is.na(limit[names(series)]) | N <= limit[names(series)]],
                function(s) { f <- series[[s]]; function() f(N, x, pik) })
  names(fns) <- names(series)[is.na(limit[names(series)]) | N <= limit[names(series)]]
  t <- race(fns, if (N >= 1e6) 6 else 21, if (N >= 1e6) 2 else 3)
  times[k, names(t)] <- t
}
print(signif(times, 3))
png("bench/scaling.png", width = 1000, height = 560, res = 110)
cols <- c("firebrick", "darkorange", "steelblue", "darkgreen", "grey50",
          "firebrick", "darkorange", "grey20")
ltys <- c(1, 1, 1, 1, 1, 2, 2, 2)
par(mar = c(6, 4.5, 3, 16))
matplot(sizes, times, log = "xy", type = "b", pch = 19, lty = ltys, col = cols,
        xlab = "population size N", ylab = "median seconds per sample of 100 units",
        main = "Time per sample against population size",
        sub = "at N = 1000 the sample is a tenth of the population: rejective draws need many attempts",
        cex.sub = 0.8)
legend(10^par("usr")[2], 10^par("usr")[4], legend = colnames(times), col = cols, lty = ltys,
       pch = 19, bty = "n", cex = 0.8, xpd = NA, xjust = 0, yjust = 1)
invisible(dev.off())
cat("wrote", if (!only_figure) "bench/results.md and", "bench/scaling.png\n")
