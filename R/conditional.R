# The conditional method: an exact Sampford draw whose expected running time
# is bounded for every design, and the rule by which the default chooses
# between it and the rejective draw.
#
# With pi = size * p and lambda = pi / (1 - pi), Sampford's design is
#   P(s)  ~  sum_{k in s} pi_k prod_{l in s, l != k} lambda_l,
# the law of s = t + {k} when the pair (k, t), k not in t, |t| = size - 1,
# has P(k, t) ~ pi_k prod_{l in t} lambda_l. Take independent Bernoulli
# trials with probabilities r_l = c lambda_l / (1 + c lambda_l) for any
# c > 0: a set t of units other than k comes out with probability
# prod_{l in t} c lambda_l * prod_{l != k} (1 - r_l), so drawing k with
# probability ~ pi_k (1 - r_k), the trials of all the other units, and
# keeping the pair when exactly size - 1 of them succeed gives (k, t) its
# exact law. c is chosen so that the expected count is size; a pair is then
# kept with a chance of about 1 / sqrt(2 pi V), V the variance of the count,
# and never much less, whatever the probabilities.
#
# An attempt needs only the count. The units are cut into blocks of K and
# the exact law of each block's count (a Poisson-binomial) is built by
# merging pairs of nodes up a binary tree; an attempt draws one count per
# block, and the trials of the block holding k unit by unit. The tree goes
# on up over the first blocks to two larger forced nodes of S units: the
# one without k gets no draw, its count is what the others leave, and the
# attempt is kept with probability P_forced(count) / max P_forced, which
# makes attempts about sqrt(2 pi V) / sqrt(2 pi V_S) times as likely to
# succeed, V_S the variance of that node's count. Once an attempt is kept,
# every count is split down its tree between the two halves with their
# exact conditional law, so the units follow the trials' law given the
# counts. The units come back in increasing order.

sampford_conditional <- function(p, size, plan = NULL) {
  if (size == 0L) return(integer())
  pos <- which(p > 0)
  if (size == 1L) {
    # Sampford with one unit is a draw with the probabilities p.
    cp <- cumsum(p[pos])
    return(pos[findInterval(runif(1) * cp[length(cp)], cp, left.open = TRUE) + 1L])
  }
  pik <- size * p[pos]
  om <- 1 - pik                      # exact for pik >= 1/2
  tilt <- choose_tilt(pik, om, size)
  r <- tilt$r
  q <- tilt$q                        # 1 - r without the cancellation
  g <- tilt$g

  Np <- length(pik)
  if (is.null(plan)) plan <- plan_draw(tilt$V, Np)
  if (plan$plain) return(pos[bernoulli_attempts(r, q, g, size, tilt$V)])
  d <- plan$depth
  e <- plan$super
  K <- 2L^d
  nb <- 2L^e                         # blocks in each of the two forced nodes
  B <- max((Np + K - 1L) %/% K, 2L * nb)
  pad <- B * K - Np
  if (pad > 0) {
    r <- c(r, numeric(pad))
    q <- c(q, rep(1, pad))
    g <- c(g, numeric(pad))
  }
  tree <- count_tree(cbind(q, r, deparse.level = 0), d)
  PB <- tree[[d + 1L]]
  sup <- count_tree(PB[seq_len(2L * nb), , drop = FALSE], e)
  top <- draw_counts(PB, sup[[e + 1L]], r, g, K, nb, size, tilt$V)

  counts <- top$counts
  counts[top$block] <- 0L
  # The forced node's count down to its blocks.
  sc <- integer(2L)
  sc[top$forced] <- top$z
  for (i in rev(seq_len(e))) sc <- split_counts(sc, sup[[i]], K * 2L^(i - 1L))
  fidx <- (top$forced - 1L) * nb + seq_len(nb)
  counts[fidx] <- sc[fidx]
  for (lev in rev(seq_len(d))) counts <- split_counts(counts, tree[[lev]], 2L^(lev - 1L))
  counts[top$units] <- 1L
  pos[which(counts == 1L)]
}

