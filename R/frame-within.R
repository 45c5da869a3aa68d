# Two-stage selection: units drawn within the primary units (PSUs) of a
# sample from select_sample(), from a listing of the units of every PSU.
# Each PSU (or each stratum within it) is a cell of the second stage, with
# a plan checked before the first deviate and drawn as select_sample()
# draws a stratum. The within design is kept in the layout of a one-stage
# design over the units of the selected PSUs, so that its cells read like
# strata.

#' Select units within the primary units of a sample: two-stage sampling
#'
#' @description
#' The second stage of a two-stage design: within each primary unit (PSU)
#' of a sample drawn by [`select_sample`] from the frame of PSUs, units
#' are drawn from a listing of the units, by simple random sampling or by
#' Sampford's method with probabilities proportional to a size measure,
#' within strata of the PSU if given. Only the units of the selected PSUs
#' are read. The result carries the design of both stages, so that
#' [`as_svydesign`] gives the Horvitz--Thompson total with an exact,
#' unbiased two-stage variance.
#'
#' @param sample a sample of PSUs from [`select_sample`] (with strata,
#'   certainty PSUs, a rate and so on), as drawn; columns may be added.
#' @param frame the listing of units: a data frame with one row per unit and
#'   the PSU key columns `by`, or a table in a database as for
#'   [`select_sample`] (a lazy table of \pkg{dbplyr}, which then needs
#'   `key`). Units of PSUs that were not selected are ignored.
#' @param by the name(s) of the column(s) that identify a PSU, in both
#'   `sample` and `frame`.
#' @param size the units to draw in each PSU: one whole number for every
#'   PSU; a vector named by PSU key (every selected PSU once, others are
#'   ignored; with several `by` columns the key values joined by `":"`); or a column of
#'   `sample`, by name or as a one-sided formula (`~ round(dwellings / 8)`),
#'   so that a self-weighting design (PSUs with equal probabilities and
#'   \eqn{m_I} proportional to their size, or PSUs by size and the same
#'   \eqn{m} in each) is one line. With `strata`, the size of every stratum within
#'   a PSU: one number, a vector named by stratum, or a column of
#'   `sample` (each stratum of that PSU).
#' @param prob `NULL` for simple random sampling within PSUs, or the size
#'   measures of the units: a column name of `frame`, a one-sided formula,
#'   or a numeric vector of `nrow(frame)` values (data frame only).
#' @param strata `NULL`, or strata within PSUs: a column name of `frame`
#'   or a one-sided formula (`~ type`, `~ a + b` crossed), as for
#'   [`select_sample`]; units are drawn independently in each stratum
#'   of each PSU.
#' @param method how Sampford's draws are made, as for [`draw_sample`]:
#'   `"auto"`, `"rejective"` or `"conditional"`.
#' @param certainty with `TRUE` (the default), a PSU (or a stratum of
#'   one) with fewer units than its size gives all its units, with a
#'   message, and with size measures units whose \eqn{\pi_{k|I}} reaches 1
#'   are taken with certainty (as in [`select_sample`]); a number in
#'   (0, 1] is such a level. With `FALSE` both are errors.
#' @param reps the number of second-stage samples to draw within the same
#'   PSUs, a whole number from 1 up. Replicate \eqn{r} is what the
#'   \eqn{r}-th of `reps` calls in a row would draw.
#' @param key `NULL`, or the name of a column of `frame` that identifies
#'   the units: within a PSU the units are taken in key order, so the sample
#'   does not depend on the order of the rows. Required for a table in a
#'   database.
#' @param x a two-stage sample.
#' @param ... passed on to the print method of the rows.
#' @param n the number of rows to print.
#'
#' @details
#' Within each cell (a PSU, or a stratum within a PSU) of \eqn{M} units and
#' size \eqn{m}, units are drawn as [`select_sample`] draws a stratum: a
#' simple random sample with \eqn{\pi_{k|I} = m / M}, or Sampford's design
#' with \eqn{\pi_{k|I}} proportional to the measure, capped at certainty.
#' Cells are drawn independently and in order: PSUs in the order of the
#' sample's rows, strata within a PSU in their order. All randomness comes
#' from R's generator, so [`set.seed`] reproduces a selection; every
#' argument and every cell is checked before the first deviate, so a
#' refused call leaves the generator as it was.
#'
#' A unit's inclusion probability is \eqn{\pi_k = \pi_I \pi_{k|I}}, its
#' weight \eqn{1 / \pi_k}. [`as_svydesign`] on the result gives the
#' Horvitz--Thompson total of the two-stage design and its exact variance
#' (see the section there).
#'
#' For a table in a database, the columns the draw needs (the PSU key, the
#' unit key and those named by `prob` and `strata`) are read for the units
#' of the selected PSUs only, through a temporary table of their keys
#' joined to the listing; then only the selected units' rows are fetched,
#' with every column. The result is the same, to the bit, as from the
#' collected table with the same `key`.
#'
#' @section The two-stage design in survey:
#' [`as_svydesign`] on a two-stage sample gives a \pkg{survey} design
#' (`svytotal`, `svymean`, `svyby` and the rest work on it) whose total is
#' the Horvitz--Thompson \eqn{\hat t = \sum_{k \in s} y_k / (\pi_I
#' \pi_{k|I})}{t = sum over s of y_k / (pi_I pi_k|I)}, as `survey::svydesign(ids = ~ psu + id, probs = ~ .pi_1 +
#' .pi_2)` gives it, and whose variance is exact and unbiased: Särndal,
#' Swensson and Wretman (1992), Result 4.3.1, in its Sen--Yates--Grundy form,
#' \deqn{\hat V = \sum_h \sum_{I < J \in s_h} \frac{\pi_I \pi_J -
#' \pi_{IJ}}{\pi_{IJ}} \left(\frac{\hat t_I}{\pi_I} - \frac{\hat
#' t_J}{\pi_J}\right)^2 + \sum_{I \in s} \frac{\hat V_I}{\pi_I},}{
#' V = sum over stage-one strata and pairs of PSUs I < J of (pi_I pi_J -
#' pi_IJ) / pi_IJ (t_I / pi_I - t_J / pi_J)^2 + sum over PSUs of V_I / pi_I,}
#' with \eqn{\hat t_I}{t_I} the PSU's estimated total, \eqn{\pi_{IJ}} the exact
#' joint probabilities of the selected PSUs (as for one stage) and
#' \eqn{\hat V_I}{V_I} the Sen--Yates--Grundy estimate within the PSU (from the
#' exact joint probabilities of its cells, \eqn{m (m - 1) / (M (M - 1))}
#' under simple random sampling). Certainty PSUs add only their within
#' variance: they are strata of the second stage. It is unbiased because
#' every stage-one stratum and every cell has a fixed size (checked by
#' enumerating every two-stage sample of a small population, with exact
#' rationals).
#'
#' \pkg{survey}'s own route refuses this design (`ppsmat()`: "Multistage
#' PPS sampling not supported") or approximates it. Here it goes in as one
#' quadratic form in \eqn{y_k / \pi_k} over the units,
#' `ppscov(Q, weighted = TRUE)` with `variance = "HT"`: across two PSUs
#' every pair of units has the same coefficient, the PSUs' \eqn{1 - \pi_I
#' \pi_J / \pi_{IJ}}, so \eqn{Q} is the PSUs' matrix spread over their
#' units plus a block within each PSU, block-diagonal by stage-one stratum
#' and kept sparse across strata. A stratum whose PSUs hold \eqn{n_h}
#' units costs \eqn{8 n_h^2} bytes (0.2 GB for 5,000 units in one stratum).
#' With `variance = "auto"`, Brewer's approximation is used when a
#' stratum has more than 2,000 PSUs or a PSU more than 2,000 units to
#' vary, or the PSUs of one stratum hold more than 10,000 units
#' (`variance = "exact"` forces the exact one); `variance = "brewer"` is \pkg{survey}'s
#' multistage design with `pps = "brewer"` at stage one (certainty PSUs
#' in a stratum of their own) and each cell's sampling fraction \eqn{m / M}
#' at stage two. survey's recursion visits the PSUs one by one over the
#' whole sample, so its cost grows as the number of PSUs times the units:
#' 0.5 s for 500 PSUs of 10 units, 45 s for 5,000 PSUs of 10
#' (`as_svrepdesign()` gives replicate weights of both stages instead).
#' A cell with a single unit drawn without certainty has no within
#' variance to estimate: an error of class
#' `"tovrek_error_lonely"` naming the PSU, unless
#' `options(survey.lonely.psu = "certainty")` (or `"remove"`) leaves it out.
#'
#' Nonrespondents (`respondents =`, `classes =`, or `data =` with `by =`)
#' work as for one stage: within response classes the respondents are a
#' simple random sample of the sampled units; the sampling phase is the
#' two-stage form above over respondent pairs, each term divided by the
#' pair's probability of answering together, plus the response phase
#' within classes.
#'
#' A Monte Carlo study of a stratified two-stage design, 4,000 samples by
#' `bench/coverage-twostage.R`: 14 areas of 120 drawn by size in two
#' strata, a town among them taken with certainty, and 5 dwellings by
#' Sampford in each. The mean of the totals is the true total to 0.07%
#' (Monte Carlo error 0.16%), the mean estimated variance 1.004 times the
#' exact variance (error 0.007) and the Monte Carlo variance 0.97 times it
#' (error 0.022); the normal 95% intervals cover 93.7% (error 0.4%), a
#' little short, as usual with 14 PSUs and a skewed total:
#' \if{html}{\figure{coverage-twostage.png}{options: width=760}}
#'
#' @references
#' Särndal, C.-E., Swensson, B. and Wretman, J. (1992). *Model Assisted
#' Survey Sampling*. Springer. Result 4.3.1.
#'
#' @return
#' The selected units' rows of `frame`, PSU by PSU in the sample's order,
#' within a PSU by stratum and then listing (or key) order, of class
#' `"tovrek_twostage"` and `"tovrek_sample"`, with the columns
#' \item{.unit}{the unit's position among the units of the selected PSUs,
#'   in that order;}
#' \item{.psu}{the row of its PSU in `sample`;}
#' \item{.stratum}{the stage-one stratum of its PSU;}
#' \item{.within}{with `strata`, its stratum within the PSU;}
#' \item{.pi_1}{the PSU's inclusion probability \eqn{\pi_I};}
#' \item{.pi_2}{the unit's within its PSU, \eqn{\pi_{k|I}};}
#' \item{.pi}{\eqn{\pi_I \pi_{k|I}};}
#' \item{.weight}{`1 / .pi`.}
#' The design of both stages is kept in the attribute `"design"`. With
#' `reps > 1`, the rows of every sample in turn with a column
#' `.replicate`; `as_svydesign(x, replicate = r)` takes one out.
#'
#' @section Errors:
#' Errors are classed as for [`select_sample`]:
#' \describe{
#' \item{`tovrek_error_sample`}{`sample` is not a sample of
#'   [`select_sample`] with its design, or holds several replicates.}
#' \item{`tovrek_error_column`}{a `by` column is missing from `sample`
#'   or `frame` (field `column`), or `frame` already has a column the
#'   result adds.}
#' \item{`tovrek_error_key`}{a PSU key is repeated in `sample`, or a
#'   selected PSU has no unit in the listing (field `psu`, the key);
#'   `key` not a column, missing or repeated.}
#' \item{`tovrek_error_size`}{`size` is not a whole number 1 or more,
#'   misses a selected PSU (field `psu`), or
#'   exceeds the units of a PSU with `certainty = FALSE` (field `psu`).}
#' \item{`tovrek_error_certainty`}{with `certainty = FALSE`, a unit
#'   whose \eqn{\pi_{k|I}} would reach 1.}
#' }
#' A PSU taken whole is reported by a message of class
#' `"tovrek_message_whole"`.
#'
#' @seealso [`select_sample`] for the PSUs, [`as_svydesign`] for the
#'   estimates.
#'
#' @examples
#' # 60 areas (PSUs) of 20 to 80 dwellings; 8 areas drawn by size, then
#' # 5 dwellings in each.
#' set.seed(1)
#' areas <- data.frame(area = 1:60, region = rep(c("east", "west"), 30),
#'                     dwellings = sample(20:80, 60, replace = TRUE))
#' listing <- data.frame(area = rep(areas$area, areas$dwellings))
#' listing$id <- seq_len(nrow(listing))
#' listing$persons <- rpois(nrow(listing), 2.5) + 1
#'
#' psus <- select_sample(areas, c(east = 4, west = 4), prob = ~ dwellings,
#'                       strata = ~ region)
#' s <- select_within(psus, listing, by = "area", size = 5)
#' s
#'
#' # Self-weighting: areas with equal probabilities, dwellings in each in
#' # proportion to its size (one in 8, rounded): weights of about 60.
#' eq <- select_sample(areas, c(east = 4, west = 4), strata = ~ region)
#' s2 <- select_within(eq, listing, by = "area", size = ~ round(dwellings / 8))
#' range(s2$.weight)
#'
#' if (requireNamespace("survey", quietly = TRUE)) {
#'   des <- as_svydesign(s)
#'   print(survey::svytotal(~ persons, des))
#'   sum(listing$persons)  # the true total
#' }
#'
#' @keywords survey
#' @export
select_within <- function(sample, frame, by, size, prob = NULL, strata = NULL,
                          method = "auto", certainty = TRUE, reps = 1L, key = NULL) {
  call <- sys.call()
  check_required(sample, "sample", call, "give the sample of primary units from select_sample()",
                 kind = "sample")
  check_required(frame, "frame", call, "give the listing of units, one row per unit",
                 kind = "frame")
  check_required(by, "by", call, "give the name of the column that identifies a primary unit",
                 kind = "column")
  check_required(size, "size", call, "give the number of units to draw in each primary unit",
                 kind = "size")
  first <- psu_sample(sample, call)
  by <- checked_by(by, names(first$sample), "sample", call)
  certainty <- check_certainty(certainty, "certainty", call)
  method <- check_method(method, "method", call)
  reps <- if (missing(reps)) 1L else check_reps(reps, "reps", call)
  keys <- psu_keys(first$sample, by, call)
  if (is_db_table(frame))
    return(within_from_table(first, keys, frame, by, size, prob, strata, method, certainty,
                             reps, key, sample, call))
  if (!is.data.frame(frame))
    tovrek_error("frame", paste0("frame must be a data frame of units (a tibble works too) or a ",
                                 "table in a database (dplyr::tbl()), not ", describe(frame)), call)
  checked_by(by, names(frame), "frame", call)
  validate_free_columns(names(frame), within_columns, "frame", call)
  if (!is.null(key)) validate_key(key, names(frame), call)
  validate_listing_keys(frame, by, call)
  L <- sorted_listing(frame[[by[1]]], keys, by, key)
  if (is.null(L)) {
    at <- listing_psu(frame[by], keys, by)
    L <- listing_order(at, if (!is.null(key)) frame[[key]], key, keys, call)
  }
  # Columns named by prob and strata, for the listed units only.
  sub <- listing_columns(frame, L$rows, prob, strata)
  # Vectors of values (one per row of frame) follow the listed rows.
  if (!is.null(prob) && !inherits(prob, "formula") && is.atomic(prob) && length(prob) != 1) {
    if (length(prob) != nrow(frame))
      tovrek_error("column", paste0("prob has ", length(prob), " values for a frame of ",
                                    nrow(frame), " rows"), call, column = "prob")
    prob <- prob[L$rows]
  }
  if (!is.null(strata) && !inherits(strata, "formula") && is.atomic(strata) &&
      is.null(dim(strata)) && length(strata) == nrow(frame) && nrow(frame) > 1)
    strata <- strata[L$rows]
  ready <- within_plans(first, keys, L, sub, size, prob, strata, method, certainty, sample, call)
  ready$fetch <- function(rows) frame[L$rows[rows], , drop = FALSE]
  within_draws(ready, reps)
}

