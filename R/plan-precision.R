# Allocation to a precision target: the smallest sample whose expected
# coefficient of variation (or margin of error) meets a target, for one
# variable by the allocation method's shape, for several (or per domain)
# by Bethel's convex allocation; and the printed and summarised allocation.

# Arguments that only a precision target takes, checked before the frame is
# read.
validate_target_arguments <- function(variable, sd, prob, domain, cv, deff, response,
                                      confidence, call) {
  if (is.null(variable) && is.null(sd))
    tovrek_error("argument", paste0("a precision target needs variable: the column (or ~ y1 + y2 ",
                                    "for several) whose ", if (!is.null(cv)) "CV" else "margin",
                                    " it is for"), call)
  if (!is.null(variable) && !is.null(sd))
    tovrek_error("argument", "give either variable or sd, not both", call)
  if (!is.null(sd) && !is.null(cv))
    tovrek_error("argument", paste0("cv is relative to the variable's total, which sd does not ",
                                    "give: give variable, or a margin in the variable's units"),
                 call)
  if (!is.null(sd) && (!is.null(prob) || !is.null(domain)))
    tovrek_error("argument", paste0("with ", if (!is.null(prob)) "prob" else "domain",
                                    " the expected precision needs the variable's values: give ",
                                    "variable in place of sd"), call)
  shown <- function(x) if (is.numeric(x)) paste(format(x), collapse = ", ") else describe(x)
  one_number <- function(x) is_plain_numeric(x) && length(x) == 1 && !is.na(x)
  if (!one_number(deff) || !(deff > 0) || !is.finite(deff))
    tovrek_error("argument", paste0("deff must be one positive number, the design effect, not ",
                                    shown(deff)), call)
  if (!one_number(response) || !(response > 0 && response <= 1))
    tovrek_error("argument", paste0("response must be one expected response rate in (0, 1], not ",
                                    shown(response)), call)
  if (!one_number(confidence) || !(confidence > 0 && confidence < 1))
    tovrek_error("argument", paste0("confidence must be one level in (0, 1), not ",
                                    shown(confidence)), call)
  invisible()
}

