# Kernels of joint_inclusion_probabilities() (R/joint.R): dual polynomials,
# the product of the background units, and the pairs of the set.
#
# The leave-two-out products come from a binary tree over blocks of units:
# for two blocks x and y, the coefficients of U - (x + y) that can still
# matter are a window of degrees below n - 2, and the windows of two child
# blocks follow from their parents' by multiplying in the two siblings.
# The units of the requested set are the leaves; all other positive units
# enter once, as one product (the background).

# ---- dual polynomials --------------------------------------------------------
# A batch of dual polynomials is list(D, G) of matrices, one row per
# polynomial, column c holding degree lo + c - 1.

# Degrees lo..hi of the row-wise products of a (degrees from alo) and b
# (degrees from blo). a is padded with zero degrees so that every term of b
# adds to the whole output: whole-matrix arithmetic, no sub-assignment.
dual_mul <- function(a, alo, b, blo, lo, hi) {
  if (ncol(b$D) > ncol(a$D)) {
    t <- a; a <- b; b <- t
    t <- alo; alo <- blo; blo <- t
  }
  P <- nrow(a$D)
  w <- hi - lo + 1
  if (w <= 0) return(list(D = matrix(0, P, 0), G = matrix(0, P, 0)))
  nb <- ncol(b$D)
  # Degrees lo - (blo + nb - 1) .. hi - blo of a are read.
  plo <- lo - (blo + nb - 1)
  phi <- hi - blo
  AD <- window_of(a$D, alo, plo, phi)
  AG <- window_of(a$G, alo, plo, phi)
  CD <- matrix(0, P, w)
  CG <- CD
  for (c in seq_len(nb)) {
    s <- blo + c - 1
    src <- (lo - s - plo + 1):(hi - s - plo + 1)
    ad <- AD[, src, drop = FALSE]
    bd <- b$D[, c]
    CD <- CD + ad * bd
    # G has no constant term
    CG <- if (s > 0) CG + ad * b$G[, c] + AG[, src, drop = FALSE] * bd
      else CG + AG[, src, drop = FALSE] * bd
  }
  list(D = CD, G = CG)
}

# dual_mul of a with b1 and with b2 (same widths, degrees from 0), sharing
# the reads of a.
dual_mul2 <- function(a, alo, b1, b2, lo, hi) {
  nb <- ncol(b1$D)
  if (nb > ncol(a$D) || hi < lo)
    return(list(dual_mul(a, alo, b1, 0, lo, hi), dual_mul(a, alo, b2, 0, lo, hi)))
  P <- nrow(a$D)
  w <- hi - lo + 1
  plo <- lo - (nb - 1)
  AD <- window_of(a$D, alo, plo, hi)
  AG <- window_of(a$G, alo, plo, hi)
  D1 <- matrix(0, P, w)
  G1 <- D2 <- G2 <- D1
  for (c in seq_len(nb)) {
    s <- c - 1
    src <- (lo - s - plo + 1):(hi - s - plo + 1)
    ad <- AD[, src, drop = FALSE]
    ag <- AG[, src, drop = FALSE]
    d1 <- b1$D[, c]
    d2 <- b2$D[, c]
    D1 <- D1 + ad * d1
    D2 <- D2 + ad * d2
    if (s > 0) {
      G1 <- G1 + ad * b1$G[, c] + ag * d1
      G2 <- G2 + ad * b2$G[, c] + ag * d2
    } else {
      G1 <- G1 + ag * d1
      G2 <- G2 + ag * d2
    }
  }
  list(list(D = D1, G = G1), list(D = D2, G = G2))
}

# Columns of degrees lo..hi of x (whose first column is degree xlo), zero
# outside x.
window_of <- function(x, xlo, lo, hi) {
  xhi <- xlo + ncol(x) - 1
  if (lo == xlo && hi == xhi) return(x)
  out <- matrix(0, nrow(x), hi - lo + 1)
  a <- max(lo, xlo)
  b <- min(hi, xhi)
  if (a <= b) out[, (a - lo + 1):(b - lo + 1)] <- x[, (a - xlo + 1):(b - xlo + 1)]
  out
}

rows <- function(x, i) list(D = x$D[i, , drop = FALSE], G = x$G[i, , drop = FALSE])

# Units as degree-one dual polynomials.
unit_polys <- function(p) {
  q <- 1 - p
  list(D = cbind(q, p, deparse.level = 0), G = cbind(0, p * q, deparse.level = 0))
}

