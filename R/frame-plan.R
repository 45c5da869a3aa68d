# The per-stratum plan: each stratum's rows, certainty units and
# probabilities, checked before the first deviate, the method chosen and its
# set-up made, once; the draw, the replicates and the design read it.

# The frame rows of each stratum, in frame order; rows of code NA (left out)
# are in none.
split_rows <- function(code, H) {
  if (H == 1) return(list(if (anyNA(code)) which(!is.na(code)) else seq_along(code)))
  # A stable radix order keeps frame order within each stratum; NA goes last.
  o <- order(code, method = "radix")
  end <- cumsum(tabulate(code, H))
  start <- c(1L, end[-H] + 1L)
  lapply(seq_len(H), function(h) o[seq.int(start[h], length.out = end[h] - start[h] + 1L)])
}

# Counts of the conditional method's set-ups made by plans, for tests: one
# per stratum drawn by it, however many replicates.
plan_counts <- new.env(parent = emptyenv())
plan_counts$setups <- 0L

# A stratum's plan. label: its name; rows: its frame rows, ascending; n: its
# size; pi: every unit's inclusion probability (in rows' order); certain:
# positions (within rows, ascending) of the units taken with certainty;
# rest: the positions the other left places are drawn among, ascending; x
# their measures as given and q as the draw scales them (NULL under equal
# probabilities); method: "none" (nothing left to draw), "equal",
# "rejective" or "conditional"; setup: the conditional method's set-up.
# Nothing after it checks, scales or chooses again.
new_plan <- function(label, rows, n, pi, certain, rest = integer(), left = 0L, x = NULL,
                     q = NULL, method = "none", setup = NULL) {
  list(label = label, rows = rows, N = length(rows), n = n, pi = pi, certain = certain,
       rest = rest, left = as.integer(left), x = x, q = q, method = method, setup = setup)
}

# The plan of a stratum of frame rows r and size n: its probabilities and
# certainty units, and the draw of the rest still to be made. The take_all
# units are certain and count in the size; with size measures the rest of
# the size is capped at the certainty level among the others. method is
# the user's, resolved here for the stratum ("auto" by the default's choice).
# place: the stratum as the refusals name it.
plan_stratum <- function(r, n, measure, label, certainty, forced, call, method = "auto",
                         place = paste0("stratum \"", label, "\"")) {
  Nh <- length(r)
  where <- function() place
  if (n > Nh)
    tovrek_error("size", paste0("size ", n, " for ", where(), " is larger than its ", Nh,
                                " units"), call, stratum = label)
  tk <- if (!is.null(forced)) which(forced[r]) else integer()
  if (length(tk) > n)
    tovrek_error("size", paste0(where(), " has ", length(tk), " take_all units, more than its ",
                                "size ", n, "; they count in it"), call, stratum = label)
  free <- if (length(tk)) seq_len(Nh)[-tk] else seq_len(Nh)
  left <- n - length(tk)
  pik <- numeric(Nh)
  pik[tk] <- 1
  if (is.null(measure$value)) {
    m <- length(free)
    if (left == m) {
      pik[] <- 1
      return(new_plan(label, r, n, pik, seq_len(Nh)))
    }
    pik[free] <- left / m
    return(new_plan(label, r, n, pik, tk, free, left, method = if (left > 0) "equal" else "none"))
  }
  x <- measure$value[r]
  if (length(tk)) x <- x[free]
  npos <- sum(x > 0)
  if (npos < left)
    tovrek_error("size", paste0(where(), " has ", npos, " units with a positive measure in \"",
                                measure$name, "\"", if (length(tk)) " besides its take_all units",
                                ", fewer than ", if (length(tk)) paste0("the ", left, " places left of ")
                                else "", "its size ", n),
                 call, stratum = label, column = measure$name)
  if (left == 0) return(new_plan(label, r, n, pik, tk))
  # A calling handler costs less than tryCatch, which shows over many strata.
  relabel <- function(e) in_stratum(e, label, call, measure$name, place)
  if (!isFALSE(certainty)) {
    cp <- withCallingHandlers(
      capped_probabilities(x, left, call, if (isTRUE(certainty)) 1 else certainty),
      tovrek_error = relabel)
    if (!length(tk)) {
      certain <- which(cp$certain)
      rest <- cp$rest
      pik <- cp$pik
    } else {
      pik[free] <- cp$pik
      certain <- which(pik == 1)
      rest <- free[cp$rest]
    }
    left <- cp$left
    q <- cp$q
    if (left == 0) return(new_plan(label, r, n, pik, certain))
  } else {
    q <- withCallingHandlers(checked_draw(length(x), left, x, call), tovrek_error = function(e) {
      if (inherits(e, "tovrek_error_certainty")) {
        at <- certain_unit(x, left)
        e$message <- paste0(e$message, ": row ", r[free[at$unit]], " ", at$why,
                            "; certainty = TRUE takes such units with certainty")
        e$row <- r[free[at$unit]]
      }
      relabel(e)
    })
    pik[free] <- q * left
    certain <- tk
    rest <- free
  }
  xr <- measure$value[r[rest]]
  # The plan keeps the choice, so the last-design cache of draw_sample()
  # is neither needed nor evicted stratum after stratum.
  if (method == "auto") method <- choose_method(xr, left)
  setup <- NULL
  if (method == "conditional") {
    setup <- conditional_setup(q, as.integer(left))
    plan_counts$setups <- plan_counts$setups + 1L
  }
  new_plan(label, r, n, pik, certain, rest, left, xr, q, method, setup)
}

