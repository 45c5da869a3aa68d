# The totals of many replicate samples: printed as the matrix they are, and
# drawn as their distribution beside the true total.

#' Picture of replicate totals
#'
#' @description
#' Draws the distribution of the Horvitz--Thompson totals of the replicate
#' samples from [`replicate_totals`], with their mean and, when given, the
#' true total, and writes the relative bias and its Monte Carlo error.
#'
#' @param x the result of [`replicate_totals`].
#' @param y the variable to draw: a column name or number of `x`;
#'   the first by default.
#' @param truth the true total of that variable, to draw and to measure
#'   the bias against; `NULL` to leave it out.
#' @param ... graphical parameters passed on to [graphics::hist()]
#'   (`breaks`, `main`, `col`, ...).
#'
#' @return The summary written on the plot, invisibly: a named vector of
#'   `replicates`, `mean`, `sd`, `mc_error` and, with `truth`,
#'   `truth` and `relative_bias`.
#'
#' @seealso [`replicate_totals`], [`select_sample`]
#'
#' @examples
#' set.seed(1)
#' frame <- data.frame(region = rep(c("north", "south"), c(300, 200)),
#'                     employees = round(rlnorm(500, 2.5, 1)) + 1)
#' frame$turnover <- frame$employees * rgamma(500, 20, 0.2)
#' s <- select_sample(frame, c(north = 20, south = 15), prob = "employees",
#'                    strata = "region", reps = 200)
#' tot <- replicate_totals(s, ~ turnover)
#' plot(tot, truth = sum(frame$turnover))
#' @export
plot.tovrek_totals <- function(x, y = 1, truth = NULL, ...) {
  m <- unclass(x)
  j <- if (is.character(y) && length(y) == 1L) match(y, colnames(m))
    else if (is.numeric(y) && length(y) == 1L && y %in% seq_len(ncol(m))) as.integer(y)
    else NA_integer_
  if (is.na(j))
    tovrek_error("argument", paste0("y must name a column of x, one of ",
                                    paste(colnames(m), collapse = ", ")), sys.call())
  v <- m[, j]
  v <- v[is.finite(v)]
  if (!length(v)) tovrek_error("argument", "x has no finite total to draw", sys.call())
  name <- colnames(m)[j]
  R <- length(v)
  stats <- c(replicates = R, mean = mean(v), sd = if (R > 1) stats::sd(v) else NA_real_)
  stats["mc_error"] <- stats[["sd"]] / sqrt(R)
  if (!is.null(truth)) {
    stats["truth"] <- truth
    stats["relative_bias"] <- stats[["mean"]] / truth - 1
  }
  lims <- range(v, truth)
  args <- list(...)
  # Room above the bars for the legend.
  counts <- graphics::hist(v, breaks = if (is.null(args$breaks)) "Sturges" else args$breaks,
                           plot = FALSE)$counts
  defaults <- list(x = v, breaks = "Sturges", col = "grey85", border = "white",
                   xlim = lims + c(-1, 1) * 0.04 * diff(lims), ylim = c(0, 1.3 * max(counts)),
                   main = sprintf("%s replicate totals of %s", format(R, big.mark = ","), name),
                   xlab = paste("Horvitz-Thompson total of", name))
  do.call(graphics::hist, utils::modifyList(defaults, args))
  graphics::abline(v = stats[["mean"]], col = "#1b9e77", lwd = 2)
  if (!is.null(truth)) graphics::abline(v = truth, col = "#d95f02", lwd = 2, lty = 2)
  note <- if (is.null(truth)) "mean" else sprintf("true total; mean / truth - 1 = %.4f (MC error %.4f)",
    stats[["relative_bias"]], stats[["mc_error"]] / abs(truth))
  graphics::legend("topright", bty = "n", cex = 0.8, lwd = 2,
                   col = c("#1b9e77", if (!is.null(truth)) "#d95f02"),
                   lty = c(1, if (!is.null(truth)) 2),
                   legend = c("mean of the replicates", if (!is.null(truth)) note))
  invisible(stats)
}

#' @export
print.tovrek_totals <- function(x, ...) {
  print(unclass(x), ...)
  invisible(x)
}
