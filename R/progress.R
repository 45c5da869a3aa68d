# Progress of long work (replicates, the joint probabilities of a large
# stratum, a database pull), reported through progressr when it is
# installed: the user's handlers decide what is shown, and without
# with_progress() or global handlers nothing is. A step is a call of the
# returned function; at most `updates` conditions are signalled in all, so
# a loop of a million steps costs a hundred signals, and a run without
# progressr costs one closure call per step.

progress_state <- new.env(parent = emptyenv())

has_progressr <- function() {
  if (is.null(progress_state$ok))
    progress_state$ok <- requireNamespace("progressr", quietly = TRUE)
  progress_state$ok
}

no_progress <- function(amount = 1) invisible(NULL)

# progress_steps(steps, label) -> tick(amount = 1). `envir` is the frame
# whose exit closes the bar: the caller's by default.
progress_steps <- function(steps, label = NULL, envir = parent.frame(), updates = 100L) {
  if (!(steps >= 1) || !has_progressr() || !isTRUE(getOption("progressr.enable", TRUE)))
    return(no_progress)
  chunks <- as.integer(min(steps, updates))
  p <- progressr::progressor(steps = chunks, envir = envir,
                              label = if (is.null(label)) NA_character_ else label)
  per <- steps / chunks
  done <- 0
  sent <- 0L
  function(amount = 1) {
    done <<- done + amount
    due <- min(chunks, as.integer(floor(done / per + 1e-9)))
    if (due > sent) {
      p(amount = due - sent)
      sent <<- due
    }
    invisible(NULL)
  }
}
