#!/usr/bin/python3
"""Geometry probes for the detectors: small ONNX networks with a registered model's exact inputs and
outputs that put a box where the frame has one bright square, for end-to-end tests through the
real runtime. Each network finds the square from the pixels (a soft mask of channel 0 above 128, its
centroid and, from its second moments, its width and height) and writes it into the heads the
engine decodes, so the box comes back only if pre-processing, run and decoding agree.

  multitask  the 24 outputs of "DETECTION" (--layout tiny, one input 1x3x576x768) or
             "DETECTION_BASE" (--layout svey, inputs 1x{1,3}x480x624 and 1x3x240x312). Every cell
             of each grid regresses the square's box; objectness (and the face confidence) is
             exp(-d^2) of the cell's distance d, in cells, from the centroid; the pooled maps hold
             the largest objectness; class scores are constant (face class 1; object category
             --category). With two inputs the face head reads input 0 and the object head input 1.
  touch      the two outputs of "TouchDetection" (input 1x3x480x480): for the cells of the strides
             8, 16 and 32, score exp(-d^2) and the distances from the cell to the square's edges.

Writes NAME.onnx, NAME.ref_in.bin, NAME.ref_out.bin (a reference input with a square and the
expected outputs computed here with numpy, independently of the runtime) and NAME.omc, the model
container ("tensor" binding: the CPU-prepared tensor, interleaved; "aipp": image and parameter
block through the dynamic pre-processing stage).
"""
import argparse
import hashlib
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

LAYOUTS = {
    # input 0 (h, w), score grids, pooled grids
    "tiny": ((576, 768), [(48, 64), (24, 32), (12, 16)], [(12, 16), (6, 8), (3, 4)]),
    "svey": ((480, 624), [(40, 52), (20, 26), (10, 13)], [(10, 13), (5, 7), (4, 5)]),
}
TOUCH_LEVELS = [(8, 60), (16, 30), (32, 15)]  # stride, cells per side of the 480 x 480 window
TOUCH_LEVEL, TOUCH_GAIN = 0.5, 20.0


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, prefix):
        self.count += 1
        return "%s_%d" % (prefix, self.count)

    def const(self, value, prefix="c"):
        n = self.name(prefix)
        self.inits.append(numpy_helper.from_array(np.asarray(value, np.float32), n))
        return n

    def op(self, kind, inputs, out=None, **attrs):
        out = out or self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out


def expand(g, scalar, shape):
    n = g.name("shape")
    g.inits.append(numpy_helper.from_array(np.asarray(shape, np.int64), n))
    return g.op("Expand", [scalar, n])


# The runtime broadcasts a variable tensor only against a one-element constant: every variable
# scalar is expanded to its map before it meets a map.
def square_stats(g, x, channels, h, w, scale, level=128.0, gain=0.5):
    """Centroid and extent (in input-0 pixels: the input's own pixels times scale) of the bright
    square of channel 0 of input x [1, channels, h, w], from the profiles of the soft mask
    sigmoid(gain (x - level)) along each axis: four [1,1,1,1] tensors cx, cy, bw, bh."""
    pick = np.zeros((1, channels, 1, 1), np.float32)
    pick[0, 0] = 1.0
    plane = g.op("Conv", [x, g.const(pick)], kernel_shape=[1, 1])
    mask = g.op("Sigmoid", [g.op("Mul", [g.op("Sub", [plane, g.const([level])]), g.const([gain])])])

    def axis(reduce_axis, ramp):
        profile = g.op("ReduceMax", [mask], axes=[reduce_axis], keepdims=1)
        extent = g.op("Add", [g.op("ReduceSum", [profile], axes=[2, 3], keepdims=1), g.const([1e-6])])
        centre = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [profile, g.const(ramp)])], axes=[2, 3], keepdims=1),
                              extent])
        return g.op("Mul", [centre, g.const([scale])]), g.op("Mul", [extent, g.const([scale])])

    cx, bw = axis(2, (np.arange(w, dtype=np.float32) + 0.5).reshape(1, 1, 1, w))
    cy, bh = axis(3, (np.arange(h, dtype=np.float32) + 0.5).reshape(1, 1, h, 1))
    return cx, cy, bw, bh


