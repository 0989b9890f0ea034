#!/usr/bin/python3
"""What the README says about the tool, held against the tool: the program's path, every option
and its default as --help gives them, every JSON lines key as a run writes it, and the ranges the
README gives for the scores.
usage: readme_test.py README MAKEFILE TOOL MODEL VIDEO WORK_DIR"""
import json
import os
import re
import shutil
import subprocess
import sys

README, MAKEFILE, TOOL, MODEL, VIDEO, WORK = sys.argv[1:7]
readme = open(README).read()
makefile = open(MAKEFILE).read()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


# The program's path: the one make demo runs, and the only way the README names it.
build_root = re.search(r"^BUILD_ROOT \?= (\S+)$", makefile, re.M).group(1)
check(re.search(r"^\t\$\(BUILD_ROOT\)/demo/tools/tarvik ", makefile, re.M) is not None,
      "make demo does not run $(BUILD_ROOT)/demo/tools/tarvik")
check(TOOL.endswith("/tools/tarvik"), f"the tool is built as {TOOL}, not <build>/tools/tarvik")
program = f"{build_root}/demo/tools/tarvik"
check(f"`{program}" in readme, f"the README never names {program}")
for m in re.finditer(r"(\S*)tools/tarvik(\S*)", readme):
    before, after = m.group(1), m.group(2)
    check(before.endswith(f"{build_root}/demo/") or after.startswith("/"),
          f"the README names the program as {m.group(0)}")

# Options and defaults: each option of --help is in the README, with the default --help gives.
help_text = subprocess.run([TOOL, "--help"], capture_output=True, text=True, check=True).stdout
options = {}
for block in re.split(r"\n(?=  --)", help_text):
    m = re.match(r"\s*(--[a-z-]+)", block)
    if m:
        d = re.search(r"\(default ([^\s,)]+)", " ".join(block.split()))
        options[m.group(1)] = d.group(1) if d else None
readme_options = set(re.findall(r"`(--[a-z-]+)", readme))
for option, default in options.items():
    if option == "--help":
        continue
    check(option in readme_options, f"the README does not list {option}")
    if default is None:
        continue
    # `--opt ...` (..., default V ...) or `--opt V` (..., default)
    said = [m for m in re.finditer(r"`" + re.escape(option) + r"(\s[^`]*)?`\s*\(([^()]*)\)", readme)]
    ok = any(re.search(r"default `?" + re.escape(default) + r"\b", m.group(2)) or
             ((m.group(1) or "").strip() == default and re.search(r"\bdefault\b", m.group(2))) for m in said)
    check(ok, f"the README does not give {option}'s default {default}")
# Options of the report scripts beside the tool are theirs, not the tool's.
report_options = set()
reports = os.path.join(os.path.dirname(os.path.abspath(README)), "tools", "tarvik")
for name in os.listdir(reports):
    if name.endswith(".py"):
        report_options |= set(re.findall(r"add_argument\(\"(--[a-z-]+)\"", open(os.path.join(reports, name)).read()))
check(readme_options - set(options) - report_options <= {"--"}, f"the README lists options the tool lacks: "
      f"{sorted(readme_options - set(options) - report_options)}")

# The JSON lines: the table's keys are the keys a run writes, and the keys of each value that is
# an object appear in its row.
shutil.rmtree(WORK, ignore_errors=True)
run = subprocess.run([TOOL, "--model", MODEL, "--input", VIDEO, "--max-frames", "40", "--out", WORK],
                     capture_output=True, text=True)
check(run.returncode == 0, f"the tool failed: {run.stderr}")
lines = [json.loads(l) for l in open(os.path.join(WORK, "demo.jsonl"))]
section = readme[readme.index("### The JSON lines"):]
rows = {}
for line in section.splitlines():
    m = re.match(r"\| ([^|]+) \| (.*) \|$", line)
    if m and "`" in m.group(1):
        for key in re.findall(r"`(\w+)`", m.group(1)):
            rows[key] = m.group(2)
    elif rows and not line.startswith("|"):
        break
written = {}
for frame in lines:
    for k, v in frame.items():
        written.setdefault(k, []).append(v)
    for face in frame["faces"]:
        for k, v in face.items():
            if k not in ("id", "verdict", "input", "smoothed"):
                written.setdefault(k, []).append(v)
# A key the README says comes "with `--option`" is written only with that option.
optional = {k for k, text in rows.items() if text.startswith("with `--")}
# The keys every face carries are told in the row of faces; a row of their own adds to it.
optional |= {"id", "verdict", "input", "smoothed"}
check(set(rows) - optional == set(written) - optional and set(written) <= set(rows),
      f"README keys {sorted(rows)} but the tool writes {sorted(written)}")
for key, values in written.items():
    inner = set()
    for v in values:
        for item in v if isinstance(v, list) else [v]:
            if isinstance(item, dict):
                inner |= set(item)
    for name in inner - set(rows):  # a key with a row of its own is told there
        check(f'"{name}"' in rows.get(key, "") or f"`{name}`" in rows.get(key, ""),
              f"the README's row for {key} does not name {name}")

# The scores: conf capped at 0.99, peak from 0 and not capped, pose 0 with the packaged face mesh.
check("capped at 0.99" in rows.get("detector", ""), "the README no longer says conf is capped at 0.99")
confs = [d["conf"] for f in lines for d in f["detector"]]
check(confs and max(confs) <= 0.99, f"conf above the README's cap: {max(confs) if confs else None}")
peaks = [t["peak"] for f in lines for t in f["tracker"]]
check("0 when the tracker" in rows.get("tracker", ""), "the README no longer gives the peak's floor")
check(peaks and min(peaks) >= 0.0, f"a peak under the README's floor 0: {min(peaks) if peaks else None}")
if "reads 0" in rows.get("pose", ""):
    poses = [v for f in lines for face in f["faces"] if "pose" in face for v in face["pose"].values()]
    check(poses and all(v == 0 for v in poses), "the README says pose reads 0, the tool wrote other values")

if failures:
    sys.exit(f"{len(failures)} README statements do not hold")
shutil.rmtree(WORK, ignore_errors=True)
print("README ok")
