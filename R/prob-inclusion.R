# First-order inclusion probabilities of the Sampford design, plain and with
# certainty units capped at 1.

#' Inclusion probabilities of the Sampford design
#'
#' @description
#' Each unit's probability \eqn{\pi_i} of entering a sample drawn by
#' \code{\link{draw_sample}(size = size, prob = prob)}.
#'
#' @param prob the size measures, as for [`draw_sample`]: one
#'   non-negative finite value per unit.
#' @param size the sample size.
#' @param certainty `FALSE`: a unit with \eqn{size \cdot p_i \ge 1}{size * p_i >= 1}
#'   is refused, as by the draw. `TRUE`: such units are certainty units,
#'   with probability 1 (see Details).
#'
#' @details
#' \eqn{\pi_i = \code{size} \cdot p_i}{pi_i = size * p_i}, with \eqn{p} scaled
#' to sum to 1 exactly as the draw scales it. The arguments are checked with
#' the draw's own rules and messages, so a vector accepted here is accepted
#' by [`draw_sample`] and [`joint_inclusion_probabilities`].
#'
#' With `certainty = TRUE` every unit whose \eqn{size \cdot p_i}{size * p_i}
#' reaches 1 gets probability 1, and the other units share the places left,
#' in proportion to their measures; this is repeated until none of them
#' reaches 1. These are the probabilities [`select_sample`] uses
#' within a stratum: the certainty units are taken whole and the others
#' drawn by Sampford's method with the places left. A measure that is 0, or
#' that becomes 0 in the division by the sum, has probability 0.
#'
#' @return
#' A numeric vector of length `length(prob)`, with the names of
#' `prob`.
#'
#' @seealso
#' [`draw_sample`], [`joint_inclusion_probabilities`]
#'
#' @examples
#' x <- c(20, 5, 12, 40, 8, 15, 30, 10)
#' inclusion_probabilities(x, 3)
#'
#' ## Unit 4 is a certainty unit in a sample of 4 (4 * 40 / 140 > 1)
#' inclusion_probabilities(x, 4, certainty = TRUE)
#'
#' @keywords survey
#' @export
inclusion_probabilities <- function(prob, size, certainty = FALSE) {
  call <- sys.call()
  check_required(prob, "prob", call, "give the size measures, one per unit")
  check_prob_type(prob, "prob", call, null_ok = FALSE)
  check_required(size, "size", call, "give the sample size")
  check_scalar(size, "size", call)
  check_flag(certainty, "certainty", call)
  pik <- if (certainty) capped_probabilities(prob, size, call)$pik
    else checked_probabilities(prob, size, call) * as_count(size)
  names(pik) <- names(prob)
  pik
}

# checked_draw's scaled measures; its certainty failure names the first unit
# concerned and the way out (the draw itself keeps its own words).
checked_probabilities <- function(prob, size, call) {
  tryCatch(checked_draw(length(prob), size, prob, call),
           tovrek_error_certainty = function(e) {
             at <- certain_unit(prob, size)
             nm <- names(prob)
             who <- paste0("unit ", at$unit, if (!is.null(nm) && !is.na(nm[at$unit]) &&
                                                 nzchar(nm[at$unit])) paste0(" (\"", nm[at$unit], "\")"))
             tovrek_error("certainty", paste0(module_messages[["certainty"]], ": ", who, " ",
                                              at$why, "; certainty = TRUE takes such units ",
                                              "with certainty and shares the rest"),
                          call, unit = at$unit)
           })
}

# The first unit that makes a design of this size impossible without
# certainty units, and why, for a design checked_draw has refused as such.
certain_unit <- function(prob, size) {
  p <- scaled_measures(as.vector(prob, "double"))
  n <- as_count(size)
  at <- which(p * n >= 1)[1]
  if (!is.na(at))
    return(list(unit = at, why = paste0("has size * p = ", format(p[at] * n, digits = 4),
                                        ", at least 1")))
  at <- which(p > 0)[1]
  list(unit = at, why = paste0("is one of only ", sum(p > 0), " units of positive measure for ",
                               "size ", n, ", each of them certain"))
}

# Inclusion probabilities with certainty units: every unit whose size * p_i
# reaches 1 is taken with certainty (pik 1), and the others share what is
# left of the sample, again and again until none of them reaches 1.
# Returns pik, the certainty flags and the size left for the others.
capped_probabilities <- function(prob, size, call, level = 1) {
  N <- length(prob)
  m <- checked_measures(N, size, prob, call)
  p <- m$p
  size <- m$size
  npos <- sum(p > 0)
  if (npos < size || (npos == 0 && size > 0)) module_error("prob_insufficient", call)
  certain <- logical(N)
  rest <- which(p > 0)
  left <- size
  repeat {
    if (left == 0) break
    if (length(rest) <= left) {
      certain[rest] <- TRUE
      left <- left - length(rest)
      rest <- integer()
      break
    }
    q <- scaled_measures(p[rest])
    share <- q * left
    hit <- share >= level
    if (!any(hit)) {
      # Values that vanish in the scaling can never be drawn: with no more
      # drawable units than places left, all of them are certain.
      drawable <- share > 0
      if (sum(drawable) <= left) {
        certain[rest[drawable]] <- TRUE
        left <- left - sum(drawable)
        rest <- integer()
      }
      break
    }
    # Below 1 the threshold can ask for more units than there are places.
    if (sum(hit) > left)
      tovrek_error("certainty", paste0(sum(hit), " units reach pi >= ", format(level),
                                       ", more than the ", left, " places left in the sample; ",
                                       "raise the size or the certainty threshold"), call)
    certain[rest[hit]] <- TRUE
    left <- left - sum(hit)
    rest <- rest[!hit]
  }
  pik <- numeric(N)
  pik[certain] <- 1
  # With places and units left, the loop ended on a scaling of this rest:
  # q, the measures of the rest as the draw scales them.
  if (left > 0 && length(rest)) pik[rest] <- q * left else q <- NULL
  list(pik = pik, certain = certain, rest = rest, left = left, q = q)
}
