# Selection from a sampling frame: strata, certainty units, probabilities and
# weights, with the design kept on the result for the variance.

#' Select a sample from a sampling frame, by strata, with certainty units
#'
#' @description
#' Selects units from the rows of a data frame: with equal probabilities or
#' with probabilities proportional to a size measure by Sampford's method,
#' independently within strata, the largest units taken with certainty.
#' Sizes can come from [`allocate`] or a sampling rate, chosen
#' units can be taken whole, and the whole frame can come back with a
#' selection flag. The selected rows come back with their inclusion
#' probability and weight, and with the design kept on the result, so that
#' [`as_svydesign`] can give the survey design with the exact
#' joint inclusion probabilities of the selected pairs.
#'
#' @param frame the sampling frame: a data frame (a tibble works too), one
#'   row per unit; or a table in a database, as a lazy table of
#'   \pkg{dbplyr} (`dplyr::tbl(con, "register")`, any DBI backend),
#'   which then needs `key`.
#' @param size the sample size. Without `strata`, one whole number.
#'   With `strata`, one size for every stratum: a named vector such as
#'   `c(north = 40, south = 25)`, or an allocation table such as
#'   \code{\link{allocate}()} returns. A table's columns are found by name,
#'   in any order: the sizes in `n` (or `size`), the labels in the
#'   column named as the `strata` column, or `stratum`, or in the
#'   variables' own columns for crossed strata, or else in the one other
#'   column. A size of 0 is allowed (with a warning that the stratum's units
#'   are not represented), and so is a size for a stratum that has no units
#'   in the frame if that size is 0. Leave `size` out to give
#'   `rate` instead.
#' @param prob `NULL` for equal probabilities, or the size measures:
#'   the name of a column of `frame`, a one-sided formula evaluated in
#'   `frame` (`~ employees`, `~ sqrt(turnover)`) or a numeric
#'   vector of `nrow(frame)` values. Measures must be finite and not
#'   negative (see `na` for missing ones); units of measure 0 are never
#'   selected. A formula is one measure: `~ x + y` is refused, since in
#'   `strata` it crosses two variables; write `~ I(x + y)` for the
#'   sum.
#' @param strata `NULL`, or the stratum of each unit: the name of a
#'   column of `frame`, a one-sided formula (`~ region`) or a
#'   vector of `nrow(frame)` labels (such as `df$region`). The
#'   strata are drawn one after another, in the order of the levels of a
#'   factor (levels without units are left out), otherwise in the sorted
#'   order of the values (sorted the same way in every locale). A formula of
#'   several variables, `~ region + class`, crosses them: the strata
#'   are the combinations that occur in the frame, labelled
#'   `"north:small"`, in the order of the first variable, then of the
#'   second.
#' @param certainty with `TRUE`, within each stratum every unit whose
#'   size times its share of the stratum's measures reaches 1 is taken with
#'   certainty, and again among the others with the size that is left,
#'   until none of them reaches 1; see
#'   \code{\link{inclusion_probabilities}(certainty = TRUE)}. A number in
#'   (0, 1] is a level: the same repeated capping takes every unit whose
#'   \eqn{\pi_i} reaches it (`TRUE` is 1); it is an error if more
#'   units reach it than the places left. With `FALSE`, a unit with
#'   \eqn{\pi_i \ge 1} is an error, as in [`draw_sample`]. The
#'   capping applies to size measures: with equal probabilities only a
#'   stratum taken whole is certain. Units above a size threshold are
#'   taken whole with `take_all = ~ employees >= 1000`.
#' @param method how the units that are not certain are drawn, passed on to
#'   [`draw_sample`]: `"auto"`, `"rejective"` or
#'   `"conditional"`. All give the same design.
#' @param rate in place of `size`, a sampling fraction from 0 to 1:
#'   one for every stratum, or a vector named by stratum with one for each.
#'   A stratum's size is \eqn{rate \times N_h}{rate * N_h} rounded up to a
#'   whole number (a product within \eqn{10^{-9}} of a whole number counts
#'   as that number, so `0.1 * 30` is 3), after rows are left out by
#'   `na`.
#' @param take_all `NULL`, or the units to take with certainty
#'   whatever their measure: the name of a logical column, a one-sided
#'   formula giving `TRUE` or `FALSE` per row
#'   (`~ employees >= 1000`) or a logical vector. They are in the
#'   sample with \eqn{\pi_i = 1} and count in their stratum's size; the
#'   rest of the size is drawn among the other units.
#' @param output `"sample"` for the selected rows, `"frame"` for
#'   every row of `frame` with the column `.selected`; both
#'   give the same draw for the same seed.
#' @param na `"fail"`: a missing size measure is an error.
#'   `"exclude"`: the rows whose measure is `NA` are left out of
#'   the frame (they are never selected and have \eqn{\pi_i = 0}), with a
#'   warning that gives their number in each stratum; strata left without
#'   rows are dropped.
#' @param reps the number of samples to draw, a whole number from 1 up.
#'   With `reps > 1` the result holds every sample, one after the
#'   other (see Value).
#' @param n `select_sample()`: the sample size, as `size` (give one of
#'   them), the name often used for it; give it by its full name, `n = `.
#'   `print()`: the number of rows to print.
#' @param key `NULL`, or the name of a column that identifies the
#'   units: no value missing, none repeated, numbers or text. Required for a
#'   table in a database. The units are taken in key order, as R sorts the
#'   key (`order(key, method = "radix")`, the same in every locale and
#'   whatever the database's collation), so that the sample does not depend
#'   on the order in which rows are stored or returned; `.unit` is then
#'   the unit's position in key order. A data frame with a key gives the
#'   same sample as the same table in a database.
#' @param x a sample from `select_sample`.
#' @param ... passed on to the print method of the rows.
#'
#' @details
#' Within each stratum \eqn{h} of \eqn{N_h} units and size \eqn{n_h}, with
#' equal probabilities every unit has \eqn{\pi_i = n_h / N_h} and the sample
#' is a simple random sample. With size measures \eqn{x_i}, the certainty
#' units have \eqn{\pi_i = 1} and the \eqn{n_h'} places left are drawn among
#' the other units of positive measure by Sampford's method, with
#' \eqn{\pi_i = n_h' x_i / \sum x_k}{pi_i = n' x_i / sum(x)}, the sum over
#' those units. A stratum with as many positive measures as its size is
#' taken whole. Strata are drawn independently.
#'
#' All randomness comes from R's generator, so a selection is reproduced by
#' [`set.seed`]; every argument and every stratum is checked
#' before the first unit is drawn, so a refused call leaves the generator
#' as it was.
#'
#' With `take_all` or a certainty level, a stratum's certainty units
#' are taken first and the \eqn{n_h'} places left are drawn among its other
#' units as above: by simple random sampling without measures, else by
#' Sampford's method among those of positive measure with their measures.
#'
#' The design is kept in the attribute `"design"`, and it is of the
#' sample's size, not the frame's: the strata with their \eqn{N_h} and
#' \eqn{n_h}, `certainty` and `method`, and for each selected unit its
#' stratum, \eqn{\pi_i}, certainty and measure. For the exact variance the
#' joint probabilities of a stratum's selected units depend on its other
#' units only through the product of their terms up to degree \eqn{n_h}
#' (see [`joint_inclusion_probabilities`]); that product, \eqn{2 (n_h + 1)}
#' numbers, is kept in place of the stratum's measures. A sample of 100
#' units from a frame of \eqn{10^6} takes 30 kB in memory and 6 kB saved
#' with [`saveRDS`], and read back in another session, without the frame,
#' gives the same [`as_svydesign`] and the same standard errors to the last
#' bit. Making the products is done once, by `select_sample()`, in place of
#' [`as_svydesign`]: about 55 ms for a stratum of \eqn{10^5} units of which
#' 1,000 are drawn. A stratum with more than 2,000 units drawn without
#' certainty (for which [`as_svydesign`] uses Brewer's approximation unless
#' told otherwise) keeps the probabilities of its units not drawn instead.
#' Every frame unit's \eqn{\pi_i} and certainty are in the columns of the
#' frame output, whose design is the one of its selected rows. The rows
#' of a frame output
#' that were selected, `s[s$.selected, ]`, are a sample like the one
#' `output = "sample"` returns (in frame order), with the design
#' kept, for [`as_svydesign`]. Variables can be added to the sample with
#' `sample$y <- ...`; functions that rebuild the data frame (such as
#' `merge`) drop the attribute, and [`as_svydesign`] refuses
#' a sample that has lost rows.
#'
#' For a simulation study in one process, `reps = ` draws many samples at
#' the cost of their draws alone. The selections are independent when each one
#' runs on its own random-number stream: with
#' `future.apply::future_lapply(..., future.seed = TRUE)` the results
#' are the same for any number of workers and any backend (see the
#' examples).
#'
#' @section Tables in a database:
#' For a table in a database only the columns the draw needs are read:
#' the key and the columns named by `prob` and `strata` (a
#' formula's variables). They are sorted by key in R and the draw is made
#' on them exactly as on a data frame. Then only the selected rows are
#' fetched, with every column, through a temporary table of their keys
#' joined to the table (or, where the database allows no temporary table,
#' through \code{WHERE key IN (...)} in chunks). The result is the same,
#' to the bit, as `select_sample()` on the collected table sorted by
#' key, with the generator in the same state afterwards; memory stays that
#' of the few columns read, not of the table. A lazy query
#' (`dplyr::filter(tbl, ...)`) works as a table. `prob` must name
#' a column or be a formula: a vector of values has no row order to follow
#' in a table.
#'
#' @return
#' The selected rows of `frame` with all its columns, ordered by
#' stratum and, within a stratum, by frame row, of class
#' `"tovrek_sample"` in front of the class of `frame`, with the
#' columns
#' \item{.unit}{the row number of the unit in `frame` (with
#' `key`, its position in key order);}
#' \item{.stratum}{its stratum, a factor whose levels are the strata in the
#' order they were drawn (`"all"` without strata);}
#' \item{.pi}{its inclusion probability;}
#' \item{.weight}{its weight, `1 / .pi`;}
#' \item{.certain}{whether it was taken with certainty (`.pi` is 1).}
#' With `output = "frame"`, every row of `frame` in its order,
#' with these columns for every unit and
#' \item{.selected}{whether the unit is in the sample. On an unselected
#' row `.weight` is the weight the unit would carry if selected,
#' `1 / .pi`, and 0 for a unit of `.pi` 0, which cannot be selected:
#' `sum(y * .weight * .selected)` is the Horvitz--Thompson total, finite
#' on every row.}
#' The print method shows, for each stratum, the units in the frame and in
#' the sample, the certainty units and the smallest and largest weight.
#'
#' With `reps > 1`, the rows of all the samples, the first sample's
#' rows, then the second's, and so on, with one more column
#' `.replicate`, the number of the sample. Sample \eqn{r} is what the
#' \eqn{r}-th of `reps` calls of `select_sample` in a row would
#' return, and the random generator ends where those calls leave it (with
#' `method = "auto"`, for whichever method each stratum's choice names).
#' The design attribute is that of one sample, with its `units` the
#' frame rows of all rows of the result and the replicate of each row kept
#' alongside; for the pairs, each stratum keeps once, for all the samples,
#' the probabilities of its units, from which the design of the sample
#' asked for is made. A replicate costs its draw and its rows: the checks,
#' the probabilities, the choice of method and its set-up are made once
#' per stratum. `as_svydesign(x, replicate = r)` is the design of sample
#' \eqn{r}; [`replicate_totals`] gives the Horvitz--Thompson
#' totals of every sample at once.
#'
#' @section Errors:
#' Errors are of class `"tovrek_error"` and of a subclass for each
#' kind of fault; those about one stratum or column name it in the message
#' and carry it in the fields `stratum` and `column` of the
#' condition.
#' \describe{
#' \item{`tovrek_error_frame`}{`frame` is not a data frame or
#' has no rows.}
#' \item{`tovrek_error_column`}{a column named in `prob`,
#' `strata` or `take_all` is not in the frame, a formula
#' cannot be evaluated in it, the measures are not numbers, or one is
#' missing, infinite or negative (the field `row` gives the first
#' such row), `take_all` is not logical or is missing in a row;
#' or the frame already has one of the columns the sample adds.}
#' \item{`tovrek_error_strata`}{`strata` is not a column name
#' or formula, or a unit's stratum is missing.}
#' \item{`tovrek_error_size`}{`size` is not a whole number 0 or
#' more, does not name every stratum, names one twice, gives units to a
#' stratum that has none in the frame, exceeds its stratum's units, or
#' exceeds the units of positive measure in its stratum; a table of
#' sizes has no column of sizes or labels; `rate` is not a fraction
#' or misses a stratum; both or neither of `size` and `rate`
#' are given; a stratum has more `take_all` units than its size.}
#' \item{`tovrek_error_certainty`}{with `certainty = FALSE`, a
#' unit of a stratum would have \eqn{\pi_i \ge 1} (the message names
#' its row); or more units reach the certainty level than the places
#' left.}
#' \item{`tovrek_error_argument`}{`certainty`, `method`,
#' `output` or `na` is not one of its values.}
#' \item{`tovrek_error_key`}{a table in a database without
#' `key`, or a key that is not a column, is missing for some
#' units or repeats a value (the field `value` holds the first
#' repeated key).}
#' \item{`tovrek_error_connection`}{the connection to the
#' database is closed or was lost during the call.}
#' \item{`tovrek_error_database`}{the database refused a query, or
#' the table changed between the draw and the fetch of the rows.}
#' }
#' Warnings are of class `"tovrek_warning"`:
#' `"tovrek_warning_excluded"` for rows left out by
#' `na = "exclude"`, `"tovrek_warning_empty_stratum"` for strata
#' of size 0.
#'
#' @seealso
#' [`as_svydesign`] for the design and estimates,
#' [`allocate`] for the sizes,
#' [`inclusion_probabilities`], [`draw_sample`].
#'
#' @examples
#' # A frame of 600 businesses in three regions, with a few very large ones.
#' set.seed(1)
#' frame <- data.frame(
#'   id = 1:600,
#'   region = rep(c("north", "south", "west"), c(300, 200, 100)),
#'   employees = c(round(rlnorm(597, 2.5, 1)) + 1, 5000, 8000, 3000)
#' )
#' frame$turnover <- frame$employees * rgamma(600, 20, 0.2)
#'
#' s <- select_sample(frame, size = c(north = 20, south = 15, west = 10),
#'                    prob = ~ employees, strata = ~ region)
#' s
#' s[s$.certain, c("id", "region", "employees", ".pi")]
#'
#' # The same selection again from the same seed.
#' set.seed(2)
#' a <- select_sample(frame, c(north = 20, south = 15, west = 10), "employees", "region")
#' set.seed(2)
#' b <- select_sample(frame, c(north = 20, south = 15, west = 10), "employees", "region")
#' identical(a, b)
#'
#' # Sizes from an allocation table, its columns found by name.
#' alloc <- data.frame(n = c(20, 15, 10), region = c("north", "south", "west"))
#' select_sample(frame, alloc, prob = "employees", strata = "region")
#' a <- allocate(frame, 45, "region", method = "neyman", variable = ~ turnover,
#'               prob = "employees")
#' select_sample(frame, a, prob = "employees", strata = "region")
#'
#' # A 5% rate, the largest businesses taken whole, every row out.
#' w <- select_sample(frame, rate = 0.05, prob = ~ employees, strata = frame$region,
#'                    take_all = ~ employees >= 3000, output = "frame")
#' w
#' table(w$region, w$.selected)
#' s <- w[w$.selected, ]     # the sample, with its design
#'
#' # Rows without a measure left out, with a warning.
#' gaps <- frame
#' gaps$employees[c(5, 17)] <- NA
#' s <- select_sample(gaps, c(north = 20, south = 15, west = 10),
#'                    prob = "employees", strata = "region", na = "exclude")
#'
#' \donttest{
#' # Replicate samples for a simulation study, spread over two processes:
#' # future.seed = TRUE gives each replicate its own random-number stream, so
#' # the results are the same with any number of workers or sequentially.
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   future::plan(future::multisession, workers = 2)
#'   estimates <- future.apply::future_lapply(1:200, function(r) {
#'     s <- tovrek::select_sample(frame, c(north = 20, south = 15, west = 10),
#'                                prob = "employees", strata = "region")
#'     sum(s$turnover * s$.weight)
#'   }, future.seed = TRUE)
#'   future::plan(future::sequential)
#'   estimates <- unlist(estimates)
#'   c(true = sum(frame$turnover), mean = mean(estimates),
#'     mc_se = sd(estimates) / sqrt(length(estimates)))
#' }
#' }
#'
#' # From a table in a database: the same sample as from the data frame in
#' # key order.
#' if (requireNamespace("RSQLite", quietly = TRUE) &&
#'     requireNamespace("dbplyr", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(con, "register", frame)
#'   register <- dplyr::tbl(con, "register")
#'   set.seed(3)
#'   a <- select_sample(register, c(north = 20, south = 15, west = 10),
#'                      prob = "employees", strata = "region", key = "id")
#'   set.seed(3)
#'   b <- select_sample(frame, c(north = 20, south = 15, west = 10),
#'                      prob = "employees", strata = "region", key = "id")
#'   identical(a$id, b$id) && identical(a$.pi, b$.pi)
#'   DBI::dbDisconnect(con)
#' }
#'
#' @keywords survey
#' @export
select_sample <- function(frame, size, prob = NULL, strata = NULL,
                          certainty = TRUE, method = "auto", rate = NULL,
                          take_all = NULL, output = c("sample", "frame"),
                          na = c("fail", "exclude"), reps = 1L, key = NULL, n = NULL) {
  call <- sys.call()
  # n, the name most users give the sample size, would otherwise be taken
  # for na by partial matching: it is the size.
  size_arg <- "size"
  if (!is.null(n)) {
    if (!missing(size))
      tovrek_error("size", "give the sample size once, as size or as n, not both", call,
                   argument = "n")
    size <- n
    n <- NULL
    size_arg <- "n"
  }
  check_required(frame, "frame", call, "give the sampling frame, a data frame of one row per unit",
                 kind = "frame")
  if (!is.null(key) || is_db_table(frame)) return(select_from_table(environment(), call))
  if (!is.data.frame(frame))
    tovrek_error("frame", paste0("frame must be a data frame (a tibble works too), not ",
                                 describe(frame)), call)
  if (is.null(rate))
    check_required(size, "size", call, paste0("give the sample size (size = or n =), or with ",
                                              "strata one size per stratum (or a sampling ",
                                              "rate as rate =)"), kind = "size")
  if (!missing(size) && !is.null(rate))
    tovrek_error("size", paste0("give either ", size_arg, " or rate, not both"), call,
                 argument = size_arg)
  certainty <- check_certainty(certainty, "certainty", call)
  method <- check_method(method, "method", call)
  output <- check_choice(output, "output", call, c("sample", "frame"))
  na <- check_choice(na, "na", call, c("fail", "exclude"))
  reps <- if (missing(reps)) 1L else check_reps(reps, "reps", call)
  if (reps > 1L && output == "frame")
    tovrek_error("argument", "output = \"frame\" gives one sample: leave reps out", call)
  N <- nrow(frame)
  if (N < 1) tovrek_error("frame", "frame has no rows", call)
  taken <- intersect(design_columns, names(frame))
  if (length(taken))
    tovrek_error("column", paste0("frame already has a column \"", taken[1],
                                  "\", which the sample adds; rename it first"),
                 call, column = taken[1])

  measure <- frame_measures(frame, prob, call, na)
  st <- frame_strata(frame, strata, call)
  notes <- list()
  if (!is.null(measure$excluded)) {
    notes$excluded <- excluded_note(measure, st)
    st <- drop_rows(st, measure$excluded)
  }
  forced <- frame_take_all(frame, take_all, measure$excluded, call)
  rows <- split_rows(st$code, length(st$levels))
  N_h <- lengths(rows)
  names(N_h) <- st$levels
  n_h <- if (is.null(rate)) {
    # The refusals of the sizes name the argument the user gave them by.
    if (size_arg == "n") {
      withCallingHandlers(stratum_sizes(size, st, call), tovrek_error = function(e) {
        e$message <- sub("\\bsize (must|names)", "n \\1", e$message)
        e$argument <- "n"
        stop(e)
      })
    } else stratum_sizes(size, st, call)
  } else rate_sizes(rate, st, N_h, call)

  # Every stratum is checked and its probabilities found before the first
  # draw, so that a refused call leaves the generator as it was.
  plans <- vector("list", length(rows))
  for (h in seq_along(rows))
    plans[[h]] <- plan_stratum(rows[[h]], n_h[[h]], measure, st$levels[h],
                               certainty, forced, call, method)
  notes$empty <- empty_note(n_h, N_h)
  for (note in notes) if (!is.null(note)) {
    note$call <- call
    warning(note)
  }

  ready <- list(frame = frame, rows = rows, plans = plans, measure = measure, st = st,
                N_h = N_h, n_h = n_h, certainty = certainty, method = method,
                forced = forced, output = output, call = call)
  if (reps > 1L) return(select_replicates(ready, reps))
  draw_frame(ready)
}

