# A replicate-weight design of a selected sample: the generalized bootstrap
# of Beaumont and Patak (2012) drawn from the exact design's own quadratic
# form (svrep::make_gen_boot_factors), block by block, or svrep's
# Rao-Wu-Yue-Beaumont bootstrap for large blocks. Replicate designs take
# what survey's pps designs do not: postStratify(), rake(), deff.

# The largest block of units tied by their pairs (a stratum's units drawn
# without certainty; strata joined by response classes or by "adjust") for
# which variance = "auto" draws from the exact quadratic form. Measured by
# bench/bench-svrep.R: as_svrepdesign() with 500 replicates of one stratum
# of 1,000, 2,000, 3,000 units took 1.5, 9.8, 36 s, nearly all of it
# svrep's normal draw (an eigen decomposition of the block, cubic); 1,000
# keeps a block within 2 s, as as_svydesign's limit does its design.
replicate_limit <- 1000L

#' A replicate-weight design of a selected sample
#'
#' @description
#' Turns a sample from [`select_sample`] into a replicate-weight design of
#' the \pkg{survey} package (`svyrep.design`), whose replicates reproduce
#' the sample's exact Sen--Yates--Grundy variance in expectation: the
#' generalized bootstrap of Beaumont and Patak (2012), drawn by
#' \pkg{svrep} from the quadratic form of the exact design of
#' [`as_svydesign`]. Unlike the exact \pkg{survey} design, a replicate
#' design takes `survey::postStratify()`, `rake()` and design effects,
#' besides `calibrate()`, `svyquantile()`, `svyglm()` and `svyby()`;
#' `srvyr::as_survey()` takes it too.
#'
#' @inheritParams as_svydesign
#' @param replicates the number of replicate weights, 2 or more; the
#'   relative standard error of a replicate variance is about
#'   \eqn{\sqrt{2 / R}}{sqrt(2 / R)} (6% for 500).
#' @param variance `"exact"`: replicates from the exact quadratic form;
#'   `"approximate"`: \pkg{svrep}'s Rao--Wu--Yue--Beaumont bootstrap, whose
#'   cost is linear in the sample; `"auto"`, the default: exact while no
#'   block of tied units has more than 1,000 units, approximate beyond,
#'   with a message.
#'
#' @details
#' Needs the \pkg{survey} and \pkg{svrep} packages.
#'
#' \subsection{Exact replicates}{
#' The variance of the exact design ([`as_svydesign`]`(variance =
#' "exact")`) is a quadratic form \eqn{\hat{y}' \Sigma \hat{y}}{yhat' Sigma
#' yhat} in the weighted values \eqn{\hat{y}_k = y_k / \pi_k}{yhat_k = y_k /
#' pi_k}: Sen--Yates--Grundy in the pairs of each stratum, and with
#' nonrespondents the two-phase form of that help page. The generalized
#' bootstrap draws adjustment factors \eqn{a = 1 + \epsilon}, \eqn{\epsilon
#' \sim N(0, \Sigma)}{epsilon ~ N(0, Sigma)}, so that the replicate
#' variance \eqn{\frac{1}{R} \sum_r (\hat{t}_r - \hat{t})^2}{1/R sum_r (t_r
#' - t)^2} of a total has expectation \eqn{\hat{y}' \Sigma \hat{y}}{yhat'
#' Sigma yhat}, the exact estimate, for every variable. \eqn{\Sigma} is
#' block-diagonal: units of different strata share no pair, so the factors
#' are drawn block by block (`svrep::make_gen_boot_factors()` on each),
#' the cost of a block growing as the cube of its size, not the sample's.
#' A unit taken with certainty has no variance: its factor is 1 in every
#' replicate (with nonrespondents among the certainty units of its class,
#' their response phase varies it). When a factor would fall below 0.01 all
#' are shrunk towards 1 by a common \eqn{\tau} and the scale multiplied by
#' \eqn{\tau^2} (\pkg{svrep}'s `tau = "auto"`), which leaves the variance as
#' it is. The design is `svrepdesign(type = "other", mse = TRUE)`.
#' Strata with a single unit to vary follow
#' `getOption("survey.lonely.psu")` as in [`as_svydesign`].
#' }
#'
#' \subsection{Approximate replicates}{
#' A block of more than 1,000 units switches `variance = "auto"` to
#' \pkg{svrep}'s Rao--Wu--Yue--Beaumont bootstrap
#' (`svrep::make_rwyb_bootstrap_weights()`, without-replacement sampling
#' with the units' \eqn{\pi_k}, Beaumont and Émond 2022), with a message:
#' the exact route's cost is svrep's normal draw, an eigen decomposition of
#' each block, which grows as the cube of its size (measured by
#' `bench/bench-svrep.R` with 500 replicates, design and `svytotal()`:
#' 1.5, 9.8 and 36 s for one stratum of 1,000, 2,000 and 3,000 units,
#' against 0.3, 0.65 and 1.1 s approximate; ten strata of 1,000 from a
#' frame of \eqn{10^6}: 13.5 s and 310 MB beyond the sample exact, 2.2 s
#' and 150 MB approximate, and \pkg{svrep}'s own Rao--Wu--Yue--Beaumont
#' bootstrap of \pkg{survey}'s Brewer design 1.8 s and 115 MB; its
#' generalized bootstrap of the Brewer design, one matrix for the whole
#' sample, took 2.3 s for one stratum of 1,000 and 13 s, 400 MB for
#' 2,000). It needs no joint probability: its variance is a
#' Hájek-type approximation, as survey's Brewer approximation is (over 40
#' replicate designs of one sample, its variance was 1.000 \eqn{\pm}{+-}
#' 0.008 of the exact one; the exact replicates' 0.998 \eqn{\pm}{+-}
#' 0.009). The certainty units keep factor 1. With nonrespondents the
#' weights are adjusted within the response classes again in every
#' replicate (the class's replicate counts of sampled units and of
#' respondents give its \eqn{n_c / m_c}), the adjustment redone replicate
#' by replicate as `svrep::redistribute_weights()` does it; the certainty
#' units, with no sampling phase to redo, get a bootstrap of their response
#' phase alone, a simple random sample of respondents within their class.
#' This carries most of the response phase, not all: with classes across
#' strata and 80% response its variance was 0.944 \eqn{\pm}{+-} 0.009 of
#' the exact two-phase one (the exact replicates' 0.993 \eqn{\pm}{+-}
#' 0.010). A lonely stratum gets no variance (`"certainty"`, `"remove"`)
#' or the mean of the others (`"average"`); `"adjust"` is refused here.
#' }
#'
#' \subsection{Nonresponse}{
#' `respondents`, `classes`, `data` and `by` are those of
#' [`as_svydesign`], with the same response classes (the given classes
#' crossed with certainty) and weights; the replicate design is of the
#' respondents.
#' }
#'
#' Under `set.seed()` the replicates are reproducible; a refused call
#' leaves the random number generator untouched.
#'
#' @return A \pkg{survey} replicate design, of class `"svyrep.design"`
#'   (with `"tovrek_svrepdesign"` in front, for printing), whose variables
#'   are those of [`as_svydesign`]'s design; its `tovrek` element says which
#'   replicates it carries.
#'
#' @section Errors:
#' The errors of [`as_svydesign`], and
#' \describe{
#' \item{`tovrek_error_package`}{\pkg{survey} or \pkg{svrep} is not
#' installed.}
#' \item{`tovrek_error_argument`}{`replicates` is not a whole number of 2
#' or more, or `variance` none of its choices.}
#' \item{`tovrek_error_lonely`}{`survey.lonely.psu = "adjust"` with the
#' approximate replicates.}
#' \item{`tovrek_error_design`}{\pkg{survey}'s own `as.svrepdesign()` given
#' the exact design of [`as_svydesign`], which it has no replicates for.}
#' }
#'
#' @references
#' Beaumont, J.-F. and Patak, Z. (2012). On the generalized bootstrap for
#' sample surveys with special attention to Poisson sampling.
#' *International Statistical Review* 80, 127--148.
#'
#' Beaumont, J.-F. and Émond, N. (2022). A bootstrap variance estimation
#' method for multistage sampling and two-phase sampling when Poisson
#' sampling is used at the second phase. *Stats* 5, 339--357.
#'
#' @seealso [`as_svydesign`] for the exact design (and what it takes),
#'   `svrep::as_gen_boot_design()`.
#'
#' @examples
#' set.seed(1)
#' frame <- data.frame(
#'   region = rep(c("north", "south", "west"), c(300, 200, 100)),
#'   employees = c(round(rlnorm(597, 2.5, 1)) + 1, 5000, 8000, 3000)
#' )
#' frame$turnover <- frame$employees * rgamma(600, 20, 0.2)
#' s <- select_sample(frame, size = c(north = 20, south = 15, west = 10),
#'                    prob = ~ employees, strata = ~ region)
#' if (requireNamespace("svrep", quietly = TRUE)) {
#'   rep <- as_svrepdesign(s, replicates = 200)
#'   print(rep)
#'   print(survey::svytotal(~ turnover, rep))
#'   print(survey::SE(survey::svytotal(~ turnover, as_svydesign(s))))  # exact
#'
#'   # Known region sizes: post-stratify, which the exact design refuses.
#'   ps <- survey::postStratify(rep, ~ region,
#'                              data.frame(region = c("north", "south", "west"),
#'                                         Freq = c(300, 200, 100)))
#'   print(survey::svytotal(~ turnover, ps))
#'   print(survey::svyquantile(~ turnover, rep, 0.5))
#' }
#'
#' @keywords survey
#' @export
as_svrepdesign <- function(sample, replicates = 500, variance = c("auto", "exact", "approximate"),
                           respondents = NULL, classes = NULL, data = NULL, by = NULL,
                           replicate = NULL) {
  call <- sys.call()
  if (!is_plain_numeric(replicates) || length(replicates) != 1L || is.na(replicates) ||
      replicates < 2 || replicates > .Machine$integer.max || replicates != round(replicates))
    tovrek_error("argument", paste0("replicates must be a single whole number, 2 or more, not ",
                                    if (is.numeric(replicates) && length(replicates) == 1L)
                                      format(replicates) else describe(replicates)), call)
  replicates <- as.integer(replicates)
  variance <- check_choice(variance, "variance", call, c("auto", "exact", "approximate"))
  for (p in c("survey", "svrep"))
    if (!requireNamespace(p, quietly = TRUE))
      tovrek_error("package", paste0("as_svrepdesign() needs the ", p, " package; install it ",
                                     "with install.packages(\"", p, "\")"), call)
  lonely <- lonely_option(call)
  # The sample checked, and its rows, at linear cost.
  base <- as_user_call(as_svydesign(sample, variance = "brewer", replicate = replicate), call)
  rows <- base$variables
  free <- !rows$.certain
  largest <- max(0L, tabulate(as.integer(rows$.stratum)[free], nlevels(rows$.stratum)))
  nonresponse <- !is.null(respondents) || !is.null(data) || !is.null(by)
  approx <- variance == "approximate" || (variance == "auto" && largest > replicate_limit)
  des <- NULL
  if (!approx) {
    des <- as_user_call(as_svydesign(sample, variance = "exact", respondents = respondents,
                                     classes = classes, data = data, by = by,
                                     replicate = replicate), call)
    blocks <- tied_blocks(des)
    size <- max(0L, lengths(blocks))
    if (variance == "auto" && size > replicate_limit) approx <- TRUE
  }
  if (approx) {
    # A two-stage sample has a bootstrap of its two stages (R/survey-twostage.R).
    if (is_twostage(sample))
      return(twostage_approx_replicates(sample, replicate, replicates, nonresponse, variance, call))
    if (lonely == "adjust" && any(tabulate(as.integer(rows$.stratum)[free],
                                           nlevels(rows$.stratum)) == 1))
      tovrek_error("lonely", paste0(
        "survey.lonely.psu = \"adjust\" is not available with the approximate replicates: use ",
        "\"certainty\", \"remove\" or \"average\", or variance = \"exact\""), call)
    parts <- if (nonresponse) approx_respondents(rows, respondents, classes, data, by, call)
    if (variance == "auto")
      message(sprintf(paste0(
        "as_svrepdesign: %s units tied by their pairs, more than %s: the Rao-Wu-Yue-Beaumont ",
        "bootstrap approximates the variance (variance = \"exact\" for the exact one)"),
        format(if (is.null(des)) largest else size, big.mark = ","),
        format(replicate_limit, big.mark = ",")))
    return(approx_replicates(rows, parts, attr(sample, "design")$prob, replicates, lonely, call))
  }
  exact_replicates(des, blocks, replicates, call)
}

