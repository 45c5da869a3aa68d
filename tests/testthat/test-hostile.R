# Every kind of R value in every argument place: a valid sample or an R
# error, never a crash; the caller's objects and, after an error, the
# generator state stay as they were.

hostile_values <- function() {
  list(
    NULL, NA, NA_integer_, NA_real_, NA_character_, NaN, Inf, -Inf, -0, 0,
    2^31, -1, 3, 5L, 6.9, TRUE, "4", "abc", 1i, as.raw(5),
    factor(c("b", "a", "c", "a", "b")), list(), list(1, 2, 3, 4, 5),
    list(1, "a", NULL, 4, 5), pairlist(1, 2, 3, 4, 5), function(x) x,
    new.env(), quote(x + 1), as.name("n"),
    matrix(1:6, 2), data.frame(a = 1:5), data.frame(a = 1:5, b = 5:1),
    1:5, seq(0.5, by = 1, length.out = 5), c(a = 1, b = 2, c = 0, d = 4, e = 5),
    structure(c(2, 1, 1, 3, 2), class = "weights"),
    c(1, 2, NA, 4, 5), c(0, 0, 0, 0, 1), c(-1, 2, 3, 4, 5),
    rep(.Machine$double.xmax, 5), c(1e-300, 1, 1, 1, 1)
  )
}

# Makes one call; returns "sample", "error", or what went wrong.
check_call <- function(n, size, prob) {
  saved <- lapply(list(n, size, prob), serialize, connection = NULL)
  set.seed(31)
  state <- .Random.seed
  result <- tryCatch(suppressWarnings(.External("tovdraw", n, size, prob,
                                                PACKAGE = "tovrek")),
                     error = function(e) e)
  what <- paste(deparse(list(n, size, prob), nlines = 3), collapse = " ")
  if (!identical(lapply(list(n, size, prob), serialize, connection = NULL), saved))
    return(paste("argument changed:", what))
  if (inherits(result, "error")) {
    if (!identical(.Random.seed, state)) return(paste("state changed:", what))
    return("error")
  }
  nn <- suppressWarnings(as.integer(if (is.atomic(n)) n[1] else NA))
  ok <- is.integer(result) && !anyDuplicated(result) &&
    all(result >= 1 & result <= nn)
  if (ok && !is.null(prob)) {
    w <- suppressWarnings(as.double(unlist(prob)))
    ok <- all(w[result] > 0)
  }
  if (!ok) return(paste("bad sample", deparse(result), "from", what))
  "sample"
}

problems <- function(outcomes) outcomes[!outcomes %in% c("sample", "error")]

test_that("hostile values in each argument place are refused or drawn from", {
  outcomes <- character()
  for (v in hostile_values()) {
    outcomes <- c(outcomes, check_call(v, 2, c(1, 2, 3, 4, 5)),
                  check_call(5, v, c(1, 2, 3, 4, 5)), check_call(5, 2, v),
                  check_call(5, v, NULL))
  }
  expect_identical(problems(outcomes), character())
  expect_true(all(c("sample", "error") %in% outcomes))
})

test_that("hostile values in all places at once never crash", {
  values <- hostile_values()
  sizes <- list(NULL, NA, 0, 1, 2, "2", -1, 2^31, list(), 1:5, TRUE)
  probs <- values[c(1, 3, 18, 22, 23, 27, 30, 33, 34, 35, 36, 40)]
  outcomes <- character()
  for (n in values) for (size in sizes) for (prob in probs)
    outcomes <- c(outcomes, check_call(n, size, prob))
  expect_identical(problems(outcomes), character())
  expect_true(all(c("sample", "error") %in% outcomes))
})

test_that("every path gives the same result under gctorture", {
  calls <- list(
    list(10, 4, NULL), list(1e6, 3, NULL), list(5, 2, c(1, 2, 3, 4, 5)),
    list(4, 1, c("1", "2", "3", "4")), list(4, 2, list(1, 2, 3, 4)),
    list(4, 2, c(TRUE, TRUE, FALSE, TRUE)), list(3000, 3, seq(1, 2, length.out = 3000)),
    list(3000, 3, c(seq(1, 2, length.out = 1500), rep(50, 1500))),
    list(2, 1, c(1, NA)), list(3, 1, 1:2)
  )
  # Torture only the call itself: every allocation it makes runs a full
  # collection, so an unprotected object would be lost.
  run <- function(cl, torture) {
    set.seed(41)
    tryCatch({
      gctorture(torture)
      r <- .External("tovdraw", cl[[1]], cl[[2]], cl[[3]], PACKAGE = "tovrek")
      gctorture(FALSE)
      r
    }, error = function(e) {
      gctorture(FALSE)
      conditionMessage(e)
    })
  }
  plain <- lapply(calls, run, torture = FALSE)
  tortured <- lapply(calls, run, torture = TRUE)
  expect_identical(tortured, plain)
})
