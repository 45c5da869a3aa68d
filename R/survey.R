# The survey package's design object of a sample from select_sample(): the
# Sen-Yates-Grundy variance from the exact joint inclusion probabilities,
# stratum by stratum, or survey's Brewer approximation for large strata;
# nonrespondents, and collected data joined back by a key.

# The largest number of units drawn without certainty in one stratum for
# which variance = "auto" still computes the exact joint probabilities.
# as_svydesign(variance = "exact") and svytotal() on one stratum drawn from
# 10^5 units took 1.1, 1.4, 1.9 s for 1,500, 2,000, 2,500 units (the first
# call of a session 0.6-1.4 s more), nearly all of it the joint
# probabilities, whose cost grows as the square: 2,000 keeps it within 2 s.
exact_limit <- 2000L

as_svydesign <- function(sample, variance = c("auto", "exact", "brewer"),
                         respondents = NULL, classes = NULL, data = NULL, by = NULL,
                         replicate = NULL) {
  call <- sys.call()
  sample <- pick_replicate(sample, replicate, call)
  if (!requireNamespace("survey", quietly = TRUE))
    tovrek_error("package", paste0("as_svydesign() needs the survey package; ",
                                   "install it with install.packages(\"survey\")"), call)
  variance <- check_variance(variance, call)
  if (!inherits(sample, "tovrek_sample") || is.null(attr(sample, "design")))
    tovrek_error("sample", paste0(
      "sample must be the result of select_sample(), with its design kept; functions that ",
      "rebuild the data frame (merge(), cbind(), column selection, most dplyr verbs) drop it: ",
      "keep the sample as drawn and pass the collected values as ",
      "as_svydesign(sample, data = collected, by = \"id\")"), call)
  # A frame output (output = "frame") stands for its selected rows.
  if (!is.null(frame_design(sample))) sample <- sample_rows(sample)
  d <- intact_design(sample)
  unit <- sample$.unit
  if (is.null(d) && is.numeric(unit) && length(unit) == length(attr(sample, "design")$units) &&
      !anyDuplicated(unit)) {
    i <- which(!(unit %in% attr(sample, "design")$units))[1]
    tovrek_error("edited", paste0(
      "column .unit has been edited: row ", i, " holds ", format(unit[i]), ", a unit that ",
      "was not drawn. .unit and .stratum identify the draw; keep an identifier of your own ",
      "in a column of its own (and join collected values by it with data = and by =)."),
      call, column = ".unit", row = i)
  }
  if (is.null(d))
    tovrek_error("sample", paste0(
      "sample no longer holds the units drawn by select_sample(): rows were removed, added ",
      "or their .unit changed; keep every row (nonrespondents too) and mark who answered ",
      "with respondents = , or pass the collected values with data = and by ="), call)
  if (is.null(d$certain)) d$certain <- d$pi == 1
  check_edits(sample, d, call)
  if (length(unit) < 2)
    tovrek_error("sample", "a design for variance estimation needs at least two units", call)

  rows <- design_rows(sample, d, unit)
  answered <- NULL
  if (!is.null(data) || !is.null(by)) {
    joined <- join_collected(rows, data, by, call)
    rows <- joined$rows
    answered <- joined$answered
  }
  if (!is.null(respondents)) {
    flag <- response_flags(rows, respondents, answered, call)
    answered <- if (is.null(answered)) flag else answered & flag
  }
  if (is.null(answered) && !is.null(classes))
    tovrek_error("classes", paste0("classes are response classes: give respondents = ",
                                   "(or data = and by =) to say who answered"), call)

  lonely <- lonely_option(call)
  des <- if (is.null(answered)) {
    full_design(rows, d, unit, variance, lonely, call)
  } else {
    cls <- response_classes(rows, classes, answered, call)
    nonresponse_design(rows, d, unit, answered, cls, variance, lonely, call)
  }
  des$call <- call
  class(des) <- c("tovrek_svydesign", class(des))
  des
}

