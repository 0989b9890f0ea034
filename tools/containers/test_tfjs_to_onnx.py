#!/usr/bin/python3
"""The TensorFlow.js graph converter on small graph models written here: each converted graph, run by
OpenCV, against the same operators computed directly with numpy in TensorFlow's layout."""
import json
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tfjs_to_onnx  # noqa: E402

try:
    import cv2
except ImportError:  # pragma: no cover
    cv2 = None


def attr_s(text):
    import base64
    return {"s": base64.b64encode(text.encode()).decode()}


def attr_i(values):
    return {"list": {"i": [str(v) for v in values]}}


class GraphWriter:
    """A graph model on disk: nodes, constants in one shard, optionally quantised."""

    def __init__(self):
        self.nodes = []
        self.weights = []
        self.data = b""

    def const(self, name, array, quant=None):
        array = np.asarray(array)
        spec = {"name": name, "shape": list(array.shape),
                "dtype": "int32" if array.dtype.kind in "iu" else "float32"}
        if quant == "uint8":
            lo, hi = float(array.min()), float(array.max())
            scale = (hi - lo) / 255 or 1.0
            q = np.round((array - lo) / scale).astype(np.uint8)
            spec["quantization"] = {"dtype": "uint8", "scale": scale, "min": lo}
            self.data += q.tobytes()
        elif quant == "float16":
            spec["quantization"] = {"dtype": "float16"}
            self.data += array.astype("<f2").tobytes()
        else:
            self.data += array.astype("<i4" if spec["dtype"] == "int32" else "<f4").tobytes()
        self.weights.append(spec)
        self.nodes.append({"name": name, "op": "Const", "attr": {}})
        return name

    def node(self, name, op, inputs, **attr):
        self.nodes.append({"name": name, "op": op, "input": list(inputs), "attr": attr})
        return name

    def placeholder(self, name, shape):
        self.nodes.append({"name": name, "op": "Placeholder",
                           "attr": {"shape": {"shape": {"dim": [{"size": str(d)} for d in shape]}}}})
        return name

    def save(self, folder, outputs, shard="w.bin"):
        with open(os.path.join(folder, shard), "wb") as f:
            f.write(self.data)
        model = {"format": "graph-model", "modelTopology": {"node": self.nodes},
                 "weightsManifest": [{"paths": [shard], "weights": self.weights}],
                 "signature": {"outputs": {o: {"name": o + ":0"} for o in outputs}}}
        path = os.path.join(folder, "model.json")
        with open(path, "w") as f:
            json.dump(model, f)
        return path


# ---- numpy twins of the TensorFlow operators (NHWC)


def np_conv(x, w, stride, padding, depthwise=False):
    n, h, wd, c = x.shape
    kh, kw = w.shape[:2]
    if padding == "SAME":
        t, b = tfjs_to_onnx.same_pads(h, kh, stride, 1)
        l, r = tfjs_to_onnx.same_pads(wd, kw, stride, 1)
        x = np.pad(x, ((0, 0), (t, b), (l, r), (0, 0)))
    oh = (x.shape[1] - kh) // stride + 1
    ow = (x.shape[2] - kw) // stride + 1
    cols = np.stack([x[:, i:i + stride * oh:stride, j:j + stride * ow:stride, :] for i in range(kh) for j in range(kw)],
                    axis=3)  # n, oh, ow, kh*kw, c
    if depthwise:
        return np.einsum("nhwkc,kcm->nhwcm", cols, w.reshape(kh * kw, c, -1)).reshape(n, oh, ow, -1)
    return np.einsum("nhwkc,kco->nhwo", cols, w.reshape(kh * kw, c, -1))


def np_maxpool_same(x, k, s):
    n, h, wd, c = x.shape
    t, b = tfjs_to_onnx.same_pads(h, k, s, 1)
    l, r = tfjs_to_onnx.same_pads(wd, k, s, 1)
    x = np.pad(x, ((0, 0), (t, b), (l, r), (0, 0)), constant_values=-np.inf)
    oh = (x.shape[1] - k) // s + 1
    ow = (x.shape[2] - k) // s + 1
    return np.max(np.stack([x[:, i:i + s * oh:s, j:j + s * ow:s, :] for i in range(k) for j in range(k)]), axis=0)


def run(model, x):
    return tfjs_to_onnx.run_opencv(model, x)


