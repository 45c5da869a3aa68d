# Selection from a table in a database: the sample must be the one drawn
# from the collected table in key order, with every column, and a bad
# table or key a classed error that leaves the generator alone.

has_db <- function() {
  all(vapply(c("DBI", "dbplyr", "dplyr", "RSQLite"), requireNamespace, NA, quietly = TRUE))
}

# A frame with what makes key order and types matter: keys given out of
# order, text keys whose order differs between locales and by case, wide
# text columns, a few very large units, empty text, missing text.
db_frame <- function(N = 300, seed = 11) {
  old <- if (exists(".Random.seed", globalenv())) .Random.seed
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  id <- sample(N) * 7L
  df <- data.frame(
    id = id,
    code = paste0(sample(c("a", "B", "b", "_z", "Z", "\u00e9"), N, TRUE), sprintf("%04d", id)),
    region = sample(c("north", "south", "West"), N, TRUE),
    size_class = sample(c("small", "large"), N, TRUE),
    employees = c(round(stats::rlnorm(N - 3, 2, 1)) + 1, 4000, 9000, 0),
    turnover = stats::rgamma(N, 2, 0.01),
    note = sample(c("", "x", NA, strrep("long text ", 5)), N, TRUE),
    stringsAsFactors = FALSE
  )
  df$dkey <- df$id + 0.5
  df
}

# An in-memory SQLite table of df; the caller disconnects.
sqlite_table <- function(df, name = "register") {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, name, df)
  list(con = con, tbl = dplyr::tbl(con, name))
}

# Evaluates code with the package's internal function name replaced by f.
with_internal <- function(name, f, code) {
  ns <- asNamespace("tovrek")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, f, envir = ns)
  on.exit({
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  })
  code
}

pg_connect <- function() {
  # Loading it may warn that the time zone is unknown.
  if (!has_db() || !suppressWarnings(requireNamespace("RPostgres", quietly = TRUE)))
    skip("RPostgres, DBI or dbplyr is not installed")
  host <- Sys.getenv("TOVREK_PG_HOST")
  if (!nzchar(host))
    skip("no PostgreSQL server: set TOVREK_PG_HOST, TOVREK_PG_PORT, TOVREK_PG_USER, TOVREK_PG_DBNAME (tools/postgres.sh starts one)")
  con <- tryCatch(
    suppressWarnings(DBI::dbConnect(
      RPostgres::Postgres(), host = host,
      port = as.integer(Sys.getenv("TOVREK_PG_PORT", "5432")),
      user = Sys.getenv("TOVREK_PG_USER", "postgres"),
      password = Sys.getenv("TOVREK_PG_PASSWORD"),
      dbname = Sys.getenv("TOVREK_PG_DBNAME", "postgres"))),
    error = function(e) {
      msg <- paste("cannot reach the PostgreSQL server:", conditionMessage(e))
      # CI sets TOVREK_PG_REQUIRED once it has started a server: then no skip.
      if (identical(Sys.getenv("TOVREK_PG_REQUIRED"), "1")) stop(msg, call. = FALSE)
      skip(msg)
    })
  con
}

# The sample from the collected table sorted by key, as R sorts it.
reference_sample <- function(tbl, key, ...) {
  full <- dplyr::collect(tbl)
  full <- full[order(full[[key]], method = "radix"), , drop = FALSE]
  select_sample(full, ...)
}

# Calls of select_sample(table, ...) covering every kind of argument that
# names columns, and what the draw can give: certainty units, a measure of
# 0, strata crossed by a formula, a size of 0 and a stratum taken whole.
db_cases <- list(
  srs_int_key = list(key = "id", args = list(size = 25)),
  pps_text_key = list(key = "code", args = list(size = 30, prob = "employees")),
  pps_double_key = list(key = "dkey", args = list(size = 30, prob = ~ sqrt(employees))),
  strata = list(key = "id", args = list(size = c(north = 6, south = 5, West = 4),
                                        prob = ~ employees, strata = "region")),
  crossed = list(key = "code", args = list(
    size = data.frame(s = c("north:large", "north:small", "south:large", "south:small",
                            "West:large", "West:small"), n = c(3, 2, 0, 4, 2, 1)),
    prob = "turnover", strata = ~ region + size_class)),
  no_certainty = list(key = "id", args = list(size = 4, prob = "turnover", certainty = FALSE,
                                              method = "conditional")),
  empty = list(key = "id", args = list(size = 0))
)