#' @rdname select_within
#' @export
print.tovrek_twostage <- function(x, ..., n = 10) {
  d <- intact_design(x)
  if (is.null(d)) {
    x <- plain_rows(x)
    print(x, ...)
    return(invisible(x))
  }
  f <- d$first
  P <- length(d$psu_unit)
  reps <- if (is.null(d$replicates)) 1L else d$replicates
  cat(sprintf("<tovrek two-stage sample> %s units in %s of %s primary units%s\n",
              format(if (reps > 1) sum(d$n) else nrow(x), big.mark = ","), format(P, big.mark = ","),
              format(sum(f$N), big.mark = ","),
              if (reps > 1) sprintf(", %d replicate samples within them", reps) else ""))
  cat(sprintf("stage 1: %s%s, %d certain\n",
              if (is.null(f$prob)) "equal probabilities" else paste0("proportional to ", f$prob),
              if (!is.null(f$strata)) sprintf(", %d strata of %s", length(f$levels), f$strata) else "",
              sum(d$certain1)))
  cat(sprintf("stage 2: %s%s, %s to %s units per primary unit\n",
              if (is.null(d$prob)) "simple random sampling" else paste0("Sampford, proportional to ", d$prob),
              if (!is.null(d$strata)) paste0(", within strata of ", d$strata) else "",
              min(d$psu_n), max(d$psu_n)))
  w <- x$.weight
  if (length(w)) cat(sprintf("weights from %s to %s\n", format(min(w), digits = 4),
                             format(max(w), digits = 4)))
  plain <- plain_rows(x)
  class(plain) <- setdiff(class(plain), "tovrek_twostage")
  print_rows(plain, n, ..., ours = within_columns)
  invisible(x)
}

