# Reading the frame: size measures, strata, sizes, rates, take-all units
# and rows left out, each checked once with the user's call.

# A column of frame named by a string or a one-sided formula: the values and
# the name to report.
frame_column <- function(frame, given, arg, call) {
  if (inherits(given, "formula")) {
    if (length(given) != 2)
      tovrek_error("column", paste0(arg, " must be a one-sided formula such as ~ ",
                                    if (arg == "prob") "employees" else "region",
                                    ", not ", deparse1(given)), call, column = deparse1(given))
    name <- deparse1(given[[2]])
    e <- given[[2]]
    if (arg == "prob" && is.call(e) && length(e) == 3 && as.character(e[[1]]) %in% c("+", ":"))
      tovrek_error("column", paste0("prob = ", deparse1(given), " is ambiguous: strata = ",
                                    deparse1(given), " crosses its variables, but a size measure ",
                                    "is one number per unit; for the sum write prob = ~ I(",
                                    name, ")"), call, column = name)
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
    tovrek_error("column", paste0("frame has no column \"", given, "\"",
                                  near_name(given, names(frame))),
                 call, column = given)
  }
  list(value = frame[[given]], name = given)
}

# The size measures: NULL for equal probabilities, else a checked double
# vector with the name of its column.
frame_measures <- function(frame, prob, call, na = "fail") {
  if (is.null(prob)) return(list(value = NULL, name = NULL))
  col <- frame_column(frame, prob, "prob", call)
  if (is.null(col)) {
    if (!is_plain_numeric(prob, logical_ok = TRUE, class_ok = TRUE, dim_ok = FALSE))
      tovrek_error("column", paste0(
        "prob must be NULL, a column name, a one-sided formula or a numeric vector of ",
        "nrow(frame) values, not ", describe(prob)), call, column = "prob")
    if (length(prob) != nrow(frame))
      tovrek_error("column", paste0("prob has ", length(prob), " values for a frame of ",
                                    nrow(frame), " rows"), call, column = "prob")
    col <- list(value = prob, name = "prob")
  }
  x <- col$value
  if (!is_plain_numeric(x, logical_ok = TRUE, class_ok = TRUE))
    tovrek_error("column", paste0("the size measures in \"", col$name,
                                  "\" must be numbers, not ", describe(x)),
                 call, column = col$name)
  x <- as.vector(x, "double")
  # na = "exclude": rows without a measure are left out of the frame, and
  # kept in the design with measure 0 so that row numbers stay the frame's.
  excluded <- NULL
  if (na == "exclude" && anyNA(x)) {
    excluded <- is.na(x)
    if (all(excluded))
      tovrek_error("column", paste0("every size measure in \"", col$name, "\" is missing"),
                   call, column = col$name)
    x[excluded] <- 0
  }
  bad <- which(!is.finite(x) | x < 0)
  if (length(bad)) {
    what <- if (is.finite(x[bad[1]])) "a negative" else "a missing or infinite"
    tovrek_error("column", paste0("\"", col$name, "\" has ", what, " size measure in row ",
                                  bad[1], if (length(bad) > 1) paste0(" (and ", length(bad) - 1,
                                  " more rows)")), call, column = col$name, row = bad[1])
  }
  list(value = x, name = col$name, excluded = excluded)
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
  else if (is.atomic(strata) && is.null(dim(strata)) && length(strata) == N &&
           !(N == 1 && is.character(strata) && strata %in% names(frame)))
    list(list(value = strata, name = "strata"))       # a vector, as prob takes one
  else list(frame_column(frame, strata, "strata", call))
  if (is.null(parts[[1]]))
    tovrek_error("strata", paste0("strata must be NULL, a column name, a one-sided formula or ",
                                  "a vector of nrow(frame) = ", N, " labels, not ",
                                  if (is.atomic(strata) && is.null(dim(strata)) && !is.null(strata))
                                    paste("a vector of length", length(strata))
                                  else describe(strata)), call)
  coded <- lapply(parts, stratum_codes, call = call)
  vars <- vapply(parts, `[[`, "", "name")
  name <- paste(vars, collapse = " + ")
  if (length(coded) == 1)
    return(list(code = coded[[1]]$code, levels = coded[[1]]$levels, name = name, vars = vars))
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
  list(code = match(key, used), levels = labels, name = name, vars = vars)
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
    n <- checked_counts(size, lev, call)
    names(n) <- lev
    return(n)
  }
  if (is.data.frame(size)) {
    tab <- allocation_columns(size, st, call)
    labels <- tab$labels
    size <- tab$size
  } else {
    labels <- names(size)
    if (is.list(size) || is.null(labels))
      tovrek_error("size", paste0("with strata, size must name every stratum: a named vector ",
                                  "such as c(", paste0(r_names(lev[seq_len(min(2, length(lev)))]), " = 10",
                                                      collapse = ", "),
                                  ") or a data frame of stratum and size"), call)
  }
  if (anyNA(labels) || any(labels == ""))
    tovrek_error("size", "every size must name its stratum", call)
  if (anyDuplicated(labels)) {
    dup <- labels[anyDuplicated(labels)]
    tovrek_error("size", paste0("stratum \"", dup, "\" is given two sizes"), call, stratum = dup)
  }
  n <- checked_counts(size, labels, call)
  missing_lev <- setdiff(lev, labels)
  stray <- setdiff(labels, lev)
  if (length(missing_lev))
    tovrek_error("size", paste0("size names no size for stratum \"", missing_lev[1], "\"",
                                if (length(missing_lev) > 1) paste0(" (nor for ", length(missing_lev) - 1,
                                " more strata)"), if (length(stray)) paste0(
                                  "; \"", stray[1], "\" names no stratum",
                                  near_name(stray[1], missing_lev))),
                 call, stratum = missing_lev[1])
  extra <- setdiff(labels[n > 0], lev)
  if (length(extra))
    tovrek_error("size", paste0("size ", n[match(extra[1], labels)], " for stratum \"", extra[1],
                                "\", which has no units in the frame", near_name(extra[1], lev)),
                 call, stratum = extra[1])
  out <- n[match(lev, labels)]
  names(out) <- lev
  out
}

