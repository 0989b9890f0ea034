#!/usr/bin/python3
"""Probe networks for reading outputs of every element type: small ONNX networks, packaged as model
containers, whose outputs are a fixed table plus a small term that follows the input:

  output_j = B_j + A_j * m,   m = mean of input channel 0 (a full-size convolution)

B_j and A_j are chosen so that every value lies on [0, 1] for any input of magnitude up to 255, the
range a quantised (8-bit unsigned) output can carry: run with element types 0, 1 and 4, an engine
must give the float model's results within the type's precision.

  classification  input 1x3x224x224, output 1x2x1x1: score 0.4 + small term.
  table           input 1x3x96x160, output 1x20x7x1: a detection table of two faces and one record
                  below every threshold.
  scrfd           input 1x3x64x64, three tensors per stride (coarse scores 2x2 / 1x1 / 1x1, fine
                  scores 8x8 / 4x4 / 2x2, distances), two anchors: two faces, the rest zero.
  scrfd_uni       the same faces with two tensors per stride (scores, distances).

Each kind writes <kind>.onnx and <kind>.omc (input bound as a CPU-prepared NHWC tensor) to --out.
"""
import argparse
import hashlib
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

SLOPE = 0.0008  # 255 * SLOPE = 0.2: with every table value at most 0.75, outputs stay on [0, 1]


def classification():
    b = np.array([0.2, 0.4], np.float32).reshape(1, 2, 1, 1)
    a = np.array([0.0, SLOPE], np.float32).reshape(1, 2, 1, 1)
    return (1, 3, 224, 224), [("output", b, a)]


def table():
    b = np.zeros((1, 20, 7, 1), np.float32)
    a = np.zeros_like(b)
    records = [
        (0.95, 0.10, 0.20, 0.30, 0.45),  # size class 2 of the 640 detector
        (0.90, 0.55, 0.15, 0.85, 0.60),
        (0.30, 0.40, 0.40, 0.50, 0.50),  # below every threshold
    ]
    for i, r in enumerate(records):
        b[0, i, 2:7, 0] = r
        a[0, i, 3:7, 0] = SLOPE
    return (1, 3, 96, 160), [("table", b, a)]


FINE = [8, 4, 2]
# (stride index, row, column, anchor, distance): score 1 there, every other score and distance 0.
FACES = [(0, 2, 3, 0, 0.75), (1, 1, 2, 1, 0.5)]


def scrfd_heads(uni):
    outputs = []
    for s, f in enumerate(FINE):
        fine = np.zeros((1, 2, f, f), np.float32)
        dist = np.zeros((1, 8, f, f), np.float32)
        slope = np.zeros_like(dist)
        for fs, r, c, anchor, d in FACES:
            if fs == s:
                fine[0, anchor, r, c] = 1.0
                dist[0, 4 * anchor:4 * anchor + 4, r, c] = d
                slope[0, 4 * anchor:4 * anchor + 4, r, c] = SLOPE
        if not uni:
            coarse = (f + 3) // 4
            outputs.append(("coarse%d" % s, np.ones((1, 2, coarse, coarse), np.float32),
                            np.zeros((1, 2, coarse, coarse), np.float32)))
        outputs.append(("score%d" % s, fine, np.zeros_like(fine)))
        outputs.append(("box%d" % s, dist, slope))
    return (1, 3, 64, 64), outputs


def build(shape, outputs):
    n, c, h, w = shape
    mean = np.zeros((1, c, h, w), np.float32)
    mean[0, 0] = 1.0 / (h * w)
    nodes = [helper.make_node("Conv", ["input", "mean_w"], ["m4"], kernel_shape=[h, w]),
             helper.make_node("Flatten", ["m4"], ["m"], axis=1)]
    inits = [numpy_helper.from_array(mean, "mean_w")]
    graph_outputs = []
    for name, b, a in outputs:
        count = b.size
        nodes.append(helper.make_node("Gemm", ["m", name + "_a", name + "_b"], [name + "_flat"], transB=1))
        nodes.append(helper.make_node("Reshape", [name + "_flat", name + "_shape"], [name]))
        inits += [numpy_helper.from_array(a.reshape(count, 1), name + "_a"),
                  numpy_helper.from_array(b.reshape(count), name + "_b"),
                  numpy_helper.from_array(np.array(b.shape, np.int64), name + "_shape")]
        graph_outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(b.shape)))
    graph = helper.make_graph(nodes, "tarvik_output_types",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [n, c, h, w])],
                              graph_outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="folder to write the networks and containers to")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    kinds = {"classification": classification(), "table": table(), "scrfd": scrfd_heads(False),
             "scrfd_uni": scrfd_heads(True)}
    for kind, (shape, outputs) in kinds.items():
        network = os.path.join(args.out, kind + ".onnx")
        onnx.save(build(shape, outputs), network)
        with open(network, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        lines = ["tarvik-omc 1", "backend onnx", "network %s.onnx" % kind, "sha256 " + digest,
                 "input tensor nhwc %d %d %d %d" % shape, "network_layout nchw"]
        lines += ["output " + name for name, _, _ in outputs]
        with open(os.path.join(args.out, kind + ".omc"), "w") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