def np_square_stats(x, scale, level=128.0, gain=0.5):
    plane = x[0, 0].astype(np.float64)
    mask = 1.0 / (1.0 + np.exp(-(plane - level) * gain))
    h, w = plane.shape
    cols, rows = mask.max(axis=0), mask.max(axis=1)
    bw, bh = cols.sum() + 1e-6, rows.sum() + 1e-6
    cx = (cols * (np.arange(w) + 0.5)).sum() / bw
    cy = (rows * (np.arange(h) + 0.5)).sum() / bh
    return cx * scale, cy * scale, bw * scale, bh * scale


def grid_consts(g, gh, gw):
    cols = np.broadcast_to(np.arange(gw, dtype=np.float32).reshape(1, 1, 1, gw), (1, 1, gh, gw))
    rows = np.broadcast_to(np.arange(gh, dtype=np.float32).reshape(1, 1, gh, 1), (1, 1, gh, gw))
    return g.const(cols), g.const(rows), g.const(cols + 0.5), g.const(rows + 0.5)


def cell_maps(g, stats, gh, gw, sx, sy):
    """Objectness exp(-d^2) and the four regression maps (dx, dy, log w, log h) over one grid, and
    the square's centre and half extent in cells as maps."""
    cx, cy, bw, bh = stats
    cols, rows, mid_cols, mid_rows = grid_consts(g, gh, gw)
    shape = [1, 1, gh, gw]
    u = expand(g, g.op("Mul", [cx, g.const([1.0 / sx])]), shape)
    v = expand(g, g.op("Mul", [cy, g.const([1.0 / sy])]), shape)
    du = g.op("Sub", [u, mid_cols])
    dv = g.op("Sub", [v, mid_rows])
    d2 = g.op("Add", [g.op("Mul", [du, du]), g.op("Mul", [dv, dv])])
    obj = g.op("Exp", [g.op("Neg", [d2])])
    dx = g.op("Sub", [u, cols])
    dy = g.op("Sub", [v, rows])
    lw = expand(g, g.op("Log", [g.op("Mul", [bw, g.const([1.0 / sx])])]), shape)
    lh = expand(g, g.op("Log", [g.op("Mul", [bh, g.const([1.0 / sy])])]), shape)
    reg = g.op("Concat", [dx, dy, lw, lh], axis=1)
    half_w = expand(g, g.op("Mul", [bw, g.const([0.5 / sx])]), shape)
    half_h = expand(g, g.op("Mul", [bh, g.const([0.5 / sy])]), shape)
    return obj, reg, (u, v, half_w, half_h, cols, rows)


def np_cell_maps(stats, gh, gw, sx, sy):
    cx, cy, bw, bh = stats
    cols = np.arange(gw)[None, :]
    rows = np.arange(gh)[:, None]
    u, v = cx / sx, cy / sy
    obj = np.exp(-((cols + 0.5 - u) ** 2 + (rows + 0.5 - v) ** 2))
    reg = np.stack([np.broadcast_to(u - cols, (gh, gw)), np.broadcast_to(v - rows, (gh, gw)),
                    np.full((gh, gw), np.log(bw / sx)), np.full((gh, gw), np.log(bh / sy))])
    return obj[None, None], reg[None]


def constant_map(g, like, values):
    """Constant class scores [1, len(values), gh, gw], computed from a map (not an initializer)."""
    planes = [g.op("Add", [g.op("Mul", [like, g.const([0.0])]), g.const([v])]) for v in values]
    return g.op("Concat", planes, axis=1)


def pooled_map(g, obj, ph, pw):
    return expand(g, g.op("ReduceMax", [obj], axes=[2, 3], keepdims=1), [1, 1, ph, pw])


