# Kernels of joint_inclusion_probabilities() (R/prob-joint.R): dual polynomials,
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
    sw <- a; a <- b; b <- sw
    sw <- alo; alo <- blo; blo <- sw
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
  # Few long products: whole products by blocks (conv_dual), keeping degrees
  # lo..hi. Measured for one row, the column loop and the whole products
  # break even at 128 degrees of b (0.7 ms each) and the whole products win
  # above (1.45 against 2.2 ms at 256). The condition on the rows is looser
  # than the loop's own reach (at 256 degrees and 4 rows the loop was still
  # 20% faster), but either path sums in its own order, so moving it would
  # move the last bits of every result.
  if (nb >= 128 && P * 16 <= nb) {
    CD <- matrix(0, P, w)
    CG <- CD
    for (r in seq_len(P)) {
      part <- conv_dual(b$D[r, ], b$G[r, ], AD[r, ], AG[r, ], nb - 1L, nb + w - 2L)
      CD[r, ] <- part$D
      CG[r, ] <- part$G
    }
    return(list(D = CD, G = CG))
  }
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

# Degrees lo..hi of the products (D, G) of two long dual polynomials xD,
# xG and yD, yG (vectors, degree 0 first), by blocks of m degrees of x:
# with s = i m + u and output degree (i + j) m + v, the term of x_s reads y
# at j m + v - u, so one matrix of y's values shifted by u (rows) serves
# every block i, and a matrix product (BLAS) gives the sums of a group of
# blocks of x, over the j that reach degrees lo..hi; they are added at
# their degrees block by block. m = 64: within 10-30% of the best block
# (32) from 300 to 3,000 degrees and twice as fast as 256 (measured); the
# block fixes the order of the sums, hence the last bits of the results.
conv_dual <- function(xD, xG, yD, yG, lo = 0L, hi = length(xD) + length(yD) - 2L, m = 64L) {
  nx <- length(xD)
  ny <- length(yD)
  kx <- ceiling(nx / m)
  J <- ceiling(ny / m)                      # j = 0..J
  XD <- matrix(c(xD, numeric(kx * m - nx)), m)
  XG <- matrix(c(xG, numeric(kx * m - nx)), m)
  # shifted[u, (v, j)] = y[j m + v - u], zero outside y
  at <- as.vector(outer(-seq_len(m), seq_len(m), "+")) + rep(m * (0:J), each = m * m) + m + 1L
  pad <- numeric(m)
  YD <- c(pad, yD, pad, pad)[at]
  YG <- c(pad, yG, pad, pad)[at]
  dim(YD) <- dim(YG) <- c(m, m * (J + 1L))
  YGD <- rbind(YG, YD)
  XDG <- rbind(XD, XG)
  tlo <- lo %/% m                           # output blocks tlo..thi
  thi <- hi %/% m
  D <- numeric((thi - tlo + 1L) * m)
  G <- D
  # groups of about an eighth of x's blocks
  gs <- max(1L, ceiling(kx / 8))
  for (g0 in seq(0L, kx - 1L, by = gs)) {
    i0 <- g0:min(kx - 1L, g0 + gs - 1L)
    jlo <- max(0L, tlo - max(i0))
    jhi <- min(J, thi - min(i0))
    if (jlo > jhi) next
    cols <- (jlo * m + 1L):((jhi + 1L) * m)
    RD <- crossprod(YD[, cols, drop = FALSE], XD[, i0 + 1L, drop = FALSE])
    RG <- crossprod(YGD[, cols, drop = FALSE], XDG[, i0 + 1L, drop = FALSE])
    for (c in seq_along(i0)) {
      # output block i0 + j, j = jlo..jhi, kept where within tlo..thi
      ob <- i0[c] + jlo:jhi
      keep <- ob >= tlo & ob <= thi
      if (!any(keep)) next
      src <- as.vector(outer(seq_len(m), (which(keep) - 1L) * m, "+"))
      dst <- as.vector(outer(seq_len(m), (ob[keep] - tlo) * m, "+"))
      D[dst] <- D[dst] + RD[src, c]
      G[dst] <- G[dst] + RG[src, c]
    }
  }
  keep <- (lo - tlo * m + 1L):(hi - tlo * m + 1L)
  list(D = D[keep], G = G[keep])
}