# An inner call's refusal reported with the user's call.
as_user_call <- function(expr, call) {
  tryCatch(expr, tovrek_error = function(e) {
    e$call <- call
    stop(e)
  })
}

# The quadratic form of the design's variance in the weighted values, as
# svrep reads a pps design: survey's D-check itself for the
# Horvitz-Thompson form (nonresponse); for Sen-Yates-Grundy, D off the
# diagonal and minus the rest of its row on it.
quad_form <- function(D, yg) {
  D <- as.matrix(D)
  if (yg) {
    diag(D) <- 0
    diag(D) <- -rowSums(D)
  }
  D
}

# The rows of the design in blocks that share no pair: rows with a zero row
# of D-check (certainty units, and their like) carry no variance and are
# left out; strata are joined where D-check ties units across them.
tied_blocks <- function(des) {
  D <- des$dcheck[[1]]$dcheck
  n <- nrow(D)
  nz <- if (inherits(D, "sparseMatrix")) Matrix::rowSums(D != 0) > 0
    else rowSums(D != 0) > 0
  h <- as.integer(des$variables$.stratum)
  H <- max(1L, h)
  live <- which(nz)
  if (!length(live)) return(list())
  # Strata tied by an entry of D-check, joined by spreading the smallest
  # label along the ties until it settles.
  G <- Matrix::sparseMatrix(i = live, j = h[live], x = 1, dims = c(n, H))
  Z <- Matrix::Matrix(D != 0, sparse = TRUE) * 1
  tie <- Matrix::crossprod(G, Z %*% G) > 0
  lab <- seq_len(H)
  repeat {
    T <- Matrix::summary(methods::as(tie, "generalMatrix"))
    new <- as.integer(pmin(lab, vapply(split(lab[T$j], factor(T$i, levels = seq_len(H))),
                                       function(v) if (length(v)) min(v) else Inf, 0)))
    if (all(new == lab)) break
    lab <- new
  }
  unname(split(live, lab[h[live]]))
}

