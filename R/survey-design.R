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

#' The survey design of a selected sample, with exact joint probabilities
#'
#' @description
#' Turns a sample from [`select_sample`] into a design object of
#' the \pkg{survey} package, with its strata, the inclusion probability of
#' each unit and the variance of its design: Sen--Yates--Grundy with the
#' exact joint inclusion probabilities of the selected pairs, or
#' \pkg{survey}'s Brewer approximation for large strata. Nonrespondents are
#' kept in the sample and the weights of the respondents adjusted within
#' response classes, with a two-phase variance; collected values can be
#' joined onto the sample by a key. Most functions of \pkg{survey} work on
#' the result (`svytotal`, `svymean`, `svyby`, `calibrate`, `svyglm`,
#' ...); `postStratify`, `rake`, `as.svrepdesign` and design effects do
#' not on the exact design, and [`as_svrepdesign`] gives the replicate
#' design that takes them (see \sQuote{What survey does with it}).
#'
#' @param sample a sample from [`select_sample`], with every row
#'   it had, nonrespondents too; variables may have been added
#'   (`sample$y <- ...`) and columns selected as long as `.unit`
#'   stays.
#' @param variance `"exact"`: Sen--Yates--Grundy with the exact joint
#'   inclusion probabilities; `"brewer"`: \pkg{survey}'s Brewer
#'   approximation (`pps = "brewer"`); `"auto"`, the default: exact
#'   while no stratum has more than 2,000 units drawn without certainty,
#'   Brewer beyond, with a message.
#' @param respondents `NULL` (every unit answered), or the logical
#'   column of `sample` that is `TRUE` for the units that answered:
#'   its name, or a one-sided formula such as `~ answered`; or a
#'   logical vector with one value per row of `sample`.
#' @param classes the response classes, within which the respondents'
#'   weights are adjusted: a column name or a one-sided formula (`~ a +
#'   b` crosses `a` and `b`). By default the strata.
#' @param data a data frame of collected values, one row per responding
#'   unit, joined onto `sample` by `by`. Sample rows with no row
#'   in `data` are the nonrespondents.
#' @param by the names of the key columns that `data` shares with
#'   `sample`.
#' @param replicate for a result of `select_sample(reps = )`, which of
#'   its samples to take, a number from 1 to `reps`; leave it out (or
#'   give 1) for a single sample.
#'
#' @details
#' Needs the \pkg{survey} package.
#'
#' \subsection{Exact variance}{
#' The design is `survey::svydesign(ids = ~1, strata = ~.stratum,
#' probs = ~.pi, pps = survey::ppscov(D, weighted = TRUE), variance =
#' "YG")`, where \eqn{D_{kl} = 1 - \pi_k \pi_l / \pi_{kl}} for the pairs of
#' units of one stratum drawn without certainty, and 0 for every other
#' pair: across strata \eqn{\pi_{kl} = \pi_k \pi_l} (the strata are drawn
#' independently) and a unit taken with certainty has \eqn{\pi_{kl} =
#' \pi_l}. Within a stratum drawn with size measures, \eqn{\pi_{kl}} are
#' the exact joint probabilities of Sampford's design of the stratum's
#' units left after the certainty ones, from
#' \code{\link{joint_inclusion_probabilities}(units = )} for the selected
#' units only; under equal probabilities \eqn{\pi_{kl} = n (n - 1) / (N (N - 1))} over the units drawn without certainty. The estimated variance of
#' the total of \eqn{y} is
#' \deqn{\sum_h \sum_{k < l \in s_h} \frac{\pi_k \pi_l - \pi_{kl}}{\pi_{kl}}
#' \left(\frac{y_k}{\pi_k} - \frac{y_l}{\pi_l}\right)^2.}{
#' sum over strata and pairs k < l of the stratum's sample of (pi_k pi_l - pi_kl) / pi_kl (y_k / pi_k - y_l / pi_l)^2.}
#' Every term is kept (\pkg{survey}'s `ppsmat()` drops those below its
#' tolerance, which in large strata are most of them).
#'
#' \pkg{survey} takes a sparse matrix (package \pkg{Matrix}) for `D`
#' through `ppscov()` without making it dense (`ppsmat()` takes
#' only a dense matrix of \eqn{\pi_{kl}} and works on dense copies of
#' it), so the matrix holds only the pairs within strata, the upper
#' triangle of each stratum's block of a symmetric sparse matrix, about
#' \eqn{\sum_h n_h^2 / 2}{sum_h n_h^2 / 2} numbers (dense when the blocks
#' fill most of the \eqn{n \times n}{n x n} matrix, as with one stratum).
#' The joint kernel writes \eqn{1 - \pi_k \pi_l / \pi_{kl}} straight into
#' each block, so no second matrix of a block's size is made. Time and
#' memory follow the strata: measured by `bench/bench-survey.R` on a
#' shared machine, a sample of 10 strata of 1,000 from a frame of
#' \eqn{10^6} takes about 3 s (2.8 to 4.5 s from run to run) and 190 MB
#' beyond the sample, most of the time the joint probabilities'; one
#' stratum of \eqn{n = 10^4} of \eqn{10^5} takes 14 to 18 s and 1.4 GB
#' beyond the sample (the matrix itself is \eqn{8 n^2} bytes, 0.8 GB). The Brewer
#' approximation takes 0.2 s for \eqn{n = 10^4} and 0.4 s for \eqn{2 \times
#' 10^4}{2 x 10^4}, with no memory to speak of, and its standard errors
#' were within \eqn{3 \times 10^{-4}}{3e-4} (relative) of the exact ones.
#' `svyby()` and `subset()` keep the matrix as it is.
#' }
#'
#' \subsection{Brewer's approximation}{
#' `variance = "brewer"` is `survey::svydesign(ids = ~1, strata
#' = , fpc = ~.pi, pps = "brewer")`, the units taken with certainty set
#' apart in a stratum of their own, taken whole, so that they add no
#' variance and do not shift the centre of their stratum. Its cost is
#' linear in \eqn{n}. The design printed says which variance it carries.
#' }
#'
#' \subsection{Strata with one unit to vary}{
#' A stratum with a single unit drawn without certainty has no pair to
#' estimate its variance from. As for \pkg{survey}'s own designs,
#' `getOption("survey.lonely.psu")` decides: `"fail"` (the
#' default) refuses the sample with an error naming the stratum;
#' `"certainty"` and `"remove"` give the stratum no variance;
#' `"average"` gives it the mean contribution of the other strata,
#' counted as \pkg{survey} counts them on the same design: every stratum
#' with units drawn without certainty, every stratum taken whole (a
#' take-all stratum is a stratum with no variance, as in \pkg{survey}'s
#' stratified design with `fpc`), and the certainty units of the other
#' strata as one more (the stratum of their own they get in the Brewer
#' design);
#' `"adjust"` gives the unit \eqn{(1 - \pi_k)(y_k / \pi_k -
#' \bar{x})^2}, \eqn{\bar{x}} the mean of \eqn{y / \pi} over the sample,
#' which makes the matrix dense. With nonrespondents a stratum is lonely
#' by its sample, not by its respondents, and `"adjust"` is refused.
#' For the exact variance the option is read when the design is built;
#' with `variance = "brewer"`, \pkg{survey} applies it itself when
#' estimating.
#' }
#'
#' \subsection{Weights edited or calibrated}{
#' The weights come from the design, never from the columns `.pi` or
#' `.weight`, so a sample whose `.pi`, `.weight`,
#' `.stratum` or `.certain` has been changed is refused. To
#' adjust the weights to known population totals, calibrate the design:
#' `survey::calibrate(as_svydesign(sample), ~ region, population =
#' totals)`, which also adjusts the variance (`postStratify()` is
#' `calibrate()` with the cells as a factor: `calibrate(des, ~ cell,
#' population = )`); for nonresponse use `respondents`.
#' }
#'
#' \subsection{What survey does with it}{
#' On the exact design (class `"pps"`), measured with \pkg{survey} 4.5:
#' `svytotal`, `svymean`, `svyratio`, `svyvar`, `svyby`, `subset`,
#' `svyquantile`, `svyglm`, `svytable`, `svyciprop` and `calibrate` work,
#' with the exact variance. These do not, and have another route:
#' \itemize{
#' \item `postStratify()` and `rake()` stop (\dQuote{postStratify not yet
#' implemented for these pps designs}): use `calibrate()` with the same
#' margins, or post-stratify the replicate design of [`as_svrepdesign`].
#' \item `as.svrepdesign()` has no replicates for \pkg{survey}'s pps
#' designs (it stopped on \dQuote{incorrect number of dimensions} for every
#' `type`; it now stops with a `tovrek_error_design` that says so): use
#' [`as_svrepdesign`], whose replicates reproduce the exact variance in
#' expectation.
#' \item `deff = TRUE` returns a number, but not the design effect:
#' \pkg{survey}'s arithmetic of the simple random sampling variance is not
#' that of a pps design with a given matrix: for the total of `api00`
#' in 200 schools of apipop drawn by enrolment in three strata it gave
#' 0.058, where the same sample's Brewer design gave 11.9 and
#' [`as_svrepdesign`]'s 12.4 (500 replicates). Take design effects from
#' [`as_svrepdesign`]'s design, or from `variance = "brewer"`.
#' \item `trimWeights()` has no method for it.
#' }
#' With `variance = "brewer"` the design is \pkg{survey}'s own:
#' `postStratify()`, `rake()`, `trimWeights()` and design effects work on
#' it, and `as.svrepdesign()` with `type = "subbootstrap"` or
#' `"mrbbootstrap"` (not `"bootstrap"`, `"JK1"` or `"JKn"`, which
#' \pkg{survey} refuses for unequal probabilities).
#' }
#'
#' \subsection{Nonresponse}{
#' Keep every sampled row and mark who answered with `respondents`,
#' or pass the collected values as `data` with the key `by`. The
#' design is of the respondents. Within each response class \eqn{c}, of
#' \eqn{n_c} sampled units of which \eqn{m_c} answered, the respondents are
#' taken as a simple random sample of the sampled units (response
#' homogeneity groups): a respondent's weight is \eqn{n_c / (m_c \pi_k)}
#' (column `.response` holds \eqn{m_c / n_c}) and the variance is the
#' two-phase one (Särndal, Swensson and Wretman 1992, Result 9.3.1 and
#' Section 15.6), the sum of
#' \itemize{
#' \item the sampling phase, Sen--Yates--Grundy over the respondent
#' pairs of each stratum, each pair divided by its probability of
#' answering together, \eqn{m_c (m_c - 1) / (n_c (n_c - 1))} within a
#' class and \eqn{m_c m_d / (n_c n_d)} across classes; and
#' \item the response phase, \eqn{\sum_c n_c^2 (1 - m_c / n_c)
#' s_c^2 / m_c}{sum_c n_c^2 (1 - m_c / n_c) s_c^2 / m_c}, \eqn{s_c^2}
#' the variance of \eqn{y / \pi} among the class's respondents.
#' }
#' \pkg{survey}'s own `twophase()` does not take joint
#' probabilities in its first phase; this is the same estimator (the
#' same weights) with the Sen--Yates--Grundy form in that phase,
#' passed to \pkg{survey} as one sparse quadratic form (`ppscov(Q,
#' weighted = TRUE)`, `variance = "HT"`). It is unbiased when, given
#' the sample, every unit of a class is equally likely to answer. It needs
#' the exact joint probabilities (`variance = "brewer"` is refused);
#' a class with no respondent, or one respondent among several sampled
#' units, is refused by name: merge it with a neighbouring class.
#'
#' Units taken with certainty answer for themselves only: the response
#' classes are the given classes crossed with certainty, so a certainty
#' unit that answered keeps weight 1 when every certainty unit of its class
#' answered, and the weight of one that did not goes to the certainty
#' units of its class alone (class \dQuote{\emph{c} (certainty units)}).
#' A take-all unit is not a draw from its class: pooled with the sampled
#' units, the response of small units would weigh a giant up (a certainty
#' unit that answered would get weight 1.667 in a class where 4 of 4
#' certainty units answered and the small units answered 60%), and a
#' giant that is always followed up would lower the weights of the small
#' units that stand for their nonrespondents. Measured by
#' `bench/coverage-certainty.R` (4,000 samples each, the certainty units
#' always answering, the others with a probability set by their class):
#' on apipop (\pkg{survey}'s `api`; 260 of 6,157 schools by enrolment in
#' three strata, the 45 of 2,500 pupils or more taken whole, classes school
#' type by `awards`) the total came out 0.015% off (Monte Carlo error
#' 0.015%), the 95% intervals covered 94.3% (\eqn{\pm}{+-} 0.4%; 94.7%
#' without nonresponse), the mean estimated variance 0.97 of the Monte
#' Carlo one; the classes pooled with the certainty units gave a total
#' 3.9% too low. On MU284 (\pkg{sampling}; 40 of 284 municipalities by
#' population, Stockholm, Göteborg and Malmö taken with certainty, 24% of
#' the total, two classes): 0.07% off (\eqn{\pm}{+-} 0.03%), coverage
#' 93.9%, as without nonresponse (the design's own, a skewed population
#' of 40 units), variance ratio 0.99; pooled, 4.9% too high. A
#' certainty-only class with no respondent is refused: impute its values
#' (and mark them as respondents), or give coarser classes.
#'
#' No adjustment within classes corrects a response that depends on
#' \eqn{y} itself within a class (larger businesses answering less, say):
#' the estimate is then biased whatever the classes, and the variance does
#' not show it. Choose classes within which response does not depend on
#' what is measured, and follow up the units that weigh most.
#' }
#'
#' \pkg{survey} computes the variance as the difference of two sums. For a
#' variable whose \eqn{y_k / \pi_k} is the same for every selected unit of
#' each stratum, such as the size measure itself, the estimate is exactly
#' 0 and the difference is a rounding error: the standard error comes out
#' as a tiny number, or as `NaN` with a warning from `sqrt`.
#'
#' @return
#' A \pkg{survey} design object, of class `"tovrek_svydesign"` in
#' front of \pkg{survey}'s (`"pps"` for the exact variance,
#' `"survey.design2"` for Brewer's), whose variables are the columns
#' of `sample` (and of `data`); with nonresponse, the
#' respondents' rows only. Its `tovrek` element says which variance it
#' carries, and printing it shows that.
#'
#' @section Errors:
#' Every refusal comes before any work, names the column, stratum or class
#' at fault in a field of the condition, and leaves the random number
#' generator untouched.
#' \describe{
#' \item{`tovrek_error_package`}{the \pkg{survey} package is not
#' installed.}
#' \item{`tovrek_error_sample`}{`sample` is not a result of
#' `select_sample` with its design, has lost or gained rows, or
#' has fewer than two units.}
#' \item{`tovrek_error_edited`}{`.pi`, `.weight`,
#' `.stratum` or `.certain` differ from the design
#' (`column`, `row`).}
#' \item{`tovrek_error_lonely`}{a stratum with one unit drawn
#' without certainty and `survey.lonely.psu` `"fail"`
#' (`stratum`).}
#' \item{`tovrek_error_option`}{`survey.lonely.psu` is none of
#' \pkg{survey}'s choices.}
#' \item{`tovrek_error_variance`}{`variance` is not one of the
#' choices, or is `"brewer"` with nonrespondents.}
#' \item{`tovrek_error_column`}{`respondents`, a key column or
#' a column of `data` is missing, not logical, has missing values
#' or clashes with a column of the sample (`column`).}
#' \item{`tovrek_error_classes`}{a response class with no
#' respondent or a single one (`class`, which for the certainty units of
#' class \emph{c} is \dQuote{\emph{c} (certainty units)}), a class column with
#' missing values, or `classes` without `respondents`.}
#' \item{`tovrek_error_data`}{`data` is not a data frame, comes
#' without `by`, has rows whose key is not in the sample
#' (`rows`: how many) or repeats a key.}
#' \item{`tovrek_error_replicate`}{`sample` holds several
#' samples (`select_sample(reps = )`) and `replicate` is not
#' given: a design is of one of them.}
#' \item{`tovrek_error_argument`}{`replicate` is not one of the
#' samples' numbers.}
#' }
#'
#' @references
#' Särndal, C.-E., Swensson, B. and Wretman, J. (1992). *Model
#' Assisted Survey Sampling*. Springer. Result 9.3.1 (two-phase variance)
#' and Section 15.6 (response homogeneity groups).
#'
#' Brewer, K. R. W. (2002). *Combined Survey Sampling Inference*.
#' Arnold.
#'
#' @seealso
#' [`select_sample`], [`joint_inclusion_probabilities`], [`as_svrepdesign`] for
#' the replicate-weight design of the same sample
#'
#' @examples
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
#' if (requireNamespace("survey", quietly = TRUE)) {
#'   des <- as_svydesign(s)
#'   print(des)
#'   print(survey::svytotal(~ turnover, des))
#'   print(survey::svyby(~ turnover, ~ region, des, survey::svytotal))
#'   sum(frame$turnover)  # the true total
#'
#'   # Nonresponse: the answers come back for some units only.
#'   # (the units taken with certainty are followed up until they answer)
#'   answered <- s$id[runif(nrow(s)) < 0.8 | s$.certain]
#'   collected <- data.frame(id = answered,
#'                           reported = frame$turnover[answered])
#'   nr <- as_svydesign(s, data = collected, by = "id")
#'   print(survey::svytotal(~ reported, nr))
#'
#'   # Known totals: calibrate the design rather than edit its weights.
#'   cal <- survey::calibrate(des, ~ region,
#'                            population = c(`(Intercept)` = 600,
#'                                           regionsouth = 200, regionwest = 100))
#'   print(survey::svytotal(~ turnover, cal))
#' }
#'
#' @keywords survey
#' @export
as_svydesign <- function(sample, variance = c("auto", "exact", "brewer"),
                         respondents = NULL, classes = NULL, data = NULL, by = NULL,
                         replicate = NULL) {
  call <- sys.call()
  sample <- pick_replicate(sample, replicate, call)
  if (!requireNamespace("survey", quietly = TRUE))
    tovrek_error("package", paste0("as_svydesign() needs the survey package; ",
                                   "install it with install.packages(\"survey\")"), call)
  variance <- checked_variance(variance, call)
  # A two-stage sample from select_within() has its own design (R/survey-twostage.R).
  if (is_twostage(sample))
    return(as_twostage_svydesign(sample, variance, respondents, classes, data, by, call))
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
  validate_edits(sample, d, call)
  if (length(unit) < 2)
    tovrek_error("sample", "a design for variance estimation needs at least two units", call)

  got <- collected_response(design_rows(sample, d, unit), respondents, classes, data, by, call)
  rows <- got$rows
  answered <- got$answered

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

checked_variance <- function(variance, call) {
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
  du <- design_units(d, unit)
  rows$.stratum <- factor(d$levels[du$code], levels = d$levels)
  rows$.pi <- du$pi
  rows$.weight <- 1 / rows$.pi
  rows$.certain <- du$certain
  rows
}

# The design's own columns must be as drawn: the variance is computed from
# the design, so an edited weight would be silently ignored.
validate_edits <- function(sample, d, call) {
  unit <- sample$.unit
  du <- design_units(d, unit)
  pik <- du$pi
  # The columns that place a unit first: with .unit changed they differ too.
  ref <- list(.stratum = d$levels[du$code], .certain = du$certain, .pi = pik,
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

#' @export
print.tovrek_svydesign <- function(x, ...) {
  v <- x$tovrek
  cat(sprintf("tovrek design: %s\n", v$label))
  print_respondents(v)
  NextMethod()
}

# The respondents' line of a design with nonrespondents (v: its tovrek
# figures), nothing for a design of the whole sample.
print_respondents <- function(v) {
  if (!is.null(v$respondents))
    cat(sprintf("%s respondents of %s sampled units, weights adjusted within %d response class%s\n",
                format(v$respondents, big.mark = ","), format(v$sampled, big.mark = ","),
                v$classes, if (v$classes == 1) "" else "es"))
}
