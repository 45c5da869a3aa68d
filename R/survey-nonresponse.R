# Nonresponse as a second phase of sampling: within each response class the
# respondents are taken as a simple random sample of the class's sampled
# units (response homogeneity groups), so a respondent's weight is its
# design weight times n_c / m_c, and the variance is the two-phase one of
# Sarndal, Swensson and Wretman (1992, Result 9.3.1 and Section 15.6).

# The sampling phase's block of one stratum as a quadratic form in
# x = y / (pi theta): off the diagonal D_kl / g_kl, on it minus theta_k
# times the sum over l of D_kl / (g_kl theta_l), g_kl = pi*_kl / (theta_k
# theta_l) from the classes c of the units. In place, a band of columns at
# a time.
phase_one <- function(D, c, g, t) {
  m <- length(c)
  ii <- cbind(seq_len(m), seq_len(m))
  D[ii] <- 0  # not diag<-: a closure, it would copy D
  step <- max(1L, as.integer(2^16 %/% m))
  for (s in seq(1, m, by = step)) {
    k <- s:min(m, s + step - 1)
    same <- outer(c, c[k], "==")
    D[, k] <- D[, k, drop = FALSE] / ifelse(same, g[c], 1)
  }
  D[ii] <- -t * as.vector(D %*% (1 / t))
  D
}

# Collected values joined onto the sample by key columns: every sample row
# is kept, and those without collected values are the nonrespondents.
join_collected <- function(rows, data, by, call) {
  if (is.null(data) || is.null(by))
    tovrek_error("data", "data and by go together: the collected values and the key columns they share with the sample", call)
  if (!is.data.frame(data))
    tovrek_error("data", paste0("data must be a data frame of collected values, not ",
                                describe(data)), call)
  if (!is.character(by) || !length(by) || anyNA(by))
    tovrek_error("data", paste0("by must name the key columns, as strings, not ", describe(by)),
                 call)
  for (b in by) {
    if (!(b %in% names(rows)))
      tovrek_error("column", paste0("the sample has no key column \"", b, "\""), call, column = b)
    if (!(b %in% names(data)))
      tovrek_error("column", paste0("data has no key column \"", b, "\""), call, column = b)
    if (anyNA(data[[b]]) || anyNA(rows[[b]]))
      tovrek_error("column", paste0("key column \"", b, "\" has missing values in ",
                                    if (anyNA(data[[b]])) "data" else "the sample"),
                   call, column = b)
  }
  clash <- setdiff(intersect(names(data), names(rows)), by)
  if (length(clash))
    tovrek_error("column", paste0("data and the sample both have a column \"", clash[1],
                                  "\"; drop it from data or rename it"), call, column = clash[1])
  key <- function(x) do.call(paste, c(lapply(x[by], as.character), sep = "\r"))
  ks <- key(rows)
  kd <- key(data)
  dup <- anyDuplicated(ks)
  if (dup)
    tovrek_error("data", paste0("the key (", paste(by, collapse = ", "), ") does not tell the ",
                                "sample's rows apart: row ", dup, " repeats an earlier key"),
                 call, row = dup)
  dup <- anyDuplicated(kd)
  if (dup)
    tovrek_error("data", paste0("data has two rows with the same key (",
                                paste(by, collapse = ", "), "): row ", dup), call, row = dup)
  at <- match(ks, kd)
  extra <- setdiff(seq_along(kd), at)
  if (length(extra))
    tovrek_error("data", paste0(length(extra), " row", if (length(extra) > 1) "s",
                                " of data (the first is row ", extra[1], ") match", if (length(extra) == 1) "es",
                                " no unit of the sample by ", paste(by, collapse = ", ")),
                 call, rows = length(extra))
  for (col in setdiff(names(data), by)) rows[[col]] <- data[[col]][at]
  list(rows = rows, answered = !is.na(at))
}

# A logical column, by name or one-sided formula, in the sample's rows.
sample_column <- function(rows, given, arg, call) {
  if (inherits(given, "formula") && length(given) == 2) {
    name <- deparse1(given[[2]])
    value <- tryCatch(eval(given[[2]], rows, environment(given)), error = function(e)
      tovrek_error("column", paste0("cannot find ", arg, " = ", deparse1(given),
                                    " in the sample: ", conditionMessage(e)), call, column = name))
  } else if (is.character(given) && length(given) == 1 && !is.na(given)) {
    name <- given
    if (!(given %in% names(rows)))
      tovrek_error("column", paste0("the sample has no column \"", given, "\" for ", arg),
                   call, column = given)
    value <- rows[[given]]
  } else {
    tovrek_error("column", paste0(arg, " must be a column name or a one-sided formula, not ",
                                  describe(given)), call)
  }
  if (length(value) != nrow(rows))
    tovrek_error("column", paste0(arg, " \"", name, "\" gives ", length(value),
                                  " values for ", nrow(rows), " sample rows"), call, column = name)
  list(value = value, name = name)
}