# Labels as R writes them in c(...): backquoted unless syntactic.
r_names <- function(x) ifelse(make.names(x) == x, x,
                             paste0("`", gsub("([`\\\\])", "\\\\\\1", x), "`"))

checked_counts <- function(size, labels, call) {
  ok <- is_plain_numeric(size, logical_ok = TRUE, class_ok = TRUE)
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


# The warning for rows left out for a missing measure, with the count per
# stratum (the strata as the whole frame has them).
excluded_note <- function(measure, st) {
  ex <- measure$excluded
  k <- sum(ex)
  per <- if (!is.null(st$name)) {
    counts <- tabulate(st$code[ex], length(st$levels))
    at <- which(counts > 0)
    paste0(": ", paste0(counts[at], " in \"", st$levels[at], "\"", collapse = ", "))
  } else ""
  tovrek_warning("excluded", paste0("left out ", k, " row", if (k > 1) "s", " of the frame ",
                                    "whose size measure in \"", measure$name, "\" is missing",
                                    per), counts = k)
}

# The strata without the excluded rows: those rows get code NA, and strata
# left without rows are dropped.
drop_rows <- function(st, excluded) {
  used <- sort(unique(st$code[!excluded]))
  code <- match(st$code, used)
  code[excluded] <- NA_integer_
  st$code <- code
  st$levels <- st$levels[used]
  st
}

# The warning for strata of size 0: none of their units can be in the sample.
empty_note <- function(n_h, N_h) {
  at <- which(n_h == 0 & N_h > 0)
  if (!length(at)) return(NULL)
  lab <- names(N_h)[at]
  tovrek_warning("empty_stratum", paste0(
    if (length(at) == 1) paste0("stratum \"", lab, "\" has size 0: its ", N_h[[at]],
                                " units are not represented in the sample")
    else paste0(length(at), " strata have size 0 (", paste0("\"", utils::head(lab, 5), "\"",
                                                            collapse = ", "),
                if (length(at) > 5) ", ...", "): their ", sum(N_h[at]),
                " units are not represented in the sample")),
    strata = lab)
}

# take_all: NULL, a logical column (by name), a one-sided formula giving a
# logical per row (~ employees >= 1000), or a logical vector. Returns NULL or
# a logical per row, FALSE for rows left out.
frame_take_all <- function(frame, take_all, excluded, call) {
  if (is.null(take_all)) return(NULL)
  col <- frame_column(frame, take_all, "take_all", call)
  if (is.null(col)) {
    if (!is.logical(take_all) || !is.null(dim(take_all)))
      tovrek_error("column", paste0("take_all must be NULL, a logical column, a one-sided ",
                                    "formula such as ~ employees >= 1000 or a logical vector, not ",
                                    describe(take_all)), call, column = "take_all")
    if (length(take_all) != nrow(frame))
      tovrek_error("column", paste0("take_all has ", length(take_all), " values for a frame of ",
                                    nrow(frame), " rows"), call, column = "take_all")
    col <- list(value = take_all, name = "take_all")
  }
  x <- col$value
  if (!is.logical(x) || !is.null(dim(x)))
    tovrek_error("column", paste0("take_all \"", col$name, "\" must be TRUE or FALSE for each ",
                                  "row, not ", describe(x)), call, column = col$name)
  x <- as.vector(x)
  if (!is.null(excluded)) x[excluded] <- FALSE
  if (anyNA(x)) {
    row <- which(is.na(x))[1]
    tovrek_error("column", paste0("take_all \"", col$name, "\" is missing in row ", row),
                 call, column = col$name, row = row)
  }
  if (!any(x)) return(NULL)
  x
}

# Sizes from a sampling rate, one for all strata or one per stratum (named):
# rate * N_h rounded up, a product within 1e-9 of a whole number taken as
# that number (0.1 * 30 is 3, not 4).
rate_sizes <- function(rate, st, N_h, call) {
  lev <- st$levels
  ok <- is_plain_numeric(rate, dim_ok = FALSE) && length(rate) >= 1 &&
    !anyNA(rate) && all(rate >= 0 & rate <= 1)
  if (!ok)
    tovrek_error("size", paste0("rate must be a sampling fraction from 0 to 1, one for all ",
                                "strata or one per stratum, not ",
                                if (is_plain_numeric(rate)) paste(format(rate), collapse = ", ")
                                else describe(rate)), call)
  if (length(rate) == 1 && is.null(names(rate))) {
    r <- rep.int(as.vector(rate, "double"), length(lev))
  } else {
    if (is.null(st$name) || is.null(names(rate)) || any(is.na(names(rate)) | names(rate) == ""))
      tovrek_error("size", paste0("rate must be one number, or with strata a named vector ",
                                  "with one rate per stratum"), call)
    if (anyDuplicated(names(rate))) {
      dup <- names(rate)[anyDuplicated(names(rate))]
      tovrek_error("size", paste0("stratum \"", dup, "\" is given two rates"), call, stratum = dup)
    }
    miss <- setdiff(lev, names(rate))
    if (length(miss))
      tovrek_error("size", paste0("rate names no rate for stratum \"", miss[1], "\"",
                                  if (length(miss) > 1) paste0(" (nor for ", length(miss) - 1,
                                  " more strata)")), call, stratum = miss[1])
    extra <- setdiff(names(rate)[rate > 0], lev)
    if (length(extra))
      tovrek_error("size", paste0("rate for stratum \"", extra[1], "\", which has no units in ",
                                  "the frame"), call, stratum = extra[1])
    r <- as.vector(rate[lev], "double")
  }
  n <- as.integer(ceiling(round(r * N_h, 9)))
  names(n) <- lev
  n
}

# The stratum labels and sizes of an allocation table, found by column name:
# sizes in "n" (or "size"), labels in the strata's column (each of its
# variables for crossed strata) or "stratum", else the one other column.
allocation_columns <- function(tab, st, call) {
  nm <- names(tab)
  size_col <- intersect(c("n", "size"), nm)[1]
  by_name <- if (length(st$vars) == 1) setdiff(intersect(c(st$vars, "stratum"), nm), size_col)[1]
    else if (all(st$vars %in% nm)) "crossed" else intersect("stratum", nm)[1]
  if (is.na(size_col)) {
    others <- if (!is.na(by_name)) setdiff(nm, if (by_name == "crossed") st$vars else by_name)
    if (length(others) != 1)
      tovrek_error("size", paste0("a table of sizes needs a column \"n\" (or \"size\") with ",
                                  "the size of each stratum; it has ",
                                  paste0("\"", nm, "\"", collapse = ", ")), call)
    size_col <- others
  }
  if (is.na(by_name)) {
    others <- setdiff(nm, size_col)
    if (length(others) != 1)
      tovrek_error("size", paste0("a table of sizes needs a column \"",
                                  if (length(st$vars) == 1 && st$vars != "strata") st$vars
                                  else "stratum", "\" with the stratum labels; it has ",
                                  paste0("\"", nm, "\"", collapse = ", ")), call)
    by_name <- others
  }
  labels <- if (by_name == "crossed")
    do.call(paste, c(lapply(st$vars, function(v) as.character(tab[[v]])), sep = ":"))
  else as.character(tab[[by_name]])
  list(labels = labels, size = tab[[size_col]])
}
