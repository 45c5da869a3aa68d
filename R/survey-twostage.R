# The survey design of a two-stage sample from select_within(). The
# variance is Sarndal, Swensson and Wretman's Result 4.3.1 in its
# Sen-Yates-Grundy form: stage one over the estimated PSU totals with the
# exact joint probabilities of the selected PSUs, plus each PSU's
# within-PSU estimate over pi_I. As a quadratic form in x = y / pi over the
# units, across two PSUs I, J every pair of units has the PSUs' coefficient
# A_IJ (1 - pi_I pi_J / pi_IJ off the diagonal of A), so the matrix is
# A[psu, psu] plus blocks within PSUs. PSUs of different stage-one strata
# share no term: the matrix is block-diagonal by stratum (a certainty PSU
# is a block of its own), kept sparse, and handed to survey as a
# quadratic form (ppscov(Q, weighted = TRUE), variance = "HT"): survey's
# ppsmat() path refuses multistage designs.

# The most units in the PSUs (drawn without certainty) of one stage-one
# stratum for which variance = "auto" builds the exact variance: its block
# is dense, 8 n^2 bytes, 0.8 GB at 10^4.
twostage_unit_limit <- 10000L

# as_svydesign() of a two-stage sample (d its design, intact).
twostage_svydesign <- function(sample, d, variance, respondents, classes, data, by, call) {
  validate_twostage_edits(sample, d, call)
  if (length(sample$.unit) < 2)
    tovrek_error("sample", "a design for variance estimation needs at least two units", call)
  got <- collected_response(twostage_rows(sample, d), respondents, classes, data, by, call)
  rows <- got$rows
  answered <- got$answered
  lonely <- lonely_option(call)
  cls <- if (!is.null(answered)) response_classes(rows, classes, answered, call)
  if (!is.null(answered)) validate_response_variance(variance, call)
  f <- d$first
  psu <- sample$.psu
  P <- length(d$psu_unit)
  free1 <- !d$certain1
  counts1 <- tabulate(d$code1[free1], length(f$levels))
  unit <- sample$.unit
  du <- design_units(d, unit)
  free2 <- !du$certain
  counts2 <- tabulate(du$code[free2], length(d$levels))
  if (variance == "auto") {
    big <- max(counts1, counts2)
    # The matrix holds a dense block of the units of each stage-one stratum.
    spread <- max(0, tabulate(d$code1[psu][!d$certain1[psu]], length(f$levels)))
    variance <- if ((big <= exact_limit && spread <= twostage_unit_limit) || !is.null(answered))
      "exact" else "brewer"
    if (variance == "brewer")
      message(sprintf(paste0("as_svydesign: %s, more than %s: Brewer's approximation at stage ",
                             "one and survey's multistage recursion are used (variance = ",
                             "\"exact\" for the exact variance)"),
                      if (max(counts1) > exact_limit)
                        paste(format(max(counts1), big.mark = ","), "primary units drawn without certainty in one stratum")
                      else if (big > exact_limit)
                        paste(format(big, big.mark = ","), "units drawn without certainty in one primary unit")
                      else paste(format(spread, big.mark = ","), "units in the primary units of one stratum"),
                      format(if (big > exact_limit) exact_limit else twostage_unit_limit, big.mark = ",")))
  }
  if (variance == "brewer") return(twostage_brewer(rows, d))

  # Stage one: the PSUs' D-check, its Sen-Yates-Grundy form on x_I = t_I / pi_I.
  alone1 <- which(counts1 == 1)
  validate_lonely_stage(alone1, lonely, f$levels, "stratum", call)
  D1 <- psu_dcheck(d, lonely, alone1, counts1, free1)
  A <- D1 - Matrix::Diagonal(P, Matrix::rowSums(D1))
  # Stage two: within each cell, pi_I times its Sen-Yates-Grundy form.
  alone2 <- which(counts2 == 1)
  validate_lonely_stage(alone2, if (lonely == "average") "fail-average" else lonely,
                        paste0("primary unit \"", d$psu_key[d$cell_psu], "\""), "cell", call)
  n <- length(unit)
  blocks <- within_dcheck(d, unit)
  pi1 <- d$pi1
  blocks <- lapply(blocks, function(b) {
    b$D <- pi1[d$cell_psu[b$cell]] * (b$D - diag(rowSums(b$D), nrow(b$D)))
    b
  })
  if (!is.null(answered)) return(twostage_nonresponse(rows, d, psu, A, blocks, answered, cls))
  Q <- assemble_blocks(twostage_blocks(d, psu, A, blocks), n)
  twostage_pps(rows, d, Q, sprintf(paste0(
    "two-stage variance: Sen-Yates-Grundy at both stages, exact joint inclusion probabilities ",
    "of the %d primary units and of the units within them (%s %d x %d)"), P,
    if (inherits(Q, "sparseMatrix")) "sparse" else "dense", n, n))
}

