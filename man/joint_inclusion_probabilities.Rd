\name{joint_inclusion_probabilities}
\alias{joint_inclusion_probabilities}
\title{Joint inclusion probabilities of the Sampford design}
\description{
  The probability \eqn{\pi_{ij}} that units \eqn{i} and \eqn{j} both enter a
  sample drawn by \code{\link{draw_sample}(size = size, prob = prob)}, for
  all pairs of units or for the pairs of a given set of units, such as a
  drawn sample. With \code{\link{inclusion_probabilities}} they give the
  Horvitz--Thompson estimator of a total and its Sen--Yates--Grundy
  variance estimator.
}
\usage{
joint_inclusion_probabilities(prob, size, units = NULL, certainty = FALSE)
}
\arguments{
  \item{prob}{the size measures, as for \code{\link{draw_sample}}: one
    non-negative finite value per unit.}
  \item{size}{the sample size.}
  \item{units}{\code{NULL} for the matrix of all units, or unit numbers
    (distinct whole numbers between 1 and \code{length(prob)}, in any
    order), for instance the sample drawn, for the matrix of those units
    only, in that order.}
  \item{certainty}{\code{FALSE}: every unit's \code{size * prob / sum(prob)}
    must be below 1, as for the draw. \code{TRUE}: units that reach 1 are
    taken with certainty, as in \code{\link{inclusion_probabilities}}.}
}
\details{
  The probabilities are exact for Sampford's design. With
  \eqn{q_k = 1 - \pi_k}, a sample \eqn{s} of size \eqn{n} has probability
  proportional to \eqn{\sum_{k \in s} q_k \prod_{k \in s} \pi_k
  \prod_{k \notin s} q_k}{sum_{k in s} q_k prod_{k in s} pi_k
  prod_{k not in s} q_k}. Writing \eqn{D_T(z) = \prod_{k \in T}(q_k +
  \pi_k z)}{D_T(z) = prod_{k in T} (q_k + pi_k z)} and \eqn{G_T(z) =
  \sum_{k \in T} \pi_k q_k \prod_{l \in T, l \ne k} (q_l + \pi_l
  z)}{G_T(z) = sum_{k in T} pi_k q_k prod_{l in T, l != k} (q_l + pi_l z)}
  for a set of units \eqn{T}, and \eqn{V} for all units but \eqn{i} and
  \eqn{j},
  \deqn{\pi_{ij} = \pi_i \pi_j \frac{(q_i + q_j)\,[z^{n-2}] D_V +
    [z^{n-3}] G_V}{[z^{n-1}] G_U}.}{pi_ij = pi_i pi_j ((q_i + q_j)
    [z^(n-2)] D_V + [z^(n-3)] G_V) / [z^(n-1)] G_U.}
  Every coefficient is a sum of positive terms, computed by product trees:
  one over the units asked for, in which the coefficients of all units but
  two blocks follow from those of the parent blocks, and one over all other
  units (the background). Nothing is subtracted, so the result is accurate
  to a few units in the 14th digit on every valid input: probabilities from
  \eqn{10^{-15}} to \eqn{1 - 10^{-10}}, values a few ulps apart, \code{size}
  2, \eqn{N - 2} or \eqn{N - 1}. Coefficients of a block above a degree that
  its total probability makes negligible are not formed: by a bound on
  their size, all of them together move a result by less than
  \eqn{2 \times 10^{-14}}{2e-14} relative. The matrix is exactly symmetric, has no
  entries outside \eqn{[0, 1]}, and no \eqn{\pi_{ij}} above \eqn{\pi_i
  \pi_j} (Sampford's design has \eqn{\pi_{ij} < \pi_i \pi_j}).

  Cost: with \eqn{m} units asked for, about \eqn{N n} operations for the
  background (fewer when the units are small) and \eqn{m^2 \log m}{m^2 log m} for the
  pairs, with memory for \eqn{N} values and the \eqn{m \times m}{m x m}
  matrix; nothing of size \eqn{N \times N}{N x N} is formed unless
  \code{units} is \code{NULL}. The pairs are finished piece by piece and
  written into the result, so beyond the matrix itself a call needs working
  space of less than its size again. For example, the pairs of a sample
  of 100 from \eqn{10^7} units take a few seconds, the full matrix of 5,000
  units with \code{size} 300 a few seconds, and the pairs of a sample of
  10,000 from \eqn{10^5} units about 20 seconds and 1.4 GB in all (0.8 GB
  of it the matrix).

  With \code{certainty = TRUE}, a unit taken with certainty has
  \eqn{\pi_i = 1} and \eqn{\pi_{ij} = \pi_j} for every \eqn{j}; among the
  other units the joint probabilities are those of the Sampford design of
  the sample size left over them. The arguments are checked with the
  draw's own rules and messages; bad \code{units} give an error of class
  \code{tovrek_error_units}.
}
\value{
  A symmetric matrix with \eqn{\pi_{ij}} off the diagonal and \eqn{\pi_i}
  on it (the convention of \code{sampling::UPsampfordpi2} and of
  \code{survey::ppsmat}): \eqn{N \times N}{N x N} for \code{units = NULL},
  else \code{length(units)} square, with the names of \code{prob} (of the
  units asked for) as dimnames. Units of measure 0 have zero rows and
  columns; \code{size} 1 gives a diagonal matrix, \code{size} 0 a zero
  matrix.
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

## Horvitz-Thompson estimate of a total with its standard error,
## from the pairs of the drawn units only
y <- c(210, 48, 130, 395, 77, 160, 301, 95)   # known here, to compare
set.seed(3)
s <- draw_sample(size = 3, prob = x)
Js <- joint_inclusion_probabilities(x, 3, units = s)
all.equal(Js, J[s, s])
pik <- diag(Js)
ht <- sum(y[s] / pik)
d <- outer(y[s] / pik, y[s] / pik, "-")^2
syg <- sum(((outer(pik, pik) - Js) / Js * d)[upper.tri(Js)])
c(estimate = ht, se = sqrt(syg), true = sum(y))

## A frame of a million units: the sample's pairs only
set.seed(1)
mos <- rexp(1e6)
s <- draw_sample(size = 50, prob = mos)
Js <- joint_inclusion_probabilities(mos, 50, units = s)
dim(Js)

## A unit too large for the design is taken with certainty
round(joint_inclusion_probabilities(c(50, 1, 2, 3, 2, 4), 3, certainty = TRUE), 4)
}
\keyword{survey}
