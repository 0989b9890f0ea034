#!/usr/bin/env python3
"""Reads Google Benchmark JSON results and prints RATIO <pair> <ours/peer> from median times.

A pair timed by turns in one benchmark "<pair>/pair" (bench_pair.h) gives RATIO <pair> from its median
"ours_per_peer" counter; one whose output check failed gives "RATIO <pair> FAILED: <why>" and makes the
script exit with status 1. "<name>/copy" (memcpy of the bytes the kernel writes) beside a pair or an
absolute "<name>" gives RATIO_COPY <name> <ours/memcpy>, from the copy benchmark's median
"ours_per_copy" counter where it has one (kernel and memcpy timed by turns in one benchmark), else
from the two medians; any other benchmark with an "ours_per_peer" counter (ours and its peer timed by
turns in one benchmark) gives RATIO <name> <median ours_per_peer>; any other benchmark is printed as an
absolute figure (ABS <name> <median real time> <unit>).

Two separate benchmarks "<pair>/ours" and "<pair>/peer" are timed at different moments of a shared
host and checked against nothing: such a pair is reported as FAILED, not as a ratio.
"""
import json
import re
import sys

medians = {}
units = {}
per_copy = {}
per_peer = {}
pair_ours_us = {}
failed = {}
by_turns = {}
for path in sys.argv[1:]:
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            failed[re.sub(r"/(pair|manual_time)$", "", re.sub(r"/manual_time$", "", b["run_name"]))] = b.get(
                "error_message", "error")
            continue
        if b.get("aggregate_name") != "median":
            continue
        # UseManualTime() adds "/manual_time" to the name; the pair is the same.
        name = re.sub(r"/manual_time$", "", b["run_name"])
        medians[name] = float(b["real_time"])
        units[name] = b.get("time_unit", "ns")
        if "ours_per_copy" in b:
            per_copy[name] = float(b["ours_per_copy"])
        if "ours_per_peer" in b and name.endswith("/pair"):
            per_peer[name[:-len("/pair")]] = float(b["ours_per_peer"])
            pair_ours_us[name[:-len("/pair")]] = float(b["ours_us"])
        if "ours_per_peer" in b and not name.endswith("/pair"):
            by_turns[name] = float(b["ours_per_peer"])

pairs = {}
others = []
for name in sorted(medians):
    if name.endswith("/pair"):
        continue
    m = re.match(r"^(.*)/(ours|peer|copy)$", name)
    if m:
        pairs.setdefault(m.group(1), {})[m.group(2)] = name
    else:
        others.append(name)

print()
for name in others:
    print(f"ABS {name} {medians[name]:.3f} {units[name]}")
for pair, sides in sorted(pairs.items()):
    if "copy" not in sides:
        continue
    if sides["copy"] in per_copy:
        print(f"RATIO_COPY {pair} {per_copy[sides['copy']]:.3f}")
        continue
    ours = sides.get("ours", pair if pair in medians else None)
    if ours is None and pair in pair_ours_us:
        b = medians[sides["copy"]] * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[units[sides["copy"]]]
        print(f"RATIO_COPY {pair} {pair_ours_us[pair] * 1e3 / b:.3f}")
        continue
    if ours is None:
        print(f"RATIO_COPY {pair} missing: no {pair}/ours or {pair} benchmark", file=sys.stderr)
        continue
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    a = medians[ours] * scale[units[ours]]
    b = medians[sides["copy"]] * scale[units[sides["copy"]]]
    print(f"RATIO_COPY {pair} {a / b:.3f}")
for pair, sides in sorted(pairs.items()):
    if "ours" in sides and "peer" in sides:
        failed[pair] = "ours and the peer timed apart (no /pair by turns), their outputs unchecked"
for name, ratio in sorted(by_turns.items()):
    # A fixed number of turns shows in the name ("/iterations:6"); the pair is the same.
    print(f"RATIO {re.sub(r'/iterations:[0-9]+$', '', name)} {ratio:.3f}")
for pair in sorted(per_peer):
    ratio = per_peer[pair]
    print(f"RATIO {pair} {ratio:.3f}" if ratio >= 0.01 else f"RATIO {pair} {ratio:.2e}")
for pair in sorted(failed):
    print(f"RATIO {pair} FAILED: {failed[pair]}")
sys.exit(1 if failed else 0)
