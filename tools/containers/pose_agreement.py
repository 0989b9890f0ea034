#!/usr/bin/python3
"""Head pose from the 71-point landmark model against the whole face mesh.

The landmark container's own network runs with its output adapter kept and widened by all 468
vertices, so the 71 points are the container's (the eight pose points fitted as the container
fits them) and the mesh is the same run's. Poses per face, all with the face angle service's
camera (focal length = frame width, principal point at the centre, the centre landmark moved to
the principal point):
  468:        OpenCV solvePnP (iterative) on all 468 points with MediaPipe's canonical face
              geometry: the reference;
  8-pt EPnP:  EPnP (OpenCV's, the method the face angle service uses) on the 8 points the service
              pairs with its 3-D model, as the service pairs them;
  468 EPnP:   OpenCV EPnP on the same 468 points, and
  468 SQPnP:  OpenCV SQPnP (a globally optimal solver) on them: how well the reference is
              determined, and how far EPnP strays from the least-squares pose of the same points;
  8-pt SQPnP: the least-squares pose of the 8 points and the model: the best those points allow.
  container:  the landmark container's own pose output (the affine fit of the canonical face to
              the mesh's points, made inside its output adapter), read as the landmark engine
              reads it.
The 8-pt EPnP figures are also given for the eight anchor vertices alone (as the landmark layout
named them before the pose points were fitted). Printed: the largest and mean differences from the
reference of pitch, yaw and roll (degrees, in the face angle service's decomposition), and how
far each fitted point lies from its anchor vertex (largest, as a fraction of the box width).

The faces: the canonical face itself turned through the service's camera (yaw -35..35, pitch
-25..25 degrees; 15 poses); the faces of opencv-doc's photographs (each also mirrored and turned
by -20 and 20 degrees in the image plane); every 5th frame of the video. Real faces are detected by
the letterboxed BlazeFace container and cropped as the landmark engine crops them (a square 1.2
times the box, grey, p / 255).

  /usr/bin/python3 tools/containers/pose_agreement.py build/plain/models [/usr/share/doc/opencv-doc/examples/data/Megamind.avi]
"""
import os
import sys

import cv2
import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_face_landmark as L  # noqa: E402

DATA = "/usr/share/doc/opencv-doc/examples/data/"
STILLS = ("messi5.jpg", "basketball1.png", "basketball2.png", "left06.jpg", "left01.jpg", "right06.jpg")
KEYS = sorted(L.POSE_MODEL)
MODEL = np.array([L.POSE_MODEL[k] for k in KEYS], np.float64)
ANCHORS = [L.LANDMARKS[k] for k in KEYS]
CENTRE = KEYS.index(26)


def container_selection(models):
    """The landmark container's output adapter: 142 x 1404 weights and 142 biases."""
    m = onnx.load(os.path.join(models, "face_landmark_base_aipp.onnx"))
    init = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    return init["ad_sel_w"].reshape(142, 1404).astype(np.float64), init["ad_sel_b"].astype(np.float64), m


def mesh_network(models):
    """The container's network (luma input) with output "points" widened to 142 + 1404 values: its
    own 71 points, then the 468 mesh vertices (x, y as fractions of the crop, z / 160)."""
    w, b, m = container_selection(models)
    eye = np.eye(1404) / L.INNER
    bias = np.full(1404, -L.PAD / L.INNER)
    bias[2::3] = 0
    for init in m.graph.initializer:
        if init.name == "ad_sel_w":
            init.CopyFrom(numpy_helper.from_array(np.vstack([w, eye]).astype(np.float32).reshape(1546, 1404, 1, 1),
                                                  "ad_sel_w"))
        elif init.name == "ad_sel_b":
            init.CopyFrom(numpy_helper.from_array(np.concatenate([b, bias]).astype(np.float32), "ad_sel_b"))
    m.graph.output[0].type.tensor_type.shape.dim[1].dim_value = 1546
    return cv2.dnn.readNetFromONNX(m.SerializeToString())