# The unit-level quadratic form, one dense block per stage-one stratum (its
# units of PSUs drawn without certainty: A of their PSUs, plus each PSU's
# within blocks) and one per cell of a certainty PSU; positions in the
# sample, ascending.
twostage_blocks <- function(d, psu, A, within) {
  out <- list()
  cell_of <- vapply(within, function(b) b$cell, 0)
  placed <- logical(length(within))
  for (h in seq_along(d$first$levels)) {
    J <- which(d$code1 == h & !d$certain1)
    if (!length(J)) next
    at <- which(psu %in% J)
    g <- match(psu[at], J)
    B <- as.matrix(A[J, J, drop = FALSE])[g, g, drop = FALSE]
    for (w in which(d$cell_psu[cell_of] %in% J)) {
      pos <- match(within[[w]]$at, at)
      B[pos, pos] <- B[pos, pos] + within[[w]]$D
      placed[w] <- TRUE
    }
    out[[length(out) + 1]] <- list(at = at, D = B)
  }
  c(out, lapply(within[!placed], function(b) list(at = b$at, D = b$D)))
}

# Nonrespondents: within each response class c the respondents are a
# simple random sample of its sampled units (as for one stage). Phase one
# is the two-stage form over respondent pairs, each term divided by the
# pair's probability of answering together: in x = y / (pi theta) its
# coefficient is multiplied by theta_c on the diagonal, by
# m_c (n_c - 1) / (n_c (m_c - 1)) for two units of one class, by 1 across
# classes. Phase two: simple random response within classes.
twostage_nonresponse <- function(rows, d, psu, A, within, answered, cls) {
  rf <- response_factors(cls, answered)
  theta <- rf$theta
  resp <- rf$resp
  m <- length(resp)
  g <- rf$g
  pos <- rf$pos
  blocks <- lapply(twostage_blocks(d, psu, A, within), function(b) {
    keep <- answered[b$at]
    at <- b$at[keep]
    D <- b$D[keep, keep, drop = FALSE]
    c0 <- cls$code[at]
    D <- D / ifelse(outer(c0, c0, "=="), g[c0], 1)
    D[cbind(seq_along(at), seq_along(at))] <- diag(b$D)[keep] * theta[at]
    list(at = pos[at], D = D)
  })
  blocks <- blocks[lengths(lapply(blocks, `[[`, "at")) > 0]
  Q1 <- assemble_blocks(blocks, m)
  Q <- with_response_phase(Q1, cls, cls$code[resp])
  out <- rows[resp, , drop = FALSE]
  out$.response <- theta[resp]
  out$.weight <- 1 / (out$.pi * out$.response)
  des <- twostage_pps(out, d, Q, paste0(
    "two-phase variance: the two-stage Sen-Yates-Grundy form with exact joint inclusion ",
    "probabilities, then simple random response within classes of ", cls$name),
    probs = out$.pi * out$.response)
  des$tovrek$respondents <- m
  des$tovrek$sampled <- length(answered)
  des$tovrek$classes <- sum(cls$n > 0)
  des
}

