# Selection from a table in a database (a dbplyr lazy table): only the
# columns the draw needs are read, the draw is made in R on those columns in
# key order, and only the selected rows come back, with every column.

is_db_table <- function(x) inherits(x, "tbl_lazy")

# Arguments of select_sample() that can name columns of the frame, as a
# string or a one-sided formula. A string in must_name has to be a column;
# in the others it is read as a column only where the table has one.
# Arguments in per_unit hold one value per unit, which a table can only give
# as a column: a vector of values there has no row order to follow.
table_arguments <- list(
  must_name = c("prob", "strata", "take_all", "variable", "domain"),
  maybe_name = c("rate", "size"),
  per_unit = c("prob", "take_all", "variable", "domain")
)

# Counter for temporary table names: the random generator must not be used.
db_state <- new.env(parent = emptyenv())
db_state$tables <- 0L

# select_sample() on a table. env is the frame of the select_sample() call:
# every argument the user gave is passed on to the draw as given, with the
# collected columns as the frame.
select_from_table <- function(env, call) {
  frame <- get("frame", envir = env)
  key <- get("key", envir = env)
  if (is.data.frame(frame)) return(select_in_key_order(frame, key, env, call))
  if (!is_db_table(frame))
    tovrek_error("frame", paste0("frame must be a data frame (a tibble works too) or a table ",
                                 "in a database (dplyr::tbl()), not ", describe(frame)), call)
  need_db_packages(call)
  con <- table_connection(frame, call)
  names_all <- db_call(colnames(frame), con, "read the table's columns", call)
  validate_key(key, names_all, call)
  validate_free_columns(names_all, design_columns, "the table", call)

  args <- given_arguments(env, select_sample)
  cols <- table_columns_needed(args, names_all, call)
  tick <- progress_steps(3, "sample from a table in a database")
  narrow <- keep_seed(collect_columns(frame, con, unique(c(key, cols)), key, call))
  tick(message = sprintf("read %d columns of %s rows", ncol(narrow),
                         format(nrow(narrow), big.mark = ",")))

  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  out <- tryCatch(do.call(select_sample, c(list(frame = narrow), args)),
                  tovrek_error = function(e) {
                    e$call <- call
                    if (!is.null(e$row) && length(e$row) == 1 && !is.na(e$row)) {
                      e$key <- narrow[[key]][e$row]
                      e$message <- paste0(e$message, ", the unit of ", key, " = ",
                                          format(e$key), " in key order")
                    }
                    stop(e)
                  })
  # From here on the generator has moved: a failure or an interrupt puts it
  # back.
  tick(message = "drawn")
  done <- FALSE
  on.exit(if (!done) restore_seed(seed))
  res <- attach_rows(out, narrow, frame, con, key, names_all, call)
  done <- TRUE
  tick(message = "fetched the selected rows")
  res
}

# A data frame with a key: drawn in key order, as the same table in a
# database would be.
select_in_key_order <- function(frame, key, env, call) {
  validate_key(key, names(frame), call)
  ord <- checked_key_values(frame[[key]], key, call)
  if (!identical(ord, seq_along(ord))) frame <- frame[ord, , drop = FALSE]
  tryCatch(do.call(select_sample, c(list(frame = frame), given_arguments(env, select_sample))),
           tovrek_error = function(e) {
             e$call <- call
             stop(e)
           })
}

# Evaluates expr with the generator kept as it was: some drivers draw
# random numbers of their own (RSQLite does, to write a temporary table),
# which would change the draws that follow.
keep_seed <- function(expr) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(restore_seed(seed))
  expr
}