# The units drawn in each stratum, as positions within it, ascending: its
# certainty units and a draw of the rest. The plans have checked everything
# the public draw_sample() would check, so the draw goes straight to its
# kernels, with the same results for a seed. One calling handler for all
# the strata (one per stratum costs as much as a small stratum's draw).
draw_plans <- function(plans, call) {
  out <- vector("list", length(plans))
  h <- 0L
  withCallingHandlers(
    for (h in seq_along(plans)) out[[h]] <- draw_one(plans[[h]]),
    # The draw's own failures as with_user_call raises them, with the stratum.
    error = function(e) in_stratum(e, plans[[h]]$label, call))
  out
}

draw_one <- function(plan) {
  if (plan$left == 0) return(plan$certain)
  d <- switch(plan$method,
              equal = .External(tovdraw_symbol, length(plan$rest), plan$left, NULL),
              conditional = conditional_draws(plan$setup, 1L),
              .External(tovdraw_symbol, length(plan$rest), plan$left, plan$x))
  in_order(c(plan$certain, plan$rest[d]), plan$N)
}

# Distinct positions x within a stratum of N units, in increasing order:
# marks on a vector of N for the small strata, where sort.int()'s own cost
# (some 30 us a call) is more than N marks; a radix sort of the n drawn for
# the larger, so that no replicate does work of a large stratum's size.
in_order <- function(x, N) {
  if (N > 32768L) return(sort.int(x, method = "radix"))
  mark <- logical(N)
  mark[x] <- TRUE
  which(mark)
}

# The units of the samples picked (a list of samples, each a list of the
# positions drawn by each plan), one sample after the other: for each its
# plan (code), row, probability and certainty; k, the count drawn by each
# plan in each sample. The plans' units are laid end to end once, so that
# each unit drawn is one index, whatever the number of plans.
picked_units <- function(plans, picked) {
  H <- length(plans)
  pos <- unlist(picked, recursive = FALSE, use.names = FALSE)
  k <- lengths(pos)
  code <- rep.int(rep.int(seq_len(H), length(picked)), k)
  N_h <- vapply(plans, `[[`, 0L, "N")
  start <- cumsum(c(0L, N_h[-H]))
  at <- unlist(pos, use.names = FALSE) + start[code]
  rows <- unlist(lapply(plans, `[[`, "rows"), use.names = FALSE)
  all_pi <- unlist(lapply(plans, `[[`, "pi"), use.names = FALSE)
  all_certain <- logical(sum(N_h))
  all_certain[unlist(lapply(plans, `[[`, "certain"), use.names = FALSE) +
                rep.int(start, lengths(lapply(plans, `[[`, "certain")))] <- TRUE
  list(code = code, units = rows[at], pi = all_pi[at], certain = all_certain[at], k = k)
}

# What the joint probabilities of the pairs drawn in a stratum need from
# its units not drawn, for a sample whose positions pos were drawn by plan:
# NULL where no two units were drawn without certainty; under equal
# probabilities, left and the number of units drawn among; with size
# measures, left and the background: D and G of the product of the dual
# polynomials (q_k + pi_k z, pi_k q_k z) of the units of positive measure
# not drawn, degrees 0..left (see R/prob-joint.R). That product is all the
# pairs read of the other units, and it is of the sample's size, not the
# stratum's. The probabilities of those units are kept instead (others),
# and the product made when the design is asked for, where they are few,
# at most 32 times the product's left + 1 (a small stratum: making the
# product costs some 0.4 ms a stratum whatever its size, ten times the
# draw of 2 of 20 units, and keeping the units costs at most 16 times what
# keeping the product does); and beyond exact_limit units drawn (where
# as_svydesign() uses Brewer's approximation unless told otherwise), where
# the product would cost more than the draw.
stratum_pairs <- function(plan, pos) {
  left <- plan$left
  if (left < 2L) return(NULL)
  if (plan$method == "equal") return(list(left = left, among = length(plan$rest)))
  drawn <- plan$rest %in% pos
  others <- plan$q[!drawn & plan$x > 0] * left
  if (left > exact_limit || length(others) <= 32 * (left + 1))
    return(list(left = left, others = others))
  list(left = left, background = if (length(others)) background_product(others, left, 0))
}

# The same for replicates, shared by all of them: the units drawn among,
# frame rows and probabilities (those of positive measure), from which each
# replicate's own background is made when its design is asked for.
stratum_pool <- function(plan) {
  left <- plan$left
  if (left < 2L) return(NULL)
  if (plan$method == "equal") return(list(left = left, among = length(plan$rest)))
  keep <- plan$x > 0
  list(left = left, rows = plan$rows[plan$rest[keep]], pool = plan$q[keep] * left)
}
