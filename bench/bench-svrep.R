# as_svrepdesign() beside svrep on survey's own designs of the same
# samples: time and extra peak memory of making 500 replicates and taking
# svytotal(), and the replicate SE of a total against the exact
# Sen-Yates-Grundy SE. Run from the package root after installing:
#   Rscript bench/bench-svrep.R
# Each case runs in a fresh R process (its peak resident memory its own);
# it prints a markdown table and writes it to bench/results-svrep.md.
#   Rscript bench/bench-svrep.R case <case> <route>
# is one such process.
suppressPackageStartupMessages({
  library(tovrek)
  library(survey)
  library(svrep)
})

source("bench/survey-samples.R")

# The samples: survey_sample(); one stratum of 10^5 units with the n below.
make_sample <- function(case)
  survey_sample(case, if (case != "strata") c(one1k = 1000, one2k = 2000, one3k = 3000)[[case]])

brewer <- function(s) {
  d <- as.data.frame(s)
  strata <- if (length(unique(d$.stratum)) > 1) ~.stratum
  svydesign(ids = ~1, strata = strata, fpc = ~.pi, data = d, pps = "brewer")
}
R <- 500
routes <- list(
  exact_design = function(s) as_svydesign(s, variance = "exact"),
  ours_exact = function(s) as_svrepdesign(s, replicates = R, variance = "exact"),
  ours_approx = function(s) as_svrepdesign(s, replicates = R, variance = "approximate"),
  # svrep's own routes: its Rao-Wu-Yue-Beaumont bootstrap of survey's
  # Brewer design, and its generalized bootstrap of survey's Brewer design
  # (Deville's quadratic form) and of the exact design, whole-sample.
  svrep_rwyb_brewer = function(s) as_bootstrap_design(brewer(s), type = "Rao-Wu-Yue-Beaumont",
                                                      replicates = R, mse = TRUE),
  svrep_genboot_brewer = function(s) as_gen_boot_design(brewer(s), variance_estimator = "Deville-1",
                                                        replicates = R, tau = "auto", mse = TRUE),
  svrep_genboot_exact = function(s) as_gen_boot_design(as_svydesign(s, variance = "exact"),
                                                       variance_estimator = "Yates-Grundy",
                                                       replicates = R, tau = "auto", mse = TRUE)
)

args <- commandArgs(TRUE)
if (length(args) && args[1] == "case") {
  s <- make_sample(args[2])
  invisible(gc())
  before <- status_mb("VmRSS")
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  if (!reset) before <- status_mb("VmHWM")
  set.seed(1)
  t0 <- proc.time()[["elapsed"]]
  des <- suppressWarnings(routes[[args[3]]](s))
  se <- SE(svytotal(~y, des))
  took <- proc.time()[["elapsed"]] - t0
  cat(took, status_mb("VmHWM") - before, se, "\n")
  quit(save = "no")
}

run <- function(case, route) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("bench/bench-svrep.R", "case", case, route), stdout = TRUE)
  v <- suppressWarnings(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]]))
  list(seconds = v[1], mb = v[2], se = v[3])
}

plan <- list(
  list(case = "strata", label = "10^6 frame, 10 strata x 1,000",
       routes = c("exact_design", "ours_exact", "ours_approx", "svrep_rwyb_brewer")),
  list(case = "one1k", label = "one stratum, n = 1,000 of 10^5",
       routes = c("exact_design", "ours_exact", "ours_approx", "svrep_rwyb_brewer",
                  "svrep_genboot_brewer", "svrep_genboot_exact")),
  list(case = "one2k", label = "one stratum, n = 2,000 of 10^5",
       routes = c("exact_design", "ours_exact", "ours_approx", "svrep_rwyb_brewer",
                  "svrep_genboot_brewer")),
  list(case = "one3k", label = "one stratum, n = 3,000 of 10^5",
       routes = c("exact_design", "ours_exact", "ours_approx"))
)
rows <- list()
for (p in plan) {
  res <- lapply(setNames(p$routes, p$routes), function(r) run(p$case, r))
  ref <- res$exact_design$se
  for (r in p$routes) {
    x <- res[[r]]
    rows[[length(rows) + 1]] <- data.frame(case = p$label, route = r, seconds = x$seconds,
                                           peak_mb = x$mb, se_ratio = x$se / ref)
    cat(sprintf("%-34s %-22s %8.2f s %8.1f MB  SE / exact %.3f\n", p$label, r, x$seconds,
                x$mb, x$se / ref))
  }
}

