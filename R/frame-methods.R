# Methods of a sample: printing, column selection, and finding the design
# again on a sample or a frame output.

#' @rdname select_sample
#' @export
print.tovrek_sample <- function(x, ..., n = 10) {
  d <- intact_design(x)
  if (!is.null(d$replicates)) return(print_replicates(x, d, ...))
  # A frame output shows the selected rows' figures, then the frame.
  whole <- is.null(d) && !is.null(d <- frame_design(x))
  if (is.null(d)) {
    # Rows or columns taken away: only the data are left to show.
    x <- plain_rows(x)
    print(x, ...)
    return(invisible(x))
  }
  sel <- if (whole) x$.selected else rep.int(TRUE, nrow(x))
  k <- sum(sel)
  cat(sprintf("<tovrek %s> %s of %s units%s, %s\n", if (whole) "frame" else "sample",
              format(k, big.mark = ","), format(sum(d$N), big.mark = ","),
              if (whole) " selected" else "",
              if (is.null(d$prob)) "equal probabilities"
              else paste0("probabilities proportional to ", d$prob)))
  if (!is.null(d$strata))
    cat(sprintf("stratified by %s, %d strata\n", d$strata, length(d$levels)))
  st <- factor(x$.stratum[sel], levels = d$levels)
  w <- x$.weight[sel]
  tab <- data.frame(
    stratum = d$levels, N = as.vector(d$N), n = as.vector(d$n),
    certain = tabulate(st[x$.certain[sel]], length(d$levels)),
    min_weight = tapply_safe(w, st, min), max_weight = tapply_safe(w, st, max),
    check.names = FALSE)
  if (is.null(d$strata)) tab$stratum <- NULL
  # Many strata: the first few here, all of them in summary().
  if (nrow(tab) > 10L) {
    print(tab[1:8, , drop = FALSE], row.names = FALSE, digits = 4)
    cat(sprintf("# ... %d more strata: summary() lists them all\n", nrow(tab) - 8L))
  } else print(tab, row.names = FALSE, digits = 4)
  nc <- sum(x$.certain[sel])
  if (k) cat(sprintf("weights from %s to %s; %d certainty unit%s\n",
                     format(min(w), digits = 4), format(max(w), digits = 4),
                     nc, if (nc == 1) "" else "s"))
  print_rows(plain_rows(x), n, ...)
  invisible(x)
}

# The rows of a sample without its design and class, to print as the frame's
# own class prints them.
plain_rows <- function(x) {
  attr(x, "design") <- NULL
  # Both classes: a two-stage sample that lost rows would print itself again.
  class(x) <- setdiff(class(x), c("tovrek_sample", "tovrek_twostage"))
  x
}

# The design of a sample that still holds exactly the units drawn, else NULL.
intact_design <- function(x) {
  d <- attr(x, "design")
  if (is.list(d) && !is.null(d$replicates)) return(intact_replicates(x, d))
  unit <- x[[".unit"]]
  if (is.null(d) || is.null(unit) || length(unit) != length(d$units) ||
      anyDuplicated(unit) || !all(unit %in% d$units)) return(NULL)
  d
}

tapply_safe <- function(x, g, f) {
  v <- vapply(split(x, g), function(v) if (length(v)) f(v) else NA_real_, numeric(1))
  unname(v)
}

# output = "frame": every row, with the selection flag and every unit's
# probability, weight and certainty; the design as for a sample.
frame_result <- function(frame, design) {
  N <- nrow(frame)
  out <- frame
  out$.unit <- seq_len(N)
  out$.stratum <- factor(design$levels[design$code], levels = design$levels)
  sel <- logical(N)
  sel[design$units] <- TRUE
  out$.selected <- sel
  out$.pi <- design$pi
  # A unit that cannot be drawn (pi 0) weighs 0, not Inf, so that
  # sum(y * .weight * .selected) is the Horvitz-Thompson total.
  out$.weight <- ifelse(design$pi > 0, 1 / design$pi, 0)
  out$.certain <- design$certain
  attr(out, "design") <- design
  class(out) <- c("tovrek_sample", setdiff(class(out), "tovrek_sample"))
  out
}