check_backend <- function(con, df) {
  # Temporary tables of names of their own: a server may hold other tables.
  DBI::dbWriteTable(con, "tt_register", df, temporary = TRUE)
  on.exit(DBI::dbRemoveTable(con, "tt_register"))
  tbl <- dplyr::tbl(con, "tt_register")
  for (nm in names(db_cases)) {
    case <- db_cases[[nm]]
    # Strata of size 0 warn on both paths alike; that warning is tested elsewhere.
    quiet <- function(expr) withCallingHandlers(expr, tovrek_warning_empty_stratum =
                                                  function(w) invokeRestart("muffleWarning"))
    set.seed(42)
    got <- quiet(do.call(select_sample, c(list(tbl), case$args, key = case$key)))
    after <- .Random.seed
    set.seed(42)
    want <- quiet(do.call(reference_sample, c(list(tbl, case$key), case$args)))
    expect_identical(got, want, info = nm)
    expect_identical(after, .Random.seed, info = nm)
    expect_identical(names(got)[seq_along(df)], names(df), info = nm)
  }
  # A lazy query works as a table too.
  q <- dplyr::filter(tbl, region != "West")
  set.seed(3)
  got <- select_sample(q, 10, prob = "employees", key = "code")
  set.seed(3)
  expect_identical(got, reference_sample(q, "code", 10, prob = "employees"))
  # No temporary table is left behind.
  expect_false(any(grepl("^tovrek_keys", DBI::dbListTables(con))))
}

test_that("a sample from an SQLite table is the sample from the collected table in key order", {
  skip_if_not(has_db(), "DBI, dbplyr or RSQLite is not installed")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  check_backend(con, db_frame())
})

test_that("a sample from a PostgreSQL table is the sample from the collected table in key order", {
  con <- pg_connect()
  on.exit(DBI::dbDisconnect(con))
  check_backend(con, db_frame())
})

test_that("key order is R's, whatever the database's collation", {
  skip_if_not(has_db(), "DBI, dbplyr or RSQLite is not installed")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  # NOCASE orders (and compares) "a" beside "A": R's radix order does not.
  DBI::dbExecute(con, "CREATE TABLE r (k TEXT COLLATE NOCASE, x REAL, t TEXT)")
  keys <- c("b", "A", "a", "C", "c", "B", "_", "Z", "z", "y")
  DBI::dbExecute(con, "INSERT INTO r VALUES (?, ?, ?)",
                 params = list(keys, seq_along(keys) + 0, paste0("row", seq_along(keys))))
  tbl <- dplyr::tbl(con, "r")
  for (seed in 1:5) {
    set.seed(seed)
    got <- select_sample(tbl, 4, prob = "x", key = "k")
    set.seed(seed)
    want <- reference_sample(tbl, "k", 4, prob = "x")
    expect_identical(got, want)
    expect_identical(got$t, paste0("row", match(got$k, keys)))
  }
})

test_that("only the draw's columns are read in full, and only the selected rows fetched", {
  skip_if_not(has_db(), "DBI, dbplyr or RSQLite is not installed")
  db <- sqlite_table(db_frame())
  on.exit(DBI::dbDisconnect(db$con))
  seen <- list()
  real_collect <- collect_columns
  real_fetch <- fetch_rows
  s <- with_internal("collect_columns", function(...) {
    r <- real_collect(...)
    seen$read <<- names(r)
    r
  }, with_internal("fetch_rows", function(...) {
    r <- real_fetch(...)
    seen$fetched <<- nrow(r)
    r
  }, select_sample(db$tbl, c(north = 3, south = 2, West = 1), prob = ~ log1p(turnover),
                   strata = "region", key = "code")))
  expect_setequal(seen$read, c("code", "region", "turnover"))
  expect_identical(seen$fetched, 6L)
  expect_identical(nrow(s), 6L)
})