# ---- the background ----------------------------------------------------------
# D and G (degrees 0..n) of all units outside the set, by a product tree.
# Coefficients far above a node's mass cannot matter: see keep_degree.
# Units of large lambda = pi / q go into a tree of their own so that they do
# not widen the nodes of the many small ones.
background_product <- function(p, n) {
  tol <- 1e-14 / length(p)
  big <- p > 0.05 / 1.05                  # lambda > 0.05
  sets <- if (any(big)) list(p[!big], p[big]) else list(p)
  rm(p, big)
  parts <- list()
  for (set in sets) {
    if (!length(set)) next
    chunk <- 2^17
    roots <- lapply(seq(1, length(set), by = chunk), function(s)
      reduce_units(set[s:min(length(set), s + chunk - 1)], n, tol))
    parts[[length(parts) + 1]] <- reduce_tree(
      list(D = pad_rbind(lapply(roots, `[[`, "D")), G = pad_rbind(lapply(roots, `[[`, "G"))),
      vapply(roots, `[[`, 0, "mu"), vapply(roots, `[[`, 0, "lam"), n, tol)
  }
  out <- parts[[1]]
  if (length(parts) == 2) out <- dual_mul(out, 0, parts[[2]], 0, 0, n)
  list(D = pad_to(out$D[1, ], n + 1), G = pad_to(out$G[1, ], n + 1))
}

pad_to <- function(x, w) c(x, numeric(max(0, w - length(x))))[seq_len(w)]

pad_rbind <- function(ms) {
  w <- max(vapply(ms, ncol, 0L))
  do.call(rbind, lapply(ms, function(m) cbind(m, matrix(0, nrow(m), w - ncol(m)))))
}

# The product of the units p as one row (D, G, and the sums mu of pi and
# lam of lambda). The levels are kept as lists of coefficient vectors, one
# element per node, so that each term is one product of two vectors and
# nothing is spent on the degrees a truncated product drops.
reduce_units <- function(p, n, tol) {
  q <- 1 - p
  mu <- p
  la <- p / q
  D <- list(q, p)
  G <- list(NULL, p * q)                  # NULL: a zero coefficient
  r <- length(p)
  if (r > 64) {
    # pairs of units, written out
    h <- r %/% 2
    a <- seq_len(h)
    b <- a + h
    d0 <- q[a] * q[b]
    d2 <- p[a] * p[b]
    D <- list(d0, q[a] * p[b] + p[a] * q[b], d2)
    G <- list(NULL, d0 * (p[a] + p[b]), d2 * (q[a] + q[b]))
    mu <- p[a] + p[b]
    la <- la[a] + la[b]
    if (r %% 2) {
      D <- list(c(D[[1]], q[r]), c(D[[2]], p[r]), c(D[[3]], 0))
      G <- list(NULL, c(G[[2]], p[r] * q[r]), c(G[[3]], 0))
      mu <- c(mu, p[r])
      la <- c(la, p[r] / q[r])
    }
  }
  # Few nodes left: whole-matrix products (one step per degree of one side)
  # beat one step per pair of degrees.
  while (length(mu) > 64) {
    r <- length(mu)
    h <- r %/% 2
    a <- seq_len(h)
    b <- a + h
    m2 <- mu[a] + mu[b]
    l2 <- la[a] + la[b]
    d <- length(D) - 1
    hi <- min(keep_degree(m2, l2, n, tol), 2 * d)
    part <- function(x, i) lapply(x, function(v) if (!is.null(v)) v[i])
    Da <- part(D, a); Db <- part(D, b); Ga <- part(G, a); Gb <- part(G, b)
    nD <- vector("list", hi + 1)
    nG <- vector("list", hi + 1)
    for (k in 0:hi) {
      accD <- NULL
      accG <- NULL
      for (s in max(0, k - d):min(k, d)) {
        x <- Da[[k - s + 1]]
        y <- Db[[s + 1]]
        accD <- if (is.null(accD)) x * y else accD + x * y
        if (!is.null(gy <- Gb[[s + 1]])) accG <- if (is.null(accG)) x * gy else accG + x * gy
        if (!is.null(gx <- Ga[[k - s + 1]])) accG <- if (is.null(accG)) gx * y else accG + gx * y
      }
      nD[[k + 1]] <- accD
      if (!is.null(accG)) nG[[k + 1]] <- accG
    }
    if (r %% 2) {
      last <- function(x, k) if (k <= d && !is.null(x[[k + 1]])) x[[k + 1]][r] else 0
      for (k in 0:hi) {
        nD[[k + 1]] <- c(nD[[k + 1]], last(D, k))
        nG[[k + 1]] <- c(if (is.null(nG[[k + 1]])) numeric(h) else nG[[k + 1]], last(G, k))
      }
      m2 <- c(m2, mu[r])
      l2 <- c(l2, la[r])
    }
    D <- nD
    G <- nG
    mu <- m2
    la <- l2
  }
  zero <- function(v) if (is.null(v)) numeric(length(mu)) else v
  reduce_tree(list(D = do.call(cbind, lapply(D, zero)), G = do.call(cbind, lapply(G, zero))),
              mu, la, n, tol)
}

