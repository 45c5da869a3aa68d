# Allocation of a total sample size to strata: proportional, Neyman,
# optimal under costs, or equal; bounded per stratum and rounded so that
# the sizes add up to n exactly. The result is a table select_sample()
# takes as its size.

#' Allocate a total sample size to strata
#'
#' @description
#' Shares a total sample size `n` among the strata of a sampling frame:
#' in proportion to the stratum sizes, by Neyman's rule, optimally under
#' costs, or equally; within minimum and maximum sizes and never beyond a
#' stratum's units; rounded so that the sizes add up to `n` exactly.
#' Or, given a precision target (`cv` or `margin`) in place of `n`,
#' finds the smallest sample that reaches it, for one variable or several
#' (Bethel's allocation), overall or in each domain, and reports the
#' expected precision. The result is a table that [`select_sample`] takes
#' as its `size`.
#'
#' @param frame the sampling frame: a data frame, one row per unit.
#' @param n the total sample size, a whole number; or `NULL` with a
#'   precision target (`cv` or `margin`), which then sets it.
#' @param strata the stratum of each unit, as in [`select_sample`]:
#'   a column name, a one-sided formula (`~ region`, or
#'   `~ region + class` for crossed strata) or a vector of
#'   `nrow(frame)` labels.
#' @param method `"proportional"`: \eqn{n_h} in proportion to
#'   \eqn{N_h}; `"neyman"`: to \eqn{N_h S_h}; `"optimal"`: to
#'   \eqn{N_h S_h / \sqrt{c_h}}{N_h S_h / sqrt(c_h)}; `"equal"`: the
#'   same share for every stratum.
#' @param variable for `"neyman"` and `"optimal"`: the variable
#'   whose standard deviation within each stratum is \eqn{S_h} (a column
#'   name, a one-sided formula or a numeric vector of `nrow(frame)`
#'   values, without missing values unless `na = "exclude"`). Give
#'   either `variable` or `sd`. With a precision target, the variables
#'   the target is for, with any method: one, or several as
#'   `~ y1 + y2` (or a vector of column names).
#' @param sd for `"neyman"` and `"optimal"`: \eqn{S_h} itself,
#'   one number for all strata or a vector named by stratum with a value for
#'   every stratum.
#' @param cost for `"optimal"`: the cost \eqn{c_h} of a unit, one
#'   positive number or a vector named by stratum.
#' @param min,max the smallest and largest size of a stratum: one whole
#'   number for all strata, or a vector named by stratum (the strata it
#'   leaves out keep the default 1, respectively `Inf`). A stratum with
#'   fewer units than `min` is taken whole.
#' @param prob `NULL`, or the size measures of the \eqn{\pi}ps sample
#'   the sizes are for (as in [`select_sample`]): a stratum then
#'   takes at most its units of positive measure, and with `certainty`
#'   its certainty units are counted first.
#' @param certainty with `prob`: `TRUE` (or a level in (0, 1]) to
#'   count the units that [`select_sample`] will take with
#'   certainty at that level; `FALSE` to count none.
#' @param na `"fail"` or `"exclude"`: what to do with rows whose
#'   size measure is missing, as in [`select_sample`]. Those rows are left
#'   out before `variable` is read; with `"exclude"` a missing value
#'   of `variable` leaves its row out of the estimates of spread and
#'   total only (the unit stays in the frame; with `prob` it counts as
#'   its stratum's ratio of variable to measure times its measure).
#' @param cv the target coefficient of variation of the estimated total:
#'   one number, or one per variable named by variable
#'   (`c(turnover = 0.02, employment = 0.05)`); with `domain`, the same
#'   targets in every domain, or a table of domains by variable (a matrix
#'   with rows named by domain, or a data frame with a column of domain
#'   labels and one column per variable; `NA` for no target).
#' @param margin in place of `cv`: the target half-width of the
#'   `confidence` interval for the mean, in the variable's units; given
#'   as `cv` is.
#' @param deff the design effect, a positive number that multiplies the
#'   expected variance.
#' @param response the expected response rate in (0, 1]: the precision is
#'   that of `response * n_h` respondents among the `n_h` units
#'   drawn, so the sizes returned are those to draw.
#' @param domain with a target: the domains of estimation, a column name,
#'   a one-sided formula or a vector of `nrow(frame)` labels; each
#'   stratum must lie in one domain, and each domain's targets are met by
#'   its own total.
#' @param confidence the level of the interval whose half-width is
#'   `margin`.
#'
#' @details
#' The unrounded shares are \eqn{n_h^* = \min(\max(t a_h, l_h), u_h)}{n*_h =
#' min(max(t a_h, l_h), u_h)} with \eqn{a_h} the method's weight,
#' \eqn{l_h} the minimum, \eqn{u_h} the smallest of the maximum, \eqn{N_h}
#' and (with `prob`) the units of positive measure, and \eqn{t} such
#' that they add up to `n`: a stratum that hits a bound is fixed there
#' and the others share what is left in proportion to their weights, again
#' until none is past a bound. Each share is rounded down, then the units
#' still missing go one each to the strata with the largest remainders
#' (among equal remainders, the first stratum first), so that the sizes add
#' up to `n` exactly and stay within the bounds.
#'
#' \eqn{S_h} from `variable` is `sd()` of the stratum's values
#' (0 for a stratum of one unit). A stratum whose weight is 0 (no spread)
#' gets its minimum only.
#'
#' With `prob` and `certainty`, the certainty units of each
#' stratum are counted first in its size: the rest of `n` is allocated
#' over the units that are not certain (\eqn{N_h} less the certainty units
#' in the weights, and \eqn{S_h} from `variable` among them), and the
#' certainty units found at the sizes so allocated are counted again, until
#' the counts no longer grow. The column `certain` gives the units
#' that `select_sample()` takes with certainty at the final sizes.
#'
#' Infeasible requests are errors of class
#' `"tovrek_error_allocation"`: `n` more than the strata can take,
#' less than the minimum sizes add up to, a minimum above a maximum, or
#' (Neyman, optimal) more than the strata with a positive weight can take.
#'
#' When `min` is left at its default and a stratum of several units is
#' allocated a single unit besides its certainty units, a warning of class
#' `"tovrek_warning_lonely_stratum"` names it (field `strata`): its
#' variance cannot be estimated from the sample, and [`as_svydesign`]
#' will need an option such as `options(survey.lonely.psu = "adjust")`.
#' Give `min = 2` to allocate at least two units to every stratum that has
#' them.
#'
#' @section Precision targets:
#' The expected variance of the estimated total of a variable \eqn{y} at
#' sizes \eqn{n_h} is \eqn{deff \sum_h V_h(m_h)} with
#' \eqn{m_h = response \cdot (n_h - k_h)} respondents among the
#' \eqn{N_h - k_h} units that are not certain (\eqn{k_h} certainty units,
#' which add no variance). Under simple random sampling within strata
#' \eqn{V_h(m) = N_h^2 (1/m - 1/N_h) S_h^2}{V_h(m) = N_h^2 (1/m - 1/N_h) S_h^2}
#' (the finite population correction included), with \eqn{S_h} the
#' standard deviation of \eqn{y} within the stratum. With `prob`
#' (Sampford's \eqn{\pi}ps design within strata) it is Hajek's (1964)
#' approximation of the rejective design's variance, in the form of Matei
#' and Tillé (2005) with \eqn{b_i = \pi_i (1 - \pi_i) N_h / (N_h - 1)}
#' and its centring taken at \eqn{Y_h / m}:
#' \deqn{V_h(m) = \frac{N_h}{N_h - 1} \sum_i \pi_i (1 - \pi_i)
#' \left(\frac{y_i}{\pi_i} - \frac{Y_h}{m}\right)^2, \quad \pi_i = m p_i}{
#' V_h(m) = N_h / (N_h - 1) sum_i pi_i (1 - pi_i) (y_i / pi_i - Y_h / m)^2,
#' pi_i = m p_i}
#' over the stratum's units that are not certain, \eqn{p_i} their measures
#' scaled to sum 1; with equal measures it is the SRS variance exactly.
#' The CV is \eqn{\sqrt{V} / |Y|}{sqrt(V) / |Y|}, the margin
#' \eqn{z \sqrt{V} / N}{z sqrt(V) / N} with \eqn{z} the normal quantile of
#' `confidence`.
#'
#' With one target (one variable, no domains) or with the
#' `"proportional"` and `"equal"` methods, the result is the method's
#' allocation at the smallest total `n` at which every target is met
#' (bisection on `n`, then down while `n - 1` still meets it, since
#' rounding can make the precision dip by a unit): the allocation of
#' `n - 1` by the method misses a target. With several targets and
#' `"neyman"` (unit costs) or `"optimal"` (`cost`), it is Bethel's (1989)
#' allocation: the least cost \eqn{\sum_h c_h n_h} at which every target
#' holds, within the bounds. That convex problem is solved through its
#' Lagrange dual (the multipliers Chromy's algorithm iterates on),
#' maximised by L-BFGS-B; the continuous sizes (column `share`) are
#' rounded up, completed one unit at a time where a target still misses,
#' and the strata rounded up the most then give a unit back while every
#' target holds. With `prob` and `certainty`, the completion and the
#' give-back use each stratum's variance with its certainty units at the
#' size tried, and the allocation is made again over the units that are not
#' certain at the sizes found until these settle; the cheapest sizes found
#' are kept. (Neyman's shape under `prob` uses \eqn{S_h}, the SRS spread,
#' not the \eqn{\pi}ps variance: Bethel's allocation for two targets of
#' which one binds can need fewer units than the search for that one.)
#'
#' The expected precision is the attribute `"cv"` (and `"margin"`
#' with a margin target): a vector named by variable, or with `domain`
#' a matrix of domains by variable. Printing the allocation shows it
#' beside the targets, and so does its `summary()`.
#'
#' Targets that cannot be met are errors of class `"tovrek_error_target"`
#' with fields `variable`, `stratum` (the stratum with most of the
#' variance), `domain` and `reachable` (the precision at the largest
#' allocation): a CV no allocation within the bounds reaches (at `n = N`
#' only a response rate below 1 or a design effect leaves a variance), a
#' CV of a total of 0, or a variable missing in every row of a stratum.
#' A missing value of `variable` without `na = "exclude"` is an error of
#' class `"tovrek_error_column"`.
#'
#' @references
#' Bethel, J. (1989). Sample allocation in multivariate surveys.
#' *Survey Methodology*, 15, 47--57.
#'
#' Chromy, J. R. (1987). Design optimization with multiple objectives.
#' *Proceedings of the Section on Survey Research Methods*, American
#' Statistical Association, 194--199.
#'
#' Hajek, J. (1964). Asymptotic theory of rejective sampling with varying
#' probabilities from a finite population. *Annals of Mathematical
#' Statistics*, 35, 1491--1523.
#'
#' Matei, A. and Tillé, Y. (2005). Evaluation of variance approximations
#' and estimators in maximum entropy sampling with unequal probability and
#' fixed sample size. *Journal of Official Statistics*, 21, 543--570.
#'
#' @return
#' A data frame, one row per stratum in the order `select_sample()`
#' draws them, with the columns
#' \item{(the strata)}{the stratum label, in a column named as the
#' `strata` column (`"stratum"` for crossed strata or a
#' vector);}
#' \item{N}{the units in the stratum;}
#' \item{n}{its sample size;}
#' \item{share}{its unrounded share of `n`, certainty units included
#' (for Bethel's allocation, its continuous optimum);}
#' \item{certain}{its certainty units, counted in `n`;}
#' \item{bound}{`"min"`, `"max"`, `"N"` (all its units) or
#' `"positive"` (all its units of positive measure) when the
#' stratum's size is fixed at that bound, else `NA`;}
#' \item{S}{(Neyman and optimal) the standard deviation used;}
#' \item{cost}{(optimal) the cost used.}
#' The attribute `"allocation"` records the method (`"bethel"` for
#' Bethel's allocation), `n` and, with a target, the target; `"cv"`
#' and `"margin"` hold the expected precision. The table is of class
#' `c("tovrek_allocation", "data.frame")`; `plot()` draws it
#' ([`plot.tovrek_allocation`]).
#'
#' @seealso
#' [`select_sample`], which takes the result as `size`.
#'
#' @examples
#' set.seed(1)
#' frame <- data.frame(
#'   region = rep(c("north", "south", "east", "west"), c(400, 300, 200, 100)),
#'   employees = round(rlnorm(1000, 2.5, 1)) + 1
#' )
#' frame$employees[c(1, 401)] <- c(4000, 6000)         # two very large units
#'
#' allocate(frame, 60, "region")                        # proportional
#' allocate(frame, 60, ~ region, method = "neyman", variable = ~ employees)
#' allocate(frame, 60, "region", method = "optimal", variable = "employees",
#'          cost = c(north = 1, south = 1, east = 4, west = 9), min = 5)
#'
#' # Certainty units counted first, then the sample of those sizes.
#' a <- allocate(frame, 60, "region", prob = "employees")
#' a
#' s <- select_sample(frame, a, prob = "employees", strata = "region")
#' table(s$.stratum)
#'
#' # An infeasible request says why.
#' tryCatch(allocate(frame, 60, "region", min = 20),
#'          tovrek_error_allocation = conditionMessage)
#'
#' # The smallest sample with a CV of 5% on the total of employees.
#' frame$turnover <- frame$employees * rlnorm(1000, 4, 0.5)
#' a <- allocate(frame, strata = "region", method = "neyman",
#'               variable = "employees", cv = 0.05, min = 2)
#' a
#' attr(a, "cv")
#'
#' # Two variables: Bethel's allocation meets both targets.
#' b <- allocate(frame, strata = "region", method = "neyman",
#'               variable = ~ employees + turnover,
#'               cv = c(employees = 0.05, turnover = 0.08), min = 2)
#' summary(b)
#'
#' # A margin of 15 employees on the mean, with 70% response.
#' allocate(frame, strata = "region", method = "neyman", variable = "employees",
#'          margin = 15, response = 0.7, min = 2)
#'
#' @keywords survey
#' @export
allocate <- function(frame, n = NULL, strata,
                     method = c("proportional", "neyman", "optimal", "equal"),
                     variable = NULL, sd = NULL, cost = NULL, min = 1, max = Inf,
                     prob = NULL, certainty = TRUE, na = c("fail", "exclude"),
                     cv = NULL, margin = NULL, deff = 1, response = 1, domain = NULL,
                     confidence = 0.95) {
  call <- sys.call()
  check_required(frame, "frame", call, "give the sampling frame, a data frame of one row per unit",
                 kind = "frame")
  if (is_db_table(frame)) return(call_on_table(allocate, environment(), call))
  if (!is.data.frame(frame))
    tovrek_error("frame", paste0("frame must be a data frame (a tibble works too), not ",
                                 describe(frame)), call)
  if (nrow(frame) < 1) tovrek_error("frame", "frame has no rows", call)
  target <- !is.null(cv) || !is.null(margin)
  if (is.null(n) && !target)
    tovrek_error("argument", paste0("argument \"n\" is missing: give the total sample size, or a ",
                                    "precision target as cv or margin"), call)
  if (!is.null(n) && target)
    tovrek_error("argument", paste0("give either n or a precision target (", if (!is.null(cv))
                                    "cv" else "margin", "), not both: the target sets n"), call)
  if (!is.null(cv) && !is.null(margin))
    tovrek_error("argument", "give one precision target, cv or margin, not both", call)
  check_required(strata, "strata", call, "give the strata to allocate to")
  if (!is.null(n)) {
    if (!is_plain_numeric(n, logical_ok = TRUE) || length(n) != 1 || is.na(n) ||
        n < 0 || n != round(n) || n > .Machine$integer.max)
      tovrek_error("argument", paste0("n must be one whole number of units, 0 or more, not ",
                                      if (is.numeric(n) && length(n) == 1) format(n) else describe(n)),
                   call)
    n <- as.integer(n)
  }
  method <- check_choice(method, "method", call, c("proportional", "neyman", "optimal", "equal"))
  certainty <- check_certainty(certainty, "certainty", call)
  na <- check_choice(na, "na", call, c("fail", "exclude"))
  by_sd <- method %in% c("neyman", "optimal")
  if (target) {
    validate_target_arguments(variable, sd, prob, domain, cv, deff, response, confidence, call)
  } else {
    if (!is.null(domain) || !missing(deff) || !missing(response) || !missing(confidence))
      tovrek_error("argument", paste0("domain, deff, response and confidence are for a precision ",
                                      "target (cv or margin) in place of n"), call)
    if (!by_sd && (!is.null(variable) || !is.null(sd)))
      tovrek_error("argument", paste0("variable and sd are for method = \"neyman\" or \"optimal\", ",
                                      "not \"", method, "\""), call)
  }
  if (by_sd && is.null(variable) == is.null(sd))
    tovrek_error("argument", paste0("method = \"", method, "\" needs the spread of each stratum: ",
                                    "give either variable (a column) or sd (one per stratum)"), call)
  if (method != "optimal" && !is.null(cost))
    tovrek_error("argument", "cost is for method = \"optimal\"", call)
  if (method == "optimal" && is.null(cost))
    tovrek_error("argument", paste0("method = \"optimal\" needs cost, the cost of a unit in each ",
                                    "stratum; with equal costs it is method = \"neyman\""), call)

  measure <- frame_measures(frame, prob, call, na)
  st <- frame_strata(frame, strata, call)
  if (is.null(st$name))
    tovrek_error("strata", "strata must name the strata to allocate to, not NULL", call)
  note <- NULL
  if (!is.null(measure$excluded)) {
    note <- excluded_note(measure, st)
    st <- drop_rows(st, measure$excluded)
  }
  rows <- split_rows(st$code, length(st$levels))
  lev <- st$levels
  H <- length(lev)
  N_h <- lengths(rows)
  # The variables are read after the rows left out are: those rows are
  # not checked.
  kept <- if (is.null(measure$excluded)) NULL else !measure$excluded
  ys <- if (!is.null(variable)) frame_variables(frame, variable, call, kept, na, several = target)
  y <- if (!is.null(ys)) ys$value[[1]]
  if (!is.null(ys$note)) ys$note$call <- call
  S_given <- if (!is.null(sd)) per_stratum(sd, "sd", call, lev, NULL, positive = FALSE)
  cost_h <- if (!is.null(cost)) per_stratum(cost, "cost", call, lev, NULL, positive = TRUE)
  lo <- per_stratum(min, "min", call, lev, 1, whole = TRUE)
  hi <- per_stratum(max, "max", call, lev, Inf, whole = TRUE)
  if (any(lo > hi)) {
    h <- which(lo > hi)[1]
    tovrek_error("allocation", paste0("stratum \"", lev[h], "\" has min ", lo[h], " above its max ",
                                      hi[h]), call, stratum = lev[h])
  }
  # What each stratum can take: its units, and with size measures those of
  # positive measure; a min beyond that takes the stratum whole.
  avail <- N_h
  if (!is.null(measure$value))
    avail <- vapply(rows, function(r) sum(measure$value[r] > 0), 0L)
  cap <- pmin(hi, avail)
  lo <- pmin(lo, cap)
  if (!is.null(n) && n > sum(cap))
    tovrek_error("allocation", paste0("n = ", n, " is more than the strata can take: ", sum(cap),
                                      " units in all", if (any(hi < avail)) " within max" else "",
                                      if (!is.null(measure$value)) " (units of positive measure)"),
                 call, n = n, most = sum(cap))
  if (!is.null(n) && n < sum(lo))
    tovrek_error("allocation", paste0("n = ", n, " is less than the ", sum(lo), " units that min ",
                                      "asks for in ", sum(lo > 0), " strata; lower min or raise n"),
                 call, n = n, least = sum(lo))

  # S_h over the units that are not certain, in one pass over the strata.
  y_u <- if (!is.null(y)) y[unlist(rows, use.names = FALSE)]
  g_u <- rep.int(seq_len(H), N_h)
  spread <- function(noncertain) {
    if (!is.null(S_given)) return(S_given)
    use <- !is.na(y_u)
    if (!is.null(noncertain)) use <- use & unlist(noncertain, use.names = FALSE)
    cnt <- tabulate(g_u[use], H)
    mean_h <- tabulate_sum(y_u[use], g_u[use], H) / pmax(cnt, 1)
    dev <- y_u[use] - mean_h[g_u[use]]
    ss <- tabulate_sum(dev * dev, g_u[use], H)
    ifelse(cnt > 1, sqrt(ss / pmax(cnt - 1, 1)), 0)
  }
  weights <- function(Nr, S) switch(method,
    proportional = as.double(Nr),
    equal = rep(1, H),
    neyman = Nr * S,
    optimal = Nr * S / sqrt(cost_h))
  counting <- !is.null(measure$value) && !isFALSE(certainty)
  level <- if (isTRUE(certainty)) 1 else certainty
  # The certainty units of each stratum at sizes n_h, as select_sample()
  # finds them; a stratum whose largest measure is well below the threshold
  # at its size has none, and is not searched.
  certain_sets <- NULL
  if (counting) {
    code_u <- rep.int(seq_len(H), N_h)
    x_u <- measure$value[unlist(rows, use.names = FALSE)]
    pos <- x_u > 0
    X_h <- tabulate_sum(x_u, code_u, H)
    top_h <- vapply(split(x_u, code_u), max, 0)
    low_h <- vapply(split(x_u[pos], factor(code_u[pos], seq_len(H))),
                    function(v) if (length(v)) min(v) else 0, 0)
    # A stratum's set depends on its size only: kept for the sizes seen, as
    # a search over n meets the same ones again.
    seen <- new.env(hash = TRUE, size = 4L * H)
    certain_sets <- function(n_h, hs = seq_len(H)) {
      none <- n_h == 0 | (avail[hs] > n_h & n_h * top_h[hs] < level * X_h[hs] * (1 - 1e-12) &
                            n_h * (low_h[hs] / X_h[hs]) > 0)
      lapply(seq_along(hs), function(i) {
        h <- hs[i]
        if (none[i]) return(logical(N_h[h]))
        key <- paste(h, n_h[i])
        got <- seen[[key]]
        if (is.null(got)) {
          got <- stratum_certain(measure$value[rows[[h]]], n_h[i], level, lev[h], measure$name,
                                 call)
          assign(key, got, envir = seen)
        }
        got
      })
    }
  }

  # The sizes at a total n. Certainty units are counted first: the rest of
  # n is allocated over the units that are not certain, and the counts
  # follow the sizes, until they settle (the counts only grow, so this ends).
  sizes_at <- function(n) {
    k <- integer(H)
    noncertain <- lapply(N_h, function(m) rep.int(TRUE, m))
    found <- NULL
    repeat {
      S <- if (by_sd) spread(noncertain)
      sh <- bounded_shares(n - sum(k), weights(N_h - k, S), pmax(lo - k, 0), cap - k, call)
      n_h <- k + round_shares(sh$share, n - sum(k), cap - k)
      if (!counting) break
      got <- certain_sets(n_h)
      k_new <- vapply(got, sum, 0L)
      found <- list(n_h = n_h, sh = sh, S = S, k = k_new, noncertain = lapply(got, `!`))
      grow <- k_new > k
      if (!any(grow)) break
      k[grow] <- k_new[grow]
      noncertain[grow] <- lapply(got[grow], `!`)
      # Counts gathered from different rounds could leave too little for the
      # minimum sizes: the last allocation stands.
      if (n - sum(k) < sum(pmax(lo - k, 0))) break
    }
    if (counting) return(found)
    list(n_h = n_h, sh = sh, S = S, k = integer(H), noncertain = noncertain)
  }

  plan <- NULL
  if (target) {
    plan <- precision_plan(
      frame = frame, call = call, ys = ys, rows = rows, lev = lev, N_h = N_h, st = st,
      measure = measure, counting = counting, S_given = S_given, cv = cv,
      margin = margin, deff = deff, response = response, domain = domain,
      confidence = confidence, method = method, cost_h = cost_h, lo = lo, cap = cap,
      sizes_at = sizes_at, certain_sets = certain_sets)
    got <- plan$got
    n <- sum(got$n_h)
  } else {
    got <- sizes_at(n)
  }
  n_h <- got$n_h
  sh <- got$sh
  S <- got$S
  certain <- got$k

  bound <- rep(NA_character_, H)
  bound[sh$at == "lo"] <- "min"
  up <- sh$at == "hi"
  bound[up] <- ifelse(cap[up] == hi[up], "max", if (is.null(measure$value)) "N" else "positive")
  bound[up & cap == N_h & cap < hi] <- "N"
  col <- if (length(st$vars) == 1 && st$vars != "strata" &&
             !(st$vars %in% c("N", "n", "share", "certain", "bound", "S", "cost")))
    st$vars else "stratum"
  out <- data.frame(lev, N = N_h, n = n_h, share = certain + sh$share, certain = certain,
                    bound = bound, stringsAsFactors = FALSE)
  names(out)[1] <- col
  if (by_sd && length(S)) out$S <- S
  if (method == "optimal") out$cost <- cost_h
  rownames(out) <- NULL
  attr(out, "allocation") <- list(method = if (isTRUE(plan$bethel)) "bethel" else method, n = n,
                                  strata = st$name, prob = measure$name, certainty = certainty,
                                  target = plan$target)
  if (!is.null(plan)) {
    attr(out, "cv") <- plan$cv
    if (!is.null(margin)) attr(out, "margin") <- plan$margin
  }
  class(out) <- c("tovrek_allocation", "data.frame")
  if (!is.null(note)) {
    note$call <- call
    warning(note)
  }
  if (!is.null(ys$note)) warning(ys$note)
  # A stratum of one non-certainty unit among several can be estimated only
  # with survey.lonely.psu: said now, when min can still be raised.
  if (missing(min)) {
    lonely <- which(n_h - certain == 1 & N_h - certain >= 2)
    if (length(lonely)) warning(lonely_note(lev[lonely], call))
  }
  out
}

