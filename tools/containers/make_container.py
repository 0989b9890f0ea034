#!/usr/bin/python3
"""Builds a Tarvik model container (".omc" manifest + network + reference files) from an ONNX network.

Run with Debian's interpreter (/usr/bin/python3), which sees Debian's python3-onnx, python3-numpy
and python3-opencv.

The input adapter maps what an engine hands over onto what the network was trained with:
engine channel k carries (p - mean[k]) * var[k] of pixel channel k (engine order, e.g. B, G, R);
network channel j takes p[order[j]] * scale + offset. The adapter is prepended to the graph as a
1x1 convolution (with transposes around it for NHWC networks), so the container's network takes the
engine's tensor directly.

The reference output is recorded by OpenCV's DNN module when the container is made (or supplied by
the caller for networks whose output is a known function of the input); the runtime refuses the
container when it no longer computes the same values.
"""
import argparse
import hashlib
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto


class GraphBuilder:
    """Nodes and initializers of an ONNX graph under construction, each value named by a hint and a
    running number."""

    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, hint):
        self.n += 1
        return "%s_%d" % (hint, self.n)

    def const(self, a, hint="c"):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(a), n))
        return n

    def op(self, kind, inputs, hint=None, out=None, outputs=1, **attrs):
        outs = [out] if out else [self.name(hint or kind.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs[0] if outputs == 1 else outs


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest()


def prepend_adapter(model, mean, var, order, scale, offset, nhwc):
    graph = model.graph
    if len(graph.input) < 1:
        raise SystemExit("network has no input")
    initializer_names = {i.name for i in graph.initializer}
    real_inputs = [i for i in graph.input if i.name not in initializer_names]
    if len(real_inputs) != 1:
        raise SystemExit("network must have exactly one input")
    original = real_inputs[0]
    old_name = original.name
    dims = [d.dim_value for d in original.type.tensor_type.shape.dim]
    channels = dims[3] if nhwc else dims[1]
    if channels != len(order):
        raise SystemExit("channel order names %d channels, network takes %d" % (len(order), channels))

    weight = np.zeros((channels, channels, 1, 1), np.float32)
    bias = np.zeros((channels,), np.float32)
    for j in range(channels):
        k = order[j]
        weight[j, k, 0, 0] = scale / var[k]
        bias[j] = scale * mean[k] + offset

    new_name = "tarvik_input"
    adapted = "tarvik_adapted"
    nodes = []
    conv_in = new_name
    if nhwc:
        nodes.append(helper.make_node("Transpose", [new_name], ["tarvik_nchw"], perm=[0, 3, 1, 2]))
        conv_in = "tarvik_nchw"
    conv_out = "tarvik_conv" if nhwc else adapted
    nodes.append(helper.make_node("Conv", [conv_in, "tarvik_adapter_w", "tarvik_adapter_b"], [conv_out],
                                  kernel_shape=[1, 1]))
    if nhwc:
        nodes.append(helper.make_node("Transpose", ["tarvik_conv"], [adapted], perm=[0, 2, 3, 1]))

    for node in graph.node:
        for i, name in enumerate(node.input):
            if name == old_name:
                node.input[i] = adapted
    for out in graph.output:
        if out.name == old_name:
            raise SystemExit("network input is also an output")
    graph.initializer.extend([numpy_helper.from_array(weight, "tarvik_adapter_w"),
                              numpy_helper.from_array(bias, "tarvik_adapter_b")])
    new_nodes = nodes + list(graph.node)
    del graph.node[:]
    graph.node.extend(new_nodes)
    new_input = helper.make_tensor_value_info(new_name, TensorProto.FLOAT, dims)
    graph.input.remove(original)
    graph.input.insert(0, new_input)
    onnx.checker.check_model(model)
    return model, dims


def write_container(out_dir, name, net_file, binding, input_layout, network_layout, shape, outputs, ref_in,
                    ref_out, tolerance, post=None, absent=(), per_place=False):
    """Writes the reference files and the manifest of a network file already in out_dir; returns the
    manifest path (name.omc, or name_aipp.omc for the dynamic pre-processing binding). The reference
    files are named after the network file. per_place: the network takes one face of the batch
    shape, and the runtime runs it once per face."""
    n, c, h, w = shape
    base = os.path.splitext(net_file)[0]
    ref_in_file = base + ".ref_in.bin"
    ref_out_file = base + ".ref_out.bin"
    np.asarray(ref_in, np.float32).astype("<f4").tofile(os.path.join(out_dir, ref_in_file))
    np.asarray(ref_out, np.float32).astype("<f4").tofile(os.path.join(out_dir, ref_out_file))
    lines = ["tarvik-omc 1", "backend onnx", "network " + net_file,
             "sha256 " + sha256_of(os.path.join(out_dir, net_file)),
             "input %s %s %d %d %d %d" % (binding, input_layout, n, c, h, w), "network_layout " + network_layout]
    lines += ["per_place"] if per_place else []
    lines += ["output " + o for o in outputs]
    # An output no public network gives: the runtime hands it back as not measured.
    lines += ["absent " + o for o in absent]
    if post:
        lines.append("post_stage detection_output")
        for item in post:
            key, _, value = item.partition("=")
            lines.append("post_%s %s" % (key, value.replace(",", " ")))
    lines += ["reference_input " + ref_in_file, "reference_output " + ref_out_file,
              "reference_tolerance %g" % tolerance]
    manifest = os.path.join(out_dir, name + ("_aipp" if binding == "aipp" else "") + ".omc")
    with open(manifest, "w") as f:
        f.write("\n".join(lines) + "\n")
    return manifest


def load_image(path):
    """The image at path as B, G, R (OpenCV's reader), or None where it or OpenCV is missing."""
    try:
        import cv2
    except ImportError:
        return None
    return cv2.imread(path, cv2.IMREAD_COLOR)


def interp_matrix(n_in, n_out):
    """Bilinear resampling from n_in to n_out samples at pixel centres (edges clamped), as a matrix:
    the numpy twin of an ONNX Resize (linear, half_pixel) along one axis."""
    m = np.zeros((n_out, n_in), np.float64)
    for o in range(n_out):
        src = min(max((o + 0.5) * n_in / n_out - 0.5, 0.0), n_in - 1)
        i0 = int(np.floor(src))
        i1 = min(i0 + 1, n_in - 1)
        m[o, i0] += 1 - (src - i0)
        m[o, i1] += src - i0
    return m


def record_reference_with_opencv(onnx_path, blob, outputs):
    import cv2
    net = cv2.dnn.readNetFromONNX(onnx_path)
    net.setInput(blob)
    fetched = net.forward(outputs)
    return [np.ascontiguousarray(f, dtype=np.float32) for f in fetched]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--onnx", required=True, help="source ONNX network")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name", required=True, help="base name of the container files")
    ap.add_argument("--binding", choices=["tensor", "aipp"], default="tensor")
    ap.add_argument("--input-layout", choices=["nhwc", "nchw"], required=True,
                    help="layout of the data the engine hands over")
    ap.add_argument("--network-layout", choices=["nhwc", "nchw"], required=True)
    ap.add_argument("--shape", type=int, nargs=4, metavar=("N", "C", "H", "W"), required=True)
    ap.add_argument("--outputs", nargs="+", required=True, help="network outputs to fetch, in order")
    ap.add_argument("--adapter", action="store_true", help="prepend the input adapter")
    ap.add_argument("--mean", type=float, nargs="+", default=[0, 0, 0])
    ap.add_argument("--var", type=float, nargs="+", default=[1, 1, 1])
    ap.add_argument("--order", type=int, nargs="+", default=[0, 1, 2],
                    help="engine channel feeding each network channel")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--offset", type=float, default=0.0)
    ap.add_argument("--post", nargs="*", default=[], help="post-stage manifest lines, KEY=VALUE...")
    ap.add_argument("--reference-range", type=float, nargs=2, default=[-128.0, 128.0])
    ap.add_argument("--reference-output", help="float32 file of the expected outputs (else OpenCV records it)")
    ap.add_argument("--reference-input", help="float32 file of the reference input (else random)")
    ap.add_argument("--tolerance", type=float, default=1e-3)
    ap.add_argument("--manifest-only", action="store_true",
                    help="reuse the network file already in out-dir (a second binding of one network)")
    args = ap.parse_args()

    os.makedirs(args.out_dir, exist_ok=True)
    net_file = args.name + ".onnx"
    net_path = os.path.join(args.out_dir, net_file)
    n, c, h, w = args.shape
    if not args.manifest_only:
        model = onnx.load(args.onnx)
        if args.adapter:
            model, _ = prepend_adapter(model, args.mean, args.var, args.order, args.scale, args.offset,
                                       args.network_layout == "nhwc")
        onnx.save(model, net_path)

    net_shape = (n, h, w, c) if args.network_layout == "nhwc" else (n, c, h, w)
    if args.reference_input:
        ref_in = np.fromfile(args.reference_input, dtype="<f4").reshape(net_shape)
    else:
        rng = np.random.default_rng(20261222)
        lo, hi = args.reference_range
        ref_in = rng.uniform(lo, hi, size=net_shape).astype(np.float32)
    if args.reference_output:
        ref_out = np.fromfile(args.reference_output, dtype="<f4")
    else:
        ref_out = np.concatenate([f.ravel() for f in record_reference_with_opencv(net_path, ref_in, args.outputs)])

    manifest = write_container(args.out_dir, args.name, net_file, args.binding, args.input_layout,
                               args.network_layout, (n, c, h, w), args.outputs, ref_in, ref_out, args.tolerance,
                               args.post)
    print(manifest)


if __name__ == "__main__":
    sys.exit(main())
