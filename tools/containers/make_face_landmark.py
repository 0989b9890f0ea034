#!/usr/bin/python3
"""Packages MediaPipe face mesh (face_landmark.tflite) as the 71-point landmark model.

The landmark engine hands over N 128 x 128 face crops with values p / 255 and reads, per face, 71
points (x, y as fractions of the crop), 3 pose values and 4 occlusion values. Through the CPU
pre-processing a crop holds B, G, R, interleaved; through the NPU's dynamic pre-processing it is
the frame's luma alone. The container's network does, in one ONNX graph:

  input adapter   B, G, R -> luma (0.114, 0.587, 0.299; the CPU binding only), so both devices show
                  face mesh the same grey crop; grey -> R = G = B; the 128 crop is resized to
                  160 x 160 (bilinear, pixel centres) and centred on a black 192 x 192 canvas
                  (16 pixels each side), NHWC: face mesh was
                  trained on crops about 1.5 times the face box, the engine crops 1.2 times;
  face mesh       468 points (x, y, z) in canvas pixels, and a face-flag logit (converted from the
                  TFLite flatbuffer by tflite_to_onnx.py);
  output adapter  the 71 points below (one 1 x 1 convolution), x and y mapped back to
                  fractions of the crop (u = (x - 16) / 160); the head pose from the mesh's own
                  points (below); occlusion is absent: no public network gives it, and the
                  manifest marks the output absent, so the runtime hands it back as not measured.

The pose: the affine camera that best maps MediaPipe's canonical face (468 vertices, centimetres)
onto the mesh's 468 image points by least squares, both taken about the nose base (vertex 94, the
face angle service's model origin), is one fixed linear map of the mesh values: its two rows are
the scaled first two rows of the head's rotation. They are made orthonormal (Gram-Schmidt), the
third row is their cross product, and the rotation is decomposed as the face angle service
decomposes (pitch = -atan2(R21, R22), yaw = atan2(-R20, hypot(R21, R22)), roll = atan2(R10, R00),
atan2 by its half-angle form). The outputs are (-pitch, -yaw, -roll) in radians: the landmark
engine reads pose value 0 as minus the pitch, 1 as minus the yaw and 2 as minus the roll, so the
engine's pose reads as the service's. Fitting about the nose base, not the centroid, keeps the
fit's line of sight where the service puts its camera axis (through that landmark).

The 71 points: 63 are single mesh vertices in the usual face layout. The eight points the face
angle service pairs with its 3-D model (points 24, 26, 15, 12, 18, 21, 32, 38) are fitted points:
each is a fixed linear combination of the mesh's x (and y) values, the model point projected by
the affine camera that best maps the canonical vertices near it onto their detected positions
(pose_weights: the model placed on the canonical face by scale and translation, no rotation, then
Gaussian-weighted, sigma 1 cm, least-norm affine weights that reproduce the placed point exactly on
the canonical face). A single vertex cannot do this: the model is flatter than a face (its nose
base lies 0.23 of the outer eye corners' distance in front of them, the canonical face's 0.36), so
with single vertices yaw reads about double on a turned head. The fitted points lie within
a few per cent of the box of the vertex named below for them (the anchor: the canonical-mesh vertex
nearest to the model after a symmetric similarity alignment, midline points on the midline, right
side the mirror of the left; the anchors also fix the placement's scale). "Left" is the image's
left (the subject's right eye).

  0-9    jaw contour, image left, temple to chin   234 93 132 58 172 136 150 149 176 148
  10     chin                                      152
  11     jaw contour, image right, first point     377
  12-17  left eye: inner corner (fitted), upper lid (2), outer corner (fitted), lower lid (2)
                                                   133 158 160 247 144 153
  18-23  right eye, the same order (18, 21 fitted)  362 385 387 467 373 380
  24-31  nose: bridge (fitted), dorsum, base (model origin, fitted), dorsum, tip (2), wings (2)
                                                   168 6 94 195 4 1 98 327
  32-43  outer lip ring from the left corner over the upper lip (32 and 38, the corners the pose
         model uses, fitted)                       185 40 37 0 267 270 409 321 314 17 84 91
  44-51  inner lip ring                            78 81 13 311 308 402 14 178
  52-61  eyebrows, left then right                 70 63 105 66 107 336 296 334 293 300
  62-70  jaw contour, image right, towards the temple
                                                   400 378 379 365 397 288 361 323 454

The reference is the TFLite runtime's own output (tflite_reference.js under node) for the input
adapter's numpy twin applied to the reference crops, passed through the output adapter's numpy
twin; the container's self-check thus proves that OpenCV computes face mesh as published.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_container import interp_matrix, write_container  # noqa: E402
import tflite_to_onnx  # noqa: E402

LANDMARKS = [234, 93, 132, 58, 172, 136, 150, 149, 176, 148, 152, 377,
             133, 158, 160, 247, 144, 153, 362, 385, 387, 467, 373, 380,
             168, 6, 94, 195, 4, 1, 98, 327,
             185, 40, 37, 0, 267, 270, 409, 321, 314, 17, 84, 91,
             78, 81, 13, 311, 308, 402, 14, 178,
             70, 63, 105, 66, 107, 336, 296, 334, 293, 300,
             400, 378, 379, 365, 397, 288, 361, 323, 454]
# The face angle service's 3-D model: landmark index -> model point.
POSE_MODEL = {24: (0, -210, 100), 26: (0, 0, 0), 15: (-270, -200, 125), 12: (-100, -200, 125),
              18: (100, -200, 125), 21: (270, -200, 125), 32: (-125, 150, 125), 38: (125, 150, 125)}
POSE_SIGMA = 1.0  # centimetres of the canonical face
CROP, INNER, CANVAS = 128, 160, 192
LUMA = np.array([0.114, 0.587, 0.299], np.float32)  # B, G, R
PAD = (CANVAS - INNER) // 2


# ---- the canonical face geometry (a protobuf: metadata { canonical_mesh = 1 { vertex_buffer = 3 } })
def _varint(b, i):
    r = s = 0
    while True:
        c = b[i]
        i += 1
        r |= (c & 0x7F) << s
        s += 7
        if c < 0x80:
            return r, i


def _fields(b):
    i, out = 0, []
    while i < len(b):
        key, i = _varint(b, i)
        f, t = key >> 3, key & 7
        if t == 0:
            v, i = _varint(b, i)
        elif t == 1:
            v, i = b[i:i + 8], i + 8
        elif t == 5:
            v, i = b[i:i + 4], i + 4
        elif t == 2:
            n, i = _varint(b, i)
            v, i = b[i:i + n], i + n
        else:
            raise SystemExit("geometry: unexpected wire type %d" % t)
        out.append((f, t, v))
    return out


def canonical_vertices(path):
    """468 x 3 canonical face model (x right, y up, z towards the viewer, centimetres)."""
    data = open(path, "rb").read()
    mesh = [v for f, t, v in _fields(data) if f == 1 and t == 2]
    if not mesh:
        raise SystemExit("geometry: no canonical mesh")
    floats = []
    for f, t, v in _fields(mesh[0]):
        if f == 3 and t == 5:
            floats.append(struct.unpack("<f", v)[0])
        elif f == 3 and t == 2:
            floats += list(struct.unpack("<%df" % (len(v) // 4), v))
    vb = np.array(floats, np.float64)
    if vb.size != 468 * 5:
        raise SystemExit("geometry: %d vertex values, 468 x 5 expected" % vb.size)
    return vb.reshape(468, 5)[:, :3]


def _umeyama(src, dst):
    ms, md = src.mean(0), dst.mean(0)
    a, b = src - ms, dst - md
    u, s, vt = np.linalg.svd(b.T @ a)
    d = np.diag([1.0, 1.0, np.sign(np.linalg.det(u @ vt))])
    r = u @ d @ vt
    scale = (s * np.diag(d)).sum() / (a ** 2).sum()
    return scale, r, md - scale * r @ ms


def fit_pose_vertices(vertices):
    """The canonical vertex nearest to each 3-D model point after a symmetric similarity alignment;
    returns {landmark index: vertex} and the RMS distance in centimetres."""
    keys = sorted(POSE_MODEL)
    model = np.array([POSE_MODEL[k] for k in keys], np.float64)
    mirror = np.array([int(np.argmin(((vertices - [-v[0], v[1], v[2]]) ** 2).sum(1))) for v in vertices])
    mid = np.where(np.abs(vertices[:, 0]) < 1e-4)[0]
    left = np.where(vertices[:, 0] < -1e-4)[0]
    chosen = [LANDMARKS[k] for k in keys]  # start from the layout's own picks
    for _ in range(8):
        scale, r, t = _umeyama(model, vertices[chosen])
        mapped = (scale * (r @ model.T)).T + t
        picks = []
        for k, p in zip(range(len(keys)), mapped):
            x = model[k, 0]
            cand = mid if x == 0 else left
            q = np.array([-p[0] if x > 0 else p[0], p[1], p[2]])
            v = int(cand[np.argmin(((vertices[cand] - q) ** 2).sum(1))])
            picks.append(int(mirror[v]) if x > 0 else v)
        if picks == chosen:
            break
        chosen = picks
    rms = float(np.sqrt(np.mean(((vertices[chosen] - mapped) ** 2).sum(1))))
    return dict(zip(keys, chosen)), rms


# ---- the adapters and their numpy twins
def input_numpy(crops):
    """crops [N, 1, 128, 128] -> face mesh input [N, 192, 192, 3]."""
    m = interp_matrix(CROP, INNER)
    out = np.zeros((crops.shape[0], CANVAS, CANVAS, 3), np.float32)
    for i, c in enumerate(crops[:, 0].astype(np.float64)):
        out[i, PAD:PAD + INNER, PAD:PAD + INNER, :] = (m @ c @ m.T)[:, :, None]
    return out


def pose_weights(vertices):
    """The eight pose landmarks as fixed linear combinations of the canonical vertices: an 8 x 468
    matrix whose row k, applied to the mesh's image points, gives where model point k of the face
    angle service lies in the image.

    The model is placed on the canonical face by scale and translation only, so that its axes stay
    the face's axes: the scale fits the model's x, y to the layout's eight vertices (y down) by least
    squares, and the translation puts the model's mean on theirs. Each placed point T_k is then an
    affine combination of the canonical vertices near it, with Gaussian weights (POSE_SIGMA
    centimetres) and the least weighted norm: sum w_i = 1 and sum w_i X_i = T_k exactly. The same
    weights on the detected points give T_k as seen by the affine camera that best maps those
    vertices onto the image, so the model's depths (nose base 125 in front of the eyes and mouth)
    pair with points that carry the face's real depths."""
    face = vertices * [1.0, -1.0, -1.0]  # the model's axes: x right, y down, z away from the camera
    keys = sorted(POSE_MODEL)
    model = np.array([POSE_MODEL[k] for k in keys], np.float64)
    anchors = face[[LANDMARKS[k] for k in keys]]
    mx, ax = model[:, :2] - model[:, :2].mean(0), anchors[:, :2] - anchors[:, :2].mean(0)
    scale = (mx * ax).sum() / (mx * mx).sum()
    placed = scale * model + (anchors.mean(0) - scale * model.mean(0))
    weights = np.zeros((len(keys), len(face)), np.float64)
    a = np.hstack([face, np.ones((len(face), 1))]).T  # 4 x 468
    for k, target in enumerate(placed):
        g = np.exp(-(np.linalg.norm(face - target, axis=1) / POSE_SIGMA) ** 2)
        weights[k] = g * (a.T @ np.linalg.solve((a * g) @ a.T, np.append(target, 1.0)))
    if np.abs(weights @ face - placed).max() > 1e-6 or np.abs(weights.sum(1) - 1).max() > 1e-9:
        raise SystemExit("pose weights do not reproduce the placed model on the canonical face")
    return dict(zip(keys, weights)), placed