# dual_mul of a with b1 and with b2 (same widths, degrees from 0), sharing
# the reads of a.
dual_mul2 <- function(a, alo, b1, b2, lo, hi) {
  nb <- ncol(b1$D)
  if (nb > ncol(a$D) || hi < lo || (nb >= 128 && nrow(a$D) * 16 <= nb))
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
# not widen the nodes of the many small ones. Only degrees lo..n are read
# (the set's own units make up the rest): the last few products, the
# longest, are made only at the degrees that reach them, so the result is
# exact at degrees lo..n and zero below.
background_product <- function(p, n, lo = 0) {
  tol <- 1e-14 / length(p)
  # lambda = p / (1 - p) > 0.05 is p > 0.05 / 1.05. keep_degree's bound
  # grows with a node's sum of lambda, so a unit of large lambda widens
  # every node it joins; below 0.05 a node of the 64 units written out in
  # pairs has lambda at most 3.2, and the large ones are few.
  big <- p > 0.05 / 1.05
  sets <- if (any(big)) list(p[!big], p[big]) else list(p)
  rm(p, big)
  parts <- list()
  for (set in sets) {
    if (!length(set)) next
    chunk <- getOption("tovrek.joint_background_chunk", 2^17)   # an option for tests
    if (length(set) <= chunk) {
      top <- reduce_units(set, n, tol, keep_rows = 2)
      spare <- top$spare
    } else {
      roots <- lapply(seq(1, length(set), by = chunk), function(s)
        reduce_units(set[s:min(length(set), s + chunk - 1)], n, tol))
      # The roots' columns from their lowest common degree.
      rlo <- min(vapply(roots, `[[`, 0, "lo"))
      shift <- function(r, m) cbind(matrix(0, nrow(m), r$lo - rlo), m)
      top <- reduce_tree(
        list(D = pad_rbind(lapply(roots, function(r) shift(r, r$D))),
             G = pad_rbind(lapply(roots, function(r) shift(r, r$G)))),
        vapply(roots, `[[`, 0, "mu"), vapply(roots, `[[`, 0, "lam"), n, tol, last = 2, lo = rlo)
      spare <- c(unlist(lapply(roots, `[[`, "spare"), recursive = FALSE), top$spare)
      rm(roots)
    }
    for (i in seq_len(nrow(top$D))) spare[[length(spare) + 1]] <- c(rows(top, i), lo = top$lo,
                                                                    mu = top$mu[i])
    # Each part on its own, cut from below by its own mass.
    for (x in spare) {
      tz <- trim_zeros(x, x$lo)
      cl <- cut_low(tz, x$mu, tol, tz$lo)
      parts[[length(parts) + 1]] <- c(cl$x, lo = cl$lo)
    }
    rm(top, spare)
  }
  # The product of the parts, smallest first, each step from the lowest
  # degree that can still reach degree lo with the parts after it (a
  # polynomial of degree d takes a product of degrees lo - d and up).
  deg <- vapply(parts, function(x) x$lo + ncol(x$D) - 1, 0)
  parts <- parts[order(deg)]
  deg <- sort(deg)
  out <- parts[[1]]
  olo <- out$lo
  for (i in seq_along(parts)[-1]) {
    plo <- max(olo + parts[[i]]$lo, lo - sum(deg[-seq_len(i)]))
    out <- dual_mul(out, olo, parts[[i]], parts[[i]]$lo, plo, n)
    olo <- plo
  }
  list(D = pad_to(c(numeric(olo), out$D[1, ]), n + 1),
       G = pad_to(c(numeric(olo), out$G[1, ]), n + 1))
}

# A one-row dual polynomial (columns from degree lo) without its zero
# degrees at either end (a row padded to the width of its level), with
# its new lowest degree.
trim_zeros <- function(x, lo) {
  nz <- which(x$D[1, ] != 0 | x$G[1, ] != 0)
  keep <- if (length(nz)) min(nz):max(nz) else 1L
  list(D = x$D[, keep, drop = FALSE], G = x$G[, keep, drop = FALSE], lo = lo + keep[1] - 1)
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
reduce_units <- function(p, n, tol, keep_rows = 1) {
  q <- 1 - p
  mu <- p
  la <- p / q
  D <- list(q, p)
  G <- list(NULL, p * q)                  # NULL: a zero coefficient
  r <- length(p)
  if (r > 64) {
    # pairs of units, written out (below 64 units the vectors are too short
    # for the extra step to pay)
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
  # beat one step per pair of degrees. A step per pair of degrees is one R
  # call on vectors of one value per node, worth it only while those are
  # long enough (about a thousand) to outweigh the call.
  while (length(mu) > 1024) {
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
      leftover <- function(x, k) if (k <= d && !is.null(x[[k + 1]])) x[[k + 1]][r] else 0
      for (k in 0:hi) {
        nD[[k + 1]] <- c(nD[[k + 1]], leftover(D, k))
        nG[[k + 1]] <- c(if (is.null(nG[[k + 1]])) numeric(h) else nG[[k + 1]], leftover(G, k))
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
              mu, la, n, tol, keep_rows)
}

# Multiplies the rows of x together, the first half with the second half
# (contiguous rows), until one is left; mu and lam are the sums of pi and
# of lambda of each row's units; last: stop at that many rows or fewer.
# Columns start at degree lo (all rows alike): a node's coefficients far
# below its mass cannot matter either (cut_low), and those of the widest
# nodes are mostly such. A row left over at an odd level is set aside whole
# (spare, rows with their own lo and mu): kept in, its low degrees would
# hold all the others' from being cut.
reduce_tree <- function(x, mu, lam, n, tol, last = 1, lo = 0) {
  spare <- list()
  while (nrow(x$D) > last) {
    r <- nrow(x$D)
    if (r %% 2) {
      spare[[length(spare) + 1]] <- c(rows(x, r), lo = lo, mu = mu[r])
      x <- rows(x, -r)
      mu <- mu[-r]
      lam <- lam[-r]
      r <- r - 1
    }
    h <- r %/% 2
    a <- seq_len(h)
    b <- a + h
    m2 <- mu[a] + mu[b]
    l2 <- lam[a] + lam[b]
    hi <- min(keep_degree(m2, l2, n, tol), 2 * (lo + ncol(x$D) - 1))
    x <- cut_tail(dual_mul(rows(x, a), lo, rows(x, b), lo, 2 * lo, hi), m2, tol,
                  paired = FALSE, lo = 2 * lo)
    low <- cut_low(x, m2, tol, 2 * lo)
    x <- low$x
    lo <- low$lo
    mu <- m2
    lam <- l2
  }
  list(D = x$D, G = x$G, mu = mu, lam = lam, lo = lo, spare = spare)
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
    # and of all the terms from there: each next one is at most
    # Lambda / (j + 1) times the one before, so they sum to at most
    # 1 / (1 - Lambda / (j + 1)) times the first. Searched by runs of
    # degrees, the first degree found being close to g.
    first <- n
    for (a in seq(g, n, by = 256)) {
      j <- a:min(n, a + 255)
      lt <- (j + 1 - g) * log(L) + lgamma(g) - lgamma(j + 1)
      r <- pmin(L / (j + 1), 1)
      ok <- which(r < 1 & lt - log1p(-r) <= log(tol))
      if (length(ok)) {
        first <- j[ok[1]]
        break
      }
    }
    out <- max(out, first)
    if (out >= n) break
  }
  min(out, n)
}

# ---- pairs within the set ----------------------------------------------------
# pi_ij for every pair of the units with probabilities p (all in (0, 1)),
# with the background bg (a function of lo giving D and G of the other
# units, degrees 0..n, exact from degree lo), written
# into a size x size matrix at rows and columns pos (p[i] at pos[i]); the
# diagonal holds p, or all_p when given, after the rows and columns certain
# are set to all_p (see sampford_pairs). The block pairs are finished in
# pieces of about chunk pairs of units, so that no window outlives its piece.
pair_joint <- function(p, n, bg, pos = seq_along(p), size = length(p), chunk = 2^22,
                       all_p = NULL, certain = integer(), dn = NULL, dcheck = FALSE) {
  nu <- length(p)
  shape <- block_shape(nu)
  b0 <- shape$b0
  L <- shape$L
  B <- 2^L
  ps <- c(p, numeric(B * b0 - nu))           # empty slots: factor 1
  qs <- 1 - ps
  slot <- matrix(seq_len(B * b0), b0)       # slot[a, x]: slot a of block x
  k <- n - 2

  # Node polynomials by level, level 0 the blocks, each truncated at the
  # degree worth keeping for its mass; mass and lambda sums alongside.
  # Index h + 1 holds level h.
  poly <- vector("list", L + 1)
  mu <- vector("list", L + 1)
  la <- vector("list", L + 1)
  lam <- ps / qs
  mu[[1]] <- colSums(matrix(ps, b0))
  la[[1]] <- colSums(matrix(lam, b0))
  keep <- integer(L + 1)                    # kept degree of level h's nodes
  tol <- 1e-14 / nu
  keep[1] <- min(b0, n, keep_degree(mu[[1]], la[[1]], n, tol))
  blk <- list(D = matrix(1, B, 1), G = matrix(0, B, 1))
  for (a in seq_len(b0))
    blk <- dual_mul(blk, 0, unit_polys(ps[slot[a, ]]), 0, 0, min(a, keep[1]))
  poly[[1]] <- cut_tail(blk, mu[[1]], tol)
  keep[1] <- ncol(poly[[1]]$D) - 1
  for (h in seq_len(L)) {
    prev <- poly[[h]]
    r <- nrow(prev$D)
    odd <- seq(1, r, 2)
    mu[[h + 1]] <- mu[[h]][odd] + mu[[h]][odd + 1]
    la[[h + 1]] <- la[[h]][odd] + la[[h]][odd + 1]
    keep[h + 1] <- min(b0 * 2^h, n, keep_degree(mu[[h + 1]], la[[h + 1]], n, tol))
    poly[[h + 1]] <- cut_tail(dual_mul(rows(prev, odd), 0, rows(prev, odd + 1), 0, 0, keep[h + 1]),
                              mu[[h + 1]], tol)
    keep[h + 1] <- ncol(poly[[h + 1]]$D) - 1
  }
  # The degrees of the window of a pair of level-h nodes: the coefficients
  # below k - span multiply those of the pair's own units above span.
  # (A loop, not a closure: one made here would hold this frame, and with it
  # the result, which its caller could then not change without a copy.)
  span <- numeric(L + 1)
  for (h in 0:L) span[h + 1] <- min(2 * (b0 * 2^h - 1), 2 * keep[h + 1],
                                    pair_keep(mu[[h + 1]], la[[h + 1]], n, tol))
  lo <- pmax(0, k - span)                   # lo[h + 1]: lowest degree of level h's windows
  rm(mu, la)
  root <- poly[[L + 1]]

  # Products of all units outside each node, top down, from degree cl
  # (those a lower window or the pairs inside a block read) up to n - 2.
  cl <- integer(L + 1)
  cl[1] <- max(0, k - (b0 - 1))
  for (h in seq_len(L)) cl[h + 1] <- min(lo[h], max(0, cl[h] - keep[h]))
  # The background is read at degrees cl[L + 1]..k and, for the norm,
  # n - (the root's degree)..n.
  bg <- bg(min(cl[L + 1], n + 1 - ncol(root$D)))
  bgm <- list(D = matrix(bg$D, 1), G = matrix(bg$G, 1))
  rm(bg)
  norm <- dual_mul(bgm, 0, root, 0, n, n)$G[1, 1]
  comp <- vector("list", L + 1)
  comp[[L + 1]] <- list(D = bgm$D[, (cl[L + 1] + 1):(k + 1), drop = FALSE],
                        G = bgm$G[, (cl[L + 1] + 1):(k + 1), drop = FALSE])
  for (h in rev(seq_len(L))) {
    r <- nrow(poly[[h]]$D)
    parent <- rep(seq_len(r / 2), each = 2)
    sib <- seq_len(r) + ifelse(seq_len(r) %% 2 == 1, 1L, -1L)
    comp[[h]] <- dual_mul(rows(comp[[h + 1]], parent), cl[h + 1], rows(poly[[h]], sib), 0, cl[h], k)
  }

  out <- matrix(0, size, size)
  inv <- 1 / norm
  fin <- final_tables(ps, qs, slot, b0, k, span[1])

  # The pairs of blocks in pieces of about chunk pairs of units: the block
  # pairs whose first block lies under one node of level m, 2^m blocks
  # meeting all later ones.
  m <- min(L, max(0, floor(log2(chunk / (B * b0^2)))))
  # All pairs of level-m nodes, from the top down: every pair of nodes meets
  # first as two siblings.
  top <- NULL
  if (L > m) for (h in (L - 1):m) {
    top <- pair_step(top, poly[[h + 1]], keep[h + 1], lo[h + 2], lo[h + 1], k,
                     siblings(comp[[h + 2]], cl[h + 2], seq_len(B / 2^(h + 1)), lo[h + 1], k))
  }
  # Progress of a large set only: a small one is over before a bar shows.
  tick <- if (nu >= 1000L) progress_steps(B / 2^m, "joint inclusion probabilities") else no_progress
  for (c in seq_len(B / 2^m)) {
    tick()
    cur <- if (!is.null(top)) pick_pairs(top, top$pa == c)
    for (h in rev(seq_len(m))) {
      # pairs of level h - 1 under node c: the children of the pairs of
      # level h, and the siblings under each level-h node
      under <- ((c - 1) * 2^(m - h) + 1):(c * 2^(m - h))
      cur <- pair_step(cur, poly[[h]], keep[h], lo[h + 1], lo[h], k,
                       siblings(comp[[h + 1]], cl[h + 1], under, lo[h], k))
    }
    if (is.null(cur) || !length(cur$pa)) next
    pieces <- finish_pairs(cur, fin, slot, nu)
    rm(cur)
    for (pc in pieces) {
      r <- pc$v * inv
      r[r > 1] <- 1          # pi_ij < pi_i pi_j exactly; keep rounding below it
      r <- if (dcheck) 1 - 1 / r else outer(p[pc$i], p[pc$j]) * r
      out[pos[pc$i], pos[pc$j]] <- r
      out[pos[pc$j], pos[pc$i]] <- t(r)
    }
    rm(pieces)
  }
  rm(top)
  for (pc in within_blocks(ps, qs, slot, b0, comp[[1]], n)) {
    keep_ij <- pc$i <= nu & pc$j <= nu
    i <- pc$i[keep_ij]
    j <- pc$j[keep_ij]
    r <- pc$v[keep_ij] * inv
    r[r > 1] <- 1
    r <- if (dcheck) 1 - 1 / r else p[i] * p[j] * r
    out[cbind(pos[i], pos[j])] <- r
    out[cbind(pos[j], pos[i])] <- r
  }
  out[cbind(pos, pos)] <- if (dcheck) 1 - p else p
  if (length(certain)) {
    # A unit taken with certainty is in every sample: pi_cj = pi_j.
    out[certain, ] <- rep(all_p, each = length(certain))
    out[, certain] <- rep(all_p, length(certain))
  }
  if (!is.null(all_p)) out[cbind(seq_len(size), seq_len(size))] <- all_p
  dimnames(out) <- dn
  out
}

# The sibling pairs (2 r - 1, 2 r) under the nodes r of a level, with the
# windows (degrees lo..k) of the products outside those nodes (comp, from
# degree clo).
siblings <- function(comp, clo, r, lo, k) {
  cols <- (lo - clo + 1):(k - clo + 1)
  list(pa = 2L * r - 1L, pb = 2L * r, D = comp$D[r, cols, drop = FALSE],
       G = comp$G[r, cols, drop = FALSE])
}

pick_pairs <- function(x, i) list(pa = x$pa[i], pb = x$pb[i], D = x$D[i, , drop = FALSE],
                                  G = x$G[i, , drop = FALSE])

# From the pairs x of level-h nodes (pa < pb, windows of degrees wlo..k) to
# the pairs of their children (ch the children's polynomials, degrees
# 0..kc), windows of degrees lo..k, followed by the pairs extra. Each pair
# of children takes the window of its parents times the two siblings.
pair_step <- function(x, ch, kc, wlo, lo, k, extra) {
  P <- if (is.null(x)) 0L else length(x$pa)
  E <- length(extra$pa)
  w <- k - lo + 1
  D <- matrix(0, 4 * P + E, w)
  G <- D
  pa <- integer(4 * P + E)
  pb <- pa
  if (P) {
    ulo <- max(0, lo - kc)
    step <- max(1, floor(2^18 / (4 * ncol(x$D))))     # pieces of ~2 MB
    for (c0 in seq(1, P, by = step)) {
      i <- c0:min(P, c0 + step - 1)
      x1 <- 2L * x$pa[i] - 1L
      y1 <- 2L * x$pb[i] - 1L
      U <- dual_mul2(rows(x, i), wlo, rows(ch, x1 + 1L), rows(ch, x1), ulo, k)
      cy2 <- rows(ch, y1 + 1L)
      cy1 <- rows(ch, y1)
      W1 <- dual_mul2(U[[1]], ulo, cy2, cy1, lo, k)
      W2 <- dual_mul2(U[[2]], ulo, cy2, cy1, lo, k)
      rm(U)
      D[i, ] <- W1[[1]]$D; G[i, ] <- W1[[1]]$G
      D[P + i, ] <- W1[[2]]$D; G[P + i, ] <- W1[[2]]$G
      D[2 * P + i, ] <- W2[[1]]$D; G[2 * P + i, ] <- W2[[1]]$G
      D[3 * P + i, ] <- W2[[2]]$D; G[3 * P + i, ] <- W2[[2]]$G
    }
    x1 <- 2L * x$pa - 1L
    y1 <- 2L * x$pb - 1L
    pa[seq_len(4 * P)] <- c(x1, x1, x1 + 1L, x1 + 1L)
    pb[seq_len(4 * P)] <- c(y1, y1 + 1L, y1, y1 + 1L)
  }
  if (E) {
    at <- 4 * P + seq_len(E)
    D[at, ] <- extra$D
    G[at, ] <- extra$G
    pa[at] <- extra$pa
    pb[at] <- extra$pb
  }
  list(pa = pa, pb = pb, D = D, G = G)
}

# The rows of x (the nodes of one level, sums of pi mu) without the degrees
# that cannot matter, judged from the coefficients themselves: keep_degree's
# argument with the actual tail in place of its bound. A node's terms above
# J, against its term of degree j0 = 1 + ceiling(mu), must stay below tol
# times beta, the smallest term of degree ceiling(mu) of a node of the
# level: then the product of any two nodes, cut at J each, drops less than
# 2 tol against its term of degree j0 of the one plus ceiling(mu) of the
# other, and windows of pairs of nodes may stop at degree 2 J.
cut_tail <- function(x, mu, tol, paired = TRUE, lo = 0) {
  w <- ncol(x$D)
  j0 <- 2 + ceiling(mu) - lo              # the column of degree 1 + ceiling(mu)
  if (w < 3 || max(j0) >= w) return(x)
  at <- cbind(seq_along(mu), j0)
  live <- mu > 0
  if (!any(live)) return(x)
  beta <- if (paired) min(x$D[cbind(seq_along(mu), j0 - 1L)][live]) else 1
  thD <- tol * beta * x$D[at]
  thG <- tol * beta * x$G[at]
  tD <- 0
  tG <- 0
  top <- w
  while (top > max(j0)) {
    tD <- tD + x$D[, top]
    tG <- tG + x$G[, top]
    if (any(tD > thD | tG > thG)) break
    top <- top - 1L
  }
  if (top == w) return(x)
  list(D = x$D[, seq_len(top), drop = FALSE], G = x$G[, seq_len(top), drop = FALSE])
}

# The rows of x (columns from degree lo) without the low degrees that
# cannot matter, and the new lowest degree. The other units' sum of pi is
# at most n - mu (less the pair's own, for pairs), so their coefficients
# fall beyond degree n - mu + 1 and those of degree n - 2 - j, j < j1 =
# floor(mu) - 3, are below the one of degree n - 2 - j1: the node's terms
# below J, against its term of degree j1, must stay below tol.
cut_low <- function(x, mu, tol, lo) {
  j1 <- floor(mu) - 3 - lo + 1             # the column of degree floor(mu) - 3
  if (min(j1) < 3) return(list(x = x, lo = lo))
  at <- cbind(seq_along(mu), j1)
  thD <- tol * x$D[at]
  thG <- tol * x$G[at]
  tD <- 0
  tG <- 0
  first <- 1L
  while (first < min(j1)) {
    tD <- tD + x$D[, first]
    tG <- tG + x$G[, first]
    if (any(tD > thD | tG > thG)) break
    first <- first + 1L
  }
  if (first == 1L) return(list(x = x, lo = lo))
  keep <- first:ncol(x$D)
  list(x = list(D = x$D[, keep, drop = FALSE], G = x$G[, keep, drop = FALSE]),
       lo = lo + first - 1L)
}

# keep_degree for the union of any two of the nodes: it reads only the
# range of the sums of pi and the largest sum of lambda, which the two
# smallest and the two largest of each give.
pair_keep <- function(mu, lam, n, tol) {
  r <- length(mu)
  if (r < 2) return(n)
  m <- sort(mu)
  l <- sort(lam, decreasing = TRUE)
  keep_degree(c(m[1] + m[2], m[r - 1] + m[r]), l[1] + l[2], n, tol)
}

# Blocks of b0 units, 2^L of them: as few empty slots as possible, blocks of
# at most 16 (8, and 4 for fewer units, where the fixed cost of wide blocks
# shows) so that the last step stays small; for many units wider blocks
# save the lowest level of pairs, the costliest. The widths and the breaks
# at 256 and 2,048 units are powers of two, so that full blocks fill the
# levels of the tree.
block_shape <- function(nu) {
  best <- NULL
  for (L in 0:30) {
    b0 <- ceiling(nu / 2^L)
    if (b0 > (if (nu <= 256) 4 else if (nu <= 2048) 8 else 16)) next
    if (is.null(best) || b0 * 2^L < best$b0 * 2^best$L) best <- list(b0 = b0, L = L)
    if (b0 == 1) break
  }
  best
}

# Tables for the last step, per block: for slot b of block y, MD[, , y]
# maps the D of a block pair's window (degrees lo..k) to the D of the units
# outside the other block and slot b, at degrees k - s, s < b0 (columns
# s + 1 + (b - 1) S1: a pair's values for one slot are a run), and MQ[, , y]
# maps the window's D then G to q_b D + G of the same; for slot a of block
# x, X1[, a, x] holds q_a D + G and X2[, a, x] D of the block without slot
# a at degrees s, to be paired with those. (The D of a product never reads
# the window's G: kept apart, that quarter of zeros costs nothing.)
final_tables <- function(ps, qs, slot, b0, k, span0) {
  B <- ncol(slot)
  lo <- max(0, k - span0)
  w0 <- k - lo + 1
  loo <- leave_one_out(ps, slot, b0)
  S <- min(b0 - 1, k)                  # degrees k - s, s = 0..S
  S1 <- S + 1
  MD <- array(0, c(w0, S1 * b0, B))
  MQ <- array(0, c(2 * w0, S1 * b0, B))
  X1 <- array(0, c(S1, b0, B))
  X2 <- X1
  for (b in seq_len(b0)) {
    LD <- loo[[b]]$D
    LG <- loo[[b]]$G
    qb <- qs[slot[b, ]]
    for (s in 0:S) {
      col <- s + 1 + (b - 1) * S1
      # degree k - s of the product takes degree k - s - u of the window
      for (u in 0:min(b0 - 1, k - s - lo)) {
        e <- k - s - u - lo + 1
        MD[e, col, ] <- LD[, u + 1]
        MQ[e, col, ] <- qb * LD[, u + 1] + LG[, u + 1]
        MQ[w0 + e, col, ] <- LD[, u + 1]
      }
    }
    d <- LD[, 1:S1, drop = FALSE]
    X1[, b, ] <- t(qb * d + LG[, 1:S1, drop = FALSE])
    X2[, b, ] <- t(d)
  }
  list(MD = MD, MQ = MQ, X1 = X1, X2 = X2, S = S)
}

# The numerators of the pairs of units in two different blocks, from the
# windows of the block pairs x (pa < pb), where every block pa present
# meets all later blocks. One piece per block pa: v[i, j] for the units i
# of block pa and the units j of the later blocks (empty slots dropped).
# Pairs are columns throughout, so that each pair's values are contiguous.
finish_pairs <- function(x, fin, slot, nu) {
  b0 <- nrow(slot)
  S1 <- fin$S + 1
  # By pa, then pb: each first block's pairs are a run of columns, in the
  # order of the later blocks.
  o <- order(x$pa, x$pb)
  pa <- x$pa[o]
  pb <- x$pb[o]
  WD <- t(x$D[o, , drop = FALSE])
  WW <- rbind(WD, t(x$G[o, , drop = FALSE]))
  rm(x)
  P <- length(pa)
  ob <- order(pb)
  pbo <- pb[ob]
  ends <- c(which(diff(pbo) != 0), P)
  starts <- c(1L, ends[-length(ends)] + 1L)
  FD <- matrix(0, S1 * b0, P)
  FQ <- FD
  for (g in seq_along(ends)) {
    y <- ob[starts[g]:ends[g]]
    blk <- pbo[starts[g]]
    FD[, y] <- crossprod(slice(fin$MD, blk), WD[, y, drop = FALSE])
    FQ[, y] <- crossprod(slice(fin$MQ, blk), WW[, y, drop = FALSE])
  }
  rm(WD, WW)
  # Columns (slot b of pb, pair), rows degree k - s.
  dim(FD) <- dim(FQ) <- c(S1, b0 * P)
  firsts <- unique(pa)
  ends <- c(which(diff(pa) != 0), P)
  starts <- c(1L, ends[-length(ends)] + 1L)
  pieces <- vector("list", length(firsts))
  for (g in seq_along(firsts)) {
    u <- firsts[g]
    pr <- starts[g]:ends[g]
    cols <- (b0 * (starts[g] - 1L) + 1L):(b0 * ends[g])
    j <- as.vector(slot[, pb[pr]])
    i <- slot[, u]
    keep_j <- j <= nu
    keep_i <- i <= nu
    if (!any(keep_j) || !any(keep_i)) next
    if (!all(keep_j)) cols <- cols[keep_j]
    pieces[[g]] <- list(i = i[keep_i], j = j[keep_j],
                        v = crossprod(slice(fin$X1, u, keep_i), FD[, cols, drop = FALSE]) +
                          crossprod(slice(fin$X2, u, keep_i), FQ[, cols, drop = FALSE]))
  }
  pieces[!vapply(pieces, is.null, NA)]
}

# Matrix z of an array of matrices, columns cols, kept a matrix whatever its
# size.
slice <- function(a, z, cols = TRUE) {
  m <- a[, cols, z, drop = FALSE]
  dim(m) <- dim(m)[1:2]
  m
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

# The numerators of the pairs inside one block, in one piece: the block's
# complement (comp0, degrees from k - (b0 - 1)) times the product of the
# block's other slots, for every pair of slots of every block at once
# (rows: the blocks, pair after pair of slots).
within_blocks <- function(ps, qs, slot, b0, comp0, n) {
  if (b0 < 2) return(list())
  k <- n - 2
  clo <- k + 1 - ncol(comp0$D)
  B <- ncol(slot)
  pr <- t(utils::combn(b0, 2))
  P <- nrow(pr)
  blk <- rep(seq_len(B), P)
  others <- matrix(0L, P, b0 - 2)
  for (c in seq_len(P)) others[c, ] <- seq_len(b0)[-pr[c, ]]
  poly <- list(D = matrix(1, B * P, 1), G = matrix(0, B * P, 1))
  for (o in seq_len(b0 - 2)) {
    at <- slot[cbind(rep(others[, o], each = B), blk)]
    poly <- dual_mul(poly, 0, unit_polys(ps[at]), 0, 0, min(ncol(poly$D), k))
  }
  v <- dual_mul(rows(comp0, blk), clo, poly, 0, k, k)
  i <- slot[cbind(rep(pr[, 1], each = B), blk)]
  j <- slot[cbind(rep(pr[, 2], each = B), blk)]
  list(list(i = i, j = j, v = (qs[i] + qs[j]) * v$D[, 1] + v$G[, 1]))
}
