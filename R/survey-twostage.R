# The survey design of a two-stage sample from select_within(). The
# variance is Sarndal, Swensson and Wretman's Result 4.3.1 in its
# Sen-Yates-Grundy form: stage one over the estimated PSU totals with the
# exact joint probabilities of the selected PSUs, plus each PSU's
# within-PSU estimate over pi_I. Across two PSUs every pair of units has
# 1 - pi_k pi_l / pi_kl = 1 - pi_I pi_J / pi_IJ, so the unit-level quadratic
# form is Z A Z' + W, A the PSUs' matrix, Z the units' PSUs and W
# block-diagonal within PSUs: it is handed to survey in that compact form,
# never as the dense n x n matrix.

# survey's "pps" design evaluates x' D (x) through D %*% x and dim(D); an
# object of this class answers both without forming D. terms: a list of
# list(g = group of each row, 1..G, A = G x G matrix); W: an n x n matrix
# (sparse or dense) or NULL.
methods::setClass("tovrek_quadform", slots = c(terms = "list", W = "ANY", n = "integer"))

methods::setMethod("%*%", methods::signature(x = "tovrek_quadform", y = "ANY"), function(x, y) {
  y <- as.matrix(y)
  out <- if (is.null(x@W)) matrix(0, nrow(y), ncol(y)) else as.matrix(x@W %*% y)
  for (t in x@terms) {
    s <- rowsum(y, t$g, reorder = TRUE)
    out <- out + as.matrix(t$A %*% s)[t$g, , drop = FALSE]
  }
  out
})

methods::setMethod("dim", "tovrek_quadform", function(x) c(x@n, x@n))

# The dense matrix of a compact form, for tests and small cases.
quadform_matrix <- function(Q) {
  M <- if (is.null(Q@W)) matrix(0, Q@n, Q@n) else as.matrix(Q@W)
  for (t in Q@terms) M <- M + as.matrix(t$A)[t$g, t$g]
  M
}

# as_svydesign() of a two-stage sample (d its design, intact).
twostage_svydesign <- function(sample, d, variance, respondents, classes, data, by, call) {
  check_twostage_edits(sample, d, call)
  if (length(sample$.unit) < 2)
    tovrek_error("sample", "a design for variance estimation needs at least two units", call)
  rows <- twostage_rows(sample, d)
  answered <- NULL
  if (!is.null(data) || !is.null(by)) {
    joined <- join_collected(rows, data, by, call)
    rows <- joined$rows
    answered <- joined$answered
  }
  if (!is.null(respondents)) {
    flag <- response_flags(rows, respondents, answered, call)
    answered <- if (is.null(answered)) flag else answered & flag
  }
  if (is.null(answered) && !is.null(classes))
    tovrek_error("classes", paste0("classes are response classes: give respondents = ",
                                   "(or data = and by =) to say who answered"), call)
  lonely <- lonely_option(call)
  cls <- if (!is.null(answered)) response_classes(rows, classes, answered, call)
  if (!is.null(answered) && variance == "brewer")
    tovrek_error("variance", paste0(
      "variance = \"brewer\" has no response phase; with nonrespondents the variance is ",
      "exact (variance = \"auto\" or \"exact\")"), call)
  f <- d$first
  psu <- sample$.psu
  P <- length(d$psu_unit)
  free1 <- !d$certain1
  counts1 <- tabulate(d$code1[free1], length(f$levels))
  unit <- sample$.unit
  free2 <- !d$certain[unit]
  counts2 <- tabulate(d$code[unit][free2], length(d$levels))
  if (variance == "auto") {
    big <- max(counts1, counts2)
    variance <- if (big <= exact_limit || !is.null(answered)) "exact" else "brewer"
    if (variance == "brewer")
      message(sprintf(paste0("as_svydesign: %s units drawn without certainty in one stratum or ",
                             "primary unit, more than %s: Brewer's approximation at stage one and ",
                             "survey's multistage recursion are used (variance = \"exact\" for ",
                             "the exact variance)"), format(big, big.mark = ","),
                      format(exact_limit, big.mark = ",")))
  }
  if (variance == "brewer") return(twostage_brewer(rows, d))

  # Stage one: the PSUs' D-check, its Sen-Yates-Grundy form on x_I = t_I / pi_I.
  alone1 <- which(counts1 == 1)
  check_lonely_stage(alone1, lonely, f$levels, "stratum", call)
  D1 <- psu_dcheck(d, lonely, alone1, counts1, free1)
  A <- D1 - Matrix::Diagonal(P, Matrix::rowSums(D1))
  # Stage two: within each cell, pi_I times its Sen-Yates-Grundy form.
  alone2 <- which(counts2 == 1)
  check_lonely_stage(alone2, if (lonely == "average") "fail-average" else lonely,
                     paste0("primary unit \"", d$psu_key[d$cell_psu], "\""), "cell", call)
  n <- length(unit)
  blocks <- within_dcheck(d, unit)
  pi1 <- d$pi1
  blocks <- lapply(blocks, function(b) {
    b$D <- pi1[d$cell_psu[b$cell]] * (b$D - diag(rowSums(b$D), nrow(b$D)))
    b
  })
  if (is.null(answered)) {
    W <- if (length(blocks)) assemble_blocks(blocks, n)
    Q <- methods::new("tovrek_quadform", terms = list(list(g = psu, A = A)), W = W,
                      n = as.integer(n))
    label <- sprintf(paste0("two-stage variance: Sen-Yates-Grundy at both stages, exact joint ",
                            "inclusion probabilities of %d primary units and within them"), P)
    des <- twostage_pps(rows, d, Q, label)
    des$tovrek$psu_matrix <- A
    return(des)
  }
  twostage_nonresponse(rows, d, psu, A, blocks, answered, cls, label, call)
}

