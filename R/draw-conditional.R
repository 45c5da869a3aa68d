# The conditional method: an exact Sampford draw whose expected running time
# is bounded for every design (the default's choice between it and the
# rejective draw is in draw-choice.R).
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

# draw_sample() with the conditional method: the checks and the set-up of
# the last design are kept (see last_design); refused calls are not.
conditional_sample <- function(n, size, prob, reps, call) {
  if (same_design(prob, size) && identical(last_design$setup_n, n))
    return(conditional_draws(last_design$setup, reps))
  p <- checked_draw(n, size, prob, call)
  s <- conditional_setup(p, as.integer(size))
  if (keeps_design(prob)) {
    if (!same_design(prob, size)) new_design(prob, size)
    last_design$setup_n <- n
    last_design$setup <- s
  }
  conditional_draws(s, reps)
}

# One draw by the conditional method from the scaled probabilities p.
sampford_conditional <- function(p, size) {
  conditional_draws(conditional_setup(p, size), 1L)
}

# Everything a draw needs that does not depend on the deviates: the tilt,
# the plan, and for the blocked path the count trees and tables.
conditional_setup <- function(p, size) {
  if (size == 0L) return(list(kind = "empty"))
  pos <- which(p > 0)
  if (size == 1L) {
    cp <- cumsum(p[pos])
    return(list(kind = "one", pos = pos, cp = cp))
  }
  pik <- size * p[pos]
  om <- 1 - pik                      # exact for pik >= 1/2
  tilt <- choose_tilt(pik, om, size)
  r <- tilt$r
  q <- tilt$q                        # 1 - r without the cancellation
  g <- tilt$g
  Np <- length(pik)
  plan <- plan_draw(tilt$V, Np)
  if (plan$plain) return(plain_setup(pos, r, q, g, size, tilt$V))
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
  PS <- sup[[e + 1L]]
  top <- max(PS)
  list(kind = "blocks", pos = pos, size = size, tree = tree, sup = sup, d = d, e = e,
       K = K, nb = nb, PB = PB, PS = PS, tab = count_table(PB), r = r, G = c(0, cumsum(g)),
       top = top, batch = batch_size(top * sqrt(2 * pi * (tilt$V + 0.25)) + 1, B + K))
}

# reps draws from a set-up: a vector for one, else a matrix of one column
# per draw, each what a call of its own would have drawn next.
conditional_draws <- function(s, reps = 1L) {
  if (s$kind == "empty")
    return(if (reps == 1L) integer() else matrix(integer(), 0L, reps))
  if (s$kind == "one") {
    # Sampford with one unit is a draw with the probabilities p.
    cp <- s$cp
    k <- s$pos[findInterval(runif(reps) * cp[length(cp)], cp, left.open = TRUE) + 1L]
    return(if (reps == 1L) k else matrix(k, 1L, reps))
  }
  if (s$kind == "plain") return(plain_draws(s, reps))
  if (reps == 1L) return(blocked_draw(s))
  out <- matrix(0L, s$size, reps)
  for (i in seq_len(reps)) out[, i] <- blocked_draw(s)
  out
}

blocked_draw <- function(s) {
  split_draw(s, draw_counts(s$PB, s$PS, s$tab, s$top, s$r, s$G, s$K, s$nb, s$size, s$batch))
}

