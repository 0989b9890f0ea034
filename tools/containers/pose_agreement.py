#!/usr/bin/python3
"""Head pose from the 71-point landmark model against the whole face mesh, on a video.

For every detection frame (every 5th) of the video: faces from the letterboxed BlazeFace container,
each cropped as the landmark engine crops it (a square 1.2 times the box, grey, p / 255), face mesh
run through the landmark container's network with its output adapter widened to all 468 vertices.
Then two poses per face, both with the face angle service's camera (focal length = frame width,
principal point at the centre, the centre landmark moved to the principal point):
  71:  EPnP (OpenCV's) on the 8 points the face angle service pairs with its 3-D model;
  468: OpenCV solvePnP (iterative) on all 468 points with MediaPipe's canonical face geometry.
Prints the largest and mean differences of pitch, yaw and roll (degrees), in the face angle
service's decomposition.

  /usr/bin/python3 tools/containers/pose_agreement.py models [/usr/share/doc/opencv-doc/examples/data/Megamind.avi]
"""
import os
import sys

import cv2
import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_face_landmark as L  # noqa: E402


def mesh_network(models):
    m = onnx.load(os.path.join(models, "face_landmark_base_aipp.onnx"))  # the luma input
    for init in m.graph.initializer:
        if init.name == "ad_sel_w":
            w = np.zeros((1404, 1404, 1, 1), np.float32)
            w[np.arange(1404), np.arange(1404)] = 1.0 / L.INNER
            init.CopyFrom(numpy_helper.from_array(w, "ad_sel_w"))
        elif init.name == "ad_sel_b":
            b = np.full(1404, -L.PAD / L.INNER, np.float32)
            b[2::3] = 0
            init.CopyFrom(numpy_helper.from_array(b, "ad_sel_b"))
    m.graph.output[0].type.tensor_type.shape.dim[1].dim_value = 1404
    return cv2.dnn.readNetFromONNX(m.SerializeToString())


def detect(net, img):
    """The letterboxing two-tensor detector's decoding, in short (threshold 0.38, NMS 0.5, 0.7)."""
    h, w = img.shape[:2]
    r = h / w
    rw, rh = (256, int(np.floor(r * 256))) if r <= 1 else (int(256 / r), 256)
    x = np.zeros((256, 256, 3), np.float32)
    x[:rh, :rw] = (cv2.resize(img, (rw, rh)).astype(np.float32) - 128) / 128
    net.setInput(x[None])
    o = net.forward(["scores_s0", "boxes_s0", "scores_s1", "boxes_s1", "scores_s2", "boxes_s2"])
    logit = -np.log(1 / 0.38 - 1)
    boxes = []
    for s in range(3):
        sc, bx = o[2 * s][0], o[2 * s + 1][0]
        gh, gw = sc.shape[1:]
        sx, sy = 256 / gw, 256 / gh
        for a, u in zip(*np.where(sc.reshape(2, -1) >= logit)):
            cy, cx = sy * (u // gw), sx * (u % gw)
            d = bx[4 * a:4 * a + 4].reshape(4, -1)[:, u]
            p = 1 / (1 + np.exp(-sc[a].flat[u]))
            boxes.append([min(1.66 * p, 0.99), (cx - sx * d[0]) * w / rw, (cy - sy * d[1]) * h / rh,
                          (cx + sx * d[2]) * w / rw, (cy + sy * d[3]) * h / rh])
    boxes.sort(key=lambda b: -b[0])
    keep = []
    for b in boxes:
        def iou(k):
            ix = max(0, min(b[3], k[3]) - max(b[1], k[1]))
            iy = max(0, min(b[4], k[4]) - max(b[2], k[2]))
            i = ix * iy
            return i / ((b[3] - b[1]) * (b[4] - b[2]) + (k[3] - k[1]) * (k[4] - k[2]) - i)
        if b[0] > 0.7 and all(iou(k) <= 0.5 for k in keep):
            keep.append(b)
    return keep


def euler(rvec):
    R = cv2.Rodrigues(rvec)[0]
    return np.degrees([-np.arctan2(R[2, 1], R[2, 2]), np.arctan2(-R[2, 0], np.hypot(R[2, 1], R[2, 2])),
                       np.arctan2(R[1, 0], R[0, 0])])


def main():
    models = sys.argv[1] if len(sys.argv) > 1 else "models"
    video = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/doc/opencv-doc/examples/data/Megamind.avi"
    det = cv2.dnn.readNetFromONNX(os.path.join(models, "blazeface_letterbox.onnx"))
    mesh = mesh_network(models)
    # The canonical face turned into the pose model's axes (y down, z away from the camera).
    canon = np.fromfile(os.path.join(models, "face_geometry_468.f32"), "<f4").reshape(468, 3).astype(np.float64)
    canon *= [1, -1, -1]
    keys = sorted(L.POSE_MODEL)
    model = np.array([L.POSE_MODEL[k] for k in keys], np.float64)
    chosen = [L.LANDMARKS[k] for k in keys]
    centre = L.LANDMARKS[26]
    cap = cv2.VideoCapture(video)
    diffs, i = [], 0
    while True:
        ok, f = cap.read()
        if not ok:
            break
        if i % 5 == 0:
            H, W = f.shape[:2]
            K = np.array([[W, 0, W / 2], [0, W, H / 2], [0, 0, 1]], np.float64)
            grey = cv2.cvtColor(f, cv2.COLOR_BGR2GRAY)
            for _, l, t, r, b in detect(det, f):
                side = max(r - l, b - t) * 1.2
                cl, ct = l - (side - (r - l)) / 2, t - (side - (b - t)) / 2
                M = np.array([[128 / side, 0, -cl * 128 / side], [0, 128 / side, -ct * 128 / side]])
                crop = cv2.warpAffine(grey, M, (128, 128), flags=cv2.INTER_LINEAR).astype(np.float32) / 255
                mesh.setInput(crop[None, None])
                p = mesh.forward("points").reshape(468, 3)
                pts = np.stack([cl + p[:, 0] * side, ct + p[:, 1] * side], 1).astype(np.float64)
                pts = pts - pts[centre] + [W / 2, H / 2]
                _, r71, _ = cv2.solvePnP(model, pts[chosen], K, None, flags=cv2.SOLVEPNP_EPNP)
                _, r468, _ = cv2.solvePnP(canon, pts, K, None, flags=cv2.SOLVEPNP_ITERATIVE)
                diffs.append(euler(r71) - euler(r468))
        i += 1
    d = np.abs(np.array(diffs))
    print("faces %d  |71 - 468| pitch yaw roll: max %.1f %.1f %.1f  mean %.1f %.1f %.1f  within 5 deg: %.0f%%"
          % ((len(d),) + tuple(d.max(0)) + tuple(d.mean(0)) + (100.0 * np.mean(d.max(1) <= 5.0),)))


if __name__ == "__main__":
    main()
