#!/usr/bin/python3
"""An independent reading of the correlation tracker's arithmetic (numpy, double precision, numpy's
FFT), run on the frames of a tarvik run: for every detection it learns the detected box and tracks
the next frames exactly as the tracker is specified (window placement, nearest-neighbour or
bilinear patch, mean removal, range normalisation, Hann window, Gaussian kernel, filter, response
peak with sub-cell refinement, box move and plausibility test), and compares its peak with the peak
the tool wrote. Reports the largest difference and the distribution of peaks by frames since the
detection.

  tracker_oracle.py VIDEO out/demo.jsonl [--frames N]
"""
import argparse
import sys

import cv2
import numpy as np

from report_common import read_lines

G = 24
PAD = 2.5


def hann():
    i = np.arange(G, dtype=np.float64)
    h = (1 - np.cos(6.28318 * i / (G - 1))) * 0.5
    return np.outer(h, h)


def target():
    sigma = np.sqrt(G * G) / PAD * 0.1
    r = np.arange(G)[:, None] - G // 2
    c = np.arange(G)[None, :] - G // 2
    return np.fft.fft2(np.exp(-0.5 / sigma ** 2 * (r ** 2 + c ** 2)))


def place(c, length, limit):
    half = (length if length - 1 < 0 else length - 1) >> 1
    x0 = c - half
    if x0 < 1:
        x0 = 0
    if x0 + length - 1 >= limit:
        x0 = limit - length
    return x0


def patch(y, win):
    x, yy, w, h = win
    H, W = y.shape
    x1, y1 = min(max(x, 0), W), min(max(yy, 0), H)
    x2, y2 = min(max(x + w, 0), W), min(max(yy + h, 0), H)
    x, yy, w, h = x1, y1, x2 - x1, y2 - y1
    if w < 25 or h < 25:
        out = np.zeros((G, G))
        for r in range(G):
            fy = np.float32(h) / np.float32(G) * np.float32(r)
            iy = int(np.floor(fy)); wy = int(np.floor((fy - iy) * 2048))
            r0 = min(yy + iy, H - 1); r1 = min(r0 + 1, H - 1)
            for c in range(G):
                fx = np.float32(w) / np.float32(G) * np.float32(c)
                ix = int(np.floor(fx)); wx = int(np.floor((fx - ix) * 2048))
                c0 = min(x + ix, W - 1); c1 = min(c0 + 1, W - 1)
                v = ((2048 - wx) * (2048 - wy) * int(y[r0, c0]) + wx * (2048 - wy) * int(y[r0, c1]) +
                     (2048 - wx) * wy * int(y[r1, c0]) + wx * wy * int(y[r1, c1])) >> 22
                out[r, c] = v
        return out
    rx = np.float32(w) / np.float32(G)
    ry = np.float32(h) / np.float32(G)
    cols, f = [], np.float32(x)
    for _ in range(G):
        cols.append(int(f)); f = np.float32(f + rx)
    rows = [yy + int(np.float32(ry * np.float32(r))) for r in range(G)]
    return y[np.ix_(rows, cols)].astype(np.float64)


def features(p, win):
    rng = p.max() - p.min()
    f = win * ((p - p.mean()) / rng) if rng > 0 else np.zeros_like(p)
    return f, float((f * f).sum())


def kernel(x1, x2, e1, e2):
    c = np.real(np.fft.ifft2(np.fft.fft2(x1) * np.conj(np.fft.fft2(x2))))  # ifft2 divides by 576
    d = (e1 + e2 - 2 * c) / (G * G)
    k = np.where(d > 0, np.exp(d / -0.36), 1.0)
    return np.fft.fft2(k)