# Multiplies the rows of x together, the first half with the second half
# (contiguous rows), until one is left; mu and lam are the sums of pi and
# of lambda of each row's units.
reduce_tree <- function(x, mu, lam, n, tol) {
  while (nrow(x$D) > 1) {
    r <- nrow(x$D)
    h <- r %/% 2
    a <- seq_len(h)
    b <- a + h
    m2 <- mu[a] + mu[b]
    l2 <- lam[a] + lam[b]
    hi <- min(keep_degree(m2, l2, n, tol), ncol(x$D) * 2 - 2)
    pr <- dual_mul(rows(x, a), 0, rows(x, b), 0, 0, hi)
    if (r %% 2) {
      w <- ncol(pr$D)
      pr <- list(D = rbind(pr$D, pad_to(x$D[r, ], w)), G = rbind(pr$G, pad_to(x$G[r, ], w)))
      m2 <- c(m2, mu[r])
      l2 <- c(l2, lam[r])
    }
    x <- pr
    mu <- m2
    lam <- l2
  }
  list(D = x$D, G = x$G, mu = mu, lam = lam)
}

# The highest degree of a node's product worth keeping. The quantities
# needed are coefficients of the node's product times that of other units:
# of degree n - 2 with the other units' coefficients rising up to degree
# n - 2 - ceiling(mu) (mu the node's sum of pi: the other units' sum is at
# least n - 2 - mu, the pair being outside them, and the mode of a sum of
# independent indicators is within 1 of its mean), or of degree n with them
# rising up to n - ceiling(mu). Against the term of degree
# j0 = 1 + ceiling(mu) (one more than needed), the node's coefficients above
# J then add at most sum_{j > J} Lambda^(j - j0) (j0 - 1)! / (j - 1)!
# relative (Lambda its sum of lambda, as e_{j+1} <= e_j e_1 / (j + 1)),
# kept below tol per node; callers take tol = 1e-14 / (number of units), so
# that all the nodes of a tree together move a result by less than 2e-14.
keep_degree <- function(mu, lam, n, tol) {
  j0 <- 1 + ceiling(range(mu))
  if (j0[2] > n - 2) return(n)
  # The bound grows with Lambda: the largest Lambda with every j0 that
  # occurs covers all the nodes.
  L <- max(lam)
  out <- 0
  for (g in j0[1]:j0[2]) {
    # log of the term of degree j + 1 relative to degree j0, j = g, g+1, ...
    j <- g:n
    lt <- (j + 1 - g) * log(L) + lgamma(g) - lgamma(j + 1)
    ok <- which(lt + log(2) <= log(tol) & j + 1 > 2 * L)
    out <- max(out, if (length(ok)) j[ok[1]] else n)
    if (out >= n) break
  }
  min(out, n)
}

