# Progress of long work (replicates, the joint probabilities of a large
# stratum, a database pull), reported through progressr when it is
# installed: the user's handlers decide what is shown, and without
# with_progress() or global handlers nothing is. A step is a call of the
# returned function. Updates go out at most every `every` seconds (and at
# the end), at most `updates` in all: a short run signals its start and
# its end only, a run without progressr costs one closure call per step.

progress_state <- new.env(parent = emptyenv())

has_progressr <- function() {
  if (is.null(progress_state$ok))
    progress_state$ok <- requireNamespace("progressr", quietly = TRUE)
  progress_state$ok
}

no_progress <- function(amount = 1, message = character()) invisible(NULL)

# progress_steps(steps, label) -> tick(amount = 1, message). `envir` is the
# frame whose exit closes the bar: the caller's by default.
progress_steps <- function(steps, label = NULL, envir = parent.frame(), updates = 100L,
                           every = 0.1) {
  if (!(steps >= 1) || !has_progressr() || !isTRUE(getOption("progressr.enable", TRUE)))
    return(no_progress)
  chunks <- as.integer(min(steps, updates))
  p <- progressr::progressor(steps = chunks, envir = envir,
                              label = if (is.null(label)) NA_character_ else label)
  per <- steps / chunks
  done <- 0
  sent <- 0L
  last <- proc.time()[[3L]]
  function(amount = 1, message = character()) {
    done <<- done + amount
    due <- min(chunks, as.integer(floor(done / per + 1e-9)))
    if (due > sent) {
      now <- proc.time()[[3L]]
      if (due == chunks || now - last >= every) {
        p(amount = due - sent, message = message)
        sent <<- due
        last <<- now
      }
    }
    invisible(NULL)
  }
}