# The warning for strata allocated one unit besides their certainty units:
# their variance cannot be estimated from the sample.
lonely_note <- function(lab, call) {
  tovrek_warning("lonely_stratum", paste0(
    if (length(lab) == 1) paste0("stratum \"", lab, "\" is") else
      paste0(length(lab), " strata (", paste0("\"", utils::head(lab, 5), "\"", collapse = ", "),
             if (length(lab) > 5) ", ...", ") are"),
    " allocated a single unit besides ", if (length(lab) == 1) "its" else "their",
    " certainty units: estimating ", if (length(lab) == 1) "its" else "their",
    " variance will need an option such as options(survey.lonely.psu = \"adjust\"); ",
    "give min = 2 to allocate at least two"),
    call, strata = lab)
}

# The variables of an allocation: for its spread (Neyman, optimal) or its
# precision target. A column, a formula (~ y1 + y2 for several), a vector
# of column names or a vector of nrow(frame) numbers. Rows left out (kept
# FALSE) are not read; with na = "exclude" a missing value leaves the row
# out of the estimates of spread and total only.
frame_variables <- function(frame, variable, call, kept, na, several) {
  parts <- if (inherits(variable, "formula") && length(variable) == 2)
    lapply(formula_terms(variable[[2]]), function(t)
      frame_column(frame, structure(call("~", t), class = "formula",
                                    .Environment = environment(variable)), "variable", call))
  else if (is.character(variable) && length(variable) > 1 && length(variable) != nrow(frame))
    lapply(variable, function(v) frame_column(frame, v, "variable", call))
  else list(frame_column(frame, variable, "variable", call))
  if (is.null(parts[[1]])) {
    if (length(variable) != nrow(frame) || is.list(variable))
      tovrek_error("column", paste0("variable must be a column name, a one-sided formula or ",
                                    nrow(frame), " numbers, not ", describe(variable)), call,
                   column = "variable")
    parts <- list(list(value = variable, name = "variable"))
  }
  if (length(parts) > 1 && !several)
    tovrek_error("argument", paste0("an allocation of a given n takes one variable, not ",
                                    length(parts), "; several variables need a precision target ",
                                    "(cv or margin) in place of n"), call)
  nm <- vapply(parts, `[[`, "", "name")
  if (anyDuplicated(nm))
    tovrek_error("argument", paste0("variable \"", nm[anyDuplicated(nm)], "\" is given twice"),
                 call, column = nm[anyDuplicated(nm)])
  missing_rows <- 0L
  value <- lapply(parts, function(col) {
    v <- col$value
    if (!is_plain_numeric(v, class_ok = TRUE))
      tovrek_error("column", paste0("variable \"", col$name, "\" must be numbers, not ",
                                    describe(v)), call, column = col$name)
    v <- as.vector(v, "double")
    if (!is.null(kept)) v[!kept] <- 0
    bad <- which(if (na == "exclude") is.infinite(v) else !is.finite(v))
    if (na == "exclude") missing_rows <<- max(missing_rows, sum(is.na(v)))
    if (length(bad))
      tovrek_error("column", paste0("variable \"", col$name, "\" is ",
                                    if (na == "exclude") "infinite" else "missing or infinite",
                                    " in row ", bad[1], if (length(bad) > 1)
                                      paste0(" (and ", length(bad) - 1, " more rows)"),
                                    if (na == "fail") paste0(
                                      "; na = \"exclude\" leaves such rows out of the estimates",
                                      if (!several) ", or give the spread of each stratum as sd")),
                   call, column = col$name, row = bad[1])
    v
  })
  names(value) <- nm
  note <- if (missing_rows > 0)
    tovrek_warning("excluded", paste0("left ", missing_rows, " row", if (missing_rows > 1) "s",
                                      " whose variable is missing out of the estimates of spread ",
                                      "and total (they stay in the frame)"), counts = missing_rows)
  list(value = value, names = nm, note = note)
}

