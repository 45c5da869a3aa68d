# The README's picture: the sample of its first example, drawn by plot().
#   Rscript bench/readme-figure.R   (from a checkout, the package installed)
library(tovrek)
data(api, package = "survey")
frame <- apipop[!is.na(apipop$enroll), ]
a <- allocate(frame, 300, "stype", method = "neyman", variable = ~ api99, prob = "enroll")
set.seed(2027)
s <- select_sample(frame, a, prob = "enroll", strata = "stype",
                   take_all = ~ enroll >= 3500)
png("man/figures/README-sample.png", width = 800, height = 500, res = 110)
plot(s)
invisible(dev.off())