within_columns <- c(".unit", ".psu", ".stratum", ".within", ".pi_1", ".pi_2", ".pi", ".weight",
                    ".certain", ".selected", ".replicate")

# The PSU sample as drawn: its design and, per row, the PSU's frame unit,
# probability, stage-one stratum and certainty.
psu_sample <- function(sample, call) {
  d <- if (inherits(sample, "tovrek_sample")) attr(sample, "design")
  if (is.list(d) && !is.null(d$replicates))
    tovrek_error("sample", paste0("sample holds ", d$replicates, " replicate samples of primary ",
                                  "units: draw within one of them (select_sample() without reps)"),
                 call)
  if (inherits(sample, "tovrek_twostage"))
    tovrek_error("sample", "sample is already a two-stage sample: give the sample of primary units",
                 call)
  if (!is.null(d) && !is.null(frame_design(sample))) {
    sample <- sample_rows(sample)
    d <- attr(sample, "design")
  }
  d <- if (!is.null(d)) intact_design(sample)
  if (is.null(d))
    tovrek_error("sample", paste0("sample must be a sample of primary units from select_sample(), ",
                                  "with every row and its design kept"), call)
  unit <- sample$.unit
  du <- design_units(d, unit)
  list(d = d, unit = unit, pi = du$pi, code = du$code, certain = du$certain, sample = sample)
}

