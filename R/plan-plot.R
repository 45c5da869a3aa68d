# The picture of an allocation: each stratum's share of the frame beside its
# share of the sample.

#' Picture of an allocation
#'
#' @description
#' Draws, for each stratum of an allocation from [`allocate`], its share of
#' the frame's units (\eqn{N_h / N}) beside its share of the sample
#' (\eqn{n_h / n}), the sample size \eqn{n_h} written above, and the
#' certainty units counted in it shaded.
#'
#' @param x an allocation from [`allocate`].
#' @param ... graphical parameters passed on to [graphics::barplot()]
#'   (`main`, `las`, `cex.names`, ...).
#' @param legend whether to draw the legend.
#'
#' @return The matrix of shares drawn (two rows, one column per stratum),
#'   invisibly.
#'
#' @seealso [`allocate`], [`plot.tovrek_sample`]
#'
#' @examples
#' set.seed(1)
#' frame <- data.frame(
#'   region = rep(c("north", "south", "east", "west"), c(400, 300, 200, 100)),
#'   employees = round(rlnorm(1000, 2.5, 1)) + 1
#' )
#' a <- allocate(frame, 60, "region", method = "neyman", variable = ~ employees,
#'               prob = "employees", min = 5)
#' plot(a)
#' @export
plot.tovrek_allocation <- function(x, ..., legend = TRUE) {
  tab <- as.data.frame(unclass_allocation(x))
  lab <- as.character(tab[[1L]])
  N <- as.double(tab$N)
  n <- as.double(tab$n)
  certain <- if (is.null(tab$certain)) numeric(length(n)) else as.double(tab$certain)
  shares <- rbind(frame = N / sum(N), sample = if (sum(n) > 0) n / sum(n) else n)
  colnames(shares) <- lab
  method <- attr(x, "allocation")$method
  defaults <- list(height = shares, beside = TRUE, col = c("grey80", "#1b9e77"),
                   border = NA, ylim = c(0, max(shares) * 1.18),
                   ylab = "share of the units",
                   main = sprintf("%sallocation of n = %s", if (is.null(method)) ""
                                  else paste0(method, " "), format(sum(n), big.mark = ",")))
  args <- utils::modifyList(defaults, list(...))
  mids <- do.call(graphics::barplot, args)
  # The certainty units' part of each sample bar.
  if (any(certain > 0) && sum(n) > 0)
    graphics::rect(mids[2, ] - 0.5, 0, mids[2, ] + 0.5, certain / sum(n),
                   col = "#d95f02", border = NA)
  graphics::text(mids[2, ], shares[2, ], labels = format(n, big.mark = ","), pos = 3,
                 cex = 0.8)
  if (legend)
    graphics::legend("topright", bty = "n", cex = 0.8, fill = c("grey80", "#1b9e77",
                     if (any(certain > 0)) "#d95f02"), border = NA,
                     legend = c("frame: N_h / N", "sample: n_h / n (n_h above)",
                                if (any(certain > 0)) "certainty units"))
  invisible(shares)
}

unclass_allocation <- function(x) {
  class(x) <- setdiff(class(x), "tovrek_allocation")
  x
}