# The draw of checked plans: every stratum's sample, then the selected rows
# (or the whole frame) with the design. Draws only; all checks are made.
draw_frame <- function(ready) {
  picked <- draw_plans(ready$plans, ready$call)
  if (ready$output == "frame") return(frame_output(ready, picked))
  sample_rows_of(ready, list(picked))
}

# The rows of the samples picked (a list of samples, each a list of the
# positions drawn in each stratum), one after the other, with the design.
sample_rows_of <- function(ready, picked) {
  plans <- ready$plans
  H <- length(plans)
  reps <- length(picked)
  pos <- unlist(picked, recursive = FALSE, use.names = FALSE)
  k <- lengths(pos)
  code <- rep.int(rep.int(seq_len(H), reps), k)
  # The strata's units end to end, once: each unit drawn is then one index.
  N_h <- vapply(plans, `[[`, 0L, "N")
  start <- cumsum(c(0L, N_h[-H]))
  at <- unlist(pos, use.names = FALSE) + start[code]
  rows <- unlist(lapply(plans, `[[`, "rows"), use.names = FALSE)
  all_pi <- unlist(lapply(plans, `[[`, "pi"), use.names = FALSE)
  all_certain <- logical(sum(N_h))
  all_certain[unlist(lapply(plans, `[[`, "certain"), use.names = FALSE) +
                rep.int(start, lengths(lapply(plans, `[[`, "certain")))] <- TRUE
  units <- rows[at]
  pik <- all_pi[at]
  certain <- all_certain[at]
  st <- ready$st
  design <- sample_design(ready, units, code, pik, certain,
                          if (reps == 1L) Map(stratum_pairs, plans, picked[[1L]])
                          else lapply(plans, stratum_pool))
  out <- ready$frame[units, , drop = FALSE]
  if (reps > 1L) attr(out, "row.names") <- .set_row_names(length(units))
  out$.unit <- units
  out$.stratum <- structure(code, levels = st$levels, class = "factor")
  out$.pi <- pik
  out$.weight <- 1 / pik
  out$.certain <- certain
  if (reps > 1L) {
    out$.replicate <- rep.int(seq_len(reps), as.integer(colSums(matrix(k, H))))
    design$replicates <- reps
    design$replicate <- out$.replicate
  }
  attr(out, "design") <- design
  class(out) <- c("tovrek_sample", setdiff(class(out), "tovrek_sample"))
  out
}

