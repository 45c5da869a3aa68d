# Reads an R CMD check log and fails on any ERROR or WARNING, and on any
# NOTE except the one about native routines found by name rather than
# registered (the package registers none on purpose).
args <- commandArgs(TRUE)
log <- readLines(args[1])
starts <- grep("^\\* ", log)
ends <- c(starts[-1] - 1, length(log))
bad <- character()
for (k in seq_along(starts)) {
  block <- log[starts[k]:ends[k]]
  head <- block[1]
  if (grepl("\\.\\.\\. (ERROR|WARNING)$", head)) bad <- c(bad, block)
  if (grepl("\\.\\.\\. NOTE$", head)) {
    # Any other finding in compiled code (calls to abort, printf, ...) has
    # its own "Found" line.
    found <- grep("Found", block[-1], value = TRUE)
    allowed <- grepl("checking compiled code", head) && length(found) > 0 &&
      all(grepl("R_registerRoutines|R_useDynamicSymbols", found))
    if (!allowed) bad <- c(bad, block)
  }
}
if (length(bad)) {
  cat("check problems:\n", paste(bad, collapse = "\n"), "\n", sep = "")
  quit(status = 1)
}
cat("check: clean apart from the routine registration note\n")
