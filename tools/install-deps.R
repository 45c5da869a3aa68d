# Installs the packages the tests, examples and benchmarks use (the
# package's Suggests) from the repositories R is configured with, then
# checks in a new R process that each of them loads. The check cannot run in
# this process: once it has loaded an older dependency (rlang, say),
# a package just installed against a newer one will not load here.
need <- c("testthat", "sampling", "survey", "pps", "bench", "sondage",
          "gmp", "future", "future.apply", "withr", "DBI", "dbplyr", "dplyr",
          "RSQLite", "RPostgres", "knitr", "rmarkdown", "progressr", "svrep", "srvyr",
          "SamplingStrata", "tibble")

repos <- getOption("repos")
if (!length(repos) || any(repos == "@CRAN@"))
  stop("no package repository is configured: set options(repos = ...) ",
       "in an Rprofile, then run this again")

# Versions the tests need at least (with_mocked_bindings() came in testthat
# 3.1.7); an older copy, such as the machine image's, is replaced.
minimum <- c(testthat = "3.1.7")

# system.file() finds an installed package without loading it, and
# packageVersion() reads its DESCRIPTION without loading it either.
absent <- need[!nzchar(vapply(need, function(p) system.file(package = p), ""))]
old <- names(minimum)[vapply(names(minimum), function(p)
  nzchar(system.file(package = p)) && utils::packageVersion(p) < minimum[[p]], logical(1))]
absent <- union(absent, old)
if (length(absent)) {
  message("installing: ", paste(absent, collapse = ", "))
  install.packages(absent, Ncpus = max(1L, parallel::detectCores() %/% 2L))
}

probe <- sprintf(
  "ok <- vapply(c(%s), requireNamespace, logical(1), quietly = TRUE); cat(names(ok)[!ok], sep = '\\n')",
  paste0('"', need, '"', collapse = ", "))
rscript <- file.path(R.home("bin"), "Rscript")
broken <- system2(rscript, c("-e", shQuote(probe)), stdout = TRUE)
broken <- broken[nzchar(broken)]
if (length(broken))
  stop("could not install or load: ", paste(broken, collapse = ", "), call. = FALSE)
message("all of ", paste(need, collapse = ", "), " load")
