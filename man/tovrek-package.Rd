\name{tovrek-package}
\alias{tovrek-package}
\alias{tovrek}
\docType{package}
\title{Fast exact sampling without replacement: equal probabilities and Sampford's method}
\description{
  \pkg{tovrek} draws samples of distinct units from a finite population:
  simple random samples, and unequal probability (\eqn{\pi}ps) samples by
  Sampford's rejective method, under which every unit enters the sample
  with exactly its prescribed probability. It is meant for survey
  statisticians and for simulation studies that draw many replicate
  samples.
}
\details{
  \describe{
    \item{\code{\link{draw_sample}}}{draws a sample, with equal
      probabilities or by Sampford's method.}
    \item{\code{\link{inclusion_probabilities}},
      \code{\link{joint_inclusion_probabilities}}}{give the design's first
      and second order inclusion probabilities, for design-based estimation
      (for instance with \code{survey::svydesign} and
      \code{survey::ppsmat}).}
  }
  All randomness comes from R's own uniform generator: draws follow
  \code{\link{set.seed}}, every \code{\link{RNGkind}}, and parallel streams
  such as \code{"L'Ecuyer-CMRG"} with \code{parallel::mclapply}. Long draws
  can be interrupted, and a call that fails leaves the generator state as
  it was.
}
\examples{
set.seed(2024)
draw_sample(1e6, 5)                       # 5 of a million, equal chances
draw_sample(size = 2, prob = c(1, 2, 3, 2))

## Replicate samples for a simulation study, reproducible in parallel
RNGkind("L'Ecuyer-CMRG")
set.seed(1)
reps <- parallel::mclapply(1:4, function(r) draw_sample(size = 3, prob = 1:10),
                           mc.cores = 1, mc.set.seed = TRUE)
RNGkind("default")
}
\keyword{package}