def pose_network(models):
    """The container's pose adapter alone: mesh values [N, 1404, 1, 1] (canvas pixels) -> "pose"."""
    m = onnx.load(os.path.join(models, "face_landmark_base_aipp.onnx"))
    nodes = [n for n in m.graph.node if any(o.startswith("ad_pose") or o == "pose" for o in n.output)]
    names = {i for n in nodes for i in n.input}
    inits = [i for i in m.graph.initializer if i.name in names]
    source = [i for i in names if i not in {o for n in nodes for o in n.output} and i not in {t.name for t in inits}]
    if len(source) != 1:
        raise SystemExit("the pose adapter does not start from one tensor: %s" % source)
    graph = onnx.helper.make_graph(
        nodes, "pose", [onnx.helper.make_tensor_value_info(source[0], onnx.TensorProto.FLOAT, [1, 1404, 1, 1])],
        [onnx.helper.make_tensor_value_info("pose", onnx.TensorProto.FLOAT, [1, 3, 1, 1])], inits)
    model = onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 11)])
    model.ir_version = 6
    return cv2.dnn.readNetFromONNX(model.SerializeToString())


def container_pose(raw):
    """The three pose values as the landmark engine decodes them: pitch, yaw, roll in degrees."""
    return np.asarray(raw, np.float64).reshape(3) * (-180.0 / np.pi)


def pose_rows(models):
    """The container's eight pose points as 8 x 468 weights on mesh x (the same on y)."""
    w, _, _ = container_selection(models)
    return np.array([w[2 * k, 0::3] * L.INNER for k in KEYS])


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
    """Pitch, yaw, roll in degrees, decomposed as the face angle service decomposes."""
    R = cv2.Rodrigues(rvec)[0]
    return np.degrees([-np.arctan2(R[2, 1], R[2, 2]), np.arctan2(-R[2, 0], np.hypot(R[2, 1], R[2, 2])),
                       np.arctan2(R[1, 0], R[0, 0])])


def faces(det, mesh, img):
    """(box width, the container's 8 pose points, the 468 vertices), frame pixels, per face."""
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    out = []
    for _, l, t, r, b in detect(det, img):
        side = max(r - l, b - t) * 1.2
        cl, ct = l - (side - (r - l)) / 2, t - (side - (b - t)) / 2
        M = np.array([[128 / side, 0, -cl * 128 / side], [0, 128 / side, -ct * 128 / side]])
        crop = cv2.warpAffine(grey, M, (128, 128), flags=cv2.INTER_LINEAR).astype(np.float32) / 255
        mesh.setInput(crop[None, None])
        o, pose = mesh.forward(["points", "pose"])
        o = o.reshape(-1).astype(np.float64)
        p71 = o[:142].reshape(71, 2)[KEYS]
        p468 = o[142:].reshape(468, 3)[:, :2]
        to_frame = lambda p: np.stack([cl + p[:, 0] * side, ct + p[:, 1] * side], 1)  # noqa: E731
        out.append((r - l, to_frame(p71), to_frame(p468), container_pose(pose)))
    return out


def poses(K, centre, p8, mesh_points, canon):
    """Pitch, yaw, roll differences from the 468-point iterative reference of: 8-pt EPnP, 468 EPnP,
    468 SQPnP, 8-pt SQPnP."""
    shift = np.array([K[0, 2], K[1, 2]]) - centre
    _, ref, _ = cv2.solvePnP(canon, mesh_points + shift, K, None, flags=cv2.SOLVEPNP_ITERATIVE)
    out = [euler(ref)]
    for points, pts, flag in ((MODEL, p8, cv2.SOLVEPNP_EPNP), (canon, mesh_points, cv2.SOLVEPNP_EPNP),
                              (canon, mesh_points, cv2.SOLVEPNP_SQPNP), (MODEL, p8, cv2.SOLVEPNP_SQPNP)):
        _, r, _ = cv2.solvePnP(points, pts + shift, K, None, flags=flag)
        out.append(euler(r) - euler(ref))
    return out