# One value per stratum, in the strata's order, from a single number or a
# vector named by stratum (strata it leaves out get the default; without a
# default every stratum must be named).
per_stratum <- function(x, arg, call, lev, default, whole = FALSE, positive = FALSE) {
  ok <- is_plain_numeric(x, dim_ok = FALSE) && length(x) >= 1 && !anyNA(x) &&
    all(if (positive) x > 0 else x >= 0) && all(x < Inf | (whole && arg == "max")) &&
    (!whole || all(x == round(x)))
  if (!ok)
    tovrek_error("argument", paste0(arg, " must be ", if (whole) "whole numbers, 0 or more"
                                    else if (positive) "positive numbers" else "numbers, 0 or more",
                                    ": one for every stratum or a vector named by stratum, not ",
                                    if (is.numeric(x)) paste(format(x), collapse = ", ") else describe(x)),
                 call)
  nm <- names(x)
  x <- as.vector(x, "double")
  if (length(x) == 1 && is.null(nm)) return(rep.int(x, length(lev)))
  if (is.null(nm) || anyNA(nm) || any(nm == ""))
    tovrek_error("argument", paste0(arg, " must be one number or a vector named by stratum"), call)
  if (anyDuplicated(nm))
    tovrek_error("argument", paste0(arg, " gives stratum \"", nm[anyDuplicated(nm)],
                                    "\" two values"), call, stratum = nm[anyDuplicated(nm)])
  extra <- setdiff(nm, lev)
  if (length(extra))
    tovrek_error("argument", paste0(arg, " names stratum \"", extra[1], "\", which is not one ",
                                    "of the strata"), call, stratum = extra[1])
  miss <- setdiff(lev, nm)
  if (length(miss) && is.null(default))
    tovrek_error("argument", paste0(arg, " gives no value for stratum \"", miss[1], "\""),
                 call, stratum = miss[1])
  out <- rep.int(if (is.null(default)) NA_real_ else default, length(lev))
  out[match(nm, lev)] <- x
  out
}

