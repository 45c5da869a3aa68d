# The per-stratum plan: each stratum's rows, certainty units and
# probabilities, checked before the first deviate, and its draw.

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

# A stratum's inclusion probabilities and certainty units (positions within
# the stratum), and the draw of the rest still to be made: left units from
# the positions rest, with q their measures as the draw scales them. The
# take_all units are certain and count in the size; with size measures the
# rest of the size is capped at the certainty level among the others.
plan_stratum <- function(r, n, measure, label, certainty, forced, call) {
  Nh <- length(r)
  where <- function() paste0("stratum \"", label, "\"")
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
      return(list(pik = pik, certain = seq_len(Nh), rest = integer(), left = 0L, equal = TRUE))
    }
    pik[free] <- left / m
    return(list(pik = pik, certain = tk, rest = free, left = left, equal = TRUE))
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
  if (left == 0)
    return(list(pik = pik, certain = tk, rest = integer(), left = 0L, equal = FALSE))
  # A calling handler costs less than tryCatch, which shows over many strata.
  in_stratum <- function(e) {
    e$message <- paste0(where(), ": ", e$message)
    e$stratum <- label
    e$column <- measure$name
    stop(e)
  }
  if (!isFALSE(certainty)) {
    cp <- withCallingHandlers(
      capped_probabilities(x, left, call, if (isTRUE(certainty)) 1 else certainty),
      tovrek_error = in_stratum)
    if (!length(tk))
      return(list(pik = cp$pik, certain = which(cp$certain), rest = cp$rest, left = cp$left,
                  q = cp$q, equal = FALSE))
    pik[free] <- cp$pik
    return(list(pik = pik, certain = which(pik == 1), rest = free[cp$rest], left = cp$left,
                q = cp$q, equal = FALSE))
  }
  q <- withCallingHandlers(check_draw(length(x), left, x, call), tovrek_error = function(e) {
    if (inherits(e, "tovrek_error_certainty")) {
      at <- certain_unit(x, left)
      e$message <- paste0(e$message, ": row ", r[free[at$unit]], " ", at$why,
                          "; certainty = TRUE takes such units with certainty")
      e$row <- r[free[at$unit]]
    }
    in_stratum(e)
  })
  pik[free] <- q * left
  list(pik = pik, certain = tk, rest = free, left = left, q = q, equal = FALSE)
}

# The units drawn from the rest of a stratum, as positions within it. The
# plan has checked everything the public draw_sample() would check, so the
# draw goes straight to its kernels, with the same results for a seed.
draw_rest <- function(plan, x, method, label, call) {
  left <- plan$left
  if (left == 0) return(integer())
  m <- length(plan$rest)
  d <- withCallingHandlers(
    if (plan$equal) .External(tovdraw_symbol, m, left, NULL)
    else {
      xr <- x[plan$rest]
      if (method == "auto") method <- chosen_method(xr, left)
      if (method == "conditional") sampford_conditional(plan$q, as.integer(left))
      else .External(tovdraw_symbol, m, left, xr)
    },
    error = function(e) {
      # The draw's own failures as with_user_call raises them, with the
      # stratum; anything else (an interrupt, memory) passes through.
      if (!inherits(e, "tovrek_error")) {
        e <- module_condition(e, call)
        if (is.null(e)) return()
      }
      e$message <- paste0("stratum \"", label, "\": ", e$message)
      e$stratum <- label
      stop(e)
    })
  plan$rest[d]
}

# The positions a and b of a stratum of N units, merged in increasing order
# (a marked vector is cheaper than sort() for the many small strata).
in_order <- function(a, b, N) {
  if (N > 1e5) return(sort.int(c(a, b), method = "radix"))
  mark <- logical(N)
  mark[a] <- TRUE
  mark[b] <- TRUE
  which(mark)
}