check_variance <- function(variance, call) {
  choices <- c("auto", "exact", "brewer")
  if (identical(variance, choices)) return("auto")
  if (!is.character(variance) || length(variance) != 1 || is.na(variance) ||
      !(variance %in% choices))
    tovrek_error("variance", paste0("variance must be \"auto\", \"exact\" or \"brewer\", not ",
                                    if (is.character(variance) && length(variance) == 1)
                                      paste0("\"", variance, "\"") else describe(variance)),
                 call)
  variance
}

# The sample's rows as a plain data frame, with the design's own columns
# put back from the design (a column selection may have dropped some).
design_rows <- function(sample, d, unit) {
  rows <- sample
  attr(rows, "design") <- NULL
  class(rows) <- setdiff(class(sample), "tovrek_sample")
  rows$.stratum <- factor(d$levels[d$code[unit]], levels = d$levels)
  rows$.pi <- d$pi[unit]
  rows$.weight <- 1 / rows$.pi
  rows$.certain <- d$certain[unit]
  rows
}

# The design's own columns must be as drawn: the variance is computed from
# the design, so an edited weight would be silently ignored.
check_edits <- function(sample, d, call) {
  unit <- sample$.unit
  pik <- d$pi[unit]
  # The columns that place a unit first: with .unit changed they differ too.
  ref <- list(.stratum = d$levels[d$code[unit]], .certain = d$certain[unit], .pi = pik,
              .weight = 1 / pik)
  for (col in intersect(names(ref), names(sample))) {
    x <- sample[[col]]
    r <- ref[[col]]
    bad <- if (col == ".stratum") is.na(x) | as.character(x) != r
      else if (col == ".certain") !is.logical(x) | is.na(x) | x != r
      else if (!is.numeric(x)) rep(TRUE, length(r))
      else is.na(x) | abs(x - r) > 1e-12 * abs(r)
    if (!any(bad)) next
    i <- which(bad)[1]
    what <- if (col %in% c(".pi", ".weight")) paste0(
      " The design's weights are used whatever this column holds. To adjust the weights to ",
      "known totals, calibrate the design: survey::calibrate(as_svydesign(sample), ",
      "~ x, population = ...); for nonresponse, keep every row and give respondents =.")
    else paste0(" .unit and .stratum identify the draw; keep a grouping of your own in a ",
                "column of its own (svyby() takes it).")
    tovrek_error("edited", paste0(
      "column ", col, " (or .unit) has been edited: row ", i, " holds ", format(x[i]),
      ", but unit ", unit[i], " was drawn with ", format(r[i]),
      if (sum(bad) > 1) paste0(" (and ", sum(bad) - 1, " more rows differ)"), ".", what),
      call, column = col, row = i)
  }
}

# survey's option for strata with a single unit to vary, checked here so
# that a bad value is refused before any work.
lonely_option <- function(call) {
  opt <- getOption("survey.lonely.psu")
  if (is.null(opt)) opt <- "fail"
  ok <- c("fail", "certainty", "remove", "adjust", "average")
  if (!is.character(opt) || length(opt) != 1 || !(opt %in% ok))
    tovrek_error("option", paste0("getOption(\"survey.lonely.psu\") must be one of \"",
                                  paste(ok, collapse = "\", \""), "\""), call)
  opt
}

print.tovrek_svydesign <- function(x, ...) {
  v <- x$tovrek
  cat(sprintf("tovrek design: %s\n", v$label))
  if (!is.null(v$respondents))
    cat(sprintf("%s respondents of %s sampled units, weights adjusted within %d response class%s\n",
                format(v$respondents, big.mark = ","), format(v$sampled, big.mark = ","),
                v$classes, if (v$classes == 1) "" else "es"))
  NextMethod()
}

# A column selection that keeps .unit keeps the design, so that
# as_svydesign() still works on it; [.data.frame drops it otherwise.
`[.tovrek_sample` <- function(x, ...) {
  d <- attr(x, "design")
  out <- NextMethod()
  if (is.data.frame(out) && !is.null(d) && ".unit" %in% names(out) &&
      is.null(attr(out, "design")))
    attr(out, "design") <- d
  out
}
