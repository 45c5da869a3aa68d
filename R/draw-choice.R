# The default's choice of method: the one that a model of the running time
# says is faster for this design, from prob, size and the number of
# replicates alone. The constants of the model are in choice_costs; run
# bench/bench-choice.R to measure them again on another machine.
#
# The rejective draw costs the module's set-up (a sort of the N units) and
# then its attempts: each attempt draws until a unit repeats, at most size
# units, and the expected number of attempts is 1 / P, P the chance that
# one succeeds. The conditional method costs its set-up (the tilt, and for
# large designs the blocks' count tables) and then the deviates of its own
# attempts. With replicates the module is called once per replicate, while
# the conditional method's set-up is shared by all of them and its attempts
# are drawn for many replicates in one pass; the choice weighs that.
#
# P is bounded first from sum(prob), its largest value and sum(prob^2),
# closed forms that settle most designs; only where the bounds straddle the
# break-even number of attempts is it estimated, by the normal
# approximation below for designs with some spread in the count and by the
# exact recursion or the saddle-point expansion otherwise.
#
# prob is what the caller gave: anything odd (wrong type, NA, Inf, a unit
# at or past certainty) sends the draw to the module, which raises its own
# message. Negative values only the last step looks for; before it, either
# answer leads to the same message, as checked_draw raises the module's. The
# choice never draws a deviate.

# Seconds, measured by bench/bench-choice.R on the development machine.
choice_costs <- list(
  rejective_call = 1e-5,        # one call of the module from draw_sample()
  rejective_unit = 6e-9,        # its set-up, per unit
  rejective_attempt = 4e-7,     # per attempt
  conditional_call = 6.5e-5,    # checks, tilt and R calls of one draw
  conditional_unit = 3.5e-8,    # its passes over the units
  conditional_deviate = 1.8e-8, # per trial of an attempt, one draw
  conditional_replicate = 1.5e-8, # per trial of an attempt, many draws in one pass
  conditional_blocks = 1        # scale of plan_draw's model of the blocked path
)

chosen_method <- function(prob, size, reps = 1L) {
  if (same_design(prob, size)) {
    known <- if (identical(reps, 1L)) last_design$method1
      else last_design$methods[as.character(reps)]
    if (!is.null(known) && !is.na(known)) return(unname(known))
  }
  method <- choose_method(prob, size, reps)
  if (keeps_design(prob)) {
    if (!same_design(prob, size)) new_design(prob, size)
    last_design$methods[as.character(reps)] <- method
    if (identical(reps, 1L)) last_design$method1 <- method
  }
  method
}

# A simulation draws from one design again and again: the last design's
# choices and the conditional method's set-up are kept, with a copy of its
# measures (a copy, so that a vector changed in place is not taken for the
# same design), and found again by comparing the values. Only designs of
# up to 10^5 plain double or integer measures are kept; the comparison costs a small
# fraction of what it saves.
last_design <- new.env(parent = emptyenv())

keeps_design <- function(prob) {
  (is.double(prob) || is.integer(prob)) && is.null(attributes(prob)) && length(prob) <= 1e5
}

same_design <- function(prob, size) {
  key <- last_design$prob
  # == rather than identical(), which takes three times as long; NA in
  # prob is never the same design (and -0 is 0 to every draw). The count
  # of equal values is the quickest pass of base R that says so.
  !is.null(key) && typeof(prob) == typeof(key) && length(prob) == length(key) &&
    identical(size, last_design$size) && is.null(attributes(prob)) &&
    identical(sum(prob == key), length(key))
}

new_design <- function(prob, size) {
  rm(list = ls(last_design, all.names = TRUE), envir = last_design)
  last_design$prob <- if (is.integer(prob)) prob + 0L else prob + 0     # a copy
  last_design$size <- size
  last_design$methods <- character()
}

# The default's draw from the design of the call before, when that call
# went through every check with these very arguments and drew: the same
# checks would pass again, and the choice is known. NULL otherwise.
kept_draw <- function(n, size, prob) {
  m <- last_design$method1
  if (identical(m, "rejective")) {
    if (identical(n, last_design$accepted_n) && same_design(prob, size))
      return(.External(tovdraw_symbol, n, size, prob))
  } else if (identical(m, "conditional")) {
    if (identical(n, last_design$setup_n) && same_design(prob, size))
      return(conditional_draws(last_design$setup, 1L))
  }
  NULL
}

# After the module drew by the default's choice: chosen_method() has just
# kept this design, if it keeps it at all, and the module's checks passed.
accepted_design <- function(n, prob) {
  if (keeps_design(prob)) last_design$accepted_n <- n
}

