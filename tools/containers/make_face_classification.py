#!/usr/bin/python3
"""Packages MediaPipe face mesh's face-presence output as the face/non-face model
"TK_FACE_CLASSIFICATION" (face_classification.omc): one 224 x 224 image in, two class scores out.

The classification engine scales the whole image it is given to 224 x 224 and hands over B, G, R
as p - (104, 117, 123) (factor 1), interleaved. The host's verifier gives it a square crop 1.4
times a detected box. The container's network does, in one ONNX graph:

  input adapter   the means added back, B, G, R -> luma (0.114, 0.587, 0.299) / 255 (both devices
                  show face mesh the same grey image, as the landmark containers do); the 224 image
                  resized to 128 x 128 (bilinear, pixel centres) on a black 192 x 192 canvas:
                  with the crop's 1.4 the face takes the share of the canvas face mesh's face flag
                  is surest at (tighter, as in the landmark containers, dim and blurred faces of
                  the demo video score below boxes it should turn away); the canvas and its
                  mirror image as a batch of two, their logits averaged;
  face mesh       its face-flag logit for both (converted from the TFLite flatbuffer by
                  tflite_to_onnx.py; the landmark head is left out of the graph);
  output adapter  p = sigmoid(mean of the two logits), written as (1 - p, p): the engine reads
                  value 1 as the face confidence.

The reference is the TFLite runtime's own face flags (tflite_reference.js under node) for the input
adapter's numpy twin of the reference image, passed through the output adapter's numpy twin.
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

SIDE, INNER, CANVAS = 224, 128, 192
PAD = (CANVAS - INNER) // 2
MEAN = np.array([104.0, 117.0, 123.0], np.float32)  # B, G, R, as the engine subtracts them


LUMA = np.array([0.114, 0.587, 0.299], np.float32)  # B, G, R


def input_numpy(engine_in):
    """Engine input [1, 224, 224, 3] -> face mesh input [2, 192, 192, 3]: the canvas and its mirror."""
    m = interp_matrix(SIDE, INNER)
    grey = ((engine_in[0].astype(np.float64) + MEAN) @ LUMA.astype(np.float64)) / 255.0
    canvas = np.zeros((CANVAS, CANVAS), np.float64)
    canvas[PAD:PAD + INNER, PAD:PAD + INNER] = m @ grey @ m.T
    return np.stack([canvas, canvas[:, ::-1]])[:, :, :, None].repeat(3, 3).astype(np.float32)


def output_numpy(logits):
    """The two face-flag logits -> (1 - p, p)."""
    p = 1.0 / (1.0 + np.exp(-np.mean(np.asarray(logits, np.float64))))
    return np.array([[1.0 - p, p]], np.float32)


def build_graph(tflite_path):
    mesh, mesh_in, _, mesh_outs, mesh_shapes = tflite_to_onnx.convert(tflite_path, 2, "mesh_input")
    g = mesh.graph
    flag = [n for n, s in zip(mesh_outs, mesh_shapes) if s[-1] == 1][0]
    inits = []

    def const(name, a, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(a, dtype), name))
        return name

    nodes = [
        helper.make_node("Transpose", ["tarvik_input"], ["ad_nchw"], perm=[0, 3, 1, 2]),
        helper.make_node("Conv", ["ad_nchw", const("ad_luma", (LUMA / 255.0).reshape(1, 3, 1, 1)),
                                  const("ad_luma_b", np.array([float(LUMA @ MEAN) / 255.0]))], ["ad_grey"],
                         kernel_shape=[1, 1]),
        helper.make_node("Resize", ["ad_grey", const("ad_roi", np.zeros(0)),
                                    const("ad_scales", np.array([1, 1, INNER / SIDE, INNER / SIDE]))],
                         ["ad_resized"], mode="linear", coordinate_transformation_mode="half_pixel"),
        helper.make_node("Pad", ["ad_resized", const("ad_pads", [0, 0, PAD, PAD, 0, 0, PAD, PAD], np.int64)],
                         ["ad_canvas"], mode="constant"),
        # The mirror image: columns reversed by a permutation matrix.
        helper.make_node("MatMul", ["ad_canvas", const("ad_flip", np.eye(CANVAS)[::-1])], ["ad_mirror"]),
        helper.make_node("Concat", ["ad_canvas", "ad_mirror"], ["ad_pair"], axis=0),
        helper.make_node("Conv", ["ad_pair", const("ad_rgb", np.ones((3, 1, 1, 1)))], ["ad_rgb_out"],
                         kernel_shape=[1, 1]),
        helper.make_node("Transpose", ["ad_rgb_out"], [mesh_in], perm=[0, 2, 3, 1]),
    ]
    post = [
        helper.make_node("Reshape", [flag, const("ad_flags_shape", [1, 2, 1, 1], np.int64)], ["ad_flags"]),
        helper.make_node("Conv", ["ad_flags", const("ad_mean_w", np.full((1, 2, 1, 1), 0.5))], ["ad_logit"],
                         kernel_shape=[1, 1]),
        helper.make_node("Sigmoid", ["ad_logit"], ["ad_p"]),
        helper.make_node("Conv", ["ad_p", const("ad_cls_w", np.array([-1.0, 1.0]).reshape(2, 1, 1, 1)),
                                  const("ad_cls_b", np.array([1.0, 0.0]))], ["scores"], kernel_shape=[1, 1]),
    ]
    # Only the face flag is wanted: the landmark head is left out of the graph.
    every = nodes + list(g.node) + post
    needed, kept = {"scores"}, []
    for n in reversed(every):
        if any(o in needed for o in n.output):
            kept.append(n)
            needed.update(n.input)
    kept.reverse()
    used = {i for n in kept for i in n.input}
    graph = helper.make_graph(
        kept, "face_classification",
        [helper.make_tensor_value_info("tarvik_input", TensorProto.FLOAT, [1, SIDE, SIDE, 3])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 2, 1, 1])],
        [i for i in list(g.initializer) + inits if i.name in used])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="tarvik")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def reference_image(path):
    """The engine input for the face of messi5.jpg cropped as the verifier crops it (or smooth noise)."""
    img = load_image(path)
    if img is not None:
        import cv2
        l, t, r, b = 223.5, 99.1, 257.8, 133.6  # the letterboxing detector's box
        side = max(r - l, b - t) * 1.4
        cl, ct = l - (side - (r - l)) / 2, t - (side - (b - t)) / 2
        warp = np.array([[SIDE / side, 0, -cl * SIDE / side], [0, SIDE / side, -ct * SIDE / side]])
        bgr = cv2.warpAffine(img, warp, (SIDE, SIDE), flags=cv2.INTER_LINEAR).astype(np.float64)
    else:
        rng = np.random.default_rng(20261223)
        bgr = np.kron(rng.uniform(0, 255, size=(14, 14, 3)), np.ones((16, 16, 1)))
    return (bgr - MEAN)[None].astype(np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tflite", required=True, help="face mesh's face_landmark.tflite")
    ap.add_argument("--node-modules", required=True, help="node_modules holding @tensorflow/tfjs-tflite")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--image", default="/usr/share/doc/opencv-doc/examples/data/messi5.jpg")
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(args.out_dir, exist_ok=True)
    engine_in = reference_image(args.image)
    with tempfile.TemporaryDirectory() as tmp:
        inp, out = os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")
        input_numpy(engine_in).astype("<f4").tofile(inp)
        subprocess.run(["node", os.path.join(here, "tflite_reference.js"), args.node_modules, args.tflite, inp, out,
                        "2", str(CANVAS), str(CANVAS), "3"], check=True, stderr=subprocess.DEVNULL)
        raw = np.fromfile(out, "<f4").reshape(2, 1405)
    ref_out = output_numpy(raw[:, 1404])
    net_file = "face_classification.onnx"
    onnx.save(build_graph(args.tflite), os.path.join(args.out_dir, net_file))
    # Both bindings take the same B, G, R tensor: the dynamic pre-processing stage converts the
    # frame's 4:2:0 pixels to B, G, R before the means.
    for binding in ("tensor", "aipp"):
        print(write_container(args.out_dir, "face_classification", net_file, binding, "nhwc", "nhwc",
                              (1, 3, SIDE, SIDE), ["scores"], engine_in, ref_out, 1e-3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