# The replicate SE against the exact one in expectation: 40 replicate
# designs of 500 on one sample (the same sample, new replicates), the mean
# of the replicate variances over the exact variance, with its Monte Carlo
# error; for the exact and the approximate replicates, full response and
# with nonrespondents (certainty units answering, others 80% by class).
mc_check <- function() {
  set.seed(7)
  frame <- data.frame(st = rep(c("a", "b", "c"), c(3000, 2000, 1000)),
                      x = c(rlnorm(2998), 400, 300, rlnorm(2000, 0.5), rlnorm(1000, 1)))
  frame$y <- frame$x * rgamma(6000, 5, 1)
  frame$k <- sample(c("p", "q"), 6000, replace = TRUE)
  s <- select_sample(frame, c(a = 150, b = 100, c = 60), prob = ~x, strata = ~st)
  s$resp <- s$.certain | runif(nrow(s)) < 0.8
  out <- list()
  for (nr in c(FALSE, TRUE)) for (v in c("exact", "approximate")) {
    args <- if (nr) list(respondents = ~resp, classes = ~k) else list()
    ref <- SE(svytotal(~y, do.call(as_svydesign, c(list(s), args))))^2
    r <- vapply(1:40, function(i) SE(svytotal(~y, do.call(as_svrepdesign, c(
      list(s, replicates = R, variance = v), args))))^2, 0) / ref
    out[[length(out) + 1]] <- data.frame(
      response = if (nr) "nonresponse by class" else "full", replicates = v,
      var_ratio = mean(r), mc_error = sd(r) / sqrt(length(r)))
  }
  do.call(rbind, out)
}
mc <- mc_check()
print(format(mc, digits = 3), row.names = FALSE)

table <- do.call(rbind, rows)
label <- c(exact_design = "as_svydesign(variance = \"exact\") (the exact SE)",
           ours_exact = "as_svrepdesign(variance = \"exact\")",
           ours_approx = "as_svrepdesign(variance = \"approximate\")",
           svrep_rwyb_brewer = "svrep::as_bootstrap_design(Brewer design, RWYB)",
           svrep_genboot_brewer = "svrep::as_gen_boot_design(Brewer design, Deville-1)",
           svrep_genboot_exact = "svrep::as_gen_boot_design(exact design, Yates-Grundy)")
md <- c("| sample | design | time (s) | extra peak (MB) | SE / exact SE |", "|---|---|---|---|---|",
        sprintf("| %s | %s | %.2f | %.0f | %.3f |", table$case, label[table$route],
                table$seconds, table$peak_mb, table$se_ratio),
        "", "Replicate variance / exact variance, mean of 40 replicate designs of 500 on one sample:",
        "", "| response | replicates | variance ratio | Monte Carlo error |", "|---|---|---|---|",
        sprintf("| %s | %s | %.3f | %.3f |", mc$response, mc$replicates, mc$var_ratio, mc$mc_error))
head <- sprintf(paste0("Measured %s, R %s, %s, survey %s, svrep %s, %d cores; %d replicates, ",
                       "design and svytotal(), one fresh process per row."),
                format(Sys.Date()), getRversion(), R.version$platform,
                utils::packageVersion("survey"), utils::packageVersion("svrep"),
                parallel::detectCores(), R)
cat("\n", head, "\n\n", paste(md, collapse = "\n"), "\n", sep = "")
writeLines(c(head, "", md), "bench/results-svrep.md")
