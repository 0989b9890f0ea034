#!/usr/bin/python3
"""Packages the networks behind the landmark, attribute and segmentation containers as the
nine-output models of the face detail engines: TKFaceDetail2 (face_detail2.omc, five faces of
128 x 128, B, G, R as p / 255, its half-precision factor 0x1C04) and TKFaceDetail (face_detail.omc,
one face of 128 x 128, R, G, B as p / 255: the host gives the engine means 0 and factors 0x1C04),
interleaved, on either device.

Run after make_face_landmark.py and make_face_segmentation.py: their networks (face_landmark.onnx,
face_segmentation.onnx in the same folder) and the attribute network of five faces (built here as
make_face_attribute.py builds it; the attribute container's own takes one face) are joined into
one graph, each on the same crop:

  0 landmarks   face mesh's 71 points (the landmark container's), in model-input pixels
  1 pose        the landmark container's pose values (radians, read as its engine reads them)
  2 occlusion   absent: no public network gives it
  3 age         face-api's age as five class scores (the attribute container's)
  4 gender, 5 race, 6 expression, 7 eyes   the attribute container's, in the order both engines read
  8 mask        selfie segmentation on the crop stretched to 256 x 256, pooled to 16 x 16: the
                background plane (1 - m) and the person plane (m), face i's two planes one after
                the other; the engine sets a cell where the second is at least the first.

TKFaceDetail's model, one face (the attribute network runs it as a batch of five copies):

  0 angles      yaw, pitch, roll in radians (the landmark container's pose, signs as this engine reads)
  1, 2, 3       read by no engine operation: absent
  4 gender      the attribute container's (male, female)
  5 race        four scores (white + other, black, asian + indian, black): the engine takes race 0
                from the third, race 1 from the first, race 2 from the larger of the second and
                the fourth
  6 expression  (neutral, surprised, happy, negative): the engine reads the second
  7 age         the attribute container's five class scores
  8 landmarks   the 71 points in model-input pixels times 127 / 255, as the engine reads them

The reference is each network's own runtime (TFLite runtime for face mesh and selfie segmentation,
TensorFlow.js for face-api and GEAR, all under node) on the crops through the input adapters'
numpy twins, followed by the output adapters' twins.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import helper, TensorProto

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_container import interp_matrix, write_container  # noqa: E402
import make_face_attribute as A  # noqa: E402
import make_face_landmark as L  # noqa: E402
import make_face_segmentation as S  # noqa: E402

BATCH, CROP, CELLS = 5, 128, 16
OUTPUTS = [("landmarks", 142, 1), ("pose", 3, 1), ("occlusion", 4, 1), ("age", 5, 1), ("gender", 2, 1),
           ("race", 3, 1), ("expression", 4, 1), ("eyes", 2, 1), ("mask", 2, CELLS)]


def build(folder, attribute):
    b = A.Builder()
    lm = A.embed(b, onnx.load(os.path.join(folder, "face_landmark.onnx")), "lm_", "tarvik_input")
    at = A.embed(b, attribute, "at_", "tarvik_input")
    b.op("Conv", [lm["points"], b.const(np.full((142, 1, 1, 1), float(CROP), np.float32), "px")], out="landmarks",
         kernel_shape=[1, 1], group=142)
    b.op("Identity", [lm["pose"]], out="pose")
    b.op("Identity", [lm["occlusion"]], out="occlusion")
    for name in ("age", "gender", "race", "expression", "eyes"):
        b.op("Identity", [at[name]], out=name)
    # The segmentation engine's input: the crop stretched to 256, (p - mean) * var per channel.
    x = b.op("Transpose", ["tarvik_input"], "seg_nchw", perm=[0, 3, 1, 2])
    x = b.op("Resize", [x, b.const(np.zeros(0, np.float32), "roi"),
                        b.const(np.array([1, 1, S.SIDE / CROP, S.SIDE / CROP], np.float32), "scales")],
             "seg_resized", mode="linear", coordinate_transformation_mode="half_pixel")
    w = np.diag([S.VAR[k] / A.VAR for k in range(3)]).astype(np.float32).reshape(3, 3, 1, 1)
    bias = np.array([-S.MEAN[k] * S.VAR[k] for k in range(3)], np.float32)
    x = b.op("Conv", [x, b.const(w, "seg_w"), b.const(bias, "seg_b")], "seg_in", kernel_shape=[1, 1])
    x = b.op("Transpose", [x], "seg_nhwc", perm=[0, 2, 3, 1])
    faces = [b.name("seg_face") for _ in range(BATCH)]
    b.nodes.append(helper.make_node("Split", [x], faces, axis=0))
    seg = onnx.load(os.path.join(folder, "face_segmentation.onnx"))
    masks = [A.embed(b, seg, "seg%d_" % k, face, "seg_")["mask"] for k, face in enumerate(faces)]
    m = b.op("Concat", masks, "seg_masks", axis=0)
    background = b.op("Conv", [m, b.const(np.full((1, 1, 1, 1), -1.0, np.float32), "neg"),
                               b.const(np.ones(1, np.float32), "one")], "seg_background", kernel_shape=[1, 1])
    b.op("Concat", [background, m], out="mask", axis=1)
    graph = helper.make_graph(
        b.nodes, "face_detail2",
        [helper.make_tensor_value_info("tarvik_input", TensorProto.FLOAT, [BATCH, CROP, CROP, 3])],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, [BATCH, c, s, s]) for n, c, s in OUTPUTS], b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="tarvik")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


DETAIL_OUTPUTS = [("angles", 3), ("unread1", 3), ("unread2", 4), ("unread3", 1), ("gender", 2), ("race4", 4),
                  ("expression4", 4), ("age", 5), ("landmarks127", 142)]
ANGLES = np.array([[0, -1, 0], [-1, 0, 0], [0, 0, -1]], np.float64)  # (yaw, pitch, roll) from pose values
RACE4 = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 1, 0]], np.float64)
EXPRESSION4 = np.array([[0, 1, 0, 0], [0, 0, 1, 0], [1, 0, 0, 0], [0, 0, 0, 1]], np.float64)
LANDMARK_SCALE = CROP * 127.0 / 255.0


def build_single(folder, attribute):
    b = A.Builder()
    # R, G, B -> B, G, R for the source networks.
    x = b.op("Transpose", ["tarvik_input"], "rgb_nchw", perm=[0, 3, 1, 2])
    swap = np.zeros((3, 3, 1, 1), np.float32)
    for j, k in enumerate((2, 1, 0)):
        swap[j, k] = 1.0
    x = b.op("Conv", [x, b.const(swap, "swap")], "bgr_nchw", kernel_shape=[1, 1])
    bgr = b.op("Transpose", [x], "bgr", perm=[0, 2, 3, 1])
    lm = A.embed(b, onnx.load(os.path.join(folder, "face_landmark_base.onnx")), "lm_", bgr)
    five = b.op("Concat", [bgr] * BATCH, "bgr5", axis=0)
    at = A.embed(b, attribute, "at_", five)
    firsts = {}
    for name in ("age", "gender", "race", "expression"):
        parts = [b.name(name + "_face") for _ in range(BATCH)]
        b.nodes.append(helper.make_node("Split", [at[name]], parts, axis=0))
        firsts[name] = parts[0]

    def mix(src, matrix, out):
        return b.op("Conv", [src, b.const(matrix.astype(np.float32).reshape(matrix.shape + (1, 1)), out + "_w")],
                    out=out, kernel_shape=[1, 1])

    mix(lm["pose"], ANGLES, "angles")
    for name, size in (("unread1", 3), ("unread2", 4), ("unread3", 1)):
        mix(lm["pose"], np.zeros((size, 3)), name)
    b.op("Identity", [firsts["gender"]], out="gender")
    mix(firsts["race"], RACE4, "race4")
    mix(firsts["expression"], EXPRESSION4, "expression4")
    b.op("Identity", [firsts["age"]], out="age")
    mix(lm["points"], np.eye(142) * LANDMARK_SCALE, "landmarks127")
    graph = helper.make_graph(
        b.nodes, "face_detail",
        [helper.make_tensor_value_info("tarvik_input", TensorProto.FLOAT, [1, CROP, CROP, 3])],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, c, 1, 1]) for n, c in DETAIL_OUTPUTS], b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="tarvik")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def reference_single(args, rgb):
    """TKFaceDetail's nine outputs for one R, G, B crop [1, 128, 128, 3] from the networks' runtimes."""
    crops = np.repeat(rgb[:, :, :, ::-1], BATCH, axis=0)
    vertices = L.canonical_vertices(args.geometry)
    grey = ((crops[:1].astype(np.float64) / A.VAR / 255.0) @ L.LUMA.astype(np.float64))[:, None].astype(np.float32)
    raw = L.mesh_reference(args.mesh, args.node_modules, grey)
    points, pose, _ = L.output_numpy(raw[:, :1404], vertices)
    age, gender, race, expression, _ = A.reference(args.face_api, args.gear, args.mesh, args.node_modules, crops)
    out = {"angles": pose @ ANGLES.T, "unread1": np.zeros((1, 3)), "unread2": np.zeros((1, 4)),
           "unread3": np.zeros((1, 1)), "gender": gender[:1], "race4": race[:1] @ RACE4.T,
           "expression4": expression[:1] @ EXPRESSION4.T, "age": age[:1], "landmarks127": points * LANDMARK_SCALE}
    return [out[n] for n, _ in DETAIL_OUTPUTS]


def reference(args, crops):
    """The nine outputs of the crops [5, 128, 128, 3] from the networks' own runtimes."""
    vertices = L.canonical_vertices(args.geometry)
    grey = ((crops.astype(np.float64) / A.VAR / 255.0) @ L.LUMA.astype(np.float64))[:, None].astype(np.float32)
    raw = L.mesh_reference(args.mesh, args.node_modules, grey)
    points, pose, occlusion = L.output_numpy(raw[:, :1404], vertices)
    attrs = A.reference(args.face_api, args.gear, args.mesh, args.node_modules, crops)
    m = interp_matrix(CROP, S.SIDE)
    network_in = np.stack([np.stack([m @ c[:, :, k] @ m.T for k in (2, 1, 0)], axis=2) for c in
                           crops.astype(np.float64) / A.VAR / 255.0]).astype(np.float32)
    person = S.selfie_reference(args.selfie, args.node_modules, network_in)
    mask = np.stack([1.0 - person, person], axis=1)
    return [points * CROP, pose, occlusion] + attrs + [mask]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out-dir", required=True, help="the folder holding the three source networks")
    ap.add_argument("--mesh", required=True, help="face mesh's face_landmark.tflite")
    ap.add_argument("--geometry", required=True, help="face mesh's canonical geometry (binarypb)")
    ap.add_argument("--selfie", required=True, help="selfie_segmentation.tflite")
    ap.add_argument("--face-api", required=True)
    ap.add_argument("--gear", required=True)
    ap.add_argument("--node-modules", required=True)
    ap.add_argument("--image", default="/usr/share/doc/opencv-doc/examples/data/messi5.jpg")
    args = ap.parse_args()
    # The attribute network of five faces (the attribute container's own takes one).
    attribute, _ = A.build(os.path.join(args.face_api, "model"), args.gear, args.mesh)
    net_file = "face_detail2.onnx"
    onnx.save(build(args.out_dir, attribute), os.path.join(args.out_dir, net_file))
    crops = A.reference_faces(args.image)
    ref_out = np.concatenate([np.asarray(o, np.float32).ravel() for o in reference(args, crops)])
    for binding in ("tensor", "aipp"):
        print(write_container(args.out_dir, "face_detail2", net_file, binding, "nhwc", "nhwc", (BATCH, 3, CROP, CROP),
                              [n for n, _, _ in OUTPUTS], crops, ref_out, 1e-3, absent=["occlusion"]))
    net_file = "face_detail.onnx"
    onnx.save(build_single(args.out_dir, attribute), os.path.join(args.out_dir, net_file))
    rgb = crops[:1, :, :, ::-1].copy()
    ref_out = np.concatenate([np.asarray(o, np.float32).ravel() for o in reference_single(args, rgb)])
    for binding in ("tensor", "aipp"):
        print(write_container(args.out_dir, "face_detail", net_file, binding, "nhwc", "nhwc", (1, 3, CROP, CROP),
                              [n for n, _ in DETAIL_OUTPUTS], rgb, ref_out, 1e-3,
                              absent=["unread1", "unread2", "unread3"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
