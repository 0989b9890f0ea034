#!/usr/bin/python3
"""Converts a TensorFlow.js graph model (model.json and its weight shards) to an ONNX graph (opset 11)
that OpenCV's DNN module runs.

Run with Debian's interpreter (/usr/bin/python3, which has python3-onnx and python3-numpy). The
model is read without TensorFlow: the graph's nodes come from model.json, the weights from the
shards as its manifest lists them (float32 and int32, or uint8/uint16/float16 quantised, decoded as
TensorFlow.js decodes them).

Every tensor keeps TensorFlow's layout (the network input too, NHWC for most networks). Operators
that work on NHWC data (convolutions, pooling, resizing) are written as Transpose -> NCHW operator ->
Transpose; a pass then moves transposes through element-wise operators, pads, concatenations,
splits and reductions until they meet and cancel, so a network converted to ONNX by onnx-tf (NCHW
with a transpose around every convolution, as NanoDet) and a native NHWC network both end up NCHW
between their first and last operators. Nodes whose inputs are all constant (shape arithmetic) are
evaluated here with numpy.

OpenCV 4.6 refuses a few ONNX forms; the converter writes them in the forms it accepts:
  Relu6(x)        = Relu(x) - Relu(x - 6)        (Clip with min/max inputs is refused)
  max(x, c)       = Relu(x - c) + c              (Max with a constant operand fails)
  min(x, c)       = c - Relu(c - x)
  Pad (zeros) before a convolution becomes the convolution's own padding.

Usable as a module: convert(model_json, batch, input_layout) returns (onnx ModelProto, input name,
input shape, output names, output shapes). As a command:
  tfjs_to_onnx.py MODEL.json OUT.onnx [--batch N] [--nchw-input] [--outputs NAME,...]
                  [--check NODE_MODULES [--low L --high H]]
--check runs the original network in TensorFlow.js under node (tfjs_reference.js) and the converted
one in OpenCV on the same random input and prints the largest difference per output; it fails
above --tolerance (default 1e-3).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

NP_DTYPES = {"float32": np.float32, "int32": np.int32, "bool": np.bool_}
TF_DTYPES = {"DT_FLOAT": np.float32, "DT_INT32": np.int32, "DT_INT64": np.int64, "DT_BOOL": np.bool_}


class ConvertError(Exception):
    pass


def fail(message):
    raise ConvertError(message)


# ---- reading the model


def load_weights(model_dir, manifest):
    """Weights by name, decoded as TensorFlow.js decodes them (quantised values widened to float32)."""
    weights = {}
    for group in manifest:
        data = b""
        for p in group["paths"]:
            full = os.path.normpath(os.path.join(model_dir, p))
            if os.path.dirname(full) != os.path.normpath(model_dir) and not full.startswith(
                    os.path.normpath(model_dir) + os.sep):
                fail("weight shard %s lies outside the model's folder" % p)
            with open(full, "rb") as f:
                data += f.read()
        at = 0
        for w in group["weights"]:
            shape = [int(d) for d in w["shape"]]
            count = int(np.prod(shape)) if shape else 1
            dtype = w["dtype"]
            q = w.get("quantization")
            if q:
                qd = q["dtype"]
                width = {"uint8": 1, "uint16": 2, "float16": 2}.get(qd)
                if width is None:
                    fail("%s: %s quantisation is not supported" % (w["name"], qd))
                if at + width * count > len(data):
                    fail("%s: the shards end before its values" % w["name"])
                if qd == "float16":
                    value = np.frombuffer(data, "<f2", count, at).astype(np.float32)
                else:
                    raw = np.frombuffer(data, "<u1" if qd == "uint8" else "<u2", count, at).astype(np.float64)
                    value = raw * float(q["scale"]) + float(q["min"])
                    value = np.round(value).astype(np.int32) if dtype == "int32" else value.astype(np.float32)
                at += width * count
            else:
                if dtype not in NP_DTYPES:
                    fail("%s: %s weights are not supported" % (w["name"], dtype))
                width = 1 if dtype == "bool" else 4
                if at + width * count > len(data):
                    fail("%s: the shards end before its values" % w["name"])
                value = np.frombuffer(data, {"float32": "<f4", "int32": "<i4", "bool": "u1"}[dtype], count, at)
                value = value.astype(NP_DTYPES[dtype])
                at += width * count
            weights[w["name"]] = value.reshape(shape)
        if at != len(data):
            fail("the weights use %d of the group's %d bytes" % (at, len(data)))
    return weights


def attr_list(node, key, default=None):
    a = node.get("attr", {}).get(key)
    if a is None:
        return default
    lst = a.get("list", {})
    if "i" in lst:
        return [int(v) for v in lst["i"]]
    if "f" in lst:
        return [float(v) for v in lst["f"]]
    if "s" in lst:
        import base64
        return [base64.b64decode(v).decode() for v in lst["s"]]
    return []


def attr_str(node, key, default=""):
    import base64
    a = node.get("attr", {}).get(key)
    return base64.b64decode(a["s"]).decode() if a and "s" in a else default


def attr_int(node, key, default=0):
    a = node.get("attr", {}).get(key)
    return int(a["i"]) if a and "i" in a else default


def attr_float(node, key, default=0.0):
    a = node.get("attr", {}).get(key)
    return float(a["f"]) if a and "f" in a else default


def attr_bool(node, key, default=False):
    a = node.get("attr", {}).get(key)
    return bool(a["b"]) if a and "b" in a else default


def natural_key(name):
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


# ---- the ONNX graph under construction


class Value:
    """A computed tensor: its ONNX name and its shape in TensorFlow's layout. Every value made during
    one conversion is listed in Value.shapes (the optimiser reads them)."""

    shapes = {}

    def __init__(self, name, shape):
        self.name = name
        self.shape = list(shape)
        Value.shapes[name] = self.shape


def same_pads(size, k, s, d):
    eff = (k - 1) * d + 1
    out = (size + s - 1) // s
    total = max((out - 1) * s + eff - size, 0)
    return total // 2, total - total // 2


def inverse(perm):
    return [int(i) for i in np.argsort(perm)]


TO_NCHW = [0, 3, 1, 2]
TO_NHWC = [0, 2, 3, 1]


class Converter:
    def __init__(self, model_json, batch=1):
        self.dir = os.path.dirname(os.path.abspath(model_json))
        with open(model_json) as f:
            self.model = json.load(f)
        if self.model.get("format") not in (None, "graph-model"):
            fail("%s is a %s, not a graph model" % (model_json, self.model.get("format")))
        topo = self.model.get("modelTopology", {})
        self.tf_nodes = topo.get("node", [])
        if not self.tf_nodes:
            fail("the model has no graph nodes")
        if topo.get("library", {}).get("function"):
            fail("graphs with functions (control flow) are not supported")
        self.weights = load_weights(self.dir, self.model.get("weightsManifest", []))
        self.batch = batch
        self.nodes = []
        self.inits = []
        self.counter = 0
        self.consts = {}   # TF tensor name -> numpy array
        self.values = {}   # TF tensor name -> Value
        self.inputs = []
        Value.shapes = {}

    # -- helpers
    def fresh(self, hint):
        self.counter += 1
        return "%s_%d" % (re.sub(r"[^A-Za-z0-9_]", "_", hint), self.counter)

    def init(self, array, hint="c"):
        name = self.fresh(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def emit(self, op, inputs, hint, outputs=1, **attrs):
        outs = [self.fresh(hint) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op, inputs, outs, **attrs))
        return outs if outputs > 1 else outs[0]

    def fval(self, c):
        """A constant as a float32 initializer name."""
        return self.init(np.asarray(c, np.float32), "k")

    def transpose(self, v, perm):
        shape = [v.shape[p] for p in perm]
        return Value(self.emit("Transpose", [v.name], "t", perm=list(perm)), shape)

    def reshape(self, v, shape):
        return Value(self.emit("Reshape", [v.name, self.init(np.array(shape, np.int64), "shape")], "reshape"), shape)

    # -- tensor names: "node", "node:0", "node:1"
    @staticmethod
    def key(ref):
        if ref.startswith("^"):
            return None
        name, _, idx = ref.partition(":")
        return name if idx in ("", "0") else "%s:%s" % (name, idx)

    def is_const(self, ref):
        return self.key(ref) in self.consts

    def const(self, ref):
        k = self.key(ref)
        if k not in self.consts:
            fail("%s must be a constant" % ref)
        return self.consts[k]

    def value(self, ref):
        k = self.key(ref)
        if k in self.values:
            return self.values[k]
        if k in self.consts:
            c = self.consts[k].astype(np.float32)
            v = Value(self.init(c, "const"), c.shape)
            self.values[k] = v
            return v
        fail("tensor %s has no producer" % ref)

    def set(self, node, v, index=0):
        self.values[node["name"] if index == 0 else "%s:%d" % (node["name"], index)] = v

    # -- conversion
    def run(self, input_shapes=None):
        order = self.toposort()
        for node in order:
            op = node["op"]
            ins = [i for i in node.get("input", []) if not i.startswith("^")]
            handler = getattr(self, "op_" + op, None)
            if op == "Const":
                if node["name"] in self.weights:
                    self.consts[node["name"]] = self.weights[node["name"]]
                else:
                    self.consts[node["name"]] = self.attr_tensor(node)
                continue
            if op == "Placeholder":
                shape = [int(d.get("size", -1)) for d in node["attr"]["shape"]["shape"].get("dim", [])]
                if input_shapes and node["name"] in input_shapes:
                    shape = list(input_shapes[node["name"]])
                if shape and shape[0] == -1:
                    shape[0] = self.batch
                if any(d < 0 for d in shape):
                    fail("input %s has an unknown size %s" % (node["name"], shape))
                v = Value(re.sub(r"[^A-Za-z0-9_]", "_", node["name"]), shape)
                self.inputs.append(v)
                self.values[node["name"]] = v
                continue
            if ins and all(self.is_const(i) for i in ins) and op in FOLD:
                out = FOLD[op](self, node, [self.const(i) for i in ins])
                if isinstance(out, tuple):
                    for k, o in enumerate(out):
                        self.consts[node["name"] if k == 0 else "%s:%d" % (node["name"], k)] = np.asarray(o)
                else:
                    self.consts[node["name"]] = np.asarray(out)
                continue
            if handler is None:
                fail("operator %s (%s) is not supported" % (op, node["name"]))
            handler(node, ins)

    def attr_tensor(self, node):
        t = node.get("attr", {}).get("value", {}).get("tensor")
        if t is None:
            fail("constant %s has no value" % node["name"])
        dtype = TF_DTYPES.get(t.get("dtype"))
        if dtype is None:
            fail("constant %s has type %s" % (node["name"], t.get("dtype")))
        shape = [int(d.get("size", 0)) for d in t.get("tensorShape", {}).get("dim", [])]
        vals = t.get("intVal") or t.get("floatVal") or t.get("int64Val") or t.get("boolVal") or [0]
        a = np.array(vals, dtype)
        return np.broadcast_to(a, shape).copy() if a.size == 1 else a.reshape(shape)

    def toposort(self):
        by_name = {n["name"]: n for n in self.tf_nodes}
        done, order = set(), []
        for root in self.tf_nodes:
            stack = [(root["name"], False)]
            while stack:
                name, expanded = stack.pop()
                if name in done:
                    continue
                if expanded:
                    done.add(name)
                    order.append(by_name[name])
                    continue
                stack.append((name, True))
                for i in by_name[name].get("input", []):
                    dep = i.lstrip("^").partition(":")[0]
                    if dep not in by_name:
                        fail("%s reads %s, which is not in the graph" % (name, dep))
                    if dep not in done:
                        stack.append((dep, False))
        return order

    # ---- layout helpers
    def nhwc(self, node):
        fmt = attr_str(node, "data_format", "NHWC")
        if fmt not in ("NHWC", "NCHW"):
            fail("%s: data format %s is not supported" % (node["name"], fmt))
        return fmt == "NHWC"

    def to_nchw(self, v, nhwc):
        if len(v.shape) != 4:
            fail("expected a 4-D tensor, got %s" % v.shape)
        return self.transpose(v, TO_NCHW) if nhwc else v

    def from_nchw(self, v, nhwc):
        return self.transpose(v, TO_NHWC) if nhwc else v

    def spatial(self, node, key, nhwc, default=1):
        a = attr_list(node, key) or [default] * 4
        return (a[1], a[2]) if nhwc else (a[2], a[3])

    # ---- activations
    def activation(self, v, kind, node, extra=None):
        if kind == "Relu":
            return Value(self.emit("Relu", [v.name], "relu"), v.shape)
        if kind == "Relu6":
            return self.relu6(v)
        if kind == "LeakyRelu":
            alpha = attr_float(node, "leakyrelu_alpha", attr_float(node, "alpha", 0.2))
            return Value(self.emit("LeakyRelu", [v.name], "lrelu", alpha=alpha), v.shape)
        if kind == "Elu":
            return Value(self.emit("Elu", [v.name], "elu"), v.shape)
        if kind == "Sigmoid":
            return Value(self.emit("Sigmoid", [v.name], "sigmoid"), v.shape)
        if kind == "Tanh":
            return Value(self.emit("Tanh", [v.name], "tanh"), v.shape)
        if kind == "Prelu":
            return self.prelu(v, extra)
        fail("fused activation %s is not supported" % kind)

    def relu6(self, v):
        a = self.emit("Relu", [v.name], "relu")
        b = self.emit("Relu", [self.emit("Sub", [v.name, self.fval(6.0)], "sub6")], "relu")
        return Value(self.emit("Sub", [a, b], "relu6"), v.shape)

    def prelu(self, v, alpha):
        alpha = np.asarray(alpha, np.float32)
        full = np.broadcast_to(alpha, [1] * (len(v.shape) - alpha.ndim) + list(alpha.shape)) if alpha.ndim < len(
            v.shape) else alpha
        return Value(self.emit("PRelu", [v.name, self.init(np.ascontiguousarray(full), "alpha")], "prelu"), v.shape)

    # ---- convolutions and pooling
    def conv_common(self, node, ins, depthwise, fused):
        x = self.value(ins[0])
        nhwc = self.nhwc(node)
        w = self.const(ins[1]).astype(np.float32)  # [kh, kw, in, out] or [kh, kw, in, mult]
        kh, kw = w.shape[0], w.shape[1]
        sh, sw = self.spatial(node, "strides", nhwc)
        dh, dw = self.spatial(node, "dilations", nhwc)
        cin = x.shape[3] if nhwc else x.shape[1]
        if depthwise:
            mult = w.shape[3]
            weights = w.reshape(kh, kw, cin * mult).transpose(2, 0, 1)[:, None]
            group = cin
        else:
            weights = w.transpose(3, 2, 0, 1)
            group = cin // w.shape[2]
            if group * w.shape[2] != cin:
                fail("%s: %d input channels for filters of %d" % (node["name"], cin, w.shape[2]))
        h, wd = (x.shape[1], x.shape[2]) if nhwc else (x.shape[2], x.shape[3])
        padding = attr_str(node, "padding", "VALID")
        if padding == "SAME":
            (t, b), (l, r) = same_pads(h, kh, sh, dh), same_pads(wd, kw, sw, dw)
        elif padding == "VALID":
            t = b = l = r = 0
        elif padding == "EXPLICIT":
            e = attr_list(node, "explicit_paddings")
            e = e[2:6] if nhwc else e[4:8]
            t, b, l, r = e
        else:
            fail("%s: padding %s is not supported" % (node["name"], padding))
        inputs = [self.to_nchw(x, nhwc).name, self.init(np.ascontiguousarray(weights), "w")]
        ops = attr_list(node, "fused_ops", []) if fused else []
        rest = list(ins[2:])
        if ops and ops[0] == "BiasAdd":
            inputs.append(self.init(self.const(rest.pop(0)).astype(np.float32).reshape(-1), "b"))
            ops = ops[1:]
        elif ops and ops[0] == "FusedBatchNorm":
            fail("%s: fused batch normalisation is not supported" % node["name"])
        oh = (h + t + b - ((kh - 1) * dh + 1)) // sh + 1
        ow = (wd + l + r - ((kw - 1) * dw + 1)) // sw + 1
        cout = weights.shape[0]
        y = Value(self.emit("Conv", inputs, "conv", kernel_shape=[kh, kw], strides=[sh, sw], pads=[t, l, b, r],
                            dilations=[dh, dw], group=group), [x.shape[0], cout, oh, ow])
        for kind in ops:
            y = self.activation(y, kind, node, self.chan(self.const(rest.pop(0))) if kind == "Prelu" else None)
        self.set(node, self.from_nchw(y, nhwc))

    @staticmethod
    def chan(alpha):
        """A per-channel constant (TensorFlow broadcasts it over the last axis) for NCHW data."""
        a = np.asarray(alpha, np.float32)
        if a.size == 1:
            return a.reshape(1)
        return a.reshape(-1, 1, 1)

    def op_Conv2D(self, node, ins):
        self.conv_common(node, ins, False, False)

    def op__FusedConv2D(self, node, ins):
        self.conv_common(node, ins, False, True)

    def op_DepthwiseConv2dNative(self, node, ins):
        self.conv_common(node, ins, True, False)

    def op_FusedDepthwiseConv2dNative(self, node, ins):
        self.conv_common(node, ins, True, True)

    def pool(self, node, ins, kind):
        x = self.value(ins[0])
        nhwc = self.nhwc(node)
        kh, kw = self.spatial(node, "ksize", nhwc)
        sh, sw = self.spatial(node, "strides", nhwc)
        h, wd = (x.shape[1], x.shape[2]) if nhwc else (x.shape[2], x.shape[3])
        padding = attr_str(node, "padding", "VALID")
        if padding == "SAME":
            (t, b), (l, r) = same_pads(h, kh, sh, 1), same_pads(wd, kw, sw, 1)
        else:
            t = b = l = r = 0
        if kind == "AveragePool" and (t or b or l or r):
            fail("%s: padded average pooling is not supported" % node["name"])
        oh = (h + t + b - kh) // sh + 1
        ow = (wd + l + r - kw) // sw + 1
        xc = self.to_nchw(x, nhwc)
        y = Value(self.emit(kind, [xc.name], "pool", kernel_shape=[kh, kw], strides=[sh, sw], pads=[t, l, b, r]),
                  [xc.shape[0], xc.shape[1], oh, ow])
        self.set(node, self.from_nchw(y, nhwc))

    def op_MaxPool(self, node, ins):
        self.pool(node, ins, "MaxPool")

    def op_AvgPool(self, node, ins):
        self.pool(node, ins, "AveragePool")

    def resize(self, node, ins, mode):
        x = self.value(ins[0])
        size = [int(s) for s in self.const(ins[1]).reshape(-1)]
        align, half = attr_bool(node, "align_corners"), attr_bool(node, "half_pixel_centers")
        if align and half:
            fail("%s: align_corners with half_pixel_centers" % node["name"])
        ctm = "align_corners" if align else ("half_pixel" if half else "asymmetric")
        attrs = {"mode": mode, "coordinate_transformation_mode": ctm}
        if mode == "nearest":
            attrs["nearest_mode"] = "round_prefer_ceil" if align else "floor"
            if half:
                attrs["coordinate_transformation_mode"] = "tf_half_pixel_for_nn"
        xc = self.to_nchw(x, True)
        out = [xc.shape[0], xc.shape[1], size[0], size[1]]
        y = Value(self.emit("Resize", [xc.name, self.init(np.zeros(0, np.float32), "roi"),
                                       self.init(np.zeros(0, np.float32), "scales"),
                                       self.init(np.array(out, np.int64), "sizes")], "resize", **attrs), out)
        self.set(node, self.from_nchw(y, True))

    def op_ResizeBilinear(self, node, ins):
        self.resize(node, ins, "linear")

    def op_ResizeNearestNeighbor(self, node, ins):
        self.resize(node, ins, "nearest")

    # ---- element-wise
    def binary(self, node, ins, kind):
        a_const, b_const = self.is_const(ins[0]), self.is_const(ins[1])
        shape_a = list(self.const(ins[0]).shape) if a_const else self.value(ins[0]).shape
        shape_b = list(self.const(ins[1]).shape) if b_const else self.value(ins[1]).shape
        shape = list(np.broadcast_shapes(tuple(shape_a), tuple(shape_b)))
        if kind in ("Max", "Min") and (a_const or b_const):
            x = self.value(ins[1] if a_const else ins[0])
            c = self.const(ins[0] if a_const else ins[1]).astype(np.float32)
            if kind == "Max":  # max(x, c) = Relu(x - c) + c
                r = self.emit("Relu", [self.emit("Sub", [x.name, self.fval(c)], "sub")], "relu")
                self.set(node, Value(self.emit("Add", [r, self.fval(c)], "max"), shape))
            else:  # min(x, c) = c - Relu(c - x)
                r = self.emit("Relu", [self.emit("Sub", [self.fval(c), x.name], "sub")], "relu")
                self.set(node, Value(self.emit("Sub", [self.fval(c), r], "min"), shape))
            return
        if b_const and kind in ("Sub", "Div"):
            c = self.const(ins[1]).astype(np.float32)
            kind, c = ("Add", -c) if kind == "Sub" else ("Mul", np.float32(1.0) / c)
            self.set(node, Value(self.emit(kind, [self.value(ins[0]).name, self.fval(c)], kind.lower()), shape))
            return
        a = self.value(ins[0])
        b = self.value(ins[1])
        self.set(node, Value(self.emit(kind, [a.name, b.name], kind.lower()), shape))

    def op_Add(self, node, ins):
        self.binary(node, ins, "Add")

    op_AddV2 = op_Add

    def op_BiasAdd(self, node, ins):
        x = self.value(ins[0])
        b = self.const(ins[1]).astype(np.float32)
        if not self.nhwc(node):
            b = b.reshape(-1, 1, 1)
        self.set(node, Value(self.emit("Add", [x.name, self.fval(b)], "bias"), x.shape))

    def op_Sub(self, node, ins):
        self.binary(node, ins, "Sub")

    def op_Mul(self, node, ins):
        self.binary(node, ins, "Mul")

    def op_RealDiv(self, node, ins):
        self.binary(node, ins, "Div")

    op_Div = op_RealDiv

    def op_Maximum(self, node, ins):
        self.binary(node, ins, "Max")

    def op_Minimum(self, node, ins):
        self.binary(node, ins, "Min")

    def unary(self, node, ins, kind, **attrs):
        x = self.value(ins[0])
        self.set(node, Value(self.emit(kind, [x.name], kind.lower(), **attrs), x.shape))

    def op_Relu(self, node, ins):
        self.unary(node, ins, "Relu")

    def op_Relu6(self, node, ins):
        self.set(node, self.relu6(self.value(ins[0])))

    def op_LeakyRelu(self, node, ins):
        self.unary(node, ins, "LeakyRelu", alpha=attr_float(node, "alpha", 0.2))

    def op_Elu(self, node, ins):
        self.unary(node, ins, "Elu")

    def op_Sigmoid(self, node, ins):
        self.unary(node, ins, "Sigmoid")

    def op_Tanh(self, node, ins):
        self.unary(node, ins, "Tanh")

    def op_Abs(self, node, ins):
        self.unary(node, ins, "Abs")

    def op_Exp(self, node, ins):
        self.unary(node, ins, "Exp")

    def op_Log(self, node, ins):
        self.unary(node, ins, "Log")

    def op_Sqrt(self, node, ins):
        self.unary(node, ins, "Sqrt")

    def op_Rsqrt(self, node, ins):
        x = self.value(ins[0])
        s = self.emit("Sqrt", [x.name], "sqrt")
        self.set(node, Value(self.emit("Div", [self.fval(1.0), s], "rsqrt"), x.shape))

    def op_Square(self, node, ins):
        x = self.value(ins[0])
        self.set(node, Value(self.emit("Mul", [x.name, x.name], "square"), x.shape))

    def op_Neg(self, node, ins):
        x = self.value(ins[0])
        self.set(node, Value(self.emit("Mul", [x.name, self.fval(-1.0)], "neg"), x.shape))

    def op_Prelu(self, node, ins):
        self.set(node, self.prelu(self.value(ins[0]), self.const(ins[1])))

    def op_Softmax(self, node, ins):
        x = self.value(ins[0])
        self.set(node, Value(self.emit("Softmax", [x.name], "softmax", axis=len(x.shape) - 1), x.shape))

    def op_Identity(self, node, ins):
        self.set(node, self.value(ins[0]))

    op_StopGradient = op_Identity
    op_Snapshot = op_Identity

    def op_Cast(self, node, ins):
        dst = node.get("attr", {}).get("DstT", {}).get("type", "DT_FLOAT")
        if dst != "DT_FLOAT":
            fail("%s: a computed tensor cast to %s" % (node["name"], dst))
        self.set(node, self.value(ins[0]))

    # ---- shape operators
    def op_Transpose(self, node, ins):
        self.set(node, self.transpose(self.value(ins[0]), [int(p) for p in self.const(ins[1])]))

    def op_Reshape(self, node, ins):
        x = self.value(ins[0])
        shape = [int(s) for s in self.const(ins[1]).reshape(-1)]
        if shape.count(-1) > 1:
            fail("%s: reshape with two unknown sizes" % node["name"])
        if -1 in shape:
            known = int(np.prod([s for s in shape if s != -1]))
            shape[shape.index(-1)] = int(np.prod(x.shape)) // max(known, 1)
        if int(np.prod(shape)) != int(np.prod(x.shape)):
            fail("%s: reshape of %s to %s" % (node["name"], x.shape, shape))
        self.set(node, self.reshape(x, shape))

    def op_Squeeze(self, node, ins):
        x = self.value(ins[0])
        dims = attr_list(node, "squeeze_dims") or attr_list(node, "axis") or []
        dims = [d % len(x.shape) for d in dims] or [i for i, s in enumerate(x.shape) if s == 1]
        self.set(node, self.reshape(x, [s for i, s in enumerate(x.shape) if i not in dims]))

    def op_ExpandDims(self, node, ins):
        x = self.value(ins[0])
        axis = int(self.const(ins[1]).reshape(-1)[0])
        shape = list(x.shape)
        shape.insert(axis if axis >= 0 else len(shape) + 1 + axis, 1)
        self.set(node, self.reshape(x, shape))

    def op_ConcatV2(self, node, ins):
        axis = int(self.const(ins[-1]))
        parts = [self.value(i) for i in ins[:-1]]
        rank = len(parts[0].shape)
        axis %= rank
        shape = list(parts[0].shape)
        shape[axis] = sum(p.shape[axis] for p in parts)
        self.set(node, Value(self.emit("Concat", [p.name for p in parts], "concat", axis=axis), shape))

    def op_Pack(self, node, ins):
        parts = [self.value(i) for i in ins]
        axis = attr_int(node, "axis") % (len(parts[0].shape) + 1)
        expanded = []
        for p in parts:
            s = list(p.shape)
            s.insert(axis, 1)
            expanded.append(self.reshape(p, s))
        shape = list(expanded[0].shape)
        shape[axis] = len(parts)
        self.set(node, Value(self.emit("Concat", [p.name for p in expanded], "pack", axis=axis), shape))

    def split(self, node, x, axis, sizes):
        axis %= len(x.shape)
        outs = self.emit("Split", [x.name], "split", outputs=len(sizes), axis=axis, split=sizes)
        if len(sizes) == 1:
            outs = [outs]
        for k, (o, s) in enumerate(zip(outs, sizes)):
            shape = list(x.shape)
            shape[axis] = s
            self.set(node, Value(o, shape), k)

    def op_Split(self, node, ins):
        axis = int(self.const(ins[0]))
        x = self.value(ins[1])
        n = attr_int(node, "num_split", 1)
        size = x.shape[axis % len(x.shape)]
        if size % n:
            fail("%s: %d does not split in %d" % (node["name"], size, n))
        self.split(node, x, axis, [size // n] * n)

    def op_SplitV(self, node, ins):
        x = self.value(ins[0])
        sizes = [int(s) for s in self.const(ins[1]).reshape(-1)]
        axis = int(self.const(ins[2]))
        size = x.shape[axis % len(x.shape)]
        if sizes.count(-1) == 1:
            sizes[sizes.index(-1)] = size - (sum(sizes) + 1)
        if sum(sizes) != size:
            fail("%s: splits %s of %d" % (node["name"], sizes, size))
        self.split(node, x, axis, sizes)

    def op_Pad(self, node, ins):
        x = self.value(ins[0])
        p = self.const(ins[1]).astype(np.int64).reshape(-1, 2)
        if p.shape[0] != len(x.shape) or (p < 0).any():
            fail("%s: paddings %s for a %d-D tensor" % (node["name"], p.tolist(), len(x.shape)))
        value = float(self.const(ins[2])) if len(ins) > 2 else 0.0
        pads = [int(v) for v in p[:, 0]] + [int(v) for v in p[:, 1]]
        shape = [s + int(a) + int(b) for s, (a, b) in zip(x.shape, p)]
        self.set(node, Value(self.emit("Pad", [x.name, self.init(np.array(pads, np.int64), "pads"),
                                               self.fval(value)], "pad", mode="constant"), shape))

    op_PadV2 = op_Pad

    def op_MirrorPad(self, node, ins):
        x = self.value(ins[0])
        p = self.const(ins[1]).astype(np.int64).reshape(-1, 2)
        mode = attr_str(node, "mode", "REFLECT")
        if mode != "REFLECT":
            fail("%s: mirror padding %s is not supported" % (node["name"], mode))
        pads = [int(v) for v in p[:, 0]] + [int(v) for v in p[:, 1]]
        shape = [s + int(a) + int(b) for s, (a, b) in zip(x.shape, p)]
        self.set(node, Value(self.emit("Pad", [x.name, self.init(np.array(pads, np.int64), "pads")], "pad",
                                       mode="reflect"), shape))

    def reduce(self, node, ins, kind):
        x = self.value(ins[0])
        axes = sorted({int(a) % len(x.shape) for a in np.asarray(self.const(ins[1])).reshape(-1)})
        keep = attr_bool(node, "keep_dims")
        kept = [1 if i in axes else s for i, s in enumerate(x.shape)]
        y = Value(self.emit(kind, [x.name], "reduce", axes=axes, keepdims=1), kept)
        self.set(node, y if keep else self.reshape(y, [s for i, s in enumerate(x.shape) if i not in axes]))

    def op_Mean(self, node, ins):
        self.reduce(node, ins, "ReduceMean")

    def op_Sum(self, node, ins):
        self.reduce(node, ins, "ReduceSum")

    def op_Max(self, node, ins):
        self.reduce(node, ins, "ReduceMax")

    def op_Min(self, node, ins):
        self.reduce(node, ins, "ReduceMin")

    def matmul(self, node, ins, fused):
        a = self.value(ins[0])
        if attr_bool(node, "transpose_a") or len(a.shape) != 2:
            fail("%s: only [N, K] x constant matrix products are supported" % node["name"])
        b = self.const(ins[1]).astype(np.float32)
        if attr_bool(node, "transpose_b"):
            b = b.T
        # OpenCV takes a constant Gemm operand in the [out, in] form.
        inputs = [a.name, self.init(np.ascontiguousarray(b.T), "w")]
        ops = attr_list(node, "fused_ops", []) if fused else []
        rest = list(ins[2:])
        if ops and ops[0] == "BiasAdd":
            inputs.append(self.init(self.const(rest.pop(0)).astype(np.float32).reshape(-1), "b"))
            ops = ops[1:]
        y = Value(self.emit("Gemm", inputs, "gemm", transB=1), [a.shape[0], b.shape[1]])
        for kind in ops:
            y = self.activation(y, kind, node, self.const(rest.pop(0)) if kind == "Prelu" else None)
        self.set(node, y)

    def op_MatMul(self, node, ins):
        self.matmul(node, ins, False)

    def op__FusedMatMul(self, node, ins):
        self.matmul(node, ins, True)

    def op_StridedSlice(self, node, ins):
        x = self.value(ins[0])
        index = strided_index(node, x.shape, *[self.const(i).reshape(-1) for i in ins[1:4]])
        starts, ends, axes, steps = [], [], [], []
        shape_in = list(x.shape)
        dim = 0
        out_shape = []
        for item in index:
            if item is None:
                out_shape.append(1)
                continue
            if isinstance(item, int):
                starts.append(item)
                ends.append(item + 1)
                axes.append(dim)
                steps.append(1)
            else:
                start, stop, step = item.indices(shape_in[dim])
                n = len(range(start, stop, step))
                if n != shape_in[dim]:
                    if step < 0 and stop < 0:
                        stop = -shape_in[dim] - 1
                    starts.append(start)
                    ends.append(stop)
                    axes.append(dim)
                    steps.append(step)
                out_shape.append(n)
            dim += 1
        out_shape += shape_in[dim:]
        sliced_shape = list(shape_in)
        for a, s, e, st in zip(axes, starts, ends, steps):
            sliced_shape[a] = len(range(*slice(s, e, st).indices(shape_in[a])))
        y = x
        if axes:
            if any(st != 1 for st in steps):
                fail("%s: strided slices with steps are not supported" % node["name"])
            y = Value(self.emit("Slice", [x.name, self.init(np.array(starts, np.int64), "starts"),
                                          self.init(np.array(ends, np.int64), "ends"),
                                          self.init(np.array(axes, np.int64), "axes")], "slice"), sliced_shape)
        if out_shape != y.shape:
            y = self.reshape(y, out_shape)
        self.set(node, y)

    def op_Shape(self, node, ins):
        self.consts[node["name"]] = np.array(self.value(ins[0]).shape, np.int32)


def strided_index(node, shape, begin, end, strides):
    """The numpy index tuple a TensorFlow StridedSlice stands for."""
    bm, em = attr_int(node, "begin_mask"), attr_int(node, "end_mask")
    elm, nam, sam = attr_int(node, "ellipsis_mask"), attr_int(node, "new_axis_mask"), attr_int(node, "shrink_axis_mask")
    index = []
    for i in range(len(begin)):
        if elm & (1 << i):
            index.append(Ellipsis)
        elif nam & (1 << i):
            index.append(None)
        elif sam & (1 << i):
            index.append(int(begin[i]))
        else:
            index.append(slice(None if bm & (1 << i) else int(begin[i]), None if em & (1 << i) else int(end[i]),
                               int(strides[i])))
    if Ellipsis in index:
        at = index.index(Ellipsis)
        real = sum(1 for it in index if it is not None and it is not Ellipsis)
        index[at:at + 1] = [slice(None)] * (len(shape) - real)
    ints = []
    dim = 0
    for it in index:
        if isinstance(it, int):
            ints.append(it % shape[dim])
            dim += 1
        else:
            ints.append(it)
            dim += 0 if it is None else 1
    return ints


def fold_strided(cv, node, args):
    a = args[0]
    return a[tuple(strided_index(node, a.shape, args[1].reshape(-1), args[2].reshape(-1), args[3].reshape(-1)))]


def fold_sparse_to_dense(cv, node, args):
    idx, shape, vals, default = args
    out = np.full([int(s) for s in np.asarray(shape).reshape(-1)], default, dtype=vals.dtype)
    idx = np.asarray(idx).reshape(len(np.asarray(idx).reshape(-1)) // max(out.ndim, 1), max(out.ndim, 1)) \
        if out.ndim else np.zeros((0, 0), np.int64)
    vals = np.broadcast_to(vals, (idx.shape[0],))
    for k, i in enumerate(idx):
        out[tuple(int(j) for j in i)] = vals[k]
    return out


def cast_fold(cv, node, args):
    dst = TF_DTYPES.get(node.get("attr", {}).get("DstT", {}).get("type"), np.float32)
    return args[0].astype(dst)


# Constant folding: operators evaluated here when every input is constant.
FOLD = {
    "Add": lambda cv, n, a: a[0] + a[1], "AddV2": lambda cv, n, a: a[0] + a[1],
    "Sub": lambda cv, n, a: a[0] - a[1], "Mul": lambda cv, n, a: a[0] * a[1],
    "RealDiv": lambda cv, n, a: a[0] / a[1], "FloorDiv": lambda cv, n, a: a[0] // a[1],
    "Maximum": lambda cv, n, a: np.maximum(a[0], a[1]), "Minimum": lambda cv, n, a: np.minimum(a[0], a[1]),
    "Neg": lambda cv, n, a: -a[0], "Identity": lambda cv, n, a: a[0], "Cast": cast_fold,
    "Reshape": lambda cv, n, a: a[0].reshape([int(s) for s in a[1].reshape(-1)]),
    "Transpose": lambda cv, n, a: a[0].transpose([int(p) for p in a[1]]),
    "ConcatV2": lambda cv, n, a: np.concatenate(a[:-1], axis=int(a[-1])),
    "Pack": lambda cv, n, a: np.stack(a, axis=attr_int(n, "axis")),
    "GatherV2": lambda cv, n, a: np.take(a[0], a[1].astype(np.int64), axis=int(a[2])),
    "ExpandDims": lambda cv, n, a: np.expand_dims(a[0], int(a[1].reshape(-1)[0])),
    "Squeeze": lambda cv, n, a: np.squeeze(a[0], tuple(attr_list(n, "squeeze_dims") or []) or None),
    "Prod": lambda cv, n, a: np.prod(a[0], axis=tuple(int(x) for x in a[1].reshape(-1)),
                                     keepdims=attr_bool(n, "keep_dims")),
    "Fill": lambda cv, n, a: np.full([int(s) for s in a[0].reshape(-1)], a[1]),
    "Range": lambda cv, n, a: np.arange(a[0], a[1], a[2]),
    "Shape": lambda cv, n, a: np.array(a[0].shape, np.int32),
    "StridedSlice": fold_strided, "SparseToDense": fold_sparse_to_dense,
}


# ---- transpose elimination


ELEMENTWISE_UNARY = {"Relu", "LeakyRelu", "Elu", "Sigmoid", "Tanh", "Abs", "Exp", "Log", "Sqrt"}
ELEMENTWISE_BINARY = {"Add", "Sub", "Mul", "Div", "Max", "Min", "PRelu"}


class Optimizer:
    """Moves Transpose nodes down through layout-neutral operators and cancels them against each other."""

    def __init__(self, nodes, inits, outputs):
        self.nodes = list(nodes)
        self.inits = {i.name: numpy_helper.to_array(i) for i in inits}
        self.outputs = set(outputs)
        self.counter = 0

    def fresh(self, hint):
        self.counter += 1
        return "%s_o%d" % (hint, self.counter)

    def add_init(self, array, hint):
        name = self.fresh(hint)
        self.inits[name] = np.ascontiguousarray(array)
        return name

    def consumers(self, name):
        return [n for n in self.nodes if name in n.input]

    def producer(self, name):
        for n in self.nodes:
            if name in n.output:
                return n
        return None

    @staticmethod
    def perm_of(node):
        return list(next(a for a in node.attribute if a.name == "perm").ints)

    @staticmethod
    def attr(node, name, default=None):
        for a in node.attribute:
            if a.name == name:
                return helper.get_attribute_value(a)
        return default

    def replace_uses(self, old, new):
        for n in self.nodes:
            for i, x in enumerate(n.input):
                if x == old:
                    n.input[i] = new

    def run(self):
        changed = True
        while changed:
            changed = self.step()
        self.prune()
        self.fold_pads()
        self.prune()
        return self.nodes, [numpy_helper.from_array(v, k) for k, v in self.inits.items()
                            if any(k in n.input for n in self.nodes)]

    def step(self):
        for t in list(self.nodes):
            if t.op_type != "Transpose":
                continue
            perm = self.perm_of(t)
            src = t.input[0]
            # Transpose of a transpose: one transpose, or none.
            p = self.producer(src)
            if p is not None and p.op_type == "Transpose":
                inner = self.perm_of(p)
                combined = [inner[i] for i in perm]
                if combined == list(range(len(combined))):
                    if t.output[0] in self.outputs:
                        continue
                    self.replace_uses(t.output[0], p.input[0])
                    self.nodes.remove(t)
                else:
                    t.input[0] = p.input[0]
                    del t.attribute[:]
                    t.attribute.extend([helper.make_attribute("perm", combined)])
                return True
            if t.output[0] in self.outputs:
                continue
            users = self.consumers(t.output[0])
            if len(users) > 1:
                # One copy per user, so each can move on alone.
                for u in users[1:]:
                    copy = helper.make_node("Transpose", [src], [self.fresh("t")], perm=perm)
                    self.nodes.insert(self.nodes.index(t) + 1, copy)
                    for i, x in enumerate(u.input):
                        if x == t.output[0]:
                            u.input[i] = copy.output[0]
                return True
            if len(users) == 1 and self.sink(t, perm, users[0]):
                return True
        return False

    def sink(self, t, perm, u):
        """u(Transpose(x)) -> Transpose(u'(x)) where u is layout-neutral."""
        inv = inverse(perm)
        rank = len(perm)
        op = u.op_type
        if op in ELEMENTWISE_UNARY:
            u.input[0] = t.input[0]
        elif op in ELEMENTWISE_BINARY:
            new_inputs = []
            for x in u.input:
                if x == t.output[0]:
                    new_inputs.append(t.input[0])
                elif x in self.inits:
                    c = self.inits[x]
                    if c.ndim > rank:
                        return False
                    full = c.reshape([1] * (rank - c.ndim) + list(c.shape))
                    moved = full.transpose(inv)
                    if op == "PRelu":  # PRelu broadcasts one way: drop the leading ones again
                        while moved.ndim > 1 and moved.shape[0] == 1:
                            moved = moved[0]
                    new_inputs.append(self.add_init(moved, "k"))
                else:
                    q = self.producer(x)
                    if q is None or q.op_type != "Transpose" or self.perm_of(q) != perm:
                        return False
                    new_inputs.append(q.input[0])
            del u.input[:]
            u.input.extend(new_inputs)
        elif op == "Concat":
            for i, x in enumerate(u.input):
                if x == t.output[0]:
                    continue
                q = self.producer(x)
                if q is None or q.op_type != "Transpose" or self.perm_of(q) != perm:
                    return False
            u.input[:] = [self.producer(x).input[0] if x != t.output[0] else t.input[0] for x in u.input]
            self.set_attr(u, "axis", perm[self.attr(u, "axis") % rank])
        elif op == "Split":
            u.input[0] = t.input[0]
            self.set_attr(u, "axis", perm[self.attr(u, "axis") % rank])
            return self.after_multi(t, perm, u)
        elif op == "Pad":
            pads = self.inits.get(u.input[1])
            if pads is None:
                return False
            b, e = pads[:rank], pads[rank:]
            moved = np.concatenate([b[inv], e[inv]]).astype(np.int64)
            u.input[0] = t.input[0]
            u.input[1] = self.add_init(moved, "pads")
        elif op in ("ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin"):
            if self.attr(u, "keepdims", 1) != 1:
                return False
            axes = sorted(perm[a % rank] for a in self.attr(u, "axes"))
            u.input[0] = t.input[0]
            self.set_attr(u, "axes", axes)
        elif op == "Reshape":
            # A transpose that moves only unit dimensions is a reshape; the two merge.
            return self.unit_transpose(t, perm, u)
        else:
            return False
        return self.after(t, perm, u)

    def unit_transpose(self, t, perm, u):
        src = self.shape_of(t.input[0])
        if src is None:
            return False
        kept = [p for p in perm if src[p] != 1]
        if kept != sorted(kept):
            return False
        u.input[0] = t.input[0]
        self.nodes.remove(t)
        return True

    def shape_of(self, name):
        return self.shapes.get(name) if hasattr(self, "shapes") else None

    @staticmethod
    def set_attr(node, name, value):
        for i, a in enumerate(node.attribute):
            if a.name == name:
                del node.attribute[i]
                break
        node.attribute.extend([helper.make_attribute(name, value)])

    def after(self, t, perm, u):
        """Moves the transpose t behind u: u now reads t's input, t reads u's output."""
        out = u.output[0]
        inner = self.fresh(out)
        u.output[0] = inner
        self.nodes.remove(t)
        t.input[0] = inner
        t.output[0] = out
        self.nodes.insert(self.nodes.index(u) + 1, t)
        self.update_shape(inner, out, perm)
        return True

    def after_multi(self, t, perm, u):
        self.nodes.remove(t)
        at = self.nodes.index(u) + 1
        for k, out in enumerate(list(u.output)):
            inner = self.fresh(out)
            u.output[k] = inner
            self.nodes.insert(at, helper.make_node("Transpose", [inner], [out], perm=perm))
            self.update_shape(inner, out, perm)
        return True

    def update_shape(self, inner, out, perm):
        if hasattr(self, "shapes") and out in self.shapes:
            s = self.shapes[out]
            inv = inverse(perm)
            self.shapes[inner] = [s[i] for i in inv]

    def fold_pads(self):
        """Zero padding of the spatial axes in front of a convolution becomes its own padding."""
        for pad in list(self.nodes):
            if pad.op_type != "Pad" or (self.attr(pad, "mode", b"constant") not in (b"constant", "constant")):
                continue
            users = self.consumers(pad.output[0])
            if len(users) != 1 or users[0].op_type != "Conv" or pad.output[0] in self.outputs:
                continue
            pads = self.inits.get(pad.input[1])
            value = self.inits.get(pad.input[2]) if len(pad.input) > 2 and pad.input[2] else np.float32(0)
            if pads is None or value is None or float(value) != 0.0 or len(pads) != 8:
                continue
            if pads[0] or pads[1] or pads[4] or pads[5]:
                continue
            conv = users[0]
            cp = list(self.attr(conv, "pads", [0, 0, 0, 0]))
            cp = [cp[0] + int(pads[2]), cp[1] + int(pads[3]), cp[2] + int(pads[6]), cp[3] + int(pads[7])]
            self.set_attr(conv, "pads", cp)
            conv.input[0] = pad.input[0]
            self.nodes.remove(pad)

    def prune(self):
        live = set(self.outputs)
        kept = []
        for n in reversed(self.nodes):
            if any(o in live for o in n.output):
                kept.append(n)
                live.update(i for i in n.input if i)
        self.nodes = list(reversed(kept))


def default_outputs(model):
    """The signature's outputs or, without one, the tensors no node reads, in natural name order."""
    signature = model.get("signature", {}).get("outputs", {})
    if signature:
        return sorted((o["name"] for o in signature.values()), key=natural_key)
    nodes = model["modelTopology"]["node"]
    read = {i.lstrip("^").partition(":")[0] for n in nodes for i in n.get("input", [])}
    return sorted((n["name"] for n in nodes if n["name"] not in read and n["op"] not in ("Const", "Placeholder")),
                  key=natural_key)


def convert(model_json, batch=1, input_layout="tf", outputs=None, input_shapes=None):
    """The ONNX model of a TensorFlow.js graph model: (model, input name, input shape, output names,
    output shapes). input_layout "nchw" declares a 4-D NHWC input as NCHW (a transpose follows it)."""
    cv = Converter(model_json, batch)
    cv.run(input_shapes)
    if len(cv.inputs) != 1:
        fail("expected one input, found %d" % len(cv.inputs))
    if outputs is None:
        outputs = default_outputs(cv.model)
    out_values = []
    for o in outputs:
        k = cv.key(o)
        if k in cv.values:
            out_values.append((re.sub(r"[^A-Za-z0-9_]", "_", k), cv.values[k]))
        else:
            fail("output %s is not computed by the graph" % o)
    inp = cv.inputs[0]
    in_name, in_shape = inp.name, list(inp.shape)
    if input_layout == "nchw" and len(in_shape) == 4:
        graph_in = in_name + "_nchw"
        cv.nodes.insert(0, helper.make_node("Transpose", [graph_in], [in_name], perm=TO_NHWC))
        in_shape = [in_shape[0], in_shape[3], in_shape[1], in_shape[2]]
        in_name = graph_in
    # Each output gets its own name through an Identity the optimiser leaves in place.
    names = []
    for name, v in out_values:
        cv.nodes.append(helper.make_node("Identity", [v.name], [name]))
        names.append(name)
    opt = Optimizer(cv.nodes, cv.inits, [v.name for _, v in out_values] + names)
    opt.shapes = dict(Value.shapes)
    opt.outputs = set(names)
    nodes, inits = opt.run()
    graph = helper.make_graph(nodes, "tfjs", [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, in_shape)],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, v.shape) for n, (_, v) in
                               zip(names, out_values)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="tarvik")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model, in_name, in_shape, names, [v.shape for _, v in out_values]