# Factors of the exact quadratic form, block by block; the rest stay 1.
exact_replicates <- function(des, blocks, R, call) {
  D <- des$dcheck[[1]]$dcheck
  yg <- identical(des$variance, "YG")
  n <- nrow(D)
  A <- matrix(1, n, R)
  tick <- progress_steps(length(blocks), "replicate design")
  for (b in blocks) {
    tick()
    S <- quad_form(D[b, b, drop = FALSE], yg)
    if (!any(S != 0)) next
    A[b, ] <- svrep::make_gen_boot_factors(S, num_replicates = R)
  }
  label <- paste0("generalized bootstrap from the exact quadratic form (",
                  if (yg) "Sen-Yates-Grundy"
                  else if (identical(des$tovrek$stages, 2L) && is.null(des$tovrek$respondents))
                    "two-stage" else "two-phase", ", ", length(blocks), " block",
                  if (length(blocks) != 1) "s", ", the largest ",
                  max(0L, lengths(blocks)), " units)")
  replicate_design(des$variables, stats::weights(des), A, label, des$tovrek, call)
}

# The respondents' rows, flags and response classes, as as_svydesign()
# finds them, for the approximate replicates (which need no exact design).
approx_respondents <- function(rows, respondents, classes, data, by, call) {
  got <- collected_response(rows, respondents, classes, data, by, call)
  c(got, list(classes = response_classes(got$rows, classes, got$answered, call)))
}

