#!/usr/bin/python3
"""Packages MediaPipe BlazeFace (back camera, 256 x 256) for the letterboxing two-tensor SCRFD detector.

The detector hands over the frame resized with its aspect ratio kept and padded at the right and
bottom, channels B, G, R carrying (p - 128) / 128; the input adapter turns that into the network's
R, G, B in [-1, 1], so the padding becomes mid grey.

The output adapter rewrites BlazeFace's 896 anchors (a 16 x 16 grid with 2 anchors per cell and an
8 x 8 grid with 6) as three strides of a score tensor (2 channels of logits) and a distance tensor
(4 channels per anchor: left, top, right, bottom distances from the decoder's anchor point, in units
of the stride), which is what the detector decodes:
  stride 0: 2 x 16 x 16 and 8 x 16 x 16   (the 16 x 16 grid)
  stride 1: 2 x 8 x 8   and 8 x 8 x 8     (anchors 0 and 1 of each 8 x 8 cell)
  stride 2: 2 x 16 x 8  and 8 x 16 x 8    (anchors 2 to 5 of each 8 x 8 cell, cell c anchor 2 + 2a + s
                                            at channel a, position 2c + s)
The decoder places the anchor point of position (row, col) at (256 / w * col, 256 / h * row); the
distances are computed against that point, so every anchor keeps its exact box.

The network runs in OpenCV at packaging time; the adapter's outputs are checked against the same
arithmetic in numpy, and the numpy values of the raw outputs become the container's reference.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_container import prepend_adapter, write_container  # noqa: E402

S = 256.0
RAW = ["Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"]  # scores 16, scores 8, boxes 16, boxes 8
OUTPUTS = ["scores_s0", "boxes_s0", "scores_s1", "boxes_s1", "scores_s2", "boxes_s2"]
SHAPES = [(1, 2, 16, 16), (1, 8, 16, 16), (1, 2, 8, 8), (1, 8, 8, 8), (1, 2, 16, 8), (1, 8, 16, 8)]


def layout():
    """For each stride: (h, w, a list of source anchors per (channel, position)), source anchors as
    (grid index, cell row, cell col, anchor within the cell)."""
    s0 = [[(0, u // 16, u % 16, a) for u in range(256)] for a in range(2)]
    s1 = [[(1, u // 8, u % 8, a) for u in range(64)] for a in range(2)]
    s2 = [[(1, (u // 2) // 8, (u // 2) % 8, 2 + 2 * a + u % 2) for u in range(128)] for a in range(2)]
    return [(16, 16, s0), (8, 8, s1), (16, 8, s2)]


def anchor_index(grid, row, col, a):
    return (row * 16 + col) * 2 + a if grid == 0 else (row * 8 + col) * 6 + a


def adapt_numpy(raw):
    """raw: the four fetched outputs; returns the six adapter outputs."""
    scores = [raw[0].reshape(-1), raw[1].reshape(-1)]
    boxes = [raw[2].reshape(-1, 16), raw[3].reshape(-1, 16)]
    out = []
    for h, w, table in layout():
        sx, sy = S / w, S / h
        sc = np.zeros((2, h * w), np.float32)
        bx = np.zeros((8, h * w), np.float32)
        for a in range(2):
            for u, (grid, row, col, k) in enumerate(table[a]):
                i = anchor_index(grid, row, col, k)
                cells = 16 if grid == 0 else 8
                ax, ay = (col + 0.5) * S / cells, (row + 0.5) * S / cells
                px, py = sx * (u % w), sy * (u // w)
                dx, dy, bw, bh = boxes[grid][i, :4]
                sc[a, u] = scores[grid][i]
                cx, cy = ax + dx, ay + dy
                bx[4 * a + 0, u] = (px - (cx - bw / 2)) / sx
                bx[4 * a + 1, u] = (py - (cy - bh / 2)) / sy
                bx[4 * a + 2, u] = ((cx + bw / 2) - px) / sx
                bx[4 * a + 3, u] = ((cy + bh / 2) - py) / sy
        out += [sc.reshape(1, 2, h, w), bx.reshape(1, 8, h, w)]
    return out


def add_output_adapter(model):
    g = model.graph
    nodes, inits = [], []

    def const(name, array):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def node(op, inputs, out, **attrs):
        nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def reshape(x, shape, out):
        return node("Reshape", [x, const(out + "_shape", np.array(shape, np.int64))], out)

    def slice_(x, starts, ends, axes, out):
        return node("Slice", [x, const(out + "_st", np.array(starts, np.int64)),
                              const(out + "_en", np.array(ends, np.int64)),
                              const(out + "_ax", np.array(axes, np.int64))], out)

    def distances(raw4, h, w, table, prefix, out):
        """raw4: [1, 8, h, w] holding (dx, dy, bw, bh) per anchor; out: [1, 8, h, w] distances."""
        sx, sy = S / w, S / h
        weight = np.zeros((8, 4, 1, 1), np.float32)
        for a in range(2):
            weight[4 * a + 0, :, 0, 0] = [-1 / sx, 0, 0.5 / sx, 0]
            weight[4 * a + 1, :, 0, 0] = [0, -1 / sy, 0, 0.5 / sy]
            weight[4 * a + 2, :, 0, 0] = [1 / sx, 0, 0.5 / sx, 0]
            weight[4 * a + 3, :, 0, 0] = [0, 1 / sy, 0, 0.5 / sy]
        bias = np.zeros((1, 8, h, w), np.float32)
        for a in range(2):
            for u, (grid, row, col, _) in enumerate(table[a]):
                cells = 16 if grid == 0 else 8
                ax, ay = (col + 0.5) * S / cells, (row + 0.5) * S / cells
                px, py = sx * (u % w), sy * (u // w)
                bias[0, 4 * a + 0].flat[u] = (px - ax) / sx
                bias[0, 4 * a + 1].flat[u] = (py - ay) / sy
                bias[0, 4 * a + 2].flat[u] = (ax - px) / sx
                bias[0, 4 * a + 3].flat[u] = (ay - py) / sy
        conv = node("Conv", [raw4, const(prefix + "_w", weight)], prefix + "_mix", kernel_shape=[1, 1], group=2)
        return node("Add", [conv, const(prefix + "_off", bias)], out)

    (h0, w0, t0), (h1, w1, t1), (h2, w2, t2) = layout()
    # Stride 0: [1, 512, 1] -> [256, 2] -> [2, 256]; boxes [1, 512, 16] -> [256, 2, 4] -> [2, 4, 256].
    s = reshape(RAW[0], [256, 2], "s0_cells")
    s = node("Transpose", [s], "s0_planar", perm=[1, 0])
    reshape(s, [1, 2, 16, 16], OUTPUTS[0])
    b = reshape(RAW[2], [256, 2, 16], "b0_cells")
    b = slice_(b, [0], [4], [2], "b0_four")
    b = node("Transpose", [b], "b0_planar", perm=[1, 2, 0])
    b = reshape(b, [1, 8, 16, 16], "b0_raw")
    distances(b, h0, w0, t0, "b0", OUTPUTS[1])
    # 8 x 8 grid: [1, 384, 1] -> [64, 6]; anchors 0-1 -> stride 1, anchors 2-5 -> stride 2.
    s8 = reshape(RAW[1], [64, 6], "s8_cells")
    s1 = slice_(s8, [0], [2], [1], "s1_cells")
    s1 = node("Transpose", [s1], "s1_planar", perm=[1, 0])
    reshape(s1, [1, 2, 8, 8], OUTPUTS[2])
    s2 = slice_(s8, [2], [6], [1], "s2_cells")
    s2 = reshape(s2, [64, 2, 2], "s2_split")  # cell, channel, sub
    s2 = node("Transpose", [s2], "s2_planar", perm=[1, 0, 2])
    reshape(s2, [1, 2, 16, 8], OUTPUTS[4])
    b8 = reshape(RAW[3], [64, 6, 16], "b8_cells")
    b8 = slice_(b8, [0], [4], [2], "b8_four")
    b1 = slice_(b8, [0], [2], [1], "b1_cells")
    b1 = node("Transpose", [b1], "b1_planar", perm=[1, 2, 0])
    b1 = reshape(b1, [1, 8, 8, 8], "b1_raw")
    distances(b1, h1, w1, t1, "b1", OUTPUTS[3])
    b2 = slice_(b8, [2], [6], [1], "b2_cells")
    b2 = reshape(b2, [64, 2, 2, 4], "b2_split")  # cell, channel, sub, k
    b2 = node("Transpose", [b2], "b2_planar", perm=[1, 3, 0, 2])
    b2 = reshape(b2, [1, 8, 16, 8], "b2_raw")
    distances(b2, h2, w2, t2, "b2", OUTPUTS[5])

    g.node.extend(nodes)
    g.initializer.extend(inits)
    del g.output[:]
    g.output.extend([helper.make_tensor_value_info(n, TensorProto.FLOAT, list(s)) for n, s in zip(OUTPUTS, SHAPES)])
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--onnx", required=True, help="BlazeFace back-camera ONNX network")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name", default="blazeface_letterbox")
    args = ap.parse_args()
    import cv2

    model = onnx.load(args.onnx)
    model, _ = prepend_adapter(model, [128, 128, 128], [1 / 128.0] * 3, [2, 1, 0], 1 / 127.5, -1.0, True)
    os.makedirs(args.out_dir, exist_ok=True)
    core = cv2.dnn.readNetFromONNX(model.SerializeToString())
    model = add_output_adapter(model)
    net_file = args.name + ".onnx"
    net_path = os.path.join(args.out_dir, net_file)
    onnx.save(model, net_path)

    # A reference frame that holds a face-like pattern would be nicer, but any input proves the
    # computation; values span the engine's range (p - 128) / 128.
    rng = np.random.default_rng(20261223)
    ref_in = rng.uniform(-1.0, 1.0, size=(1, 256, 256, 3)).astype(np.float32)
    core.setInput(ref_in)
    raw = core.forward(RAW)
    net = cv2.dnn.readNetFromONNX(net_path)
    net.setInput(ref_in)
    adapted = net.forward(OUTPUTS)
    expected = adapt_numpy(raw)
    for name, got, want in zip(OUTPUTS, adapted, expected):
        err = float(np.abs(got.reshape(want.shape) - want).max())
        if not err <= 1e-3 * max(1.0, float(np.abs(want).max())):
            raise SystemExit("output adapter %s differs from its numpy twin by %g" % (name, err))
    ref_out = np.concatenate([e.ravel() for e in expected])
    for binding in ("tensor", "aipp"):
        print(write_container(args.out_dir, args.name, net_file, binding, "nhwc", "nhwc", (1, 3, 256, 256), OUTPUTS,
                              ref_in, ref_out, 1e-3))


if __name__ == "__main__":
    sys.exit(main())