def selection(vertices):
    """The output adapter's 1 x 1 convolution: 142 x 1404 weights and 142 biases. Each point is a
    combination of mesh x (or y) values whose weights sum to 1, so one bias maps all of them back
    to fractions of the crop: u = (sum w_i x_i - 16) / 160."""
    w = np.zeros((142, 1404), np.float32)
    rows, _ = pose_weights(vertices)
    for j, v in enumerate(LANDMARKS):
        r = rows[j] if j in rows else np.eye(len(vertices))[v]
        w[2 * j, 0::3] = r / INNER
        w[2 * j + 1, 1::3] = r / INNER
    b = np.full((142,), -PAD / INNER, np.float32)
    return w, b


POSE_CENTRE = 94  # nose base: the face angle service's model origin


def pose_fit(vertices):
    """6 x 1404 weights on the mesh values: the two rows (x, then y) of the least-squares affine
    camera from the canonical face (the pose model's axes: x right, y down, z away) to the mesh's
    image points, both about the nose base."""
    face = vertices * [1.0, -1.0, -1.0]
    c = face - face[POSE_CENTRE]
    solve = c @ np.linalg.inv(c.T @ c)  # 468 x 3: row i weighs point i's offset from the centre
    w = np.zeros((6, 1404), np.float64)
    for row in range(2):
        for k in range(3):
            col = solve[:, k].copy()
            col[POSE_CENTRE] -= col.sum()
            w[3 * row + k, row::3] = col
    return w


