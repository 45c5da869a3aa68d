# Selection from a sampling frame: strata, certainty units, probabilities and
# weights, with the design kept on the result for the variance.

select_sample <- function(frame, size, prob = NULL, strata = NULL,
                          certainty = TRUE, method = "auto", reps = 1L) {
  call <- sys.call()
  if (!is.data.frame(frame))
    tovrek_error("frame", paste0("frame must be a data frame (a tibble works too), not ",
                                 describe(frame)), call)
  if (missing(size))
    tovrek_error("size", "argument \"size\" is missing: give the sample size, or with strata one size per stratum", call)
  check_flag(certainty, "certainty", call)
  method <- check_method(method, call)
  N <- nrow(frame)
  if (N < 1) tovrek_error("frame", "frame has no rows", call)
  taken <- intersect(design_columns, names(frame))
  if (length(taken))
    tovrek_error("column", paste0("frame already has a column \"", taken[1],
                                  "\", which the sample adds; rename it first"),
                 call, column = taken[1])

  measure <- frame_measures(frame, prob, call)
  st <- frame_strata(frame, strata, call)
  n_h <- stratum_sizes(size, st, call)
  rows <- split_rows(st$code, length(st$levels))
  N_h <- lengths(rows)
  names(N_h) <- st$levels

  # Every stratum is checked and its probabilities found before the first
  # draw, so that a refused call leaves the generator as it was.
  plans <- vector("list", length(rows))
  for (h in seq_along(rows))
    plans[[h]] <- plan_stratum(rows[[h]], n_h[[h]], measure, st$levels[h],
                               certainty, call)
  if (!missing(reps)) return(select_replicates(sys.function(), environment(), reps, call))

  pik <- numeric(N)
  picked <- vector("list", length(rows))
  for (h in seq_along(rows)) {
    plan <- plans[[h]]
    r <- rows[[h]]
    pik[r] <- plan$pik
    picked[[h]] <- r[sort(c(plan$certain, draw_rest(plan, measure$value[r],
                                                    method, st$levels[h], call)))]
  }
  units <- unlist(picked, use.names = FALSE)
  code <- rep.int(seq_along(rows), lengths(picked))

  out <- frame[units, , drop = FALSE]
  out$.unit <- units
  out$.stratum <- factor(st$levels[code], levels = st$levels)
  out$.pi <- pik[units]
  out$.weight <- 1 / out$.pi
  out$.certain <- out$.pi == 1
  attr(out, "design") <- list(
    strata = st$name, levels = st$levels, code = st$code,
    N = N_h, n = n_h, prob = measure$name, measure = measure$value,
    pi = pik, certainty = certainty, method = method, units = units
  )
  class(out) <- c("tovrek_sample", setdiff(class(out), "tovrek_sample"))
  out
}

design_columns <- c(".unit", ".stratum", ".pi", ".weight", ".certain")


# A column of frame named by a string or a one-sided formula: the values and
# the name to report.
frame_column <- function(frame, given, arg, call) {
  if (inherits(given, "formula")) {
    if (length(given) != 2)
      tovrek_error("column", paste0(arg, " must be a one-sided formula such as ~ ",
                                    if (arg == "prob") "employees" else "region",
                                    ", not ", deparse1(given)), call, column = deparse1(given))
    name <- deparse1(given[[2]])
    value <- tryCatch(eval(given[[2]], frame, environment(given)), error = function(e)
      tovrek_error("column", paste0("cannot find ", arg, " = ", deparse1(given), " in frame: ",
                                    conditionMessage(e)), call, column = name))
    if (length(value) != nrow(frame))
      tovrek_error("column", paste0(arg, " = ", deparse1(given), " gives ", length(value),
                                    " values for a frame of ", nrow(frame), " rows"),
                   call, column = name)
    return(list(value = value, name = name))
  }
  if (!is.character(given) || length(given) != 1 || is.na(given))
    return(NULL)
  if (!(given %in% names(frame))) {
    near <- agrep(given, names(frame), max.distance = 0.2, value = TRUE)
    hint <- if (length(near)) paste0("; did you mean \"", near[1], "\"?") else ""
    tovrek_error("column", paste0("frame has no column \"", given, "\"", hint),
                 call, column = given)
  }
  list(value = frame[[given]], name = given)
}

