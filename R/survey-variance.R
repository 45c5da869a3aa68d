# The variance part of the design: survey's "pps" design with a given
# matrix D-check, built stratum by stratum (pairs across strata carry no
# variance, so the matrix is block-diagonal and kept sparse), or survey's
# Brewer approximation.

# The design of a sample that every unit answered.
full_design <- function(rows, d, unit, variance, lonely, call) {
  n <- length(unit)
  du <- design_units(d, unit)
  free <- !du$certain
  h <- du$code
  counts <- tabulate(h[free], length(d$levels))
  if (!any(free)) variance <- "exact"  # taken whole: no variance at all
  if (variance == "auto") {
    variance <- if (max(counts) <= exact_limit) "exact" else "brewer"
    if (variance == "brewer")
      message(sprintf(paste0(
        "as_svydesign: stratum \"%s\" has %s units drawn without certainty, more than %s: ",
        "Brewer's approximation of the variance is used (variance = \"exact\" for the ",
        "exact one)"), d$levels[which.max(counts)], format(max(counts), big.mark = ","),
        format(exact_limit, big.mark = ",")))
  }
  alone <- which(counts == 1)
  validate_lonely(alone, lonely, d, call)
  strata <- if (!is.null(d$strata)) ~.stratum

  if (variance == "brewer") {
    # Certainty units go into one stratum of their own, taken whole, so that
    # they neither add variance nor shift the centre of their stratum.
    vs <- as.character(rows$.stratum)
    vs[!free] <- ".certain"
    des <- survey::svydesign(ids = ~1, strata = data.frame(stratum = factor(vs)),
                             fpc = rows$.pi, data = rows, pps = "brewer")
    des$tovrek <- list(variance = "brewer",
                       label = "Brewer's approximation of the variance (survey's pps = \"brewer\")")
    return(des)
  }

  blocks <- syg_blocks(d, unit, rep.int(TRUE, n), spread = n)
  blocks <- lonely_scale(blocks, alone, counts, free, lonely, h)
  pairs <- sum(vapply(blocks, `[[`, 0, "pairs"))
  D <- assemble_blocks(blocks, n)
  # The blocks are in D now: dropping them halves the peak of a large one.
  rm(blocks)
  if (length(alone) && lonely == "adjust") D <- adjust_lonely(D, rows$.pi, h, free, alone)
  des <- survey::svydesign(ids = ~1, strata = strata, probs = ~.pi, data = rows,
                           pps = survey::ppscov(D, weighted = TRUE), variance = "YG")
  des$tovrek <- list(variance = "exact", label = paste0(
    "Sen-Yates-Grundy variance, exact joint inclusion probabilities (",
    if (inherits(D, "sparseMatrix")) "sparse" else "dense", " ", n, " x ", n, ", ",
    format(pairs, big.mark = ",", scientific = FALSE), " pairs)"))
  des
}

# A stratum with one unit drawn without certainty has no pair to estimate
# its variance from: survey's option says what to do.
validate_lonely <- function(alone, lonely, d, call) {
  if (!length(alone) || lonely != "fail") return(invisible())
  lab <- d$levels[alone[1]]
  tovrek_error("lonely", paste0(
    "stratum \"", lab, "\" has a single unit drawn without certainty",
    if (length(alone) > 1) paste0(" (and ", length(alone) - 1, " more strata)"),
    ", whose variance cannot be estimated; set options(survey.lonely.psu = ) to ",
    "\"certainty\", \"remove\", \"adjust\" or \"average\" as for survey, or merge the ",
    "stratum with another"), call, stratum = lab)
}

# "average": the lonely strata get the mean contribution of the others, as
# survey does it: the others are scaled by H / (H - lonely), H counting
# every stratum survey would see in the same design: each stratum with
# units drawn without certainty, each stratum taken whole (a take-all
# stratum adds no variance but is a stratum, as survey counts it), and the
# certainty units of the other strata as one more, set apart as in the
# Brewer design. h: the stratum of each sample row.
lonely_scale <- function(blocks, alone, counts, free, lonely, h) {
  if (!length(alone) || lonely != "average") return(blocks)
  whole <- setdiff(unique(h[!free]), which(counts > 0))
  H <- sum(counts > 0) + length(whole) + any(!free & counts[h] > 0)
  if (H == length(alone))
    return(lapply(blocks, function(b) { b$D[] <- NaN; b }))
  f <- H / (H - length(alone))
  lapply(blocks, function(b) { b$D <- b$D * f; b })
}

# "adjust": a lonely unit i adds (1 - pi_i) (x_i - xbar)^2, xbar the mean of
# x = y / pi over the whole sample, as survey centres it. The term spans
# every unit, so the matrix becomes dense.
adjust_lonely <- function(D, pik, h, free, alone) {
  n <- length(pik)
  D <- as.matrix(D)
  for (i in which(free & h %in% alone)) {
    v <- rep(-1 / n, n)
    v[i] <- v[i] + 1
    D <- D + (1 - pik[i]) * tcrossprod(v)
  }
  D
}

