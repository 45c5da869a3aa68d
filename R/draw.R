# The draw and the checks of its arguments.

draw_sample <- function(n, size, prob = NULL,
                        method = c("auto", "rejective", "conditional"), reps = 1L) {
  call <- sys.call()
  if (missing(method) && missing(reps) && !missing(size) && !is.null(prob)) {
    kept <- kept_draw(if (missing(n)) length(prob) else n, size, prob)
    if (!is.null(kept)) return(kept)
  }
  # Each check is a primitive test first, the checking function only when
  # it fails: a small draw in a loop would otherwise spend most of its
  # time in them.
  method <- if (missing(method)) "auto" else check_method(method, call)
  if (!is.null(prob) && (is.object(prob) || !(is.double(prob) || is.integer(prob) || is.logical(prob))))
    check_prob_type(prob, call)
  if (missing(n)) {
    if (is.null(prob))
      tovrek_error("argument", "argument \"n\" is missing: give the population size, or the size measures as prob =", call)
    n <- length(prob)
  }
  if (missing(size))
    tovrek_error("argument", "argument \"size\" is missing: give the sample size", call)
  if (length(n) != 1L || is.list(n))
    check_scalar(n, "n", call, hint = if (is.null(prob))
      "; to draw with probabilities proportional to a vector x, pass it as prob = x")
  if (length(size) != 1L || is.list(size))
    check_scalar(size, "size", call)
  # The module truncates 2.5 to 2; a user who passes it has made a mistake.
  # floor() and != are inlined by the byte compiler; NA fails the first
  # test only as NA, which && with !is.na() turns into FALSE.
  if (is.double(n)) {
    if (n != floor(n) && !is.na(n)) check_whole(n, "n", call)
  } else if (!is.integer(n) && !is.logical(n)) check_whole(n, "n", call)
  if (is.double(size)) {
    if (size != floor(size) && !is.na(size)) check_whole(size, "size", call)
  } else if (!is.integer(size) && !is.logical(size)) check_whole(size, "size", call)
  if (is.numeric(n) && !is.na(n) && n > 2147483647)
    check_population_limit(n, call)
  # A size beyond the integer range is larger than any population.
  if (is.numeric(size) && !is.na(size) && size > 2147483647 &&
      !is.na(suppressWarnings(as_count(n))) && as_count(n) >= 1)
    module_error("size_too_large", call)

  if (!missing(reps)) return(draw_replicates(n, size, prob, method, reps, call))

  auto <- method == "auto"
  if (auto)
    method <- if (is.null(prob)) "rejective" else chosen_method(prob, size)
  if (method == "conditional" && !is.null(prob))
    return(conditional_sample(n, size, prob, 1L, call))
  out <- with_user_call(.External(tovdraw_symbol, n, size, prob), call)
  if (auto && !is.null(prob)) accepted_design(n, prob)
  out
}

check_method <- function(method, call) {
  if (is.character(method) && length(method) == 1L && !is.na(method) &&
      (method == "rejective" || method == "auto" || method == "conditional"))
    return(method)
  choices <- c("auto", "rejective", "conditional")
  if (identical(method, choices)) return("auto")
  if (!is.character(method) || length(method) != 1 || !(method %in% choices))
    tovrek_error("argument", paste0("method must be one of \"",
                                    paste(choices, collapse = "\", \""), "\""), call)
  method
}

# prob must be NULL or a plain vector of numbers; a data frame, a list, a
# factor or strings would be coerced into something the caller did not mean.
check_prob_type <- function(prob, call, null_ok = TRUE) {
  if (is.null(prob) && null_ok) return(invisible())
  ok <- (is.numeric(prob) || is.logical(prob)) && is.atomic(prob) && !is.factor(prob)
  if (!ok)
    tovrek_error("argument", paste0(
      "prob must be a numeric vector of size measures, one per unit, not ",
      describe(prob), "; pass a column as df$mos or df[[\"mos\"]]"), call)
  invisible()
}

