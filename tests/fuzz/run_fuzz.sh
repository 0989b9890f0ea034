#!/usr/bin/env bash
# Runs one fuzz target: every seed first, then mutation for SECONDS. New inputs go to WORK/corpus
# (the committed seeds are only read); a crash leaves its reproducer in WORK/artifacts and fails.
# Usage: run_fuzz.sh BINARY SEEDS WORK SECONDS
set -u
bin=$1 seeds=$2 work=$3 seconds=$4
name=$(basename "$bin")
mkdir -p "$work/corpus" "$work/artifacts"
rm -f "$work"/artifacts/*
# Leaks in a harness or the library are findings too; slow inputs fail after 60 s.
"$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 -malloc_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" >"$work/log" 2>&1
status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n 1)
if [ "$status" -ne 0 ]; then
  grep -v '^#\|^INFO\|^stat::\|^	\|^    #[0-9]* 0x[0-9a-f]* in fuzzer::' "$work/log" | tail -n 40
  found=0
  for f in "$work"/artifacts/*; do
    [ -e "$f" ] || continue
    found=1
    echo "$name: FAILED (exit $status); reproducer: $f"
    echo "  rerun: $bin $f"
  done
  [ "$found" -eq 1 ] || echo "$name: FAILED (exit $status) without a reproducer; log: $work/log"
  exit 1
fi
echo "$name: ok, ${runs:-?} executions in ${seconds} s (${speed:-?}/s), corpus $(ls "$work/corpus" | wc -l) inputs"