# A stratum (stage one) or cell (stage two) with a single unit drawn
# without certainty has no pair for its variance: survey's option decides,
# except that within PSUs only "certainty" and "remove" (no variance) are
# offered besides "fail".
check_lonely_stage <- function(alone, lonely, labels, what, call) {
  if (!length(alone)) return(invisible())
  if (lonely %in% c("certainty", "remove")) return(invisible())
  if (what == "stratum" && lonely == "average") return(invisible())
  if (what == "stratum" && lonely == "adjust")
    tovrek_error("lonely", paste0("stratum \"", labels[alone[1]], "\" has a single primary unit ",
                                  "drawn without certainty; survey.lonely.psu = \"adjust\" is not ",
                                  "available for two-stage samples: use \"certainty\", \"remove\" ",
                                  "or \"average\""), call, stratum = labels[alone[1]])
  where <- if (what == "stratum") paste0("stratum \"", labels[alone[1]], "\"") else labels[alone[1]]
  tovrek_error("lonely", paste0(
    where, " has a single ", if (what == "stratum") "primary unit" else "unit",
    " drawn without certainty", if (length(alone) > 1) paste0(" (and ", length(alone) - 1, " more)"),
    ", whose variance cannot be estimated; ",
    if (what == "stratum") "set options(survey.lonely.psu = ) to \"certainty\", \"remove\" or \"average\""
    else "draw two units or more there, or set options(survey.lonely.psu = ) to \"certainty\" or \"remove\" (no variance from it)"),
    call, stratum = if (what == "stratum") labels[alone[1]], psu = if (what == "cell") sub("^primary unit \"(.*)\"$", "\\1", labels[alone[1]]))
}

# The P x P D-check of the selected PSUs: 1 - pi_I pi_J / pi_IJ for pairs of
# PSUs of one stage-one stratum drawn without certainty (exact joint
# probabilities), 0 elsewhere.
psu_dcheck <- function(d, lonely, alone, counts, free) {
  P <- length(d$psu_unit)
  blocks <- syg_blocks(d$first, d$psu_unit, rep.int(TRUE, P), spread = P)
  blocks <- lonely_scale(blocks, alone, counts, free, lonely)
  methods::as(assemble_blocks(blocks, P), "CsparseMatrix")
}

# D-check blocks of the cells' units drawn without certainty (positions in
# the sample), one per cell with two or more: the within design has the
# layout of a one-stage stratified design whose strata are the cells.
within_dcheck <- function(d, unit) {
  blocks <- syg_blocks(d, unit, rep.int(TRUE, length(unit)), spread = length(unit))
  lapply(blocks, function(b) {
    b$cell <- b$stratum
    b
  })
}