# fun (allocate(), say) on a table whose row order does not matter: the
# columns its arguments name are read and fun called on them as its frame.
# For a function whose first argument is frame, at its top:
#   if (is_db_table(frame)) return(call_on_table(fun, environment(), sys.call()))
call_on_table <- function(fun, env, call) {
  frame <- get("frame", envir = env)
  need_db_packages(call)
  con <- table_connection(frame, call)
  names_all <- db_call(colnames(frame), con, "read the table's columns", call)
  args <- given_arguments(env, fun)
  cols <- table_columns_needed(args, names_all, call)
  # With no column named, one column still gives the number of rows.
  if (!length(cols)) cols <- names_all[1]
  cols <- intersect(names_all, cols)
  narrow <- keep_seed(db_call(dplyr::collect(dplyr::select(frame, dplyr::all_of(cols))), con,
                              paste0("read the columns ", paste0("\"", cols, "\"", collapse = ", ")),
                              call))
  tryCatch(do.call(fun, c(list(frame = narrow), args)),
           tovrek_error = function(e) {
             e$call <- call
             stop(e)
           })
}

restore_seed <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else assign(".Random.seed", seed, envir = globalenv())
}

need_db_packages <- function(call) {
  for (p in c("DBI", "dbplyr"))
    if (!requireNamespace(p, quietly = TRUE))
      tovrek_error("package", paste0("a table in a database needs the package ", p,
                                   ": install it, or collect the table first"), call)
}

table_connection <- function(frame, call) {
  con <- tryCatch(dbplyr::remote_con(frame), error = function(e) NULL)
  if (!inherits(con, "DBIConnection"))
    tovrek_error("frame", "frame is a lazy table without a database connection", call)
  if (!DBI::dbIsValid(con))
    tovrek_error("connection", "the connection to the table's database is closed or lost: connect again and make the table anew with dplyr::tbl()", call)
  con
}

# Runs expr against the database; a failure becomes a classed error that
# says whether the connection was lost or the database refused.
db_call <- function(expr, con, what, call) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "tovrek_error")) stop(e)
    alive <- tryCatch(DBI::dbIsValid(con) && {
      DBI::dbGetQuery(con, "SELECT 1")
      TRUE
    }, error = function(e2) FALSE)
    # A driver may reconnect by itself (libpq does), so the words count too.
    lost <- !alive || grepl(paste0("server closed the connection|terminating connection|",
                                   "connection (was |is )?(lost|closed|reset|broken)|",
                                   "no connection|could not connect|invalid connection"),
                            conditionMessage(e), ignore.case = TRUE)
    if (lost)
      tovrek_error("connection", paste0("lost the connection to the database while trying to ",
                                        what, ": ", conditionMessage(e)), call)
    tovrek_error("database", paste0("the database could not ", what, ": ",
                                    conditionMessage(e)), call)
  })
}

validate_key <- function(key, names_all, call) {
  if (is.null(key))
    tovrek_error("key", paste0("a table in a database needs key = the name of a column that ",
                               "identifies its units, so that they are taken in a reproducible order"),
                 call)
  if (!is.character(key) || length(key) != 1 || is.na(key) || !nzchar(key))
    tovrek_error("key", paste0("key must be the name of one column, not ", describe(key)), call)
  if (!(key %in% names_all))
    tovrek_error("key", paste0("the table has no column \"", key, "\" for the key",
                               near_name(key, names_all)), call, column = key)
}

near_name <- function(name, names_all) {
  # agrep finds the name within longer ones, so that a short name (two or
  # three letters) is compared whole: one letter apart at most.
  near <- if (nchar(name) >= 4)
    agrep(name, names_all, max.distance = 0.2, ignore.case = TRUE, value = TRUE, fixed = TRUE)
  else names_all[drop(utils::adist(name, names_all, ignore.case = TRUE)) <=
                   (nchar(name) > 1)]
  # Two neighbouring letters swapped ("sytpe" for "stype") are one slip,
  # two edits for agrep.
  if (!length(near)) near <- names_all[vapply(names_all, swapped_letters, NA, tolower(name))]
  if (length(near)) paste0("; did you mean \"", near[1], "\"?") else ""
}

swapped_letters <- function(x, y) {
  x <- strsplit(tolower(x), "")[[1]]
  y <- strsplit(y, "")[[1]]
  if (length(x) != length(y) || length(x) < 2) return(FALSE)
  d <- which(x != y)
  length(d) == 2 && d[2] == d[1] + 1 && x[d[1]] == y[d[2]] && x[d[2]] == y[d[1]]
}

