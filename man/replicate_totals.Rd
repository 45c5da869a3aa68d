\name{replicate_totals}
\alias{replicate_totals}
\title{Horvitz--Thompson totals of every replicate sample at once}
\description{
  The Horvitz--Thompson estimates \eqn{\sum_{i \in s_r} y_i / \pi_i} of
  the totals of some variables, for every sample \eqn{s_r} of a result of
  \code{\link{select_sample}(reps = )}, in one pass over its rows.
}
\usage{
replicate_totals(sample, y)
}
\arguments{
  \item{sample}{a result of \code{\link{select_sample}}, with every row it
    had, of one sample or many (\code{reps =}).}
  \item{y}{the variables: a one-sided formula (\code{~ y}, \code{~ y + z})
    or a character vector of column names of \code{sample}, numeric or
    logical.}
}
\details{
  The weights are the design's, \eqn{1 / \pi_i}, whatever has been done to
  the \code{.weight} column. Missing values give missing totals. For
  standard errors, take each replicate's design with
  \code{\link{as_svydesign}(sample, replicate = r)}.
}
\value{
  A numeric matrix with one row per replicate, in order, and one column
  per variable.
}
\seealso{\code{\link{select_sample}}, \code{\link{as_svydesign}}}
\examples{
set.seed(1)
frame <- data.frame(
  region = rep(c("north", "south"), c(300, 200)),
  employees = c(round(rlnorm(498, 2.5, 1)) + 1, 5000, 8000)
)
frame$turnover <- frame$employees * rgamma(500, 20, 0.2)
s <- select_sample(frame, size = c(north = 20, south = 10), prob = ~ employees,
                   strata = ~ region, reps = 200)
tot <- replicate_totals(s, ~ turnover)
c(truth = sum(frame$turnover), mean = mean(tot[, "turnover"]),
  mc_error = sd(tot[, "turnover"]) / sqrt(nrow(tot)))
}
\keyword{survey}