def _atan2(y, x):
    return 2.0 * np.arctan(y / (np.sqrt(x * x + y * y) + x))


def pose_numpy(mesh_points, vertices):
    """mesh_points [N, 1404] -> [N, 3] pose values (-pitch, -yaw, -roll), radians."""
    fit = mesh_points.astype(np.float64) @ pose_fit(vertices).T
    a1, a2 = fit[:, 0:3], fit[:, 3:6]
    r1 = a1 / np.linalg.norm(a1, axis=1, keepdims=True)
    b = a2 - (a2 * r1).sum(1, keepdims=True) * r1
    r2 = b / np.linalg.norm(b, axis=1, keepdims=True)
    r3 = np.cross(r1, r2)
    return np.stack([_atan2(r3[:, 1], r3[:, 2]), _atan2(r3[:, 0], np.hypot(r3[:, 1], r3[:, 2])),
                     _atan2(-r2[:, 0], r1[:, 0])], 1)


def output_numpy(mesh_points, vertices):
    """mesh_points [N, 1404] -> the three registered outputs, concatenated per output."""
    w, b = selection(vertices)
    n = mesh_points.shape[0]
    points = mesh_points.astype(np.float64) @ w.T.astype(np.float64) + b
    return [points.astype(np.float32), pose_numpy(mesh_points, vertices).astype(np.float32),
            np.zeros((n, 4), np.float32)]


