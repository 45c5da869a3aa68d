# Many samples from one design in one call: draw_sample(reps =) and
# select_sample(reps =), one replicate taken out for as_svydesign(), and
# Horvitz-Thompson totals of every replicate at once.
#
# A replicated sample is the long layout: the rows of every replicate in
# turn, with a column .replicate. Its design attribute is the design of one
# sample (strata, sizes, probabilities: the same for all replicates) with
# `units` the frame rows of all its rows, in their order, as for one
# sample, plus `replicates`, their number, and `replicate`, the replicate
# of each row. Taking out replicate r leaves an ordinary sample.

# draw_sample() with reps given. The checks, the scaling, the choice and
# the conditional method's set-up are made once; the rejective draw calls
# the module once per replicate (it cannot draw more than one sample a
# call), the first call raising the module's own errors before any
# deviate is drawn.
draw_replicates <- function(n, size, prob, method, reps, call) {
  reps <- check_reps(reps, "reps", call)
  if (method == "auto")
    method <- if (is.null(prob)) "rejective" else chosen_method(prob, size, reps)
  if (method == "conditional" && !is.null(prob))
    return(conditional_sample(n, size, prob, reps, call))
  first <- with_user_call(.External(tovdraw_symbol, n, size, prob), call)
  if (reps == 1L) return(first)
  out <- matrix(0L, length(first), reps)
  out[, 1L] <- first
  for (i in 2:reps) out[, i] <- .External(tovdraw_symbol, n, size, prob)
  out
}

# select_sample() with reps given: the plans drawn reps times in a row, so
# that each replicate is what a call of its own would draw next, and the
# samples stacked in the long layout with a .replicate column. A replicate
# costs its draws and its rows: the plans, checked and set up once, are
# read, never rebuilt, and nothing of the frame's length is made per
# replicate.
select_replicates <- function(ready, reps) {
  plans <- ready$plans
  call <- ready$call
  picked <- vector("list", reps)
  tick <- progress_steps(reps, "replicate samples")
  for (i in seq_len(reps)) {
    picked[[i]] <- draw_plans(plans, call)
    tick()
  }
  sample_rows_of(ready, picked)
}

# The design of a replicated sample that still holds exactly the rows
# drawn, each in its replicate, else NULL.
intact_replicates <- function(x, d) {
  unit <- x[[".unit"]]
  r <- x[[".replicate"]]
  if (is.null(unit) || is.null(r) || !is.numeric(r) || length(unit) != length(d$units) ||
      length(r) != length(unit)) return(NULL)
  N <- frame_size(d)
  key <- (as.double(r) - 1) * N + unit
  want <- (as.double(d$replicate) - 1) * N + d$units
  if (anyNA(key) || anyDuplicated(key) || !all(key %in% want)) return(NULL)
  d
}

# The sample as_svydesign() works on: replicate r of a replicated sample
# as an ordinary sample, or the sample itself. A replicated sample without
# replicate = is refused: a design is of one sample.
pick_replicate <- function(sample, replicate, call) {
  d <- attr(sample, "design")
  reps <- if (is.list(d)) d$replicates
  if (is.null(reps)) {
    if (!is.null(replicate) && !identical(as.vector(replicate, "double"), 1))
      tovrek_error("argument", "sample holds a single sample: leave replicate out, or give 1",
                   call)
    return(sample)
  }
  if (is.null(replicate))
    tovrek_error("replicate", paste0("sample holds ", reps, " replicate samples: pick one ",
                                     "with replicate = (a number from 1 to ", reps, ")"),
                 call, replicates = reps)
  if (!is_plain_numeric(replicate, class_ok = TRUE) || length(replicate) != 1L || is.na(replicate) ||
      replicate < 1 || replicate > reps || replicate != round(replicate))
    tovrek_error("argument", paste0("replicate must be a single number from 1 to ", reps,
                                    ", not ", if (is.numeric(replicate) && length(replicate) == 1L)
                                      format(replicate) else describe(replicate)), call)
  one_replicate(sample, d, as.integer(replicate))
}

# Replicate r's rows as an ordinary sample. Only its rows are checked
# against the design (a loop over the replicates would otherwise check the
# whole long layout each time); rows lost or changed in it leave a design
# that as_svydesign() refuses.
one_replicate <- function(sample, d, r) {
  rep_col <- sample[[".replicate"]]
  if (!is.numeric(rep_col) || length(rep_col) != length(d$units)) return(sample)
  rows <- which(rep_col == r)
  want <- d$units[d$replicate == r]
  unit <- sample[[".unit"]][rows]
  if (length(unit) != length(want) || anyDuplicated(unit) || !all(unit %in% want))
    return(sample)
  cls <- class(sample)
  out <- sample
  attr(out, "design") <- NULL
  class(out) <- setdiff(cls, "tovrek_sample")
  out <- out[rows, , drop = FALSE]
  out$.replicate <- NULL
  # The replicate's figures, in the design's order of its rows.
  mine <- which(d$replicate == r)
  d$units <- d$units[mine]
  if (!is.null(d$sampled)) d$sampled <- lapply(d$sampled, function(v) v[mine])
  d$replicates <- NULL
  d$replicate <- NULL
  attr(out, "design") <- d
  class(out) <- cls
  out
}