# The size measures: NULL for equal probabilities, else a checked double
# vector with the name of its column.
frame_measures <- function(frame, prob, call) {
  if (is.null(prob)) return(list(value = NULL, name = NULL))
  col <- frame_column(frame, prob, "prob", call)
  if (is.null(col)) {
    if (!(is.numeric(prob) || is.logical(prob)) || !is.atomic(prob) || is.factor(prob) ||
        !is.null(dim(prob)))
      tovrek_error("column", paste0(
        "prob must be NULL, a column name, a one-sided formula or a numeric vector of ",
        "nrow(frame) values, not ", describe(prob)), call, column = "prob")
    if (length(prob) != nrow(frame))
      tovrek_error("column", paste0("prob has ", length(prob), " values for a frame of ",
                                    nrow(frame), " rows"), call, column = "prob")
    col <- list(value = prob, name = "prob")
  }
  x <- col$value
  if (!(is.numeric(x) || is.logical(x)) || is.factor(x) || !is.atomic(x))
    tovrek_error("column", paste0("the size measures in \"", col$name,
                                  "\" must be numbers, not ", describe(x)),
                 call, column = col$name)
  x <- as.vector(x, "double")
  bad <- which(!is.finite(x) | x < 0)
  if (length(bad)) {
    what <- if (is.finite(x[bad[1]])) "a negative" else "a missing or infinite"
    tovrek_error("column", paste0("\"", col$name, "\" has ", what, " size measure in row ",
                                  bad[1], if (length(bad) > 1) paste0(" (and ", length(bad) - 1,
                                  " more rows)")), call, column = col$name, row = bad[1])
  }
  list(value = x, name = col$name)
}

# Stratum codes per row and stratum labels, in the order the strata are
# drawn: a factor's levels, else the sorted values (radix sorting does not
# depend on the locale, so neither do the draws). A formula ~ a + b (or
# a * b, a:b) crosses its variables into strata labelled "a:b", in the
# order of a, then b.
frame_strata <- function(frame, strata, call) {
  N <- nrow(frame)
  if (is.null(strata))
    return(list(code = rep.int(1L, N), levels = "all", name = NULL))
  parts <- if (inherits(strata, "formula") && length(strata) == 2)
    lapply(formula_terms(strata[[2]]), function(t)
      frame_column(frame, structure(call("~", t), class = "formula",
                                    .Environment = environment(strata)), "strata", call))
  else list(frame_column(frame, strata, "strata", call))
  if (is.null(parts[[1]]))
    tovrek_error("strata", paste0("strata must be NULL, a column name or a one-sided formula, not ",
                                  describe(strata)), call)
  coded <- lapply(parts, stratum_codes, call = call)
  name <- paste(vapply(parts, `[[`, "", "name"), collapse = " + ")
  if (length(coded) == 1)
    return(list(code = coded[[1]]$code, levels = coded[[1]]$levels, name = name))
  # Crossed strata: one number per combination (exact in a double), only the
  # combinations that occur.
  key <- 0
  for (p in coded) key <- key * length(p$levels) + (p$code - 1)
  used <- sort(unique(key))
  labels <- character(length(used))
  rest <- used
  for (p in rev(coded)) {
    L <- length(p$levels)
    labels <- paste0(p$levels[rest %% L + 1], ifelse(nzchar(labels), ":", ""), labels)
    rest <- rest %/% L
  }
  list(code = match(key, used), levels = labels, name = name)
}

# The variables of a + b + c (or a * b, a:b).
formula_terms <- function(e) {
  if (is.call(e) && length(e) == 3 && as.character(e[[1]]) %in% c("+", "*", ":"))
    c(formula_terms(e[[2]]), list(e[[3]]))
  else list(e)
}

# One stratum variable: codes per row and labels of the values that occur.
stratum_codes <- function(col, call) {
  x <- col$value
  if (!is.atomic(x) || !is.null(dim(x)))
    tovrek_error("strata", paste0("strata \"", col$name, "\" must be a column of labels, not ",
                                  describe(x)), call, column = col$name)
  if (anyNA(x)) {
    row <- which(is.na(x))[1]
    tovrek_error("strata", paste0("strata \"", col$name, "\" is missing in row ", row),
                 call, column = col$name, row = row)
  }
  if (is.factor(x)) {
    x <- droplevels(x)
    lev <- levels(x)
    code <- as.integer(x)
  } else {
    lev <- sort(unique(x), method = "radix")
    code <- match(x, lev)
    lev <- as.character(lev)
  }
  if (anyDuplicated(lev))
    tovrek_error("strata", paste0("strata \"", col$name, "\" has two labels that print alike: \"",
                                  lev[anyDuplicated(lev)], "\""), call, column = col$name)
  list(code = code, levels = lev)
}