response_flags <- function(rows, respondents, answered, call) {
  col <- if (is.logical(respondents) && is.null(dim(respondents)) &&
             length(respondents) == nrow(rows) && nrow(rows) > 1)
    list(value = respondents, name = "respondents")
  else sample_column(rows, respondents, "respondents", call)
  x <- col$value
  if (!is.logical(x) || !is.null(dim(x)))
    tovrek_error("column", paste0("respondents \"", col$name, "\" must be TRUE or FALSE for ",
                                  "every sampled unit, not ", describe(x)), call, column = col$name)
  miss <- is.na(x) & (if (is.null(answered)) TRUE else answered)
  if (any(miss))
    tovrek_error("column", paste0("respondents \"", col$name, "\" is missing in row ",
                                  which(miss)[1], "; every sampled unit is TRUE or FALSE"),
                 call, column = col$name, row = which(miss)[1])
  x & !is.na(x)
}

# Response class of every sample row (default: the strata) and its label.
response_classes <- function(rows, classes, answered, call) {
  if (is.null(classes)) {
    code <- as.integer(rows$.stratum)
    lev <- levels(rows$.stratum)
    name <- ".stratum"
  } else {
    parts <- if (inherits(classes, "formula") && length(classes) == 2)
      lapply(formula_terms(classes[[2]]), function(t)
        sample_column(rows, structure(call("~", t), class = "formula",
                                      .Environment = environment(classes)), "classes", call))
      else list(sample_column(rows, classes, "classes", call))
    for (p in parts) {
      if (!is.atomic(p$value) || !is.null(dim(p$value)))
        tovrek_error("classes", paste0("classes \"", p$name, "\" must be a column of labels, not ",
                                       describe(p$value)), call, column = p$name)
      if (anyNA(p$value))
        tovrek_error("classes", paste0("classes \"", p$name, "\" is missing in row ",
                                       which(is.na(p$value))[1]), call, column = p$name,
                     row = which(is.na(p$value))[1])
    }
    lab <- do.call(paste, c(lapply(parts, function(p) as.character(p$value)), sep = ":"))
    lev <- sort(unique(lab), method = "radix")
    code <- match(lab, lev)
    name <- paste(vapply(parts, `[[`, "", "name"), collapse = " + ")
  }
  # Certainty units answer for themselves only: a take-all unit's value is
  # not a draw from its class, so crossing the classes with certainty keeps
  # sampled units' response from reweighting it (and its response from
  # reweighting them).
  certain <- rows$.certain
  code <- 2L * code - 1L + certain
  lev <- as.vector(rbind(lev, paste0(lev, " (certainty units)")))
  n_c <- tabulate(code, length(lev))
  m_c <- tabulate(code[answered], length(lev))
  used <- n_c > 0
  for (kind in c("none", "one")) {
    bad <- which(used & (if (kind == "none") m_c == 0 else m_c == 1 & n_c > 1))
    if (!length(bad)) next
    sure <- bad[1] %% 2L == 0L
    tovrek_error("classes", paste0(
      "response class \"", lev[bad[1]], "\" has ",
      if (kind == "none") "no respondent" else "a single respondent", " among its ",
      n_c[bad[1]], " sampled units", if (length(bad) > 1) paste0(" (and ", length(bad) - 1,
      " more classes)"), if (kind == "none") ": its weight cannot go to anyone"
      else ": the variance of the response phase cannot be estimated",
      if (sure) paste0(
        "; units taken with certainty are adjusted only among themselves: impute the ",
        "missing values (and mark them as respondents), or merge the class with another ",
        "(coarser classes) so that the certainty units of several classes pool")
      else "; merge it with a neighbouring class"),
      call, class = lev[bad[1]], column = name)
  }
  list(code = code, levels = lev, n = n_c, m = m_c, name = name)
}