# The certainty units of a stratum of measures x at size n (a logical per
# unit), as select_sample() will find them.
stratum_certain <- function(x, n, level, label, column, call) {
  if (n == 0) return(logical(length(x)))
  tryCatch(capped_probabilities(x, n, call, level)$certain, tovrek_error = function(e) {
    e$message <- paste0("stratum \"", label, "\": ", e$message)
    e$stratum <- label
    e$column <- column
    stop(e)
  })
}

# Shares of m proportional to a within [lo, hi]: share_h = min(max(t a_h,
# lo_h), hi_h) with t such that they add up to m, found among the points
# where a stratum meets a bound. A stratum at a bound is fixed there and the
# rest are allocated again, in one step. at says which bound each is at.
bounded_shares <- function(m, a, lo, hi, call) {
  H <- length(a)
  pos <- a > 0
  at <- rep("", H)
  at[!pos] <- "lo"
  total <- function(t) sum(pmin(pmax(t * a[pos], lo[pos]), hi[pos])) + sum(lo[!pos])
  if (m <= sum(lo)) return(list(share = lo, at = replace(at, lo > 0 | !pos, "lo")))
  b <- sort(unique(c(lo[pos] / a[pos], hi[pos] / a[pos])))
  b <- b[b > 0 & is.finite(b)]
  if (!length(b) || total(b[length(b)]) < m) {
    # Past the last bound only strata without an upper bound still grow.
    if (!any(pos & hi == Inf))
      tovrek_error("allocation", paste0("the strata of positive weight can take at most ",
                                        total(Inf), " units, fewer than the ", m, " to allocate; ",
                                        "the other strata have no spread (sd 0) to allocate by"),
                   call)
    lower <- if (length(b)) b[length(b)] else 0
    upper <- Inf
  } else {
    # The first point where the total reaches m, by bisection.
    i <- 1L
    j <- length(b)
    while (i < j) {
      mid <- (i + j) %/% 2L
      if (total(b[mid]) >= m) j <- mid else i <- mid + 1L
    }
    lower <- if (i > 1) b[i - 1] else 0
    upper <- b[i]
  }
  at[pos & lo / a >= upper] <- "lo"
  at[pos & hi / a <= lower] <- "hi"
  free <- at == ""
  share <- ifelse(at == "hi", hi, lo)
  rest <- m - sum(share[!free])
  share[free] <- pmin(pmax(rest * a[free] / sum(a[free]), lo[free]), hi[free])
  at[free & share >= hi] <- "hi"      # reached exactly at the last point
  list(share = share, at = at)
}

