#' Fast exact sampling without replacement: equal probabilities and Sampford's method
#'
#' @description
#' \pkg{tovrek} draws samples of distinct units from a finite population:
#' simple random samples, and unequal probability (\eqn{\pi}ps) samples by
#' Sampford's rejective method, under which every unit enters the sample
#' with exactly its prescribed probability. It is meant for survey
#' statisticians and for simulation studies that draw many replicate
#' samples, from a bare vector or from a stratified sampling frame, with
#' the allocation of the sample to strata and the design for estimation.
#'
#' @details
#' The exported functions:
#' \describe{
#' \item{[`draw_sample`]}{draws a sample of unit numbers, with
#' equal probabilities or by Sampford's method.}
#' \item{[`inclusion_probabilities`],
#' [`joint_inclusion_probabilities`]}{give the design's first
#' and second order inclusion probabilities, for design-based estimation
#' (for instance with `survey::svydesign` and
#' `survey::ppsmat`).}
#' \item{[`allocate`]}{shares a total sample size among strata:
#' proportional, Neyman, optimal under costs or equal, within minimum
#' and maximum sizes, rounded to add up exactly, with the certainty
#' units counted.}
#' \item{[`select_sample`]}{selects from a sampling frame (a
#' data frame), within strata, by sizes, an allocation or a rate, with
#' certainty and take-all units, and returns the selected rows or the
#' whole frame with their probabilities and weights.}
#' \item{[`select_within`]}{draws the second stage of a two-stage
#' sample: units within the primary units of a sample, from a listing,
#' by simple random sampling or Sampford's method.}
#' \item{[`as_svydesign`]}{turns a selection into a
#' \pkg{survey} design with the exact joint inclusion probabilities of
#' the selected pairs.}
#' \item{[`as_svrepdesign`]}{turns it into a \pkg{survey} replicate-weight
#' design (\pkg{svrep}'s generalized bootstrap of the exact variance), which
#' also takes `postStratify()`, `rake()` and design effects.}
#' \item{[`replicate_totals`]}{gives the Horvitz--Thompson
#' totals of every replicate of `select_sample(reps = )` at once.}
#' }
#' All randomness comes from R's own uniform generator: draws follow
#' [`set.seed`], every [`RNGkind`], and parallel streams
#' such as `"L'Ecuyer-CMRG"` with `parallel::mclapply`. Long draws
#' can be interrupted, and a call that fails leaves the generator state as
#' it was.
#'
#' @section Errors:
#' Every error raised by the package's functions has class
#' `"tovrek_error"` and a subclass for its kind, and carries the call
#' the user made, so that it can be caught by class:
#' \tabular{ll}{
#' `tovrek_error_argument` \tab an argument left out, or of the wrong type or length (a vector as `n`, a data frame as `prob`), or a fractional `n` or `size` \cr
#' `tovrek_error_population` \tab `n` is NA, below 1 or above `.Machine$integer.max` \cr
#' `tovrek_error_sample_size` \tab `size` is NA or negative \cr
#' `tovrek_error_size_too_large` \tab `size` is larger than the population \cr
#' `tovrek_error_prob_length` \tab `length(prob)` differs from `n` \cr
#' `tovrek_error_prob_missing` \tab a measure is NA, NaN or infinite \cr
#' `tovrek_error_prob_negative` \tab a measure is negative \cr
#' `tovrek_error_prob_insufficient` \tab fewer positive measures than `size` \cr
#' `tovrek_error_certainty` \tab a unit with \eqn{size \cdot p_i \ge 1}{size * p_i >= 1}: a certainty unit \cr
#' `tovrek_error_units` \tab bad `units` for [`joint_inclusion_probabilities`] \cr
#' `tovrek_error_frame` \tab `frame` of [`select_sample`] is not a data frame, or has no rows \cr
#' `tovrek_error_column` \tab a column named in `prob` or `strata` is missing, or its measures are NA or negative \cr
#' `tovrek_error_strata` \tab strata that cannot be used (NA, or not of the frame's length) \cr
#' `tovrek_error_size` \tab stratum sizes that are missing, larger than their stratum, or beyond its positive measures \cr
#' `tovrek_error_allocation` \tab an allocation of [`allocate`] that no sizes can meet \cr
#' `tovrek_error_target` \tab a precision target of [`allocate`] that no allocation reaches (fields `variable`, `stratum`, `domain`, `reachable`) \cr
#' `tovrek_error_key` \tab a table in a database without `key`, or a key that is missing, repeated or not a column \cr
#' `tovrek_error_connection` \tab the connection to the table's database is closed or was lost \cr
#' `tovrek_error_database` \tab the database refused a query, or the table changed during the call \cr
#' `tovrek_error_sample` \tab [`as_svydesign`] given something other than a selection \cr
#' `tovrek_error_replicate` \tab [`as_svydesign`] given several replicate samples without \code{replicate =} \cr
#' `tovrek_error_package` \tab a suggested package (\pkg{survey}, \pkg{svrep}) is not installed \cr
#' `tovrek_error_edited` \tab [`as_svydesign`] given a selection whose `.unit` or design columns were changed \cr
#' `tovrek_error_variance` \tab `variance` of [`as_svydesign`] is not one of its names, or not available with nonrespondents \cr
#' `tovrek_error_lonely` \tab a stratum with a single unit drawn without certainty, under a `survey.lonely.psu` that cannot treat it \cr
#' `tovrek_error_option` \tab `getOption("survey.lonely.psu")` is not one of the survey package's names \cr
#' `tovrek_error_data` \tab collected values (`data`, `by` of [`as_svydesign`]) that do not match the sample's rows by their key \cr
#' `tovrek_error_classes` \tab response classes that cannot be used (not labels, missing, without respondents, or without `respondents`) \cr
#' `tovrek_error_design` \tab \pkg{survey}'s `as.svrepdesign()` given the exact design: [`as_svrepdesign`] makes its replicates \cr
#' }
#' Warnings of [`select_sample`] are of class
#' `"tovrek_warning"`: `tovrek_warning_excluded` (rows left out
#' for a missing size measure) and `tovrek_warning_empty_stratum` (a
#' stratum of size 0); [`allocate`] warns with
#' `tovrek_warning_lonely_stratum` of a stratum allocated a single unit
#' besides its certainty units, and with `tovrek_warning_excluded` of rows
#' left out. [`select_within`] reports a primary unit taken whole by a
#' message of class `tovrek_message_whole`.
#'
#' @examples
#' set.seed(2024)
#' draw_sample(1e6, 5)                       # 5 of a million, equal chances
#' draw_sample(size = 2, prob = c(1, 2, 3, 2))
#'
#' ## Errors can be caught by class
#' tryCatch(draw_sample(size = 2, prob = c(1, 1)),
#'          tovrek_error_certainty = function(e) "a certainty unit")
#'
#' ## Replicate samples for a simulation study, reproducible in parallel
#' RNGkind("L'Ecuyer-CMRG")
#' set.seed(1)
#' reps <- parallel::mclapply(1:4, function(r) draw_sample(size = 3, prob = 1:10),
#'                            mc.cores = 1, mc.set.seed = TRUE)
#' RNGkind("default")
#'
#' @keywords package
#' @useDynLib tovrek, tovdraw_symbol = tovdraw
#' @importFrom stats dnorm runif
"_PACKAGE"
