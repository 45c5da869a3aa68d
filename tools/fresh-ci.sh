#!/usr/bin/env bash
# Runs .ci/run as a new machine would: in a fresh clone of a committed
# branch (main unless given), with the library that install.packages()
# fills hidden behind an empty folder, so that only what the machine image
# ships is installed. Needs root, for a private mount namespace
# (unshare --mount): the hidden library is untouched outside it.
#   bash tools/fresh-ci.sh [branch]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
branch=${1:-main}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q --branch "$branch" "$repo" "$work/clone"
# The first library on R's path is where install.packages() puts packages.
site=$(Rscript -e 'cat(.libPaths()[1])')
mkdir "$work/empty"
echo "fresh clone of $branch at $(git -C "$work/clone" rev-parse --short HEAD); hiding $site"
start=$(date +%s)
status=0
unshare --mount -- bash -c "
    mount --bind '$work/empty' '$site' &&
    cd '$work/clone' &&
    Rscript -e 'cat(nrow(installed.packages()), \"packages visible\\n\")' &&
    bash .ci/run" || status=$?
echo "fresh-machine run: exit status $status after $(( $(date +%s) - start )) s"
exit $status
