test_that("the citation is well formed", {
  expect_silent(cit <- citation("tovrek"))
  expect_match(format(cit, style = "text"), "tovrek developers \\(\\d{4}\\)")
})
