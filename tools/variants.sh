#!/usr/bin/env bash
# Builds the native module's other variants, each into a private library,
# and runs the test files that exercise the module against each:
#   plain   -DTOVREK_PLAIN_ORDER: the plain ordering instead of the radix one
#   nosimd  the SSE2 and AVX macros undefined: the code that builds without
#           them (arm64, say) runs, and no AVX kernel is dispatched
#   fma     -march=native (with -mfma on x86_64): the compiler may fuse
#           multiply-adds, which the sources forbid; beside the tests, its
#           draws are compared with the build without extra flags by
#           tools/identity.R, and its library must hold no fused instruction
#           (skipped where the processor has no FMA)
#   Usage: bash tools/variants.sh [--install-only DIR] [VARIANT ...]
# With --install-only, the variants are installed into DIR/VARIANT and no
# test is run (for tools/identity.R and tools/ab.R).
set -euo pipefail
cd "$(dirname "$0")/.."

keep=""
if [ "${1:-}" = "--install-only" ]; then
    keep=$2
    shift 2
fi
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(plain nosimd fma)

flags_of() {
    case $1 in
        plain) echo "-DTOVREK_PLAIN_ORDER" ;;
        # x86_64 passes doubles in SSE registers, so -mno-sse2 cannot build
        # there; undefining the macros takes every path written for
        # processors without them.
        nosimd) echo "-U__SSE2__ -U__SSE3__ -U__SSSE3__ -U__SSE4_1__ -U__SSE4_2__ -U__AVX__ -U__AVX2__" ;;
        fma) if [ "$(uname -m)" = x86_64 ]; then echo "-march=native -mfma"; else echo "-march=native"; fi ;;
        *) echo "unknown variant $1" >&2; return 1 ;;
    esac
}

# Whether the processor runs fused multiply-adds (the compiler's FMA macro
# under -march=native).
has_fma() {
    echo | ${CXX:-g++} -march=native -dM -E -x c++ - 2>/dev/null | grep -Eq "__FMA__|__ARM_FEATURE_FMA"
}

# Fused multiply-add instructions in the shared library of library $1.
fused_count() {
    objdump -d "$1/tovrek/libs/tovrek.so" |
        grep -Ec "\s(vfn?m(add|sub)[0-9a-z]*|fn?m(add|sub)|fml[as])\s" || true
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each variant builds in a copy of the sources, so that neither the
# checkout's objects nor a build running beside it get mixed in.
mkdir "$work/pkg"
cp -r DESCRIPTION NAMESPACE R man src "$work/pkg/"
rm -f "$work/pkg/src/"*.o "$work/pkg/src/"*.so
tests="test-sampford.R test-uniform.R test-robustness.R test-hostile.R test-method.R test-arguments.R test-inclusion.R"
status=0
for v in "${variants[@]}"; do
    if [ "$v" = fma ] && ! has_fma; then
        echo "fma: the processor has no fused multiply-add; skipped"
        continue
    fi
    flags=$(flags_of "$v")
    lib=${keep:+$keep/$v}
    lib=${lib:-$work/lib-$v}
    mkdir -p "$lib"
    printf 'PKG_CPPFLAGS = %s\nCXXFLAGS = -g -O2 -Wall\n' "$flags" > "$work/Makevars-$v"
    R_MAKEVARS_USER="$work/Makevars-$v" MAKEFLAGS=-j2 R CMD INSTALL --preclean --clean --no-test-load \
        -l "$lib" "$work/pkg" >"$work/install-$v.log" 2>&1 || { cat "$work/install-$v.log"; exit 1; }
    grep -q -- "${flags%% *}" "$work/install-$v.log" || { echo "$v: flags not used"; exit 1; }
    if grep -E "warning:" "$work/install-$v.log"; then
        echo "$v: the build warns"; status=1
    fi
    [ -z "$keep" ] || { echo "$v installed in $lib"; continue; }
    R_LIBS="$lib" TESTS="$tests" Rscript -e '
      library(testthat)
      stopifnot(grepl(Sys.getenv("R_LIBS"), find.package("tovrek"), fixed = TRUE))
      library(tovrek)
      files <- strsplit(Sys.getenv("TESTS"), " ")[[1]]
      res <- do.call(rbind, lapply(files, function(f) as.data.frame(
        test_file(file.path("tests/testthat", f), package = "tovrek",
                  load_package = "installed", stop_on_failure = FALSE, reporter = "silent"))))
      bad <- sum(res$failed) + sum(res$error)
      if (bad > 0) print(res[res$failed > 0 | res$error, c("file", "test")])
      cat(sprintf("%d passed, %d failed\n", sum(res$passed), bad))
      quit(status = as.integer(bad > 0))
    ' >"$work/test-$v.log" 2>&1 && ok=1 || ok=0
    echo "$v ($flags): $(tail -n 1 "$work/test-$v.log")"
    [ $ok = 1 ] || { cat "$work/test-$v.log"; status=1; }
    if [ "$v" = fma ]; then
        fused=$(fused_count "$lib")
        echo "fma: $fused fused multiply-add instructions in the library"
        [ "$fused" = 0 ] || status=1
        mkdir -p "$work/lib-base"
        printf 'CXXFLAGS = -g -O2 -Wall\n' > "$work/Makevars-base"
        R_MAKEVARS_USER="$work/Makevars-base" MAKEFLAGS=-j2 R CMD INSTALL --preclean --clean \
            --no-test-load -l "$work/lib-base" "$work/pkg" >"$work/install-base.log" 2>&1 ||
            { cat "$work/install-base.log"; exit 1; }
        Rscript tools/identity.R "$work/lib-base" "$lib" 2000 >"$work/identity-fma.log" 2>&1 &&
            echo "fma against the build without flags: $(tail -n 1 "$work/identity-fma.log")" ||
            { cat "$work/identity-fma.log"; status=1; }
    fi
done
exit $status