# D-check of the pairs of sampled units drawn without certainty, one block
# per stratum: 1 - pi_k pi_l / pi_kl off the diagonal, 1 - pi_k on it. keep
# says which sample rows take part (the respondents). Certainty units have
# pi_kl = pi_l with every unit, hence a zero row. Each block's rows are
# positions in the sample (at), ascending. response, if given (the
# classes, pair weights and response rates of nonresponse_design()), turns
# each block into its sampling phase while it is still the only copy.
# spread = n: a single block that will fill most of the n x n matrix anyway
# (one stratum, a few certainty units) is written straight into it, rows at,
# rather than made and then copied into it.
syg_blocks <- function(d, unit, keep, response = NULL, spread = NULL) {
  H <- length(d$levels)
  du <- design_units(d, unit)
  h <- du$code
  free <- which(keep & !du$certain)
  by_h <- split(free, factor(h[free], levels = seq_len(H)))
  out <- list()
  todo <- which(lengths(by_h) >= 2)
  if (length(todo) != 1 || !is.null(response) || is.null(d$prob) ||
      length(by_h[[todo]])^2 < 0.6 * spread^2) spread <- NULL
  # The units sampled without certainty but left out (nonrespondents, or
  # not among unit at all), by stratum: found once, not once per stratum.
  extra <- NULL
  if (!is.null(d$sampled)) {
    off <- which(!keep & !du$certain)
    absent <- setdiff(d$units, unit)
    da <- design_units(d, absent)
    absent <- !da$certain
    extra <- split(c(du$pi[off], da$pi[absent]),
                   factor(c(h[off], da$code[absent]), levels = seq_len(H)))
  }
  for (s in todo) {
    at <- by_h[[s]]
    m <- length(at)
    ex <- if (!is.null(extra)) extra[[s]]
    block <- function() if (is.null(spread))
      design_pairs(d, unit[at], s, dcheck = TRUE, p = du$pi[at], extra = ex)
      else design_pairs(d, unit[at], s, dcheck = TRUE, pos = at, size = spread, p = du$pi[at],
                        extra = ex)
    D <- if (is.null(response)) block()
      else phase_one(block(), response$c[at], response$g, response$t[at])
    out[[length(out) + 1]] <- list(stratum = s, at = if (is.null(spread)) at else seq_len(spread),
                                   D = D, pairs = m * (m - 1) / 2)
    rm(D)
  }
  out
}

# The blocks as one n x n matrix: dense when the blocks fill 60% of it or
# more, else a symmetric column-compressed sparse matrix of the blocks'
# upper triangles (every block is symmetric), built directly from them. The
# sparse matrix keeps half of each block at 12 bytes an entry, 6 bytes a
# block cell against the dense 8 a matrix cell, so it is the smaller at
# every fill; the dense one is quicker to build. Measured with n = 3,000 in
# two strata: at 60% fill 31 MB sparse against 69 MB dense, built in 39
# against 7 ms; at 80%, 41 MB and 82 ms against 69 MB and 23 ms; svytotal()
# took 13-17 ms on either. The switch trades memory for a few tens of ms
# only where the blocks are large anyway, and it decides which of survey's
# code paths, hence which order of sums, gives a standard error.
assemble_blocks <- function(blocks, n) {
  size <- vapply(blocks, function(b) length(b$at), 0)
  if (!length(blocks))
    return(Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(), dims = c(n, n)))
  if (length(blocks) == 1 && size == n) return(blocks[[1]]$D)
  if (sum(size^2) >= 0.6 * n^2) {
    M <- matrix(0, n, n)
    for (b in blocks) M[b$at, b$at] <- b$D
    return(M)
  }
  g <- integer(n)
  k <- integer(n)
  for (b in seq_along(blocks)) {
    g[blocks[[b]]$at] <- b
    k[blocks[[b]]$at] <- seq_along(blocks[[b]]$at)
  }
  # Column j of the matrix is column k[j] of its block g[j], down to its
  # diagonal (a block's rows are ascending); a sample in stratum order (as
  # drawn) has them in place already.
  off <- cumsum(c(0, size * (size + 1) / 2))
  cols <- which(g > 0)
  take <- sequence(k[cols], from = off[g[cols]] + k[cols] * (k[cols] - 1) / 2 + 1)
  inplace <- !is.unsorted(take, strictly = TRUE)
  # The cells of a block's upper triangle, column by column, once per size.
  sizes <- unique(size)
  tri <- lapply(sizes, function(m) sequence(seq_len(m), from = (seq_len(m) - 1L) * m + 1L))
  x <- unlist(lapply(blocks, function(b) b$D[tri[[match(length(b$at), sizes)]]]), use.names = FALSE)
  i <- unlist(lapply(blocks, function(b) b$at[sequence(seq_along(b$at))] - 1L), use.names = FALSE)
  if (!inplace) {
    x <- x[take]
    i <- i[take]
  }
  methods::new("dsCMatrix", i = i, p = c(0L, as.integer(cumsum(k))), x = x,
               Dim = c(as.integer(n), as.integer(n)), uplo = "U")
}

# Domains (svyby(), subset()): survey's [.pps zeroes the block of the
# dropped units in D-check, which for a sparse matrix of many pairs takes
# minutes, and changes nothing, since dropped units enter the variance with
# x = 0 (they sit out of the domain, not out of the sample). Only their
# probability goes to Inf, as survey does it.
#' @export
`[.tovrek_svydesign` <- function(x, i, ..., drop = TRUE) {
  if (!inherits(x, "pps") || missing(i) || !(is.logical(i) || is.numeric(i)))
    return(NextMethod())
  n <- length(x$prob)
  keep <- if (is.logical(i)) rep_len(i, n) & !is.na(rep_len(i, n))
    else if (all(i <= 0)) !(seq_len(n) %in% -i) else seq_len(n) %in% i
  if (all(keep)) return(x)
  x$prob[!keep] <- Inf
  index <- is.finite(x$prob)
  psu <- !duplicated(x$cluster[index, 1])
  tt <- table(x$strata[index, 1][psu])
  if (any(tt == 1))
    warning(sum(tt == 1), " strata have only one PSU in this subset.")
  x
}
