#!/usr/bin/python3
"""Every model container of a folder against the reference its runtime recorded: the container's
network run by OpenCV's DNN module on the reference input, the largest difference from the
recorded output (relative to max(1, |value|), as the runtime's self-check measures it) printed
per container, with the outputs its manifest marks absent. Containers with a post stage (the
detection table) are left to the runtime's own check.

  /usr/bin/python3 tools/containers/reference_check.py models
"""
import glob
import os
import sys

import cv2
import numpy as np


def manifest(path):
    entries = {}
    for line in open(path):
        parts = line.split()
        if parts and not parts[0].startswith("#"):
            entries.setdefault(parts[0], []).append(parts[1:])
    return entries


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "models"
    worst = 0.0
    for path in sorted(glob.glob(os.path.join(folder, "*.omc"))):
        m = manifest(path)
        if "post_stage" in m or "reference_input" not in m:
            continue
        net = cv2.dnn.readNetFromONNX(os.path.join(folder, m["network"][0][0]))
        binding = m["input"][0]
        n, c, h, w = (int(v) for v in binding[2:6])
        x = np.fromfile(os.path.join(folder, m["reference_input"][0][0]), "<f4")
        x = x.reshape((n, h, w, c) if binding[1] == "nhwc" else (n, c, h, w))
        net.setInput(x)
        outputs = [o[0] for o in m["output"]]
        got = np.concatenate([o.ravel() for o in net.forward(outputs)])
        ref = np.fromfile(os.path.join(folder, m["reference_output"][0][0]), "<f4")
        diff = float((np.abs(got - ref) / np.maximum(1.0, np.abs(ref))).max())
        worst = max(worst, diff)
        absent = sorted(a[0] for a in m.get("absent", []))
        print("%-32s %.2e%s" % (os.path.basename(path), diff, "  absent: " + ", ".join(absent) if absent else ""))
    print("largest difference %.2e" % worst)
    return 0 if worst <= 1e-3 else 1


if __name__ == "__main__":
    sys.exit(main())
