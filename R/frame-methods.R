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
  print(tab, row.names = FALSE, digits = 4)
  nc <- sum(x$.certain[sel])
  if (k) cat(sprintf("weights from %s to %s; %d certainty unit%s\n",
                     format(min(w), digits = 4), format(max(w), digits = 4),
                     nc, if (nc == 1) "" else "s"))
  plain <- plain_rows(x)
  if (inherits(plain, "tbl_df")) {
    print(plain, n = n, ...)
  } else {
    print(utils::head(plain, n), ...)
    if (nrow(x) > n) cat(sprintf("# ... %s more rows\n", format(nrow(x) - n, big.mark = ",")))
  }
  invisible(x)
}

# The rows of a sample without its design and class, to print as the frame's
# own class prints them.
plain_rows <- function(x) {
  attr(x, "design") <- NULL
  class(x) <- setdiff(class(x), "tovrek_sample")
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
      length(unit) != length(d$pi) || !identical(as.vector(unit), seq_along(d$pi)) ||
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
