\name{as_svydesign}
\alias{as_svydesign}
\title{The survey design of a selected sample, with exact joint probabilities}
\description{
  Turns a sample from \code{\link{select_sample}} into a design object of
  the \pkg{survey} package, with its strata, the inclusion probability of
  each unit and the exact joint inclusion probabilities of the selected
  pairs, so that \code{survey::svytotal} and the other estimators of that
  package give Horvitz--Thompson estimates with Sen--Yates--Grundy
  standard errors.
}
\usage{
as_svydesign(sample, replicate = NULL)
}
\arguments{
  \item{sample}{a sample from \code{\link{select_sample}}, with every row
    it had; variables may have been added (\code{sample$y <- ...}).}
  \item{replicate}{for a result of \code{select_sample(reps = )}, which of
    its samples to take, a number from 1 to \code{reps}; leave it out (or
    give 1) for a single sample.}
}
\details{
  Needs the \pkg{survey} package. The design is
  \code{survey::svydesign(ids = ~1, strata = ~.stratum, fpc = ~.pi,
  pps = survey::ppsmat(joint, tolerance = 0), variance = "YG")} (without
  strata, no \code{strata}), where
  \code{joint} holds \eqn{\pi_{ij}} for every pair of selected units:
  \itemize{
    \item within a stratum drawn with size measures, the exact joint
      probabilities of Sampford's design, from
      \code{\link{joint_inclusion_probabilities}(units = , certainty = )}
      for the selected units only, so that a stratum of millions of units
      needs no matrix larger than its sample;
    \item within a stratum of equal probabilities,
      \eqn{n_h (n_h - 1) / (N_h (N_h - 1))};
    \item for a certainty unit \eqn{i}, \eqn{\pi_{ij} = \pi_j}, so it adds
      nothing to the variance;
    \item across strata, \eqn{\pi_i \pi_j}: the strata are drawn
      independently.
  }
  The tolerance of 0 keeps every term of the variance: \pkg{survey}'s
  default tolerance drops the terms \eqn{(\pi_{ij} - \pi_i \pi_j) /
  \pi_{ij}} below \eqn{10^{-4}} in size, which in strata of large samples
  are most of them. The estimated variance of the total of \eqn{y} is
  \deqn{\sum_h \sum_{i < j \in s_h} \frac{\pi_i \pi_j - \pi_{ij}}{\pi_{ij}}
    \left(\frac{y_i}{\pi_i} - \frac{y_j}{\pi_j}\right)^2.}{sum over
    strata and pairs i < j of the stratum's sample of (pi_i pi_j - pi_ij)
    / pi_ij (y_i / pi_i - y_j / pi_j)^2.}

  \pkg{survey} takes the joint probabilities as one dense matrix of the
  whole sample, of \eqn{8 n^2} bytes for \eqn{n} units (32 MB for 2,000).
  A stratum with one selected unit needs no special treatment: the
  variance comes from the joint probabilities alone.

  \pkg{survey} computes the Sen--Yates--Grundy estimate as the difference
  of two sums. For a variable whose \eqn{y_i / \pi_i} is the same for every
  selected unit of each stratum, such as the size measure itself or a count
  of units under equal probabilities, the estimate is exactly 0 and the
  difference is a rounding error: the standard error comes out as a tiny
  number, or as \code{NaN} with a warning from \code{sqrt}.
}
\value{
  A \code{survey.design} object of class \code{"pps"}, whose variables are
  the columns of \code{sample}.
}
\section{Errors}{
  \describe{
    \item{\code{tovrek_error_package}}{the \pkg{survey} package is not
      installed.}
    \item{\code{tovrek_error_sample}}{\code{sample} is not a result of
      \code{select_sample} with its design, has lost or gained rows, or
      has fewer than two units.}
    \item{\code{tovrek_error_replicate}}{\code{sample} holds several
      samples (\code{select_sample(reps = )}) and \code{replicate} is not
      given: a design is of one of them.}
    \item{\code{tovrek_error_argument}}{\code{replicate} is not one of the
      samples' numbers.}
  }
}
\seealso{\code{\link{select_sample}}, \code{\link{joint_inclusion_probabilities}}}
\examples{
set.seed(1)
frame <- data.frame(
  region = rep(c("north", "south", "west"), c(300, 200, 100)),
  employees = c(round(rlnorm(597, 2.5, 1)) + 1, 5000, 8000, 3000)
)
frame$turnover <- frame$employees * rgamma(600, 20, 0.2)

s <- select_sample(frame, size = c(north = 20, south = 15, west = 10),
                   prob = ~ employees, strata = ~ region)
if (requireNamespace("survey", quietly = TRUE)) {
  des <- as_svydesign(s)
  print(survey::svytotal(~ turnover, des))
  print(survey::svyby(~ turnover, ~ region, des, survey::svytotal))
  sum(frame$turnover)  # the true total
}
}
\keyword{survey}
