# Joint inclusion probabilities of large samples: time and extra peak memory
# of one call for the pairs of a sample of n from N = 100,000 units
# (exponential sizes, certainty units taken whole, as select_sample() and
# as_svydesign() do), each in a fresh R process, for this build and, side
# by side, for another build installed in a library of its own (such as
# the previous main branch). Run from the package root after installing:
#   Rscript bench/bench-joint-large.R [library-of-the-other-build]
# Prints a markdown table and writes it to bench/results-joint-large.md.
#   Rscript bench/bench-joint-large.R case <library or -> <case.rds> <out.rds>
# is the fresh process: it loads tovrek from that library (- for the
# default one), makes one call and saves its seconds, extra peak MB and a
# corner of the matrix to compare the builds.
args <- commandArgs(TRUE)

status_mb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[startsWith(s, field)])) / 1024
}

if (length(args) && args[1] == "case") {
  if (args[2] == "-") library(tovrek) else library(tovrek, lib.loc = args[2])
  cs <- readRDS(args[3])
  invisible(gc())
  before <- status_mb("VmRSS")
  # Resets the peak to the current resident size (Linux).
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  if (!reset) before <- status_mb("VmHWM")
  t0 <- proc.time()[[3]]
  J <- joint_inclusion_probabilities(cs$x, cs$n, units = cs$s, certainty = TRUE)
  seconds <- proc.time()[[3]] - t0
  peak <- status_mb("VmHWM") - before
  saveRDS(list(seconds = seconds, peak = peak, corner = J[1:50, 1:50], sums = rowSums(J)), args[4])
  quit(save = "no")
}

other <- if (length(args)) normalizePath(args[1]) else NULL
if (!is.null(other) && !file.exists(file.path(other, "tovrek")))
  stop("no tovrek build in ", other)
library(tovrek)

N <- 1e5
sizes <- c(1000, 5000, 10000, 20000)
# The other build is not run where it cannot finish on this machine: at
# n = 20,000 the previous main build asks for more memory than it has.
other_max <- as.numeric(Sys.getenv("TOVREK_BENCH_OTHER_MAX", "10000"))

run_case <- function(lib, case_file) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/bench-joint-large.R", "case", lib, case_file, out))
  if (status != 0 || !file.exists(out)) return(NULL)
  readRDS(out)
}

rows <- list()
for (n in sizes) {
  set.seed(20261222)
  x <- rexp(N)
  s <- select_sample(data.frame(x = x), size = n, prob = ~x)$.unit
  case_file <- tempfile(fileext = ".rds")
  saveRDS(list(x = x, n = n, s = s), case_file)
  new <- run_case("-", case_file)
  old <- if (!is.null(other) && n <= other_max) run_case(other, case_file)
  agree <- if (!is.null(old) && !is.null(new))
    max(abs(new$corner / old$corner - 1), abs(new$sums / old$sums - 1), na.rm = TRUE) else NA
  row <- data.frame(n = n, result_mb = n^2 * 8 / 2^20,
                    new_s = new$seconds, new_mb = new$peak,
                    old_s = if (is.null(old)) NA else old$seconds,
                    old_mb = if (is.null(old)) NA else old$peak, agree = agree)
  rows[[length(rows) + 1]] <- row
  cat(sprintf("n = %5d  result %6.0f MB | this build %7.2f s %7.0f MB | other %7.2f s %7.0f MB | max rel. diff %.2g\n",
              n, row$result_mb, row$new_s, row$new_mb, row$old_s, row$old_mb, agree))
}

table <- do.call(rbind, rows)
fmt <- function(v, d) ifelse(is.na(v), "not run", formatC(v, digits = d, format = "f", big.mark = ","))
md <- c("| n of N = 100,000 | result (MB) | this build (s) | extra peak (MB) | other build (s) | extra peak (MB) | max rel. difference |",
        "|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %s | %s | %s | %s |", format(table$n, big.mark = ","),
                fmt(table$result_mb, 0), fmt(table$new_s, 2), fmt(table$new_mb, 0),
                fmt(table$old_s, 2), fmt(table$old_mb, 0),
                ifelse(is.na(table$agree), "", formatC(table$agree, digits = 2, format = "g"))))
head <- sprintf(paste0("Measured %s, R %s, %s; one call per fresh R process; extra peak = ",
                       "VmHWM minus the resident size before the call (the result included)."),
                format(Sys.Date()), getRversion(), R.version$platform)
cat("\n", head, "\n\n", paste(md, collapse = "\n"), "\n", sep = "")
writeLines(c(head, "", md), "bench/results-joint-large.md")
