\name{allocate}
\alias{allocate}
\title{Allocate a total sample size to strata}
\description{
  Shares a total sample size \code{n} among the strata of a sampling frame:
  in proportion to the stratum sizes, by Neyman's rule, optimally under
  costs, or equally; within minimum and maximum sizes and never beyond a
  stratum's units; rounded so that the sizes add up to \code{n} exactly.
  The result is a table that \code{\link{select_sample}} takes as its
  \code{size}.
}
\usage{
allocate(frame, n, strata,
         method = c("proportional", "neyman", "optimal", "equal"),
         variable = NULL, sd = NULL, cost = NULL, min = 1, max = Inf,
         prob = NULL, certainty = TRUE, na = c("fail", "exclude"))
}
\arguments{
  \item{frame}{the sampling frame: a data frame, one row per unit.}
  \item{n}{the total sample size, a whole number.}
  \item{strata}{the stratum of each unit, as in \code{\link{select_sample}}:
    a column name, a one-sided formula (\code{~ region}, or
    \code{~ region + class} for crossed strata) or a vector of
    \code{nrow(frame)} labels.}
  \item{method}{\code{"proportional"}: \eqn{n_h} in proportion to
    \eqn{N_h}; \code{"neyman"}: to \eqn{N_h S_h}; \code{"optimal"}: to
    \eqn{N_h S_h / \sqrt{c_h}}{N_h S_h / sqrt(c_h)}; \code{"equal"}: the
    same share for every stratum.}
  \item{variable}{for \code{"neyman"} and \code{"optimal"}: the variable
    whose standard deviation within each stratum is \eqn{S_h} (a column
    name, a one-sided formula or a numeric vector of \code{nrow(frame)}
    values, without missing values). Give either \code{variable} or
    \code{sd}.}
  \item{sd}{for \code{"neyman"} and \code{"optimal"}: \eqn{S_h} itself,
    one number for all strata or a vector named by stratum with a value for
    every stratum.}
  \item{cost}{for \code{"optimal"}: the cost \eqn{c_h} of a unit, one
    positive number or a vector named by stratum.}
  \item{min, max}{the smallest and largest size of a stratum: one whole
    number for all strata, or a vector named by stratum (the strata it
    leaves out keep the default 1, respectively \code{Inf}). A stratum with
    fewer units than \code{min} is taken whole.}
  \item{prob}{\code{NULL}, or the size measures of the \eqn{\pi}ps sample
    the sizes are for (as in \code{\link{select_sample}}): a stratum then
    takes at most its units of positive measure, and with \code{certainty}
    its certainty units are counted first.}
  \item{certainty}{with \code{prob}: \code{TRUE} (or a level in (0, 1]) to
    count the units that \code{\link{select_sample}} will take with
    certainty at that level; \code{FALSE} to count none.}
  \item{na}{\code{"fail"} or \code{"exclude"}: what to do with rows whose
    size measure is missing, as in \code{\link{select_sample}}.}
}
\details{
  The unrounded shares are \eqn{n_h^* = \min(\max(t a_h, l_h), u_h)}{n*_h =
  min(max(t a_h, l_h), u_h)} with \eqn{a_h} the method's weight,
  \eqn{l_h} the minimum, \eqn{u_h} the smallest of the maximum, \eqn{N_h}
  and (with \code{prob}) the units of positive measure, and \eqn{t} such
  that they add up to \code{n}: a stratum that hits a bound is fixed there
  and the others share what is left in proportion to their weights, again
  until none is past a bound. Each share is rounded down, then the units
  still missing go one each to the strata with the largest remainders
  (among equal remainders, the first stratum first), so that the sizes add
  up to \code{n} exactly and stay within the bounds.

  \eqn{S_h} from \code{variable} is \code{sd()} of the stratum's values
  (0 for a stratum of one unit). A stratum whose weight is 0 (no spread)
  gets its minimum only.

  With \code{prob} and \code{certainty}, the certainty units of each
  stratum are counted first in its size: the rest of \code{n} is allocated
  over the units that are not certain (\eqn{N_h} less the certainty units
  in the weights, and \eqn{S_h} from \code{variable} among them), and the
  certainty units found at the sizes so allocated are counted again, until
  the counts no longer grow. The column \code{certain} gives the units
  that \code{select_sample()} takes with certainty at the final sizes.

  Infeasible requests are errors of class
  \code{"tovrek_error_allocation"}: \code{n} more than the strata can take,
  less than the minimum sizes add up to, a minimum above a maximum, or
  (Neyman, optimal) more than the strata with a positive weight can take.
}
\value{
  A data frame, one row per stratum in the order \code{select_sample()}
  draws them, with the columns
  \item{(the strata)}{the stratum label, in a column named as the
    \code{strata} column (\code{"stratum"} for crossed strata or a
    vector);}
  \item{N}{the units in the stratum;}
  \item{n}{its sample size;}
  \item{share}{its unrounded share of \code{n}, certainty units included;}
  \item{certain}{its certainty units, counted in \code{n};}
  \item{bound}{\code{"min"}, \code{"max"}, \code{"N"} (all its units) or
    \code{"positive"} (all its units of positive measure) when the
    stratum's size is fixed at that bound, else \code{NA};}
  \item{S}{(Neyman and optimal) the standard deviation used;}
  \item{cost}{(optimal) the cost used.}
  The attribute \code{"allocation"} records the method and \code{n}.
}
\seealso{\code{\link{select_sample}}, which takes the result as \code{size}.}
\examples{
set.seed(1)
frame <- data.frame(
  region = rep(c("north", "south", "east", "west"), c(400, 300, 200, 100)),
  employees = round(rlnorm(1000, 2.5, 1)) + 1
)
frame$employees[c(1, 401)] <- c(4000, 6000)         # two very large units

allocate(frame, 60, "region")                        # proportional
allocate(frame, 60, ~ region, method = "neyman", variable = ~ employees)
allocate(frame, 60, "region", method = "optimal", variable = "employees",
         cost = c(north = 1, south = 1, east = 4, west = 9), min = 5)

# Certainty units counted first, then the sample of those sizes.
a <- allocate(frame, 60, "region", prob = "employees")
a
s <- select_sample(frame, a, prob = "employees", strata = "region")
table(s$.stratum)

# An infeasible request says why.
tryCatch(allocate(frame, 60, "region", min = 20),
         tovrek_error_allocation = conditionMessage)
}
\keyword{survey}
