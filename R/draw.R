# The draw, and the checks its sizes and measures share with the other
# functions that read a design.

#' Draw a sample of distinct units, with equal probabilities or by Sampford's method
#'
#' @description
#' Draws `size` distinct units out of a population of `n`. Without
#' `prob` every sample of that size is equally likely (simple random
#' sampling without replacement). With `prob` the sample is drawn from
#' Sampford's design, under which unit \eqn{i} is included with
#' probability exactly \eqn{\pi_i = \code{size} \cdot p_i / \sum_k p_k}{pi_i =
#' size * p_i / sum(p)}, by Sampford's rejective method or by an exact
#' conditional method whose running time stays bounded for every design.
#'
#' @param n the population size, a positive whole number (at most
#'   `.Machine$integer.max`), of type double or integer: strings,
#'   factors and logicals are refused rather than read as numbers. May be
#'   left out when `prob` is given; it is then `length(prob)`.
#' @param size the sample size, a whole number from 0 to `n`, of type
#'   double or integer as `n`.
#' @param prob `NULL` for equal probabilities, or a vector of `n`
#'   non-negative, finite size measures (double, integer or logical). They
#'   need not sum to 1: they are divided by their sum. Units with measure 0
#'   are never drawn.
#' @param method how a sample with `prob` is drawn: `"auto"` (the
#'   default) chooses between the other two as described under Details;
#'   `"rejective"` is Sampford's rejective draw; `"conditional"`
#'   is the conditional method. All three draw from the same design. Without
#'   `prob` it has no effect.
#' @param reps the number of samples to draw, a whole number from 1 up.
#'   With `reps > 1` the result is a matrix of one sample per column
#'   (see Value).
#'
#' @details
#' \subsection{The rejective method}{
#' The first unit is drawn with probabilities \eqn{p_i}, the remaining
#' `size - 1` with replacement with probabilities proportional to
#' \eqn{p_i / (1 - \code{size}\, p_i)}{p_i / (1 - size * p_i)}, and the
#' whole attempt is discarded and begun again as soon as a unit repeats.
#' An attempt is cheap, but the chance that one succeeds falls
#' exponentially as the sample grows, as the sampling fraction rises and
#' as some \eqn{\pi_i} come close to 1: a draw can then need millions of
#' attempts or more and never finish in practice. It can always be stopped
#' with Ctrl-C or [`setTimeLimit`]. It uses one uniform deviate
#' per unit drawn, over all its attempts (and one when `size` is 0).
#' }
#' \subsection{The conditional method}{
#' With \eqn{\lambda_i = \pi_i / (1 - \pi_i)}{lambda_i = pi_i / (1 -
#' pi_i)}, Sampford's design gives a sample \eqn{s} the probability
#' \deqn{P(s) \propto \sum_{k \in s} \pi_k \prod_{l \in s, l \ne k}
#' \lambda_l,}{P(s) ~ sum_{k in s} pi_k prod_{l in s, l != k} lambda_l,}
#' the law of \eqn{s = t \cup \{k\}}{s = t + {k}} when the pair
#' \eqn{(k, t)} has probability proportional to \eqn{\pi_k \prod_{l \in t}
#' \lambda_l}{pi_k prod_{l in t} lambda_l}, \eqn{k \notin t}{k not in t}
#' and \eqn{|t| = \code{size} - 1}{|t| = size - 1}. The conditional method
#' draws \eqn{k} and independent trials for all other units, with chances
#' \eqn{c \lambda_l / (1 + c \lambda_l)}{c lambda_l / (1 + c lambda_l)},
#' and keeps the attempt when exactly `size - 1` trials succeed;
#' \eqn{c} is chosen to make that the expected count. Only the counts are
#' needed for that: the units are grouped into blocks whose counts are
#' drawn from their exact laws, except for one larger block whose count
#' is set to what the others leave and whose chance decides whether the
#' attempt is kept; the units of the kept attempt are then drawn within
#' the blocks given their counts. The sample follows Sampford's design
#' exactly, whatever the probabilities (near-certain units,
#' `size = n - 1`, millions of units). An attempt costs about one
#' table look-up per block, and the expected number of attempts is about
#' the square root of the ratio of the variance of the total count to
#' that of the larger block's count: a few tens at most for a million
#' units, however close the \eqn{\pi_i} come to 1. The method uses a
#' variable number of deviates.
#' }
#' \subsection{The default}{
#' `"auto"` takes the method that a model of the running time says
#' is faster for this design: the rejective draw while its expected number
#' of attempts is small, the conditional method otherwise. The model
#' charges the rejective draw its set-up (a sort of the `n` units)
#' and its expected attempts, and the conditional method its set-up and
#' the trials of its attempts (or, for large populations, its block
#' tables and look-ups); its constants were measured on this code. The
#' rejective draw's chance of success is bounded from the sum, the largest
#' value and the sum of squares of `prob`, which settles most
#' designs, and estimated only when the bounds leave the choice open (by
#' a normal approximation, within a few percent of the exact value, or
#' exactly for designs whose count has little spread). Samples of size 2
#' or less are always drawn by the rejective method.
#'
#' The choice depends only on `prob`, `size` and `reps`
#' and draws no deviate, so a draw with the default is reproducible and is
#' exactly the draw of the method chosen. With `reps > 1` it weighs
#' what the replicates share: the conditional method's set-up is made
#' once for all of them and its attempts are drawn for many replicates in
#' one pass, while the rejective draw costs a full call per replicate, so
#' more designs go to the conditional method than for a single draw.
#'
#' The choice reads `prob` once to three times: for plain double sizes of
#' 5,000 units or more it bounds the rejective draw's chance first from the
#' largest value and a sum over 1,024 to 1,040 evenly spaced units (every
#' `n %/% 1024`-th, from 65,536 units) or `sum(prob^2)` (one BLAS pass),
#' and reads `sum(prob)` only when those
#' leave the choice open. The last design's
#' choice, the conditional method's set-up and, for the default, the fact
#' that its checks passed are kept (with a copy of `prob`, up to
#' \eqn{10^5} plain double or integer values) and found again by
#' comparing the values, so that a simulation drawing again and again
#' from one design pays for them once.
#' }
#' \subsection{Replicates}{
#' With `reps > 1`, column \eqn{r} is what the \eqn{r}-th of
#' `reps` calls in a row with the method that is used would return,
#' and the random generator ends where those calls leave it. The checks,
#' the scaling of `prob`, the choice and the conditional method's
#' set-up are made once. The rejective method's module draws one sample a
#' call and is called once per replicate. The conditional method draws
#' its attempts in batches; for many replicates it draws many batches in
#' one pass, and when that pass goes past the last batch needed it resets
#' the generator and draws again only the deviates used (a generator of
#' the user's own, `RNGkind("user-supplied")`, cannot be reset: it
#' goes one batch at a time).
#' }
#' All randomness comes from R's uniform generator, so results follow
#' [`set.seed`] and [`RNGkind`].
#' A call that fails leaves the generator state as it was: every check comes
#' before the first deviate, with every method.
#'
#' \subsection{Equal probabilities}{
#' Without `prob` the units are drawn one by one, each from those not yet
#' drawn, by R's own index draw, the one [`sample`] uses. Under the default
#' `sample.kind = "Rejection"` of [`RNGkind`] every unit is equally likely
#' at every `n`, a unit takes one or more deviates, and
#' `draw_sample(n, size)` is `sample.int(n, size)` for `n` up to
#' \eqn{10^7} (above that `sample.int()` draws another way). Under
#' `sample.kind = "Rounding"` the next unit stands at the integer part of
#' `m * u` among the `m` units left, one deviate each: the draw of earlier
#' versions of tovrek, which reproduces their samples (call
#' `RNGkind(sample.kind = "Rounding")` before `set.seed()`), but with a
#' 32-bit generator some units get less than their share once `n` is large
#' (by 1 part in 430 at \eqn{10^7}, by a
#' quarter at \eqn{3 \cdot 2^{29}}{3 * 2^29}).
#' }
#'
#' Equal-probability draws take memory proportional to `size` when
#' `size` is small against `n`, so any population size up to
#' `.Machine$integer.max` can be sampled.
#'
#' @return
#' An integer vector of length `size`: the numbers (1 to `n`) of
#' the drawn units. Without `prob`, and with the rejective method, they
#' come in the order in which they were drawn (under Sampford's method the
#' first one was drawn with the probabilities \eqn{p_i}); with the
#' conditional method they come in increasing order. Use
#' `s[sample.int(length(s))]` for a random order.
#'
#' With `reps > 1`, an integer matrix of `size` rows and
#' `reps` columns, one sample per column.
#'
#' @section Errors:
#' \describe{
#' \item{\dQuote{invalid first argument}}{`n` is missing a value, is
#' below 1 or cannot be read as an integer.}
#' \item{\dQuote{invalid second argument}}{`size` is `NA` or
#' negative.}
#' \item{\dQuote{can't take a sample larger than the population with
#' Sampford sampling}}{`size > n` (the message is the same without
#' `prob`).}
#' \item{\dQuote{incorrect number of probabilities}}{`length(prob)`
#' differs from `n`.}
#' \item{\dQuote{NA in probability vector}}{some measure is `NA`,
#' `NaN` or infinite.}
#' \item{\dQuote{non-positive probability}}{some measure is negative.}
#' \item{\dQuote{insufficient positive probabilities}}{fewer measures are
#' positive than `size`, or none is.}
#' \item{\dQuote{probabilities do not fulfil hypotheses}}{some unit would
#' have \eqn{\pi_i \ge 1}: take the certainty units out first (see the
#' examples). This is also the verdict when exactly `size` measures
#' are positive.}
#' }
#' The first failing check decides, in the order listed, with every
#' method. Before them, `n` and `size` must be single whole numbers of
#' type double or integer: a string, factor, logical or complex number, a
#' longer vector or a fraction is refused with an error of class
#' `tovrek_error_argument` (`NA` gets the messages above). `method`
#' must be one of the three names, and `reps` a whole number from 1 up.
#'
#' @references
#' Sampford, M. R. (1967). On sampling without replacement with unequal
#' probabilities of selection. *Biometrika* 54, 499--513.
#'
#' @seealso
#' [`inclusion_probabilities`] and
#' [`joint_inclusion_probabilities`] for the design's
#' \eqn{\pi_i} and \eqn{\pi_{ij}}; [`sample.int`].
#'
#' @examples
#' ## Simple random sample of 5 out of 100
#' set.seed(1)
#' draw_sample(100, 5)
#'
#' ## Sampford sample of 3 out of 8, proportional to size
#' x <- c(20, 5, 12, 40, 8, 15, 30, 10)
#' draw_sample(size = 3, prob = x)
#'
#' ## Reproducible: the same seed gives the same sample
#' set.seed(42); a <- draw_sample(size = 3, prob = x)
#' set.seed(42); b <- draw_sample(size = 3, prob = x)
#' identical(a, b)
#'
#' ## Errors say what is wrong
#' try(draw_sample(10, 11))
#' try(draw_sample(size = 2, prob = c(1, NA, 3)))
#'
#' ## A certainty unit: 4 * 40 / 140 > 1, so unit 4 is taken for sure and
#' ## the other 3 units are drawn from the rest
#' try(draw_sample(size = 4, prob = x))
#' certain <- which.max(x)
#' rest <- setdiff(seq_along(x), certain)
#' c(certain, rest[draw_sample(size = 3, prob = x[rest])])
#'
#' ## A design the rejective draw cannot finish: a fifth of the population
#' ## with pi up to 0.3 needs about 10^10 attempts; the default switches to
#' ## the conditional method
#' sizes <- runif(1000, 1, 3)
#' s <- draw_sample(size = 200, prob = sizes)
#' s <- draw_sample(size = 200, prob = sizes, method = "conditional")
#'
#' ## Many samples in one call, one per column: with the method named, the
#' ## same as calls in a row
#' set.seed(7); m <- draw_sample(size = 3, prob = x, method = "conditional", reps = 1000)
#' set.seed(7); one <- draw_sample(size = 3, prob = x, method = "conditional")
#' identical(m[, 1], one)
#' rowMeans(apply(m, 2, function(s) seq_along(x) %in% s))   # about 3 x / sum(x)
#'
#' @keywords distribution survey
#' @export
draw_sample <- function(n, size, prob = NULL,
                        method = c("auto", "rejective", "conditional"), reps = 1L) {
  call <- sys.call()
  if (missing(method) && missing(reps) && !missing(size) && !is.null(prob)) {
    kept <- kept_draw(if (missing(n)) length(prob) else n, size, prob)
    if (!is.null(kept)) return(kept)
  }
  # Each check is a primitive test first, the checking function only when
  # it fails: a small draw in a loop would otherwise spend most of its
  # time in them (a call of is_plain_numeric() costs four times its
  # primitive tests). The test of prob is the predicate's for a vector
  # without class; check_prob_type() decides the rest.
  method <- if (missing(method)) "auto" else check_method(method, "method", call)
  if (!is.null(prob) && (is.object(prob) || !(is.double(prob) || is.integer(prob) || is.logical(prob))))
    check_prob_type(prob, "prob", call)
  if (missing(n)) {
    if (is.null(prob))
      check_required(n, "n", call, "give the population size, or the size measures as prob =")
    n <- length(prob)
  }
  if (missing(size)) check_required(size, "size", call, "give the sample size")
  if (length(n) != 1L || is.list(n))
    check_scalar(n, "n", call, hint = if (is.null(prob))
      "; to draw with probabilities proportional to a vector x, pass it as prob = x")
  if (length(size) != 1L || is.list(size))
    check_scalar(size, "size", call)
  # The module truncates 2.5 to 2 and reads "5" or TRUE as numbers; a user
  # who passes them has made a mistake. floor() and != are inlined by the
  # byte compiler; NA fails the first test only as NA, which && with
  # !is.na() turns into FALSE. Anything but a plain double or integer goes
  # to check_whole().
  if (is.double(n)) {
    if (is.object(n) || n != floor(n) && !is.na(n)) check_whole(n, "n", call)
  } else if (!is.integer(n) || is.object(n)) check_whole(n, "n", call)
  if (is.double(size)) {
    if (is.object(size) || size != floor(size) && !is.na(size)) check_whole(size, "size", call)
  } else if (!is.integer(size) || is.object(size)) check_whole(size, "size", call)
  if (is.numeric(n) && !is.na(n) && n > 2147483647)
    check_population_limit(n, "n", call)
  # A size beyond the integer range is larger than any population.
  if (is.numeric(size) && !is.na(size) && size > 2147483647 &&
      !is.na(suppressWarnings(as_count(n))) && as_count(n) >= 1)
    module_error("size_too_large", call)

  if (!missing(reps)) return(draw_replicates(n, size, prob, method, reps, call))

  auto <- method == "auto"
  if (auto)
    method <- if (is.null(prob)) "rejective" else chosen_method(prob, size)
  if (method == "conditional" && !is.null(prob))
    return(conditional_sample(n, size, prob, 1L, call))
  out <- with_user_call(.External(tovdraw_symbol, n, size, prob), call)
  if (auto && !is.null(prob)) accepted_design(n, prob)
  out
}