# c = exp(u) such that the expected count of an attempt, 1 for k plus the
# trials of the others, is size: Newton steps from c = 1, where the
# trials' probabilities are pik themselves, until the expected count is
# within 0.3 standard deviations of size, which costs attempts at most 5%
# of their chance of success. Any c gives an exact draw; a good one only
# makes attempts succeed more often.
choose_tilt <- function(pik, om, size) {
  u <- 0
  r <- pik
  q <- om
  for (it in 1:5) {
    g <- pik * q
    V <- sum(r * q)
    h <- 1 + sum(r) - sum(g * r) / sum(g) - size
    if (abs(h) < 0.3 * sqrt(V) || V <= 0 || it == 5L) break
    u <- u - max(-2, min(2, h / V))
    c <- exp(u)
    den <- om + c * pik
    r <- c * pik / den
    q <- om / den
  }
  list(c = exp(u), V = V, r = r, q = q, g = g)
}

# The block size K = 2^depth and the size S = K 2^super of the two forced
# nodes that minimise a model of the running time in seconds, its
# constants measured on this code: building the block laws costs about
# N K vector operations, the forced nodes' laws S^2 in matrix products, an
# attempt N / K table look-ups, and about sqrt(V / V_S) attempts are
# needed, V_S the variance of a forced node's count. Small populations
# spend their time in the interpreter, hence the per-operation terms.
plan_draw <- function(V, N) {
  op <- 1.5e-6
  spread <- 1.1 * sqrt(2 * pi * V + 1)
  plain <- (spread + 1) * N
  if (plain < 3e4) return(list(plain = TRUE))
  d <- rep(0:7, each = 13)
  e <- rep(0:12, 8)
  K <- 2^d
  S <- K * 2^e
  ok <- 2 * S <= N
  d <- d[ok]; e <- e[ok]; K <- K[ok]; S <- S[ok]
  B <- pmax(ceiling(N / K), 2 * 2^e)
  h <- 2^(0:6)
  a1 <- c(0, cumsum((h + 1)^2 / (2 * h)))[d + 1]
  a2 <- c(0, cumsum((h + 1)^2))[d + 1]
  blocks <- B * K * 1e-8 * a1 + 2 * op * a2
  forced <- (e > 0) * (1.5e-9 * S^2 + 6e-9 * S * e + 4 * op * pmin(S, 64 * e))
  draws <- (spread / sqrt(2 * pi * V * S / N + 1) + 1) * (B + K) * 7e-8 + 40 * op
  split <- (2^d - 1 + d) * 8 * op + 16e-9 * B * K * d + e * 20 * op + 2e-8 * S * e
  cost <- blocks + forced + draws + split + 60 * op
  best <- which.min(cost)
  if (plain * 3e-8 + 30 * op <= cost[best]) return(list(plain = TRUE))
  list(plain = FALSE, depth = d[best], super = e[best])
}

# Batches of about the expected number of attempts: most draws need one.
batch_size <- function(expected, width) {
  max(1L, min(as.integer(1.2 * expected) + 1L, 4e6 %/% width))
}

# k from g by one deviate each: the first unit whose running sum of g
# reaches the deviate times the total. G holds 0 and then the running sums;
# units of g = 0 have empty bins and are never taken.
draw_marked <- function(G, m) {
  .bincode(runif(m) * G[length(G)], G, TRUE, TRUE)
}