def multitask(layout, luma_channels, category):
    (h, w), grids, pools = LAYOUTS[layout]
    g = Graph()
    inputs = [("image", [1, 3 if layout == "tiny" else luma_channels, h, w])]
    if layout == "svey":
        inputs.append(("plus", [1, 3, h // 2, w // 2]))
    face_stats = square_stats(g, "image", inputs[0][1][1], h, w, 1.0)
    object_stats = face_stats if layout == "tiny" else square_stats(g, "plus", 3, h // 2, w // 2, 2.0)
    object_classes = [0.05] * 7
    object_classes[category] = 0.9
    outputs = []
    for head in ("object", "face"):
        stats = object_stats if head == "object" else face_stats
        for (gh, gw), (ph, pw) in zip(grids, pools):
            obj, reg, _ = cell_maps(g, stats, gh, gw, w / gw, h / gh)
            pool = pooled_map(g, obj, ph, pw)
            if head == "object":
                tensors = [(reg, 4), (obj, 1), (constant_map(g, obj, object_classes), 7), (pool, 1)]
            else:
                tensors = [(obj, 1), (reg, 4), (constant_map(g, obj, [0.0, 1.0]), 2), (pool, 1)]
            for t, c in tensors:
                shape = [1, c, gh, gw] if t is not pool else [1, 1, ph, pw]
                outputs.append((g.op("Identity", [t], "o%d" % len(outputs)), shape))

    def expect(xs):
        face = np_square_stats(xs[0], 1.0)
        obj_stats = face if layout == "tiny" else np_square_stats(xs[1], 2.0)
        values = []
        for head in ("object", "face"):
            stats = obj_stats if head == "object" else face
            for (gh, gw), (ph, pw) in zip(grids, pools):
                obj, reg = np_cell_maps(stats, gh, gw, w / gw, h / gh)
                pool = np.full((1, 1, ph, pw), obj.max())
                if head == "object":
                    cls = np.asarray(object_classes).reshape(1, 7, 1, 1) * np.ones((1, 1, gh, gw))
                    values += [reg, obj, cls, pool]
                else:
                    cls = np.asarray([0.0, 1.0]).reshape(1, 2, 1, 1) * np.ones((1, 1, gh, gw))
                    values += [obj, reg, cls, pool]
        return values

    return g, inputs, outputs, expect


def touch():
    g = Graph()
    inputs = [("image", [1, 3, 480, 480])]
    # The touch engine normalises its input (mean about 110, scale about 1/57): the square is above
    # 0.5, the background below -1.
    cx, cy, bw, bh = square_stats(g, "image", 3, 480, 480, 1.0, TOUCH_LEVEL, TOUCH_GAIN)
    scores, dists = [], []
    for stride, n in TOUCH_LEVELS:
        obj, _, (u, v, half_w, half_h, cols, rows) = cell_maps(g, (cx, cy, bw, bh), n, n, float(stride),
                                                              float(stride))
        # distances from the cell point (column, row) to the left, top, right and bottom edges
        left = g.op("Sub", [cols, g.op("Sub", [u, half_w])])
        top = g.op("Sub", [rows, g.op("Sub", [v, half_h])])
        right = g.op("Sub", [g.op("Add", [u, half_w]), cols])
        bottom = g.op("Sub", [g.op("Add", [v, half_h]), rows])
        d = g.op("Concat", [left, top, right, bottom], axis=1)  # [1, 4, n, n]
        scores.append(g.op("Reshape", [obj, reshape_const(g, [n * n, 1])]))
        dists.append(g.op("Transpose", [g.op("Reshape", [d, reshape_const(g, [4, n * n])])], perm=[1, 0]))
    count = sum(n * n for _, n in TOUCH_LEVELS)
    score = g.op("Reshape", [g.op("Concat", scores, axis=0), reshape_const(g, [count, 1, 1, 1])], "o0")
    dist = g.op("Reshape", [g.op("Concat", dists, axis=0), reshape_const(g, [count, 4, 1, 1])], "o1")
    outputs = [(score, [count, 1, 1, 1]), (dist, [count, 4, 1, 1])]

    def expect(xs):
        cx, cy, bw, bh = np_square_stats(xs[0], 1.0, TOUCH_LEVEL, TOUCH_GAIN)
        s_all, d_all = [], []
        for stride, n in TOUCH_LEVELS:
            obj, _ = np_cell_maps((cx, cy, bw, bh), n, n, stride, stride)
            cols = np.broadcast_to(np.arange(n)[None, :], (n, n))
            rows = np.broadcast_to(np.arange(n)[:, None], (n, n))
            u, v = cx / stride, cy / stride
            hw, hh = bw / (2 * stride), bh / (2 * stride)
            d = np.stack([cols - (u - hw), rows - (v - hh), (u + hw) - cols, (v + hh) - rows])
            s_all.append(obj.reshape(-1))
            d_all.append(d.reshape(4, -1).T)
        return [np.concatenate(s_all).reshape(count, 1, 1, 1), np.concatenate(d_all).reshape(count, 4, 1, 1)]

    return g, inputs, outputs, expect


def reshape_const(g, shape):
    n = g.name("shape")
    g.inits.append(numpy_helper.from_array(np.asarray(shape, np.int64), n))
    return n


def reference_inputs(inputs, dark=(20.0, 40.0), bright=230.0):
    """A dark, slightly noisy image with one bright square per input (in different places)."""
    rng = np.random.default_rng(5)
    xs = []
    for k, (_, shape) in enumerate(inputs):
        _, c, h, w = shape
        x = rng.uniform(dark[0], dark[1], size=shape).astype(np.float32)
        side = max(8, min(h, w) // 6)
        y0, x0 = h // 3 + 7 * k, w // 2 - 11 * k
        x[:, :, y0:y0 + side, x0:x0 + side] = bright
        xs.append(x)
    return xs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=["multitask", "touch"])
    ap.add_argument("--layout", choices=sorted(LAYOUTS), default="tiny")
    ap.add_argument("--luma-channels", type=int, choices=[1, 3], default=1,
                    help="channels of the svey layout's input 0 (the CPU service always writes 3)")
    ap.add_argument("--category", type=int, default=2, help="0-based object category of the square")
    ap.add_argument("--binding", choices=["tensor", "aipp"], required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name", required=True)
    args = ap.parse_args()
    if args.kind == "multitask":
        g, inputs, outputs, expect = multitask(args.layout, args.luma_channels, args.category)
    else:
        g, inputs, outputs, expect = touch()
    graph = helper.make_graph(
        g.nodes, "tarvik_probe_" + args.kind,
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs], g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    os.makedirs(args.out_dir, exist_ok=True)
    base = os.path.join(args.out_dir, args.name)
    onnx.save(model, base + ".onnx")
    xs = reference_inputs(inputs) if args.kind == "multitask" else reference_inputs(inputs, (-1.5, -1.0), 2.2)
    np.concatenate([x.ravel() for x in xs]).astype("<f4").tofile(base + ".ref_in.bin")
    np.concatenate([np.asarray(v, np.float64).ravel() for v in expect(xs)]).astype("<f4").tofile(
        base + ".ref_out.bin")
    sha = hashlib.sha256(open(base + ".onnx", "rb").read()).hexdigest()
    lines = ["tarvik-omc 1", "backend onnx", "network %s.onnx" % args.name, "sha256 " + sha]
    for _, (n, c, h, w) in inputs:
        lines.append("input %s nhwc %d %d %d %d" % (args.binding, n, c, h, w))
    if len(inputs) > 1:
        lines.append("input_names " + " ".join(n for n, _ in inputs))
    lines.append("network_layout nchw")
    lines += ["output " + n for n, _ in outputs]
    lines += ["reference_input %s.ref_in.bin" % args.name, "reference_output %s.ref_out.bin" % args.name,
              "reference_tolerance 0.002"]
    with open(base + ".omc", "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