# ---- checking against TensorFlow.js


def run_reference(node_modules, model_json, x, tf_outputs, node="node"):
    """The original network's outputs in TensorFlow.js (CPU backend) under node."""
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.f32")
        np.ascontiguousarray(x, np.float32).tofile(src)
        dst = os.path.join(tmp, "out.f32")
        subprocess.run([node, os.path.join(here, "tfjs_reference.js"), node_modules, model_json, src,
                        ",".join(str(d) for d in x.shape), dst, ",".join(tf_outputs)], check=True)
        return np.fromfile(dst, np.float32)


def run_opencv(model, x):
    import cv2
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.onnx")
        onnx.save(model, path)
        net = cv2.dnn.readNetFromONNX(path)
    net.setInput(np.ascontiguousarray(x, np.float32))
    names = [o.name for o in model.graph.output]
    return [np.asarray(o) for o in net.forward(names)]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model_json")
    ap.add_argument("out_onnx")
    ap.add_argument("--batch", type=int, default=1)
    ap.add_argument("--nchw-input", action="store_true", help="declare a 4-D NHWC input as NCHW")
    ap.add_argument("--outputs", help="graph tensors to output, comma-separated (default: the signature's)")
    ap.add_argument("--check", metavar="NODE_MODULES", help="compare with TensorFlow.js under node")
    ap.add_argument("--low", type=float, default=0.0)
    ap.add_argument("--high", type=float, default=1.0)
    ap.add_argument("--tolerance", type=float, default=1e-3)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)
    outputs = args.outputs.split(",") if args.outputs else None
    try:
        model, in_name, in_shape, names, shapes = convert(args.model_json, args.batch,
                                                          "nchw" if args.nchw_input else "tf", outputs)
    except (ConvertError, OSError, ValueError, KeyError) as e:
        print("tfjs_to_onnx: %s" % e, file=sys.stderr)
        return 1
    onnx.save(model, args.out_onnx)
    print("input %s %s" % (in_name, in_shape))
    for n, s in zip(names, shapes):
        print("output %s %s" % (n, s))
    if not args.check:
        return 0
    rng = np.random.default_rng(args.seed)
    x = rng.uniform(args.low, args.high, in_shape).astype(np.float32)
    tf_x = x.transpose(0, 2, 3, 1) if args.nchw_input and len(in_shape) == 4 else x
    with open(args.model_json) as f:
        tf_names = outputs or default_outputs(json.load(f))
    ref = run_reference(args.check, os.path.abspath(args.model_json), tf_x, tf_names)
    got = run_opencv(model, x)
    at = 0
    worst = 0.0
    for n, s, g in zip(names, shapes, got):
        count = int(np.prod(s))
        r = ref[at:at + count].reshape(s)
        at += count
        d = float(np.abs(g.reshape(s) - r).max())
        worst = max(worst, d)
        print("check %s largest difference %.3g (values up to %.3g)" % (n, d, float(np.abs(r).max())))
    if at != ref.size:
        print("tfjs_to_onnx: the reference gave %d values, expected %d" % (ref.size, at), file=sys.stderr)
        return 1
    if worst > args.tolerance:
        print("tfjs_to_onnx: largest difference %.3g exceeds %.3g" % (worst, args.tolerance), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