test_that("rows fetched with IN lists in chunks are those of the temporary table", {
  skip_if_not(has_db(), "DBI, dbplyr or RSQLite is not installed")
  db <- sqlite_table(db_frame(2500))
  on.exit(DBI::dbDisconnect(db$con))
  keys <- sort(dplyr::collect(db$tbl)$code)[seq(1, 2500, by = 2)]
  a <- fetch_rows(db$tbl, db$con, "code", keys, NULL)
  b <- fetch_by_in(db$tbl, db$con, "code", keys, NULL, chunk = 300L)
  expect_identical(a[order(a$code), ], b[order(b$code), ])
  expect_identical(nrow(fetch_by_in(db$tbl, db$con, "code", keys[0], NULL)), 0L)
  expect_named(fetch_by_in(db$tbl, db$con, "code", keys[0], NULL), names(db_frame()))
})

test_that("a data frame with a key gives the sample of the same table in a database", {
  skip_if_not(has_db(), "DBI, dbplyr or RSQLite is not installed")
  df <- db_frame()
  db <- sqlite_table(df)
  on.exit(DBI::dbDisconnect(db$con))
  set.seed(9)
  a <- select_sample(df, c(north = 4, south = 4, West = 2), "employees", "region", key = "code")
  set.seed(9)
  b <- select_sample(db$tbl, c(north = 4, south = 4, West = 2), "employees", "region", key = "code")
  cols <- names(df)
  expect_identical(as.data.frame(a)[cols], as.data.frame(b)[cols], ignore_attr = "row.names")
  expect_identical(a$.unit, b$.unit)
  expect_identical(a$.pi, b$.pi)
})

test_that("bad tables and keys are classed errors that name the problem and draw nothing", {
  skip_if_not(has_db(), "DBI, dbplyr or RSQLite is not installed")
  df <- db_frame(50)
  df$dup <- df$id
  df$dup[7] <- df$dup[3]
  df$gap <- df$code
  df$gap[c(5, 9)] <- NA
  db <- sqlite_table(df)
  withdesign <- sqlite_table(transform(df, .weight = 1), "w")
  on.exit({
    DBI::dbDisconnect(db$con)
    DBI::dbDisconnect(withdesign$con)
  })
  tb <- db$tbl
  w <- seq_len(50)
  cases <- list(
    list(quote(select_sample(tb, 5)), "key", "needs key ="),
    list(quote(select_sample(tb, 5, key = c("id", "code"))), "key", "one column"),
    list(quote(select_sample(tb, 5, key = "ID")), "key", "no column \"ID\".*did you mean \"id\""),
    list(quote(select_sample(tb, 5, key = "dup")), "key", "dup.*does not identify"),
    list(quote(select_sample(tb, 5, key = "gap")), "key", "missing for 2 units"),
    list(quote(select_sample(tb, 5, prob = "employes", key = "id")), "column",
         "no column \"employes\" for prob.*did you mean \"employees\""),
    list(quote(select_sample(tb, c(a = 1), strata = "area", key = "id")), "column", "\"area\""),
    list(quote(select_sample(tb, 5, prob = df$employees, key = "id")), "column", "must name a column"),
    list(quote(select_sample(tb, 5, prob = ~ nosuch, key = "id")), "column", "nosuch"),
    list(quote(select_sample(tb, 5, prob = ~ employees * w, key = "id")), "column",
         "\"w\", which is not a column of the table"),
    list(quote(select_sample(tb, 5, prob = "note", key = "id")), "column", "must be numbers"),
    list(quote(select_sample(tb, 500, key = "id")), "size", "larger than its 50"),
    list(quote(select_sample(withdesign$tbl, 5, key = "id")), "column", "already has a column \".weight\""),
    list(quote(select_sample(df, 5, key = "dup")), "key", "does not identify")
  )
  set.seed(1)
  before <- .Random.seed
  for (case in cases) {
    label <- deparse1(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, paste0("tovrek_error_", case[[2]]))
    expect_match(conditionMessage(e), case[[3]], info = label)
    expect_identical(conditionCall(e), case[[1]], info = label)
    expect_identical(.Random.seed, before, info = label)
  }
  # A bad measure in a row reports the unit's key.
  df$employees[df$id == min(df$id)] <- -1
  neg <- sqlite_table(df, "neg")
  on.exit(DBI::dbDisconnect(neg$con), add = TRUE)
  e <- tryCatch(select_sample(neg$tbl, 5, prob = "employees", key = "id"), error = identity)
  expect_s3_class(e, "tovrek_error_column")
  expect_match(conditionMessage(e), paste0("row 1, the unit of id = ", min(df$id)))
})