# Every attempt runs the trials of all units but one: of two units with
# chances near 1/2, the first unless it is k, whose trial is what the
# others leave to make size, kept with probability P(that outcome) / the
# larger chance of either outcome of either unit (as the forced nodes of
# draw_counts).
bernoulli_attempts <- function(r, q, g, size, V) {
  N <- length(r)
  G <- c(0, cumsum(g))
  away <- abs(r - 0.5)
  f1 <- which.min(away)
  away[f1] <- Inf
  f2 <- which.min(away)
  top <- max(r[c(f1, f2)], q[c(f1, f2)])
  batch <- batch_size(top * sqrt(2 * pi * (V + 0.25)) + 1, N)
  cols <- (seq_len(batch) - 1L) * N
  repeat {
    k <- draw_marked(G, batch)
    hit <- runif(N * batch) < r
    hit[k + cols] <- TRUE
    f <- f1 + (f2 - f1) * (k == f1)
    z <- size - .colSums(hit, N, batch) + hit[f + cols]
    pz <- (z == 1) * r[f] + (z == 0) * q[f]
    a <- which(runif(batch) * top < pz)[1]
    if (!is.na(a)) {
      hit[f[a] + cols[a]] <- z[a] == 1L
      return(which(hit[cols[a] + seq_len(N)]))
    }
  }
}

# The laws of the counts of the nodes of every level of a binary tree over
# the rows of P (the laws at level 0: one row per node, column j + 1 for
# count j): level i + 1 of the result holds the nodes of 2^i rows of P.
# Each node's law is the convolution of its two halves' laws; all terms are
# non-negative, so there is no cancellation.
count_tree <- function(P, depth) {
  tree <- vector("list", depth + 1L)
  tree[[1]] <- P
  for (d in seq_len(depth)) {
    odd <- seq.int(1L, nrow(P), 2L)
    P <- convolve_rows(P[odd, , drop = FALSE], P[odd + 1L, , drop = FALSE])
    tree[[d + 1L]] <- P
  }
  tree
}

# Row by row convolution of two matrices of laws on 0..h: with many rows,
# one vector operation per pair of columns; with few rows and long laws, a
# matrix product per row; in between, one operation per column of L.
convolve_rows <- function(L, R) {
  h <- ncol(L) - 1L
  M <- nrow(L)
  if (M >= 2L * h) {
    Lc <- lapply(seq_len(h + 1L), function(a) L[, a])
    Rc <- lapply(seq_len(h + 1L), function(a) R[, a])
    out <- vector("list", 2L * h + 1L)
    for (j in 0:(2L * h)) {
      a <- max(0L, j - h):min(j, h)
      acc <- Lc[[a[1] + 1L]] * Rc[[j - a[1] + 1L]]
      for (b in a[-1]) acc <- acc + Lc[[b + 1L]] * Rc[[j - b + 1L]]
      out[[j + 1L]] <- acc
    }
    return(matrix(unlist(out, use.names = FALSE), M))
  }
  if (h >= 64L && M <= 64L)
    return(t(vapply(seq_len(M), function(m) convolve_long(L[m, ], R[m, ]),
                    numeric(2L * h + 1L))))
  out <- matrix(0, M, 2L * h + 1L)
  cols <- seq_len(h + 1L)
  for (a in 0:h) {
    ca <- cols + a
    out[, ca] <- out[, ca] + L[, a + 1L] * R
  }
  out
}

# The convolution of two long vectors of the same length n as one matrix
# product: a cut into chunks of w, each chunk convolved with b by the
# (n + w - 1) x w Toeplitz matrix of b, the results added at their offsets.
convolve_long <- function(a, b) {
  n <- length(a)
  w <- max(1L, as.integer(sqrt(n)))
  nc <- (n + w - 1L) %/% w
  A <- matrix(0, w, nc)
  A[seq_len(n)] <- a
  rows <- n + w - 1L
  k <- rep.int(seq_len(rows), w) - rep(seq_len(w) - 1L, each = rows)
  k[k < 1L | k > n] <- n + 1L
  Y <- matrix(c(b, 0)[k], rows) %*% A
  out <- numeric((nc - 1L) * w + rows)
  r <- seq_len(rows)
  for (t in seq_len(nc)) {
    idx <- (t - 1L) * w + r
    out[idx] <- out[idx] + Y[, t]
  }
  out[seq_len(2L * n - 1L)]
}

