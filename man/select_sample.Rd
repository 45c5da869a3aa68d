\name{select_sample}
\alias{select_sample}
\alias{print.tovrek_sample}
\title{Select a sample from a sampling frame, by strata, with certainty units}
\description{
  Selects units from the rows of a data frame: with equal probabilities or
  with probabilities proportional to a size measure by Sampford's method,
  independently within strata, the largest units taken with certainty.
  Sizes can come from \code{\link{allocate}} or a sampling rate, chosen
  units can be taken whole, and the whole frame can come back with a
  selection flag. The selected rows come back with their inclusion
  probability and weight, and with the design kept on the result, so that
  \code{\link{as_svydesign}} can give the survey design with the exact
  joint inclusion probabilities of the selected pairs.
}
\usage{
select_sample(frame, size, prob = NULL, strata = NULL, certainty = TRUE,
              method = "auto", rate = NULL, take_all = NULL,
              output = c("sample", "frame"), na = c("fail", "exclude"),
              reps = 1L, key = NULL)

\method{print}{tovrek_sample}(x, ..., n = 10)
}
\arguments{
  \item{frame}{the sampling frame: a data frame (a tibble works too), one
    row per unit; or a table in a database, as a lazy table of
    \pkg{dbplyr} (\code{dplyr::tbl(con, "register")}, any DBI backend),
    which then needs \code{key}.}
  \item{size}{the sample size. Without \code{strata}, one whole number.
    With \code{strata}, one size for every stratum: a named vector such as
    \code{c(north = 40, south = 25)}, or an allocation table such as
    \code{\link{allocate}()} returns. A table's columns are found by name,
    in any order: the sizes in \code{n} (or \code{size}), the labels in the
    column named as the \code{strata} column, or \code{stratum}, or in the
    variables' own columns for crossed strata, or else in the one other
    column. A size of 0 is allowed (with a warning that the stratum's units
    are not represented), and so is a size for a stratum that has no units
    in the frame if that size is 0. Leave \code{size} out to give
    \code{rate} instead.}
  \item{prob}{\code{NULL} for equal probabilities, or the size measures:
    the name of a column of \code{frame}, a one-sided formula evaluated in
    \code{frame} (\code{~ employees}, \code{~ sqrt(turnover)}) or a numeric
    vector of \code{nrow(frame)} values. Measures must be finite and not
    negative (see \code{na} for missing ones); units of measure 0 are never
    selected. A formula is one measure: \code{~ x + y} is refused, since in
    \code{strata} it crosses two variables; write \code{~ I(x + y)} for the
    sum.}
  \item{strata}{\code{NULL}, or the stratum of each unit: the name of a
    column of \code{frame}, a one-sided formula (\code{~ region}) or a
    vector of \code{nrow(frame)} labels (such as \code{df$region}). The
    strata are drawn one after another, in the order of the levels of a
    factor (levels without units are left out), otherwise in the sorted
    order of the values (sorted the same way in every locale). A formula of
    several variables, \code{~ region + class}, crosses them: the strata
    are the combinations that occur in the frame, labelled
    \code{"north:small"}, in the order of the first variable, then of the
    second.}
  \item{certainty}{with \code{TRUE}, within each stratum every unit whose
    size times its share of the stratum's measures reaches 1 is taken with
    certainty, and again among the others with the size that is left,
    until none of them reaches 1; see
    \code{\link{inclusion_probabilities}(certainty = TRUE)}. A number in
    (0, 1] is a level: the same repeated capping takes every unit whose
    \eqn{\pi_i} reaches it (\code{TRUE} is 1); it is an error if more
    units reach it than the places left. With \code{FALSE}, a unit with
    \eqn{\pi_i \ge 1} is an error, as in \code{\link{draw_sample}}. The
    capping applies to size measures: with equal probabilities only a
    stratum taken whole is certain. Units above a size threshold are
    taken whole with \code{take_all = ~ employees >= 1000}.}
  \item{method}{how the units that are not certain are drawn, passed on to
    \code{\link{draw_sample}}: \code{"auto"}, \code{"rejective"} or
    \code{"conditional"}. All give the same design.}
  \item{rate}{in place of \code{size}, a sampling fraction from 0 to 1:
    one for every stratum, or a vector named by stratum with one for each.
    A stratum's size is \eqn{rate \times N_h}{rate * N_h} rounded up to a
    whole number (a product within \eqn{10^{-9}} of a whole number counts
    as that number, so \code{0.1 * 30} is 3), after rows are left out by
    \code{na}.}
  \item{take_all}{\code{NULL}, or the units to take with certainty
    whatever their measure: the name of a logical column, a one-sided
    formula giving \code{TRUE} or \code{FALSE} per row
    (\code{~ employees >= 1000}) or a logical vector. They are in the
    sample with \eqn{\pi_i = 1} and count in their stratum's size; the
    rest of the size is drawn among the other units.}
  \item{output}{\code{"sample"} for the selected rows, \code{"frame"} for
    every row of \code{frame} with the column \code{.selected}; both
    give the same draw for the same seed.}
  \item{na}{\code{"fail"}: a missing size measure is an error.
    \code{"exclude"}: the rows whose measure is \code{NA} are left out of
    the frame (they are never selected and have \eqn{\pi_i = 0}), with a
    warning that gives their number in each stratum; strata left without
    rows are dropped.}
  \item{reps}{the number of samples to draw, a whole number from 1 up.
    With \code{reps > 1} the result holds every sample, one after the
    other (see Value).}
  \item{key}{\code{NULL}, or the name of a column that identifies the
    units: no value missing, none repeated, numbers or text. Required for a
    table in a database. The units are taken in key order, as R sorts the
    key (\code{order(key, method = "radix")}, the same in every locale and
    whatever the database's collation), so that the sample does not depend
    on the order in which rows are stored or returned; \code{.unit} is then
    the unit's position in key order. A data frame with a key gives the
    same sample as the same table in a database.}
  \item{x}{a sample from \code{select_sample}.}
  \item{...}{passed on to the print method of the rows.}
  \item{n}{the number of rows to print.}
}
\details{
  Within each stratum \eqn{h} of \eqn{N_h} units and size \eqn{n_h}, with
  equal probabilities every unit has \eqn{\pi_i = n_h / N_h} and the sample
  is a simple random sample. With size measures \eqn{x_i}, the certainty
  units have \eqn{\pi_i = 1} and the \eqn{n_h'} places left are drawn among
  the other units of positive measure by Sampford's method, with
  \eqn{\pi_i = n_h' x_i / \sum x_k}{pi_i = n' x_i / sum(x)}, the sum over
  those units. A stratum with as many positive measures as its size is
  taken whole. Strata are drawn independently.

  All randomness comes from R's generator, so a selection is reproduced by
  \code{\link{set.seed}}; every argument and every stratum is checked
  before the first unit is drawn, so a refused call leaves the generator
  as it was.

  With \code{take_all} or a certainty level, a stratum's certainty units
  are taken first and the \eqn{n_h'} places left are drawn among its other
  units as above: by simple random sampling without measures, else by
  Sampford's method among those of positive measure with their measures.

  The design (strata, sizes, every frame unit's \eqn{\pi_i}, the measures,
  \code{certainty} and \code{method}, and \code{certain}: whether each
  frame unit is taken with certainty) is kept in the attribute
  \code{"design"}, also on the frame output. The rows of a frame output
  that were selected, \code{s[s$.selected, ]}, are a sample like the one
  \code{output = "sample"} returns (in frame order), with the design
  kept, for \code{\link{as_svydesign}}. Variables can be added to the sample with
  \code{sample$y <- ...}; functions that rebuild the data frame (such as
  \code{merge}) drop the attribute, and \code{\link{as_svydesign}} refuses
  a sample that has lost rows.

  For a simulation study the selections are independent when each one
  runs on its own random-number stream: with
  \code{future.apply::future_lapply(..., future.seed = TRUE)} the results
  are the same for any number of workers and any backend (see the
  examples).
}
\section{Tables in a database}{
  For a table in a database only the columns the draw needs are read:
  the key and the columns named by \code{prob} and \code{strata} (a
  formula's variables). They are sorted by key in R and the draw is made
  on them exactly as on a data frame. Then only the selected rows are
  fetched, with every column, through a temporary table of their keys
  joined to the table (or, where the database allows no temporary table,
  through \code{WHERE key IN (...)} in chunks). The result is the same,
  to the bit, as \code{select_sample()} on the collected table sorted by
  key, with the generator in the same state afterwards; memory stays that
  of the few columns read, not of the table. A lazy query
  (\code{dplyr::filter(tbl, ...)}) works as a table. \code{prob} must name
  a column or be a formula: a vector of values has no row order to follow
  in a table.
}
\value{
  The selected rows of \code{frame} with all its columns, ordered by
  stratum and, within a stratum, by frame row, of class
  \code{"tovrek_sample"} in front of the class of \code{frame}, with the
  columns
  \item{.unit}{the row number of the unit in \code{frame} (with
    \code{key}, its position in key order);}
  \item{.stratum}{its stratum, a factor whose levels are the strata in the
    order they were drawn (\code{"all"} without strata);}
  \item{.pi}{its inclusion probability;}
  \item{.weight}{its weight, \code{1 / .pi};}
  \item{.certain}{whether it was taken with certainty (\code{.pi} is 1).}
  With \code{output = "frame"}, every row of \code{frame} in its order,
  with these columns for every unit (\code{.weight} is \code{Inf} for a
  unit of \code{.pi} 0) and
  \item{.selected}{whether the unit is in the sample.}
  The print method shows, for each stratum, the units in the frame and in
  the sample, the certainty units and the smallest and largest weight.

  With \code{reps > 1}, the rows of all the samples, the first sample's
  rows, then the second's, and so on, with one more column
  \code{.replicate}, the number of the sample. Sample \eqn{r} is what the
  \eqn{r}-th of \code{reps} calls of \code{select_sample} in a row would
  return, and the random generator ends where those calls leave it (with
  \code{method = "auto"}, for whichever method each stratum's choice names).
  The design attribute is that of one sample, with its \code{units} the
  frame rows of all rows of the result and the replicate of each row kept
  alongside. \code{as_svydesign(x, replicate = r)} is the design of sample
  \eqn{r}; \code{\link{replicate_totals}} gives the Horvitz--Thompson
  totals of every sample at once.
}
\section{Errors}{
  Errors are of class \code{"tovrek_error"} and of a subclass for each
  kind of fault; those about one stratum or column name it in the message
  and carry it in the fields \code{stratum} and \code{column} of the
  condition.
  \describe{
    \item{\code{tovrek_error_frame}}{\code{frame} is not a data frame or
      has no rows.}
    \item{\code{tovrek_error_column}}{a column named in \code{prob},
      \code{strata} or \code{take_all} is not in the frame, a formula
      cannot be evaluated in it, the measures are not numbers, or one is
      missing, infinite or negative (the field \code{row} gives the first
      such row), \code{take_all} is not logical or is missing in a row;
      or the frame already has one of the columns the sample adds.}
    \item{\code{tovrek_error_strata}}{\code{strata} is not a column name
      or formula, or a unit's stratum is missing.}
    \item{\code{tovrek_error_size}}{\code{size} is not a whole number 0 or
      more, does not name every stratum, names one twice, gives units to a
      stratum that has none in the frame, exceeds its stratum's units, or
      exceeds the units of positive measure in its stratum; a table of
      sizes has no column of sizes or labels; \code{rate} is not a fraction
      or misses a stratum; both or neither of \code{size} and \code{rate}
      are given; a stratum has more \code{take_all} units than its size.}
    \item{\code{tovrek_error_certainty}}{with \code{certainty = FALSE}, a
      unit of a stratum would have \eqn{\pi_i \ge 1} (the message names
      its row); or more units reach the certainty level than the places
      left.}
    \item{\code{tovrek_error_argument}}{\code{certainty}, \code{method},
      \code{output} or \code{na} is not one of its values.}
    \item{\code{tovrek_error_key}}{a table in a database without
      \code{key}, or a key that is not a column, is missing for some
      units or repeats a value (the field \code{value} holds the first
      repeated key).}
    \item{\code{tovrek_error_connection}}{the connection to the
      database is closed or was lost during the call.}
    \item{\code{tovrek_error_database}}{the database refused a query, or
      the table changed between the draw and the fetch of the rows.}
  }
  Warnings are of class \code{"tovrek_warning"}:
  \code{"tovrek_warning_excluded"} for rows left out by
  \code{na = "exclude"}, \code{"tovrek_warning_empty_stratum"} for strata
  of size 0.
}
\seealso{
  \code{\link{as_svydesign}} for the design and estimates,
  \code{\link{allocate}} for the sizes,
  \code{\link{inclusion_probabilities}}, \code{\link{draw_sample}}.
}
\examples{
# A frame of 600 businesses in three regions, with a few very large ones.
set.seed(1)
frame <- data.frame(
  id = 1:600,
  region = rep(c("north", "south", "west"), c(300, 200, 100)),
  employees = c(round(rlnorm(597, 2.5, 1)) + 1, 5000, 8000, 3000)
)
frame$turnover <- frame$employees * rgamma(600, 20, 0.2)

s <- select_sample(frame, size = c(north = 20, south = 15, west = 10),
                   prob = ~ employees, strata = ~ region)
s
s[s$.certain, c("id", "region", "employees", ".pi")]

# The same selection again from the same seed.
set.seed(2)
a <- select_sample(frame, c(north = 20, south = 15, west = 10), "employees", "region")
set.seed(2)
b <- select_sample(frame, c(north = 20, south = 15, west = 10), "employees", "region")
identical(a, b)

# Sizes from an allocation table, its columns found by name.
alloc <- data.frame(n = c(20, 15, 10), region = c("north", "south", "west"))
select_sample(frame, alloc, prob = "employees", strata = "region")
a <- allocate(frame, 45, "region", method = "neyman", variable = ~ turnover,
              prob = "employees")
select_sample(frame, a, prob = "employees", strata = "region")

# A 5\% rate, the largest businesses taken whole, every row out.
w <- select_sample(frame, rate = 0.05, prob = ~ employees, strata = frame$region,
                   take_all = ~ employees >= 3000, output = "frame")
w
table(w$region, w$.selected)
s <- w[w$.selected, ]     # the sample, with its design

# Rows without a measure left out, with a warning.
gaps <- frame
gaps$employees[c(5, 17)] <- NA
s <- select_sample(gaps, c(north = 20, south = 15, west = 10),
                   prob = "employees", strata = "region", na = "exclude")

\donttest{
# Replicate samples for a simulation study, spread over two processes:
# future.seed = TRUE gives each replicate its own random-number stream, so
# the results are the same with any number of workers or sequentially.
if (requireNamespace("future.apply", quietly = TRUE)) {
  future::plan(future::multisession, workers = 2)
  estimates <- future.apply::future_lapply(1:200, function(r) {
    s <- tovrek::select_sample(frame, c(north = 20, south = 15, west = 10),
                               prob = "employees", strata = "region")
    sum(s$turnover * s$.weight)
  }, future.seed = TRUE)
  future::plan(future::sequential)
  estimates <- unlist(estimates)
  c(true = sum(frame$turnover), mean = mean(estimates),
    mc_se = sd(estimates) / sqrt(length(estimates)))
}
}

# From a table in a database: the same sample as from the data frame in
# key order.
if (requireNamespace("RSQLite", quietly = TRUE) &&
    requireNamespace("dbplyr", quietly = TRUE)) {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, "register", frame)
  register <- dplyr::tbl(con, "register")
  set.seed(3)
  a <- select_sample(register, c(north = 20, south = 15, west = 10),
                     prob = "employees", strata = "region", key = "id")
  set.seed(3)
  b <- select_sample(frame, c(north = 20, south = 15, west = 10),
                     prob = "employees", strata = "region", key = "id")
  identical(a$id, b$id) && identical(a$.pi, b$.pi)
  DBI::dbDisconnect(con)
}
}
\keyword{survey}
