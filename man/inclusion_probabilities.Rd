\name{inclusion_probabilities}
\alias{inclusion_probabilities}
\title{Inclusion probabilities of the Sampford design}
\description{
  Each unit's probability \eqn{\pi_i} of entering a sample drawn by
  \code{\link{draw_sample}(size = size, prob = prob)}.
}
\usage{
inclusion_probabilities(prob, size)
}
\arguments{
  \item{prob}{the size measures, as for \code{\link{draw_sample}}: one
    non-negative finite value per unit.}
  \item{size}{the sample size.}
}
\details{
  \eqn{\pi_i = \code{size} \cdot p_i}{pi_i = size * p_i}, with \eqn{p} scaled
  to sum to 1 exactly as the draw scales it. The arguments are checked with
  the draw's own rules and messages, so a vector accepted here is accepted
  by \code{\link{draw_sample}} and \code{\link{joint_inclusion_probabilities}}.
}
\value{
  A numeric vector of length \code{length(prob)}, with the names of
  \code{prob}.
}
\seealso{\code{\link{draw_sample}}, \code{\link{joint_inclusion_probabilities}}}
\examples{
x <- c(20, 5, 12, 40, 8, 15, 30, 10)
inclusion_probabilities(x, 3)
}
\keyword{survey}