# Attempts, in batches, until one is kept: k with probability ~ g; the
# trials of the units of k's block one by one (k itself counted as drawn);
# one count per other block from its law, except for the blocks of one of
# two forced nodes (the first, unless it holds k), whose count z is what
# the others leave to make size; the attempt is kept with probability
# P_forced(z) / max P_forced. Kept attempts have the law of attempts that
# draw the forced count too and are kept when the total is size, and come
# 1 / max P_forced times as often. Returns the block counts, k's block and
# the units drawn in it, and the forced node with its count.
draw_counts <- function(PB, PS, r, g, K, nb, size, V) {
  B <- nrow(PB)
  width <- ncol(PB)
  tab <- count_table(PB)
  S <- ncol(PS) - 1L
  top <- max(PS)
  G <- c(0, cumsum(g))
  expected <- top * sqrt(2 * pi * (V + 0.25)) + 1
  batch <- batch_size(expected, B + K)
  base <- seq_len(B) - 1L
  first <- seq_len(nb)
  second <- nb + first
  repeat {
    j <- findInterval(runif(B * batch) + base, tab, left.open = TRUE) - base * width
    dim(j) <- c(B, batch)
    k <- draw_marked(G, batch)
    blk <- (k - 1L) %/% K + 1L
    members <- seq_len(K) + rep((blk - 1L) * K, each = K)
    hit <- runif(K * batch) < r[members]
    hit[members == rep(k, each = K)] <- TRUE
    dim(hit) <- dim(members) <- c(K, batch)
    forced <- 1L + (blk <= nb)
    inforced <- if (nb == 1L) j[cbind(forced, seq_len(batch))]
      else ifelse(forced == 1L, colSums(j[first, , drop = FALSE]),
                  colSums(j[second, , drop = FALSE]))
    z <- size - (colSums(j) - inforced - j[cbind(blk, seq_len(batch))] + colSums(hit))
    pz <- numeric(batch)
    ok <- z >= 0L & z <= S
    pz[ok] <- PS[cbind(forced[ok], z[ok] + 1L)]
    a <- which(runif(batch) * top < pz)[1]
    if (!is.na(a))
      return(list(counts = j[, a], block = blk[a], units = members[hit[, a], a],
                  forced = forced[a], z = z[a]))
  }
}

# The laws of the blocks as one sorted table for findInterval: cumulative
# laws, each scaled to end at 1 and held at 1 from its last positive count
# on, block b shifted by b - 1. An attempt's deviates + 0:(B-1) are then
# sorted too, and findInterval walks them in one pass; the count of block b
# is the number of its table entries below the deviate.
count_table <- function(PB) {
  B <- nrow(PB)
  width <- ncol(PB)
  C <- PB
  last <- rep(1L, B)
  for (j in seq_len(width)) {
    if (j > 1L) C[, j] <- C[, j - 1L] + PB[, j]
    last[PB[, j] > 0] <- j
  }
  C <- C / C[, width]
  C[col(C) >= last] <- 1
  as.vector(t(C + (seq_len(B) - 1L)))
}

# Splits the counts of the nodes of one level between their two halves,
# whose laws are the rows of P (halves of h units, counts 0..h), with the
# exact conditional law P(left a, right j - a) ~ P_left(a) P_right(j - a).
# The walk over a stops at the first running sum of the weights that
# reaches the deviate times their total, the last running sum, so it never
# lands on a split of weight 0.
split_counts <- function(counts, P, h) {
  M <- length(counts)
  out <- integer(2L * M)
  full <- counts == 2L * h
  out[2L * which(full) - 1L] <- h
  out[2L * which(full)] <- h
  act <- which(counts > 0L & !full)
  if (length(act) == 0L) return(out)
  j <- counts[act]
  li <- 2L * act - 1L
  ri <- 2L * act
  u <- runif(length(act))
  if (4L * length(act) < h) {
    # Few nodes with long laws: one node at a time, all its splits at once.
    left <- integer(length(act))
    for (m in seq_along(act)) {
      a <- max(0L, j[m] - h):min(j[m], h)
      cum <- cumsum(P[li[m], a + 1L] * P[ri[m], j[m] - a + 1L])
      left[m] <- a[1] + sum(cum[-length(cum)] < u[m] * cum[length(cum)])
    }
  } else {
    nr <- nrow(P)
    cum <- matrix(0, length(act), h + 1L)
    run <- numeric(length(act))
    for (a in 0:h) {
      jr <- j - a
      ok <- jr >= 0L & jr <= h
      w <- numeric(length(act))
      w[ok] <- P[li[ok] + a * nr] * P[ri[ok] + jr[ok] * nr]
      run <- run + w
      cum[, a + 1L] <- run
    }
    target <- u * run
    left <- integer(length(act))
    for (a in seq_len(h)) left <- left + (cum[, a] < target)
  }
  out[li] <- left
  out[ri] <- j - left
  out
}