# The arguments given in the call of fun, evaluated, except frame and key.
given_arguments <- function(env, fun) {
  f <- names(formals(fun))
  f <- setdiff(f, c("frame", "key"))
  dots <- "..." %in% f
  f <- setdiff(f, "...")
  given <- f[!vapply(f, function(a) eval(call("missing", as.name(a)), env), NA)]
  args <- mget(given, envir = env)
  if (dots) args <- c(args, eval(quote(list(...)), env))
  args
}

# The columns of the table that the arguments name.
table_columns_needed <- function(args, names_all, call) {
  cols <- character()
  for (a in intersect(names(args), unlist(table_arguments, use.names = FALSE))) {
    v <- args[[a]]
    if (inherits(v, "formula")) {
      vars <- all.vars(v)
      cols <- c(cols, intersect(vars, names_all))
      # A vector of the formula's environment would be read in key order.
      env <- environment(v)
      if (is.null(env)) env <- emptyenv()
      for (w in setdiff(vars, names_all)) {
        val <- get0(w, envir = env)
        if (!is.null(val) && !is.function(val) && length(val) > 1)
          tovrek_error("column", paste0(a, " = ", deparse1(v), " uses \"", w, "\", which is not a ",
                                        "column of the table but a vector of ", length(val),
                                        " values: the rows of a table have no order for them to follow"),
                       call, column = w)
      }
    } else if (is.character(v) && is.null(dim(v)) && length(v) >= 1 && !anyNA(v)) {
      absent <- setdiff(v, names_all)
      if (a %in% table_arguments$must_name && length(absent))
        tovrek_error("column", paste0("the table has no column \"", absent[1], "\" for ", a,
                                      near_name(absent[1], names_all)), call, column = absent[1])
      cols <- c(cols, intersect(v, names_all))
    } else if (a %in% table_arguments$per_unit && length(v) > 1) {
      tovrek_error("column", paste0("with a table in a database, ", a, " must name a column of ",
                                    "the table (a string or a one-sided formula), not ", describe(v),
                                    ": the rows of a table have no order for the values to follow"),
                   call, column = a)
    }
  }
  unique(cols)
}

# The columns cols of the table, as a tibble in key order (as R sorts the key,
# method = "radix": the same in every locale and whatever the database's
# collation), with the key checked.
collect_columns <- function(frame, con, cols, key, call) {
  cols <- intersect(colnames(frame), cols)
  narrow <- db_call(dplyr::collect(dplyr::select(frame, dplyr::all_of(cols))), con,
                    paste0("read the columns ", paste0("\"", cols, "\"", collapse = ", ")), call)
  ord <- checked_key_values(narrow[[key]], key, call)
  if (!identical(ord, seq_along(ord))) narrow <- narrow[ord, , drop = FALSE]
  narrow
}

# Checks that k can serve as key: numbers or text, none missing, none
# repeated. Returns the key order.
checked_key_values <- function(k, key, call) {
  if (!is.atomic(k) || !is.null(dim(k)) || is.list(k))
    tovrek_error("key", paste0("key \"", key, "\" must be a column of numbers or text, not ",
                               describe(k)), call, column = key)
  if (anyNA(k)) {
    nmiss <- sum(is.na(k))
    tovrek_error("key", paste0("key \"", key, "\" is missing for ", nmiss, " unit",
                               if (nmiss > 1) "s", "; every unit needs a key"),
                 call, column = key)
  }
  ord <- key_order(k)
  k <- k[ord]
  dup <- which(k[-1L] == k[-length(k)])
  if (length(dup))
    tovrek_error("key", paste0("key \"", key, "\" does not identify the units: ", format(k[dup[1]]),
                               " is the key of more than one row",
                               if (length(dup) > 1) paste0(" (and ", length(dup) - 1, " more repeats)")),
                 call, column = key, value = k[dup[1]])
  ord
}

# Key order as R sorts: radix, so independent of the locale. A 64-bit
# integer key (bigint) is ordered by its own method.
key_order <- function(k) {
  if (inherits(k, "integer64") && requireNamespace("bit64", quietly = TRUE))
    return(bit64::order(k))
  order(k, method = "radix")
}

