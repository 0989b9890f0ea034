#!/usr/bin/python3
"""Probe networks of the per-face attribute, segmentation and detail models: small ONNX networks
with a registered model's exact output shapes whose outputs are known functions of the crop, for
end-to-end tests through the real runtime. Each run writes NAME.onnx, a reference input and the
reference output computed here with numpy (independently of the runtime), and a model container
manifest NAME.omc that binds the network the way the engine's pre-processing feeds it.

  attribute     input [5,3,128,128] -> outputs [5,5,1,1], [5,2,1,1], [5,3,1,1], [5,4,1,1], [5,2,1,1]
                (age classes, gender, race, expression, eye). With m = the means of the crop's three
                channels (B, G, R after normalisation to [0, 1]):
                  age k        2 c_k m0 - c_k^2 with c_k = 0.17 k (the largest is the class nearest
                               m0 / 0.17)
                  gender       m1, 1 - m1
                  race         m0, m1, m2
                  expression   m2, 1 - m2, m0 + m1, and the mean of channel 0 over the
                               top half of the crop (which tells whether the crop was turned)
                  eye          m2, m0
  segmentation  input [1,3,S,S] -> output [1,1,M,M]: cell (r, c) is the mean over the crop's
                S/M x S/M block at (r, c) of the channel mean (an average pool and a 1 x 1
                convolution), so bright regions give high scores.
  detail        input [1,3,128,128] -> the nine outputs of the single-face detail model:
                0 angles (m0, m1, m2) radians; 1 to 3 zeros (3, 4, 5 values); 4 gender (m1, m0);
                5 race (m0, m1, m2, m1 + m2); 6 expression (m2, m0); 7 age classes as for attribute;
                8 the 71 points on a 3 x 3 grid around the input's centre (W/2 + W/4 (j % 3 - 1),
                H/2 + H/4 (j / 3 % 3 - 1)) input pixels, times 127 / 255 (the model's scale).
  detail2       input [B,3,H,W] -> the nine outputs of the batched detail model: 0 the 71 points
                in input pixels, on the grid of detail; 1 pose (m0, m1, m2); 2 occlusion
                (m0, m1, m2, 1); 3 age classes as for attribute; 4 gender (m1, 1 - m1); 5 race (m0, m1, m2); 6 expression
                (m2, 1 - m2, m0, m1); 7 eye (m2, m0); 8 two planes of M x M: plane 0 the block means
                of the channel mean as for segmentation minus 0.5, plane 1 zero, so cell l is 1
                (plane 0 not above plane 1) where the crop is dark.
"""
import argparse
import hashlib
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

AGE_STEP = 0.17


def mean_kernel(weights, h, w):
    """Kernel [k, c, h, w] of a whole-image convolution whose output o is sum_c weights[c, o] * mean_c."""
    c, k = weights.shape
    kernel = np.zeros((k, c, h, w), np.float64)
    for o in range(k):
        for ch in range(c):
            kernel[o, ch] = weights[ch, o] / (h * w)
    return kernel


def conv_output(name, inp, kernel, bias, out_name):
    """Whole-image convolution: one value per image and kernel row."""
    k, c, h, w = kernel.shape
    nodes = [helper.make_node("Conv", [inp, name + "_w", name + "_b"], [out_name], kernel_shape=[h, w])]
    return nodes, [numpy_helper.from_array(kernel.astype(np.float32), name + "_w"),
                   numpy_helper.from_array(bias.astype(np.float32), name + "_b")]


def conv_expect(x, kernel, bias):
    vals = np.einsum("nchw,kchw->nk", x.astype(np.float64), kernel) + bias
    return vals.reshape(x.shape[0], kernel.shape[0], 1, 1)


def conv_outputs(maps, batch):
    nodes, inits, outs = [], [], []
    for i, (kernel, b) in enumerate(maps):
        n, it = conv_output("o%d" % i, "input", kernel, b, "out%d" % i)
        nodes += n
        inits += it
        outs.append(("out%d" % i, [batch, kernel.shape[0], 1, 1]))

    def expect(x):
        return [conv_expect(x, kernel, b) for kernel, b in maps]

    return nodes, inits, outs, expect


