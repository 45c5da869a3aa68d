# The constants of the default's cost model (choice_costs in R/choice.R),
# measured again: mean times of the rejective draw and of the conditional
# method (from a design not seen before) over designs whose expected
# attempts are known, fitted by least squares; then what the choice itself costs beside one draw, and the
# default against the faster of its two methods. Run from the package root
# after installing the package:
#   Rscript bench/bench-choice.R
library(tovrek)
ns <- asNamespace("tovrek")

# Draws from a design not seen before: the kept design forgotten first.
forget <- function() rm(list = ls(ns$last_design, all.names = TRUE), envir = ns$last_design)

# Mean seconds per call: the least of three means over calls for `secs`.
mean_seconds <- function(f, secs = 0.2) {
  f()
  k <- 1
  repeat {
    t <- system.time(for (i in seq_len(k)) f())[["elapsed"]]
    if (t > secs / 4) break
    k <- k * 4
  }
  k <- max(1, round(k * secs / max(t, 1e-3)))
  min(replicate(3, system.time(for (i in seq_len(k)) f())[["elapsed"]] / k))
}

designs <- function() {
  set.seed(1)
  out <- list()
  for (N in c(100, 300, 1000, 3000, 1e4, 1e5)) for (shape in c("unif", "exp"))
    for (f in c(0.01, 0.03, 0.1, 0.2)) {
      n <- max(3, round(f * N))
      x <- if (shape == "unif") runif(N, 1, 3) else rexp(N) + 0.05
      p <- x / sum(x)
      if (any(n * p >= 0.95)) next
      out[[length(out) + 1]] <- list(x = x, n = n, N = N)
    }
  out
}

cat("Rejective draw: mean time against set-up and attempts\n")
rows <- NULL
for (d in designs()) {
  p <- d$x / sum(d$x)
  la <- -ns$log_success(p, d$n)
  if (la > log(2e4)) next                   # too slow to time
  A <- exp(la)
  t <- mean_seconds(function() draw_sample(size = d$n, prob = d$x, method = "rejective"),
                    secs = min(0.3, 0.05 + A * 1e-6))
  rows <- rbind(rows, data.frame(N = d$N, n = d$n, A = A, t = t))
}
fit_r <- lm(t ~ N + A, rows, weights = 1 / t^2)   # relative errors
print(signif(coef(fit_r), 3))

cat("\nConditional method (trials of all units): mean time against trials\n")
rows_c <- NULL
set.seed(2)
for (N in c(50, 100, 281, 500, 1000, 2000)) for (f in c(0.05, 0.15, 0.3)) {
  x <- runif(N, 0.5, 1.5) * exp(seq(0, 3, length.out = N))
  n <- max(3, round(f * N))
  p <- x / sum(x)
  if (any(n * p >= 0.95)) next
  s <- ns$conditional_setup(p, as.integer(n))
  if (s$kind != "plain") next
  D <- s$batch * (N + 2) / s$success
  t <- mean_seconds(function() {
    forget()
    draw_sample(size = n, prob = x, method = "conditional")
  })
  t200 <- mean_seconds(function() {
    forget()
    draw_sample(size = n, prob = x, method = "conditional", reps = 200)
  }) / 200
  rows_c <- rbind(rows_c, data.frame(N = N, n = n, D = D, t = t, t200 = t200))
}
fit_c <- lm(t ~ D, rows_c, weights = 1 / t^2)
fit_c200 <- lm(t200 ~ 0 + D, rows_c, weights = 1 / t200^2)
print(signif(c(coef(fit_c), replicate = coef(fit_c200)[[1]]), 3))
x <- runif(1e5, 1, 3)
unit <- mean_seconds(function() {
  p <- ns$checked_draw(1e5, 100, x, NULL)
  ns$choose_tilt(100 * p, 1 - 100 * p, 100)
}) / 1e5

cat("\nConditional method (blocks): measured time over the plan's model\n")
ratio <- NULL
for (N in c(1e4, 1e5)) for (n in c(50, 500)) {
  set.seed(3)
  x <- rexp(N) + 0.05
  p <- x / sum(x)
  V <- n - n^2 * sum(p^2)
  plan <- ns$plan_draw(V, N)
  if (plan$plain) next
  t <- mean_seconds(function() {
    forget()
    draw_sample(size = n, prob = x, method = "conditional")
  }, 0.5)
  ratio <- c(ratio, (t - ns$choice_costs$conditional_call) / (plan$setup + plan$per_draw))
}
cat(sprintf("%.2f", median(ratio)), "\n")

cc <- ns$choice_costs
fitted <- c(rejective_call = coef(fit_r)[[1]], rejective_unit = coef(fit_r)[["N"]],
            rejective_attempt = coef(fit_r)[["A"]],
            conditional_call = coef(fit_c)[[1]], conditional_unit = unit,
            conditional_deviate = coef(fit_c)[["D"]], conditional_replicate = coef(fit_c200)[[1]],
            conditional_blocks = median(ratio))
cat("\n| constant | in choice_costs | measured now |\n|---|---|---|\n")
for (k in names(fitted))
  cat(sprintf("| %s | %.3g | %.3g |\n", k, cc[[k]], fitted[[k]]))

cat("\nThe choice beside one draw of the default (medians, microseconds): on a design",
    "not seen before, and on the design of the call before\n")
cat("| N | n | chosen | choice, new design | choice, same design | draw | shares |\n",
    "|---|---|---|---|---|---|---|\n", sep = "")
for (N in c(1e2, 1e3, 1e4, 1e6)) {
  set.seed(4)
  x <- runif(N, 0.5, 1.5) * exp(seq(0, 3, length.out = N))
  for (n in unique(c(min(30, N / 10), N / 10))) {
    it <- if (N < 1e5) 5000 else 30
    fresh <- bench::mark(ns$choose_method(x, n), iterations = it, check = FALSE)$median
    ns$chosen_method(x, n)
    kept <- bench::mark(ns$chosen_method(x, n), iterations = it, check = FALSE)$median
    dr <- bench::mark(draw_sample(size = n, prob = x), iterations = if (N < 1e5) 2000 else 10,
                      check = FALSE)$median
    cat(sprintf("| %s | %s | %s | %.1f | %.1f | %.1f | %.0f%%, %.0f%% |\n",
                format(N, big.mark = ",", scientific = FALSE), n, ns$chosen_method(x, n),
                as.numeric(fresh) * 1e6, as.numeric(kept) * 1e6, as.numeric(dr) * 1e6,
                100 * as.numeric(fresh / dr), 100 * as.numeric(kept / dr)))
  }
}
