# Sampford draws the rejective method cannot finish: the default and the
# conditional method of tovrek against its rejective draw and the Sampford
# draw of sondage, side by side in one process. Run from the package root
# after installing the package:
#   Rscript bench/bench-conditional.R
# Prints a markdown table of median times, writes it to
# bench/conditional.md and draws bench/conditional.png (time against the
# sampling fraction);
#   Rscript bench/bench-conditional.R figure
# draws only the figure.
for (pkg in c("bench", "sondage"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop("the benchmark needs ", pkg)
library(tovrek)

median_seconds <- function(f, iterations) {
  m <- bench::mark(f(), iterations = iterations, check = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}

# Medians of several functions measured in turns, so that a busy spell of
# the machine does not fall on one of them only: the median over rounds of
# each round's median.
compare_seconds <- function(fs, iterations, rounds = 9) {
  per <- max(1, iterations %/% rounds)
  t <- sapply(seq_len(rounds), function(r) vapply(fs, median_seconds, 0, per))
  setNames(apply(matrix(t, length(fs)), 1, median), names(fs))
}

# Median of timed runs, each stopped at `limit` seconds: up to `runs` of
# them, fewer once they have taken `limit` in all; NA when the first run
# is stopped.
bounded_seconds <- function(f, limit, runs) {
  times <- numeric()
  for (r in seq_len(runs)) {
    setTimeLimit(elapsed = limit, transient = TRUE)
    t0 <- bench::hires_time()
    done <- tryCatch({ f(); TRUE }, error = function(e) {
      if (!grepl("time limit", conditionMessage(e))) stop(e)
      FALSE
    })
    t1 <- bench::hires_time()
    setTimeLimit()
    if (!done) return(if (length(times)) median(times) else NA)
    times <- c(times, as.numeric(t1 - t0))
    if (sum(times) > limit) break
  }
  median(times)
}

# sondage's draw runs in C without interrupts: long runs go to a child
# process, which is killed at `limit` seconds.
child_seconds <- function(f, limit) {
  job <- parallel::mcparallel({
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  })
  got <- parallel::mccollect(job, wait = FALSE, timeout = limit)
  if (is.null(got)) {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job)
    return(NA)
  }
  got <- got[[1]]
  if (is.null(got) || inherits(got, "try-error")) {
    why <- if (is.null(got)) "the process died (out of memory?)"
      else conditionMessage(attr(got, "condition"))
    return(structure(NA, failed = why))
  }
  got
}

sizes <- function(N) {
  set.seed(3)
  runif(N, 1, 3)
}

fmt <- function(t, limit = NA) {
  if (!is.null(attr(t, "failed"))) return("fails")
  if (is.na(t)) return(if (is.na(limit)) "not run" else sprintf("not done after %g s", limit))
  if (t < 1e-3) sprintf("%.2f ms", t * 1e3) else if (t < 1) sprintf("%.1f ms", t * 1e3)
  else sprintf("%.2f s", t)
}

only_figure <- identical(commandArgs(TRUE), "figure")

if (!only_figure) {
  rows <- data.frame(N = c(100, 500, 1000, 1000, 2000, 1e4, 1e5, 1e6),
                     n = c(50, 250, 200, 300, 200, 1000, 1e4, 1e5))
  lines <- c("| N | n | largest π | tovrek default | tovrek conditional | tovrek rejective | sondage | default / sondage |",
             "|---|---|---|---|---|---|---|---|")
  failures <- character()
  for (i in seq_len(nrow(rows))) {
    N <- rows$N[i]
    n <- rows$n[i]
    x <- sizes(N)
    pik <- n * x / sum(x)
    its <- if (N <= 2000) 500 else if (N <= 1e4) 50 else 10
    fs <- list(auto = function() draw_sample(size = n, prob = x),
               cond = function() draw_sample(size = n, prob = x, method = "conditional"),
               so = function() sondage::unequal_prob_wor(pik, method = "sampford"))
    so_limit <- 120
    if (N <= 1e4) {
      t <- compare_seconds(fs, its)
      so <- t[3]
    } else {
      t <- compare_seconds(fs[1:2], its)
      so <- child_seconds(fs$so, so_limit)
    }
    auto <- t[1]
    cond <- t[2]
    rej <- bounded_seconds(function() draw_sample(size = n, prob = x, method = "rejective"),
                           10, 20)
    chosen <- tovrek:::chosen_method(x, n)
    ratio <- if (!is.null(attr(so, "failed"))) "-"
      else if (is.na(so)) sprintf("< %.4f", auto / so_limit) else sprintf("%.3f", auto / so)
    line <- sprintf("| %s | %s | %.2f | %s (%s) | %s | %s | %s | %s |",
                    format(N, big.mark = ",", scientific = FALSE),
                    format(n, big.mark = ",", scientific = FALSE), max(pik),
                    fmt(auto), chosen, fmt(cond), fmt(rej, 10),
                    fmt(so, if (N <= 1e4) NA else so_limit), ratio)
    cat(line, "\n", sep = "")
    lines <- c(lines, line)
    if (!is.null(attr(so, "failed")))
      failures <- c(failures, sprintf("sondage at N = %s, n = %s: %s.",
                                      format(N, big.mark = ",", scientific = FALSE),
                                      format(n, big.mark = ",", scientific = FALSE),
                                      attr(so, "failed")))
  }
  # The default on designs the rejective draw finishes: what the choice
  # costs beside the draw it precedes. The two take turns call by call on
  # each of a few vectors, since whether the cheapest bound settles the
  # choice depends on the largest value.
  turns <- function(fs, times) {
    t <- matrix(NA_real_, times, length(fs))
    for (f in fs) f()
    for (i in seq_len(times)) for (k in sample(length(fs))) {
      t0 <- bench::hires_time()
      fs[[k]]()
      t[i, k] <- bench::hires_time() - t0
    }
    apply(t, 2, median)
  }
  cost <- t(vapply(1:5, function(seed) {
    set.seed(seed)
    xe <- rexp(1e6)
    turns(list(function() tovrek:::chosen_method(xe, 1000),
               function() draw_sample(size = 1000, prob = xe, method = "rejective")), 40)
  }, numeric(2)))
  share <- 100 * cost[, 1] / cost[, 2]
  note <- sprintf(paste("Choice of method on N = 10^6 exponential sizes, n = 1,000 (rejective), five vectors:",
                        "%s to %s, %.0f%% to %.0f%% of the draw's %s to %s."),
                  fmt(min(cost[, 1])), fmt(max(cost[, 1])), min(share), max(share),
                  fmt(min(cost[, 2])), fmt(max(cost[, 2])))
  cat("\n", note, "\n", sep = "")
  cat(failures, sep = "\n")
  writeLines(c(lines, "", failures, note), "bench/conditional.md")
}

# Time against the sampling fraction, 5,000 units of sizes U(1, 3).
N <- 5000
x <- sizes(N)
fractions <- c(0.004, 0.01, 0.02, 0.03, 0.04, 0.06, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6)
limit <- 2
times <- matrix(NA, length(fractions), 4,
                dimnames = list(NULL, c("conditional", "rejective", "default", "sondage")))
rejective_done <- TRUE
for (i in seq_along(fractions)) {
  n <- round(fractions[i] * N)
  pik <- n * x / sum(x)
  fs <- list(conditional = function() draw_sample(size = n, prob = x, method = "conditional"),
             default = function() draw_sample(size = n, prob = x),
             sondage = function() sondage::unequal_prob_wor(pik, method = "sampford"),
             rejective = function() draw_sample(size = n, prob = x, method = "rejective"))
  if (rejective_done) {
    # Quick rejective draws are timed in turns with the others, slow ones
    # one by one under the time limit.
    once <- bounded_seconds(fs$rejective, limit, 20)
    rejective_done <- !is.na(once)
    times[i, "rejective"] <- once
  }
  quick <- rejective_done && times[i, "rejective"] < 0.05
  t <- compare_seconds(if (quick) fs else fs[1:3], 45)
  times[i, names(t)] <- t
}
print(cbind(fraction = fractions, signif(times, 3)))

png("bench/conditional.png", width = 900, height = 600, res = 110)
par(mar = c(4.5, 5.5, 3, 11), las = 1, mgp = c(4.2, 0.8, 0))
cols <- c(conditional = "#1b7837", rejective = "#b2182b", default = "black", sondage = "#2166ac")
ltys <- c(conditional = 1, rejective = 1, default = 3, sondage = 2)
pchs <- c(conditional = 16, rejective = 17, default = NA, sondage = 15)
ylim <- range(c(times[times > 0], limit), na.rm = TRUE) * c(0.7, 1.5)
plot(range(fractions), ylim, log = "xy", type = "n", xaxt = "n", yaxt = "n",
     xlab = "", ylab = "median time per sample",
     main = "Sampford samples from 5,000 units, sizes U(1, 3)")
axis(1, at = fractions, labels = FALSE, tcl = -0.3)
shown <- c(0.004, 0.01, 0.02, 0.04, 0.1, 0.2, 0.4, 0.6)
axis(1, at = shown, labels = format(shown, drop0trailing = TRUE), cex.axis = 0.8, mgp = c(3, 0.7, 0))
ticks <- 10^(-5:1)
axis(2, at = ticks, labels = c("10 µs", "100 µs", "1 ms", "10 ms", "100 ms", "1 s", "10 s"),
     cex.axis = 0.8)
abline(h = ticks, col = "grey90")
title(xlab = "sampling fraction n / N (log scale)", mgp = c(2.8, 0.8, 0))
for (m in colnames(times))
  lines(fractions, times[, m], col = cols[m], lty = ltys[m], lwd = 2, type = "o", pch = pchs[m])
last <- max(which(!is.na(times[, "rejective"])))
if (last < length(fractions)) {
  arrows(fractions[last], times[last, "rejective"], fractions[last + 1], limit,
         col = cols["rejective"], lty = 3, length = 0.08)
  text(fractions[last + 1], limit, sprintf("not done in %g s", limit), pos = 4, cex = 0.75,
       col = cols["rejective"])
}
legend(10^par("usr")[2], 10^par("usr")[4], xpd = TRUE, bty = "n", cex = 0.85,
       legend = c("tovrek conditional", "tovrek rejective", "tovrek default", "sondage"),
       col = cols, lty = ltys, pch = pchs, lwd = 2)
invisible(dev.off())