# The plan to a target. Returns the sizes (as sizes_at() gives them), the
# expected CV and margin of each variable and whether Bethel's allocation
# made them.
precision_plan <- function(frame, call, ys, rows, lev, N_h, st, measure, counting,
                           S_given, cv, margin, deff, response, domain, confidence,
                           method, cost_h, lo, cap, sizes_at, certain_sets) {
  H <- length(lev)
  what <- if (!is.null(cv)) "cv" else "margin"
  vars <- if (!is.null(ys)) ys$names else "variable"
  J <- length(vars)
  dom <- stratum_domains(frame, domain, st, rows, N_h, call)
  D <- length(dom$levels)
  goal <- target_matrix(if (what == "cv") cv else margin, what, vars, dom, call)
  z <- stats::qnorm(1 - (1 - confidence) / 2)
  idx <- unlist(rows, use.names = FALSE)
  code_u <- rep.int(seq_len(H), N_h)
  ends <- cumsum(N_h)
  Y <- if (!is.null(ys)) matrix(unlist(lapply(ys$value, `[`, idx), use.names = FALSE), ncol = J)
  x_u <- measure$value[idx]
  pips <- !is.null(x_u)

  # Totals per stratum (every unit, certain or not): N_h times the mean of
  # the values known.
  if (!is.null(Y)) {
    known <- rowsum(1 * !is.na(Y), code_u, reorder = TRUE)
    sums <- rowsum(replace(Y, is.na(Y), 0), code_u, reorder = TRUE)
    T_h <- t(ifelse(known > 0, sums / known * N_h, 0))        # J x H
    none <- which(known == 0 & N_h > 0, arr.ind = TRUE)
    if (nrow(none))
      tovrek_error("target", paste0("variable \"", vars[none[1, 2]], "\" is missing in every row ",
                                    "of stratum \"", lev[none[1, 1]], "\": its spread there is ",
                                    "unknown"), call, variable = vars[none[1, 2]],
                   stratum = lev[none[1, 1]])
  } else {
    T_h <- matrix(NA_real_, 1, H)
  }
  T_d <- matrix(0, D, J)
  for (j in seq_len(J)) T_d[, j] <- tabulate_sum(T_h[j, ], dom$code, D)
  N_d <- tabulate_sum(N_h, dom$code, D)
  if (what == "cv") {
    zero <- which(!is.na(goal) & T_d == 0, arr.ind = TRUE)
    if (nrow(zero)) {
      d <- zero[1, 1]
      j <- zero[1, 2]
      tovrek_error("target", paste0("variable \"", vars[j], "\" totals 0", dom_where(dom, d),
                                    ": a CV of its total is not defined; give a margin instead"),
                   call, variable = vars[j], stratum = dom_strata(dom, d, lev)[1],
                   domain = if (!is.null(dom$name)) dom$levels[d], reachable = NA_real_)
    }
    V0 <- (goal * abs(T_d))^2
  } else {
    V0 <- (goal * N_d / z)^2
  }
  r <- response

  # The variance terms of each stratum over its units that are not certain:
  # v(m) gives the expected variance of each variable's total (J x H) at
  # m respondents among them.
  terms_for <- function(noncertain) {
    free <- if (is.null(noncertain)) rep.int(TRUE, length(idx)) else unlist(noncertain)
    Nf <- tabulate(code_u[free], H)
    if (!is.null(S_given)) {
      S2 <- matrix(S_given^2, 1)
    } else if (!pips) {
      S2 <- matrix(0, J, H)
      for (j in seq_len(J)) {
        ok <- free & !is.na(Y[, j])
        cnt <- tabulate(code_u[ok], H)
        mean_h <- tabulate_sum(Y[ok, j], code_u[ok], H) / pmax(cnt, 1)
        dev <- Y[ok, j] - mean_h[code_u[ok]]
        S2[j, ] <- ifelse(cnt > 1, tabulate_sum(dev * dev, code_u[ok], H) / (cnt - 1), 0)
      }
    }
    if (!pips) {
      # N S^2 (N - m) / m: no difference of large numbers near a full stratum.
      v <- function(m, h = seq_len(H)) {
        Nh <- Nf[h]
        f <- ifelse(m >= Nh, 0, Nh * (Nh - m) / m)
        out <- S2[, h, drop = FALSE] * rep(f, each = nrow(S2))
        out[S2[, h, drop = FALSE] == 0] <- 0
        out
      }
      AB <- list(A = S2 * rep(Nf^2, each = nrow(S2)), B = S2 * rep(Nf, each = nrow(S2)))
      return(list(v = v, A = AB$A, B = AB$B, Nf = Nf))
    }
    # pi-ps: Hajek's approximation of the rejective design's variance,
    # f sum_i p_i z_i^2 (1 - m p_i) / m, with p_i = x_i / X_h, z_i = y_i / p_i
    # - Y_h over the units that can be drawn and f = N_h / (N_h - 1).
    use <- free & x_u > 0
    Nd <- tabulate(code_u[use], H)
    X_h <- tabulate_sum(x_u[use], code_u[use], H)
    p <- numeric(length(idx))
    p[use] <- x_u[use] / X_h[code_u[use]]
    f <- ifelse(Nd > 1, Nd / (Nd - 1), 0)
    w1 <- matrix(0, length(idx), J)                       # f p z^2
    for (j in seq_len(J)) {
      yj <- Y[, j]
      gap <- use & is.na(yj)
      if (any(gap)) {
        # A value missing counts as the stratum's ratio to the measure.
        ok <- use & !gap
        ratio <- tabulate_sum(yj[ok], code_u[ok], H) / tabulate_sum(x_u[ok], code_u[ok], H)
        yj[gap] <- x_u[gap] * ratio[code_u[gap]]
      }
      Yh <- tabulate_sum(yj[use], code_u[use], H)
      zz <- yj[use] / p[use] - Yh[code_u[use]]
      w1[use, j] <- f[code_u[use]] * p[use] * zz * zz
    }
    v <- function(m, h = seq_len(H)) {
      if (length(h) == H) {
        mm <- m[code_u]
        out <- t(rowsum(w1 * pmax(1 - mm * p, 0), code_u, reorder = TRUE)) /
          rep(m, each = J)
        out <- out[, seq_len(H), drop = FALSE]
      } else {
        m <- rep_len(m, length(h))
        out <- matrix(vapply(seq_along(h), function(i) {
          u <- seq.int(ends[h[i]] - N_h[h[i]] + 1, length.out = N_h[h[i]])
          colSums(w1[u, , drop = FALSE] * pmax(1 - m[i] * p[u], 0)) / m[i]
        }, numeric(J)), J)
      }
      out[is.nan(out)] <- 0
      out
    }
    A <- t(rowsum(w1, code_u, reorder = TRUE))[, seq_len(H), drop = FALSE]
    B <- t(rowsum(w1 * p, code_u, reorder = TRUE))[, seq_len(H), drop = FALSE]
    list(v = v, A = A, B = B, Nf = Nd)
  }
  base_terms <- terms_for(NULL)
  huge <- which(!is.finite(base_terms$A) | !is.finite(base_terms$B), arr.ind = TRUE)
  if (nrow(huge) || any(!is.finite(T_d[!is.na(T_d)]))) {
    j <- if (nrow(huge)) huge[1, 1] else which(!is.finite(T_d), arr.ind = TRUE)[1, 2]
    tovrek_error("target", paste0("variable \"", vars[j], "\" is too large for its variance to ",
                                  "be computed in doubles", if (nrow(huge))
                                    paste0(" (stratum \"", lev[huge[1, 2]], "\")"),
                                  ": rescale it"),
                 call, variable = vars[j], stratum = if (nrow(huge)) lev[huge[1, 2]])
  }

  # With certainty units counted: the variances (J x length(h)) of strata h
  # at total sizes n, each with its certainty units at that size, by the
  # formula terms_for() uses.
  stratum_v <- function(n, h) {
    matrix(vapply(seq_along(h), function(i) {
      u <- seq.int(ends[h[i]] - N_h[h[i]] + 1, length.out = N_h[h[i]])
      sure <- certain_sets(n[i], h[i])[[1]]
      free <- !sure & x_u[u] > 0
      m <- r * (n[i] - sum(sure))
      xs <- x_u[u][free]
      if (!length(xs)) return(numeric(J))
      p <- xs / sum(xs)
      Nd <- length(xs)
      f <- if (Nd > 1) Nd / (Nd - 1) else 0
      vapply(seq_len(J), function(j) {
        yj <- Y[u, j][free]
        gap <- is.na(yj)
        if (any(gap)) yj[gap] <- xs[gap] * sum(yj[!gap]) / sum(xs[!gap])
        zz <- yj / p - sum(yj)
        w <- f * p * zz * zz
        out <- sum(w * pmax(1 - m * p, 0)) / m
        if (is.nan(out)) 0 else out
      }, 0)
    }, numeric(J)), J)
  }

  # The expected variance by domain and variable (D x J) at sizes n_h of
  # which k_h certain.
  precision <- function(n_h, k, tm) {
    vh <- deff * tm$v(r * (n_h - k))
    V <- matrix(0, D, J)
    for (j in seq_len(J)) V[, j] <- tabulate_sum(vh[j, ], dom$code, D)
    list(V = V, vh = vh)
  }
  measure_of <- function(V) if (what == "cv") sqrt(V) / abs(T_d) else z * sqrt(V) / N_d
  meets <- function(V) {
    got <- measure_of(V)
    all(is.na(goal) | (!is.na(got) & got <= goal))
  }
  reachable_error <- function(n_h, k, tm, most) {
    p <- precision(n_h, k, tm)
    ratio <- measure_of(p$V) / goal
    ratio[is.na(ratio)] <- 0
    at <- which(ratio == max(ratio), arr.ind = TRUE)[1, ]
    d <- at[1]
    j <- at[2]
    contrib <- p$vh[j, ]
    contrib[dom$code != d] <- -1
    h <- which.max(contrib)
    got <- measure_of(p$V)[d, j]
    tovrek_error("target", paste0(
      "variable \"", vars[j], "\" cannot reach a ", if (what == "cv") "CV" else "margin", " of ",
      show_measure(goal[d, j], what), dom_where(dom, d), ": at n = ", most,
      if (most == sum(cap)) ", every unit the strata can take" else
        ", the most the method allocates (strata without spread keep their minimum)",
      if (r < 1) paste0(" with a response rate of ", r) else "",
      if (deff != 1) paste0(" and a design effect of ", deff) else "",
      ", it is ", show_measure(got, what), ", most of its variance from stratum \"", lev[h], "\""),
      call, variable = vars[j], stratum = lev[h], domain = if (!is.null(dom$name)) dom$levels[d],
      reachable = got)
  }

  terms_at <- function(got) if (counting) terms_for(got$noncertain) else base_terms
  bethel <- method %in% c("neyman", "optimal") && sum(!is.na(goal)) > 1
  if (bethel) {
    got <- bethel_sizes(base_terms, terms_for, precision, meets, measure_of, dom, V0, goal, deff,
                        r, if (method == "optimal") cost_h else rep(1, H), lo, cap, counting,
                        certain_sets, stratum_v, lev, call, reachable_error)
  } else {
    # The smallest n that meets the target: bisection between the minima
    # and everything the strata take, then down while n - 1 still meets it
    # (rounding can make the precision dip by a unit).
    ok_at <- function(n) {
      got <- sizes_at(n)
      list(got = got, ok = meets(precision(got$n_h, got$k, terms_at(got))$V))
    }
    n_lo <- sum(lo)
    n_hi <- sum(cap)
    # Neyman's rule gives nothing beyond their minimum to strata without
    # spread: the most it allocates is found by bisection when less.
    fits <- function(n) !inherits(tryCatch(sizes_at(n), tovrek_error_allocation = identity),
                                  "error")
    if (!fits(n_hi)) {
      a <- n_lo
      b <- n_hi
      while (b - a > 1) {
        mid <- (a + b) %/% 2
        if (fits(mid)) a <- mid else b <- mid
      }
      n_hi <- a
    }
    top <- ok_at(n_hi)
    if (!top$ok) reachable_error(top$got$n_h, top$got$k, terms_at(top$got), n_hi)
    best <- ok_at(n_lo)
    if (!best$ok) {
      best <- top
      a <- n_lo
      b <- n_hi
      while (b - a > 1) {
        mid <- (a + b) %/% 2
        t <- ok_at(mid)
        if (t$ok) {
          b <- mid
          best <- t
        } else a <- mid
      }
      while (b - 1 > n_lo) {
        t <- ok_at(b - 1)
        if (!t$ok) break
        b <- b - 1
        best <- t
      }
    }
    got <- best$got
  }
  p <- precision(got$n_h, got$k, terms_at(got))
  V <- p$V
  cvs <- sqrt(V) / abs(T_d)
  margins <- z * sqrt(V) / N_d
  shape <- function(m) {
    if (is.null(dom$name)) return(stats::setNames(m[1, ], vars))
    dimnames(m) <- list(dom$levels, vars)
    m
  }
  goal_out <- shape(goal)
  list(got = got, bethel = bethel, cv = if (!is.null(ys)) shape(cvs), margin = shape(margins),
       target = list(what = what, goal = goal_out, deff = deff, response = response,
                     confidence = confidence, domain = dom$name))
}

