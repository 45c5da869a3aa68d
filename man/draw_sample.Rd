\name{draw_sample}
\alias{draw_sample}
\title{Draw a sample of distinct units, with equal probabilities or by Sampford's method}
\description{
  Draws \code{size} distinct units out of a population of \code{n}. Without
  \code{prob} every sample of that size is equally likely (simple random
  sampling without replacement). With \code{prob} the sample is drawn by
  Sampford's rejective method, under which unit \eqn{i} is included with
  probability exactly \eqn{\pi_i = \code{size} \cdot p_i / \sum_k p_k}{pi_i =
  size * p_i / sum(p)}.
}
\usage{
draw_sample(n, size, prob = NULL)
}
\arguments{
  \item{n}{the population size, a positive whole number (at most
    \code{.Machine$integer.max}). May be left out when \code{prob} is given;
    it is then \code{length(prob)}.}
  \item{size}{the sample size, a whole number from 0 to \code{n}.}
  \item{prob}{\code{NULL} for equal probabilities, or a vector of \code{n}
    non-negative, finite size measures (double, integer or logical; anything
    else is converted as \code{as.double} would). They need not sum to 1:
    they are divided by their sum. Units with measure 0 are never drawn.}
}
\details{
  Under Sampford's method the first unit is drawn with probabilities
  \eqn{p_i}, the remaining \code{size - 1} with replacement with
  probabilities proportional to \eqn{p_i / (1 - \code{size}\, p_i)}{p_i / (1 -
  size * p_i)}, and the whole attempt is discarded and begun again as soon
  as a unit repeats. The design needs every \eqn{\pi_i < 1}: a unit whose
  \eqn{\pi_i} would reach 1 is a certainty unit, to be taken out and
  included with probability 1 before the rest is drawn (see the examples).
  When \eqn{\pi_i} comes close to 1, or \code{size} close to the number of
  positive measures, an attempt rarely succeeds and a draw can take very
  long; it can always be stopped with Ctrl-C or \code{\link{setTimeLimit}}.

  All randomness comes from R's uniform generator, so results follow
  \code{\link{set.seed}} and \code{\link{RNGkind}}. A draw of \code{size}
  units with equal probabilities uses exactly \code{size} uniform deviates;
  a weighted draw uses one per unit drawn, over all its attempts (and one
  when \code{size} is 0). A call that fails leaves the generator state as
  it was.

  Equal-probability draws take memory proportional to \code{size} when
  \code{size} is small against \code{n}, so any population size up to
  \code{.Machine$integer.max} can be sampled.
}
\value{
  An integer vector of length \code{size}: the numbers (1 to \code{n}) of
  the drawn units, in the order in which they were drawn.
}
\section{Errors}{
  \describe{
    \item{\dQuote{invalid first argument}}{\code{n} is missing a value, is
      below 1 or cannot be read as an integer.}
    \item{\dQuote{invalid second argument}}{\code{size} is \code{NA} or
      negative.}
    \item{\dQuote{can't take a sample larger than the population with
      Sampford sampling}}{\code{size > n} (the message is the same without
      \code{prob}).}
    \item{\dQuote{incorrect number of probabilities}}{\code{length(prob)}
      differs from \code{n}.}
    \item{\dQuote{NA in probability vector}}{some measure is \code{NA},
      \code{NaN} or infinite.}
    \item{\dQuote{non-positive probability}}{some measure is negative.}
    \item{\dQuote{insufficient positive probabilities}}{fewer measures are
      positive than \code{size}, or none is.}
    \item{\dQuote{probabilities do not fulfil hypotheses}}{some unit would
      have \eqn{\pi_i \ge 1}: take the certainty units out first (see the
      examples). This is also the verdict when exactly \code{size} measures
      are positive.}
  }
  The first failing check decides, in the order listed.
}
\references{
  Sampford, M. R. (1967). On sampling without replacement with unequal
  probabilities of selection. \emph{Biometrika} 54, 499--513.
}
\seealso{
  \code{\link{inclusion_probabilities}} and
  \code{\link{joint_inclusion_probabilities}} for the design's
  \eqn{\pi_i} and \eqn{\pi_{ij}}; \code{\link{sample.int}}.
}
\examples{
## Simple random sample of 5 out of 100
set.seed(1)
draw_sample(100, 5)

## Sampford sample of 3 out of 8, proportional to size
x <- c(20, 5, 12, 40, 8, 15, 30, 10)
draw_sample(size = 3, prob = x)

## Reproducible: the same seed gives the same sample
set.seed(42); a <- draw_sample(size = 3, prob = x)
set.seed(42); b <- draw_sample(size = 3, prob = x)
identical(a, b)

## Errors say what is wrong
try(draw_sample(10, 11))
try(draw_sample(size = 2, prob = c(1, NA, 3)))

## A certainty unit: 4 * 40 / 140 > 1, so unit 4 is taken for sure and
## the other 3 units are drawn from the rest
try(draw_sample(size = 4, prob = x))
certain <- which.max(x)
rest <- setdiff(seq_along(x), certain)
c(certain, rest[draw_sample(size = 3, prob = x[rest])])
}
\keyword{distribution}
\keyword{survey}