# One whole number of units per stratum, in the order of the strata.
stratum_sizes <- function(size, st, call) {
  lev <- st$levels
  if (is.null(st$name)) {
    if (is.data.frame(size) || is.list(size) || length(size) != 1)
      tovrek_error("size", "without strata, size must be a single number", call)
    n <- check_counts(size, lev, call)
    names(n) <- lev
    return(n)
  }
  if (is.data.frame(size)) {
    if (ncol(size) != 2)
      tovrek_error("size", paste0("a data frame of sizes must have two columns, the stratum ",
                                  "and its size, not ", ncol(size)), call)
    labels <- as.character(size[[1]])
    size <- size[[2]]
  } else {
    labels <- names(size)
    if (is.list(size) || is.null(labels))
      tovrek_error("size", paste0("with strata, size must name every stratum: a named vector ",
                                  "such as c(", paste0(lev[seq_len(min(2, length(lev)))], " = 10", collapse = ", "),
                                  ") or a data frame of stratum and size"), call)
  }
  if (anyNA(labels) || any(labels == ""))
    tovrek_error("size", "every size must name its stratum", call)
  if (anyDuplicated(labels)) {
    dup <- labels[anyDuplicated(labels)]
    tovrek_error("size", paste0("stratum \"", dup, "\" is given two sizes"), call, stratum = dup)
  }
  n <- check_counts(size, labels, call)
  missing_lev <- setdiff(lev, labels)
  if (length(missing_lev))
    tovrek_error("size", paste0("size names no size for stratum \"", missing_lev[1], "\"",
                                if (length(missing_lev) > 1) paste0(" (nor for ", length(missing_lev) - 1,
                                " more strata)")), call, stratum = missing_lev[1])
  extra <- setdiff(labels[n > 0], lev)
  if (length(extra))
    tovrek_error("size", paste0("size ", n[match(extra[1], labels)], " for stratum \"", extra[1],
                                "\", which has no units in the frame"), call, stratum = extra[1])
  out <- n[match(lev, labels)]
  names(out) <- lev
  out
}

check_counts <- function(size, labels, call) {
  ok <- (is.numeric(size) || is.logical(size)) && !is.factor(size)
  x <- if (ok) as.vector(size, "double") else NA
  bad <- which(!is.finite(x) | x < 0 | x != round(x) | x > .Machine$integer.max)
  if (!ok || length(bad)) {
    at <- if (length(bad) && !is.null(labels) && length(labels) > 1)
      paste0(" (stratum \"", labels[bad[1]], "\")") else ""
    tovrek_error("size", paste0("sizes must be whole numbers of units, 0 or more, not ",
                                if (ok) format(size[bad[1]]) else describe(size), at),
                 call, stratum = if (nzchar(at)) labels[bad[1]])
  }
  as.integer(x)
}

# The frame rows of each stratum, in frame order.
split_rows <- function(code, H) {
  if (H == 1) return(list(seq_along(code)))
  split.default(seq_along(code), structure(code, levels = as.character(seq_len(H)),
                                           class = "factor"))
}

