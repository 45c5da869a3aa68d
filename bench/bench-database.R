# Peak memory and time of a stratified pi-ps sample drawn from a table in a
# database, against reading the whole table into R first. The table has
# 10^6 units and a dozen text columns; each case runs in a fresh Rscript
# process and reports its peak resident memory (VmHWM), and the samples of
# the two cases must be identical.
#   Rscript bench/bench-database.R [rows]
# With TOVREK_PG_HOST (and _PORT, _USER, _DBNAME, as tools/postgres.sh
# prints them) set, the same is measured on PostgreSQL.
# RPostgres asks for the time zone when it loads; without one it asks the system.
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
args <- commandArgs(TRUE)
N <- if (length(args)) as.integer(args[1]) else 1000000L
lib <- Sys.getenv("TOVREK_LIB")
rscript <- file.path(R.home("bin"), "Rscript")
work <- tempfile("bench-db")
dir.create(work)

# One case in a new process: connect, draw, save the sample, report the
# seconds and the peak memory.
case_code <- function(backend, how, key, out) {
  sprintf('
    if (nzchar("%s")) .libPaths(c("%s", .libPaths()))
    suppressWarnings(suppressMessages({library(tovrek); library(DBI)}))
    con <- if ("%s" == "sqlite") dbConnect(RSQLite::SQLite(), "%s") else
      suppressWarnings(dbConnect(RPostgres::Postgres(), host = Sys.getenv("TOVREK_PG_HOST"),
        port = as.integer(Sys.getenv("TOVREK_PG_PORT")), user = Sys.getenv("TOVREK_PG_USER"),
        dbname = Sys.getenv("TOVREK_PG_DBNAME")))
    tb <- dplyr::tbl(con, "register")
    sizes <- setNames(rep(100, 10), paste0("r", 0:9))
    t0 <- proc.time()[["elapsed"]]
    set.seed(2026)
    s <- if ("%s" == "table") {
      select_sample(tb, sizes, prob = "employees", strata = "region", key = "%s")
    } else {
      full <- dplyr::collect(tb)
      full <- full[order(full[["%s"]], method = "radix"), ]
      select_sample(full, sizes, prob = "employees", strata = "region")
    }
    took <- proc.time()[["elapsed"]] - t0
    saveRDS(s, "%s")
    hwm <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    cat(took, as.numeric(gsub("[^0-9]", "", hwm)) / 1024, "\\n")
  ', lib, lib, backend, file.path(work, "register.sqlite"), how, key, key, out)
}

run_case <- function(backend, how, key) {
  out <- file.path(work, paste0(backend, "-", how, ".rds"))
  file <- tempfile(fileext = ".R")
  writeLines(case_code(backend, how, key, out), file)
  res <- system2(rscript, c("--vanilla", file), stdout = TRUE)
  v <- as.numeric(strsplit(trimws(tail(res, 1)), " +")[[1]])
  list(seconds = v[1], peak_mb = v[2], sample = readRDS(out))
}

# A dozen text columns of 16 random characters each, a size measure, ten
# strata; an integer key and a text key (t01, distinct).
text_cols <- sprintf("t%02d", 1:12)
make_sqlite <- function() {
  con <- DBI::dbConnect(RSQLite::SQLite(), file.path(work, "register.sqlite"))
  on.exit(DBI::dbDisconnect(con))
  DBI::dbExecute(con, sprintf("CREATE TABLE register (id INTEGER PRIMARY KEY, region TEXT,
    employees INTEGER, %s)", paste(text_cols, "TEXT", collapse = ", ")))
  DBI::dbExecute(con, sprintf("
    WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < %d)
    INSERT INTO register SELECT (i * 7919) %% %d + 1, 'r' || (i %% 10),
      1 + abs(random()) %% 1000, %s FROM c", N, N,
    paste(rep("hex(randomblob(8))", 12), collapse = ", ")))
}
make_postgres <- function() {
  con <- suppressWarnings(DBI::dbConnect(RPostgres::Postgres(), host = Sys.getenv("TOVREK_PG_HOST"),
                         port = as.integer(Sys.getenv("TOVREK_PG_PORT")),
                         user = Sys.getenv("TOVREK_PG_USER"), dbname = Sys.getenv("TOVREK_PG_DBNAME")))
  on.exit(DBI::dbDisconnect(con))
  DBI::dbExecute(con, "DROP TABLE IF EXISTS register")
  DBI::dbExecute(con, sprintf("CREATE TABLE register (id integer PRIMARY KEY, region text,
    employees integer, %s)", paste(text_cols, "text", collapse = ", ")))
  DBI::dbExecute(con, sprintf("
    INSERT INTO register SELECT (i::bigint * 7919) %% %d + 1, 'r' || (i %% 10),
      1 + floor(random() * 1000)::int, %s FROM generate_series(1, %d) AS i", N,
    paste(rep("substr(md5(random()::text), 1, 16)", 12), collapse = ", "), N))
}

backends <- "sqlite"
if (nzchar(Sys.getenv("TOVREK_PG_HOST"))) backends <- c(backends, "postgres")
cat(sprintf("%s units, %d text columns of 16 characters; 1,000 units in 10 strata, pi-ps\n\n",
            format(N, big.mark = ","), length(text_cols)))
rows <- list()
for (b in backends) {
  if (b == "sqlite") make_sqlite() else make_postgres()
  for (key in c("id", "t01")) {
    full <- run_case(b, "collect", key)
    tab <- run_case(b, "table", key)
    rows[[paste(b, key)]] <- data.frame(
      database = b, key = if (key == "id") "integer" else "text",
      collect_s = round(full$seconds, 2), table_s = round(tab$seconds, 2),
      collect_peak_mb = round(full$peak_mb), table_peak_mb = round(tab$peak_mb),
      ratio = round(tab$peak_mb / full$peak_mb, 3),
      identical = identical(full$sample, tab$sample))
  }
}
options(width = 120)
print(do.call(rbind, rows), row.names = FALSE)
if ("postgres" %in% backends) local({
  con <- suppressWarnings(DBI::dbConnect(RPostgres::Postgres(), host = Sys.getenv("TOVREK_PG_HOST"),
                         port = as.integer(Sys.getenv("TOVREK_PG_PORT")),
                         user = Sys.getenv("TOVREK_PG_USER"), dbname = Sys.getenv("TOVREK_PG_DBNAME")))
  DBI::dbExecute(con, "DROP TABLE IF EXISTS register")
  DBI::dbDisconnect(con)
})
unlink(work, recursive = TRUE)
