# The options of select_sample() beyond size, prob and strata: a sampling
# rate, take-all units, rows without a size measure, allocation tables read
# by column name, and the whole frame as output.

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

# output = "frame": every row, with the selection flag and every unit's
# probability, weight and certainty; the design as for a sample.
frame_result <- function(frame, design) {
  N <- nrow(frame)
  out <- frame
  out$.unit <- seq_len(N)
  out$.stratum <- factor(design$levels[design$code], levels = design$levels)
  sel <- logical(N)
  sel[design$units] <- TRUE
  out$.selected <- sel
  out$.pi <- design$pi
  out$.weight <- 1 / design$pi
  out$.certain <- design$certain
  attr(out, "design") <- design
  class(out) <- c("tovrek_sample", setdiff(class(out), "tovrek_sample"))
  out
}

# The design of a frame output that still holds every row in order, else NULL.
frame_design <- function(x) {
  d <- attr(x, "design")
  unit <- x[[".unit"]]
  if (is.null(d) || !identical(d$output, "frame") || is.null(unit) ||
      length(unit) != length(d$pi) || !identical(as.vector(unit), seq_along(d$pi)) ||
      is.null(x[[".selected"]])) return(NULL)
  d
}

# The selected rows of a frame output as select_sample(output = "sample")
# would have returned them (same design); a sample is returned as it is.
# NULL when neither is intact.
sample_rows <- function(x) {
  if (!is.null(intact_design(x))) return(x)
  d <- frame_design(x)
  if (is.null(d)) return(NULL)
  out <- x[d$units, setdiff(names(x), ".selected"), drop = FALSE]
  d$output <- "sample"
  attr(out, "design") <- d
  out
}