# svrep's Rao-Wu-Yue-Beaumont bootstrap of the units drawn without
# certainty, stratum by stratum (certainty units keep factor 1); with
# nonrespondents, each replicate's weights adjusted again within classes.
approx_replicates <- function(rows, parts, prob, R, lonely, call) {
  n <- nrow(rows)
  free <- which(!rows$.certain)
  h <- as.integer(rows$.stratum)
  A <- matrix(1, n, R)
  if (length(free)) {
    A[free, ] <- svrep::make_rwyb_bootstrap_weights(
      num_replicates = R, samp_unit_ids = matrix(seq_along(free)),
      strata_ids = matrix(h[free]), samp_unit_sel_probs = matrix(rows$.pi[free]),
      samp_method_by_stage = if (is.null(prob)) "SRSWOR" else "PPSWOR", output = "factors")
    counts <- tabulate(h[free], nlevels(rows$.stratum))
    alone <- which(counts == 1)
    if (length(alone) && lonely == "average") {
      whole <- setdiff(unique(h[-free]), which(counts > 0))
      H <- sum(counts > 0) + length(whole) + any(rows$.certain & counts[h] > 0)
      f <- if (H > length(alone)) sqrt(H / (H - length(alone))) else NaN
      A[free, ] <- 1 + (A[free, , drop = FALSE] - 1) * f
    }
  }
  w <- 1 / rows$.pi
  info <- list(variance = "approximate")
  if (!is.null(parts)) {
    cls <- parts$classes
    ans <- parts$answered
    # The class's replicate counts of sampled units and of respondents, n_c
    # and m_c under the factors: the weights' n_c / m_c in every replicate.
    all_c <- rowsum(A, cls$code, reorder = TRUE)
    resp_c <- rowsum(A[ans, , drop = FALSE], cls$code[ans], reorder = TRUE)
    at <- match(cls$code[ans], as.integer(rownames(resp_c)))
    ratio <- all_c[match(rownames(resp_c), rownames(all_c)), , drop = FALSE] / resp_c
    theta <- (cls$m / cls$n)[cls$code[ans]]
    wr <- w[ans] / theta
    A <- A[ans, , drop = FALSE] * ratio[at, , drop = FALSE] * theta
    # Certainty units have no sampling phase to redo: their response phase,
    # m_c respondents of n_c at random, is a bootstrap of its own (Rao-Wu
    # rescaling of a simple random sample, fraction m_c / n_c).
    code <- cls$code[ans]
    sure <- which(rows$.certain[ans] & theta < 1)
    if (length(sure))
      A[sure, ] <- A[sure, , drop = FALSE] * svrep::make_rwyb_bootstrap_weights(
        num_replicates = R, samp_unit_ids = matrix(seq_along(sure)),
        strata_ids = matrix(code[sure]), samp_unit_sel_probs = matrix(theta[sure]),
        samp_method_by_stage = "SRSWOR", output = "factors")
    rows <- parts$rows[ans, , drop = FALSE]
    rows$.response <- theta
    rows$.weight <- wr
    w <- wr
    info <- list(variance = "approximate", respondents = sum(ans), sampled = length(ans),
                 classes = sum(cls$n > 0))
  }
  label <- paste0("Rao-Wu-Yue-Beaumont bootstrap (svrep), approximate",
                  if (!is.null(parts)) ", weights adjusted within classes in every replicate")
  replicate_design(rows, w, A, label, info, call)
}

