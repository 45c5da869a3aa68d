\name{select_sample}
\alias{select_sample}
\alias{print.tovrek_sample}
\title{Select a sample from a sampling frame, by strata, with certainty units}
\description{
  Selects units from the rows of a data frame: with equal probabilities or
  with probabilities proportional to a size measure by Sampford's method,
  independently within strata, the largest units taken with certainty.
  The selected rows come back with their inclusion probability and weight,
  and with the design kept on the result, so that
  \code{\link{as_svydesign}} can give the survey design with the exact
  joint inclusion probabilities of the selected pairs.
}
\usage{
select_sample(frame, size, prob = NULL, strata = NULL, certainty = TRUE,
              method = "auto", reps = 1L)

\method{print}{tovrek_sample}(x, ..., n = 10)
}
\arguments{
  \item{frame}{the sampling frame: a data frame (a tibble works too), one
    row per unit.}
  \item{size}{the sample size. Without \code{strata}, one whole number.
    With \code{strata}, one size for every stratum: a named vector such as
    \code{c(north = 40, south = 25)}, or a data frame whose first column
    holds the stratum labels and whose second the sizes. A size of 0 is
    allowed, and so is a size for a stratum that has no units in the frame
    if that size is 0.}
  \item{prob}{\code{NULL} for equal probabilities, or the size measures:
    the name of a column of \code{frame}, a one-sided formula evaluated in
    \code{frame} (\code{~ employees}, \code{~ sqrt(turnover)}) or a numeric
    vector of \code{nrow(frame)} values. Measures must be finite and not
    negative; units of measure 0 are never selected.}
  \item{strata}{\code{NULL}, or the stratum of each unit: the name of a
    column of \code{frame} or a one-sided formula (\code{~ region}). The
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
    \code{\link{inclusion_probabilities}(certainty = TRUE)}. With
    \code{FALSE}, such a unit is an error, as in
    \code{\link{draw_sample}}.}
  \item{method}{how the units that are not certain are drawn, passed on to
    \code{\link{draw_sample}}: \code{"auto"}, \code{"rejective"} or
    \code{"conditional"}. All give the same design.}
  \item{reps}{the number of samples to draw, a whole number from 1 up.
    With \code{reps > 1} the result holds every sample, one after the
    other (see Value).}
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

  The design (strata, sizes, every frame unit's \eqn{\pi_i}, the measures,
  \code{certainty} and \code{method}) is kept in the attribute
  \code{"design"}. Variables can be added to the sample with
  \code{sample$y <- ...}; functions that rebuild the data frame (such as
  \code{merge}) drop the attribute, and \code{\link{as_svydesign}} refuses
  a sample that has lost rows.

  For a simulation study the selections are independent when each one
  runs on its own random-number stream: with
  \code{future.apply::future_lapply(..., future.seed = TRUE)} the results
  are the same for any number of workers and any backend (see the
  examples).
}
\value{
  The selected rows of \code{frame} with all its columns, ordered by
  stratum and, within a stratum, by frame row, of class
  \code{"tovrek_sample"} in front of the class of \code{frame}, with the
  columns
  \item{.unit}{the row number of the unit in \code{frame};}
  \item{.stratum}{its stratum, a factor whose levels are the strata in the
    order they were drawn (\code{"all"} without strata);}
  \item{.pi}{its inclusion probability;}
  \item{.weight}{its weight, \code{1 / .pi};}
  \item{.certain}{whether it was taken with certainty (\code{.pi} is 1).}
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
    \item{\code{tovrek_error_column}}{a column named in \code{prob} or
      \code{strata} is not in the frame, a formula cannot be evaluated in
      it, the measures are not numbers, or one is missing, infinite or
      negative (the field \code{row} gives the first such row); or the
      frame already has one of the columns the sample adds.}
    \item{\code{tovrek_error_strata}}{\code{strata} is not a column name
      or formula, or a unit's stratum is missing.}
    \item{\code{tovrek_error_size}}{\code{size} is not a whole number 0 or
      more, does not name every stratum, names one twice, gives units to a
      stratum that has none in the frame, exceeds its stratum's units, or
      exceeds the units of positive measure in its stratum.}
    \item{\code{tovrek_error_certainty}}{with \code{certainty = FALSE}, a
      unit of a stratum would have \eqn{\pi_i \ge 1}; the draw's message
      follows the stratum's name.}
    \item{\code{tovrek_error_argument}}{\code{certainty} or \code{method}
      is not one of its values.}
  }
}
\seealso{
  \code{\link{as_svydesign}} for the design and estimates,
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

# Sizes from an allocation table.
alloc <- data.frame(region = c("north", "south", "west"), n = c(20, 15, 10))
select_sample(frame, alloc, prob = "employees", strata = "region")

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
}
\keyword{survey}
