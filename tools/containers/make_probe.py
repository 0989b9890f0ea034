#!/usr/bin/python3
"""Probe networks: small ONNX networks with a registered model's exact input and output shapes whose
outputs are known functions of the input, for end-to-end tests through the real runtime.

  channel_mean  input [N,C,H,W] -> output [N,K,1,1]: output k is the mean of input channel
                --channels[k] (a full-size convolution), e.g. a face/non-face score that is the
                mean brightness of one channel. With --fixed-batch the output is reshaped to the
                literal shape [N,K,1,1], so the network runs on exactly N images and no fewer;
                with --sum-batch the means are summed over the images the network runs on, so
                only a network run per image gives each image its own. With --places P the
                reference holds P images, one network run each (a network of one image, N = 1, in
                a container of batch P run per place).
  dot           input [N,C,H,W] -> output [N,W_OUT,1,1]: the soft-argmax position (x, y) of the
                brightest pixel of channel 0 (Flatten, scale by 1000, Softmax, MatMul with a
                coordinate ramp, MatMul with a selector into the output width); outputs 0 and 1
                are x and y in input pixels, the rest 0.

The expected output of a reference input is computed here with numpy, independently of the runtime.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto


def channel_mean(n, c, h, w, channels, fixed_batch=False, sum_batch=False):
    k = len(channels)
    weight = np.zeros((k, c, h, w), np.float32)
    for i, ch in enumerate(channels):
        weight[i, ch] = 1.0 / (h * w)
    out_shape = [n, k, 1, 1]
    inits = [numpy_helper.from_array(weight, "w")]
    if fixed_batch:
        # A constant reshape that names the batch: the graph runs on exactly n images.
        nodes = [helper.make_node("Conv", ["input", "w"], ["means"], kernel_shape=[h, w]),
                 helper.make_node("Reshape", ["means", "shape"], ["output"])]
        inits.append(numpy_helper.from_array(np.array(out_shape, np.int64), "shape"))
    elif sum_batch:
        # Summed over the batch: each image's own means where the network runs one image at a time.
        nodes = [helper.make_node("Conv", ["input", "w"], ["means"], kernel_shape=[h, w]),
                 helper.make_node("ReduceSum", ["means"], ["output"], axes=[0], keepdims=1)]
    else:
        nodes = [helper.make_node("Conv", ["input", "w"], ["output"], kernel_shape=[h, w])]

    def expect(x):
        return np.stack([x[:, ch].mean(axis=(1, 2)) for ch in channels], axis=1).reshape([x.shape[0], k, 1, 1])

    return nodes, inits, out_shape, expect


def dot(n, c, h, w, out_w):
    if n != 1:
        raise SystemExit("dot probe takes batch 1")
    ys, xs = np.meshgrid(np.arange(h, dtype=np.float32), np.arange(w, dtype=np.float32), indexing="ij")
    ramp = np.stack([xs.ravel(), ys.ravel()], axis=1).astype(np.float32)  # [H*W, 2]
    selector = np.zeros((2, out_w), np.float32)
    selector[0, 0] = 1.0
    selector[1, 1] = 1.0
    first = np.zeros((1, c, 1, 1), np.float32)
    first[0, 0] = 1.0
    nodes = [
        helper.make_node("Conv", ["input", "first"], ["plane"], kernel_shape=[1, 1]),
        helper.make_node("Flatten", ["plane"], ["flat"], axis=1),
        helper.make_node("Mul", ["flat", "sharp"], ["scaled"]),
        helper.make_node("Softmax", ["scaled"], ["weights"], axis=1),
        helper.make_node("MatMul", ["weights", "ramp"], ["xy"]),
        helper.make_node("MatMul", ["xy", "selector"], ["wide"]),
        helper.make_node("Reshape", ["wide", "shape"], ["output"]),
    ]
    inits = [numpy_helper.from_array(first, "first"),
             numpy_helper.from_array(np.array([1000.0], np.float32), "sharp"),
             numpy_helper.from_array(ramp, "ramp"), numpy_helper.from_array(selector, "selector"),
             numpy_helper.from_array(np.array([1, out_w, 1, 1], np.int64), "shape")]
    out_shape = [1, out_w, 1, 1]

    def expect(x):
        plane = x[0, 0].ravel().astype(np.float64) * 1000.0
        p = np.exp(plane - plane.max())
        p /= p.sum()
        xy = p @ ramp.astype(np.float64)
        out = np.zeros(out_shape, np.float32)
        out[0, 0, 0, 0] = xy[0]
        out[0, 1, 0, 0] = xy[1]
        return out

    return nodes, inits, out_shape, expect


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=["channel_mean", "dot"])
    ap.add_argument("--shape", type=int, nargs=4, metavar=("N", "C", "H", "W"), required=True)
    ap.add_argument("--channels", type=int, nargs="+", default=[0])
    ap.add_argument("--out-width", type=int, default=2)
    ap.add_argument("--fixed-batch", action="store_true", help="channel_mean: a graph that runs on N images only")
    ap.add_argument("--sum-batch", action="store_true", help="channel_mean: the means summed over the batch")
    ap.add_argument("--places", type=int, default=0,
                    help="channel_mean: the reference's images, each run alone (default N, one run)")
    ap.add_argument("--onnx", required=True, help="network file to write")
    ap.add_argument("--reference-input", required=True, help="float32 file to write (NCHW)")
    ap.add_argument("--reference-output", required=True, help="float32 file to write")
    args = ap.parse_args()
    n, c, h, w = args.shape
    if args.places > 0 and (args.kind != "channel_mean" or n != 1):
        raise SystemExit("--places takes a channel_mean network of batch 1")
    if args.kind == "channel_mean":
        nodes, inits, out_shape, expect = channel_mean(n, c, h, w, args.channels, args.fixed_batch, args.sum_batch)
    else:
        nodes, inits, out_shape, expect = dot(n, c, h, w, args.out_width)
    graph = helper.make_graph(nodes, "tarvik_probe_" + args.kind,
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [n, c, h, w])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, out_shape)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, args.onnx)
    rng = np.random.default_rng(7)
    places = args.places if args.places > 0 else n
    x = rng.uniform(0.0, 1.0, size=(places, c, h, w)).astype(np.float32)
    if args.kind == "dot":
        x[0, 0, h // 3, w // 4] = 3.0
    x.astype("<f4").tofile(args.reference_input)
    expect(x).astype("<f4").tofile(args.reference_output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
