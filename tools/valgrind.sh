#!/usr/bin/env bash
# Runs tools/exercise.R under valgrind memcheck and fails on any memory
# error, or any leak, whose stack passes through the package's library.
# R's own leaks and R's own (suppressed-by-R) noise are left alone.
set -uo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
R -d "valgrind --tool=memcheck --leak-check=full --track-origins=yes --num-callers=30 --log-file=$log" \
  --vanilla --slave -f tools/exercise.R
status=$?
[ $status -eq 0 ] || { echo "exercise failed under valgrind (status $status)"; exit 1; }
# Records are separated by lines holding only the pid prefix.
bad=$(awk '
  /^==[0-9]+== *$/ { if (rec ~ /tovrek\.so/ && rec ~ /(Invalid|uninitialised|Conditional jump|definitely lost|indirectly lost|possibly lost|Mismatched|free\(\))/) print rec; rec = ""; next }
  { rec = rec "\n" $0 }
  END { if (rec ~ /tovrek\.so/ && rec ~ /(Invalid|uninitialised|definitely lost)/) print rec }
' "$log")
grep -E "ERROR SUMMARY|definitely lost:" "$log" | tail -n 2
if [ -n "$bad" ]; then
    echo "valgrind found problems in the package:"
    echo "$bad"
    exit 1
fi
echo "valgrind: nothing from the package"
