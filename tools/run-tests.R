# Installs the package from this checkout and runs its test suite, ending
# with a line "N passed, N failed". Run from the package root:
#   Rscript tools/run-tests.R
lib <- Sys.getenv("TOVREK_LIB", "")
args <- c("CMD", "INSTALL", "--no-test-load", ".")
if (nzchar(lib)) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  args <- c(args[1:2], "-l", shQuote(lib), args[-(1:2)])
  .libPaths(c(lib, .libPaths()))
}
status <- system2(file.path(R.home("bin"), "R"), args)
if (status != 0) {
  cat("0 passed, 1 failed\n")
  quit(status = 1)
}

library(testthat)
results <- as.data.frame(test_dir("tests/testthat", package = "tovrek",
                                  load_package = "installed",
                                  stop_on_failure = FALSE,
                                  reporter = ProgressReporter$new(show_praise = FALSE)))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
