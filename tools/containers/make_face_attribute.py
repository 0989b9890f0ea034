#!/usr/bin/python3
"""Packages face-api's age/gender and expression networks (@vladmandic/face-api, MIT) as the
attribute model: five faces of 128 x 128, five outputs per face (age 5, gender 2, race 3,
expression 4, eyes 2).

The networks come as TensorFlow.js weight manifests (uint8-quantised); their architecture is
written here after the package's MIT source (TinyXception with two main blocks and two fully
connected heads for age and gender; four dense blocks and one fully connected head for the seven
expressions), in ONNX for OpenCV's DNN module.

The attribute engine hands over square face crops (the box 10 % wider on every side), channels B,
G, R carrying p / 255 (its half-precision factor 0x1C04), interleaved. The container's network:

  input adapter   128 -> 112 (bilinear, pixel centres), R, G, B, (p - mean) / 255 with face-api's
                  means 122.782, 117.001, 104.298;
  both networks   on the same input;
  output adapter  age: the regressed age a becomes five class scores exp(-|a - c| / 10) for the
                  engine's class ages c = 6, 24, 43, 58, 83 (the engine takes the largest, i.e. the
                  class age nearest to a);
                  gender: the two softmax probabilities as (male, female); the engine reads value
                  0 as its gender 1 and value 1 as its gender 0, so gender 1 = male, gender 0 =
                  female;
                  expression: face-api's seven probabilities (neutral, happy, sad, angry, fearful,
                  disgusted, surprised) summed into four, stored as (happy, neutral, surprised,
                  sad + angry + fearful + disgusted); through the engine's mapping its
                  expression 0 = neutral, 1 = happy, 2 = surprised, 3 = negative;
                  race and eyes: zeros, which the networks cannot say.

The reference is face-api's own code in TensorFlow.js under node (faceapi_reference.js) on the
input adapter's numpy twin, followed by the output adapter's numpy twin.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_container import interp_matrix, write_container  # noqa: E402

BATCH, CROP, SIDE = 5, 128, 112
MEAN_RGB = [122.782, 117.001, 104.298]
VAR = float(np.frombuffer(np.uint16(0x1C04).tobytes(), np.float16)[0])
AGES = [6.0, 24.0, 43.0, 58.0, 83.0]
# Expression folding: output value k sums face-api classes FOLD[k].
FOLD = [[1], [0], [6], [2, 3, 4, 5]]


def load_weights(model_dir, name):
    manifest = json.load(open(os.path.join(model_dir, name + "-weights_manifest.json")))
    weights = {}
    for group in manifest:
        data = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
        at = 0
        for w in group["weights"]:
            count = int(np.prod(w["shape"])) if w["shape"] else 1
            q = w.get("quantization")
            if q:
                if q["dtype"] != "uint8":
                    raise SystemExit("%s: %s quantisation is not supported" % (w["name"], q["dtype"]))
                raw = np.frombuffer(data, np.uint8, count, at)
                at += count
                value = raw.astype(np.float32) * np.float32(q["scale"]) + np.float32(q["min"])
            else:
                if w["dtype"] != "float32":
                    raise SystemExit("%s: %s weights are not supported" % (w["name"], w["dtype"]))
                value = np.frombuffer(data, "<f4", count, at)
                at += 4 * count
            weights[w["name"]] = value.reshape(w["shape"])
        if at != len(data):
            raise SystemExit("%s: the weights use %d of %d bytes" % (name, at, len(data)))
    return weights


class Builder:
    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, hint):
        self.n += 1
        return "%s_%d" % (hint, self.n)

    def const(self, a, hint="c"):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(a, dtype=a.dtype), n))
        return n

    def op(self, kind, inputs, hint=None, out=None, **attrs):
        out = out or self.name(hint or kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    @staticmethod
    def same(size, k, s):
        out = (size + s - 1) // s
        total = max((out - 1) * s + k - size, 0)
        return total // 2, total - total // 2, out

    def conv(self, x, size, filters, bias, stride):
        """TensorFlow 'same' convolution; filters [kh, kw, in, out]."""
        k = filters.shape[0]
        b0, b1, out = self.same(size, k, stride)
        w = self.const(filters.transpose(3, 2, 0, 1).astype(np.float32), "w")
        inputs = [x, w] + ([self.const(bias.astype(np.float32), "b")] if bias is not None else [])
        return self.op("Conv", inputs, "conv", kernel_shape=[k, k], strides=[stride, stride], pads=[b0, b0, b1, b1]), out

    def separable(self, x, size, p, stride):
        dw = p["depthwise_filter"]  # [kh, kw, c, 1]
        k, c = dw.shape[0], dw.shape[2]
        b0, b1, out = self.same(size, k, stride)
        w = self.const(dw.transpose(2, 3, 0, 1).astype(np.float32), "dw")
        y = self.op("Conv", [x, w], "dwconv", kernel_shape=[k, k], strides=[stride, stride], pads=[b0, b0, b1, b1],
                    group=c)
        pw = p["pointwise_filter"]  # [1, 1, c, out]
        y = self.op("Conv", [y, self.const(pw.transpose(3, 2, 0, 1).astype(np.float32), "pw"),
                             self.const(p["bias"].astype(np.float32), "b")], "pwconv", kernel_shape=[1, 1])
        return y, out

    def relu(self, x):
        return self.op("Relu", [x])

    def add(self, a, b):
        return self.op("Add", [a, b])

    def maxpool_same(self, x, size):
        b0, b1, out = self.same(size, 3, 2)
        return self.op("MaxPool", [x], "pool", kernel_shape=[3, 3], strides=[2, 2], pads=[b0, b0, b1, b1]), out

    def fc(self, x, weights, bias):
        """x [N, C, 1, 1]; weights [C, O] -> [N, O, 1, 1]."""
        w = self.const(weights.T.reshape(weights.shape[1], weights.shape[0], 1, 1).astype(np.float32), "fc")
        return self.op("Conv", [x, w, self.const(bias.astype(np.float32), "b")], "fc", kernel_shape=[1, 1])


def params(weights, prefix):
    return {k[len(prefix):]: v for k, v in weights.items() if k.startswith(prefix)}


def age_gender(b, x, w):
    def reduction(x, size, p, activate=True):
        out = b.relu(x) if activate else x
        out, s = b.separable(out, size, params(p, "separable_conv0/"), 1)
        out, s = b.separable(b.relu(out), s, params(p, "separable_conv1/"), 1)
        out, s2 = b.maxpool_same(out, s)
        exp, _ = b.conv(x, size, p["expansion_conv/filters"], p["expansion_conv/bias"], 2)
        return b.add(out, exp), s2

    def main(x, size, p):
        out, _ = b.separable(b.relu(x), size, params(p, "separable_conv0/"), 1)
        out, _ = b.separable(b.relu(out), size, params(p, "separable_conv1/"), 1)
        out, _ = b.separable(b.relu(out), size, params(p, "separable_conv2/"), 1)
        return b.add(out, x)

    out, s = b.conv(x, SIDE, w["entry_flow/conv_in/filters"], w["entry_flow/conv_in/bias"], 2)
    out = b.relu(out)
    out, s = reduction(out, s, params(w, "entry_flow/reduction_block_0/"), False)
    out, s = reduction(out, s, params(w, "entry_flow/reduction_block_1/"))
    for i in range(2):
        out = main(out, s, params(w, "middle_flow/main_block_%d/" % i))
    out, s = reduction(out, s, params(w, "exit_flow/reduction_block/"))
    out, s = b.separable(out, s, params(w, "exit_flow/separable_conv/"), 1)
    out = b.relu(out)
    pooled = b.op("AveragePool", [out], "gap", kernel_shape=[7, 7], strides=[2, 2])
    age = b.fc(pooled, w["fc/age/weights"], w["fc/age/bias"])
    gender = b.op("Softmax", [b.fc(pooled, w["fc/gender/weights"], w["fc/gender/bias"])], "gender_p", axis=1)
    return age, gender


def expression(b, x, w):
    def dense4(x, size, p, first=False):
        if first:
            o1, s = b.conv(x, size, p["conv0/filters"], p["conv0/bias"], 2)
        else:
            o1, s = b.separable(x, size, params(p, "conv0/"), 2)
        o1 = b.relu(o1)
        o2, _ = b.separable(o1, s, params(p, "conv1/"), 1)
        o3, _ = b.separable(b.relu(b.add(o1, o2)), s, params(p, "conv2/"), 1)
        o4, _ = b.separable(b.relu(b.add(o1, b.add(o2, o3))), s, params(p, "conv3/"), 1)
        return b.relu(b.add(o1, b.add(o2, b.add(o3, o4)))), s

    out, s = dense4(x, SIDE, params(w, "dense0/"), True)
    for i in range(1, 4):
        out, s = dense4(out, s, params(w, "dense%d/" % i))
    pooled = b.op("AveragePool", [out], "gap", kernel_shape=[7, 7], strides=[2, 2])
    return b.op("Softmax", [b.fc(pooled, w["fc/weights"], w["fc/bias"])], "expr_p", axis=1)


def input_numpy(engine_in):
    """engine_in [N, 128, 128, 3] (B, G, R as p / 255) -> face-api input [N, 112, 112, 3] (R, G, B, 0..255)."""
    m = interp_matrix(CROP, SIDE)
    out = np.zeros((engine_in.shape[0], SIDE, SIDE, 3), np.float64)
    for i, img in enumerate(engine_in.astype(np.float64)):
        for j, k in enumerate((2, 1, 0)):
            out[i, :, :, j] = m @ (img[:, :, k] / VAR) @ m.T
    return out.astype(np.float32)


def output_numpy(ref):
    """ref [N, 10] (age, 2 gender, 7 expression) -> the five registered outputs."""
    n = ref.shape[0]
    age = np.exp(-np.abs(ref[:, :1].astype(np.float64) - np.array(AGES)) / 10.0)
    gender = ref[:, 1:3]
    expr = np.stack([ref[:, 3:][:, f].sum(1) for f in FOLD], axis=1)
    return [age.astype(np.float32), gender.astype(np.float32), np.zeros((n, 3), np.float32), expr.astype(np.float32),
            np.zeros((n, 2), np.float32)]


def build(model_dir):
    b = Builder()
    # Input adapter, NHWC in: to NCHW, resize to 112, then (p - mean) / 255 in R, G, B order.
    x = b.op("Transpose", ["tarvik_input"], "nchw", perm=[0, 3, 1, 2])
    x = b.op("Resize", [x, b.const(np.zeros(0, np.float32), "roi"),
                        b.const(np.array([1, 1, SIDE / CROP, SIDE / CROP], np.float32), "scales")], "resized",
             mode="linear", coordinate_transformation_mode="half_pixel")
    w = np.zeros((3, 3, 1, 1), np.float32)
    for j, k in enumerate((2, 1, 0)):
        w[j, k] = 1.0 / VAR / 255.0
    bias = np.array([-m / 255.0 for m in MEAN_RGB], np.float32)
    x = b.op("Conv", [x, b.const(w, "adapt_w"), b.const(bias, "adapt_b")], "normalised", kernel_shape=[1, 1])

    age, gender = age_gender(b, x, load_weights(model_dir, "age_gender_model"))
    expr = expression(b, x, load_weights(model_dir, "face_expression_model"))
    # Output adapter.
    # a - c for the five class ages as one 1 x 1 convolution (OpenCV fuses a broadcast Sub into the
    # convolution before it and refuses the channel count).
    spread = b.op("Conv", [age, b.const(np.ones((5, 1, 1, 1), np.float32), "ones"),
                           b.const(-np.array(AGES, np.float32), "ages")], "spread", kernel_shape=[1, 1])
    dist = b.op("Abs", [spread])
    b.op("Exp", [b.op("Mul", [dist, b.const(np.array(-0.1, np.float32), "tenth")])], out="age")
    b.op("Identity", [gender], out="gender")
    fold = np.zeros((4, 7, 1, 1), np.float32)
    for k, f in enumerate(FOLD):
        fold[k, f] = 1.0
    b.op("Conv", [expr, b.const(fold, "fold")], out="expression", kernel_shape=[1, 1])
    zero3 = b.const(np.zeros((3, 2, 1, 1), np.float32), "zero3")
    zero2 = b.const(np.zeros((2, 2, 1, 1), np.float32), "zero2")
    b.op("Conv", [gender, zero3], out="race", kernel_shape=[1, 1])
    b.op("Conv", [gender, zero2], out="eyes", kernel_shape=[1, 1])

    outs = [("age", 5), ("gender", 2), ("race", 3), ("expression", 4), ("eyes", 2)]
    graph = helper.make_graph(b.nodes, "face_attribute",
                              [helper.make_tensor_value_info("tarvik_input", TensorProto.FLOAT, [BATCH, CROP, CROP, 3])],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, [BATCH, c, 1, 1]) for n, c in outs],
                              b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="tarvik")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model, [n for n, _ in outs]


def reference_faces(path):
    """Five engine inputs: crops of a face photograph (or smooth noise), B, G, R as p / 255."""
    try:
        import cv2
        img = cv2.imread(path, cv2.IMREAD_COLOR)
    except ImportError:
        img = None
    rng = np.random.default_rng(20261223)
    crops = []
    for i in range(BATCH):
        if img is not None:
            # The face of messi5.jpg with a few shifts and scales, and two mirrored.
            l, t, side = 219 + 2 * i, 94 - i, 44 + 3 * i
            c = cv2.resize(img[t:t + side, l:l + side], (CROP, CROP), interpolation=cv2.INTER_LINEAR)
            if i % 2:
                c = c[:, ::-1]
        else:
            c = np.kron(rng.uniform(0, 255, size=(16, 16, 3)), np.ones((8, 8, 1)))
        crops.append(c.astype(np.float64) * VAR)
    return np.stack(crops).astype(np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--face-api", required=True, help="the unpacked @vladmandic/face-api package")
    ap.add_argument("--node-modules", required=True, help="node_modules holding @tensorflow/tfjs")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name", default="face_attribute")
    ap.add_argument("--image", default="/usr/share/doc/opencv-doc/examples/data/messi5.jpg")
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    model, outputs = build(os.path.join(args.face_api, "model"))
    os.makedirs(args.out_dir, exist_ok=True)
    net_file = args.name + ".onnx"
    onnx.save(model, os.path.join(args.out_dir, net_file))

    engine_in = reference_faces(args.image)
    with tempfile.TemporaryDirectory() as tmp:
        inp, out = os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")
        input_numpy(engine_in).astype("<f4").tofile(inp)
        subprocess.run(["node", os.path.join(here, "faceapi_reference.js"), args.node_modules, args.face_api, inp, out,
                        str(BATCH)], check=True, stderr=subprocess.DEVNULL)
        ref = np.fromfile(out, "<f4").reshape(BATCH, 10)
    ref_out = np.concatenate([o.ravel() for o in output_numpy(ref)])
    for binding in ("tensor", "aipp"):
        print(write_container(args.out_dir, args.name, net_file, binding, "nhwc", "nhwc", (BATCH, 3, CROP, CROP),
                              outputs, engine_in, ref_out, 1e-3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
