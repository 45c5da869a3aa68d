# Draws many Sampford samples and plots each unit's inclusion frequency
# against its inclusion probability: the points should sit on the diagonal.
# Run from the package root after installing the package:
#   Rscript bench/accuracy.R
library(tovrek)
set.seed(7)
x <- c(rexp(40), 0, 0)
size <- 8
pik <- inclusion_probabilities(x, size)
reps <- 1e5
counts <- tabulate(unlist(lapply(seq_len(reps), function(r) draw_sample(size = size, prob = x))),
                   length(x))
freq <- counts / reps
se <- sqrt(pik * (1 - pik) / reps)
png("bench/inclusion.png", width = 640, height = 600, res = 110)
plot(pik, freq, pch = 19, col = "steelblue", xlab = expression(pi[i] == size %.% p[i]),
     ylab = "inclusion frequency over 100,000 draws",
     main = "Sampford draws: frequency vs. probability", cex.main = 1)
on <- pik > 0   # zero units have no spread to show
arrows(pik[on], (freq - 2 * se)[on], pik[on], (freq + 2 * se)[on], angle = 90, code = 3, length = 0.02,
       col = "steelblue")
abline(0, 1, col = "firebrick")
legend("topleft", c("unit (with 2 standard errors)", "diagonal"), pch = c(19, NA),
       lty = c(NA, 1), col = c("steelblue", "firebrick"), bty = "n")
invisible(dev.off())
z <- (freq - pik) / pmax(se, 1e-12)
cat(sprintf("largest |z| over %d units with pi > 0: %.2f; units of measure 0 drawn: %d\n",
            sum(pik > 0), max(abs(z[pik > 0])), sum(counts[pik == 0])))