checked_by <- function(by, names_all, where, call) {
  if (!is.character(by) || !length(by) || anyNA(by) || any(!nzchar(by)))
    tovrek_error("column", paste0("by must name the column(s) of the primary units' key, as ",
                                  "strings, not ", describe(by)), call)
  absent <- setdiff(by, names_all)
  if (length(absent))
    tovrek_error("column", paste0(where, " has no column \"", absent[1], "\" for by",
                                  near_name(absent[1], names_all)), call, column = absent[1])
  by
}


# The key label of each PSU of the sample ("12", or "north:12" for several
# columns), checked to tell the PSUs apart.
psu_keys <- function(sample, by, call) {
  cols <- lapply(by, function(b) sample[[b]])
  for (j in seq_along(cols))
    if (!is.atomic(cols[[j]]) || !is.null(dim(cols[[j]])) || anyNA(cols[[j]]))
      tovrek_error("key", paste0("column \"", by[j], "\" of sample must hold a key value for ",
                                 "every primary unit"), call, column = by[j])
  label <- if (length(by) == 1) as.character(cols[[1]])
    else do.call(paste, c(lapply(cols, as.character), sep = ":"))
  dup <- anyDuplicated(label)
  if (dup)
    tovrek_error("key", paste0("primary unit \"", label[dup], "\" appears twice in sample: ",
                               paste(by, collapse = ", "), " must identify the primary units"),
                 call, psu = label[dup], column = by[1])
  list(label = label, cols = cols)
}