# Bethel's allocation: the least cost sum c_h n_h at which every target
# holds, each a constraint sum_h a_kh / n_h <= 1 on the sizes of the units
# that are not certain (Bethel 1989). Solved through its Lagrange dual: at
# multipliers lambda the sizes are sqrt(sum_k lambda_k a_kh / c_h) within
# their bounds, and the dual, concave in lambda, is maximised by L-BFGS-B
# (Chromy's algorithm iterates on the same multipliers). The sizes are
# then rounded up, completed where a target still misses, and each
# stratum rounded up the most given back while every target holds. With
# certainty units counted, the completion and the give-back use each
# stratum's variance with its certainty units at the size tried
# (stratum_v), and the allocation is made again over the units that are
# not certain at the sizes found, until these settle.
bethel_sizes <- function(base_terms, terms_for, precision, meets, measure_of, dom, V0, goal,
                         deff, r, cost, lo, cap, counting, certain_sets, stratum_v, lev,
                         call, reachable_error) {
  H <- length(lev)
  D <- nrow(goal)
  J <- ncol(goal)
  k <- integer(H)
  noncertain <- NULL
  tm <- base_terms
  # Reachable at all: at the largest sizes, with their certainty units.
  kc <- k
  tc <- tm
  if (counting) {
    gc <- certain_sets(cap)
    kc <- vapply(gc, sum, 0L)
    tc <- terms_for(lapply(gc, `!`))
  }
  if (!meets(precision(cap, kc, tc)$V)) reachable_error(cap, kc, tc, sum(cap))
  # The variances (J x length(h)) of strata h at total sizes n.
  vstr <- function(n, h) {
    if (counting) return(deff * stratum_v(n, h))
    deff * tm$v(r * n, h)
  }
  domain_sums <- function(vh) {
    V <- matrix(0, D, J)
    for (j in seq_len(J)) V[, j] <- tabulate_sum(vh[j, ], dom$code, D)
    V
  }
  # Complete: one unit at a time where it lowers the worst target most per
  # unit of cost.
  complete <- function(n) {
    vh <- vstr(n, seq_len(H))
    V <- domain_sums(vh)
    after <- NULL                                        # the variances at n + 1
    for (step in seq_len(sum(cap - n))) {
      ratio <- measure_of(V) / goal
      ratio[is.na(ratio)] <- 0
      if (all(ratio <= 1)) break
      if (is.null(after)) after <- vstr(pmin(n + 1, cap), seq_len(H))
      at <- which(ratio == max(ratio), arr.ind = TRUE)[1, ]
      room <- which(n < cap & dom$code == at[1])
      gain <- vh[at[2], room] - after[at[2], room]
      pick <- room[which.max(gain / cost[room])]
      n[pick] <- n[pick] + 1
      V[at[1], ] <- V[at[1], ] + after[, pick] - vh[, pick]
      vh[, pick] <- after[, pick]
      after[, pick] <- vstr(min(n[pick] + 1, cap[pick]), pick)[, 1]
    }
    list(n = n, V = V, vh = vh)
  }
  act <- which(!is.na(goal))
  K <- length(act)
  dk <- (act - 1) %% D + 1
  jk <- (act - 1) %/% D + 1
  inside <- outer(dk, dom$code, `==`)
  best <- NULL
  # With certainty units counted, each round allocates again over the units
  # the last round's sizes leave uncertain; twenty rounds bound a cycle
  # between two sets, and the cheapest sizes found are kept either way.
  for (round in 1:20) {
    lower <- pmax(lo - k, 0)
    upper <- cap - k
    # Constraint (d, j): sum over strata of domain d of A_jh / (r x_h)
    # <= V0_dj / deff + sum B_jh.
    a <- tm$A[jk, , drop = FALSE] * inside
    rhs <- V0[act] / deff + rowSums(tm$B[jk, , drop = FALSE] * inside)
    a <- a / (r * rhs)
    has <- colSums(a) > 0
    lower[has] <- pmax(lower[has], pmin(1, upper[has]))
    sizes <- function(lambda) pmin(pmax(sqrt(colSums(lambda * a) / cost), lower), upper)
    negdual <- function(lambda) {
      x <- sizes(lambda)
      g <- as.vector(a[, has, drop = FALSE] %*% (1 / x[has]))
      -(sum(cost * x) + sum(lambda * (g - 1)))
    }
    neggrad <- function(lambda) {
      x <- sizes(lambda)
      -(as.vector(a[, has, drop = FALSE] %*% (1 / x[has])) - 1)
    }
    lam0 <- rowSums(sqrt(a * rep(cost, each = K)))^2
    lam0[lam0 == 0] <- 1
    if (!all(is.finite(a)) || !all(is.finite(lam0)))
      tovrek_error("target", paste0("the variables' variances are too large to allocate by ",
                                    "(not finite in doubles): rescale them"), call)
    # factr = 1e3 stops at a relative change of about 2e-13, far finer than
    # the rounding to whole units; should the dual stop short, the
    # completion below still adds units until every target is met.
    fit <- stats::optim(lam0 / K, negdual, neggrad, method = "L-BFGS-B", lower = 0,
                        control = list(parscale = lam0, factr = 1e3, maxit = 1000))
    x <- sizes(fit$par)
    whole <- k + x                                       # the continuous sizes
    floor_h <- k + lower
    if (counting) floor_h <- pmax(lo, ifelse(has | k > 0, pmin(1, cap), 0))
    # A size a few ulps above a whole number is that number, not the next.
    done <- complete(k + pmin(pmax(ceiling(x - 1e-9), lower), upper))
    n_h <- done$n
    V <- done$V
    vh <- done$vh
    # Give back: the strata rounded up the most first.
    for (h in order(whole - n_h, seq_len(H))) {
      if (n_h[h] - 1 < floor_h[h]) next
      d <- dom$code[h]
      less <- vstr(n_h[h] - 1, h)[, 1]
      trial <- V
      trial[d, ] <- V[d, ] - vh[, h] + less
      if (meets(trial)) {
        n_h[h] <- n_h[h] - 1
        V <- trial
        vh[, h] <- less
      }
    }
    # The sums kept along the way, made again: a target missed by their
    # rounding is completed.
    n_h <- complete(n_h)$n
    if (!counting) break
    # The certainty units at these sizes: the next round allocates again
    # over the others, until they settle; the cheapest sizes are kept.
    got <- certain_sets(n_h)
    k_new <- vapply(got, sum, 0L)
    if (is.null(best) || sum(cost * n_h) < best$cost)
      best <- list(cost = sum(cost * n_h), n_h = n_h, whole = whole)
    settled <- identical(k_new, k)
    k <- k_new
    tm <- terms_for(lapply(got, `!`))
    if (settled) break
  }
  if (counting) {
    n_h <- best$n_h
    whole <- best$whole
    # The certainty units select_sample() takes at these sizes, and the
    # precision as reported: completed if its sums, made another way, miss,
    # one unit at a time where it helps most. Every step adds a unit below
    # its cap, so this ends; only a target no sizes reach (refused before)
    # could leave it unmet.
    repeat {
      got <- certain_sets(n_h)
      k <- vapply(got, sum, 0L)
      noncertain <- lapply(got, `!`)
      tm <- terms_for(noncertain)
      pr <- precision(n_h, k, tm)
      if (meets(pr$V)) break
      ratio <- measure_of(pr$V) / goal
      ratio[is.na(ratio)] <- 0
      at <- which(ratio == max(ratio), arr.ind = TRUE)[1, ]
      room <- which(n_h < cap & dom$code == at[1])
      if (!length(room)) break
      pick <- room[which.max(pr$vh[at[2], room] / cost[room])]
      n_h[pick] <- n_h[pick] + 1
    }
  }
  tol <- 1e-9 * pmax(1, whole)
  at <- ifelse(whole <= pmax(lo, k) + tol, "lo", ifelse(whole >= cap - tol, "hi", ""))
  list(n_h = as.integer(n_h), sh = list(share = whole - k, at = at), S = NULL, k = k,
       noncertain = noncertain)
}

