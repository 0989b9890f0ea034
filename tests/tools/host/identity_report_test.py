#!/usr/bin/python3
"""identity_report.py on small runs made here: an identifier carried across a cut to another
person (the woman's identifier on the man after Megamind's cut at frame 200), a change in place, a
shot with more identifiers than its faces + 1, and a clean run.

  identity_report_test.py tools/tarvik/identity_report.py
"""
import json
import os
import subprocess
import sys
import tempfile


def face(fid, box, source="detector", held=False):
    f = {"id": fid, "verdict": "kept", "input": {"box": box, "conf": 0.99}, "smoothed": box}
    if held:
        f["held"] = True
    return f


def frame(n, faces, source="detector", cut=False):
    det = [{"box": f["input"]["box"], "conf": 0.99} for f in faces if not f.get("held")] if source == "detector" else []
    return {"frame": n, "source": source, "early": False, "cut": cut, "degree": 0, "status": 0,
            "failed_stage": None, "detector": det, "tracker": [], "faces": faces}


def run(report, frames, truth, *args):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "run.jsonl")
        with open(path, "w") as f:
            f.write("".join(json.dumps(fr) + "\n" for fr in frames))
        extra = []
        if truth is not None:
            tpath = os.path.join(d, "truth.jsonl")
            with open(tpath, "w") as f:
                f.write("".join(json.dumps({"frame": n, "faces": t}) + "\n" for n, t in enumerate(truth)))
            extra = ["--truth", tpath]
        p = subprocess.run([sys.executable, report, path] + list(args) + extra, capture_output=True, text=True)
        return p.returncode, p.stdout


def expect(cond, what, out):
    if not cond:
        print("FAILED: %s\n%s" % (what, out))
        sys.exit(1)


def main():
    report = sys.argv[1]
    woman, man = [256, 185, 412, 341], [269, 129, 539, 399]
    # Frames 0-3 the woman as id 2; the cut at 4 (not found by the loop) and the man inherits id 2,
    # his smoothed box trailing the detected one.
    carried = [frame(n, [face(2, woman)]) for n in range(4)]
    lagging = face(2, [263, 157, 475, 370])
    lagging["input"]["box"] = man
    carried.append(frame(4, [lagging]))
    carried += [frame(n, [face(2, man)], "tracker") for n in range(5, 8)]
    truth = [[{"person": "woman", "box": [240, 170, 430, 360]}]] * 4 + [[{"person": "man", "box": man}]] * 4
    code, out = run(report, carried, truth, "--cuts", "4")
    expect(code == 1, "exit status 1 when an identifier crosses a cut", out)
    expect("CARRIED ACROSS THE CUT: id 2 from shot 0: on woman before, on man after (another person)" in out,
           "the carried identifier named with the people", out)
    expect("cuts the loop missed: 4" in out, "the missed cut", out)
    expect("first frame with a face: 4, smoothed against detected IoU 0.59" in out, "the lag of the first box", out)

    # The same run as the loop now makes it: a new identifier at the cut, on the detected box.
    fixed = [frame(n, [face(2, woman)]) for n in range(4)] + [frame(4, [face(3, man)], cut=True)]
    fixed += [frame(n, [face(3, man)], "tracker") for n in range(5, 8)]
    code, out = run(report, fixed, truth, "--cuts", "4", "--faces", "1", "1")
    expect(code == 0, "exit status 0 on a clean run", out)
    expect("identifier changes in place: 0; identifiers carried across a cut: 0" in out, "nothing to flag", out)
    expect("first frame with a face: 4, smoothed against detected IoU 1.00" in out, "no lag", out)
    expect("woman: ids 2" in out and "man: ids 3" in out, "the identifiers on each person", out)
    expect("coverage of visible faces: 4 of 4" in out, "coverage", out)

    # One face changing its identifier in place twice (3 identifiers for 1 face), a held frame between.
    churn = [frame(0, [face(5, woman)]), frame(1, [face(5, woman, held=True)], "tracker"),
             frame(2, [face(6, woman)]), frame(3, [face(7, woman)])]
    code, out = run(report, churn, None, "--cuts", "--faces", "1")
    expect(code == 1, "exit status 1 with too many identifiers", out)
    expect("identifier changes in place: 2" in out, "two changes in place", out)
    expect("3 identifiers (5 6 7), 1 faces by place, 1 shown: TOO MANY IDENTIFIERS" in out, "too many", out)
    expect("kept face-frames: 3 (held: 1)" in out, "held frames counted apart", out)
    print("identity_report.py: all cases pass")


if __name__ == "__main__":
    main()