# survey's replicate design of factors A (rows x replicates), shrunk
# towards 1 where a factor would fall below 0.01.
replicate_design <- function(rows, w, A, label, info, call) {
  R <- ncol(A)
  attr(A, "scale") <- 1 / R
  scale <- 1 / R
  if (any(A < 0.01)) {
    A <- svrep::rescale_replicates(A, min_wgt = 0.01)
    scale <- attr(A, "scale")
  }
  # In survey's compressed form, as its own replicate designs are:
  # calibrate() on a plain matrix of replicate weights fails. Rows are
  # rarely alike, so none are merged (compressWeights() would compare them
  # as strings, seconds for 10^4 rows).
  A <- structure(list(weights = matrix(as.vector(A), nrow(A), R), index = seq_len(nrow(A))),
                 class = c("repweights_compressed", "repweights"))
  des <- survey::svrepdesign(variables = rows, weights = unname(w), repweights = A,
                             combined.weights = FALSE, type = "other", scale = scale,
                             rscales = rep(1, R), mse = TRUE)
  info$variance <- if (identical(info$variance, "approximate")) "approximate" else "exact"
  info$label <- label
  info$replicates <- R
  info$tau <- sqrt(scale * R)
  des$tovrek <- info
  des$call <- call
  class(des) <- c("tovrek_svrepdesign", class(des))
  des
}

#' @export
print.tovrek_svrepdesign <- function(x, ...) {
  v <- x$tovrek
  cat(sprintf("tovrek replicate design: %s, %d replicates%s\n", v$label, v$replicates,
              if (v$tau > 1) sprintf(" (factors shrunk by tau = %.3g)", v$tau) else ""))
  print_respondents(v)
  NextMethod()
}

# survey's as.svrepdesign() has no method for its pps designs (it stops on
# "incorrect number of dimensions"): say where the replicate design is.
# Brewer's design is survey's own and goes to survey's method.
#' @exportS3Method survey::as.svrepdesign
as.svrepdesign.tovrek_svydesign <- function(design, ...) {
  if (!inherits(design, "pps")) return(NextMethod())
  tovrek_error("design", paste0(
    "survey's as.svrepdesign() does not take the exact design (survey has no replicates for ",
    "its pps designs): as_svrepdesign(sample) gives its replicate design, svrep's generalized ",
    "bootstrap of the exact variance, on which postStratify(), rake() and deff work"),
    sys.call(-1))  # the generic's call, as the user wrote it
}