# A listed unit without its PSU's key could belong to any PSU: refused
# rather than left out of the one it belongs to.
validate_listing_keys <- function(frame, by, call) {
  for (b in by) if (anyNA(frame[[b]])) {
    row <- which(is.na(frame[[b]]))[1]
    tovrek_error("key", paste0("column \"", b, "\" of frame is missing in row ", row,
                               ": every listed unit needs the key of its primary unit"),
                 call, column = b, row = row)
  }
}

# Which selected PSU each listing row belongs to (NA: none).
listing_psu <- function(lk, keys, by) {
  if (length(by) == 1) {
    v <- lk[[1]]
    s <- keys$cols[[1]]
    if (is.factor(v)) v <- as.character(v)
    if (is.factor(s)) s <- as.character(s)
    return(match(v, s))
  }
  lab <- do.call(paste, c(lapply(lk, as.character), sep = ":"))
  match(lab, keys$label)
}

# A listing sorted by a numeric PSU key (the usual layout) without a unit
# key: each PSU's rows are a run, found by binary search, so the 10^7 keys
# are only checked for order, not matched. NULL where that does not hold.
sorted_listing <- function(v, keys, by, key) {
  if (length(by) != 1L || !is.null(key) || is.object(v) || !(is.double(v) || is.integer(v)))
    return(NULL)
  k <- keys$cols[[1]]
  if (is.object(k) || !(is.double(k) || is.integer(k)) || isTRUE(is.unsorted(v)) || anyNA(v))
    return(NULL)
  lo <- first_at_least(v, k, FALSE)
  counts <- first_at_least(v, k, TRUE) - lo
  if (any(counts == 0L)) return(NULL)   # listing_order() names the PSU
  list(rows = sequence(counts, from = lo), psu = rep.int(seq_along(k), counts), counts = counts)
}

