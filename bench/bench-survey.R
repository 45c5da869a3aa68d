# as_svydesign() against survey's own pps = "brewer" design, on the same
# samples: time and extra peak memory of building the design and taking
# svytotal(). Run from the package root after installing the package:
#   Rscript bench/bench-survey.R
# Each case runs in a fresh R process (so that the peak resident memory is
# the case's own), the cases one after another from this one; it prints a
# markdown table and writes it to bench/results-survey.md.
#   Rscript bench/bench-survey.R case <case> <route>
# is one such process.
suppressPackageStartupMessages({
  library(tovrek)
  library(survey)
})

source("bench/survey-samples.R")

# The samples: survey_sample(); one stratum of 10^5 units with the n below.
make_sample <- function(case)
  survey_sample(case, if (case != "strata") c(one10k = 1e4, one20k = 2e4)[[case]])

routes <- list(
  exact = function(s) as_svydesign(s, variance = "exact"),
  auto = function(s) suppressMessages(as_svydesign(s)),
  brewer = function(s) as_svydesign(s, variance = "brewer"),
  # The exact joint probabilities alone, stratum by stratum, as
  # as_svydesign() asks for them (from the design, whose background
  # products select_sample() made): what the exact design costs beyond them
  # is the difference.
  joint_only = function(s) {
    d <- attr(s, "design")
    for (h in seq_along(d$levels)) {
      u <- s$.unit[as.integer(s$.stratum) == h & !s$.certain]
      J <- tovrek:::design_pairs(d, u, h)
    }
    NULL
  },
  survey_brewer = function(s) {
    d <- as.data.frame(s)
    strata <- if (length(unique(d$.stratum)) > 1) ~.stratum
    svydesign(ids = ~1, strata = strata, fpc = ~.pi, data = d, pps = "brewer")
  }
)

args <- commandArgs(TRUE)
if (length(args) && args[1] == "case") {
  s <- make_sample(args[2])
  invisible(gc())
  before <- status_mb("VmRSS")
  # Resets the peak to the current resident size (Linux).
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  if (!reset) before <- status_mb("VmHWM")
  t0 <- proc.time()[["elapsed"]]
  des <- routes[[args[3]]](s)
  se <- if (!is.null(des)) SE(svytotal(~y, des)) else NA
  took <- proc.time()[["elapsed"]] - t0
  cat(took, status_mb("VmHWM") - before, se, sum(!s$.certain), "\n")
  quit(save = "no")
}

run <- function(case, route) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("bench/bench-survey.R", "case", case, route), stdout = TRUE)
  v <- suppressWarnings(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]]))
  list(seconds = v[1], mb = v[2], se = v[3], free = v[4])
}

plan <- list(
  list(case = "strata", label = "10^6 frame, 10 strata x 1,000",
       routes = c("exact", "joint_only", "auto", "brewer", "survey_brewer"),
       target = c(exact = "<= 3 s, <= 1024 MB")),
  list(case = "one10k", label = "one stratum, n = 10^4 of 10^5",
       routes = c("exact", "joint_only", "auto", "survey_brewer"),
       target = c(exact = "<= 20 s, <= 3072 MB", auto = "<= 2 s, SE within 2e-3 of exact")),
  list(case = "one20k", label = "one stratum, n = 2 x 10^4 of 10^5",
       routes = c("auto", "survey_brewer"), target = c(auto = "<= 5 s"))
)
rows <- list()
for (p in plan) {
  res <- lapply(setNames(p$routes, p$routes), function(r) run(p$case, r))
  ref <- if (!is.null(res$exact)) res$exact$se
  for (r in p$routes) {
    x <- res[[r]]
    rel <- if (!is.null(ref) && !is.na(x$se)) abs(x$se / ref - 1) else NA
    tgt <- if (r %in% names(p$target)) p$target[[r]] else ""
    rows[[length(rows) + 1]] <- data.frame(
      case = p$label, route = r, seconds = x$seconds, peak_mb = x$mb, se = x$se,
      se_vs_exact = rel, target = tgt)
    cat(sprintf("%-36s %-14s %8.2f s %9.1f MB  SE %.6g  vs exact %s  %s\n", p$label, r,
                x$seconds, x$mb, x$se, if (is.na(rel)) "-" else format(rel, digits = 2), tgt))
  }
}

table <- do.call(rbind, rows)
label <- c(exact = "as_svydesign(variance = \"exact\")", auto = "as_svydesign() (auto)",
           brewer = "as_svydesign(variance = \"brewer\")",
           joint_only = "(the joint probabilities alone)",
           survey_brewer = "survey::svydesign(pps = \"brewer\")")
md <- c("| sample | design | time (s) | extra peak (MB) | SE / exact SE - 1 | target |",
        "|---|---|---|---|---|---|",
        sprintf("| %s | %s | %.2f | %.0f | %s | %s |", table$case, label[table$route],
                table$seconds, table$peak_mb,
                ifelse(is.na(table$se_vs_exact), "",
                       formatC(table$se_vs_exact, digits = 2, format = "g")), table$target))
head <- sprintf(paste0("Measured %s, R %s, %s, survey %s, %d cores; design and svytotal(), ",
                       "one fresh process per row."),
                format(Sys.Date()), getRversion(), R.version$platform,
                utils::packageVersion("survey"), parallel::detectCores())
cat("\n", head, "\n\n", paste(md, collapse = "\n"), "\n", sep = "")
writeLines(c(head, "", md), "bench/results-survey.md")
