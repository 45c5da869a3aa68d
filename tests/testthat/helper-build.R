# Test-only C code, built with R CMD SHLIB and loaded on first use.

# Returns a function that gives the loaded library of tests/testthat/<file>,
# building it the first time; what names it in the error if that fails.
test_dll <- function(file, what) {
  dll <- NULL
  function() {
    if (is.null(dll)) {
      stem <- sub("\\.c$", "", file)
      dir <- tempfile(stem)
      dir.create(dir)
      file.copy(test_path(file), dir)
      so <- file.path(dir, paste0(stem, .Platform$dynlib.ext))
      out <- system2(file.path(R.home("bin"), "R"),
                     c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, file))),
                     stdout = TRUE, stderr = TRUE)
      if (!file.exists(so)) stop("cannot build ", what, ":\n", paste(out, collapse = "\n"))
      dll <<- dyn.load(so)
    }
    dll
  }
}
