# A sample's summary (one line per stratum), its picture, and its rows
# printed within the console's width.

#' Summary and picture of a sample
#'
#' @description
#' `summary()` of a sample from [`select_sample`] gives one line per
#' stratum: the units of the frame \eqn{N_h}, the sample size \eqn{n_h},
#' the certainty units, the sum of the weights (which estimates
#' \eqn{N_h}) and the range of the weights; with the method, the size
#' measure and the variance that [`as_svydesign`] would choose for it.
#'
#' `plot()` draws each selected unit's inclusion probability against its
#' size measure, by stratum, the certainty units marked; a frame output
#' (`output = "frame"`) shows every unit of the frame, the selected ones
#' filled. Without a size measure the units are placed by their row in the
#' frame.
#'
#' @param object,x a sample from [`select_sample`] (a frame output or a
#'   replicated sample too; of a replicated sample, the first replicate
#'   is shown).
#' @param ... `summary()`: unused. `plot()`: graphical parameters passed
#'   on to [graphics::plot.default()] (`main`, `xlab`, `log`, ...).
#' @param strata `plot()`: the strata to show, as labels; by default
#'   all of them, each in a colour of its own.
#' @param legend `plot()`: whether to draw the legend.
#'
#' @details
#' The variance named by the summary is the one `as_svydesign(variance =
#' "auto")` takes: the exact Sen--Yates--Grundy variance while every stratum
#' has at most 2,000 units drawn without certainty, else Brewer's
#' approximation (and no variance at all for a sample taken whole).
#'
#' @return
#' `summary()`: an object of class `"summary.tovrek_sample"`, a list
#' with the per-stratum data frame `strata` (columns `stratum`,
#' `N`, `n`, `certain`, `sum_weight`, `min_weight`,
#' `max_weight`) and `method`, `prob`, `variance`, `units`,
#' `population` and `replicates`; it prints as a table.
#' `plot()`: the data drawn, invisibly (a data frame of `stratum`,
#' `measure`, `pi`, `certain`, `selected`).
#'
#' @seealso [`select_sample`], [`plot.tovrek_allocation`],
#'   [`plot.tovrek_totals`]
#'
#' @examples
#' set.seed(1)
#' frame <- data.frame(
#'   region = rep(c("north", "south", "west"), c(300, 200, 100)),
#'   employees = c(round(rlnorm(597, 2.5, 1)) + 1, 900, 500, 1200)
#' )
#' s <- select_sample(frame, c(north = 20, south = 15, west = 10),
#'                    prob = ~ employees, strata = ~ region)
#' summary(s)
#' plot(s)
#'
#' # Every unit of the frame, the selected ones filled.
#' set.seed(1)
#' w <- select_sample(frame, c(north = 20, south = 15, west = 10),
#'                    prob = ~ employees, strata = ~ region, output = "frame")
#' plot(w, log = "x")
#' @name summary.tovrek_sample
NULL

#' @rdname summary.tovrek_sample
#' @export
summary.tovrek_sample <- function(object, ...) {
  if (is_twostage(object)) return(summary_twostage(object))
  one <- one_for_show(object)
  if (is.null(one)) return(NextMethod())
  x <- one$rows
  d <- one$design
  sel <- one$selected
  st <- factor(x$.stratum[sel], levels = d$levels)
  w <- x$.weight[sel]
  certain <- x$.certain[sel]
  H <- length(d$levels)
  tab <- data.frame(
    stratum = d$levels, N = as.vector(d$N), n = as.vector(d$n),
    certain = tabulate(st[certain], H),
    sum_weight = as.vector(vapply(split(w, st), sum, 0)),
    min_weight = tapply_safe(w, st, min), max_weight = tapply_safe(w, st, max),
    stringsAsFactors = FALSE)
  free <- tabulate(st[!certain], H)
  variance <- if (!any(free)) "none: every unit taken with certainty"
    else if (max(free) <= exact_limit)
      "exact Sen-Yates-Grundy, from the joint inclusion probabilities"
    else sprintf("Brewer's approximation (stratum \"%s\" has %s units drawn without certainty)",
                 d$levels[which.max(free)], format(max(free), big.mark = ","))
  structure(list(
    strata = tab, stratified = !is.null(d$strata), strata_name = d$strata,
    method = if (is.null(d$method)) NA_character_ else as.character(d$method)[1],
    prob = d$prob, certainty = d$certainty, variance = variance,
    units = sum(sel), population = sum(d$N),
    replicates = if (is.null(one$replicates)) 1L else one$replicates),
    class = "summary.tovrek_sample")
}