# The design of the respondents: weights 1 / (pi_k theta_c), theta_c =
# m_c / n_c, and D-check of the two phases as a quadratic form in
# x = y / (pi theta) (survey's "HT" form):
#  phase 1, Sen-Yates-Grundy over respondent pairs of a stratum, each pair
#    weighted by 1 / pi*_kl, pi*_kl = theta_c theta_d across classes and
#    m_c (m_c - 1) / (n_c (n_c - 1)) within one;
#  phase 2, simple random sampling within classes.
nonresponse_design <- function(rows, d, unit, answered, cls, variance, lonely, call) {
  du <- design_units(d, unit)
  free <- !du$certain
  h <- du$code
  counts <- tabulate(h[answered & free], length(d$levels))
  validate_response_variance(variance, call)
  if (variance == "auto" && max(counts) > exact_limit)
    message(sprintf(paste0("as_svydesign: stratum \"%s\" has %s respondents drawn without ",
                           "certainty; the exact variance is used, as the Brewer approximation ",
                           "has no response phase"), d$levels[which.max(counts)],
                    format(max(counts), big.mark = ",")))
  # A stratum is lonely by its sample, not its respondents: the response
  # phase's weighting of the pairs keeps the sampling phase's estimate
  # unbiased whoever answered, but a stratum of one unit has no pair.
  sampled <- tabulate(h[free], length(d$levels))
  alone <- which(sampled == 1)
  if (length(alone) && lonely == "adjust")
    tovrek_error("lonely", paste0(
      "stratum \"", d$levels[alone[1]], "\" has a single unit drawn without certainty; ",
      "survey.lonely.psu = \"adjust\" is not available with nonrespondents: use \"certainty\", ",
      "\"remove\" or \"average\""), call, stratum = d$levels[alone[1]])
  validate_lonely(alone, lonely, d, call)

  rf <- response_factors(cls, answered)
  theta <- rf$theta
  resp <- rf$resp
  m <- length(resp)
  g <- rf$g
  pos <- rf$pos
  blocks <- syg_blocks(d, unit, answered, response = list(c = cls$code, g = g, t = theta))
  blocks <- lapply(blocks, function(b) {
    b$at <- pos[b$at]
    b
  })
  blocks <- lonely_scale(blocks, alone, sampled, free, lonely, h)
  Q1 <- assemble_blocks(blocks, m)
  Q <- with_response_phase(Q1, cls, cls$code[resp])

  out <- rows[resp, , drop = FALSE]
  out$.response <- theta[resp]
  out$.weight <- 1 / (out$.pi * out$.response)
  strata <- if (!is.null(d$strata)) ~.stratum
  des <- survey::svydesign(ids = ~1, strata = strata,
                           probs = data.frame(p = out$.pi * out$.response), data = out,
                           pps = survey::ppscov(Q, weighted = TRUE), variance = "HT")
  des$tovrek <- list(variance = "exact", respondents = m, sampled = length(unit),
                     classes = sum(cls$n > 0), label = paste0(
    "two-phase variance: Sen-Yates-Grundy with exact joint inclusion probabilities, ",
    "then simple random response within classes of ", cls$name))
  des
}

# Who answered: the rows with the collected values joined (data =, by =)
# and the respondents' flags, NULL when every unit counts as answering.
# Response classes without a way to tell who answered are refused.
collected_response <- function(rows, respondents, classes, data, by, call) {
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
  list(rows = rows, answered = answered)
}

# Brewer's approximation is of the sampling phase alone: with nonrespondents
# the variance is the exact two-phase one.
validate_response_variance <- function(variance, call) {
  if (variance == "brewer")
    tovrek_error("variance", paste0(
      "variance = \"brewer\" has no response phase; with nonrespondents the variance is ",
      "exact (variance = \"auto\" or \"exact\")"), call)
}

# What the response phase makes of the sampled units, answered their
# flags: theta, each unit's class response rate m_c / n_c; resp, the
# respondents among them; pos, each unit's position among the respondents
# (0 for a nonrespondent); g, per class, pi*_kl / (theta_k theta_l) for two
# of its respondents, (m_c - 1) n_c / ((n_c - 1) m_c) (1 across classes
# and in a class of one unit).
response_factors <- function(cls, answered) {
  resp <- which(answered)
  pos <- integer(length(answered))
  pos[resp] <- seq_along(resp)
  list(theta = (cls$m / cls$n)[cls$code], resp = resp, pos = pos,
       g = ifelse(cls$n > 1, (cls$m - 1) * cls$n / ((cls$n - 1) * cls$m), 1))
}

# The sampling phase's form Q1 over the m respondents plus the response
# phase's: (1 - theta_c) (I - J / m_c) m_c / (m_c - 1) over each class's
# respondents, rc their classes.
with_response_phase <- function(Q1, cls, rc) {
  second <- list()
  for (c in which(cls$m > 1 & cls$m < cls$n)) {
    at <- which(rc == c)
    f <- 1 - cls$m[c] / cls$n[c]
    B <- matrix(-f / (cls$m[c] - 1), length(at), length(at))
    diag(B) <- f
    second[[length(second) + 1]] <- list(at = at, D = B)
  }
  if (length(second)) Q1 + assemble_blocks(second, length(rc)) else Q1
}