# n and size are single numbers; a longer vector is a mistake that would
# otherwise be cut silently to its first element.
check_scalar <- function(x, name, call, hint = "") {
  if (length(x) != 1 || is.list(x))
    tovrek_error("argument", paste0(name, " must be a single number, not ",
                                    if (is.list(x)) "a list" else paste("a vector of length", length(x)),
                                    hint), call)
}

# A fractional n or size, also as a string or the real part of a complex,
# is refused; anything the module cannot read at all is left to its own
# message.
check_whole <- function(x, name, call) {
  v <- if (is.complex(x)) Re(x) else if (is.numeric(x) || is.character(x))
    suppressWarnings(as.double(x)) else NA_real_
  if (length(v) == 1L && is.finite(v) && v != trunc(v))
    tovrek_error("argument", paste0(name, " must be a whole number, not ", format(x, digits = 15),
                                    "; draw_sample() does not round it"), call)
}

check_population_limit <- function(n, call) {
  if (is.numeric(n) && !is.na(n) && n > .Machine$integer.max)
    tovrek_error("population", paste0(
      "invalid first argument: the population size can be at most ",
      ".Machine$integer.max = ", .Machine$integer.max), call)
}

# The probabilities scaled as the draw scales them, after the draw's own
# checks in the draw's order and with its messages: a vector accepted here is
# accepted by the module. n and size as the module converts them.
check_draw <- function(n, size, prob, call) {
  m <- checked_measures(n, size, prob, call)
  p <- m$p
  size <- m$size
  npos <- sum(p > 0)
  if (npos < size || npos == 0) module_error("prob_insufficient", call)
  if (size >= 1 && npos == size) module_error("certainty", call)
  p <- scaled_measures(p)
  if (size >= 1 && (any(p * size >= 1) || sum(p > 0) <= size))
    module_error("certainty", call)
  p
}

# The checks shared by the draw and the capped probabilities, in the draw's
# order: the sizes, the length, then each measure finite before
# non-negative. Returns the measures as doubles and size as an integer.
checked_measures <- function(n, size, prob, call) {
  n <- quiet_count(n)
  size <- quiet_count(size)
  if (is.na(n) || n < 1) module_error("population", call)
  if (is.na(size) || size < 0) module_error("sample_size", call)
  if (size > n) module_error("size_too_large", call)
  p <- as.vector(prob, "double")
  if (length(p) != n) module_error("prob_length", call)
  fin <- is.finite(p)
  if (!all(fin) || any(p < 0)) {
    bad <- which(!fin | p < 0)[1]
    module_error(if (!fin[bad]) "prob_missing" else "prob_negative", call)
  }
  list(p = p, size = size)
}

# Measures divided by their sum as the draw divides them; finite values whose
# double sum overflows are first brought to at most 1.
scaled_measures <- function(x) {
  total <- double_sum(x)
  if (total == Inf) {
    x <- x / max(x)
    total <- double_sum(x)
  }
  x / total
}

# A size as the module reads it (Rf_asInteger of the first element).
as_count <- function(x) {
  if (is.character(x) || is.complex(x) || is.logical(x)) x <- as.double(x[1])
  if (!is.numeric(x) || length(x) < 1) return(NA_integer_)
  x <- as.double(x[1])
  if (is.na(x) || x >= 2^31 || x <= -2^31) return(NA_integer_)
  as.integer(x)
}

# as_count without its warnings, and without the cost of suppressing them
# for a plain number.
quiet_count <- function(x) {
  if ((is.double(x) || is.integer(x)) && length(x) == 1L && !is.na(x) && abs(x) < 2^31)
    return(as.integer(x))
  suppressWarnings(as_count(x))
}

# The sum of x one double addition at a time, left to right, as the module
# adds them (sum() accumulates in extended precision, which can move the
# scaled values by an ulp and with them the certainty check).
double_sum <- function(x) {
  s <- 0
  for (v in x) s <- s + v
  s
}
