# The tovdraw routine of the tovrek build installed in library lib, loaded
# from a copy under another file name, so that it can sit beside the
# installed package and other builds in one process.
load_as <- function(lib, name) {
  copy <- file.path(tempdir(), paste0(name, .Platform$dynlib.ext))
  stopifnot(file.copy(file.path(lib, "tovrek", "libs", paste0("tovrek", .Platform$dynlib.ext)),
                      copy, overwrite = TRUE))
  getNativeSymbolInfo("tovdraw", dyn.load(copy))
}
