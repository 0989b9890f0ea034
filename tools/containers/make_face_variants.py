#!/usr/bin/python3
"""Packages MediaPipe face mesh (face_landmark.tflite) for the landmark variants a host creates by
name: 19 points (TKFaceLandmark19) and 145 points (TKFaceLandmark145, and its two face/non-face
variants), each one face of 128 x 128 per run.

Both variants hand over B, G, R as (p - 128) / 128, interleaved, on either device (the dynamic
pre-processing stage converts the frame to B, G, R first). The container's network does, in one
ONNX graph:

  input adapter   B, G, R -> luma (0.114, 0.587, 0.299) / 255, as the landmark containers show
                  face mesh; the crop resized (bilinear, pixel centres) onto a black 192 x 192
                  canvas: 19 points to 176 x 176 in the middle (their crop, 1.1 times the box wide
                  and 1.3 high, holds the face a little smaller than the 71-point crop), 145 points
                  to the whole canvas (their box is first made 1.34 times as high as wide);
  face mesh       468 points and the face-flag logit;
  output adapter  the variant's points (a 1 x 1 convolution picking mesh vertices, x and y mapped
                  back to fractions of the crop); for 145: per-point scores, which face mesh does
                  not give (the manifest marks them absent), and for the face/non-face variants
                  the face confidence sigmoid(logit).

The 19 points, single mesh vertices ("left" is the image's left):
  0-3  eye corners: left outer, left inner, right inner, right outer       33 133 362 263
  4-7  brows: left outer, left inner, right inner, right outer              70 107 336 300
  8-11 nose: bridge, tip, base, left wing                                   168 1 94 98
  12   nose right wing                                                       327
  13-16 mouth: left corner, upper lip, lower lip, right corner              61 13 14 291
  17-18 jaw at the ears, left and right                                      234 454
and the 145: face mesh's own contours in its connection lists' order: face oval (36), lips outer
and inner (40), right eye (16), left eye (16), right brow (10), left brow (10), nose (17).

The reference is the TFLite runtime's own output (tflite_reference.js under node) for the input
adapter's numpy twin applied to the reference crop, passed through the output adapter's numpy twin.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_container import interp_matrix, load_image, write_container  # noqa: E402
import tflite_to_onnx  # noqa: E402

CROP, CANVAS = 128, 192
LUMA = np.array([0.114, 0.587, 0.299])  # B, G, R
POINTS_19 = [33, 133, 362, 263, 70, 107, 336, 300, 168, 1, 94, 98, 327, 61, 13, 14, 291, 234, 454]
FACE_OVAL = [10, 338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288, 397, 365, 379, 378, 400, 377, 152, 148,
             176, 149, 150, 136, 172, 58, 132, 93, 234, 127, 162, 21, 54, 103, 67, 109]
LIPS = [61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291, 409, 270, 269, 267, 0, 37, 39, 40, 185,
        78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308, 415, 310, 311, 312, 13, 82, 81, 80, 191]
RIGHT_EYE = [33, 7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246]
LEFT_EYE = [263, 249, 390, 373, 374, 380, 381, 382, 362, 398, 384, 385, 386, 387, 388, 466]
RIGHT_BROW = [46, 53, 52, 65, 55, 70, 63, 105, 66, 107]
LEFT_BROW = [276, 283, 282, 295, 285, 300, 293, 334, 296, 336]
NOSE = [168, 6, 197, 195, 5, 4, 1, 19, 94, 2, 98, 327, 64, 294, 129, 358, 164]
POINTS_145 = FACE_OVAL + LIPS + RIGHT_EYE + LEFT_EYE + RIGHT_BROW + LEFT_BROW + NOSE

# name: (points, inner side on the canvas, outputs in the engine's order)
VARIANTS = {
    "face_landmark19": (POINTS_19, 176, ["points"]),
    "face_landmark145": (POINTS_145, 192, ["points", "scores"]),
    "face_landmark145_cls": (POINTS_145, 192, ["points", "scores", "conf"]),
    "face_landmark145_uni": (POINTS_145, 192, ["scores", "conf", "points"]),
}


def input_numpy(engine_in, inner):
    """Engine input [1, 128, 128, 3] ((p - 128) / 128) -> face mesh input [1, 192, 192, 3]."""
    pad = (CANVAS - inner) // 2
    m = interp_matrix(CROP, inner)
    grey = ((engine_in[0].astype(np.float64) * 128.0 + 128.0) @ LUMA) / 255.0
    canvas = np.zeros((CANVAS, CANVAS), np.float64)
    canvas[pad:pad + inner, pad:pad + inner] = m @ grey @ m.T
    return canvas[None, :, :, None].repeat(3, 3).astype(np.float32)


def selection(points, inner):
    pad = (CANVAS - inner) // 2
    w = np.zeros((2 * len(points), 1404), np.float32)
    for j, v in enumerate(points):
        w[2 * j, 3 * v] = w[2 * j + 1, 3 * v + 1] = 1.0 / inner
    return w, np.full(2 * len(points), -pad / inner, np.float32)


def output_numpy(raw, points, inner, outputs):
    w, b = selection(points, inner)
    values = {"points": raw[:, :1404].astype(np.float64) @ w.T.astype(np.float64) + b,
              "scores": np.zeros((raw.shape[0], len(points))),
              "conf": 1.0 / (1.0 + np.exp(-raw[:, 1404:1405].astype(np.float64)))}
    return np.concatenate([values[o].astype(np.float32).ravel() for o in outputs])


def build_graph(tflite_path, points, inner, outputs):
    mesh, mesh_in, _, mesh_outs, mesh_shapes = tflite_to_onnx.convert(tflite_path, 1, "mesh_input")
    g = mesh.graph
    landmarks = [n for n, s in zip(mesh_outs, mesh_shapes) if s[-1] == 1404][0]
    flag = [n for n, s in zip(mesh_outs, mesh_shapes) if s[-1] == 1][0]
    pad = (CANVAS - inner) // 2
    inits = []

    def const(name, a, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(a, dtype), name))
        return name

    w, b = selection(points, inner)
    nodes = [
        helper.make_node("Transpose", ["tarvik_input"], ["ad_nchw"], perm=[0, 3, 1, 2]),
        helper.make_node("Conv", ["ad_nchw", const("ad_luma", (LUMA * 128.0 / 255.0).reshape(1, 3, 1, 1)),
                                  const("ad_luma_b", [128.0 / 255.0 * LUMA.sum()])], ["ad_grey"], kernel_shape=[1, 1]),
        helper.make_node("Resize", ["ad_grey", const("ad_roi", np.zeros(0)),
                                    const("ad_scales", [1, 1, inner / CROP, inner / CROP])],
                         ["ad_resized"], mode="linear", coordinate_transformation_mode="half_pixel"),
        helper.make_node("Pad", ["ad_resized", const("ad_pads", [0, 0, pad, pad, 0, 0, pad, pad], np.int64)],
                         ["ad_canvas"], mode="constant"),
        helper.make_node("Conv", ["ad_canvas", const("ad_rgb", np.ones((3, 1, 1, 1)))], ["ad_rgb_out"],
                         kernel_shape=[1, 1]),
        helper.make_node("Transpose", ["ad_rgb_out"], [mesh_in], perm=[0, 2, 3, 1]),
    ] + list(g.node) + [
        helper.make_node("Conv", [landmarks, const("ad_sel_w", w.reshape(-1, 1404, 1, 1)), const("ad_sel_b", b)],
                         ["points"], kernel_shape=[1, 1]),
        # No per-point scores in face mesh: the manifest marks this output absent.
        helper.make_node("Conv", [flag, const("ad_score_w", np.zeros((len(points), 1, 1, 1)))], ["scores"],
                         kernel_shape=[1, 1]),
        helper.make_node("Sigmoid", [flag], ["conf"]),
    ]
    sizes = {"points": 2 * len(points), "scores": len(points), "conf": 1}
    graph = helper.make_graph(
        nodes, "face_landmark_variant",
        [helper.make_tensor_value_info("tarvik_input", TensorProto.FLOAT, [1, CROP, CROP, 3])],
        [helper.make_tensor_value_info(o, TensorProto.FLOAT, [1, sizes[o], 1, 1]) for o in outputs],
        list(g.initializer) + inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="tarvik")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def reference_crop(path):
    """The face of messi5.jpg as (p - 128) / 128 (or smooth noise)."""
    img = load_image(path)
    if img is not None:
        import cv2
        l, t, r, b = 219.5, 92.1, 261.8, 140.6
        side = max(r - l, b - t)
        warp = np.array([[CROP / side, 0, -l * CROP / side], [0, CROP / side, -t * CROP / side]])
        bgr = cv2.warpAffine(img, warp, (CROP, CROP), flags=cv2.INTER_LINEAR).astype(np.float64)
    else:
        rng = np.random.default_rng(20261223)
        bgr = np.kron(rng.uniform(0, 255, size=(16, 16, 3)), np.ones((8, 8, 1)))
    return ((bgr - 128.0) / 128.0)[None].astype(np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tflite", required=True)
    ap.add_argument("--node-modules", required=True, help="node_modules holding @tensorflow/tfjs-tflite")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--image", default="/usr/share/doc/opencv-doc/examples/data/messi5.jpg")
    args = ap.parse_args()
    if len(set(POINTS_145)) != 145 or len(set(POINTS_19)) != 19:
        raise SystemExit("the point layouts repeat a vertex")
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(args.out_dir, exist_ok=True)
    engine_in = reference_crop(args.image)
    for name, (points, inner, outputs) in VARIANTS.items():
        with tempfile.TemporaryDirectory() as tmp:
            inp, out = os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")
            input_numpy(engine_in, inner).astype("<f4").tofile(inp)
            subprocess.run(["node", os.path.join(here, "tflite_reference.js"), args.node_modules, args.tflite, inp,
                            out, "1", str(CANVAS), str(CANVAS), "3"], check=True, stderr=subprocess.DEVNULL)
            raw = np.fromfile(out, "<f4").reshape(1, 1405)
        net_file = name + ".onnx"
        onnx.save(build_graph(args.tflite, points, inner, outputs), os.path.join(args.out_dir, net_file))
        absent = ["scores"] if "scores" in outputs else []
        for binding in ("tensor", "aipp"):
            print(write_container(args.out_dir, name, net_file, binding, "nhwc", "nhwc", (1, 3, CROP, CROP), outputs,
                                  engine_in, output_numpy(raw, points, inner, outputs), 1e-3, absent=absent))
    return 0


if __name__ == "__main__":
    sys.exit(main())