def report(name, rows):
    """rows: the differences of each line below, and the fitted points' shifts."""
    if not rows:
        print("%-10s no faces" % name)
        return
    d = np.abs(np.array([r[:-1] for r in rows]))  # faces x lines x 3
    shift = np.array([r[-1] for r in rows]).max(0)
    print("%-10s %3d faces  pitch yaw roll, |difference from 468 iterative| in degrees, max / mean:" % (name, len(d)))
    for i, what in enumerate(("container's pose output", "8-pt EPnP, fitted points (the container)",
                              "8-pt EPnP, anchor vertices alone", "468 EPnP", "468 SQPnP",
                              "8-pt SQPnP, fitted points")):
        print("    %-41s max %5.1f %5.1f %5.1f  mean %5.1f %5.1f %5.1f  all within 5: %3.0f%%"
              % ((what,) + tuple(d[:, i].max(0)) + tuple(d[:, i].mean(0)) + (100.0 * np.mean(d[:, i].max(1) <= 5),)))
    print("    fitted point's largest distance from its anchor vertex, fraction of the box width:")
    print("    " + "  ".join("%d: %.3f" % (k, s) for k, s in zip(KEYS, shift)))


def main():
    models = sys.argv[1] if len(sys.argv) > 1 else "models"
    video = sys.argv[2] if len(sys.argv) > 2 else DATA + "Megamind.avi"
    det = cv2.dnn.readNetFromONNX(os.path.join(models, "blazeface_letterbox.onnx"))
    mesh = mesh_network(models)
    rows8 = pose_rows(models)
    # The canonical face in the pose model's axes (y down, z away from the camera), centimetres.
    canon = np.fromfile(os.path.join(models, "face_geometry_468.f32"), "<f4").reshape(468, 3).astype(np.float64)
    canon *= [1, -1, -1]

    def row(Wf, H, bw, p8, pts, pose):
        K = np.array([[Wf, 0, Wf / 2], [0, Wf, H / 2], [0, 0, 1]], np.float64)
        ref, fitted, e468, s468, s8 = poses(K, p8[CENTRE], p8, pts, canon)
        anchors = poses(K, pts[ANCHORS[CENTRE]], pts[ANCHORS], pts, canon)[1]
        return pose - ref, fitted, anchors, e468, s468, s8, np.linalg.norm(p8 - pts[ANCHORS], axis=1) / bw

    # The canonical face turned through a 720 x 528 frame's camera, 60 cm away: points exact.
    # The container's pose adapter sees the projected vertices as its mesh values (z unused).
    adapter = pose_network(models)

    def adapter_pose(pts):
        mesh_values = np.zeros((468, 3), np.float32)
        mesh_values[:, :2] = pts
        adapter.setInput(mesh_values.reshape(1, 1404, 1, 1))
        return container_pose(adapter.forward())

    synthetic = []
    for yaw in (-35, -20, 0, 20, 35):
        for pitch in (-25, 0, 25):
            for roll in (-15, 0, 15):
                R = (cv2.Rodrigues(np.radians([pitch, 0.0, 0.0]))[0] @ cv2.Rodrigues(np.radians([0.0, yaw, 0.0]))[0]
                     @ cv2.Rodrigues(np.radians([0.0, 0.0, roll]))[0])
                K = np.array([[720, 0, 360], [0, 720, 264], [0, 0, 1]], np.float64)
                pts = cv2.projectPoints(canon, cv2.Rodrigues(R)[0], np.array([0, 0, 60.0]), K, None)[0].reshape(-1, 2)
                width = np.ptp(pts[:, 0])
                synthetic.append(row(720, 528, width, rows8 @ pts, pts, adapter_pose(pts)))
    report("canonical", synthetic)

    stills = []
    for name in STILLS:
        img0 = cv2.imread(DATA + name)
        if img0 is None:
            continue
        for flip in (False, True):
            for angle in (-20, 0, 20):
                img = cv2.flip(img0, 1) if flip else img0
                H, Wf = img.shape[:2]
                img = cv2.warpAffine(img, cv2.getRotationMatrix2D((Wf / 2, H / 2), angle, 1.0), (Wf, H))
                stills += [row(Wf, H, *f) for f in faces(det, mesh, img)]
    report("photos", stills)

    cap = cv2.VideoCapture(video)
    frames, i = [], 0
    while True:
        ok, f = cap.read()
        if not ok:
            break
        if i % 5 == 0:
            frames += [row(f.shape[1], f.shape[0], *x) for x in faces(det, mesh, f)]
        i += 1
    report(os.path.basename(video), frames)


if __name__ == "__main__":
    main()