# ---- pairs within the set ----------------------------------------------------
# pi_ij for every pair of the units with probabilities p (all in (0, 1)),
# with the background bg (D and G of the other units, degrees 0..n); the
# diagonal holds p.
pair_joint <- function(p, n, bg) {
  t <- length(p)
  shape <- block_shape(t)
  b0 <- shape$b0
  L <- shape$L
  B <- 2^L
  ps <- c(p, numeric(B * b0 - t))           # empty slots: factor 1
  qs <- 1 - ps
  slot <- matrix(seq_len(B * b0), b0)       # slot[a, x]: slot a of block x
  k <- n - 2

  # Node polynomials by level, level 0 the blocks, each truncated at the
  # degree worth keeping for its mass; mass and lambda sums alongside.
  poly <- vector("list", L + 1)
  mu <- vector("list", L + 1)
  la <- vector("list", L + 1)
  lam <- ps / qs
  mu[[1]] <- colSums(matrix(ps, b0))
  la[[1]] <- colSums(matrix(lam, b0))
  keep <- integer(L + 1)                    # kept degree of level h's nodes
  tol <- 1e-14 / t
  keep[1] <- min(b0, n, keep_degree(mu[[1]], la[[1]], n, tol))
  blk <- list(D = matrix(1, B, 1), G = matrix(0, B, 1))
  for (a in seq_len(b0))
    blk <- dual_mul(blk, 0, unit_polys(ps[slot[a, ]]), 0, 0, min(a, keep[1]))
  poly[[1]] <- blk
  for (h in seq_len(L)) {
    prev <- poly[[h]]
    r <- nrow(prev$D)
    odd <- seq(1, r, 2)
    mu[[h + 1]] <- mu[[h]][odd] + mu[[h]][odd + 1]
    la[[h + 1]] <- la[[h]][odd] + la[[h]][odd + 1]
    keep[h + 1] <- min(b0 * 2^h, n, keep_degree(mu[[h + 1]], la[[h + 1]], n, tol))
    poly[[h + 1]] <- dual_mul(rows(prev, odd), 0, rows(prev, odd + 1), 0, 0, keep[h + 1])
  }
  # The degrees of the window of a pair of level-h nodes: the coefficients
  # below k - span multiply those of the pair's own units above span.
  span <- vapply(0:L, function(h) min(2 * (b0 * 2^h - 1), pair_keep(mu[[h + 1]], la[[h + 1]], n, tol)), 0)
  root <- poly[[L + 1]]
  bgm <- list(D = matrix(bg$D, 1), G = matrix(bg$G, 1))
  norm <- dual_mul(bgm, 0, root, 0, n, n)$G[1, 1]

  # Products of all units outside each node, degrees 0..n-2, top down.
  comp <- vector("list", L + 1)
  comp[[L + 1]] <- list(D = bgm$D[, 1:(k + 1), drop = FALSE], G = bgm$G[, 1:(k + 1), drop = FALSE])
  for (h in rev(seq_len(L))) {
    up <- comp[[h + 1]]
    r <- nrow(poly[[h]]$D)
    parent <- rep(seq_len(r / 2), each = 2)
    sib <- seq_len(r) + ifelse(seq_len(r) %% 2 == 1, 1L, -1L)
    comp[[h]] <- dual_mul(rows(up, parent), 0, rows(poly[[h]], sib), 0, 0, k)
  }

  out <- matrix(0, t, t)
  inv <- 1 / norm
  # Writes the numerators v of the pairs (i[r], j[r]) as pi_ij, both ways
  # round; empty slots are dropped.
  put_pairs <- function(i, j, v) {
    keep <- i <= t & j <= t
    i <- i[keep]
    j <- j[keep]
    r <- v[keep] * inv
    r[r > 1] <- 1
    r <- p[i] * p[j] * r
    out[cbind(i, j)] <<- r
    out[cbind(j, i)] <<- r
  }
  fin <- final_tables(ps, qs, slot, b0, k, span[1])
  lo_at <- function(h) max(0, k - span[h + 1])

  # Pairs of blocks: window W (degrees lo_at(0)..k) of units outside both.
  # They are kept in the order of the pairs (x, y), x < y, row by row.
  P0 <- B * (B - 1) / 2
  W0 <- matrix(0, P0, 2 * (k - lo_at(0) + 1))     # D, then G
  finish <- function(pa, pb, W) {
    W0[(pa - 1) * (2 * B - pa) / 2 + (pb - pa), ] <<- cbind(W$D, W$G)
  }
  descend <- function(h, pa, pb, W) {
    if (h == 0) return(finish(pa, pb, W))
    step <- max(1, floor(2^18 / (4 * ncol(W$D))))     # pieces of ~2 MB
    for (c0 in seq(1, length(pa), by = step)) {
      i <- c0:min(length(pa), c0 + step - 1)
      Wi <- rows(W, i)
      ch <- poly[[h]]                          # children's polynomials
      lo <- lo_at(h - 1)
      ulo <- max(0, lo - keep[h])
      x1 <- 2 * pa[i] - 1; y1 <- 2 * pb[i] - 1
      U <- dual_mul2(Wi, lo_at(h), rows(ch, x1 + 1), rows(ch, x1), ulo, k)
      cy2 <- rows(ch, y1 + 1)
      cy1 <- rows(ch, y1)
      W1 <- dual_mul2(U[[1]], ulo, cy2, cy1, lo, k)
      W2 <- dual_mul2(U[[2]], ulo, cy2, cy1, lo, k)
      W11 <- W1[[1]]; W12 <- W1[[2]]; W21 <- W2[[1]]; W22 <- W2[[2]]
      descend(h - 1, c(x1, x1, x1 + 1, x1 + 1), c(y1, y1 + 1, y1, y1 + 1),
              list(D = rbind(W11$D, W12$D, W21$D, W22$D), G = rbind(W11$G, W12$G, W21$G, W22$G)))
    }
  }
  # Every pair of blocks meets first as two siblings.
  for (h in rev(seq_len(L)) - 1) {
    r <- nrow(poly[[h + 1]]$D)
    lo <- lo_at(h)
    up <- comp[[h + 2]]
    W <- list(D = up$D[, (lo + 1):(k + 1), drop = FALSE], G = up$G[, (lo + 1):(k + 1), drop = FALSE])
    descend(h, seq(1, r, 2), seq(2, r, 2), W)
  }
  if (B > 1) cross_blocks(W0, B, fin, slot, t, function(i, j, v) {
    r <- v * inv
    r[r > 1] <- 1          # pi_ij < pi_i pi_j exactly; keep rounding below it
    r <- outer(p[i], p[j]) * r
    out[i, j] <<- r
    out[j, i] <<- t(r)
  })
  rm(W0)
  within_blocks(ps, qs, slot, b0, comp[[1]], n, put_pairs)
  out[cbind(seq_len(t), seq_len(t))] <- p
  out
}

