test_that("the citation is well formed", {
  expect_silent(cit <- citation("tovrek"))
  expect_match(format(cit, style = "text"), "tovrek developers \\(\\d{4}\\)")
})

test_that("?tovrek lists every exported function, and NEWS heads with this version", {
  rd <- tools::Rd_db("tovrek")[["tovrek-package.Rd"]]
  text <- paste(utils::capture.output(tools::Rd2txt(rd)), collapse = "\n")
  for (f in getNamespaceExports("tovrek")) expect_match(text, f, fixed = TRUE, info = f)
  news <- system.file("NEWS.md", package = "tovrek")
  skip_if(!nzchar(news))
  head <- grep("^# ", readLines(news), value = TRUE)[1]
  expect_identical(head, paste("# tovrek", as.character(utils::packageVersion("tovrek"))))
})