# A stratum (stage one) or cell (stage two) with a single unit drawn
# without certainty has no pair for its variance: survey's option decides,
# except that within PSUs only "certainty" and "remove" (no variance) are
# offered besides "fail".
validate_lonely_stage <- function(alone, lonely, labels, what, call) {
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
  blocks <- lonely_scale(blocks, alone, counts, free, lonely, d$code1)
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

twostage_pps <- function(rows, d, Q, label, probs = rows$.pi) {
  strata <- if (!is.null(d$first$strata)) ~.stratum
  des <- survey::svydesign(ids = ~.psu, strata = strata, probs = data.frame(p = probs),
                           data = rows, pps = survey::ppscov(Q, weighted = TRUE),
                           variance = "HT")
  des$tovrek <- list(variance = "exact", label = label, stages = 2L)
  des
}

# The rows as a plain data frame with the design's own columns put back.
twostage_rows <- function(sample, d) {
  rows <- sample
  attr(rows, "design") <- NULL
  class(rows) <- setdiff(class(sample), c("tovrek_twostage", "tovrek_sample"))
  du <- design_units(d, sample$.unit)
  psu <- d$cell_psu[du$code]
  rows$.psu <- psu
  rows$.stratum <- factor(d$first$levels[d$code1[psu]], levels = d$first$levels)
  rows$.pi_1 <- d$pi1[psu]
  rows$.pi_2 <- du$pi
  rows$.pi <- rows$.pi_1 * rows$.pi_2
  rows$.weight <- 1 / rows$.pi
  # Units certain at both stages answer for themselves in nonresponse.
  rows$.certain <- d$certain1[psu] & du$certain
  rows
}

validate_twostage_edits <- function(sample, d, call) {
  du <- design_units(d, sample$.unit)
  psu <- d$cell_psu[du$code]
  p1 <- d$pi1[psu]
  p2 <- du$pi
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
  cell <- design_units(d, unit)$code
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

# as_svrepdesign() of a two-stage sample beyond the exact limit: svrep's
# Rao-Wu-Yue-Beaumont bootstrap of both stages (PSUs without replacement by
# their pi_I within stage-one strata, units within each PSU's cells), the
# certainty PSUs adding only their second stage.
twostage_approx_replicates <- function(sample, replicate, R, nonresponse, variance, call) {
  if (nonresponse)
    tovrek_error("variance", paste0(
      "the approximate replicates of a two-stage sample have no response phase; with ",
      "nonrespondents use variance = \"exact\""), call)
  sample <- pick_replicate(sample, replicate, call)
  d <- intact_design(sample)
  rows <- twostage_rows(sample, d)
  cell <- design_units(d, rows$.unit)$code
  if (variance == "auto")
    message(sprintf(paste0("as_svrepdesign: %s units in the primary units of one stratum, more ",
                           "than %s: the Rao-Wu-Yue-Beaumont bootstrap of both stages approximates ",
                           "the variance (variance = \"exact\" for the exact one)"),
                    format(max(tabulate(as.integer(rows$.stratum))), big.mark = ","),
                    format(replicate_limit, big.mark = ",")))
  A <- svrep::make_rwyb_bootstrap_weights(
    num_replicates = R, samp_unit_ids = cbind(rows$.psu, seq_len(nrow(rows))),
    strata_ids = cbind(as.integer(rows$.stratum), cell),
    samp_unit_sel_probs = cbind(rows$.pi_1, rows$.pi_2),
    samp_method_by_stage = c("PPSWOR", if (is.null(d$prob)) "SRSWOR" else "PPSWOR"),
    output = "factors")
  replicate_design(rows, 1 / rows$.pi, A, paste0(
    "Rao-Wu-Yue-Beaumont bootstrap of both stages (svrep), approximate"),
    list(variance = "approximate"), call)
}
