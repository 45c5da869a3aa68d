# Installs the packages the tests and examples use, when they are missing.
need <- c("testthat", "sampling", "survey")
missing <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing))
  install.packages(missing, repos = "https://cloud.r-project.org",
                   Ncpus = max(1L, parallel::detectCores() %/% 2L))
still <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
