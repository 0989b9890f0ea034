#!/usr/bin/env bash
# `make fuzz`: every fuzz target of a fuzz build for SECONDS each, JOBS at a time. Fails when any
# target crashes or breaks an invariant, after printing each reproducer's path.
# Usage: run_all.sh BUILD_DIR SECONDS JOBS
set -u
build=$1 seconds=$2 jobs=$3
here=$(cd "$(dirname "$0")" && pwd)
bins=$(find "$build/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ -z "$bins" ]; then
  echo "run_all.sh: no fuzz targets in $build/tests/fuzz" >&2
  exit 2
fi
printf '%s\n' $bins | xargs -P "$jobs" -I{} bash -c '
  bin={}; name=$(basename "$bin"); name=${name#fuzz_}
  bash "'"$here"'/run_fuzz.sh" "$bin" "'"$here"'/corpus/$name" "'"$build"'/tests/fuzz/work/$name" "'"$seconds"'"
' >"$build/tests/fuzz/summary.txt" 2>&1
status=$?
cat "$build/tests/fuzz/summary.txt"
if [ "$status" -ne 0 ]; then
  echo "make fuzz: FAILED ($(grep -c ': FAILED' "$build/tests/fuzz/summary.txt") target(s))"
  exit 1
fi
echo "make fuzz: every target ran ${seconds} s without a crash"