choose_method <- function(prob, size, reps = 1L) {
  n <- if (is.double(size) && length(size) == 1L && !is.na(size) && abs(size) < 2^31)
    trunc(size) else as.double(quiet_count(size))
  if (!is_plain_numeric(prob, logical_ok = TRUE, class_ok = TRUE))
    return("rejective")      # the module refuses it
  N <- length(prob)
  if (is.na(n) || n <= 2L || N <= n)
    return("rejective")      # with size 2 or less an attempt succeeds half the time or more
  reps <- as.double(reps)
  cc <- choice_costs
  # The rejective cost is linear in the attempts: the number of them at
  # which it meets the conditional method's cost. Its set-up alone, which
  # every conditional draw pays, settles most designs before the rest of
  # its model is worked out (p_max bounds sum(prob^2)).
  fixed <- cc$rejective_call + cc$rejective_unit * N
  least <- (cc$conditional_call + cc$conditional_unit * N) / reps - fixed
  enough <- if (least > 0) log(cc$rejective_attempt / least) else Inf
  S <- NULL
  M <- NULL
  # On large designs sum() is the slowest pass (it adds in extended
  # precision), and most of them are settled without it: with no value
  # negative (a negative one meets the same refusal either way), the sum
  # of every (N %/% 1024)-th value and sum(prob^2) / max(prob), one BLAS
  # pass, are both at most sum(prob), so each bounds the largest share from
  # above. The first reads 1,024 to 1,040 values; below 65,536 units their
  # step is so short that every cache line is read, and the bound is looser
  # than the second. NA or Inf make them fail the tests.
  if (N >= 5000 && is.double(prob) && !is.object(prob) && is.null(dim(prob)) && least > 0) {
    M <- prob[which.max(prob)]
    if (length(M) && M > 1e-100 && M < 1e100) {
      part <- if (N >= 65536L) sum(prob[seq.int(1L, N, by = N %/% 1024L)]) else NA
      if (!is.na(part) && part > 0) {
        phi <- M / part * (1 + 1e-9)
        if (n * phi < 1 - 1e-9 && log_success_below(n, phi, phi, enough) >= enough)
          return("rejective")
      }
      S <- sum_of_squares(prob)
      if (is.finite(S) && S > 0) {
        phi <- M * M / S * (1 + 1e-9 + 4e-16 * N)   # the rounding of S and of the quotient
        if (n * phi < 1 - 1e-9 && log_success_below(n, phi, phi, enough) >= enough)
          return("rejective")
      } else S <- NULL
    } else M <- NULL
  }
  # Integers are read as they are (exactly summed in a double): a copy of
  # a million of them costs more than the passes.
  if (!(is.double(prob) || is.integer(prob)) || !is.null(dim(prob))) prob <- as.double(prob)
  s1 <- if (is.integer(prob)) sum(prob, 0) else sum(prob)
  if (is.na(s1)) return("rejective")        # NA or NaN among the values
  if (is.null(M)) M <- as.double(prob[which.max(prob)])     # which.max is the quicker pass
  if (M == Inf) return("rejective")
  # Scaled so that sum(prob^2) neither overflows nor loses the values to
  # underflow; also when only the sum overflows.
  if (s1 == Inf || M > 1e100 || (M > 0 && M < 1e-100)) {
    prob <- prob / M
    s1 <- sum(prob)
    M <- 1
    S <- NULL
  }
  if (!(s1 > 0) || !(M > 0)) return("rejective")
  p_max <- M / s1
  # A unit this close to certainty makes almost every attempt fail; whether
  # the module takes it at all depends on its own rounding of the sum,
  # which checked_draw repeats exactly.
  if (n * p_max > 1 + 1e-9) return("rejective")
  if (n * p_max >= 1 - 1e-9) return("conditional")
  # On small designs sum(prob^2) costs less than a bound, and the bound
  # with it is never below the one with p_max: that one is skipped.
  small <- N < 500 && is.double(prob)
  if (!small && least > 0 && log_success_below(n, p_max, p_max, enough) >= enough)
    return("rejective")
  S2 <- (if (!is.null(S)) S else if (small) sum(prob * prob) else sum_of_squares(prob)) / s1^2
  if (!is.finite(S2)) return("rejective")
  S2hi <- S2 * (1 + 1e-9)
  if (least > 0 && log_success_below(n, p_max, if (small) min(S2hi, p_max) else S2hi, enough) >= enough)
    return("rejective")
  V <- count_variance(n, S2)
  even <- break_even_attempts(N, n, S2, reps)
  if (!(even > 1)) return("conditional")
  limit <- -log(even)
  # The bound is no higher than the one that just failed, when that was.
  if ((least <= 0 || limit < enough) &&
      log_success_below(n, p_max, S2hi, limit) >= limit) return("rejective")
  # The bound above costs some microseconds whatever N, the estimate a few
  # passes over prob: for small populations the estimate is the quicker.
  if ((N >= 2000 || V < 2) &&
      log_success_above(n, N, p_max, S2 * (1 - 1e-9), S2hi, limit) < limit)
    return("conditional")
  if (any(prob < 0)) return("rejective")
  est <- if (V >= 2) log_success_normal(prob, s1, n, p_max, V)
    else {
      p <- prob[prob > 0] / s1
      if (length(p) <= n) return("rejective")
      log_success(p, n)
    }
  if (isTRUE(est >= limit)) "rejective" else "conditional"
}