test_that("a lost connection is a classed error, before or after the draw, and the generator is kept", {
  skip_if_not(has_db(), "DBI, dbplyr or RSQLite is not installed")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, "register", db_frame(40))
  tb <- dplyr::tbl(con, "register")
  set.seed(2)
  before <- .Random.seed
  # Lost between the draw and the fetch of the rows.
  real_fetch <- fetch_rows
  e <- with_internal("fetch_rows", function(frame, con, ...) {
    DBI::dbDisconnect(con)
    real_fetch(frame, con, ...)
  }, tryCatch(select_sample(tb, 5, key = "id"), error = identity))
  expect_s3_class(e, "tovrek_error_connection")
  expect_identical(.Random.seed, before)
  # Lost before the call.
  e <- tryCatch(select_sample(tb, 5, key = "id"), error = identity)
  expect_s3_class(e, "tovrek_error_connection")
  expect_match(conditionMessage(e), "closed or lost")
  expect_identical(.Random.seed, before)
})

test_that("a lost PostgreSQL connection is a classed error", {
  con <- pg_connect()
  DBI::dbWriteTable(con, "tt_lost", db_frame(40), overwrite = TRUE, temporary = TRUE)
  tb <- dplyr::tbl(con, "tt_lost")
  killer <- pg_connect()
  on.exit(DBI::dbDisconnect(killer))
  pid <- DBI::dbGetQuery(con, "SELECT pg_backend_pid() AS p")$p
  DBI::dbGetQuery(killer, paste("SELECT pg_terminate_backend(", pid, ")"))
  set.seed(4)
  before <- .Random.seed
  e <- tryCatch(select_sample(tb, 5, key = "id"), error = identity)
  expect_s3_class(e, "tovrek_error_connection")
  expect_identical(.Random.seed, before)
})

test_that("a bigint key from PostgreSQL is ordered as numbers", {
  con <- pg_connect()
  on.exit(DBI::dbDisconnect(con))
  DBI::dbExecute(con, "CREATE TEMPORARY TABLE tt_big (k bigint, x double precision, t text)")
  k <- c("9007199254740993", "-5", "3", "9007199254740992", "-9007199254740993", "12")
  DBI::dbExecute(con, paste0("INSERT INTO tt_big VALUES ",
                             paste0("(", k, ", ", seq_along(k), ", 't", seq_along(k), "')", collapse = ", ")))
  tb <- dplyr::tbl(con, "tt_big")
  set.seed(8)
  s <- select_sample(tb, 6, key = "k")
  expect_identical(as.character(s$k), k[c(5, 2, 3, 6, 4, 1)])
  expect_identical(s$t, paste0("t", c(5, 2, 3, 6, 4, 1)))
})

test_that("a function of the frame runs on a table with only the columns its arguments name", {
  skip_if_not(has_db(), "DBI, dbplyr or RSQLite is not installed")
  df <- db_frame()
  db <- sqlite_table(df)
  on.exit(DBI::dbDisconnect(db$con))
  # Stands for allocate(): what it is given as its frame.
  by_stratum <- function(frame, n, strata, variable = NULL, prob = NULL, sd = NULL) {
    if (is_db_table(frame)) return(call_on_table(by_stratum, environment(), sys.call()))
    if (!("region" %in% names(frame))) tovrek_error("column", "no region", sys.call())
    list(columns = names(frame), N = tapply(frame[[1]], frame$region, length), n = n, sd = sd)
  }
  got <- by_stratum(db$tbl, 10, "region", variable = ~ log(turnover), sd = c(a = 1))
  expect_identical(got$columns, c("region", "turnover"))
  expect_identical(got$N, tapply(df$region, df$region, length))
  expect_identical(got[c("n", "sd")], list(n = 10, sd = c(a = 1)))
  expect_identical(by_stratum(db$tbl, 3, "region", prob = "employees")$columns,
                   c("region", "employees"))
  e <- tryCatch(by_stratum(db$tbl, 3, "regio"), error = identity)
  expect_s3_class(e, "tovrek_error_column")
  expect_identical(conditionCall(e), quote(by_stratum(db$tbl, 3, "regio")))
  e <- tryCatch(by_stratum(db$tbl, 3, "region", variable = df$turnover), error = identity)
  expect_s3_class(e, "tovrek_error_column")
})