# The default's choice. The rejective draw is kept when its expected number
# of attempts, 1 / P with P the chance that an attempt succeeds, is at most
# REJECTIVE_WORK / size: an attempt draws up to size units, so such draws
# use at most REJECTIVE_WORK deviates on average, which measurements put
# well under a second (a third of a second at size 3000 from 700,000
# units, where each deviate misses the cache). With p scaled, q = w / sum(w)
# the normalised weights w = p / (1 - size p) and m = size - 1,
#   P = m! sum_k p_k e_m(q without k),
# e_m the elementary symmetric polynomial. It is bounded first from sum()
# and the largest value of prob, then sum(prob^2), single passes that allocate nothing;
# only when the bounds straddle the limit is P computed, exactly by a
# recursion over the degrees for small designs and by a saddle-point
# expansion (a small fraction of a percent off) for large ones.
#
# prob is what the caller gave: anything odd (wrong type, NA, Inf, a unit
# at or past certainty) sends the draw to the module, which raises its own
# message. Negative values only the last step looks for; before it, either
# answer leads to the same message, as check_draw raises the module's. The
# choice never draws a deviate.
pick_method <- function(prob, size) {
  if (rejective_is_quick(prob, size)) "rejective" else "conditional"
}

REJECTIVE_WORK <- 3e6

# Written for the common call, a double vector and a plain size: primitive
# tests in line, the checking helpers only when needed.
rejective_is_quick <- function(prob, size) {
  n <- if (is.double(size) && length(size) == 1L && !is.na(size) && abs(size) < 2^31)
    as.integer(size) else quiet_count(size)
  if (if (is.object(prob)) !(is.numeric(prob) || is.logical(prob)) || !is.atomic(prob) || is.factor(prob)
      else !(is.double(prob) || is.integer(prob) || is.logical(prob)))
    return(TRUE)      # the module refuses it
  if (is.na(n) || n <= 2L || length(prob) <= n)
    return(TRUE)      # with size 2 or less an attempt succeeds half the time or more
  # Integers are read as they are (exactly summed in a double): a copy of
  # a million of them costs more than the passes.
  if (!(is.double(prob) || is.integer(prob)) || !is.null(dim(prob))) prob <- as.double(prob)
  N <- length(prob)
  s1 <- if (is.integer(prob)) sum(prob, 0) else sum(prob)
  if (is.na(s1)) return(TRUE)        # NA or NaN among the values
  M <- as.double(prob[which.max(prob)])  # which.max is the quicker pass
  if (M == Inf) return(TRUE)
  # Scaled so that sum(prob^2) neither overflows nor loses the values to
  # underflow; also when only the sum overflows.
  if (s1 == Inf || M > 1e100 || (M > 0 && M < 1e-100)) {
    prob <- prob / M
    s1 <- sum(prob)
    M <- 1
  }
  if (!(s1 > 0) || !(M > 0)) return(TRUE)
  pmax <- M / s1
  # A unit this close to certainty makes almost every attempt fail; whether
  # the module takes it at all depends on its own rounding of the sum,
  # which check_draw repeats exactly.
  if (n * pmax > 1 + 1e-9) return(TRUE)
  if (n * pmax >= 1 - 1e-9) return(FALSE)
  limit <- log(n) - log(REJECTIVE_WORK)
  # The bound below first: it settles the common case and costs least.
  if (log_success_below(n, pmax, pmax, limit) >= limit) return(TRUE)
  if (log_success_above(n, N, pmax, 1 / N, pmax, limit) < limit) return(FALSE)
  S2 <- sum_of_squares(prob) / s1^2
  if (log_success_above(n, N, pmax, S2 * (1 - 1e-9), S2 * (1 + 1e-9), limit) < limit)
    return(FALSE)
  if (log_success_below(n, pmax, S2 * (1 + 1e-9), limit) >= limit) return(TRUE)
  if (any(prob < 0)) return(TRUE)
  p <- prob[prob > 0] / s1
  if (length(p) <= n) return(TRUE)
  isTRUE(log_success(p, n) >= limit)
}

