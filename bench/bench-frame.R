# From a frame of a million units to an estimate: select_sample(), then
# as_svydesign(), then svytotal(), against the recipe with the sampling
# package (inclusion probabilities and a Sampford draw per stratum) and
# survey's Brewer approximation, the usual way without joint probabilities.
# Medians of repeated runs, in one process. Run from the package root:
#   Rscript bench/bench-frame.R [rows]
suppressPackageStartupMessages({
  library(tovrek)
  library(survey)
  library(sampling)
  library(bench)
})

args <- commandArgs(TRUE)
rows <- if (length(args)) as.numeric(args[1]) else 1e6

# 20 strata of 1% to 9% of the frame, 2,000 units in all, a few giants.
set.seed(1)
H <- 20
N_h <- round(seq(1, 9, length.out = H) / sum(seq(1, 9, length.out = H)) * rows)
N_h[H] <- N_h[H] + rows - sum(N_h)
frame <- data.frame(
  id = seq_len(rows),
  stratum = rep(sprintf("S%02d", seq_len(H)), N_h),
  employees = round(rlnorm(rows, 2.5, 1.1)) + 1
)
giants <- sample(rows, 40)
frame$employees[giants] <- round(runif(40, 5e4, 2e5))
frame$turnover <- frame$employees * rgamma(rows, 10, 0.1)
n_h <- round(2000 * N_h / sum(N_h))
n_h[H] <- n_h[H] + 2000 - sum(n_h)
size <- setNames(n_h, sprintf("S%02d", seq_len(H)))

tovrek_way <- function() {
  s <- select_sample(frame, size, prob = "employees", strata = "stratum")
  svytotal(~turnover, as_svydesign(s))
}

recipe_way <- function() {
  parts <- lapply(names(size), function(h) {
    r <- which(frame$stratum == h)
    pik <- inclusionprobabilities(frame$employees[r], size[[h]])
    take <- UPsampford(pik) == 1
    cbind(frame[r[take], ], pik = pik[take])
  })
  s <- do.call(rbind, parts)
  svytotal(~turnover, svydesign(ids = ~1, strata = ~stratum, fpc = ~pik, data = s,
                                pps = "brewer"))
}

# survey's namespace loads on first use; keep that out of the timings.
invisible(tovrek_way())
s <- select_sample(frame, size, prob = "employees", strata = "stratum")
des <- as_svydesign(s)

marks <- bench::mark(
  `select_sample()` = select_sample(frame, size, prob = "employees", strata = "stratum"),
  `as_svydesign()` = as_svydesign(s),
  `svytotal()` = svytotal(~turnover, des),
  `tovrek: all three` = tovrek_way(),
  `sampling + survey (Brewer)` = recipe_way(),
  iterations = 5, check = FALSE, memory = TRUE, filter_gc = FALSE
)
out <- data.frame(step = as.character(marks$expression),
                  median_s = signif(as.numeric(marks$median), 3),
                  mem_MB = signif(as.numeric(marks$mem_alloc) / 2^20, 3))
cat(sprintf("frame of %s rows, %d strata, %d units in all (%d certain); R %s\n",
            format(nrow(frame), big.mark = ","), H, sum(size), sum(s$.certain),
            getRversion()))
print(out, row.names = FALSE)
total <- out$median_s[out$step == "tovrek: all three"]
cat(sprintf("\ntarget: select_sample + as_svydesign + svytotal <= 5 s: %.2f s, %s\n",
            total, if (total <= 5) "met" else "NOT met"))

# svytotal's standard error against the Sen-Yates-Grundy sum worked out
# directly from the same joint probabilities.
est <- svytotal(~turnover, des)
v <- 0
for (h in levels(s$.stratum)) {
  at <- which(s$.stratum == h)
  if (length(at) < 2) next
  r <- which(frame$stratum == h)
  J <- joint_inclusion_probabilities(frame$employees[r], size[[h]],
                                     units = match(s$.unit[at], r), certainty = TRUE)
  pik <- s$.pi[at]
  yc <- s$turnover[at] / pik
  v <- v + sum((tcrossprod(pik) - J) / J * outer(yc, yc, "-")^2) / 2
}
cat(sprintf("estimate %.6g (true %.6g), SE %.6g; direct SYG SE %.6g, relative difference %.1e\n",
            coef(est), sum(frame$turnover), SE(est), sqrt(v), abs(SE(est) / sqrt(v) - 1)))