# Sums of x by group code g in 1..G.
tabulate_sum <- function(x, g, G) {
  out <- numeric(G)
  if (!length(x)) return(out)
  s <- rowsum(as.vector(x, "double"), g, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}

# The domain of each stratum (strata nest in domains): codes 1..D per
# stratum and the domains' labels; without domain one domain of all.
stratum_domains <- function(frame, domain, st, rows, N_h, call) {
  H <- length(N_h)
  if (is.null(domain)) return(list(code = rep.int(1L, H), levels = "all", name = NULL))
  col <- frame_column(frame, domain, "domain", call)
  if (is.null(col)) {
    if (!is.atomic(domain) || length(domain) != nrow(frame))
      tovrek_error("column", paste0("domain must be a column name, a one-sided formula or a ",
                                    "vector of nrow(frame) labels, not ", describe(domain)),
                   call, column = "domain")
    col <- list(value = domain, name = "domain")
  }
  idx <- unlist(rows, use.names = FALSE)
  col$value <- col$value[idx]
  coded <- stratum_codes(col, call)
  first <- coded$code[cumsum(N_h) - N_h + 1]
  mixed <- which(coded$code != rep.int(first, N_h))
  if (length(mixed)) {
    h <- rep.int(seq_len(H), N_h)[mixed[1]]
    tovrek_error("argument", paste0("stratum \"", st$levels[h], "\" lies in two domains of \"",
                                    col$name, "\"; strata must nest in domains: cross them, as ",
                                    "in strata = ~ ", st$name, " + ", col$name),
                 call, stratum = st$levels[h], column = col$name)
  }
  list(code = first, levels = coded$levels, name = col$name)
}

# The targets as a matrix of domains x variables (NA: no target): one
# number for every variable, a vector named by variable, or (with domains)
# a matrix with rows named by domain or a data frame with a column of
# domain labels and one column per variable.
target_matrix <- function(goal, what, vars, dom, call) {
  D <- length(dom$levels)
  J <- length(vars)
  bad <- function(detail)
    tovrek_error("argument", paste0(what, " must be ", if (what == "cv")
      "coefficients of variation, positive numbers such as 0.05" else
      "half-widths of the interval, positive numbers in the variable's units",
      ": one for each variable (named by variable)",
      if (D > 1 || !is.null(dom$name)) ", or a table of domains by variable", detail), call)
  tab <- is.data.frame(goal) || is.matrix(goal)
  if (tab && is.null(dom$name)) bad(", not a table without domain =")
  if (tab) {
    if (is.data.frame(goal)) {
      lab_col <- setdiff(names(goal), vars)
      if (length(lab_col) != 1) bad(": a data frame needs one column of domain labels")
      labels <- as.character(goal[[lab_col]])
      goal <- as.matrix(goal[setdiff(names(goal), lab_col)])
    } else labels <- rownames(goal)
    if (is.null(labels) || anyNA(labels) || anyDuplicated(labels))
      bad(": the table's rows must name the domains, each once")
    if (!is_plain_numeric(goal) || any(goal[!is.na(goal)] <= 0 | !is.finite(goal[!is.na(goal)])))
      bad(", not numbers of other kinds")
    miss_v <- setdiff(vars, colnames(goal))
    if (length(miss_v))
      tovrek_error("argument", paste0(what, " gives no target for variable \"", miss_v[1], "\""),
                   call, variable = miss_v[1])
    extra_v <- setdiff(colnames(goal), vars)
    if (length(extra_v))
      tovrek_error("argument", paste0(what, " names variable \"", extra_v[1], "\", which is not ",
                                      "one of variable", near_name(extra_v[1], vars)),
                   call, variable = extra_v[1])
    extra <- setdiff(labels, dom$levels)
    if (length(extra))
      tovrek_error("argument", paste0(what, " names domain \"", extra[1], "\", which is not one ",
                                      "of \"", dom$name, "\"", near_name(extra[1], dom$levels)),
                   call, domain = extra[1])
    out <- matrix(NA_real_, D, J)
    out[match(labels, dom$levels), ] <- goal[, vars, drop = FALSE]
    if (all(is.na(out))) bad(", not only NA")
    return(out)
  }
  if (!is_plain_numeric(goal, dim_ok = FALSE) || !length(goal) || anyNA(goal) ||
      any(goal <= 0 | !is.finite(goal)))
    bad(paste0(", not ", if (is.numeric(goal)) paste(format(goal), collapse = ", ")
               else describe(goal)))
  nm <- names(goal)
  if (is.null(nm)) {
    if (length(goal) != 1 && length(goal) != J)
      bad(paste0(", not ", length(goal), " numbers for ", J, " variables"))
    if (length(goal) != 1 && J > 1) bad(": several targets must be named by variable")
    return(matrix(as.vector(goal, "double"), D, J, byrow = TRUE))
  }
  extra_v <- setdiff(nm, vars)
  if (length(extra_v))
    tovrek_error("argument", paste0(what, " names variable \"", extra_v[1], "\", which is not ",
                                    "one of variable", near_name(extra_v[1], vars)),
                 call, variable = extra_v[1])
  miss_v <- setdiff(vars, nm)
  if (length(miss_v))
    tovrek_error("argument", paste0(what, " gives no target for variable \"", miss_v[1], "\""),
                 call, variable = miss_v[1])
  if (anyDuplicated(nm))
    tovrek_error("argument", paste0(what, " gives variable \"", nm[anyDuplicated(nm)],
                                    "\" two targets"), call, variable = nm[anyDuplicated(nm)])
  matrix(as.vector(goal[vars], "double"), D, J, byrow = TRUE)
}

dom_where <- function(dom, d) {
  if (is.null(dom$name)) "" else paste0(" in domain \"", dom$levels[d], "\"")
}

dom_strata <- function(dom, d, lev) lev[dom$code == d]

show_measure <- function(x, what) {
  if (what == "cv") paste0(signif(100 * x, 3), "%") else format(signif(x, 4))
}

#' Print and summary of an allocation
#'
#' @description
#' An allocation from [`allocate`] prints as its table of strata, then its
#' total, method and certainty units and, when it was planned to a target,
#' each variable's expected CV (or margin) beside its target. `summary()`
#' gives the totals, the spread of the stratum sizes, the strata at a bound
#' or left with a single unit, and the expected precision as a table.
#'
#' @param x,object an allocation from [`allocate`] (or its summary).
#' @param ... passed on to [`print.data.frame`] when printing.
#'
#' @return `print()` returns `x` invisibly; `summary()` a list of class
#'   `"summary.tovrek_allocation"`: `method`, `n`, `N`, `strata`,
#'   `certain`, `size` (the summary of the stratum sizes), `bounds` (the
#'   strata at each bound), `lonely` (the strata with a single unit besides
#'   their certainty units), `precision` (a data frame of `variable`,
#'   `domain`, `target`, `cv`, `margin`, or `NULL` without a target) and
#'   `target`.
#'
#' @seealso [`allocate`], [`plot.tovrek_allocation`]
#'
#' @examples
#' set.seed(1)
#' frame <- data.frame(region = rep(c("north", "south"), c(300, 200)),
#'                     sales = rlnorm(500, 5, 1), staff = rpois(500, 20))
#' a <- allocate(frame, strata = "region", method = "neyman",
#'               variable = ~ sales + staff, cv = c(sales = 0.05, staff = 0.02))
#' a
#' summary(a)
#' @export
print.tovrek_allocation <- function(x, ...) {
  a <- attr(x, "allocation")
  y <- x
  attr(y, "cv") <- attr(y, "margin") <- attr(y, "allocation") <- NULL
  class(y) <- "data.frame"
  print(y, ...)
  if (is.null(a)) return(invisible(x))
  cat(allocation_footer(x), sep = "\n")
  invisible(x)
}

# The lines under a printed allocation: its total and method, and with a
# target each variable's expected precision beside the target.
allocation_footer <- function(x) {
  a <- attr(x, "allocation")
  how <- switch(a$method, bethel = "Bethel's allocation", paste(a$method, "allocation"))
  out <- paste0("n = ", sum(x$n), " in ", nrow(x), " strata by ", how,
                if (sum(x$certain)) paste0(", ", sum(x$certain), " certainty units"))
  tg <- a$target
  if (is.null(tg)) return(out)
  what <- tg$what
  extra <- c(if (tg$deff != 1) paste0("deff ", tg$deff),
             if (tg$response != 1) paste0("response rate ", tg$response))
  lines <- precision_table(x)
  head <- if (what == "cv") "expected CV of the total" else
    paste0("expected margin of the mean (", 100 * tg$confidence, "%)")
  c(out, paste0(head, if (length(extra)) paste0(", ", paste(extra, collapse = ", ")), ":"),
    paste0("  ", lines$label, ": ", lines$got, " (target ", lines$goal, ")"))
}

# One row per variable (and domain) with a target: the expected CV and
# margin and the target.
precision_table <- function(x) {
  tg <- attr(x, "allocation")$target
  cv <- attr(x, "cv")
  mg <- attr(x, "margin")
  goal <- tg$goal
  as_long <- function(m) if (is.matrix(m)) as.vector(m) else unname(m)
  if (is.matrix(goal)) {
    vars <- rep(colnames(goal), each = nrow(goal))
    doms <- rep(rownames(goal), ncol(goal))
    label <- paste0(vars, " in ", doms)
  } else {
    vars <- names(goal)
    doms <- NA_character_
    label <- vars
  }
  g <- as_long(goal)
  got <- if (tg$what == "cv") as_long(cv) else as_long(mg)
  keep <- !is.na(g)
  data.frame(label = label[keep], variable = vars[keep],
             domain = rep_len(doms, length(g))[keep],
             goal = show_measure(g[keep], tg$what), got = show_measure(got[keep], tg$what),
             target = g[keep], cv = if (!is.null(cv)) as_long(cv)[keep] else NA_real_,
             margin = if (!is.null(mg)) as_long(mg)[keep] else NA_real_,
             stringsAsFactors = FALSE)
}

#' @rdname print.tovrek_allocation
#' @export
summary.tovrek_allocation <- function(object, ...) {
  a <- attr(object, "allocation")
  out <- list(method = a$method, n = sum(object$n), N = sum(object$N), strata = nrow(object),
              certain = sum(object$certain), size = summary(object$n),
              bounds = table(factor(object$bound, c("min", "max", "N", "positive"))),
              lonely = sum(object$n - object$certain == 1 & object$N - object$certain >= 2),
              precision = if (!is.null(a$target)) {
                t <- precision_table(object)
                t[c("variable", "domain", "target", "cv", "margin")]
              }, target = a$target)
  class(out) <- "summary.tovrek_allocation"
  out
}

#' @rdname print.tovrek_allocation
#' @export
print.summary.tovrek_allocation <- function(x, ...) {
  how <- if (is.null(x$method)) "allocation" else
    switch(x$method, bethel = "Bethel's allocation", paste(x$method, "allocation"))
  cat(how, ": n = ", x$n, " of N = ", x$N, " units in ", x$strata, " strata (fraction ",
      signif(x$n / x$N, 3), ")", "\n", sep = "")
  if (x$certain) cat("certainty units counted first:", x$certain, "\n")
  cat("stratum sizes:\n")
  print(x$size)
  b <- x$bounds[x$bounds > 0]
  if (length(b)) cat("at a bound:", paste0(names(b), " ", b, collapse = ", "), "\n")
  if (x$lonely) cat(x$lonely, "strata with a single unit besides their certainty units\n")
  if (!is.null(x$precision)) {
    tg <- x$target
    cat("expected precision (", if (tg$what == "cv") "target: CV of the total" else
      paste0("target: margin of the mean, ", 100 * tg$confidence, "%"),
      if (tg$deff != 1) paste0(", deff ", tg$deff),
      if (tg$response != 1) paste0(", response rate ", tg$response), "):\n", sep = "")
    p <- x$precision
    p <- p[!vapply(p, function(v) all(is.na(v)), NA)]
    print(p, row.names = FALSE)
  }
  invisible(x)
}
