library(testthat)
library(tovrek)

test_check("tovrek")