# The design of a frame output that still holds every row in order, else NULL.
frame_design <- function(x) {
  d <- attr(x, "design")
  unit <- x[[".unit"]]
  if (is.null(d) || !identical(d$output, "frame") || is.null(unit) ||
      length(unit) != frame_size(d) || !identical(as.vector(unit), seq_len(frame_size(d))) ||
      is.null(x[[".selected"]])) return(NULL)
  d
}

# The selected rows of a frame output as select_sample(output = "sample")
# would have returned them (same design); a sample is returned as it is.
# NULL when neither is intact.
sample_rows <- function(x) {
  if (!is.null(intact_design(x))) return(x)
  d <- frame_design(x)
  if (is.null(d)) return(NULL)
  out <- x[d$units, setdiff(names(x), ".selected"), drop = FALSE]
  d$output <- "sample"
  attr(out, "design") <- d
  out
}

# A column selection that keeps .unit keeps the design, so that
# as_svydesign() still works on it; [.data.frame drops it otherwise.
#' @export
`[.tovrek_sample` <- function(x, ...) {
  d <- attr(x, "design")
  out <- NextMethod()
  if (is.data.frame(out) && !is.null(d) && ".unit" %in% names(out) &&
      is.null(attr(out, "design")))
    attr(out, "design") <- d
  out
}

# The number of rows of the frame a design was drawn from (a design saved
# by 0.3.0 keeps every frame unit's pi instead).
frame_size <- function(d) if (is.null(d$frame_size)) length(d$pi) else d$frame_size

# ---- reading a sample's design -----------------------------------------------
# Code outside the selection reads a design through these two functions, so
# that what the design keeps, and how, can change behind them. The design
# is of the sample's size: d$sampled holds, for each of d$units, its
# stratum, pi, certainty and measure; d$pairs, for each stratum, what the
# joint probabilities of its pairs need from the units not sampled (see
# stratum_pairs() in R/frame-plan.R).

# The design's figures for the sampled units `unit` (values of .unit):
# code, the stratum index (into d$levels); pi; certain, taken with
# certainty; measure, the size measure (NULL under equal probabilities).
design_units <- function(d, unit) {
  if (is.null(d$sampled)) return(listing_units(d, unit))
  i <- match(unit, d$units)
  s <- d$sampled
  list(code = s$code[i], pi = s$pi[i], certain = s$certain[i],
       measure = if (!is.null(s$measure)) s$measure[i])
}