def pose_nodes(landmarks, const, vertices):
    """The ONNX twin of pose_numpy on the mesh tensor [N, 1404, 1, 1]: nodes ending in "pose"."""
    nodes = []
    count = [0]

    def op(kind, *inputs, **attrs):
        count[0] += 1
        name = "ad_pose_%d" % count[0]
        nodes.append(helper.make_node(kind, list(inputs), [name], **attrs))
        return name

    def dot3(a, b):
        return op("Add", op("Add", op("Mul", a[0], b[0]), op("Mul", a[1], b[1])), op("Mul", a[2], b[2]))

    two = const("ad_pose_two", np.array(2.0, np.float32))

    def atan2(y, x):
        r = op("Sqrt", op("Add", op("Mul", x, x), op("Mul", y, y)))
        return op("Mul", op("Atan", op("Div", y, op("Add", r, x))), two)

    fit = op("Conv", landmarks, const("ad_pose_w", pose_fit(vertices).astype(np.float32).reshape(6, 1404, 1, 1)),
             kernel_shape=[1, 1])
    parts = ["ad_pose_a%d" % k for k in range(6)]
    nodes.append(helper.make_node("Split", [fit], parts, axis=1))
    a1, a2 = parts[0:3], parts[3:6]
    n1 = op("Sqrt", dot3(a1, a1))
    r1 = [op("Div", v, n1) for v in a1]
    d = dot3(a2, r1)
    b = [op("Sub", v, op("Mul", d, u)) for v, u in zip(a2, r1)]
    n2 = op("Sqrt", dot3(b, b))
    r2 = [op("Div", v, n2) for v in b]
    r3 = [op("Sub", op("Mul", r1[1], r2[2]), op("Mul", r1[2], r2[1])),
          op("Sub", op("Mul", r1[2], r2[0]), op("Mul", r1[0], r2[2])),
          op("Sub", op("Mul", r1[0], r2[1]), op("Mul", r1[1], r2[0]))]
    hyp = op("Sqrt", op("Add", op("Mul", r3[1], r3[1]), op("Mul", r3[2], r3[2])))
    values = [atan2(r3[1], r3[2]), atan2(r3[0], hyp), atan2(op("Neg", r2[0]), r1[0])]
    nodes.append(helper.make_node("Concat", values, ["pose"], axis=1))
    return nodes