# For sorted v, the first position whose value is >= k (> k with above),
# length(v) + 1 if none: a binary search for all k at once, which reads
# log2(length(v)) values per key (findInterval() would copy v as doubles).
first_at_least <- function(v, k, above) {
  lo <- rep.int(1, length(k))
  hi <- rep.int(length(v) + 1, length(k))
  while (any(open <- lo < hi)) {
    mid <- (lo + hi) %/% 2
    x <- v[mid[open]]
    go <- if (above) x <= k[open] else x < k[open]
    lo[open][go] <- mid[open][go] + 1
    hi[open][!go] <- mid[open][!go]
  }
  lo
}

# The listing rows of the selected PSUs, PSU by PSU in the sample's order,
# within a PSU in frame order (key order with a key); every PSU must have
# units.
listing_order <- function(at, k, key, keys, call) {
  P <- length(keys$label)
  rows <- which(!is.na(at))
  psu <- at[rows]
  counts <- tabulate(psu, P)
  if (any(counts == 0)) {
    i <- which(counts == 0)
    tovrek_error("key", paste0("primary unit \"", keys$label[i[1]], "\" of the sample has no units ",
                               "in the listing", if (length(i) > 1) paste0(" (nor have ", length(i) - 1,
                               " more)")), call, psu = keys$label[i[1]])
  }
  o <- if (is.null(k)) order(psu, method = "radix")
    else {
      kk <- k[rows]
      checked_key_values(kk, key, call)
      if (inherits(kk, "integer64") && requireNamespace("bit64", quietly = TRUE))
        bit64::order(psu, kk) else order(psu, kk, method = "radix")
    }
  list(rows = rows[o], psu = psu[o], counts = counts)
}

# The columns of the listed units that prob and strata name.
listing_columns <- function(frame, rows, prob, strata) {
  need <- character()
  for (a in list(prob, strata)) {
    if (inherits(a, "formula")) need <- c(need, all.vars(a))
    else if (is.character(a)) need <- c(need, a)
  }
  need <- intersect(unique(need), names(frame))
  out <- frame[rows, need, drop = FALSE]
  attr(out, "row.names") <- .set_row_names(length(rows))
  out
}

# Per cell (a PSU, or a stratum within one) its units, size and plan, every
# check made before the first deviate.
within_plans <- function(first, keys, L, sub, size, prob, strata, method, certainty, sample, call) {
  P <- length(keys$label)
  nL <- length(L$rows)
  measure <- frame_measures(sub, prob, call)
  st <- frame_strata(sub, strata, call)
  H <- length(st$levels)
  cell_key <- (L$psu - 1) * H + st$code
  used <- sort(unique(cell_key))
  code <- match(cell_key, used)
  C <- length(used)
  cell_psu <- as.integer((used - 1) %/% H + 1)
  cell_st <- as.integer((used - 1) %% H + 1)
  labels <- if (is.null(strata)) keys$label[cell_psu]
    else paste0(keys$label[cell_psu], ":", st$levels[cell_st])
  n_c <- within_sizes(size, first$sample, keys, st, strata, cell_psu, cell_st, call)
  rows <- split_rows(code, C)
  N_c <- lengths(rows)
  avail <- if (is.null(measure$value)) N_c
    else vapply(rows, function(r) sum(measure$value[r] > 0), 0)
  short <- which(n_c > avail)
  # Cell i as the refusals name it.
  what <- function(i) paste0("primary unit \"", keys$label[cell_psu[i]], "\"",
                             if (!is.null(strata)) paste0(", stratum \"", st$levels[cell_st[i]], "\""))
  if (length(short)) {
    if (isFALSE(certainty))
      tovrek_error("size", paste0(what(short[1]), " has ", avail[short[1]], " units",
                                  if (!is.null(measure$value)) " of positive measure",
                                  ", fewer than its size ", n_c[short[1]],
                                  if (length(short) > 1) paste0(" (and ", length(short) - 1, " more)"),
                                  "; certainty = TRUE takes such units whole"),
                   call, psu = keys$label[cell_psu[short[1]]])
    note <- structure(class = c("tovrek_message_whole", "message", "condition"), list(
      message = paste0("select_within: ", what(short[1]), " has ", avail[short[1]],
                       " units, fewer than its size ", n_c[short[1]], ": all are taken",
                       if (length(short) > 1) paste0(" (and in ", length(short) - 1,
                                                     " more cells)"), "\n"),
      call = call, psu = keys$label[cell_psu[short]]))
    n_c[short] <- avail[short]
  }
  plans <- vector("list", C)
  for (c in seq_len(C))
    plans[[c]] <- withCallingHandlers(
      plan_stratum(rows[[c]], n_c[[c]], measure, labels[c], certainty, NULL, call, method,
                   place = what(c)),
      tovrek_error = function(e) {
        e$psu <- keys$label[cell_psu[c]]
        stop(e)
      })
  if (length(short)) message(note)
  names(N_c) <- names(n_c) <- labels
  list(first = first, keys = keys, L = L, measure = measure, st = st, strata = strata,
       code = code, labels = labels, cell_psu = cell_psu, cell_st = cell_st, rows = rows,
       plans = plans, N_c = N_c, n_c = n_c, method = method, certainty = certainty, call = call)
}