# The expected number of rejective attempts at which the model gives both
# methods the same cost, from N, size and sum(p^2) of the scaled p.
break_even_attempts <- function(N, n, S2, reps = 1) {
  cc <- choice_costs
  (conditional_cost(N, count_variance(n, S2), reps) / reps - cc$rejective_call -
     cc$rejective_unit * N) / cc$rejective_attempt
}

# The variance of the count of the Poisson trials at the tilt c = 1, whose
# chances are the pi = n p themselves, from sum(p^2).
count_variance <- function(n, S2) max(0, n - n * n * S2)

# sum(log(x)) for x in (0, 1] with -log(x) <= worst: products of runs
# short enough not to underflow, which cost a multiplication a value where
# the logarithm costs ten.
log_product <- function(x, worst) {
  N <- length(x)
  run <- if (worst > 0) floor(700 / worst) else N
  if (run >= N) return(log(prod(x)))
  if (N / run > 64 + N / 256) return(sum(log(x)))
  total <- 0
  for (a in seq.int(1, N, by = run)) total <- total + log(prod(x[a:min(N, a + run - 1)]))
  total
}

# The model's cost in seconds of reps draws by the conditional method, from
# the population size and the variance V of the count of the trials (at
# the tilt c = 1). One batch of attempts of about the expected number of
# them is drawn at a time; replicates are drawn many batches in one pass.
conditional_cost <- function(N, V, reps = 1) {
  cc <- choice_costs
  if ((1.1 * sqrt(2 * pi * V + 1) + 1) * N >= 3e4) {     # plan_draw's first test
    plan <- plan_draw(V, N)
    if (!plan$plain)
      return(cc$conditional_call + cc$conditional_blocks * (plan$setup + reps * plan$per_draw))
  }
  expected <- 0.5 * sqrt(2 * pi * (V + 0.25)) + 1
  b <- batch_size(expected, N)
  trials <- b * (N + 2) / (1 - (1 - 1 / expected)^b)
  cc$conditional_call + cc$conditional_unit * N +
    reps * trials * if (reps == 1) cc$conditional_deviate else cc$conditional_replicate
}

# log P by the normal approximation of the count at the tilt c = 1, where
# the trials' chances are pi themselves: with lambda = pi / (1 - pi) and
# L = sum(lambda), q = lambda / L, m = size - 1,
#   P = m! L^-m prod(1 / (1 - pi)) sum_k p_k (1 - pi_k) P(S_-k = m),
# S_-k the count of the trials of the units other than k, of mean
# size - pi_k and variance about V; P(S_-k = m) ~ phi((1 - pi_k) / s) / s,
# phi expanded to its x^4 term (x <= 1 / sqrt(V) is small). Within 15% of
# the exact value for V >= 2, 4% for V >= 10, 2% for V >= 20 (checked on
# random designs against the exact recursion): plenty for the choice, in a handful of
# passes without a transcendental function where the product of the
# 1 - pi cannot underflow.
log_success_normal <- function(prob, s1, n, p_max, V) {
  pik <- prob * (n / s1)
  om <- 1 - pik
  L <- sum(pik / om)
  worst <- -log1p(-n * p_max)
  # log_product's own first test, without the call where it settles.
  lq <- if (worst <= 0 || floor(700 / worst) >= length(om)) log(prod(om))
    else log_product(om, worst)
  om2 <- om * om
  y <- pik * om * om2
  core <- (V - sum(y) / (2 * V) + sum(y * om2) / (8 * V * V)) /
    (n * sqrt(2 * pi * V))
  lgamma(n) - (n - 1) * log(L) - lq + log(core)
}

# sum(x^2) for finite x in one pass of BLAS, without the scan for NaN
# that R's matrix products make first. x * x costs an allocation and a
# pass of its own, which beyond a few hundred values outweighs the call
# of options().
sum_of_squares <- function(x) {
  if (is.double(x) && length(x) < 500) return(sum(x * x))
  op <- options(matprod = "blas")
  on.exit(options(op))
  crossprod(x)[1]
}

# Bounds on log P from the largest scaled value p_max and bounds on
# sum(p^2), for size n >= 3 out of N values. With pimax = n p_max,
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
log_success_below <- function(n, p_max, S2hi, enough = Inf) {
  omx <- 1 - n * p_max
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

log_success_above <- function(n, N, p_max, S2lo, S2hi, enough = -Inf) {
  omx <- 1 - n * p_max
  even <- lgamma(N + 1) - lgamma(N - n + 1) - n * log(N) - log(omx)
  if (even < enough) return(even)      # low enough for the caller already
  mu <- p_max / omx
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
