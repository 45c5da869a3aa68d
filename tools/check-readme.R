# Runs every R block of README.md on its own, each in a new R session, as a
# reader would paste it, and fails if any of them fails.
#   Rscript tools/check-readme.R [README.md]
args <- commandArgs(TRUE)
path <- if (length(args)) args[1] else "README.md"
lines <- readLines(path)
opens <- grep("^```r\\s*$", lines)
closes <- grep("^```\\s*$", lines)
rscript <- file.path(R.home("bin"), "Rscript")
failed <- 0
for (k in seq_along(opens)) {
  end <- closes[closes > opens[k]][1]
  code <- lines[(opens[k] + 1):(end - 1)]
  file <- tempfile(fileext = ".R")
  writeLines(code, file)
  t0 <- Sys.time()
  out <- suppressWarnings(system2(rscript, c("--vanilla", file), stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  took <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  ok <- is.null(status) || status == 0
  cat(sprintf("%s block %d (line %d), %.1f s\n", if (ok) "ok:" else "FAILED:",
              k, opens[k], took))
  if (!ok) {
    failed <- failed + 1
    cat(tail(out, 15), sep = "\n")
  }
}
cat(sprintf("%d of %d README blocks ran on their own\n", length(opens) - failed, length(opens)))
quit(status = as.integer(failed > 0))