# A stratum's inclusion probabilities and certainty units (positions within
# the stratum), and the draw of the rest still to be made.
plan_stratum <- function(r, n, measure, label, certainty, call) {
  Nh <- length(r)
  where <- paste0("stratum \"", label, "\"")
  if (n > Nh)
    tovrek_error("size", paste0("size ", n, " for ", where, " is larger than its ", Nh,
                                " units"), call, stratum = label)
  if (is.null(measure$value)) {
    all <- n == Nh
    return(list(pik = rep.int(n / Nh, Nh), certain = if (all) seq_len(Nh) else integer(),
                rest = if (all) integer() else seq_len(Nh), left = if (all) 0L else n,
                equal = TRUE))
  }
  x <- measure$value[r]
  npos <- sum(x > 0)
  if (npos < n)
    tovrek_error("size", paste0(where, " has ", npos, " units with a positive measure in \"",
                                measure$name, "\", fewer than its size ", n),
                 call, stratum = label, column = measure$name)
  if (n == 0)
    return(list(pik = numeric(Nh), certain = integer(), rest = integer(), left = 0L,
                equal = FALSE))
  if (certainty) {
    cp <- capped_probabilities(x, n, call)
    return(list(pik = cp$pik, certain = which(cp$certain), rest = cp$rest, left = cp$left,
                equal = FALSE))
  }
  pik <- tryCatch(check_draw(Nh, n, x, call) * n, tovrek_error = function(e) {
    e$message <- paste0(where, ": ", e$message, if (inherits(e, "tovrek_error_certainty"))
      paste0(" (a unit's size * p reaches 1; certainty = TRUE takes such units with certainty)"))
    e$stratum <- label
    e$column <- measure$name
    stop(e)
  })
  list(pik = pik, certain = integer(), rest = seq_len(Nh), left = n, equal = FALSE)
}

# The units drawn from the rest of a stratum, as positions within it.
draw_rest <- function(plan, x, method, label, call) {
  if (plan$left == 0) return(integer())
  d <- tryCatch(
    if (plan$equal) draw_sample(length(plan$rest), plan$left)
    else draw_sample(length(plan$rest), plan$left, prob = x[plan$rest], method = method),
    tovrek_error = function(e) {
      e$message <- paste0("stratum \"", label, "\": ", e$message)
      e$call <- call
      e$stratum <- label
      stop(e)
    })
  plan$rest[d]
}

print.tovrek_sample <- function(x, ..., n = 10) {
  d <- intact_design(x)
  if (!is.null(d$replicates)) return(print_replicates(x, d, ...))
  if (is.null(d)) {
    # Rows or columns taken away: only the data are left to show.
    attr(x, "design") <- NULL
    class(x) <- setdiff(class(x), "tovrek_sample")
    print(x, ...)
    return(invisible(x))
  }
  k <- nrow(x)
  cat(sprintf("<tovrek sample> %s of %s units, %s\n", format(k, big.mark = ","),
              format(sum(d$N), big.mark = ","),
              if (is.null(d$prob)) "equal probabilities"
              else paste0("probabilities proportional to ", d$prob)))
  if (!is.null(d$strata))
    cat(sprintf("stratified by %s, %d strata\n", d$strata, length(d$levels)))
  st <- factor(x$.stratum, levels = d$levels)
  w <- x$.weight
  tab <- data.frame(
    stratum = d$levels, N = as.vector(d$N), n = as.vector(d$n),
    certain = tabulate(st[x$.certain], length(d$levels)),
    min_weight = tapply_safe(w, st, min), max_weight = tapply_safe(w, st, max),
    check.names = FALSE)
  if (is.null(d$strata)) tab$stratum <- NULL
  print(tab, row.names = FALSE, digits = 4)
  if (k) cat(sprintf("weights from %s to %s; %d certainty unit%s\n",
                     format(min(w), digits = 4), format(max(w), digits = 4),
                     sum(x$.certain), if (sum(x$.certain) == 1) "" else "s"))
  rows <- x
  attr(rows, "design") <- NULL
  class(rows) <- setdiff(class(x), "tovrek_sample")
  if (inherits(rows, "tbl_df")) {
    print(rows, n = n, ...)
  } else {
    print(utils::head(rows, n), ...)
    if (k > n) cat(sprintf("# ... %s more rows\n", format(k - n, big.mark = ",")))
  }
  invisible(x)
}

# The design of a sample that still holds exactly the units drawn, else NULL.
intact_design <- function(x) {
  d <- attr(x, "design")
  if (is.list(d) && !is.null(d$replicates)) return(intact_replicates(x, d))
  unit <- x[[".unit"]]
  if (is.null(d) || is.null(unit) || length(unit) != length(d$units) ||
      anyDuplicated(unit) || !all(unit %in% d$units)) return(NULL)
  d
}

tapply_safe <- function(x, g, f) {
  v <- vapply(split(x, g), function(v) if (length(v)) f(v) else NA_real_, numeric(1))
  unname(v)
}
