#!/usr/bin/env bash
# Runs every benchmark binary of a build and ends with one line per pair: RATIO <name> <ours/peer>.
# Each binary runs pinned to one core (BENCH_CPU, default the last one this shell may use) when
# taskset is there, so that a pair's turns never migrate between cores.
set -euo pipefail
build="$1"
out="$build/bench-results"
mkdir -p "$out"
shopt -s nullglob
bins=("$build"/bench/bench_*)
if [ ${#bins[@]} -eq 0 ]; then echo "no benchmarks built"; exit 0; fi
pin=()
if command -v taskset >/dev/null 2>&1; then
  cpu="${BENCH_CPU:-$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' | tail -1 | sed 's/.*-//')}"
  pin=(taskset -c "$cpu")
  echo "pinned to cpu $cpu"
fi
for b in "${bins[@]}"; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  "${pin[@]}" "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
       --benchmark_out="$out/$name.json" --benchmark_out_format=json
done
python3 "$(dirname "$0")/ratios.py" "$out"/*.json
