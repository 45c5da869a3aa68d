\name{as_svydesign}
\alias{as_svydesign}
\title{The survey design of a selected sample, with exact joint probabilities}
\description{
  Turns a sample from \code{\link{select_sample}} into a design object of
  the \pkg{survey} package, with its strata, the inclusion probability of
  each unit and the variance of its design: Sen--Yates--Grundy with the
  exact joint inclusion probabilities of the selected pairs, or
  \pkg{survey}'s Brewer approximation for large strata. Nonrespondents are
  kept in the sample and the weights of the respondents adjusted within
  response classes, with a two-phase variance; collected values can be
  joined onto the sample by a key. \code{survey::svytotal},
  \code{svymean}, \code{svyby}, \code{calibrate} and the other functions of
  \pkg{survey} work on the result.
}
\usage{
as_svydesign(sample, variance = c("auto", "exact", "brewer"),
             respondents = NULL, classes = NULL, data = NULL, by = NULL,
             replicate = NULL)
}
\arguments{
  \item{sample}{a sample from \code{\link{select_sample}}, with every row
    it had, nonrespondents too; variables may have been added
    (\code{sample$y <- ...}) and columns selected as long as \code{.unit}
    stays.}
  \item{variance}{\code{"exact"}: Sen--Yates--Grundy with the exact joint
    inclusion probabilities; \code{"brewer"}: \pkg{survey}'s Brewer
    approximation (\code{pps = "brewer"}); \code{"auto"}, the default: exact
    while no stratum has more than 2,000 units drawn without certainty,
    Brewer beyond, with a message.}
  \item{respondents}{\code{NULL} (every unit answered), or the logical
    column of \code{sample} that is \code{TRUE} for the units that answered:
    its name, or a one-sided formula such as \code{~ answered}; or a
    logical vector with one value per row of \code{sample}.}
  \item{classes}{the response classes, within which the respondents'
    weights are adjusted: a column name or a one-sided formula (\code{~ a +
    b} crosses \code{a} and \code{b}). By default the strata.}
  \item{data}{a data frame of collected values, one row per responding
    unit, joined onto \code{sample} by \code{by}. Sample rows with no row
    in \code{data} are the nonrespondents.}
  \item{by}{the names of the key columns that \code{data} shares with
    \code{sample}.}
  \item{replicate}{for a result of \code{select_sample(reps = )}, which of
    its samples to take, a number from 1 to \code{reps}; leave it out (or
    give 1) for a single sample.}
}
\details{
  Needs the \pkg{survey} package.

  \subsection{Exact variance}{
    The design is \code{survey::svydesign(ids = ~1, strata = ~.stratum,
    probs = ~.pi, pps = survey::ppscov(D, weighted = TRUE), variance =
    "YG")}, where \eqn{D_{kl} = 1 - \pi_k \pi_l / \pi_{kl}} for the pairs of
    units of one stratum drawn without certainty, and 0 for every other
    pair: across strata \eqn{\pi_{kl} = \pi_k \pi_l} (the strata are drawn
    independently) and a unit taken with certainty has \eqn{\pi_{kl} =
    \pi_l}. Within a stratum drawn with size measures, \eqn{\pi_{kl}} are
    the exact joint probabilities of Sampford's design of the stratum's
    units left after the certainty ones, from
    \code{\link{joint_inclusion_probabilities}(units = )} for the selected
    units only; under equal probabilities \eqn{\pi_{kl} = n (n - 1) / (N (N
    - 1))} over the units drawn without certainty. The estimated variance of
    the total of \eqn{y} is
    \deqn{\sum_h \sum_{k < l \in s_h} \frac{\pi_k \pi_l - \pi_{kl}}{\pi_{kl}}
      \left(\frac{y_k}{\pi_k} - \frac{y_l}{\pi_l}\right)^2.}{sum over
      strata and pairs k < l of the stratum's sample of (pi_k pi_l -
      pi_kl) / pi_kl (y_k / pi_k - y_l / pi_l)^2.}
    Every term is kept (\pkg{survey}'s \code{ppsmat()} drops those below its
    tolerance, which in large strata are most of them).

    \pkg{survey} takes a sparse matrix (package \pkg{Matrix}) for \code{D}
    through \code{ppscov()} without making it dense (\code{ppsmat()} takes
    only a dense matrix of \eqn{\pi_{kl}} and works on dense copies of
    it), so the matrix holds only the pairs within strata, \eqn{\sum_h n_h^2} numbers (dense when these fill most of the
    \eqn{n \times n}{n x n} matrix, as with one stratum). Time and memory
    follow the strata: measured by \code{bench/bench-survey.R}, a sample of
    10 strata of 1,000 from a frame of \eqn{10^6} takes about 6 s (4.5 s
    of it the joint probabilities) and 325 MB beyond the sample; one
    stratum of \eqn{n = 10^4} of \eqn{10^5} takes about a minute and 3.8 GB
    beyond the sample, nearly all of it the joint probabilities' (the
    matrix itself is \eqn{8 n^2} bytes, 0.8 GB). The Brewer
    approximation takes 0.2 s for \eqn{n = 10^4} and 0.4 s for \eqn{2 \times
    10^4}{2 x 10^4}, with no memory to speak of, and its standard errors
    were within \eqn{3 \times 10^{-4}}{3e-4} (relative) of the exact ones.
    \code{svyby()} and \code{subset()} keep the matrix as it is.
  }

  \subsection{Brewer's approximation}{
    \code{variance = "brewer"} is \code{survey::svydesign(ids = ~1, strata
    = , fpc = ~.pi, pps = "brewer")}, the units taken with certainty set
    apart in a stratum of their own, taken whole, so that they add no
    variance and do not shift the centre of their stratum. Its cost is
    linear in \eqn{n}. The design printed says which variance it carries.
  }

  \subsection{Strata with one unit to vary}{
    A stratum with a single unit drawn without certainty has no pair to
    estimate its variance from. As for \pkg{survey}'s own designs,
    \code{getOption("survey.lonely.psu")} decides: \code{"fail"} (the
    default) refuses the sample with an error naming the stratum;
    \code{"certainty"} and \code{"remove"} give the stratum no variance;
    \code{"average"} gives it the mean contribution of the other strata
    (the units taken with certainty counting as one stratum);
    \code{"adjust"} gives the unit \eqn{(1 - \pi_k)(y_k / \pi_k -
    \bar{x})^2}, \eqn{\bar{x}} the mean of \eqn{y / \pi} over the sample,
    which makes the matrix dense. With nonrespondents a stratum is lonely
    by its sample, not by its respondents, and \code{"adjust"} is refused.
    For the exact variance the option is read when the design is built;
    with \code{variance = "brewer"}, \pkg{survey} applies it itself when
    estimating.
  }

  \subsection{Weights edited or calibrated}{
    The weights come from the design, never from the columns \code{.pi} or
    \code{.weight}, so a sample whose \code{.pi}, \code{.weight},
    \code{.stratum} or \code{.certain} has been changed is refused. To
    adjust the weights to known population totals, calibrate the design:
    \code{survey::calibrate(as_svydesign(sample), ~ region, population =
    totals)} (or \code{survey::postStratify}), which also adjusts the
    variance; for nonresponse use \code{respondents}.
  }

  \subsection{Nonresponse}{
    Keep every sampled row and mark who answered with \code{respondents},
    or pass the collected values as \code{data} with the key \code{by}. The
    design is of the respondents. Within each response class \eqn{c}, of
    \eqn{n_c} sampled units of which \eqn{m_c} answered, the respondents are
    taken as a simple random sample of the sampled units (response
    homogeneity groups): a respondent's weight is \eqn{n_c / (m_c \pi_k)}
    (column \code{.response} holds \eqn{m_c / n_c}) and the variance is the
    two-phase one (Särndal, Swensson and Wretman 1992, Result 9.3.1 and
    Section 15.6), the sum of
    \itemize{
      \item the sampling phase, Sen--Yates--Grundy over the respondent
        pairs of each stratum, each pair divided by its probability of
        answering together, \eqn{m_c (m_c - 1) / (n_c (n_c - 1))} within a
        class and \eqn{m_c m_d / (n_c n_d)} across classes; and
      \item the response phase, \eqn{\sum_c n_c^2 (1 - m_c / n_c)
        s_c^2 / m_c}{sum_c n_c^2 (1 - m_c / n_c) s_c^2 / m_c}, \eqn{s_c^2}
        the variance of \eqn{y / \pi} among the class's respondents.
    }
    \pkg{survey}'s own \code{twophase()} does not take joint
    probabilities in its first phase; this is the same estimator (the
    same weights) with the Sen--Yates--Grundy form in that phase,
    passed to \pkg{survey} as one sparse quadratic form (\code{ppscov(Q,
    weighted = TRUE)}, \code{variance = "HT"}). It is unbiased when, given
    the sample, every unit of a class is equally likely to answer. It needs
    the exact joint probabilities (\code{variance = "brewer"} is refused);
    a class with no respondent, or one respondent among several sampled
    units, is refused by name: merge it with a neighbouring class.
  }

  \pkg{survey} computes the variance as the difference of two sums. For a
  variable whose \eqn{y_k / \pi_k} is the same for every selected unit of
  each stratum, such as the size measure itself, the estimate is exactly
  0 and the difference is a rounding error: the standard error comes out
  as a tiny number, or as \code{NaN} with a warning from \code{sqrt}.
}
\value{
  A \pkg{survey} design object, of class \code{"tovrek_svydesign"} in
  front of \pkg{survey}'s (\code{"pps"} for the exact variance,
  \code{"survey.design2"} for Brewer's), whose variables are the columns
  of \code{sample} (and of \code{data}); with nonresponse, the
  respondents' rows only. Its \code{tovrek} element says which variance it
  carries, and printing it shows that.
}
\section{Errors}{
  Every refusal comes before any work, names the column, stratum or class
  at fault in a field of the condition, and leaves the random number
  generator untouched.
  \describe{
    \item{\code{tovrek_error_package}}{the \pkg{survey} package is not
      installed.}
    \item{\code{tovrek_error_sample}}{\code{sample} is not a result of
      \code{select_sample} with its design, has lost or gained rows, or
      has fewer than two units.}
    \item{\code{tovrek_error_edited}}{\code{.pi}, \code{.weight},
      \code{.stratum} or \code{.certain} differ from the design
      (\code{column}, \code{row}).}
    \item{\code{tovrek_error_lonely}}{a stratum with one unit drawn
      without certainty and \code{survey.lonely.psu} \code{"fail"}
      (\code{stratum}).}
    \item{\code{tovrek_error_option}}{\code{survey.lonely.psu} is none of
      \pkg{survey}'s choices.}
    \item{\code{tovrek_error_variance}}{\code{variance} is not one of the
      choices, or is \code{"brewer"} with nonrespondents.}
    \item{\code{tovrek_error_column}}{\code{respondents}, a key column or
      a column of \code{data} is missing, not logical, has missing values
      or clashes with a column of the sample (\code{column}).}
    \item{\code{tovrek_error_classes}}{a response class with no
      respondent or a single one (\code{class}), a class column with
      missing values, or \code{classes} without \code{respondents}.}
    \item{\code{tovrek_error_data}}{\code{data} is not a data frame, comes
      without \code{by}, has rows whose key is not in the sample
      (\code{rows}: how many) or repeats a key.}
    \item{\code{tovrek_error_replicate}}{\code{sample} holds several
      samples (\code{select_sample(reps = )}) and \code{replicate} is not
      given: a design is of one of them.}
    \item{\code{tovrek_error_argument}}{\code{replicate} is not one of the
      samples' numbers.}
  }
}
\references{
  Särndal, C.-E., Swensson, B. and Wretman, J. (1992). \emph{Model
  Assisted Survey Sampling}. Springer. Result 9.3.1 (two-phase variance)
  and Section 15.6 (response homogeneity groups).

  Brewer, K. R. W. (2002). \emph{Combined Survey Sampling Inference}.
  Arnold.
}
\seealso{\code{\link{select_sample}}, \code{\link{joint_inclusion_probabilities}}}
\examples{
set.seed(1)
frame <- data.frame(
  id = 1:600,
  region = rep(c("north", "south", "west"), c(300, 200, 100)),
  employees = c(round(rlnorm(597, 2.5, 1)) + 1, 5000, 8000, 3000)
)
frame$turnover <- frame$employees * rgamma(600, 20, 0.2)

s <- select_sample(frame, size = c(north = 20, south = 15, west = 10),
                   prob = ~ employees, strata = ~ region)
if (requireNamespace("survey", quietly = TRUE)) {
  des <- as_svydesign(s)
  print(des)
  print(survey::svytotal(~ turnover, des))
  print(survey::svyby(~ turnover, ~ region, des, survey::svytotal))
  sum(frame$turnover)  # the true total

  # Nonresponse: the answers come back for some units only.
  answered <- s$id[runif(nrow(s)) < 0.8]
  collected <- data.frame(id = answered,
                          reported = frame$turnover[answered])
  nr <- as_svydesign(s, data = collected, by = "id")
  print(survey::svytotal(~ reported, nr))

  # Known totals: calibrate the design rather than edit its weights.
  cal <- survey::calibrate(des, ~ region,
                           population = c(`(Intercept)` = 600,
                                          regionsouth = 200, regionwest = 100))
  print(survey::svytotal(~ turnover, cal))
}
}
\keyword{survey}