# keep_degree for the union of any two of the nodes.
pair_keep <- function(mu, lam, n, tol) {
  r <- length(mu)
  if (r < 2) return(n)
  out <- 0
  for (c0 in seq(1, r - 1, by = 512)) {
    i <- c0:min(r - 1, c0 + 511)
    up <- outer(i, seq_len(r), "<")
    out <- max(out, keep_degree(outer(mu[i], mu, "+")[up], outer(lam[i], lam, "+")[up], n, tol))
    if (out >= n) break
  }
  out
}

# Blocks of b0 units, 2^L of them: as few empty slots as possible, blocks of
# at most 8 (4 for few units, where the fixed cost of wide blocks shows) so
# that the last step stays small.
block_shape <- function(t) {
  best <- NULL
  for (L in 0:30) {
    b0 <- ceiling(t / 2^L)
    if (b0 > (if (t <= 256) 4 else 8)) next
    if (is.null(best) || b0 * 2^L < best$b0 * 2^best$L) best <- list(b0 = b0, L = L)
    if (b0 == 1) break
  }
  best
}

# Tables for the last step, per block: for slot b of block y, M[, , y]
# maps the window of a block pair (D then G, degrees lo..k) to D, and to
# q_b D + G, of the units outside the other block and slot b, at degrees
# k - s, s < b0 (columns b + s b0, then the same again); for slot a of
# block x, X[, a, x] holds q_a D + G, then D, of the block without slot a
# at degrees s, to be paired with those.
final_tables <- function(ps, qs, slot, b0, k, span0) {
  B <- ncol(slot)
  lo <- max(0, k - span0)
  w0 <- k - lo + 1
  loo <- leave_one_out(ps, slot, b0)
  S <- min(b0 - 1, k)                  # degrees k - s, s = 0..S
  M <- array(0, c(2 * w0, 2 * b0 * (S + 1), B))
  X <- array(0, c(2 * (S + 1), b0, B))
  for (b in seq_len(b0)) {
    LD <- loo[[b]]$D
    LG <- loo[[b]]$G
    qb <- qs[slot[b, ]]
    for (s in 0:S) {
      colD <- b + s * b0
      colQ <- colD + b0 * (S + 1)
      # degree k - s of the product takes degree k - s - u of the window
      for (u in 0:min(b0 - 1, k - s - lo)) {
        e <- k - s - u - lo + 1
        M[e, colD, ] <- LD[, u + 1]
        M[e, colQ, ] <- qb * LD[, u + 1] + LG[, u + 1]
        M[w0 + e, colQ, ] <- LD[, u + 1]
      }
    }
    d <- LD[, 1:(S + 1), drop = FALSE]
    X[1:(S + 1), b, ] <- t(qs[slot[b, ]] * d + LG[, 1:(S + 1), drop = FALSE])
    X[(S + 2):(2 * S + 2), b, ] <- t(d)
  }
  list(M = M, X = X, S = S)
}

