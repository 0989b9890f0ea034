#!/usr/bin/env python3
"""The library's includes point down its layers only, and no public header needs a private one.

Layers, lowest first: platform/ -> engine/tarvik/common/ -> algorithm/ -> the engines (the rest of
engine/) -> the factory (engine/tarvik/tarvik_factory*) -> tools/. A file may include its own layer
and the layers below it; the library never includes tools/, tests/ or bench/. A header named
*_internal.h is private to the library (not installed), so an installed header may not include one.

Usage: layers_test.py SOURCE_ROOT            (exit 1 with one line per break)
       layers_test.py --self-test            (the rules against a small table of cases)
"""
import os
import re
import sys

LIBRARY_ROOTS = ("platform/", "engine/", "algorithm/")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def layer(path):
    if path.startswith("platform/"):
        return 0
    if path.startswith("engine/tarvik/common/"):
        return 1
    if path.startswith("algorithm/"):
        return 2
    if path.startswith("engine/tarvik/tarvik_factory"):
        return 4
    if path.startswith("engine/"):
        return 3
    if path.startswith("tools/"):
        return 5
    return None  # tests/, bench/: outside the library


def breaks(path, included):
    """Why path may not include included, or None."""
    here, there = layer(path), layer(included)
    if here is None or here == 5:
        return None
    if there is None:
        return f"the library includes {included}" if included.startswith(("tests/", "bench/")) else None
    if there > here:
        return f"includes {included}, a layer above it"
    if included.endswith("_internal.h") and path.endswith(".h") and not path.endswith("_internal.h"):
        return f"is installed but includes the private {included}"
    return None


def scan(root):
    found = []
    for top in LIBRARY_ROOTS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8") as f:
                    for included in INCLUDE_RE.findall(f.read()):
                        why = breaks(path, included)
                        if why:
                            found.append(f"{path} {why}")
    return found


def self_test():
    cases = [
        ("algorithm/image_utils/rotate_utils.cpp", "engine/tarvik/common/tarvik_log_internal.h", False),
        ("algorithm/face_utils/x.h", "engine/tarvik/aipp_service/aipp_param.h", True),
        ("engine/tarvik/common/x.h", "engine/tarvik/model_service/model_service.h", True),
        ("engine/tarvik/common/x.h", "algorithm/face_utils/face_ai_common_utils.h", True),
        ("engine/tarvik/common/x.h", "platform/log/ai_log.h", False),
        ("platform/log/ai_log.cpp", "engine/tarvik/common/tarvik_types.h", True),
        ("engine/tarvik/face_landmark/face_landmark.cpp", "engine/tarvik/tarvik_factory.h", True),
        ("engine/tarvik/tarvik_factory.cpp", "engine/tarvik/face_landmark/face_landmark.h", False),
        ("engine/tarvik/face_landmark/face_landmark.cpp", "tools/host/host_loop.h", True),
        ("engine/tarvik/face_landmark/face_landmark.cpp", "tests/support/log_capture.h", True),
        ("engine/tarvik/face_landmark/face_landmark.h", "engine/tarvik/model_engine/face_crop_internal.h", True),
        ("engine/tarvik/face_landmark/face_landmark.cpp", "engine/tarvik/model_engine/face_crop_internal.h", False),
        ("engine/tarvik/model_engine/a_internal.h", "engine/tarvik/common/tarvik_log_internal.h", False),
        ("tools/host/host_loop.cpp", "engine/tarvik/tarvik_factory.h", False),
        ("tests/x_test.cpp", "engine/tarvik/model_engine/face_crop_internal.h", False),
    ]
    bad = [(p, i) for p, i, expect in cases if (breaks(p, i) is not None) != expect]
    for p, i in bad:
        print(f"rule wrong for {p} -> {i}")
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    problems = scan(sys.argv[1])
    for p in problems:
        print(p)
    print(f"{len(problems)} include(s) against the layers")
    sys.exit(1 if problems else 0)
