# Two-stage samples: select_within() and as_svydesign() on its result.

# A population small enough to enumerate: PSUs of stratum "a" drawn by
# Sampford's method with measures, a certainty PSU in stratum "b", units
# within by simple random sampling or by Sampford with measures.
twostage_population <- function() {
  psus <- data.frame(psu = c(11, 12, 13, 15), st = c("a", "a", "a", "b"), mos = c(3, 5, 4, 2))
  M <- c(3, 4, 3, 3)
  listing <- data.frame(psu = rep(psus$psu, M))
  listing$id <- seq_len(nrow(listing))
  # PSU 12's unit of measure 9 is certain within it when 3 are drawn.
  listing$x <- c(2, 3, 4, 1, 2, 2, 9, 3, 2, 4, 3, 4, 3)
  listing$y <- c(5.5, 1, 9, 2, 7.25, 3, 4, 12, 0.5, 6, 2, 8, 1.5)
  list(psus = psus, listing = listing, M = M)
}

# Sampford's p(s), exactly: prod over s of lambda_k times (n - sum_s pi_k),
# normalised, with lambda = pi / (1 - pi) and pi = n x / sum(x) (gmp
# rationals); units whose pi reaches 1 taken with certainty first, again
# among the others, as select_sample() caps them.
sampford_ps <- function(x, n) {
  x <- gmp::as.bigq(x)
  cert <- integer()
  repeat {
    rest <- setdiff(seq_along(x), cert)
    left <- n - length(cert)
    p <- left * x[rest] / sum(x[rest])
    big <- rest[as.numeric(p) >= 1]
    if (!length(big)) break
    cert <- c(cert, big)
  }
  sets <- utils::combn(length(rest), left, simplify = FALSE)
  w <- lapply(sets, function(s) prod((p / (1 - p))[s]) * (left - sum(p[s])))
  tot <- Reduce(`+`, w)
  pik <- gmp::as.bigq(rep(1, length(x)))
  pik[rest] <- p
  list(sets = lapply(sets, function(s) sort(c(cert, rest[s]))), p = lapply(w, function(v) v / tot),
       pik = pik)
}
srs_ps <- function(M, m) {
  sets <- utils::combn(M, m, simplify = FALSE)
  list(sets = sets, p = rep(list(gmp::as.bigq(1, length(sets))), length(sets)))
}

test_that("two-stage HT total is unbiased and the exact variance's expectation is the true variance", {
  skip_if_not_installed("survey")
  skip_if_not_installed("gmp")
  pop <- twostage_population()
  truth <- sum(pop$listing$y)
  for (within in c("srs", "sampford")) {
    prob <- if (within == "sampford") ~ x
    m <- if (within == "srs") c(2, 2, 2, 2) else c(2, 3, 2, 2)
    size <- if (within == "srs") 2 else stats::setNames(m, pop$psus$psu)
    stage1 <- sampford_ps(pop$psus$mos[1:3], 2)
    # The samples within each PSU and their probabilities.
    rows_of <- split(seq_len(nrow(pop$listing)), pop$listing$psu)
    inner <- lapply(seq_along(rows_of), function(i) {
      r <- rows_of[[i]]
      if (within == "srs") srs_ps(length(r), m[i]) else sampford_ps(pop$listing$x[r], m[i])
    })
    seen <- list()
    set.seed(7)
    # Every PSU sample, then every sample within it, found among replicates.
    for (a in 1:60) {
      s1 <- select_sample(pop$psus, c(a = 2, b = 1), prob = ~ mos, strata = ~ st)
      pk <- paste(sort(s1$psu), collapse = "-")
      if (!is.null(seen[[pk]])) next
      s2 <- select_within(s1, pop$listing, by = "psu", size = size, prob = prob, reps = 3000)
      key <- tapply(s2$id, s2$.replicate, function(v) paste(sort(v), collapse = "-"))
      first <- match(unique(key), key)
      est <- t(vapply(first, function(r) {
        tt <- survey::svytotal(~ y, as_svydesign(s2, replicate = r))
        c(coef(tt), survey::SE(tt)^2)
      }, c(0, 0)))
      seen[[pk]] <- list(psus = sort(s1$psu), key = unique(key), est = est)
      if (length(seen) == length(stage1$sets)) break
    }
    expect_length(seen, length(stage1$sets))
    # p(s) = p(PSU pair) * prod of the within probabilities.
    E_t <- gmp::as.bigq(0)
    E_v <- 0
    V <- gmp::as.bigq(0)
    total_p <- gmp::as.bigq(0)
    ids <- split(pop$listing$id, pop$listing$psu)
    for (j in seq_along(stage1$sets)) {
      I <- c(stage1$sets[[j]], 4)
      ent <- seen[[paste(sort(pop$psus$psu[I]), collapse = "-")]]
      # All combinations of the within samples of the three PSUs.
      grid <- expand.grid(lapply(I, function(i) seq_along(inner[[i]]$sets)))
      expect_identical(length(ent$key), nrow(grid))
      for (g in seq_len(nrow(grid))) {
        units <- unlist(lapply(seq_along(I), function(k) ids[[I[k]]][inner[[I[k]]]$sets[[grid[g, k]]]]))
        p <- stage1$p[[j]]
        for (k in seq_along(I)) p <- p * inner[[I[k]]]$p[[grid[g, k]]]
        at <- match(paste(sort(units), collapse = "-"), ent$key)
        expect_false(is.na(at))
        est <- unname(ent$est[at, ])
        total_p <- total_p + p
        E_v <- E_v + as.numeric(p) * est[2]
        # The HT total, exactly, from the design's probabilities.
        t_hat <- gmp::as.bigq(0)
        pi1 <- stage1$pik
        for (k in seq_along(I)) {
          r <- rows_of[[I[k]]]
          pI <- if (I[k] == 4) gmp::as.bigq(1) else pi1[I[k]]
          pk2 <- if (within == "srs") rep(gmp::as.bigq(m[I[k]], length(r)), length(r))
            else inner[[I[k]]]$pik
          sel <- inner[[I[k]]]$sets[[grid[g, k]]]
          for (u in sel) t_hat <- t_hat + gmp::as.bigq(pop$listing$y[r[u]] * 4) / 4 / (pI * pk2[u])
        }
        expect_equal(est[[1]], as.numeric(t_hat), tolerance = 1e-12)
        E_t <- E_t + p * t_hat
        V <- V + p * (t_hat - gmp::as.bigq(truth * 4) / 4)^2
      }
    }
    expect_true(total_p == 1)
    expect_true(E_t == gmp::as.bigq(truth * 4) / 4)
    expect_equal(E_v, as.numeric(V), tolerance = 1e-10, info = within)
  }
})
