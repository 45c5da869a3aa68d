# The checks of user arguments that several functions share. Every checker
# takes the value, the argument's name as the user knows it and the user's
# call, (x, arg, call), then its own options; it returns the value as the
# function goes on with it (or nothing) and refuses through tovrek_error(),
# so that the error is classed and reports the user's call. Checks of one
# feature (an allocation's values per stratum, a frame's columns, the units
# of a joint matrix) stay with it and test types with is_plain_numeric().
# The check_ prefix is kept for checkers of (x, arg, call, ...); a check of
# other arguments is checked_<what> when it returns the checked value and
# validate_<what> when it only refuses.

# Whether x is a plain vector of numbers: double or integer (and, with
# logical_ok, logical), atomic, not a factor. A vector with a class is
# refused unless class_ok, and even then when is.numeric() does not call it
# numbers (a Date, a difftime); with dim_ok = FALSE a matrix or array is
# refused too. The plain vector, what callers in a loop pass, costs three
# primitive tests.
is_plain_numeric <- function(x, logical_ok = FALSE, class_ok = FALSE, dim_ok = TRUE) {
  ok <- if (!is.object(x)) is.double(x) || is.integer(x) || (logical_ok && is.logical(x))
    else class_ok && (is.numeric(x) || (logical_ok && is.logical(x))) && is.atomic(x) &&
      !is.factor(x)
  ok && (dim_ok || is.null(dim(x)))
}

# An argument the function cannot go without. missing() sees through the
# promise to the caller's own argument; hint says what to give. kind is
# that of the argument's other failures.
check_required <- function(x, arg, call, hint, kind = "argument") {
  if (missing(x))
    tovrek_error(kind, paste0("argument \"", arg, "\" is missing: ", hint), call)
}

# One of choices; the whole vector (the default) is its first element.
check_choice <- function(x, arg, call, choices) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1 || is.na(x) || !(x %in% choices))
    tovrek_error("argument", paste0(arg, " must be one of \"",
                                    paste(choices, collapse = "\", \""), "\""), call)
  x
}

draw_methods <- c("auto", "rejective", "conditional")

# The draw's method: check_choice(), with the named methods taken first
# without a call.
check_method <- function(x, arg, call) {
  if (is.character(x) && length(x) == 1L && !is.na(x) &&
      (x == "rejective" || x == "auto" || x == "conditional"))
    return(x)
  check_choice(x, arg, call, draw_methods)
}

check_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    tovrek_error("argument", paste0(arg, " must be TRUE or FALSE"), call)
}

# certainty: TRUE (a level of 1), FALSE, or a level in (0, 1].
check_certainty <- function(x, arg, call) {
  if (is.logical(x) && length(x) == 1 && !is.na(x)) return(x)
  if (is_plain_numeric(x) && length(x) == 1 && !is.na(x) && x > 0 && x <= 1)
    return(if (x == 1) TRUE else as.vector(x, "double"))
  tovrek_error("argument", paste0(arg, " must be TRUE or FALSE, or a probability in (0, 1] ",
                                  "at which units are taken with certainty"), call)
}

# Size measures given as a vector must be NULL (with null_ok) or plain
# numbers; a data frame, a list, a factor or strings would be coerced into
# something the caller did not mean.
check_prob_type <- function(x, arg, call, null_ok = TRUE) {
  if (is.null(x) && null_ok) return(invisible())
  if (!is_plain_numeric(x, logical_ok = TRUE, class_ok = TRUE))
    tovrek_error("argument", paste0(
      arg, " must be a numeric vector of size measures, one per unit, not ",
      describe(x), "; pass a column as df$mos or df[[\"mos\"]]"), call)
  invisible()
}

# A single number; a longer vector is a mistake that would otherwise be cut
# silently to its first element.
check_scalar <- function(x, arg, call, hint = "") {
  if (length(x) != 1 || is.list(x))
    tovrek_error("argument", paste0(arg, " must be a single number, not ",
                                    if (is.list(x)) "a list" else paste("a vector of length", length(x)),
                                    hint), call)
}

# A population or sample size: a whole number of type double or integer.
# Strings, factors, logicals and complex numbers are refused rather than
# converted as the module would convert them ("100", TRUE and factor(100)
# are mistakes, and a string that is no number would leak a coercion
# warning); NA, of any plain type, is left to the module's own message.
check_whole <- function(x, arg, call) {
  if (!is_plain_numeric(x, class_ok = TRUE)) {
    if (is.logical(x) && !is.object(x) && length(x) == 1L && is.na(x)) return(invisible())
    what <- if (is.object(x) || length(x) != 1L || is.complex(x)) describe(x)
      else if (is.character(x)) paste0("the string ", encodeString(x, quote = "\""))
      else if (is.logical(x)) paste0(x, ", a logical")
      else describe(x)
    tovrek_error("argument", paste0(arg, " must be a whole number, not ", what), call)
  }
  if (length(x) == 1L && is.finite(x) && x != trunc(x))
    tovrek_error("argument", paste0(arg, " must be a whole number, not ", format(x, digits = 15),
                                    "; draw_sample() does not round it"), call)
  invisible()
}

# The population size beyond the integer range; the message is the draw's
# own for its first argument, which arg therefore does not change.
check_population_limit <- function(x, arg, call) {
  if (is.numeric(x) && !is.na(x) && x > .Machine$integer.max)
    tovrek_error("population", paste0(
      "invalid first argument: the population size can be at most ",
      ".Machine$integer.max = ", .Machine$integer.max), call)
}

# The number of samples to draw: a single whole number from 1 up.
check_reps <- function(x, arg, call) {
  if (is_plain_numeric(x) && length(x) == 1L && !is.na(x) &&
      x >= 1 && x <= .Machine$integer.max && x == round(x))
    return(as.integer(x))
  tovrek_error("argument", paste0(arg, " must be a single whole number of samples, 1 or more, not ",
                                  if (is.numeric(x) && length(x) == 1L) format(x)
                                  else describe(x)), call)
}