# Whole sizes adding up to m from shares that do: each share rounded down,
# then one more unit for the largest remainders (the first stratum first
# among equal ones), never past hi. Remainders within 1e-9 of each other
# are equal: 1/3 of 10 and 19/3 differ in their last bits, not in the rule.
round_shares <- function(share, m, hi) {
  base <- floor(share + 1e-9 * pmax(1, share))       # 2.9999999999999996 is 3
  base <- pmin(base, hi)
  d <- m - sum(base)
  if (d > 0) {
    room <- which(base < hi)
    frac <- share[room] - base[room]
    pick <- room[order(tied_ranks(-frac), room)][seq_len(d)]
    base[pick] <- base[pick] + 1
  } else if (d < 0) {
    # Only through the tolerance above: take back from the smallest excess.
    over <- which(base > share)
    pick <- over[order(tied_ranks(share[over] - base[over]), over)][seq_len(-d)]
    base[pick] <- base[pick] - 1
  }
  as.integer(base)
}

# Ranks of x in increasing order, values less than 1e-9 apart from the
# previous one sharing its rank.
tied_ranks <- function(x) {
  if (length(x) < 2) return(rep.int(1L, length(x)))
  o <- order(x)
  r <- integer(length(x))
  r[o] <- cumsum(c(TRUE, diff(x[o]) > 1e-9))
  r
}