#' Horvitz--Thompson totals of every replicate sample at once
#'
#' @description
#' The Horvitz--Thompson estimates \eqn{\sum_{i \in s_r} y_i / \pi_i} of
#' the totals of some variables, for every sample \eqn{s_r} of a result of
#' \code{\link{select_sample}(reps = )}, in one pass over its rows.
#'
#' @param sample a result of [`select_sample`], with every row it
#'   had, of one sample or many (\code{reps =}).
#' @param y the variables: a one-sided formula (`~ y`, `~ y + z`)
#'   or a character vector of column names of `sample`, numeric or
#'   logical.
#'
#' @details
#' The weights are the design's, \eqn{1 / \pi_i}, whatever has been done to
#' the `.weight` column. Missing values give missing totals. For
#' standard errors, take each replicate's design with
#' \code{\link{as_svydesign}(sample, replicate = r)}.
#'
#' @return
#' A numeric matrix with one row per replicate, in order, and one column
#' per variable, of class `"tovrek_totals"` so that `plot()` draws
#' it (see [`plot.tovrek_totals`]).
#'
#' @seealso
#' [`select_sample`], [`as_svydesign`]
#'
#' @examples
#' set.seed(1)
#' frame <- data.frame(
#'   region = rep(c("north", "south"), c(300, 200)),
#'   employees = c(round(rlnorm(498, 2.5, 1)) + 1, 5000, 8000)
#' )
#' frame$turnover <- frame$employees * rgamma(500, 20, 0.2)
#' s <- select_sample(frame, size = c(north = 20, south = 10), prob = ~ employees,
#'                    strata = ~ region, reps = 200)
#' tot <- replicate_totals(s, ~ turnover)
#' c(truth = sum(frame$turnover), mean = mean(tot[, "turnover"]),
#'   mc_error = sd(tot[, "turnover"]) / sqrt(nrow(tot)))
#'
#' @keywords survey
#' @export
replicate_totals <- function(sample, y) {
  call <- sys.call()
  if (!inherits(sample, "tovrek_sample") || is.null(attr(sample, "design")))
    tovrek_error("sample", paste0("sample must be the result of select_sample(), with its ",
                                  "design kept; functions that rebuild the data frame ",
                                  "(merge(), most dplyr verbs) drop it"), call)
  d <- intact_design(sample)
  if (is.null(d))
    tovrek_error("sample", paste0("sample no longer holds the units drawn by select_sample(): ",
                                  "rows were removed, added or changed; add variables with ",
                                  "sample$y <- ... and keep every row"), call)
  check_required(y, "y", call, "give the variables, as ~ y or \"y\"")
  vars <- if (inherits(y, "formula") && length(y) == 2L) all.vars(y[[2L]])
    else if (is.character(y) && length(y) >= 1L && !anyNA(y)) y
    else tovrek_error("argument", paste0("y must be a one-sided formula such as ~ y or column ",
                                         "names, not ", describe(y)), call)
  absent <- setdiff(vars, names(sample))
  if (length(absent))
    tovrek_error("column", paste0("sample has no column \"", absent[1L], "\""), call,
                 column = absent[1L])
  Y <- matrix(0, nrow(sample), length(vars))
  for (j in seq_along(vars)) {
    v <- sample[[vars[j]]]
    if (!is_plain_numeric(v, logical_ok = TRUE, class_ok = TRUE, dim_ok = FALSE))
      tovrek_error("column", paste0("column \"", vars[j], "\" must be numbers, not ",
                                    describe(v)), call, column = vars[j])
    Y[, j] <- v
  }
  reps <- if (is.null(d$replicates)) 1L else d$replicates
  g <- if (reps == 1L) rep.int(1L, nrow(sample)) else as.integer(sample$.replicate)
  tot <- matrix(0, reps, length(vars), dimnames = list(NULL, vars))
  if (nrow(sample)) {
    # The weights of the design, whatever was done to the .weight column.
    pik <- if (is_twostage(sample)) twostage_pi(d, sample$.unit) else design_units(d, sample$.unit)$pi
    s <- rowsum(Y / pik, g)
    tot[as.integer(rownames(s)), ] <- s
  }
  structure(tot, class = c("tovrek_totals", "matrix", "array"))  # for plot()
}

print_replicates <- function(x, d, ...) {
  cat(sprintf("<tovrek sample> %s replicate samples of %s units each from %s units, %s\n",
              format(d$replicates, big.mark = ","), format(sum(d$n), big.mark = ","),
              format(sum(d$N), big.mark = ","),
              if (is.null(d$prob)) "equal probabilities"
              else paste0("probabilities proportional to ", d$prob)))
  if (!is.null(d$strata))
    cat(sprintf("stratified by %s, %d strata\n", d$strata, length(d$levels)))
  cat("take one out with as_svydesign(x, replicate = r); totals of all with replicate_totals()\n")
  print_rows(plain_rows(x), 10, ...)
  invisible(x)
}