# sum(x^2) for finite x in one pass of BLAS, without the scan for NaN
# that R's matrix products make first.
sum_of_squares <- function(x) {
  op <- options(matprod = "blas")
  on.exit(options(op))
  crossprod(x)[1]
}

# Bounds on log P from the largest scaled value pmax and bounds on
# sum(p^2), for size n >= 3 out of N values. With pimax = n pmax,
#   (1 - pimax) D  <=  P  <=  D / (1 - pimax),  D = n! e_n(q),
# D being the chance that n draws with replacement from q are distinct.
# Below: the chance that draw m is new given m - 1 distinct ones is
# rho_m >= 1 - (m - 1) sum(q^2) / rho_{m-1}, so rho_m is at least the
# larger root of x^2 - x + (m - 1) sum(q^2); and with w_i = a_i p_i,
# 1 + n p_i <= a_i <= 1 / (1 - pimax), sum(w^2) <= sum(p^2) / (1 - pimax)^2
# and sum(w) >= 1 + n sum(p^2), so sum(q^2) <= s / ((1 - pimax)(1 + n s))^2
# for every s >= sum(p^2) up to 1 / n, where that bound grows with s.
# Above: for every c > 0,
# e_n(q) = prod(1 + c q) c^-n P(S = n), S the count of independent trials
# with chances c q / (1 + c q); log(1 + x) <= x - x^2/2 + x^3/3, and a
# log-concave law (as S's is) takes no value with a chance above
# 1 / sqrt(1 + var S). And no q makes n draws distinct more often than
# equal chances over the N units do: given m - 1 distinct draws, the chance
# that a unit is among them grows with its q, so the mass they cover is at
# least (m - 1) / N.
log_success_below <- function(n, pmax, S2hi, enough = Inf) {
  omx <- 1 - n * pmax
  s <- min(S2hi, 1 / n)
  qhi <- s / (omx * (1 + n * s))^2
  if (4 * (n - 1) * qhi >= 1) return(-Inf)
  # Each term log((1 + sqrt(1 - 4a)) / 2), a = (m - 1) qhi, is at least
  # -a / (1 - 4a) (compare the series in 1 - root), and so at least
  # -a / (1 - 4 (n - 1) qhi): a closed form that settles most calls.
  quick <- log(omx) - qhi * n * (n - 1) / 2 / (1 - 4 * (n - 1) * qhi)
  if (quick >= enough) return(quick)
  # The terms fall with m: sum them over at most 4096 steps, each step
  # counted at its smallest term.
  if (n <= 4096) {
    ends <- seq_len(n)
    width <- 1
  } else {
    ends <- unique(round(seq.int(1, n, length.out = 4096)))
    width <- diff(c(0, ends))
  }
  log(omx) + sum(width * log((1 + sqrt(1 - 4 * (ends - 1) * qhi)) / 2))
}