# The exact joint inclusion probabilities of the sampled units `unit`
# (values of .unit, distinct), all drawn without certainty in stratum index
# `stratum`: a length(unit) square matrix, pi_kl off the diagonal and pi_k
# on it, in the order of unit. dcheck = TRUE gives 1 - pi_k pi_l / pi_kl
# off the diagonal and 1 - pi_k on it instead; pos and size place the
# matrix at rows and columns pos of a size x size matrix of zeros. The
# stratum's units not in `unit` (those not sampled, and those sampled but
# left out, such as nonrespondents) are its background.
# (For callers that work stratum by stratum over a whole sample, p, the
# units' pi, and extra, the pi of the stratum's other units sampled without
# certainty, can be given: found once for all strata, not once per stratum.)
design_pairs <- function(d, unit, stratum, dcheck = FALSE, pos = seq_along(unit),
                         size = length(unit), p = NULL, extra = NULL) {
  if (is.null(d$sampled)) return(listing_pairs(d, unit, stratum, dcheck, pos, size))
  m <- length(unit)
  if (is.null(p)) p <- design_units(d, unit)$pi
  g <- d$pairs[[stratum]]
  diagonal <- function() {
    B <- matrix(0, size, size)
    B[cbind(pos, pos)] <- if (dcheck) 1 - p else p
    B
  }
  if (m < 2 || is.null(g)) return(diagonal())
  left <- g$left
  if (!is.null(g$among)) {
    # Simple random sampling of left of the Nf units:
    # pi_kl = left (left - 1) / (Nf (Nf - 1)).
    Nf <- g$among
    B <- matrix(0, size, size)
    B[pos, pos] <- if (dcheck) (left - Nf) / (Nf * (left - 1)) else left * (left - 1) / (Nf * (Nf - 1))
    B[cbind(pos, pos)] <- if (dcheck) 1 - p else p
    return(B)
  }
  none <- list(D = c(1, numeric(left)), G = numeric(left + 1))
  if (is.null(g$pool) && is.null(g$others)) {
    # The kept background, with the units sampled but not asked for.
    b <- if (is.null(g$background)) none else g$background
    if (is.null(extra)) extra <- setdiff_sampled(d, unit, stratum)
    for (x in extra) b <- times_unit(b, x)
    bg <- function(lo) b
  } else {
    # Replicates share the stratum's units (pool), and beyond exact_limit a
    # sample keeps its units not drawn (others): the background is made now.
    others <- if (!is.null(g$pool)) g$pool[!(g$rows %in% unit)]
      else c(g$others, if (is.null(extra)) setdiff_sampled(d, unit, stratum) else extra)
    bg <- function(lo) if (length(others)) background_product(others, left, lo) else none
  }
  pair_joint(p, left, bg, pos, size, getOption("tovrek.joint_chunk", 2^22), dcheck = dcheck)
}

# The probabilities of the units sampled without certainty in a stratum
# that are not among unit.
setdiff_sampled <- function(d, unit, stratum) {
  s <- d$sampled
  s$pi[s$code == stratum & !s$certain & !(d$units %in% unit)]
}

# A background (D, G, degrees 0..n) times the dual polynomial of one more
# unit of probability p, (q + p z, p q z), kept to degree n: every term is
# a sum of positive ones.
times_unit <- function(b, p) {
  q <- 1 - p
  w <- length(b$D)
  Ds <- c(0, b$D[-w])
  Gs <- c(0, b$G[-w])
  list(D = q * b$D + p * Ds, G = q * b$G + p * Gs + p * q * Ds)
}

# The same for a design that keeps every unit of its listing (code, pi,
# certain and measure per unit, as the second stage of select_within()
# keeps them): the pairs from the stratum's units not asked for.
listing_units <- function(d, unit) {
  list(code = d$code[unit], pi = d$pi[unit],
       certain = if (is.null(d$certain)) d$pi[unit] == 1 else d$certain[unit],
       measure = if (!is.null(d$measure)) d$measure[unit])
}

listing_pairs <- function(d, unit, stratum, dcheck, pos, size) {
  certain <- if (is.null(d$certain)) d$pi == 1 else d$certain
  r <- which(d$code == stratum)
  rest <- r[!certain[r]]
  left <- d$n[[stratum]] - (length(r) - length(rest))
  p <- d$pi[unit]
  B <- matrix(0, size, size)
  if (is.null(d$measure)) {
    Nf <- length(rest)
    B[pos, pos] <- if (dcheck) (left - Nf) / (Nf * (left - 1)) else left * (left - 1) / (Nf * (Nf - 1))
  }
  if (is.null(d$measure) || length(unit) < 2 || left < 2) {
    B[cbind(pos, pos)] <- if (dcheck) 1 - p else p
    return(B)
  }
  rest <- rest[d$measure[rest] > 0]
  at <- match(unit, rest)
  pik <- checked_probabilities(d$measure[rest], left, NULL) * left
  sampford_pairs(pik[at], left, pik[-at], pos, size, getOption("tovrek.joint_chunk", 2^22),
                 dcheck = dcheck)
}
