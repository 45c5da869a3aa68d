# Two-stage selection side by side with the peers, in one process:
# select_within() on a listing of 10^7 units in 10^4 PSUs (500 PSUs drawn
# by size, 10 units in each) against a hand-written split() and
# sample.int(), and sampling::mstage() on the same design (on a smaller
# listing: it loops in R over the whole frame); as_svydesign() + svytotal()
# on the 5,000 units drawn. Run: Rscript bench/bench-twostage.R [lib]
args <- commandArgs(TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(tovrek)
suppressPackageStartupMessages(library(survey))
set.seed(1)
P <- 1e4
M <- rep(1000L, P)
psus <- data.frame(psu = seq_len(P), mos = M * runif(P, 0.5, 1.5))
listing <- data.frame(psu = rep.int(seq_len(P), M))
listing$y <- rgamma(nrow(listing), 2)
cat(sprintf("listing: %s units in %s PSUs\n", format(nrow(listing), big.mark = ","),
            format(P, big.mark = ",")))
s1 <- select_sample(psus, 500, prob = ~ mos)
# The median elapsed time of evaluating expr times times (in the caller).
time <- function(expr, times = 5) {
  e <- substitute(expr)
  env <- parent.frame()
  t <- numeric(times)
  for (i in seq_len(times)) t[i] <- system.time(eval(e, env))[["elapsed"]]
  median(t)
}
hand <- function() {
  rows <- which(listing$psu %in% s1$psu)
  by <- split(rows, listing$psu[rows])
  picked <- unlist(lapply(by, function(r) r[sample.int(length(r), 10L)]), use.names = FALSE)
  listing[picked, , drop = FALSE]
}
t_hand <- time(hand())
t_ours <- time(select_within(s1, listing, by = "psu", size = 10))
s <- select_within(s1, listing, by = "psu", size = 10)
# The same listing in no order: PSU keys matched rather than searched.
shuffled <- listing[sample.int(nrow(listing)), , drop = FALSE]
hand_shuffled <- function() {
  rows <- which(shuffled$psu %in% s1$psu)
  by <- split(rows, shuffled$psu[rows])
  picked <- unlist(lapply(by, function(r) r[sample.int(length(r), 10L)]), use.names = FALSE)
  shuffled[picked, , drop = FALSE]
}
t_hand_sh <- time(hand_shuffled())
t_ours_sh <- time(select_within(s1, shuffled, by = "psu", size = 10))
rm(shuffled)
# sampling::mstage on the same listing and design, once: it subsets the
# whole frame for each PSU in R.
listing$id <- seq_len(nrow(listing))
pik_all <- sampling::inclusionprobabilities(psus$mos, 500)
t_mstage_big <- time(sampling::mstage(listing, stage = list("cluster", "cluster"),
                                      varnames = list("psu", "id"), size = list(500, rep(10, 500)),
                                      method = list("systematic", "srswor"), pik = list(pik_all)), 1)
listing$id <- NULL
t_des <- time({
  des <- as_svydesign(s)
  svytotal(~y, des)
}, 3)
tt <- svytotal(~y, as_svydesign(s))
t_br <- time(svytotal(~y, as_svydesign(s, variance = "brewer")), 3)
# Replicate weights: beyond 2,000 units in a block, the bootstrap of both stages.
t_rep <- time(svytotal(~y, suppressMessages(as_svrepdesign(s, replicates = 500))), 3)
# sampling::mstage on 10^6 units in 10^3 PSUs (50 x 10): it needs every
# unit's row and loops in R.
small_P <- 1e3
small <- data.frame(psu = rep.int(seq_len(small_P), 1000L))
small$id <- seq_len(nrow(small))
small_mos <- runif(small_P, 0.5, 1.5) * 1000
pik1 <- sampling::inclusionprobabilities(small_mos, 50)
t_mstage <- time(sampling::mstage(small, stage = list("cluster", "cluster"),
                                  varnames = list("psu", "id"), size = list(50, rep(10, 50)),
                                  method = list("systematic", "srswor"), pik = list(pik1)), 3)
small_psus <- data.frame(psu = seq_len(small_P), mos = small_mos)
t_small <- time({
  a <- select_sample(small_psus, 50, prob = ~ mos)
  select_within(a, small, by = "psu", size = 10)
}, 3)
# survey's own multistage design on the same 5,000 units: with-replacement
# at stage one unless given joint probabilities, which ppsmat() refuses.
t_svy <- time(svytotal(~y, svydesign(ids = ~psu + .unit, probs = ~.pi_1 + .pi_2,
                                     data = as.data.frame(s))), 3)
res <- data.frame(
  task = c("10^7 units sorted by PSU, 500 PSUs x 10", "10^7 units in no order, 500 PSUs x 10",
           "10^6 units, 50 PSUs x 10 (with the stage-one draw)",
           "5,000 units: design + svytotal(), exact", "5,000 units: design + svytotal(), Brewer",
           "5,000 units: as_svrepdesign(replicates = 500) + svytotal()"),
  tovrek = round(c(t_ours, t_ours_sh, t_small, t_des, t_br, t_rep), 3),
  hand_split = round(c(t_hand, t_hand_sh, NA, NA, NA, NA), 3),
  mstage = round(c(t_mstage_big, NA, t_mstage, NA, NA, NA), 3),
  survey_wr = round(c(NA, NA, NA, t_svy, NA, NA), 3))
print(res, row.names = FALSE)
cat("tovrek: select_within() (row 3: with select_sample()); as_svydesign() + svytotal();\n",
    "hand_split: which(%in%), split(), sample.int(); mstage: sampling::mstage(), systematic pi-ps ",
    "then srswor;\nsurvey_wr: survey::svydesign(ids = ~psu + id, probs = ~.pi_1 + .pi_2) ",
    "(stage one with replacement) + svytotal()\n", sep = "")
cat(sprintf("select_within / hand-written: %.2f sorted, %.2f in no order\n", t_ours / t_hand,
            t_ours_sh / t_hand_sh))
cat(sprintf("total %.0f, SE exact %.1f, Brewer %.1f, survey's with-replacement stage one %.1f\n",
            coef(tt), SE(tt), SE(svytotal(~y, as_svydesign(s, variance = "brewer"))),
            SE(svytotal(~y, svydesign(ids = ~psu + .unit, probs = ~.pi_1 + .pi_2,
                                      data = as.data.frame(s))))))
