# The package's conditions. Every error raised by a user-facing function is
# of class "tovrek_error" and of one subclass per kind of failure, and
# carries the call of the function the user called.

# The draw's eight messages and the kind of failure each one reports.
module_messages <- c(
  population = "invalid first argument",
  sample_size = "invalid second argument",
  size_too_large = "can't take a sample larger than the population\n with Sampford sampling",
  prob_length = "incorrect number of probabilities",
  prob_missing = "NA in probability vector",
  prob_negative = "non-positive probability",
  prob_insufficient = "insufficient positive probabilities",
  certainty = "probabilities do not fulfil hypotheses"
)

# An error condition of class c("tovrek_error_<kind>", "tovrek_error",
# "error", "condition"). Extra fields (stratum =, column =, ...) go into
# the condition for handlers to read.
error_condition <- function(kind, message, call = NULL, ...) {
  structure(
    class = c(paste0("tovrek_error_", kind), "tovrek_error", "error", "condition"),
    list(message = message, call = call, ...)
  )
}

# Raises error_condition(kind, message, call, ...).
tovrek_error <- function(kind, message, call = NULL, ...) {
  stop(error_condition(kind, message, call, ...))
}

# A warning of class c("tovrek_warning_<kind>", "tovrek_warning", "warning",
# "condition"), to be raised with warning() once its call is set.
tovrek_warning <- function(kind, message, call = NULL, ...) {
  structure(class = c(paste0("tovrek_warning_", kind), "tovrek_warning", "warning", "condition"),
            list(message = message, call = call, ...))
}

# One of the draw's own failures, by kind, in the draw's own words.
module_error <- function(kind, call = NULL) {
  tovrek_error(kind, module_messages[[kind]], call)
}

# The classed error of call for e when e is one of the module's own
# failures (raised in C with one of module_messages), else NULL. The one
# place where the module's messages become kinds; every handler around a
# call of the module goes through it.
module_condition <- function(e, call) {
  kind <- names(module_messages)[match(conditionMessage(e), module_messages)]
  if (is.na(kind)) NULL else error_condition(kind, module_messages[[kind]], call)
}

# Evaluates expr (the .External call) and re-raises the draw's own
# failures as classed errors of call. Anything else (a time limit, memory)
# passes through as it is, since the handler then returns. A calling
# handler costs a third of what tryCatch does, which shows on small draws.
with_user_call <- function(expr, call) {
  withCallingHandlers(expr, error = function(e) {
    cnd <- module_condition(e, call)
    if (!is.null(cnd)) stop(cnd)
  })
}

# What x is, for a message that refuses it.
describe <- function(x) {
  if (is.null(x)) "NULL"
  else if (is.data.frame(x)) "a data frame"
  else if (is.factor(x)) "a factor"
  else if (is.list(x)) "a list"
  else if (is.function(x)) "a function"
  else if (is.atomic(x) && !is.null(dim(x))) "a matrix"
  else if (is.atomic(x)) paste0("a vector of type ", typeof(x))
  else paste0("an object of class ", class(x)[1])
}

# An error about one stratum: e (a tovrek_error, or one of the draw's own
# failures, made a classed error of call) raised again with the stratum's
# label before its message (as place words it) and in its field stratum
# (and column, if given). Anything else (an interrupt, memory) passes
# through, since the helper then returns. For calling handlers:
#   withCallingHandlers(expr, error = function(e) in_stratum(e, label, call))
in_stratum <- function(e, label, call = NULL, column = NULL,
                       place = paste0("stratum \"", label, "\"")) {
  if (!inherits(e, "tovrek_error")) {
    e <- module_condition(e, call)
    if (is.null(e)) return(invisible())
  }
  e$message <- paste0(place, ": ", e$message)
  e$stratum <- label
  if (!is.null(column)) e$column <- column
  stop(e)
}