# A two-stage sample: one line per stage-one stratum, its primary units and
# the units drawn within them.
summary_twostage <- function(x) {
  d <- attr(x, "design")
  if (!is.null(d$replicates)) x <- one_replicate(x, d, 1L)
  f <- d$first
  H <- length(f$levels)
  st <- factor(as.character(x$.stratum), levels = f$levels)
  w <- x$.weight
  tab <- data.frame(
    stratum = f$levels, N = as.vector(f$N), n = as.vector(f$n),
    certain = tabulate(d$code1[d$certain1], H), units = tabulate(st, H),
    sum_weight = as.vector(vapply(split(w, st), sum, 0)),
    min_weight = tapply_safe(w, st, min), max_weight = tapply_safe(w, st, max),
    stringsAsFactors = FALSE)
  structure(list(
    strata = tab, stratified = !is.null(f$strata), strata_name = f$strata,
    method = if (is.null(f$method)) NA_character_ else as.character(f$method)[1],
    prob = f$prob, certainty = f$certainty,
    variance = twostage_variance(x, d),
    units = nrow(x), population = sum(f$N),
    replicates = if (is.null(d$replicates)) 1L else d$replicates,
    stage2 = sprintf("stage 2: %s%s, %s to %s units per primary unit",
                     if (is.null(d$prob)) "simple random sampling"
                     else paste0("Sampford, proportional to ", d$prob),
                     if (!is.null(d$strata)) paste0(", within strata of ", d$strata) else "",
                     min(d$psu_n), max(d$psu_n))),
    class = "summary.tovrek_sample")
}

# The variance as_svydesign(variance = "auto") gives a two-stage sample
# that every unit answered (with nonrespondents it is always exact).
twostage_variance <- function(x, d) {
  f <- d$first
  free1 <- !d$certain1
  du <- design_units(d, x$.unit)
  big <- max(tabulate(d$code1[free1], length(f$levels)),
             tabulate(du$code[!du$certain], length(d$levels)))
  spread <- max(0, tabulate(d$code1[x$.psu][!d$certain1[x$.psu]], length(f$levels)))
  if (big <= exact_limit && spread <= twostage_unit_limit)
    "the two-stage Sen-Yates-Grundy variance, exact at both stages"
  else "Brewer's approximation at stage one and survey's multistage recursion"
}

#' @export
print.summary.tovrek_sample <- function(x, ...) {
  if (!is.null(x$stage2))
    cat(sprintf("tovrek two-stage sample: %s units in %s of %s primary units, %s%s\n",
                format(x$units, big.mark = ","), format(sum(x$strata$n), big.mark = ","),
                format(x$population, big.mark = ","),
                if (is.null(x$prob)) "equal probabilities"
                else paste0("probabilities proportional to ", x$prob),
                if (x$replicates > 1L) sprintf(" (replicate 1 of %d)", x$replicates) else ""))
  else cat(sprintf("tovrek sample: %s of %s units, %s%s\n", format(x$units, big.mark = ","),
              format(x$population, big.mark = ","),
              if (is.null(x$prob)) "equal probabilities"
              else paste0("probabilities proportional to ", x$prob),
              if (x$replicates > 1L) sprintf(" (replicate 1 of %d)", x$replicates) else ""))
  if (x$stratified)
    cat(sprintf("strata: %s, %d strata\n", x$strata_name, nrow(x$strata)))
  method <- x$method
  if (!is.null(x$prob) && !is.na(method))
    cat(sprintf("method: %s (Sampford's design)\n", method))
  else if (is.null(x$prob)) cat("method: simple random sampling within each stratum\n")
  if (!is.null(x$stage2)) cat("stage 1 (primary units: N, n and certain count them):\n")
  tab <- x$strata
  if (!x$stratified) tab$stratum <- NULL
  print(tab, row.names = FALSE, digits = 4)
  if (is.null(x$stage2)) cat(sprintf("total: N = %s, n = %s, %d certainty unit%s, sum of weights %s\n",
              format(sum(tab$N), big.mark = ","), format(sum(tab$n), big.mark = ","),
              sum(tab$certain), if (sum(tab$certain) == 1) "" else "s",
              format(sum(tab$sum_weight), big.mark = ",", digits = 7)))
  if (!is.null(x$stage2)) cat(x$stage2, "\n", sep = "")
  cat(sprintf("variance in as_svydesign(): %s\n", x$variance))
  invisible(x)
}

