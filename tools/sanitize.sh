#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# into a private library and runs the test suite against that build. R
# itself is not instrumented, so the sanitizer runtime is preloaded; leaks
# are left to tools/valgrind.sh, which can tell R's own from the package's.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/Makevars" <<'MK'
SAN = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
CXXFLAGS = $(SAN)
CXX11FLAGS = $(SAN)
CXX14FLAGS = $(SAN)
CXX17FLAGS = $(SAN)
CFLAGS = -g -O1 -fno-omit-frame-pointer
MK
mkdir -p "$work/lib"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --clean --no-test-load -l "$work/lib" . >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
grep -q -- "-fsanitize=address" "$work/install.log" || { echo "sanitizer flags not used"; exit 1; }

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
LD_PRELOAD="$asan $ubsan" R_LIBS="$work/lib" Rscript -e '
  library(testthat)
  stopifnot(grepl(Sys.getenv("R_LIBS"), find.package("tovrek"), fixed = TRUE))
  res <- as.data.frame(test_dir("tests/testthat", package = "tovrek",
                                load_package = "installed", stop_on_failure = FALSE))
  cat(sprintf("sanitized build: %d passed, %d failed\n", sum(res$passed),
              sum(res$failed) + sum(res$error)))
  quit(status = as.integer(sum(res$failed) + sum(res$error) > 0))
' >"$work/test.log" 2>&1 || status=$?
tail -n 5 "$work/test.log"
if grep -E "ERROR: AddressSanitizer|runtime error:" "$work/test.log"; then
    status=1
fi
exit $status