# The units of a kept attempt top (draw_counts): every count split down its
# tree to the units.
split_draw <- function(s, top) {
  d <- s$d
  e <- s$e
  K <- s$K
  nb <- s$nb
  counts <- top$counts
  counts[top$block] <- 0L
  # The forced node's count down to its blocks.
  sc <- integer(2L)
  sc[top$forced] <- top$z
  sup <- s$sup
  for (i in rev(seq_len(e))) sc <- split_counts(sc, sup[[i]], K * 2L^(i - 1L))
  fidx <- (top$forced - 1L) * nb + seq_len(nb)
  counts[fidx] <- sc[fidx]
  tree <- s$tree
  for (lev in rev(seq_len(d))) counts <- split_counts(counts, tree[[lev]], 2L^(lev - 1L))
  counts[top$units] <- 1L
  s$pos[which(counts == 1L)]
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

# Seconds on the development machine: the terms of plan_draw's model.
# bench/bench-plan.R times each part of a blocked draw beside what these
# charge for it (measured / model: 0.2 to 0.5 on a faster machine, the parts
# alike, which is what the choice of plan needs); the whole model's scale
# against the rejective draw is choice_costs$conditional_blocks, measured by
# bench/bench-choice.R.
plan_costs <- list(
  op = 1.5e-6,            # one step of R code over short vectors
  convolve = 1e-8,        # block laws: per unit and term of a level's convolution
  forced_square = 1.5e-9, # the forced nodes' laws: per S^2 (matrix products)
  forced_level = 6e-9,    # and per unit and level of their tree
  lookup = 7e-8,          # an attempt: per block and per unit of k's block
  split = 1.6e-8,         # the counts split down the blocks' tree: per unit and level
  split_forced = 2e-8,    # and down the forced node's: per unit and level
  trial = 3e-8            # the plain path: per trial of its attempts
)

# The block size K = 2^depth and the size S = K 2^super of the two forced
# nodes that minimise a model of the running time in seconds (plan_costs):
# building the block laws costs about N K vector operations, the forced
# nodes' laws S^2 in matrix products, an attempt N / K table look-ups, and
# about sqrt(V / V_S) attempts are needed, V_S the variance of a forced
# node's count. Small populations spend their time in the interpreter,
# hence the terms in op, whose counts are those of the R steps of each part.
# Below 3e4 trials (about a millisecond of plain attempts) the blocks are
# not weighed at all.
plan_draw <- function(V, N) {
  pc <- plan_costs
  op <- pc$op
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
  blocks <- B * K * pc$convolve * a1 + 2 * op * a2
  forced <- (e > 0) * (pc$forced_square * S^2 + pc$forced_level * S * e + 4 * op * pmin(S, 64 * e))
  draws <- plan_attempts(V, N, S) * (B + K) * pc$lookup + 40 * op
  split <- (2^d - 1 + d) * 8 * op + pc$split * B * K * d + e * 20 * op + pc$split_forced * S * e
  cost <- blocks + forced + draws + split + 60 * op
  best <- which.min(cost)
  if (plain * pc$trial + 30 * op <= cost[best]) return(list(plain = TRUE))
  # What replicates share and what each of them pays, for the choice.
  list(plain = FALSE, depth = d[best], super = e[best],
       setup = blocks[best] + forced[best] + 60 * op, per_draw = draws[best] + split[best])
}

# The attempts plan_draw expects a blocked draw to need, with forced nodes
# of S of the N units.
plan_attempts <- function(V, N, S) {
  1.1 * sqrt(2 * pi * V + 1) / sqrt(2 * pi * V * S / N + 1) + 1
}

# Batches of about the expected number of attempts: most draws need one. A
# batch holds at most 4e6 deviates (32 MB), one round of batches of the
# replicates at most 2^22 (plain_draws): bounds on memory, not costs.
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
# draw_counts). A batch of b attempts takes b deviates for k, N b for the
# trials and b for keeping, in that order, and a draw takes batches until
# one keeps an attempt; the draw is that batch's first kept attempt.
plain_setup <- function(pos, r, q, g, size, V) {
  away <- abs(r - 0.5)
  f1 <- which.min(away)
  away[f1] <- Inf
  f2 <- which.min(away)
  top <- max(r[c(f1, f2)], q[c(f1, f2)])
  expected <- top * sqrt(2 * pi * (V + 0.25)) + 1
  batch <- batch_size(expected, length(r))
  list(kind = "plain", pos = pos, size = size, r = r, q = q, G = c(0, cumsum(g)),
       f1 = f1, f2 = f2, top = top, batch = batch,
       success = 1 - (1 - min(1, 1 / expected))^batch)
}

# Draws are batches in a row, each draw beginning where the one before
# ended, so reps draws are the first reps batches that keep an attempt: one
# pass over many batches at once does them all. A round of batches that
# goes past the last draw needed is undone by resetting the generator and
# drawing again only the deviates of the batches used, so that the state
# ends where reps calls of their own leave it (which a generator of the
# user's own cannot do: it goes one batch at a time).
plain_draws <- function(s, reps) {
  N <- length(s$r)
  per <- s$batch * (N + 2L)
  if (reps == 1L) {
    repeat {
      got <- plain_batches(s, runif(per), 1L)
      if (length(got$batch)) return(s$pos[got$units])
    }
  }
  out <- matrix(0L, s$size, reps)
  restorable <- RNGkind()[1L] != "user-supplied"
  cap <- max(1L, 4194304L %/% per)     # 2^22 deviates a round (batch_size)
  rate <- s$success
  tried <- 0
  kept <- 0
  done <- 0L
  while (done < reps) {
    need <- reps - done
    seed <- if (restorable) get0(".Random.seed", globalenv(), inherits = FALSE)
    # A little short of the expected number: a round too many costs less
    # than drawing a long round twice.
    L <- if (is.null(seed)) 1L else
      as.integer(min(cap, max(1, ceiling(0.9 * need / rate))))
    got <- plain_batches(s, runif(L * per), L)
    m <- length(got$batch)
    if (m >= need) {
      last <- got$batch[need]
      if (last < L) {
        assign(".Random.seed", seed, globalenv())
        runif(last * per)
      }
      m <- need
    }
    if (m) out[, done + seq_len(m)] <- s$pos[got$units[, seq_len(m)]]
    done <- done + m
    tried <- tried + L
    kept <- kept + m
    rate <- max(kept, 0.5) / tried
  }
  out
}

# The batches of deviates U, L of them: which batches keep an attempt, in
# order, and the units of each one's first kept attempt, a column each.
plain_batches <- function(s, U, L) {
  r <- s$r
  N <- length(r)
  b <- s$batch
  size <- s$size
  nb <- b * L
  dim(U) <- c(b * (N + 2L), L)
  G <- s$G
  k <- .bincode(U[seq_len(b), , drop = FALSE] * G[length(G)], G, TRUE, TRUE)
  hit <- U[b + seq_len(N * b), , drop = FALSE] < r
  dim(hit) <- c(N, nb)
  cols <- (seq_len(nb) - 1L) * N
  hit[k + cols] <- TRUE
  f1 <- s$f1
  f <- f1 + (s$f2 - f1) * (k == f1)
  z <- size - .colSums(hit, N, nb) + hit[f + cols]
  pz <- (z == 1) * r[f] + (z == 0) * s$q[f]
  ok <- which(U[b * (N + 1L) + seq_len(b), , drop = FALSE] * s$top < pz)
  if (!length(ok)) return(list(batch = integer()))
  bat <- (ok - 1L) %/% b + 1L
  first <- !duplicated(bat)
  a <- ok[first]
  hit[f[a] + cols[a]] <- z[a] == 1L
  units <- (which(hit[, a, drop = FALSE]) - 1L) %% N + 1L
  list(batch = bat[first], units = matrix(units, size))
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
draw_counts <- function(PB, PS, tab, top, r, G, K, nb, size, batch) {
  B <- nrow(PB)
  width <- ncol(PB)
  S <- ncol(PS) - 1L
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