#' @rdname summary.tovrek_sample
#' @export
plot.tovrek_sample <- function(x, ..., strata = NULL, legend = TRUE) {
  if (is_twostage(x)) return(plot_twostage(x, ..., legend = legend))
  one <- one_for_show(x)
  if (is.null(one))
    tovrek_error("sample", paste0("x no longer holds the units drawn by select_sample(), ",
                                  "with its design"), sys.call())
  rows <- one$rows
  d <- one$design
  m <- unit_measure(rows, d)
  has_measure <- !is.null(m)
  if (!has_measure) m <- rows$.unit
  pts <- data.frame(stratum = factor(as.character(rows$.stratum), levels = d$levels),
                    measure = as.vector(m, "double"), pi = rows$.pi,
                    certain = rows$.certain, selected = one$selected)
  if (!is.null(strata)) pts <- pts[pts$stratum %in% strata, , drop = FALSE]
  pts <- pts[order(pts$selected), , drop = FALSE]  # the selected on top
  lev <- levels(droplevels(pts$stratum))
  col <- stratum_colours(length(d$levels))
  names(col) <- d$levels
  fill <- col[as.character(pts$stratum)]
  # Frame units not drawn: hollow; drawn: filled; certain: triangles.
  pch <- ifelse(pts$certain, 17L, ifelse(pts$selected, 19L, 1L))
  colour <- ifelse(pts$selected, fill, grDevices::adjustcolor(fill, 0.35))
  args <- list(...)
  if (is.null(args$log) && has_measure && any(pts$measure > 0)) {
    pos <- pts$measure[pts$measure > 0]
    if (max(pos) / min(pos) > 100) args$log <- "x"
  }
  if (!is.null(args$log) && grepl("x", args$log)) {
    keep <- pts$measure > 0
    pts <- pts[keep, , drop = FALSE]
    pch <- pch[keep]
    colour <- colour[keep]
  }
  defaults <- list(x = pts$measure, y = pts$pi, pch = pch, col = colour,
                   xlab = if (has_measure) paste("size measure:", d$prob %||% "prob")
                          else "unit (row of the frame)",
                   ylab = "inclusion probability", ylim = c(0, 1),
                   main = sprintf("%s of %s units", format(sum(one$selected), big.mark = ","),
                                  format(sum(d$N), big.mark = ",")))
  do.call(graphics::plot, utils::modifyList(defaults, args))
  graphics::abline(h = 1, col = "grey70", lty = 3)
  if (legend) {
    leg <- if (length(lev) > 1L) lev else character()
    graphics::legend("bottomright", bty = "n", cex = 0.8,
                     legend = c(leg, "selected", if (!all(pts$selected)) "not selected",
                                "certainty unit"),
                     col = c(col[leg], "grey30", if (!all(pts$selected)) "grey30", "grey30"),
                     pch = c(rep(15L, length(leg)), 19L, if (!all(pts$selected)) 1L, 17L))
  }
  invisible(pts)
}

