\name{joint_inclusion_probabilities}
\alias{joint_inclusion_probabilities}
\title{Joint inclusion probabilities of the Sampford design}
\description{
  The probability \eqn{\pi_{ij}} that units \eqn{i} and \eqn{j} both enter a
  sample drawn by \code{\link{draw_sample}(size = size, prob = prob)}.
  With \code{\link{inclusion_probabilities}} they give the Horvitz--Thompson
  estimator of a total and its Sen--Yates--Grundy variance estimator.
}
\usage{
joint_inclusion_probabilities(prob, size)
}
\arguments{
  \item{prob}{the size measures, as for \code{\link{draw_sample}}: one
    non-negative finite value per unit.}
  \item{size}{the sample size.}
}
\details{
  The joint probabilities are exact for Sampford's design, under which a
  sample \eqn{s} has probability proportional to \eqn{(n - \sum_{k \in s}
  \pi_k) \prod_{k \in s} \pi_k / (1 - \pi_k)}. The arguments are checked
  with the draw's own rules and messages.
}
\value{
  A symmetric \eqn{N \times N}{N x N}
  matrix with \eqn{\pi_{ij}} off the diagonal and \eqn{\pi_i} on it (the
  convention of \code{sampling::UPsampfordpi2} and of \code{survey::ppsmat}),
  with the names of \code{prob} as dimnames. Units of measure 0 have zero
  rows and columns; \code{size} 1 gives a diagonal matrix, \code{size} 0 a
  zero matrix.
}
\references{
  Sampford, M. R. (1967). On sampling without replacement with unequal
  probabilities of selection. \emph{Biometrika} 54, 499--513.
}
\seealso{\code{\link{draw_sample}}, \code{\link{inclusion_probabilities}}}
\examples{
x <- c(20, 5, 12, 40, 8, 15, 30, 10)
J <- joint_inclusion_probabilities(x, 3)
round(J, 4)

## Each row sums, off the diagonal, to (size - 1) * pi_i
all.equal(rowSums(J) - diag(J), 2 * diag(J))

## Horvitz-Thompson estimate of a total with its standard error
y <- c(210, 48, 130, 395, 77, 160, 301, 95)   # known here, to compare
set.seed(3)
s <- draw_sample(size = 3, prob = x)
pik <- diag(J)[s]
ht <- sum(y[s] / pik)
Js <- J[s, s]
d <- outer(y[s] / pik, y[s] / pik, "-")^2
syg <- sum(((outer(pik, pik) - Js) / Js * d)[upper.tri(Js)])
c(estimate = ht, se = sqrt(syg), true = sum(y))
}
\keyword{survey}