class Tracker:
    def __init__(self, y, box):
        H, W = y.shape
        self.d = box
        pw, ph = min(int(PAD * box[2]), W), min(int(PAD * box[3]), H)
        cx, cy = box[0] + int(box[2] / 2), box[1] + int(box[3] / 2)
        self.ref = (place(cx, pw, W), place(cy, ph, H), pw, ph)
        self.search = self.ref
        self.win = hann()
        self.x, self.ex = features(patch(y, self.search), self.win)
        kf = kernel(self.x, self.x, self.ex, self.ex)
        self.alphaf = target() / (kf + 1e-4)
        self.prev = box

    def track(self, y):
        H, W = y.shape
        z, ez = features(patch(y, self.search), self.win)
        resp = np.real(np.fft.ifft2(self.alphaf * kernel(z, self.x, ez, self.ex)))
        flat = resp.reshape(-1)
        peak = max(0.0, flat.max())
        py, px = (divmod(int(flat.argmax()), G) if flat.max() > 0 else (0, 0))
        ox, oy = float(px), float(py)
        if 0 < px < G - 1:
            l, r = resp[py, px - 1], resp[py, px + 1]
            den = 2 * peak - r - l
            if den > 1e-6:
                ox += 0.5 * (r - l) / den
        if 0 < py < G - 1:
            u, dn = resp[py - 1, px], resp[py + 1, px]
            den = 2 * peak - dn - u
            if den > 1e-6:
                oy += 0.5 * (dn - u) / den
        ox -= G * 0.5; oy -= G * 0.5
        d, s, ref = self.d, self.search, self.ref
        nx = d[0] + int(ox * s[2] / G) + s[0] - ref[0]
        ny = d[1] + int(oy * s[3] / G) + s[1] - ref[1]
        sw, sh = min(max(ref[2], 0), W), min(max(ref[3], 0), H)
        self.search = (min(max(place(nx + int(d[2] / 2), sw, W), 0), W),
                       min(max(place(ny + int(d[3] / 2), sh, H), 0), H), sw, sh)
        x1, y1 = min(max(nx, 0), W), min(max(ny, 0), H)
        x2 = 0 if nx + d[2] < 1 else min(nx + d[2] - 1, W - 1)
        y2 = 0 if ny + d[3] < 1 else min(ny + d[3] - 1, H - 1)
        nw, nh = x2 - x1 + 1, y2 - y1 + 1
        p = self.prev
        ix = min(x2 + 1, p[0] + p[2]) - max(x1, p[0])
        iy = min(y2 + 1, p[1] + p[3]) - max(y1, p[1])
        ratio = (ix + 1) * (iy + 1) / ((nw + 1) * (nh + 1)) if ix > 0 and iy > 0 else 0.0
        self.prev = (x1, y1, nw, nh)
        return (0.0 if ratio < 0.35 else peak), self.prev


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("video")
    ap.add_argument("jsonl")
    ap.add_argument("--frames", type=int, default=0)
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    lines = read_lines(a.jsonl)
    cap = cv2.VideoCapture(a.video)
    trackers, worst, by_age, age, compared = [], 0.0, {}, 0, 0
    for fr in lines:
        ok, bgr = cap.read()
        if not ok or (a.frames and fr["frame"] >= a.frames):
            break
        bgr = bgr[: bgr.shape[0] & ~1, : bgr.shape[1] & ~15]
        y = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420)[: bgr.shape[0]]
        if fr["source"] == "detector":
            trackers = []
            for d in fr["detector"][:10]:
                b = d["box"]
                trackers.append(Tracker(y, (int(b[0]), int(b[1]), int(b[2] - b[0]), int(b[3] - b[1]))))
            kept = [f["verdict"] == "kept" for f in fr["faces"]]
            trackers = [t if i < len(kept) and kept[i] else None for i, t in enumerate(trackers)]
            age = 0
            continue
        age += 1
        active = [t for t in trackers if t is not None]
        mine = [t.track(y)[0] for t in active]
        theirs = [t["peak"] for t in fr["tracker"]]
        if len(mine) == len(theirs):
            for m, t in zip(mine, theirs):
                worst = max(worst, abs(m - t))
                if abs(m - t) > 0.005 and a.verbose:
                    print("frame %d age %d: oracle %.4f tool %.4f" % (fr["frame"], age, m, t))
                compared += 1
                by_age.setdefault(age, []).append(m)
        verdicts = [f["verdict"] == "kept" for f in fr["faces"]]
        it = iter(range(len(trackers)))
        k = 0
        for i in range(len(trackers)):
            if trackers[i] is not None:
                if k < len(verdicts) and not verdicts[k]:
                    trackers[i] = None
                k += 1
    print("peaks compared: %d, largest difference from the tool: %.5f" % (compared, worst))
    for k in sorted(by_age):
        v = np.array(by_age[k])
        print("  %d frame(s) after a detection: %3d peaks, min %.2f, 10th %.2f, median %.2f, 90th %.2f, max %.2f,"
              " below 0.7: %d" % (k, len(v), v.min(), np.percentile(v, 10), np.median(v), np.percentile(v, 90),
                                 v.max(), int((v < 0.7).sum())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
