test_that("the citation is well formed", {
  expect_silent(cit <- citation("tovrek"))
  expect_match(format(cit, style = "text"), "tovrek developers \\(\\d{4}\\)")
})

test_that("?tovrek lists every exported function, and NEWS heads with this version", {
  rd <- tools::Rd_db("tovrek")[["tovrek-package.Rd"]]
  text <- paste(utils::capture.output(tools::Rd2txt(rd)), collapse = "\n")
  # S4 method tables (".__T__...") are not functions to document.
  exports <- grep("^\\.__", getNamespaceExports("tovrek"), value = TRUE, invert = TRUE)
  for (f in exports) expect_match(text, f, fixed = TRUE, info = f)
  news <- system.file("NEWS.md", package = "tovrek")
  skip_if(!nzchar(news))
  head <- grep("^# ", readLines(news), value = TRUE)[1]
  expect_identical(head, paste("# tovrek", as.character(utils::packageVersion("tovrek"))))
})

# The condition kinds the package's code raises: the first argument of
# every tovrek_error() and tovrek_warning() call in the namespace's
# functions, found through the functions that pass a kind = argument on
# (check_required(), module_error(), ...) and their defaults, and the
# draw's own table of kinds.
raised_kinds <- function() {
  ns <- asNamespace("tovrek")
  funs <- Filter(is.function, mget(ls(ns, all.names = TRUE), envir = ns))
  # Which condition each function raises by its kind argument.
  passes <- c(tovrek_error = "error", tovrek_warning = "warning")
  calls <- list()
  walk <- function(e, f) {
    if (is.call(e)) {
      if (is.symbol(e[[1]])) calls[[length(calls) + 1L]] <<- list(fun = as.character(e[[1]]), call = e)
      for (a in as.list(e)[-1]) if (!missing(a)) walk(a, f)
    } else if (is.pairlist(e)) for (a in as.list(e)) if (!missing(a)) walk(a, f)
  }
  kind_of <- function(cl) {
    mc <- tryCatch(match.call(funs[[cl$fun]], cl$call, expand.dots = FALSE), error = function(e) NULL)
    if (is.null(mc)) NULL else mc$kind
  }
  by_fun <- lapply(funs, function(f) { calls <<- list(); walk(body(f)); walk(formals(f)); calls })
  repeat {
    more <- character()
    for (name in setdiff(names(funs), names(passes))) for (cl in by_fun[[name]])
      if (cl$fun %in% names(passes) && identical(kind_of(cl), quote(kind)))
        more[name] <- passes[[cl$fun]]
    if (all(names(more) %in% names(passes))) break
    passes <- c(passes, more[setdiff(names(more), names(passes))])
  }
  found <- character()
  for (name in names(funs)) {
    f <- funs[[name]]
    if (name %in% names(passes) && is.character(formals(f)$kind))
      found <- c(found, paste0("tovrek_", passes[[name]], "_", formals(f)$kind))
    for (cl in by_fun[[name]]) if (cl$fun %in% names(passes)) {
      k <- kind_of(cl)
      if (is.character(k)) found <- c(found, paste0("tovrek_", passes[[cl$fun]], "_", k))
    }
  }
  found <- c(found, paste0("tovrek_error_", names(ns$module_messages)))
  sort(unique(found))
}

test_that("?tovrek lists every condition class the code raises, and no other", {
  rd <- tools::Rd_db("tovrek")[["tovrek-package.Rd"]]
  text <- paste(utils::capture.output(tools::Rd2txt(rd)), collapse = "\n")
  listed <- unique(regmatches(text, gregexpr("tovrek_(error|warning)_[a-z_]+", text))[[1]])
  raised <- raised_kinds()
  # The finder itself: kinds raised directly, through a default and
  # through the draw's table.
  expect_true(all(c("tovrek_error_argument", "tovrek_error_certainty", "tovrek_error_frame",
                    "tovrek_warning_excluded") %in% raised))
  undocumented <- setdiff(raised, listed)
  expect(length(undocumented) == 0, paste0(
    "document these condition classes in the Errors section of ?tovrek (R/tovrek-package.R), ",
    "one line each in its table: ", paste(undocumented, collapse = ", ")))
  stale <- setdiff(listed, raised)
  expect(length(stale) == 0, paste0(
    "?tovrek (R/tovrek-package.R) lists condition classes that no code raises; take them out: ",
    paste(stale, collapse = ", ")))
})

test_that("every check_ function is a checker of (x, arg, call, ...)", {
  ns <- asNamespace("tovrek")
  for (f in grep("^check_", ls(ns, all.names = TRUE), value = TRUE)) {
    args <- names(formals(get(f, ns)))
    expect(identical(args[1:3], c("x", "arg", "call")), paste0(
      f, "() takes (", paste(args, collapse = ", "), "): the check_ prefix is for checkers of ",
      "(x, arg, call, ...) (R/checks.R); name it checked_<what> if it returns the checked ",
      "value, validate_<what> if it only refuses"))
  }
})