log_success_above <- function(n, N, pmax, S2lo, S2hi, enough = -Inf) {
  omx <- 1 - n * pmax
  even <- lgamma(N + 1) - lgamma(N - n + 1) - n * log(N) - log(omx)
  if (even < enough) return(even)      # low enough for the caller already
  mu <- pmax / omx
  qlo <- S2lo * omx^2
  qhi <- min(S2hi / omx^2, mu)
  c <- n * TILTS
  D <- lgamma(n + 1) - n * log(c) + c - c^2 * qlo / 2 + c^3 * mu * qhi / 3 -
    0.5 * log1p(pmax(0, c - 2 * c^2 * qhi))
  min(0, even, min(D) - log(omx))
}

TILTS <- (1:60) / 50

# log P for the scaled positive values p and size n >= 2: exactly when that
# is cheap, else by the expansion, which wants a count of some spread.
# Without spread (almost all pi near 0 or 1), size units near certainty
# share the draws, and more than a dozen of them make an attempt succeed
# less than once in 3e6 / size times; the exact recursion is then worth its
# cost up to a point, beyond which the answer is -Inf.
log_success <- function(p, n) {
  work <- length(p) * (n - 1)
  if (work <= 2e4) return(log_success_exact(p, n))
  pik <- n * p
  tilt <- choose_tilt(pik, 1 - pik, n)
  if (tilt$V >= 20) return(log_success_saddle(p, n, tilt))
  if (work <= 1e8) log_success_exact(p, n) else -Inf
}

# By the recursion over degrees r = 1..m, vectorised over the units j:
#   E_r(j) = r! e_r(q_1..q_j)     = E_r(j-1) + r q_j E_{r-1}(j-1),
#   F_r(j) = r! [z^r] sum_{k<=j} p_k prod_{i<=j, i!=k} (1 + q_i z)
#          = F_r(j-1) + r q_j F_{r-1}(j-1) + p_j E_r(j-1),
# each a cumulative sum over j; P = F_m(N). All terms are non-negative.
# Each degree is scaled to end at 1, its log scale kept apart.
log_success_exact <- function(p, n) {
  N <- length(p)
  m <- n - 1L
  w <- p / (1 - n * p)
  q <- w / sum(w)
  E <- rep(1, N)
  F <- cumsum(p)
  lsE <- 0
  lsF <- log(F[N])
  F <- F / F[N]
  for (r in seq_len(m)) {
    E <- cumsum((r * q) * c(if (r == 1L) 1 else 0, E[-N]))
    sE <- E[N]
    E <- E / sE
    lsE <- lsE + log(sE)
    F <- cumsum((r * q) * c(0, F[-N]) * exp(lsF - lsE) + p * c(0, E[-N]))
    sF <- F[N]
    F <- F / sF
    lsF <- lsE + log(sF)
  }
  lsF
}

# With the tilt of the conditional method (trials with chances r_i =
# t pik_i / (1 - pik_i + t pik_i), expected count about m + 1 with k),
#   m! e_m(q without k) = m! (t Lambda)^-m prod_{i != k} 1 / (1 - r_i) P(S_-k = m),
# Lambda = sum(pik / (1 - pik)), S_-k the count of the trials of the units
# other than k; P(S_-k = m) by the Edgeworth expansion of a lattice law.
log_success_saddle <- function(p, n, tl) {
  m <- n - 1
  pik <- n * p
  om <- 1 - pik
  r <- tl$r
  q <- tl$q
  k3 <- sum(r * q * (q - r))
  k4 <- sum(r * q * (1 - 6 * r * q))
  s <- sqrt(tl$V - r * q)              # V >= 20 and r q <= 1/4
  z <- (m - sum(r) + r) / s
  z2 <- z * z
  loc <- dnorm(z) / s * (1 + k3 / (6 * s^3) * (z2 - 3) * z +
                           k4 / (24 * s^4) * ((z2 - 6) * z2 + 3) +
                           k3^2 / (72 * s^6) * (((z2 - 15) * z2 + 45) * z2 - 15))
  lgamma(n) - m * (log(tl$c) + log(sum(pik / om))) - sum(log(q)) + log(sum(p * q * loc))
}
