#!/usr/bin/env bash
# Runs every benchmark binary of a build and ends with one line per pair: RATIO <name> <ours/peer>.
set -euo pipefail
build="$1"
out="$build/bench-results"
mkdir -p "$out"
shopt -s nullglob
bins=("$build"/bench/bench_*)
if [ ${#bins[@]} -eq 0 ]; then echo "no benchmarks built"; exit 0; fi
for b in "${bins[@]}"; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
       --benchmark_out="$out/$name.json" --benchmark_out_format=json
done
python3 "$(dirname "$0")/ratios.py" "$out"/*.json
