#!/usr/bin/python3
"""Agreement of a turned run with the upright run, from the JSON lines of two tarvik runs on the same
video (--rotate 0 and --rotate D). The turned run's boxes and points are in the turned (sensor)
frame; they are turned back by (360 - D) degrees and compared with the upright run: mean IoU of the
detector boxes on the frames that were detection frames in both runs, the same for the kept faces'
smoothed boxes on every frame both runs kept a face, and the mean distance of the landmark points.

  orientation_report.py UPRIGHT.jsonl TURNED.jsonl --size W H
(W x H: the upright frame the tool used.)
"""
import argparse
import sys

from report_common import iou, read_lines


def turn_box(b, degree, w, h):
    """Turns a box clockwise by degree; w, h: sizes of the frame after the turn."""
    l, t, r, bt = b
    if degree == 90:
        return [w - bt, l, w - t, r]
    if degree == 180:
        return [w - r, h - bt, w - l, h - t]
    if degree == 270:
        return [t, h - r, bt, h - l]
    return list(b)


def turn_point(p, degree, w, h):
    """Turns a point clockwise by degree; w, h: sizes of the frame before the turn."""
    x, y = p
    if degree == 90:
        return [h - y, x]
    if degree == 180:
        return [w - x, h - y]
    if degree == 270:
        return [y, w - x]
    return [x, y]


def best_iou(box, others):
    return max((iou(box, o) for o in others), default=0.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("upright")
    ap.add_argument("turned")
    ap.add_argument("--size", type=int, nargs=2, required=True)
    a = ap.parse_args()
    W, H = a.size
    up = read_lines(a.upright)
    tu = read_lines(a.turned)
    degree = tu[0]["degree"]
    back = (360 - degree) % 360
    # the turned frame's sizes (before turning back)
    tw, th = (H, W) if degree in (90, 270) else (W, H)
    det, kept, pts = [], [], []
    for u, t in zip(up, tu):
        if u["source"] == "detector" and t["source"] == "detector":
            for d in u["detector"]:
                det.append(best_iou(d["box"], [turn_box(x["box"], back, W, H) for x in t["detector"]]))
        uk = [f for f in u["faces"] if f["verdict"] == "kept"]
        tk = [f for f in t["faces"] if f["verdict"] == "kept"]
        for f in uk:
            if not tk:
                continue
            turned = [(turn_box(g["smoothed"], back, W, H), g) for g in tk]
            score, g = max(((iou(f["smoothed"], b), g) for b, g in turned), key=lambda x: x[0])
            kept.append(score)
            if "points" in f and "points" in g and len(f["points"]) == len(g["points"]):
                for p, q in zip(f["points"], g["points"]):
                    q = turn_point(q, back, tw, th)
                    pts.append(((p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2) ** 0.5)
    mean = lambda v: sum(v) / len(v) if v else float("nan")
    print("degree %d: detector boxes on common detection frames: %d, mean IoU %.4f, min %.4f" %
          (degree, len(det), mean(det), min(det) if det else float("nan")))
    print("          kept smoothed boxes on frames both runs kept a face: %d, mean IoU %.4f" % (len(kept), mean(kept)))
    if pts:
        print("          landmark points: %d, mean distance %.3f px" % (len(pts), mean(pts)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