# The pairs of units in two different blocks, from the windows W0 of all
# block pairs in the order (1, 2), (1, 3), ..., (B - 1, B). Block x meets
# all later blocks at once, so put writes whole runs of columns.
cross_blocks <- function(W0, B, fin, slot, t, put) {
  b0 <- nrow(slot)
  S1 <- fin$S + 1
  first <- function(x) (x - 1) * (2 * B - x) / 2 + 1
  x <- 1
  while (x < B) {
    # blocks x..x2 - 1, about 2^17 pairs
    x2 <- x + 1
    while (x2 < B && first(x2 + 1) - first(x) <= 2^17) x2 <- x2 + 1
    rows <- first(x):(first(x2) - 1)
    P <- length(rows)
    pa <- rep(x:(x2 - 1), B - (x:(x2 - 1)))
    pb <- sequence(B - (x:(x2 - 1)), x:(x2 - 1) + 1)
    # Sorted by the later block, each block's pairs are a run of rows.
    o <- order(pb)
    WW <- W0[rows[o], , drop = FALSE]
    pbo <- pb[o]
    ends <- c(which(diff(pbo) != 0), P)
    starts <- c(1L, ends[-length(ends)] + 1L)
    TT <- matrix(0, P, 2 * b0 * S1)
    for (g in seq_along(ends)) {
      y <- starts[g]:ends[g]
      TT[y, ] <- WW[y, , drop = FALSE] %*% fin$M[, , pbo[starts[g]]]
    }
    F <- TT
    F[o, ] <- TT
    rm(TT, WW)
    # Rows (pair, slot b of pb), columns degree k - s: D, then q_b D + G.
    dim(F) <- c(P * b0, 2 * S1)
    at <- 0
    for (u in x:(x2 - 1)) {
      pr <- at + seq_len(B - u)
      at <- at + B - u
      # rows (slot b, pair) in the units' order
      r <- as.vector(outer((seq_len(b0) - 1) * P, pr, "+"))
      j <- (u * b0 + 1):(B * b0)
      i <- slot[, u]
      keep_j <- j <= t
      keep_i <- i <= t
      if (!any(keep_j) || !any(keep_i)) next
      v <- F[r[keep_j], , drop = FALSE] %*% fin$X[, keep_i, u]
      put(j[keep_j], i[keep_i], v)
    }
    x <- x2
  }
}

# For every block and slot a, D and G of the block without that slot
# (degrees 0..b0-1), from products of the slots before and after it.
leave_one_out <- function(ps, slot, b0) {
  B <- ncol(slot)
  one <- list(D = matrix(1, B, 1), G = matrix(0, B, 1))
  pre <- vector("list", b0)
  suf <- vector("list", b0)
  pre[[1]] <- one
  for (a in seq_len(b0 - 1)) pre[[a + 1]] <- dual_mul(pre[[a]], 0, unit_polys(ps[slot[a, ]]), 0, 0, a)
  suf[[b0]] <- one
  for (a in rev(seq_len(b0 - 1))) suf[[a]] <- dual_mul(suf[[a + 1]], 0, unit_polys(ps[slot[a + 1, ]]), 0, 0, b0 - a)
  lapply(seq_len(b0), function(a) dual_mul(pre[[a]], 0, suf[[a]], 0, 0, b0 - 1))
}

# Pairs inside one block: the block's complement times the product of the
# block's other slots.
within_blocks <- function(ps, qs, slot, b0, comp0, n, put) {
  if (b0 < 2) return(invisible())
  k <- n - 2
  B <- ncol(slot)
  for (a in 1:(b0 - 1)) for (b in (a + 1):b0) {
    pr <- list(D = matrix(1, B, 1), G = matrix(0, B, 1))
    for (o in setdiff(seq_len(b0), c(a, b)))
      pr <- dual_mul(pr, 0, unit_polys(ps[slot[o, ]]), 0, 0, min(ncol(pr$D), k))
    v <- dual_mul(comp0, 0, pr, 0, k, k)
    i <- slot[a, ]
    j <- slot[b, ]
    val <- (qs[i] + qs[j]) * v$D[, 1] + v$G[, 1]
    put(i, j, val)
  }
  invisible()
}
