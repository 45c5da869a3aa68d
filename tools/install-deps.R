# Installs the packages the tests, examples and benchmarks use (the
# package's Suggests), when they are missing.
need <- c("testthat", "sampling", "survey", "pps", "bench")
missing <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing))
  install.packages(missing, repos = "https://cloud.r-project.org",
                   Ncpus = max(1L, parallel::detectCores() %/% 2L))
still <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
