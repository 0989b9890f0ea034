#!/usr/bin/python3
"""The tool's failures as a user meets them: for each, the exit status, the one line printed and
exactly what is left in the output folder afterwards. Also the frame sizes the loop cuts.
usage: tool_failures_test.py TOOL MODEL VIDEO WORK_DIR"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import cv2
import numpy as np

TOOL, MODEL, VIDEO, WORK = sys.argv[1:5]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def run(*args):
    p = subprocess.run([TOOL, "--model", MODEL, *args], capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def listing(folder):
    """Every name under folder, hidden ones too, or None when the folder is gone."""
    if not os.path.isdir(folder):
        return None
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, ds, fs in os.walk(folder) for n in ds + fs)


def one_line(err, pattern, what):
    check(re.fullmatch(pattern + r"\n", err) is not None, f"{what}: expected the one line '{pattern}', got {err!r}")


shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)

# Frame sizes: (width, height, rotate, exit status, the one line, the size written or None).
CUT = "the NPU stage reads a width that is a multiple of 16 and an even height"
sizes = [
    (17, 20, 0, 0, rf"tarvik: frames of 17 x 20 pixels are cut to their top-left 16 x 20: {CUT}", (16, 20)),
    (548, 342, 0, 0, rf"tarvik: frames of 548 x 342 pixels are cut to their top-left 544 x 342: {CUT}", (544, 342)),
    (100, 51, 0, 0, rf"tarvik: frames of 100 x 51 pixels are cut to their top-left 96 x 50: {CUT}", (96, 50)),
    (100, 51, 90, 0, r"tarvik: frames of 100 x 51 pixels are cut to their top-left 96 x 48: turned by 90 or 270 "
     r"degrees, the NPU stage reads a width and a height that are multiples of 16", (48, 96)),
    (15, 40, 0, 1, r"tarvik: frame 0 is 15 x 40 pixels: the loop needs at least 16 x 2 pixels", None),
    (40, 1, 0, 1, r"tarvik: frame 0 is 40 x 1 pixels: the loop needs at least 16 x 2 pixels", None),
    (40, 15, 270, 1, r"tarvik: frame 0 is 40 x 15 pixels: the loop needs at least 16 x 16 pixels when turned by 90 "
     r"or 270 degrees", None),
]
for w, h, rotate, rc, line, written in sizes:
    name = f"{w}x{h}_{rotate}"
    image = os.path.join(WORK, name + ".png")
    cv2.imwrite(image, np.full((h, w, 3), 90, np.uint8))
    out = os.path.join(WORK, "out_" + name)
    got, stdout, err = run("--input", image, "--rotate", str(rotate), "--out", out)
    check(got == rc, f"{name}: exit {got}, expected {rc}")
    one_line(err, line, name)
    if written is None:
        check(listing(out) is None, f"{name}: a refused frame left {listing(out)}")
        check(stdout == "", f"{name}: a refused frame printed {stdout!r}")
    else:
        check(listing(out) == ["demo.jsonl", "demo.png"], f"{name}: left {listing(out)}")
        png = cv2.imread(os.path.join(out, "demo.png"))
        check(png is not None and (png.shape[1], png.shape[0]) == written,
              f"{name}: demo.png is {None if png is None else png.shape}, expected {written}")
        with open(os.path.join(out, "demo.jsonl")) as f:
            check(len(f.read().splitlines()) == 1, f"{name}: one JSON line expected")

# A video that plays through: nothing on standard error (no back-end noise, no H.264 fallback
# warning where H.264 is written), and the two outputs under their names only.
out = os.path.join(WORK, "video")
got, stdout, err = run("--input", VIDEO, "--max-frames", "3", "--out", out)
check(got == 0 and err == "", f"a good video: exit {got}, stderr {err!r}")
check(stdout.endswith(f"wrote {out}/demo.mp4 and {out}/demo.jsonl (3 frames)\n"), f"a good video printed {stdout!r}")
check(listing(out) == ["demo.jsonl", "demo.mp4"], f"a good video left {listing(out)}")

# Inputs that cannot be read: one line, whatever OpenCV's back-ends make of them, and no folder.
with open(VIDEO, "rb") as f:
    head = f.read(20000)
bad = {
    "zero.avi": (b"", r'tarvik: cannot read "{path}" as an image or a video'),
    "truncated.avi": (head, r'tarvik: no frame read from "{path}"'),
    "text.png": (b"not an image at all\n" * 20, r'tarvik: no frame read from "{path}"'),
    "cut.png": (cv2.imencode(".png", np.full((64, 64, 3), 7, np.uint8))[1].tobytes()[:60],
                r'tarvik: cannot read "{path}" as an image or a video'),
}
for name, (data, line) in bad.items():
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    out = os.path.join(WORK, "out_" + name)
    got, stdout, err = run("--input", path, "--out", out)
    check(got == 1 and stdout == "", f"{name}: exit {got}, stdout {stdout!r}")
    one_line(err, re.escape(line.format(path=path)).replace(r"\{path\}", ""), name)
    check(listing(out) is None, f"{name}: left the output folder {listing(out)}")

# Outputs that cannot be written: the user's things stay as they were, nothing is added.
out = os.path.join(WORK, "taken")
os.makedirs(os.path.join(out, "demo.mp4"))
got, stdout, err = run("--input", VIDEO, "--max-frames", "3", "--out", out)
check(got == 1, f"demo.mp4 a folder: exit {got}")
one_line(err, re.escape(f"tarvik: {out}/demo.mp4 exists and is not a file: nothing written"), "demo.mp4 a folder")
check(listing(out) == ["demo.mp4"], f"demo.mp4 a folder: left {listing(out)}")

plain = os.path.join(WORK, "plain_file")
with open(plain, "w") as f:
    f.write("mine\n")
for target in (plain, plain + "/sub"):
    got, stdout, err = run("--input", VIDEO, "--max-frames", "3", "--out", target)
    check(got == 1, f"--out {target}: exit {got}")
    one_line(err, re.escape(f'tarvik: cannot create the output folder "{target}": Not a directory'), target)
    with open(plain) as f:
        check(f.read() == "mine\n", f"--out {target}: the file was changed")

# A signal mid-run: the run stops between frames, says so, and leaves the folder as it found it
# (an earlier run's demo.jsonl untouched; a folder it made removed).
for sig, rc in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
    for earlier in (False, True):
        out = os.path.join(WORK, f"signal_{sig.name}_{earlier}")
        if earlier:
            os.makedirs(out)
            with open(os.path.join(out, "demo.jsonl"), "w") as f:
                f.write("earlier\n")
        p = subprocess.Popen([TOOL, "--model", MODEL, "--input", VIDEO, "--out", out], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        # Wait until frames are being written (the temporary files exist and hold a line).
        deadline = time.time() + 120
        started = False
        while time.time() < deadline and p.poll() is None and not started:
            names = listing(out) or []
            temp = [n for n in names if n.startswith(".tarvik-") and n.endswith("demo.jsonl")]
            started = bool(temp) and os.path.getsize(os.path.join(out, temp[0])) > 0
            time.sleep(0.01)
        check(started, f"{sig.name}: the run never started writing")
        p.send_signal(sig)
        stdout, err = p.communicate(timeout=120)
        what = f"{sig.name} (earlier output {earlier})"
        check(p.returncode == rc, f"{what}: exit {p.returncode}, expected {rc}")
        check(stdout == "", f"{what}: printed {stdout!r}")
        one_line(err, rf"tarvik: stopped by {sig.name} after [1-9][0-9]* frames: nothing written", what)
        if earlier:
            check(listing(out) == ["demo.jsonl"], f"{what}: left {listing(out)}")
            with open(os.path.join(out, "demo.jsonl")) as f:
                check(f.read() == "earlier\n", f"{what}: the earlier demo.jsonl was changed")
        else:
            check(listing(out) is None, f"{what}: left {listing(out)}")

if failures:
    sys.exit(f"{len(failures)} failures")
shutil.rmtree(WORK, ignore_errors=True)
print("tool failures ok")