def build_graph(tflite_path, batch, colour, vertices):
    mesh, mesh_in, _, mesh_outs, mesh_shapes = tflite_to_onnx.convert(tflite_path, batch, "mesh_input")
    g = mesh.graph
    landmarks = [n for n, s in zip(mesh_outs, mesh_shapes) if s[-1] == 1404][0]
    flag = [n for n, s in zip(mesh_outs, mesh_shapes) if s[-1] == 1][0]
    inits = []

    def const(name, a):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(a), name))
        return name

    pre = []
    grey = "tarvik_input"
    if colour:
        pre = [helper.make_node("Transpose", ["tarvik_input"], ["ad_nchw"], perm=[0, 3, 1, 2]),
               helper.make_node("Conv", ["ad_nchw", const("ad_luma", LUMA.reshape(1, 3, 1, 1))], ["ad_grey"],
                                kernel_shape=[1, 1])]
        grey = "ad_grey"
    pre += [
        helper.make_node("Resize", [grey, const("ad_roi", np.zeros(0, np.float32)),
                                    const("ad_scales", np.array([1, 1, INNER / CROP, INNER / CROP], np.float32))],
                         ["ad_resized"], mode="linear", coordinate_transformation_mode="half_pixel"),
        helper.make_node("Pad", ["ad_resized", const("ad_pads", np.array([0, 0, PAD, PAD, 0, 0, PAD, PAD], np.int64))],
                         ["ad_canvas"], mode="constant"),
        helper.make_node("Conv", ["ad_canvas", const("ad_rgb", np.ones((3, 1, 1, 1), np.float32))], ["ad_rgb_out"],
                         kernel_shape=[1, 1]),
        helper.make_node("Transpose", ["ad_rgb_out"], [mesh_in], perm=[0, 2, 3, 1]),
    ]
    w, b = selection(vertices)
    post = [
        helper.make_node("Conv", [landmarks, const("ad_sel_w", w.reshape(142, 1404, 1, 1)), const("ad_sel_b", b)],
                         ["points"], kernel_shape=[1, 1]),
        # No public network gives occlusion: the manifest marks the output absent (the runtime hands
        # it back as not measured); the network's own values are zeros.
        helper.make_node("Conv", [flag, const("ad_occ_w", np.zeros((4, 1, 1, 1), np.float32)),
                                  const("ad_occ_b", np.zeros(4, np.float32))], ["occlusion"], kernel_shape=[1, 1]),
    ] + pose_nodes(landmarks, const, vertices)
    nodes = pre + list(g.node) + post
    graph = helper.make_graph(
        nodes, "face_landmark",
        [helper.make_tensor_value_info("tarvik_input", TensorProto.FLOAT,
                                       [batch, CROP, CROP, 3] if colour else [batch, 1, CROP, CROP])],
        [helper.make_tensor_value_info("points", TensorProto.FLOAT, [batch, 142, 1, 1]),
         helper.make_tensor_value_info("pose", TensorProto.FLOAT, [batch, 3, 1, 1]),
         helper.make_tensor_value_info("occlusion", TensorProto.FLOAT, [batch, 4, 1, 1])],
        list(g.initializer) + inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="tarvik")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def mesh_reference(tflite, node_modules, grey):
    """Face mesh in the TFLite runtime (tflite_reference.js under node) on grey crops [N, 1, 128, 128]
    through the input adapter's twin: [N, 1405], the 468 points then the face-flag logit."""
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        inp, out = os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")
        input_numpy(grey).astype("<f4").tofile(inp)
        subprocess.run(["node", os.path.join(here, "tflite_reference.js"), node_modules, tflite, inp, out,
                        str(grey.shape[0]), str(CANVAS), str(CANVAS), "3"], check=True, stderr=subprocess.DEVNULL)
        return np.fromfile(out, "<f4").reshape(grey.shape[0], 1405)