# A two-stage sample: each unit's overall probability against its primary
# unit's, by stage-one stratum.
plot_twostage <- function(x, ..., legend = TRUE) {
  d <- attr(x, "design")
  if (!is.null(d$replicates)) x <- one_replicate(x, d, 1L)
  lev <- d$first$levels
  col <- stratum_colours(length(lev))
  st <- match(as.character(x$.stratum), lev)
  defaults <- list(x = x$.pi_1, y = x$.pi, pch = 19, col = col[st],
                   xlab = "inclusion probability of the primary unit",
                   ylab = "inclusion probability of the unit",
                   main = sprintf("%s units in %s primary units", format(nrow(x), big.mark = ","),
                                  format(length(unique(x$.psu)), big.mark = ",")))
  do.call(graphics::plot, utils::modifyList(defaults, list(...)))
  if (legend && length(lev) > 1L)
    graphics::legend("topleft", bty = "n", cex = 0.8, legend = lev, col = col, pch = 15)
  invisible(data.frame(stratum = factor(lev[st], levels = lev), pi_1 = x$.pi_1, pi = x$.pi))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Up to eight clearly different colours, then a hue wheel.
stratum_colours <- function(H) {
  base <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02",
            "#a6761d", "#666666")
  if (H <= length(base)) base[seq_len(H)] else grDevices::hcl.colors(H, "Dark 3")
}

# What a summary or a picture shows: the rows of a sample (of a replicated
# one, its first replicate; of a frame output, every row) with the design,
# and which rows are selected. NULL when the design is lost.
one_for_show <- function(x) {
  d <- attr(x, "design")
  reps <- if (is.list(d)) d$replicates
  if (!is.null(reps)) {
    if (is.null(intact_design(x))) return(NULL)
    x <- one_replicate(x, d, 1L)
  }
  fd <- frame_design(x)
  if (!is.null(fd))
    return(list(rows = x, design = fd, selected = as.logical(x$.selected), replicates = reps))
  d <- intact_design(x)
  if (is.null(d)) return(NULL)
  list(rows = x, design = d, selected = rep.int(TRUE, nrow(x)), replicates = reps)
}

# The size measure of the rows shown: the frame's column when the measure is
# one, else what the design keeps for these units. NULL without a measure.
unit_measure <- function(rows, d) {
  if (is.null(d$prob)) return(NULL)
  col <- rows[[d$prob]]
  if (is_plain_numeric(col, class_ok = TRUE, dim_ok = FALSE)) return(col)
  design_units(d, rows$.unit)$measure
}

# The first n rows of a sample's data, the design's columns always shown and
# the user's columns as many as fit the console, then what was left out.
print_rows <- function(x, n, ..., ours = c(design_columns, ".replicate")) {
  if (inherits(x, "tbl_df")) {
    # The tibble lays out what fits and lists the rest; ours go first.
    ours <- names(x) %in% ours
    print(x[c(which(ours), which(!ours))], n = n, ...)
    return(invisible(x))
  }
  shown <- utils::head(x, n)
  cols <- fitting_columns(shown, getOption("width", 80L), ours)
  if (length(cols) == ncol(x)) print(shown, ...) else print(shown[cols], ...)
  left <- setdiff(names(x), cols)
  if (length(left))
    cat(clip_line(sprintf("# ... %d more column%s: %s", length(left),
                          if (length(left) == 1L) "" else "s", paste(left, collapse = ", ")),
                  getOption("width", 80L)), "\n", sep = "")
  if (nrow(x) > n) cat(sprintf("# ... %s more rows\n", format(nrow(x) - n, big.mark = ",")))
  invisible(x)
}

# The columns of `shown` that fit in `width` as print.data.frame lays them
# out: every column the sample adds, and the frame's own in order while
# they fit.
fitting_columns <- function(shown, width, ours) {
  if (!ncol(shown)) return(character())
  fmt <- format(shown)
  nm <- names(shown)
  colw <- vapply(seq_along(nm), function(j) {
    v <- fmt[[j]]
    max(nchar(nm[j], "width"), if (length(v)) nchar(as.character(v), "width") else 0L,
        na.rm = TRUE) + 1L
  }, 1L)
  ours <- nm %in% ours
  roww <- max(nchar(rownames(shown), "width"), 0L)
  budget <- width - roww - sum(colw[ours])
  theirs <- which(!ours)
  fits <- theirs[cumsum(colw[theirs]) <= budget]
  nm[sort(c(which(ours), fits))]
}

clip_line <- function(s, width) {
  if (nchar(s, "width") <= width) return(s)
  paste0(substr(s, 1L, width - 3L), "...")
}