twostage_pps <- function(rows, d, Q, label) {
  spec <- structure(list(dcheck = Q, call = quote(tovrek_quadform())),
                    class = c("ppsdcheck", "pps_spec"))
  strata <- if (!is.null(d$first$strata)) ~.stratum
  des <- survey::svydesign(ids = ~.psu, strata = strata, probs = ~.pi, data = rows,
                           pps = spec, variance = "HT")
  des$tovrek <- list(variance = "exact", label = label)
  des
}

# The rows as a plain data frame with the design's own columns put back.
twostage_rows <- function(sample, d) {
  rows <- sample
  attr(rows, "design") <- NULL
  class(rows) <- setdiff(class(sample), c("tovrek_twostage", "tovrek_sample"))
  unit <- sample$.unit
  psu <- d$cell_psu[d$code[unit]]
  rows$.psu <- psu
  rows$.stratum <- factor(d$first$levels[d$code1[psu]], levels = d$first$levels)
  rows$.pi_1 <- d$pi1[psu]
  rows$.pi_2 <- d$pi[unit]
  rows$.pi <- rows$.pi_1 * rows$.pi_2
  rows$.weight <- 1 / rows$.pi
  rows
}

check_twostage_edits <- function(sample, d, call) {
  unit <- sample$.unit
  psu <- d$cell_psu[d$code[unit]]
  p1 <- d$pi1[psu]
  p2 <- d$pi[unit]
  ref <- list(.psu = psu, .pi_1 = p1, .pi_2 = p2, .pi = p1 * p2, .weight = 1 / (p1 * p2))
  for (col in intersect(names(ref), names(sample))) {
    x <- sample[[col]]
    r <- ref[[col]]
    bad <- if (!is.numeric(x)) rep(TRUE, length(r)) else is.na(x) | abs(x - r) > 1e-12 * abs(r)
    if (!any(bad)) next
    i <- which(bad)[1]
    tovrek_error("edited", paste0(
      "column ", col, " (or .unit) has been edited: row ", i, " holds ", format(x[i]),
      ", but the unit was drawn with ", format(r[i]), ". The design's weights are used whatever ",
      "this column holds; calibrate the design to adjust them"), call, column = col, row = i)
  }
}

# Brewer's approximation at stage one (survey's pps = "brewer", certainty
# PSUs in a stratum of their own taken whole) and survey's multistage
# recursion within PSUs, with each cell's sampling fraction.
twostage_brewer <- function(rows, d) {
  unit <- rows$.unit
  cell <- d$code[unit]
  psu <- rows$.psu
  s1 <- as.character(rows$.stratum)
  s1[d$certain1[psu]] <- ".certain"
  frac <- (d$n / d$N)[cell]
  frame <- data.frame(s1 = factor(s1), psu = psu, cell = cell, id = seq_along(unit),
                      f1 = rows$.pi_1, f2 = frac)
  old <- options(survey.ultimate.cluster = FALSE)
  on.exit(options(old))
  des <- survey::svydesign(ids = ~psu + id, strata = ~s1 + cell, fpc = ~f1 + f2,
                           data = frame, pps = "brewer")
  # survey's own weights are from the fractions; the design's are pi_I pi_k|I.
  des$variables <- rows
  des$prob <- rows$.pi
  des$allprob <- data.frame(p1 = rows$.pi_1, p2 = rows$.pi_2)
  des$tovrek <- list(variance = "brewer", label = paste0(
    "Brewer's approximation at stage one (survey's pps = \"brewer\"), survey's multistage ",
    "recursion within primary units"))
  des
}

as_twostage_svydesign <- function(sample, variance, respondents, classes, data, by, call) {
  d <- intact_design(sample)
  if (is.null(d))
    tovrek_error("sample", paste0(
      "sample no longer holds the units drawn by select_within(): rows were removed, added ",
      "or their .unit changed; keep every row (nonrespondents too) and mark who answered ",
      "with respondents = , or pass the collected values with data = and by ="), call)
  des <- twostage_svydesign(sample, d, variance, respondents, classes, data, by, call)
  des$call <- call
  class(des) <- c("tovrek_svydesign", class(des))
  des
}