def age_map():
    ck = AGE_STEP * np.arange(5, dtype=np.float64)
    weights = np.zeros((3, 5))
    weights[0] = 2.0 * ck
    return weights, -ck * ck


def attribute(batch):
    h = w = 128
    a_w, a_b = age_map()
    expression = mean_kernel(np.array([[0, 0, 1, 0], [0, 0, 1, 0], [1, -1, 0, 0]], np.float64), h, w)
    expression[3, 0, : h // 2] = 2.0 / (h * w)  # the mean of channel 0 over the top half
    maps = [
        (mean_kernel(a_w, h, w), a_b),
        (mean_kernel(np.array([[0, 0], [1, -1], [0, 0]], np.float64), h, w), np.array([0, 1], np.float64)),
        (mean_kernel(np.eye(3), h, w), np.zeros(3)),
        (expression, np.array([0, 1, 0, 0], np.float64)),
        (mean_kernel(np.array([[0, 1], [0, 0], [1, 0]], np.float64), h, w), np.zeros(2)),
    ]
    nodes, inits, outs, expect = conv_outputs(maps, batch)
    return [batch, 3, h, w], nodes, inits, outs, expect


def block_means(x, m):
    n, c, h, w = x.shape
    plane = x.astype(np.float64).mean(axis=1)  # [n, h, w]
    return plane.reshape(n, m, h // m, m, w // m).mean(axis=(2, 4))  # [n, m, m]


def point_grid(w, h):
    """The 71 points: a 3 x 3 grid at the input's centre and a quarter of its side around it, in
    turn (point j at grid cell j % 9), in input pixels."""
    j = np.arange(71)
    return w / 2.0 + w / 4.0 * (j % 3 - 1), h / 2.0 + h / 4.0 * ((j // 3) % 3 - 1)


def segmentation(side, cells):
    k = side // cells
    nodes = [helper.make_node("AveragePool", ["input"], ["pooled"], kernel_shape=[k, k], strides=[k, k]),
             helper.make_node("Conv", ["pooled", "mix"], ["out0"], kernel_shape=[1, 1])]
    inits = [numpy_helper.from_array(np.full((1, 3, 1, 1), 1.0 / 3.0, np.float32), "mix")]

    def expect(x):
        return [block_means(x, cells).reshape(1, 1, cells, cells)]

    return [1, 3, side, side], nodes, inits, [("out0", [1, 1, cells, cells])], expect


def detail():
    h = w = 128
    a_w, a_b = age_map()
    gx, gy = point_grid(w, h)
    lm_b = np.zeros(142)
    lm_b[0::2] = 127.0 / 255.0 * gx
    lm_b[1::2] = 127.0 / 255.0 * gy
    maps = [
        (np.eye(3), np.zeros(3)),
        (np.zeros((3, 3)), np.zeros(3)),
        (np.zeros((3, 4)), np.zeros(4)),
        (np.zeros((3, 5)), np.zeros(5)),
        (np.array([[0, 1], [1, 0], [0, 0]], np.float64), np.zeros(2)),
        (np.array([[1, 0, 0, 0], [0, 1, 0, 1], [0, 0, 1, 1]], np.float64), np.zeros(4)),
        (np.array([[0, 1], [0, 0], [1, 0]], np.float64), np.zeros(2)),
        (a_w, a_b),
        (np.zeros((3, 142)), lm_b),
    ]
    nodes, inits, outs, expect = conv_outputs([(mean_kernel(wt, h, w), b) for wt, b in maps], 1)
    return [1, 3, h, w], nodes, inits, outs, expect


def detail2(batch, h, w, cells):
    a_w, a_b = age_map()
    gx, gy = point_grid(w, h)
    lm_b = np.zeros(142)
    lm_b[0::2] = gx
    lm_b[1::2] = gy
    maps = [
        (np.zeros((3, 142)), lm_b),
        (np.eye(3), np.zeros(3)),
        (np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], np.float64), np.array([0, 0, 0, 1], np.float64)),
        (a_w, a_b),
        (np.array([[0, 0], [1, -1], [0, 0]], np.float64), np.array([0, 1], np.float64)),
        (np.eye(3), np.zeros(3)),
        (np.array([[0, 0, 1, 0], [0, 0, 0, 1], [1, -1, 0, 0]], np.float64), np.array([0, 1, 0, 0], np.float64)),
        (np.array([[0, 1], [0, 0], [1, 0]], np.float64), np.zeros(2)),
    ]
    nodes, inits, outs, expect_maps = conv_outputs([(mean_kernel(wt, h, w), b) for wt, b in maps], batch)
    k = h // cells
    # Plane 0: block means minus 0.5; plane 1: zero (a 1 x 1 convolution with weights 1/3 and 0).
    mix = np.zeros((2, 3, 1, 1), np.float32)
    mix[0] = 1.0 / 3.0
    nodes += [helper.make_node("AveragePool", ["input"], ["pooled"], kernel_shape=[k, k], strides=[k, k]),
              helper.make_node("Conv", ["pooled", "mix", "mix_b"], ["out8"], kernel_shape=[1, 1])]
    inits += [numpy_helper.from_array(mix, "mix"), numpy_helper.from_array(np.array([-0.5, 0.0], np.float32), "mix_b")]
    outs.append(("out8", [batch, 2, cells, cells]))

    def expect(x):
        planes = np.zeros((batch, 2, cells, cells))
        planes[:, 0] = block_means(x, cells) - 0.5
        return expect_maps(x) + [planes]

    return [batch, 3, h, w], nodes, inits, outs, expect


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=["attribute", "segmentation", "detail", "detail2"])
    ap.add_argument("--batch", type=int, default=5, help="images per run (attribute, detail2)")
    ap.add_argument("--side", type=int, default=256, help="input side (segmentation, detail2)")
    ap.add_argument("--cells", type=int, default=16, help="mask side (segmentation, detail2)")
    ap.add_argument("--binding", choices=["tensor", "aipp"], required=True,
                    help="tensor: CPU-prepared interleaved input; aipp: (image, block) pairs")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name", required=True)
    args = ap.parse_args()
    if args.kind == "attribute":
        shape, nodes, inits, outs, expect = attribute(args.batch)
    elif args.kind == "segmentation":
        shape, nodes, inits, outs, expect = segmentation(args.side, args.cells)
    elif args.kind == "detail":
        shape, nodes, inits, outs, expect = detail()
    else:
        shape, nodes, inits, outs, expect = detail2(args.batch, args.side, args.side, args.cells)
    graph = helper.make_graph(nodes, "tarvik_probe_" + args.kind,
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outs], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    os.makedirs(args.out_dir, exist_ok=True)
    base = os.path.join(args.out_dir, args.name)
    onnx.save(model, base + ".onnx")
    rng = np.random.default_rng(11)
    x = rng.uniform(-1.0, 2.0, size=shape).astype(np.float32)
    x.astype("<f4").tofile(base + ".ref_in.bin")
    np.concatenate([e.astype(np.float32).ravel() for e in expect(x)]).astype("<f4").tofile(base + ".ref_out.bin")
    with open(base + ".onnx", "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    n, c, h, w = shape
    lines = ["tarvik-omc 1", "backend onnx", "network %s.onnx" % args.name, "sha256 " + digest,
             "input %s nhwc %d %d %d %d" % (args.binding, n, c, h, w), "network_layout nchw"]
    lines += ["output " + name for name, _ in outs]
    lines += ["reference_input %s.ref_in.bin" % args.name, "reference_output %s.ref_out.bin" % args.name,
              "reference_tolerance 0.0005"]
    with open(base + ".omc", "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