# The size of every cell from size as given.
within_sizes <- function(size, sample, keys, st, strata, cell_psu, cell_st, call) {
  P <- length(keys$label)
  per <- NULL     # per PSU
  if (inherits(size, "formula") || (is.character(size) && length(size) == 1 && !is.na(size))) {
    if (is.character(size) && !(size %in% names(sample)))
      tovrek_error("size", paste0("sample has no column \"", size, "\" for size",
                                  near_name(size, names(sample))), call, column = size)
    col <- frame_column(sample, size, "size", call)
    per <- col$value
    name <- col$name
  } else if (is.data.frame(size) || is.list(size) || !is_plain_numeric(size, class_ok = TRUE)) {
    tovrek_error("size", paste0("size must be a number, a vector named by primary unit",
                                if (!is.null(strata)) " or by stratum",
                                ", or a column of sample, not ", describe(size)), call)
  } else if (length(size) == 1 && is.null(names(size))) {
    per <- rep.int(as.vector(size, "double"), P)
    name <- "size"
  } else {
    lab <- names(size)
    if (is.null(lab) || anyNA(lab))
      tovrek_error("size", paste0("size must be one number or a vector named by ",
                                  if (is.null(strata)) "primary unit key" else "stratum"), call)
    if (anyDuplicated(lab))
      tovrek_error("size", paste0("size names \"", lab[anyDuplicated(lab)], "\" twice"), call)
    want <- if (is.null(strata)) keys$label else st$levels
    # Sizes of PSUs that were not selected are ignored: a table of sizes for
    # the whole PSU frame serves every sample; an unknown stratum is a typo.
    extra <- setdiff(lab, want)
    if (length(extra) && !is.null(strata))
      tovrek_error("size", paste0("size names stratum \"", extra[1], "\", which is not a ",
                                  "stratum of the units of the selected primary units"), call)
    miss <- setdiff(want, lab)
    if (length(miss))
      tovrek_error("size", paste0("size gives no size for ", if (is.null(strata)) "primary unit"
                                  else "stratum", " \"", miss[1], "\""), call,
                   psu = if (is.null(strata)) miss[1])
    v <- as.vector(size, "double")[match(want, lab)]
    validate_unit_counts(v, want, call)
    return(if (is.null(strata)) v[cell_psu] else v[cell_st])
  }
  if (length(per) != P)
    tovrek_error("size", paste0("size gives ", length(per), " values for ", P, " primary units"), call)
  if (!is_plain_numeric(per, class_ok = TRUE))
    tovrek_error("size", paste0("size \"", name, "\" must be numbers, not ", describe(per)), call,
                 column = name)
  per <- as.vector(per, "double")
  validate_unit_counts(per, keys$label, call)
  per[cell_psu]
}

validate_unit_counts <- function(v, labels, call) {
  bad <- which(is.na(v) | !is.finite(v) | v < 1 | v != round(v))
  if (length(bad))
    tovrek_error("size", paste0("size must be a whole number of units, 1 or more, for every ",
                                "primary unit: \"", labels[bad[1]], "\" has ", format(v[bad[1]])),
                 call, psu = labels[bad[1]])
}

# The draws of the checked plans, reps times in a row.
within_draws <- function(ready, reps) {
  picks <- vector("list", reps)
  for (i in seq_len(reps)) picks[[i]] <- draw_plans(ready$plans, ready$call)
  within_result(ready, picks)
}

