# Monte Carlo check of nonresponse with units taken with certainty, on two
# textbook populations: survey's apipop (schools, sizes enroll, take-all
# above 2,500 pupils) and sampling's MU284 (municipalities by their 1975
# population, Stockholm and Goteborg taken with certainty). The certainty
# units always answer (they are followed up); the others answer with a
# probability that depends on their response class only. as_svydesign(
# respondents =, classes =) crosses the classes with certainty, so the
# certainty units keep weight 1; beside it, for contrast, the class
# adjustment that pools certainty and sampled units (weights n_c / m_c over
# the whole class), which weighs the certainty units up. Prints bias, the
# mean estimated variance over the Monte Carlo variance and the coverage of
# 95% intervals. Run from the package root:
#   Rscript bench/coverage-certainty.R [replicates]
# (results of 4,000: bench/results-certainty.md)
suppressPackageStartupMessages({
  library(tovrek)
  library(survey)
})
args <- commandArgs(TRUE)
R <- if (length(args)) as.integer(args[1]) else 2000L

data(api, package = "survey")
api <- apipop[!is.na(apipop$enroll), c("stype", "enroll", "api.stu", "awards")]
api$y <- api$api.stu
data(MU284, package = "sampling")
mu <- MU284
mu$y <- mu$RMT85
mu$side <- ifelse(mu$REG <= 4, "east", "west")
mu$class <- mu$side
api$class <- paste(api$stype, api$awards)
# COVERAGE_VARIANT=awards: apipop's classes across the strata; =full: no
# nonresponse (the design's own coverage); =mu60: 60 of MU284.
variant <- Sys.getenv("COVERAGE_VARIANT", "")
if (variant == "awards") api$class <- api$awards
pops <- list(
  apipop = list(frame = api, size = c(E = 100, H = 100, M = 60), strata = "stype",
                prob = "enroll", take_all = ~ enroll >= 2500,
                respond = c("E No" = 0.6, "E Yes" = 0.85, "H No" = 0.55, "H Yes" = 0.8,
                            "M No" = 0.65, "M Yes" = 0.9, No = 0.6, Yes = 0.85)),
  MU284 = list(frame = mu, size = 40, strata = NULL, prob = "P75", take_all = NULL,
               respond = c(east = 0.7, west = 0.9))
)
if (variant == "mu60") pops$MU284$size <- 60
if (variant == "full") for (k in names(pops)) pops[[k]]$respond[] <- 1

one <- function(i, p) {
  s <- tovrek::select_sample(p$frame, p$size, prob = p$prob, strata = p$strata,
                             take_all = p$take_all)
  s$answered <- s$.certain | stats::runif(nrow(s)) < p$respond[s$class]
  des <- tryCatch(if (all(s$answered)) tovrek::as_svydesign(s) else
    tovrek::as_svydesign(s, respondents = ~answered, classes = ~class),
                  tovrek_error = function(e) NULL)
  if (is.null(des)) return(c(est = NA, se = NA, pooled = NA, certain = NA, share = NA))
  est <- survey::svytotal(~y, des)
  theta <- ave(s$answered, s$class, FUN = mean)
  c(est = coef(est)[["y"]], se = survey::SE(est)[[1]],
    pooled = sum((s$y / (s$.pi * theta))[s$answered]), certain = sum(s$.certain),
    share = sum(s$y[s$.certain]) / sum(p$frame$y))
}

workers <- 2L
rows <- list()
for (name in names(pops)) {
  p <- pops[[name]]
  truth <- sum(p$frame$y)
  set.seed(20270104)
  t0 <- proc.time()[["elapsed"]]
  if (requireNamespace("future.apply", quietly = TRUE)) {
    future::plan(future::multisession, workers = workers)
    res <- future.apply::future_lapply(seq_len(R), one, p = p, future.seed = TRUE)
    future::plan(future::sequential)
  } else {
    res <- lapply(seq_len(R), one, p = p)
  }
  took <- proc.time()[["elapsed"]] - t0
  res <- do.call(rbind, res)
  refused <- sum(is.na(res[, "est"]))
  res <- res[!is.na(res[, "est"]), , drop = FALSE]
  K <- nrow(res)
  est <- res[, "est"]
  se <- res[, "se"]
  cover <- mean(abs(est - truth) <= qnorm(0.975) * se)
  mc_var <- var(est)
  rows[[name]] <- data.frame(
    population = name, samples = K, refused = refused,
    certainty_units = mean(res[, "certain"]),
    certainty_share = mean(res[, "share"]),
    bias = mean(est) / truth - 1, bias_mc_error = sd(est) / sqrt(K) / truth,
    var_ratio = mean(se^2) / mc_var, coverage = cover,
    coverage_mc_error = sqrt(cover * (1 - cover) / K),
    pooled_bias = mean(res[, "pooled"]) / truth - 1,
    seconds = took)
  cat(sprintf("%s: %d samples (%d refused) in %.0f s on %d workers\n", name, K, refused, took,
              workers))
}
tab <- do.call(rbind, rows)
print(format(tab, digits = 3), row.names = FALSE)