@unittest.skipIf(cv2 is None, "OpenCV's python module is not installed")
class ConverterTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.rng = np.random.default_rng(7)

    def tearDown(self):
        self.tmp.cleanup()

    def rand(self, *shape):
        return self.rng.standard_normal(shape).astype(np.float32)

    def test_nhwc_network_matches_numpy_and_runs_nchw_inside(self):
        g = GraphWriter()
        x = g.placeholder("x", [-1, 9, 10, 3])
        w1, b1 = self.rand(3, 3, 3, 4), self.rand(4)
        dw = self.rand(3, 3, 4, 2)
        alpha = self.rand(8) * 0.1
        g.const("w1", w1, quant="float16")
        g.const("b1", b1)
        g.const("dw", dw, quant="uint8")
        g.const("alpha", alpha)
        g.const("axis", np.array(3, np.int32))
        g.const("axes", np.array([1, 2], np.int32))
        g.const("fc", self.rand(12, 5))
        g.const("fcb", self.rand(5))
        c1 = g.node("c1", "_FusedConv2D", [x, "w1", "b1"], padding=attr_s("SAME"), strides=attr_i([1, 2, 2, 1]),
                    fused_ops={"list": {"s": [attr_s("BiasAdd")["s"], attr_s("Relu6")["s"]]}}, num_args={"i": "1"})
        d = g.node("d", "DepthwiseConv2dNative", [c1, "dw"], padding=attr_s("VALID"), strides=attr_i([1, 1, 1, 1]))
        p = g.node("p", "Prelu", [d, "alpha"])
        m = g.node("m", "MaxPool", [c1], padding=attr_s("SAME"), ksize=attr_i([1, 3, 3, 1]),
                   strides=attr_i([1, 1, 1, 1]))
        # The pooled branch cropped to the depthwise output's size by a VALID 3 x 3 pool.
        m2 = g.node("m2", "MaxPool", [m], padding=attr_s("VALID"), ksize=attr_i([1, 3, 3, 1]),
                    strides=attr_i([1, 1, 1, 1]))
        cat = g.node("cat", "ConcatV2", [p, m2, "axis"])
        mean = g.node("mean", "Mean", [cat, "axes"], keep_dims={"b": False})
        g.node("sq", "Mul", [mean, mean])
        g.node("out", "_FusedMatMul", ["sq", "fc", "fcb"], fused_ops={"list": {"s": [attr_s("BiasAdd")["s"]]}},
               num_args={"i": "1"})
        g.node("sig", "Sigmoid", [cat])
        path = g.save(self.dir, ["out", "sig"])
        model, name, shape, names, shapes = tfjs_to_onnx.convert(path)
        self.assertEqual(shape, [1, 9, 10, 3])
        self.assertEqual(shapes, [[1, 5], [1, 3, 3, 12]])
        xin = self.rand(1, 9, 10, 3)
        got = run(model, xin)

        # numpy in TensorFlow's layout, with the weights as the shards hold them
        w1q = w1.astype(np.float16).astype(np.float32)
        lo, hi = float(dw.min()), float(dw.max())
        scale = (hi - lo) / 255
        dwq = (np.round((dw - lo) / scale) * scale + lo).astype(np.float32)
        y = np.clip(np_conv(xin, w1q, 2, "SAME") + b1, 0, 6)
        dd = np_conv(y, dwq, 1, "VALID", depthwise=True)
        pp = np.where(dd < 0, dd * alpha, dd)
        mm = np_maxpool_same(y, 3, 1)
        mm2 = np.max(np.stack([mm[:, i:i + 3, j:j + 3, :] for i in range(3) for j in range(3)]), axis=0)
        cc = np.concatenate([pp, mm2], axis=3)
        mean_ = cc.mean(axis=(1, 2))
        want_out = (mean_ * mean_) @ g_const(g, "fc") + g_const(g, "fcb")
        want_sig = 1 / (1 + np.exp(-cc))
        np.testing.assert_allclose(got[0].reshape(1, 5), want_out, atol=1e-4)
        np.testing.assert_allclose(got[1].reshape(want_sig.shape), want_sig, atol=1e-5)
        # Between the input and the outputs the graph works in NCHW: one transpose after the input
        # and one in front of the 4-D output.
        ops = [n.op_type for n in model.graph.node]
        self.assertEqual(ops.count("Transpose"), 2)

    def test_onnx_tf_style_nchw_graph_loses_its_transposes_and_pads(self):
        # onnx-tf writes NCHW networks as Pad (NCHW) -> Transpose -> NHWC Conv -> Transpose.
        g = GraphWriter()
        x = g.placeholder("x", [1, 3, 8, 8])
        w = self.rand(3, 3, 3, 6)
        g.const("pads", np.array([[0, 0], [0, 0], [1, 1], [1, 1]], np.int32))
        g.const("to_nhwc", np.array([0, 2, 3, 1], np.int32))
        g.const("to_nchw", np.array([0, 3, 1, 2], np.int32))
        g.const("w", w)
        g.const("bias", self.rand(6))
        g.const("sizes", np.array([6, 16], np.int32))
        g.const("dim", np.array(1, np.int32))
        g.const("shape", np.array([1, 4, -1], np.int32))
        p = g.node("p", "Pad", [x, "pads"])
        t = g.node("t", "Transpose", [p, "to_nhwc"])
        c = g.node("c", "Conv2D", [t, "w"], padding=attr_s("VALID"), strides=attr_i([1, 2, 2, 1]),
                   data_format=attr_s("NHWC"))
        a = g.node("a", "Add", [c, "bias"])
        r = g.node("r", "ResizeBilinear", [a, "sizes"], half_pixel_centers={"b": True})
        back = g.node("back", "Transpose", [r, "to_nchw"])
        lr = g.node("lr", "LeakyRelu", [back], alpha={"f": 0.1})
        g.const("split_sizes", np.array([4, 2], np.int32))
        s = g.node("s", "SplitV", [lr, "split_sizes", "dim"], num_split={"i": "2"})
        g.node("first", "Reshape", [s, "shape"])
        g.node("second", "Sigmoid", [s + ":1"])
        path = g.save(self.dir, ["first", "second"])
        model, _, shape, _, shapes = tfjs_to_onnx.convert(path)
        self.assertEqual(shapes, [[1, 4, 96], [1, 2, 6, 16]])
        ops = [n.op_type for n in model.graph.node]
        self.assertNotIn("Transpose", ops)
        self.assertNotIn("Pad", ops)  # the zero padding became the convolution's

        xin = self.rand(1, 3, 8, 8)
        got = run(model, xin)
        conv = np_conv(np.pad(xin, ((0, 0), (0, 0), (1, 1), (1, 1))).transpose(0, 2, 3, 1), w, 2, "VALID")
        conv = conv + g_const(g, "bias")
        up = cv2.resize(conv[0], (16, 6), interpolation=cv2.INTER_LINEAR)  # half-pixel centres
        z = up.transpose(2, 0, 1)[None]
        z = np.where(z < 0, 0.1 * z, z)
        np.testing.assert_allclose(got[0].reshape(1, 4, 96), z[:, :4].reshape(1, 4, 96), atol=1e-4)
        np.testing.assert_allclose(got[1].reshape(1, 2, 6, 16), 1 / (1 + np.exp(-z[:, 4:])), atol=1e-5)

    def test_nchw_input_option_feeds_planes(self):
        g = GraphWriter()
        x = g.placeholder("x", [-1, 5, 5, 2])
        w = self.rand(1, 1, 2, 3)
        g.const("w", w)
        g.node("c", "Conv2D", [x, "w"], padding=attr_s("VALID"), strides=attr_i([1, 1, 1, 1]))
        path = g.save(self.dir, ["c"])
        model, _, shape, _, _ = tfjs_to_onnx.convert(path, input_layout="nchw")
        self.assertEqual(shape, [1, 2, 5, 5])
        xin = self.rand(1, 2, 5, 5)
        got = run(model, xin)
        want = np_conv(xin.transpose(0, 2, 3, 1), w, 1, "VALID")
        np.testing.assert_allclose(got[0].reshape(want.shape), want, atol=1e-5)

    def test_bad_models_are_refused_with_their_reason(self):
        cases = []
        g = GraphWriter()
        g.placeholder("x", [1, 4])
        g.node("y", "Erf", ["x"])
        cases.append((g, ["y"], "operator Erf"))
        g = GraphWriter()
        g.placeholder("x", [1, 4])
        g.node("y", "Relu", ["missing"])
        cases.append((g, ["y"], "not in the graph"))
        g = GraphWriter()
        g.placeholder("x", [1, 4])
        g.const("w", np.ones((4, 2), np.float32))
        g.node("y", "MatMul", ["x", "w"])
        g.data = g.data[:-4]  # the shard ends one value early
        cases.append((g, ["y"], "shards end"))
        g = GraphWriter()
        g.placeholder("x", [1, 4])
        g.node("y", "Relu", ["x"])
        cases.append((g, ["z"], "not computed"))
        for k, (g, outs, text) in enumerate(cases):
            with self.subTest(text):
                folder = os.path.join(self.dir, str(k))
                os.makedirs(folder)
                path = g.save(folder, outs)
                with self.assertRaises(tfjs_to_onnx.ConvertError) as e:
                    tfjs_to_onnx.convert(path)
                self.assertIn(text, str(e.exception))

    def test_shard_outside_the_model_folder_is_refused(self):
        g = GraphWriter()
        g.placeholder("x", [1, 4])
        g.node("y", "Relu", ["x"])
        inner = os.path.join(self.dir, "model")
        os.makedirs(inner)
        path = g.save(inner, ["y"])
        with open(path) as f:
            m = json.load(f)
        m["weightsManifest"][0]["paths"] = ["../w.bin"]
        with open(os.path.join(self.dir, "w.bin"), "wb"):
            pass
        with open(path, "w") as f:
            json.dump(m, f)
        with self.assertRaises(tfjs_to_onnx.ConvertError) as e:
            tfjs_to_onnx.convert(path)
        self.assertIn("outside", str(e.exception))


def g_const(g, name):
    """A float32 constant as written to the shard (unquantised)."""
    at = 0
    for spec in g.weights:
        count = int(np.prod(spec["shape"])) if spec["shape"] else 1
        width = 1 if spec.get("quantization", {}).get("dtype") == "uint8" else (
            2 if spec.get("quantization") else 4)
        if spec["name"] == name:
            return np.frombuffer(g.data, "<f4", count, at).reshape(spec["shape"])
        at += width * count
    raise KeyError(name)


if __name__ == "__main__":
    unittest.main()
