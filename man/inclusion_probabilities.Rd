\name{inclusion_probabilities}
\alias{inclusion_probabilities}
\title{Inclusion probabilities of the Sampford design}
\description{
  Each unit's probability \eqn{\pi_i} of entering a sample drawn by
  \code{\link{draw_sample}(size = size, prob = prob)}.
}
\usage{
inclusion_probabilities(prob, size, certainty = FALSE)
}
\arguments{
  \item{prob}{the size measures, as for \code{\link{draw_sample}}: one
    non-negative finite value per unit.}
  \item{size}{the sample size.}
  \item{certainty}{\code{FALSE}: a unit with \eqn{size \cdot p_i \ge 1}{size * p_i >= 1}
    is refused, as by the draw. \code{TRUE}: such units are certainty units,
    with probability 1 (see Details).}
}
\details{
  \eqn{\pi_i = \code{size} \cdot p_i}{pi_i = size * p_i}, with \eqn{p} scaled
  to sum to 1 exactly as the draw scales it. The arguments are checked with
  the draw's own rules and messages, so a vector accepted here is accepted
  by \code{\link{draw_sample}} and \code{\link{joint_inclusion_probabilities}}.

  With \code{certainty = TRUE} every unit whose \eqn{size \cdot p_i}{size * p_i}
  reaches 1 gets probability 1, and the other units share the places left,
  in proportion to their measures; this is repeated until none of them
  reaches 1. These are the probabilities \code{\link{select_sample}} uses
  within a stratum: the certainty units are taken whole and the others
  drawn by Sampford's method with the places left. A measure that is 0, or
  that becomes 0 in the division by the sum, has probability 0.
}
\value{
  A numeric vector of length \code{length(prob)}, with the names of
  \code{prob}.
}
\seealso{\code{\link{draw_sample}}, \code{\link{joint_inclusion_probabilities}}}
\examples{
x <- c(20, 5, 12, 40, 8, 15, 30, 10)
inclusion_probabilities(x, 3)

## Unit 4 is a certainty unit in a sample of 4 (4 * 40 / 140 > 1)
inclusion_probabilities(x, 4, certainty = TRUE)
}
\keyword{survey}