# output = "frame": every row with its probability, certainty and stratum,
# the design as for the sample of the rows selected.
frame_output <- function(ready, picked) {
  plans <- ready$plans
  N <- nrow(ready$frame)
  pik <- numeric(N)
  certain <- logical(N)
  for (p in plans) {
    pik[p$rows] <- p$pi
    certain[p$rows[p$certain]] <- TRUE
  }
  s <- sample_rows_of(ready, list(picked))
  design <- attr(s, "design")
  design$output <- "frame"
  whole <- list(levels = ready$st$levels, code = ready$st$code, units = design$units,
                pi = pik, certain = certain)
  out <- frame_result(ready$frame, whole)
  attr(out, "design") <- design
  out
}

# The design of a sample: what estimation needs and no more, of the
# sample's size. units: the frame rows of the sample's rows, in order;
# sampled: for each of them its stratum (code, index into levels), pi,
# certainty and measure; pairs: for each stratum, what its pairs' joint
# probabilities need from the units not sampled (see stratum_pairs).
sample_design <- function(ready, units, code, pik, certain, pairs) {
  measure <- ready$measure
  list(strata = ready$st$name, levels = ready$st$levels, N = ready$N_h, n = ready$n_h,
       prob = measure$name, certainty = ready$certainty, method = ready$method, units = units,
       output = ready$output, frame_size = nrow(ready$frame),
       sampled = list(code = code, pi = pik, certain = certain,
                      measure = if (!is.null(measure$value)) measure$value[units]),
       pairs = pairs)
}

design_columns <- c(".unit", ".stratum", ".pi", ".weight", ".certain", ".selected")

