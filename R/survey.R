# The survey package's design object of a sample from select_sample(), with
# the exact joint inclusion probabilities of the selected pairs.

as_svydesign <- function(sample, replicate = NULL) {
  call <- sys.call()
  sample <- pick_replicate(sample, replicate, call)
  if (!requireNamespace("survey", quietly = TRUE))
    tovrek_error("package", paste0("as_svydesign() needs the survey package; ",
                                   "install it with install.packages(\"survey\")"), call)
  if (!inherits(sample, "tovrek_sample") || is.null(attr(sample, "design")))
    tovrek_error("sample", paste0("sample must be the result of select_sample(), with its ",
                                  "design kept; functions that rebuild the data frame ",
                                  "(merge(), most dplyr verbs) drop it"), call)
  d <- intact_design(sample)
  if (is.null(d))
    tovrek_error("sample", paste0("sample no longer holds the units drawn by select_sample(): ",
                                  "rows were removed, added or changed; add variables with ",
                                  "sample$y <- ... and keep every row"), call)
  unit <- sample$.unit
  if (length(unit) < 2)
    tovrek_error("sample", "a design for variance estimation needs at least two units", call)
  pik <- d$pi[unit]
  J <- joint_of_sample(d, unit, pik)
  data <- sample
  attr(data, "design") <- NULL
  class(data) <- setdiff(class(sample), "tovrek_sample")
  data$.pi <- pik

  strata <- if (!is.null(d$strata)) ~.stratum
  pps <- survey::ppsmat(J, tolerance = 0)
  # survey refuses an fpc of 1 for every unit; the probabilities then go in
  # as probs, which its estimators read the same way.
  des <- if (all(pik == 1))
    survey::svydesign(ids = ~1, strata = strata, probs = ~.pi, data = data,
                      pps = pps, variance = "YG")
  else
    survey::svydesign(ids = ~1, strata = strata, fpc = ~.pi, data = data,
                      pps = pps, variance = "YG")
  des$call <- call
  des
}

# The joint inclusion probabilities of the units, in their order: the
# design's pairs within each stratum, pi_i pi_j across strata (independent
# draws), so that pi_ij - pi_i pi_j is exactly 0 there.
joint_of_sample <- function(d, unit, pik) {
  J <- tcrossprod(pik)
  h <- d$code[unit]
  rows <- split_rows(d$code, length(d$levels))
  for (s in unique(h)) {
    at <- which(h == s)
    r <- rows[[s]]
    n <- d$n[[s]]
    Nh <- length(r)
    J[at, at] <- if (is.null(d$measure)) {
      # Simple random sampling within the stratum.
      block <- matrix(if (n == Nh) 1 else n / Nh * ((n - 1) / (Nh - 1)), length(at), length(at))
      diag(block) <- n / Nh
      block
    } else {
      pos <- match(unit[at], r)
      joint_inclusion_probabilities(d$measure[r], n, units = pos,
                                    certainty = d$certainty)
    }
  }
  diag(J) <- pik
  J
}

