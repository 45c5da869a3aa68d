# Builds the pkgdown site of the package from a clean copy of the checkout
# into a temporary folder, checks that every picture its pages show exists,
# and has headless Chromium render the home page and one article: each
# screenshot must not be blank.
#   Rscript .ci/check-site.R [SITE_DIR]
# The package must be installed (the site runs its examples and vignettes).
args <- commandArgs(TRUE)
work <- if (length(args)) args[1] else tempfile("site")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
src <- file.path(work, "src")
site <- file.path(work, "site")
dir.create(src)

# A clean checkout: the committed files only.
status <- system(sprintf("git archive HEAD | tar -x -C %s", shQuote(src)))
if (status != 0) stop("could not copy the checkout")
# A help page the reference index does not list stops pkgdown: list it in a
# last section of the copy's index, and say so, so that a function merged
# without its line in _pkgdown.yml still gets a site.
config <- yaml::read_yaml(file.path(src, "_pkgdown.yml"))
listed <- unlist(lapply(config$reference, `[[`, "contents"))
rd <- list.files(file.path(src, "man"), "\\.Rd$", full.names = TRUE)
public <- rd[!vapply(rd, function(f) any(grepl("\\\\keyword\\{internal\\}", readLines(f))), NA)]
names <- sub("\\.Rd$", "", basename(public))
topic <- vapply(public, function(f) {
  line <- grep("^\\\\name\\{", readLines(f), value = TRUE)[1]
  sub("^\\\\name\\{(.*)\\}.*", "\\1", line)
}, "")
unlisted <- names[!(names %in% listed | topic %in% listed)]
vignettes <- sub("\\.Rmd$", "", list.files(file.path(src, "vignettes"), "\\.Rmd$"))
unlisted_articles <- setdiff(vignettes, unlist(lapply(config$articles, `[[`, "contents")))
if (length(unlisted_articles)) {
  message("not in the articles of _pkgdown.yml: ", paste(unlisted_articles, collapse = ", "))
  config$articles <- c(config$articles, list(list(title = "More",
                                                  contents = as.list(unlisted_articles))))
}
if (length(unlisted) || length(unlisted_articles)) {
  if (length(unlisted)) {
    message("not in the reference index of _pkgdown.yml: ", paste(unlisted, collapse = ", "))
    config$reference <- c(config$reference, list(list(
      title = "More", contents = as.list(unname(topic[names %in% unlisted])))))
  }
  listify <- function(sections) lapply(sections, function(x) {
    if (!is.null(x$contents)) x$contents <- as.list(x$contents)
    x
  })
  config$reference <- listify(config$reference)
  config$articles <- listify(config$articles)
  yaml::write_yaml(config, file.path(src, "_pkgdown.yml"))
}
message("pkgdown ", packageVersion("pkgdown"), " from ", find.package("pkgdown"))
t0 <- Sys.time()
pkgdown::build_site(src, override = list(destination = site), preview = FALSE,
                    install = FALSE, new_process = FALSE)
message(sprintf("site built in %.0f s", as.numeric(difftime(Sys.time(), t0, units = "secs"))))

problems <- character()
pages <- list.files(site, "\\.html$", recursive = TRUE, full.names = TRUE)
for (page in pages) {
  html <- paste(readLines(page, warn = FALSE), collapse = "\n")
  tags <- regmatches(html, gregexpr("<img[^>]*>", html))[[1]]
  srcs <- sub('.*\\ssrc="([^"]*)".*', "\\1", tags[grepl('\\ssrc="', tags)])
  srcs <- srcs[nzchar(srcs) & !grepl("^(data:|https?:|//)", srcs)]
  for (s in srcs) {
    path <- file.path(dirname(page), utils::URLdecode(sub("[?#].*", "", s)))
    if (!file.exists(path))
      problems <- c(problems, sprintf("%s: missing picture %s", sub(site, "", page, fixed = TRUE), s))
  }
}
message(sprintf("%d pages, their pictures checked", length(pages)))

chromium <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
chromium <- chromium[nzchar(chromium)][1]
if (is.na(chromium)) {
  problems <- c(problems, "no Chromium to render the pages with")
} else {
  # The home page and the getting-started guide (or else the first article).
  articles <- list.files(file.path(site, "articles"), "\\.html$", full.names = TRUE)
  articles <- articles[basename(articles) != "index.html"]
  first <- articles[basename(articles) == "tovrek.html"]
  shown <- c(home = file.path(site, "index.html"),
             article = if (length(first)) first else articles[1])
  for (k in names(shown)) {
    shot <- file.path(work, paste0(k, ".png"))
    system2(chromium, c("--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        paste0("--screenshot=", shot), "--window-size=1200,900",
                        paste0("file://", normalizePath(shown[[k]]))),
            stdout = FALSE, stderr = FALSE, timeout = 120)
    if (!file.exists(shot)) {
      problems <- c(problems, sprintf("Chromium made no screenshot of %s", shown[[k]]))
      next
    }
    img <- png::readPNG(shot)
    rgb <- round(img[, , 1:3] * 255)
    code <- rgb[, , 1] * 65536 + rgb[, , 2] * 256 + rgb[, , 3]
    colours <- length(unique(as.vector(code)))
    background <- as.numeric(names(which.max(table(code))))
    inked <- mean(code != background)
    message(sprintf("%s: %s, %d colours, %.1f%% of the pixels not background",
                    k, basename(shown[[k]]), colours, 100 * inked))
    if (colours < 20 || inked < 0.02)
      problems <- c(problems, sprintf("the screenshot of %s is blank", shown[[k]]))
  }
}

if (length(problems)) {
  cat("site problems:\n", paste(problems, collapse = "\n"), "\n", sep = "")
  quit(status = 1)
}
cat("site: built, every picture found, pages rendered\n")
