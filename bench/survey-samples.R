# The samples the survey benchmarks share (bench-survey.R, bench-svrep.R), and
# the process's memory figures they read.

# A figure of /proc/self/status in MB: VmRSS now, VmHWM the peak.
status_mb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[startsWith(s, field)])) / 1024
}

# "strata": a frame of 10^6 units in 10 strata, 1,000 drawn from each;
# otherwise one stratum of 10^5 units with n drawn. Log-normal sizes, y
# roughly proportional to them.
survey_sample <- function(case, n = NULL) {
  set.seed(20261225)
  if (case == "strata") {
    N <- 1e6
    frame <- data.frame(st = rep(sprintf("s%02d", 1:10), each = N / 10), x = rlnorm(N))
    size <- setNames(rep(1000, 10), sprintf("s%02d", 1:10))
    frame$y <- frame$x * rgamma(N, 5, 1)
    return(select_sample(frame, size, prob = ~x, strata = ~st))
  }
  N <- 1e5
  frame <- data.frame(x = rlnorm(N, 0, 0.7))
  frame$y <- frame$x * rgamma(N, 5, 1)
  select_sample(frame, n, prob = ~x)
}