# The rows of the units drawn (picks: for each sample, the positions drawn
# in each cell), with the probabilities of both stages and the design of
# the sample's size: the within design reads as a one-stage design whose
# strata are the cells, over the units of the selected PSUs.
within_result <- function(ready, picks) {
  first <- ready$first
  plans <- ready$plans
  C <- length(plans)
  reps <- length(picks)
  got <- picked_units(plans, picks)
  units <- got$units
  k <- got$k
  code <- got$code
  pik2 <- got$pi
  certain2 <- got$certain
  psu <- ready$cell_psu[code]
  out <- ready$fetch(units)
  attr(out, "row.names") <- .set_row_names(length(units))
  out$.unit <- units
  out$.psu <- psu
  f <- first$d
  out$.stratum <- structure(first$code[psu], levels = f$levels, class = "factor")
  if (!is.null(ready$strata))
    out$.within <- structure(ready$cell_st[code], levels = ready$st$levels, class = "factor")
  out$.pi_1 <- first$pi[psu]
  out$.pi_2 <- pik2
  out$.pi <- out$.pi_1 * out$.pi_2
  out$.weight <- 1 / out$.pi
  measure <- ready$measure$value
  design <- list(
    stages = 2L, first = f, psu_unit = first$unit, psu_key = ready$keys$label,
    pi1 = first$pi, code1 = first$code, certain1 = first$certain,
    psu_n = as.vector(tapply(ready$n_c, factor(ready$cell_psu, levels = seq_along(first$unit)), sum)),
    strata = ready$st$name, levels = ready$labels, cell_psu = ready$cell_psu,
    N = ready$N_c, n = ready$n_c, prob = ready$measure$name, certainty = ready$certainty,
    method = ready$method, units = units, output = "sample", frame_size = length(ready$L$rows),
    sampled = list(code = code, pi = pik2, certain = certain2,
                   measure = if (!is.null(measure)) measure[units]),
    pairs = if (reps == 1L) Map(stratum_pairs, plans, picks[[1L]]) else lapply(plans, stratum_pool))
  if (reps > 1L) {
    out$.replicate <- rep.int(seq_len(reps), as.integer(colSums(matrix(k, C))))
    design$replicates <- reps
    design$replicate <- out$.replicate
  }
  attr(out, "design") <- design
  class(out) <- c("tovrek_twostage", "tovrek_sample",
                  setdiff(class(out), c("tovrek_twostage", "tovrek_sample")))
  out
}

# The two-stage inclusion probabilities pi_I pi_k|I of the units `unit`.
twostage_pi <- function(d, unit) {
  du <- design_units(d, unit)
  d$pi1[d$cell_psu[du$code]] * du$pi
}

is_twostage <- function(x) {
  d <- attr(x, "design")
  is.list(d) && identical(d$stages, 2L)
}

# select_within() on a listing in a database: the columns the draw needs
# are read for the units of the selected PSUs only (a temporary table of
# their keys joined to the listing), the draw made in R in key order, then
# the selected units' rows fetched with every column.
within_from_table <- function(first, keys, frame, by, size, prob, strata, method, certainty,
                              reps, key, sample, call) {
  need_db_packages(call)
  con <- table_connection(frame, call)
  names_all <- db_call(colnames(frame), con, "read the table's columns", call)
  checked_by(by, names_all, "frame", call)
  validate_free_columns(names_all, within_columns, "frame", call)
  validate_key(key, names_all, call)
  cols <- table_columns_needed(list(prob = prob, strata = strata), names_all, call)
  cols <- intersect(names_all, unique(c(by, key, cols)))
  ids <- unique(as.data.frame(first$sample)[by])
  attr(ids, "row.names") <- .set_row_names(nrow(ids))
  narrow <- keep_seed(psu_rows(frame, con, ids, by, cols, call))
  narrow <- as.data.frame(narrow)
  at <- listing_psu(narrow[by], keys, by)
  L <- listing_order(at, narrow[[key]], key, keys, call)
  sub <- listing_columns(narrow, L$rows, prob, strata)
  ready <- within_plans(first, keys, L, sub, size, prob, strata, method, certainty, sample, call)
  ready$fetch <- function(rows) {
    got <- rows_of_keys(frame, con, key, narrow[[key]][L$rows[rows]], names_all, call)
    for (nm in names(narrow)) got[[nm]] <- narrow[[nm]][L$rows[rows]]
    got
  }
  # From the first draw on, a failure or an interrupt puts the generator back.
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  done <- FALSE
  on.exit(if (!done) restore_seed(seed))
  out <- within_draws(ready, reps)
  done <- TRUE
  out
}

# The columns cols of the listing's units whose PSU key is among ids.
psu_rows <- function(frame, con, ids, by, cols, call) {
  sel <- key_table(con, ids, "psus")
  if (is.null(sel)) {
    if (length(by) > 1)
      tovrek_error("database", "the database allows no temporary table for the primary units' keys", call)
    return(fetch_by_in(frame, con, by, ids[[1]], call, cols = cols,
                       what = "read the units of the selected primary units"))
  }
  on.exit(drop_key_table(con, sel), add = TRUE)
  db_call(dplyr::collect(dplyr::select(dplyr::inner_join(frame, sel, by = by), dplyr::all_of(cols))),
          con, "read the units of the selected primary units", call)
}
