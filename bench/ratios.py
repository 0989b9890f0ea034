#!/usr/bin/env python3
"""Reads Google Benchmark JSON results and prints RATIO <pair> <ours/peer> from median times.

A pair is two benchmarks named "<pair>/ours" and "<pair>/peer"; "<name>/copy" (memcpy of the bytes
the kernel writes) beside "<name>/ours" or an absolute "<name>" gives RATIO_COPY <name> <ours/memcpy>,
from the copy benchmark's median "ours_per_copy" counter where it has one (kernel and memcpy timed by
turns in one benchmark), else from the two medians;
a benchmark with an "ours_per_peer" counter (ours and its peer timed by turns in one benchmark) gives
RATIO <name> <median ours_per_peer>;
any other benchmark is printed as an absolute figure (ABS <name> <median real time> <unit>).
"""
import json
import re
import sys

medians = {}
units = {}
per_copy = {}
by_turns = {}
for path in sys.argv[1:]:
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") != "median":
            continue
        # UseManualTime() adds "/manual_time" to the name; the pair is the same.
        name = re.sub(r"/manual_time$", "", b["run_name"])
        medians[name] = float(b["real_time"])
        units[name] = b.get("time_unit", "ns")
        if "ours_per_copy" in b:
            per_copy[name] = float(b["ours_per_copy"])
        if "ours_per_peer" in b:
            by_turns[name] = float(b["ours_per_peer"])

pairs = {}
others = []
for name in sorted(medians):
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
    if ours is None:
        print(f"RATIO_COPY {pair} missing: no {pair}/ours or {pair} benchmark", file=sys.stderr)
        continue
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    a = medians[ours] * scale[units[ours]]
    b = medians[sides["copy"]] * scale[units[sides["copy"]]]
    print(f"RATIO_COPY {pair} {a / b:.3f}")
for pair, sides in sorted(pairs.items()):
    if "ours" in sides and "peer" in sides:
        ours, peer = medians[sides["ours"]], medians[sides["peer"]]
        ratio = ours / peer
        print(f"RATIO {pair} {ratio:.3f}" if ratio >= 0.01 else f"RATIO {pair} {ratio:.2e}")
for name, ratio in sorted(by_turns.items()):
    # A fixed number of turns shows in the name ("/iterations:6"); the pair is the same.
    print(f"RATIO {re.sub(r'/iterations:[0-9]+$', '', name)} {ratio:.3f}")