def reference_crops(batch):
    """Smooth random B, G, R crops in [0, 1], [N, 128, 128, 3] (any input proves the computation)."""
    rng = np.random.default_rng(20261223)
    coarse = rng.uniform(0.0, 1.0, size=(batch, 3, 16, 16))
    m = interp_matrix(16, CROP)
    return np.stack([np.stack([m @ c @ m.T for c in img], axis=2) for img in coarse]).astype(np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tflite", required=True)
    ap.add_argument("--geometry", required=True, help="geometry_pipeline_metadata_landmarks.binarypb")
    ap.add_argument("--node-modules", required=True, help="node_modules holding @tensorflow/tfjs-tflite")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--check-only", action="store_true", help="print the fitted vertices and stop")
    args = ap.parse_args()

    vertices = canonical_vertices(args.geometry)
    fitted, rms = fit_pose_vertices(vertices)
    for k, v in fitted.items():
        if LANDMARKS[k] != v:
            raise SystemExit("landmark %d: the layout names vertex %d, the fit gives %d" % (k, LANDMARKS[k], v))
    rows, placed = pose_weights(vertices)
    if args.check_only:
        print("pose vertices", fitted, "rms %.3f cm" % rms)
        face = vertices * [1.0, -1.0, -1.0]
        for (k, r), p in zip(rows.items(), placed):
            print("landmark %2d: %3d vertices, largest weight %.3f, %.2f cm from vertex %d (x, y %.2f cm)"
                  % (k, np.count_nonzero(np.abs(r) > 1e-4), np.abs(r).max(), np.linalg.norm(p - face[LANDMARKS[k]]),
                     LANDMARKS[k], np.linalg.norm((p - face[LANDMARKS[k]])[:2])))
        return 0
    os.makedirs(args.out_dir, exist_ok=True)
    # The canonical face (468 x 3, centimetres) for pose checks against the whole mesh.
    canonical_vertices(args.geometry).astype("<f4").tofile(os.path.join(args.out_dir, "face_geometry_468.f32"))
    for name, batch in (("face_landmark", 5), ("face_landmark_base", 1)):
        colour = reference_crops(batch)
        grey = (colour.astype(np.float64) @ LUMA.astype(np.float64))[:, None].astype(np.float32)  # [N, 1, H, W]
        raw = mesh_reference(args.tflite, args.node_modules, grey)
        ref_out = np.concatenate([o.ravel() for o in output_numpy(raw[:, :1404], vertices)])
        # The CPU binding takes B, G, R crops; the dynamic pre-processing binding the luma plane.
        for binding, net_file, ref_in, shape, layout in (
                ("tensor", name + ".onnx", colour, (batch, 3, CROP, CROP), "nhwc"),
                ("aipp", name + "_aipp.onnx", grey, (batch, 1, CROP, CROP), "nchw")):
            onnx.save(build_graph(args.tflite, batch, binding == "tensor", vertices), os.path.join(args.out_dir, net_file))
            print(write_container(args.out_dir, name, net_file, binding, layout, layout, shape,
                                  ["points", "pose", "occlusion"], ref_in, ref_out, 1e-3, absent=["occlusion"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
