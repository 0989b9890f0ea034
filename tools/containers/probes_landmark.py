#!/usr/bin/python3
"""Probe networks for the per-face engines: small ONNX networks with a registered model's exact
output shapes whose outputs are known functions of the crop, for end-to-end geometry tests through
the real runtime.

  landmark   input [N,C,H,W] -> per face: output 0 holds 2K values x0, y0, x1, y1, ...: point k is
             the brightness-weighted centre (soft-argmax, weights exp(30 (v - 1)) of channel 0)
             of one quadrant of the crop (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right),
             as fractions of the input width and height, pixel centres at (i + 0.5) / size. Point
             k reads quadrant k % 4 unless --assign names another ("24:0"). Further outputs
             ("--const 3" ...) are the constants given with --values, the same for every face.
  direction  input [N,C,H,W] -> [N,4,1,1]: score c is the mean of channel 0 over one band of the
             crop divided by 150: 0 a band near the top, 1 near the right, 2 near the bottom,
             3 near the left edge (rows or columns 10 % to 20 % in from that edge, the middle
             half across).

The expected output of a reference input is computed here with numpy, independently of the runtime.
`all --dir DIR` writes every probe the landmark and direction tests use.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

SHARP = 30.0


def quadrant_masks(h, w):
    ys, xs = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
    left, top = xs < w // 2, ys < h // 2
    return [top & left, top & ~left, ~top & left, ~top & ~left]


def window_of(k, assign):
    return assign.get(k, k % 4)


def landmark(n, c, h, w, points, assign, consts):
    """consts: list of value lists, one per constant output."""
    masks = [m.ravel().astype(np.float32) for m in quadrant_masks(h, w)]
    ys, xs = np.meshgrid(np.arange(h, dtype=np.float32), np.arange(w, dtype=np.float32), indexing="ij")
    fx = (xs.ravel() + 0.5) / w
    fy = (ys.ravel() + 0.5) / h
    num = np.zeros((h * w, 8), np.float32)
    den = np.zeros((h * w, 8), np.float32)
    for q in range(4):
        num[:, 2 * q] = masks[q] * fx
        num[:, 2 * q + 1] = masks[q] * fy
        den[:, 2 * q] = masks[q]
        den[:, 2 * q + 1] = masks[q]
    spread = np.zeros((8, 2 * points), np.float32)
    for k in range(points):
        q = window_of(k, assign)
        spread[2 * q, 2 * k] = 1.0
        spread[2 * q + 1, 2 * k + 1] = 1.0
    first = np.zeros((1, c, 1, 1), np.float32)
    first[0, 0] = 1.0
    nodes = [
        helper.make_node("Conv", ["input", "first"], ["plane"], kernel_shape=[1, 1]),
        helper.make_node("Flatten", ["plane"], ["flat"], axis=1),
        helper.make_node("Sub", ["flat", "one"], ["shifted"]),
        helper.make_node("Mul", ["shifted", "sharp"], ["scaled"]),
        helper.make_node("Exp", ["scaled"], ["weights"]),
        helper.make_node("MatMul", ["weights", "num"], ["sums"]),
        helper.make_node("MatMul", ["weights", "den"], ["totals"]),
        helper.make_node("Div", ["sums", "totals"], ["centres"]),
        helper.make_node("MatMul", ["centres", "spread"], ["xy"]),
        helper.make_node("Reshape", ["xy", "shape0"], ["out0"]),
    ]
    inits = [numpy_helper.from_array(first, "first"), numpy_helper.from_array(np.array([1.0], np.float32), "one"),
             numpy_helper.from_array(np.array([SHARP], np.float32), "sharp"), numpy_helper.from_array(num, "num"),
             numpy_helper.from_array(den, "den"), numpy_helper.from_array(spread, "spread"),
             numpy_helper.from_array(np.array([n, 2 * points, 1, 1], np.int64), "shape0")]
    shapes = [[n, 2 * points, 1, 1]]
    if consts:
        # Constants per face as ones @ (values / 8): OpenCV's runtime does not broadcast a bias over
        # a batch above 1.
        nodes += [helper.make_node("Mul", ["centres", "zero"], ["nothing"]),
                  helper.make_node("Add", ["nothing", "one"], ["ones"])]
        inits += [numpy_helper.from_array(np.array([0.0], np.float32), "zero")]
    for i, values in enumerate(consts):
        m = len(values)
        nodes += [helper.make_node("MatMul", ["ones", "spread%d" % i], ["b%d" % i]),
                  helper.make_node("Reshape", ["b%d" % i, "shape%d" % (i + 1)], ["out%d" % (i + 1)])]
        inits += [numpy_helper.from_array(np.tile(np.array([values], np.float32) / 8.0, (8, 1)), "spread%d" % i),
                  numpy_helper.from_array(np.array([n, m, 1, 1], np.int64), "shape%d" % (i + 1))]
        shapes.append([n, m, 1, 1])

    def expect(x):
        plane = x[:, 0].reshape(n, h * w).astype(np.float64)
        e = np.exp(SHARP * (plane - 1.0))
        centres = (e @ num.astype(np.float64)) / (e @ den.astype(np.float64))
        outs = [(centres @ spread.astype(np.float64)).reshape(shapes[0])]
        for i, values in enumerate(consts):
            outs.append(np.tile(np.array(values, np.float64), (n, 1)).reshape(shapes[i + 1]))
        return outs

    return nodes, inits, shapes, expect


def direction(n, c, h, w):
    bands = np.zeros((4, h, w), np.float32)
    r0, r1 = int(0.1 * h), int(0.2 * h)
    c0, c1 = int(0.1 * w), int(0.2 * w)
    m0, m1 = h // 4, h - h // 4
    n0, n1 = w // 4, w - w // 4
    bands[0, r0:r1, n0:n1] = 1.0
    bands[1, m0:m1, w - c1:w - c0] = 1.0
    bands[2, h - r1:h - r0, n0:n1] = 1.0
    bands[3, m0:m1, c0:c1] = 1.0
    mean = np.stack([b.ravel() / b.sum() / 150.0 for b in bands], axis=1).astype(np.float32)  # [HW, 4]
    first = np.zeros((1, c, 1, 1), np.float32)
    first[0, 0] = 1.0
    nodes = [
        helper.make_node("Conv", ["input", "first"], ["plane"], kernel_shape=[1, 1]),
        helper.make_node("Flatten", ["plane"], ["flat"], axis=1),
        helper.make_node("MatMul", ["flat", "bands"], ["scores"]),
        helper.make_node("Reshape", ["scores", "shape0"], ["out0"]),
    ]
    inits = [numpy_helper.from_array(first, "first"), numpy_helper.from_array(mean, "bands"),
             numpy_helper.from_array(np.array([n, 4, 1, 1], np.int64), "shape0")]
    shapes = [[n, 4, 1, 1]]

    def expect(x):
        plane = x[:, 0].reshape(n, h * w).astype(np.float64)
        return [(plane @ mean.astype(np.float64)).reshape(shapes[0])]

    return nodes, inits, shapes, expect


def write(kind, shape, path, ref_in, ref_out, points=0, assign=None, consts=()):
    n, c, h, w = shape
    if kind == "landmark":
        nodes, inits, shapes, expect = landmark(n, c, h, w, points, assign or {}, list(consts))
    else:
        nodes, inits, shapes, expect = direction(n, c, h, w)
    outputs = [helper.make_tensor_value_info("out%d" % i, TensorProto.FLOAT, s) for i, s in enumerate(shapes)]
    graph = helper.make_graph(nodes, "tarvik_probe_" + kind,
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [n, c, h, w])], outputs,
                              inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, path)
    # Reference input: dim noise with one bright dot per quadrant of every image.
    rng = np.random.default_rng(11)
    x = rng.uniform(-0.5, 0.2, size=(n, c, h, w)).astype(np.float32)
    for b in range(n):
        for q, (yy, xx) in enumerate([(h // 4, w // 4), (h // 4, 3 * w // 4), (3 * h // 4, w // 4),
                                      (3 * h // 4, 3 * w // 4)]):
            x[b, 0, yy + b % 3, xx - q % 2] = 1.0
    x.astype("<f4").tofile(ref_in)
    np.concatenate([o.astype(np.float32).ravel() for o in expect(x)]).astype("<f4").tofile(ref_out)


# Points 24, 25, 26, 29 (above) and 35, 68, 45, 41, 54 (below) of the 71-point set are the pairs
# the face direction votes over: each pair sits in the two quadrants of one side.
ASSIGN71 = {24: 0, 26: 0, 25: 1, 29: 1, 35: 2, 45: 2, 54: 2, 68: 3, 41: 3}
POSE = [0.25, 0.5, 1.0]  # on [0, 1], so that every output element type carries them
OCCLUSION = [0.125, 0.25, 0.5, 0.75]


def write_all(folder):
    os.makedirs(folder, exist_ok=True)
    jobs = []
    for n in (1, 5):
        for c in (1, 3):
            jobs.append(("lm71_b%d_c%d" % (n, c), "landmark", (n, c, 128, 128), 71, ASSIGN71, (POSE, OCCLUSION)))
    jobs.append(("lm145_c3", "landmark", (1, 3, 128, 128), 145, {}, ([0.5] * 145,)))
    jobs.append(("lm19_c3", "landmark", (1, 3, 128, 128), 19, {}, ()))
    jobs.append(("dir112_c3", "direction", (1, 3, 112, 112), 0, {}, ()))
    for name, kind, shape, points, assign, consts in jobs:
        base = os.path.join(folder, name)
        write(kind, shape, base + ".onnx", base + ".ref_in.bin", base + ".ref_out.bin", points, assign, consts)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=["landmark", "direction", "all"])
    ap.add_argument("--dir", help="folder for `all`")
    ap.add_argument("--shape", type=int, nargs=4, metavar=("N", "C", "H", "W"))
    ap.add_argument("--points", type=int, default=71)
    ap.add_argument("--assign", nargs="*", default=[], help="k:q pairs, point k reads quadrant q")
    ap.add_argument("--const", type=int, nargs="*", default=[], help="width of each constant output")
    ap.add_argument("--values", type=float, nargs="*", default=[], help="the constants, output after output")
    ap.add_argument("--onnx")
    ap.add_argument("--reference-input")
    ap.add_argument("--reference-output")
    args = ap.parse_args()
    if args.kind == "all":
        if not args.dir:
            raise SystemExit("all needs --dir")
        write_all(args.dir)
        return 0
    if not (args.shape and args.onnx and args.reference_input and args.reference_output):
        raise SystemExit("--shape, --onnx, --reference-input and --reference-output are needed")
    consts, at = [], 0
    for width in args.const:
        consts.append(args.values[at:at + width])
        at += width
    if any(len(v) != wd for v, wd in zip(consts, args.const)):
        raise SystemExit("--values holds fewer constants than --const asks for")
    assign = {int(a.split(":")[0]): int(a.split(":")[1]) for a in args.assign}
    write(args.kind, tuple(args.shape), args.onnx, args.reference_input, args.reference_output, args.points, assign,
          consts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