# The sample with every column of the table: the selected rows are fetched
# by key, put in the sample's order, and the design columns and attributes
# of the draw's result put back on.
attach_rows <- function(out, narrow, frame, con, key, names_all, call) {
  if (!is.data.frame(out) && is.list(out))
    return(lapply(out, attach_rows, narrow, frame, con, key, names_all, call))
  units <- out[[".unit"]]
  if (!is.data.frame(out) || is.null(units))
    tovrek_error("argument", "this kind of result cannot be drawn from a table in a database; collect the table first", call)
  rows <- rows_of_keys(frame, con, key, narrow[[key]][units], names_all, call)
  # The columns the draw read are taken from what it read, the rest as fetched.
  for (nm in names(narrow)) rows[[nm]] <- out[[nm]]
  for (nm in setdiff(names(out), names(narrow))) rows[[nm]] <- out[[nm]]
  extra <- attributes(out)
  for (nm in setdiff(names(extra), c("names", "row.names", "class")))
    attr(rows, nm) <- extra[[nm]]
  class(rows) <- class(out)
  rows
}

# The rows of the table of the keys keys, one per key in their order, with
# the table's columns in its order. A key no longer in the table means the
# table changed since the draw read it.
rows_of_keys <- function(frame, con, key, keys, names_all, call) {
  rows <- keep_seed(fetch_rows(frame, con, key, unique(keys), call))
  pos <- match(keys, rows[[key]])
  if (anyNA(pos))
    tovrek_error("database", paste0("the table changed while the sample was drawn: no row of ",
                                    key, " = ", format(keys[which(is.na(pos))[1]]), " any more"), call)
  rows[pos, intersect(names_all, names(rows)), drop = FALSE]
}

# The rows of the table whose key is in keys, every column. Through a
# temporary table of the keys and a join; where the database allows no
# temporary table, through WHERE key IN (...) in chunks.
fetch_rows <- function(frame, con, key, keys, call) {
  ids <- stats::setNames(data.frame(keys, stringsAsFactors = FALSE), key)
  sel <- key_table(con, ids, "keys")
  if (is.null(sel)) return(fetch_by_in(frame, con, key, keys, call))
  on.exit(drop_key_table(con, sel), add = TRUE)
  db_call(dplyr::collect(dplyr::inner_join(frame, sel, by = key)), con,
          "fetch the selected rows", call)
}

# The data frame ids as a temporary table of the database, named
# tovrek_<what>_<process>_<count>; NULL where the database allows none.
key_table <- function(con, ids, what) {
  db_state$tables <- db_state$tables + 1L
  name <- sprintf("tovrek_%s_%d_%d", what, Sys.getpid(), db_state$tables)
  # copy_to() knows each backend's way of naming a temporary table.
  tryCatch(dplyr::copy_to(con, ids, name = name, temporary = TRUE, analyze = FALSE),
           error = function(e) NULL)
}

# A table of key_table() removed, quietly: it is temporary in any case.
drop_key_table <- function(con, sel) {
  tryCatch(DBI::dbRemoveTable(con, dbplyr::remote_name(sel)), error = function(e) NULL)
}

# Chunks of 1,000 keys: Oracle refuses an IN list of more than 1,000
# values, and a statement of 1,000 quoted keys stays far below the other
# backends' limits on its length.
# cols: the columns to read, NULL for all; what: the step, for a refusal.
fetch_by_in <- function(frame, con, key, keys, call, chunk = 1000L, cols = NULL,
                        what = "fetch the selected rows") {
  qkey <- DBI::dbQuoteIdentifier(con, key)
  if (!is.null(cols)) frame <- dplyr::select(frame, dplyr::all_of(cols))
  parts <- lapply(split(keys, ceiling(seq_along(keys) / chunk)), function(ch) {
    cond <- paste0(qkey, " IN (", paste(DBI::dbQuoteLiteral(con, ch), collapse = ", "), ")")
    db_call(dplyr::collect(dplyr::filter(frame, dplyr::sql(cond))), con, what, call)
  })
  if (!length(parts))
    return(db_call(dplyr::collect(utils::head(frame, 0L)), con, what, call))
  do.call(rbind, unname(parts))
}
