#!/usr/bin/python3
"""Converts a TFLite network (flatbuffer) to an ONNX graph (opset 11) that OpenCV's DNN module runs.

Run with Debian's interpreter (/usr/bin/python3, which has python3-onnx and python3-numpy). The
flatbuffer is read directly, without the schema package: only the tables and fields the networks we
package use are decoded. The ONNX graph works in NCHW; the network input stays NHWC (as TFLite takes
it) and a transpose follows it, so a caller can feed the same tensor to both runtimes.

OpenCV 4.6 refuses a few ONNX forms; the converter writes them in the forms it accepts:
  Relu6(x)        = Relu(x) - Relu(x - 6)        (Clip with min/max inputs is refused)
  HardSwish(x)    = x * (Relu(x + 3) - Relu(x - 3)) * (1/6)
  max(x, c)       = Relu(x - c) + c              (Max with a constant operand fails)

Usable as a module: convert(path, batch) returns (onnx ModelProto, input name, input shape NHWC,
output names in the network's order, output shapes).
"""
import struct
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto


class Table:
    """A flatbuffer table: fields read by slot number."""

    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vt = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vt = vt
        self.vt_size = struct.unpack_from("<H", buf, vt)[0]

    def _field(self, slot):
        o = 4 + 2 * slot
        if o >= self.vt_size:
            return 0
        return struct.unpack_from("<H", self.buf, self.vt + o)[0]

    def has(self, slot):
        return self._field(slot) != 0

    def scalar(self, slot, fmt, default=0):
        off = self._field(slot)
        if off == 0:
            return default
        return struct.unpack_from("<" + fmt, self.buf, self.pos + off)[0]

    def _target(self, slot):
        off = self._field(slot)
        if off == 0:
            return None
        p = self.pos + off
        return p + struct.unpack_from("<I", self.buf, p)[0]

    def table(self, slot):
        t = self._target(slot)
        return None if t is None else Table(self.buf, t)

    def string(self, slot):
        t = self._target(slot)
        if t is None:
            return ""
        n = struct.unpack_from("<I", self.buf, t)[0]
        return self.buf[t + 4:t + 4 + n].decode("utf-8", "replace")

    def vector(self, slot, fmt):
        t = self._target(slot)
        if t is None:
            return []
        n = struct.unpack_from("<I", self.buf, t)[0]
        return list(struct.unpack_from("<%d%s" % (n, fmt), self.buf, t + 4))

    def bytes(self, slot):
        t = self._target(slot)
        if t is None:
            return b""
        n = struct.unpack_from("<I", self.buf, t)[0]
        return self.buf[t + 4:t + 4 + n]

    def tables(self, slot):
        t = self._target(slot)
        if t is None:
            return []
        n = struct.unpack_from("<I", self.buf, t)[0]
        out = []
        for i in range(n):
            e = t + 4 + 4 * i
            out.append(Table(self.buf, e + struct.unpack_from("<I", self.buf, e)[0]))
        return out


# Builtin operator codes and tensor types of the TFLite schema.
OPS = {0: "ADD", 1: "AVERAGE_POOL_2D", 2: "CONCATENATION", 3: "CONV_2D", 4: "DEPTHWISE_CONV_2D", 6: "DEQUANTIZE",
       14: "LOGISTIC", 17: "MAX_POOL_2D", 18: "MUL", 19: "RELU", 21: "RELU6", 22: "RESHAPE",
       23: "RESIZE_BILINEAR", 32: "CUSTOM", 34: "PAD", 40: "MEAN", 41: "SUB", 54: "PRELU", 117: "HARD_SWISH"}
DTYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}


class Converter:
    def __init__(self, data, batch):
        self.buf = data
        self.batch = batch
        model = Table(data, struct.unpack_from("<I", data, 0)[0])
        self.codes = []
        for oc in model.tables(1):
            code = max(oc.scalar(0, "b", 0), oc.scalar(3, "i", 0))
            self.codes.append((code, oc.string(1)))
        self.buffers = [b.bytes(0) for b in model.tables(4)]
        subgraphs = model.tables(2)
        if len(subgraphs) != 1:
            raise SystemExit("expected one subgraph, found %d" % len(subgraphs))
        g = subgraphs[0]
        self.tensors = []
        for t in g.tables(0):
            self.tensors.append({"shape": t.vector(0, "i"), "type": t.scalar(1, "b", 0), "buffer": t.scalar(2, "I", 0),
                                 "name": t.string(3)})
        self.inputs = g.vector(1, "i")
        self.outputs = g.vector(2, "i")
        self.ops = g.tables(3)
        self.nodes = []
        self.inits = []
        self.consts = {}   # tensor index -> numpy array (NHWC/TFLite layout)
        self.names = {}    # tensor index -> ONNX value name (NCHW)
        self.counter = 0

    # ---- helpers
    def const(self, i):
        if i in self.consts:
            return self.consts[i]
        t = self.tensors[i]
        raw = self.buffers[t["buffer"]] if t["buffer"] < len(self.buffers) else b""
        if not raw:
            return None
        a = np.frombuffer(raw, dtype=DTYPES[t["type"]]).reshape(t["shape"] if t["shape"] else ())
        self.consts[i] = a
        return a

    def fresh(self, hint):
        self.counter += 1
        return "%s_%d" % (hint, self.counter)

    def init(self, array, hint):
        name = self.fresh(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def node(self, op, inputs, hint, **attrs):
        out = self.fresh(hint)
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def value(self, i):
        if i in self.names:
            return self.names[i]
        c = self.const(i)
        if c is None:
            raise SystemExit("tensor %d (%s) has no producer" % (i, self.tensors[i]["name"]))
        a = c.astype(np.float32)
        if a.ndim == 4:
            a = a.transpose(0, 3, 1, 2)
        elif a.ndim == 3:
            a = a.transpose(2, 0, 1)[None]
        elif a.ndim == 1:
            a = a.reshape(1, -1, 1, 1)
        name = self.init(a, "const")
        self.names[i] = name
        return name

    def shape(self, i):
        s = list(self.tensors[i]["shape"])
        if s and len(s) == 4:
            s[0] = self.batch
        return s

    @staticmethod
    def same_pads(in_hw, k_hw, s_hw, d_hw=(1, 1)):
        pads_b, pads_e = [], []
        for n, k, s, d in zip(in_hw, k_hw, s_hw, d_hw):
            ek = (k - 1) * d + 1
            out = (n + s - 1) // s
            total = max((out - 1) * s + ek - n, 0)
            pads_b.append(total // 2)
            pads_e.append(total - total // 2)
        return pads_b + pads_e

    def activation(self, x, code):
        if code == 0:
            return x
        if code == 1:
            return self.node("Relu", [x], "relu")
        if code == 3:
            return self.relu6(x)
        raise SystemExit("fused activation %d is not supported" % code)

    def relu6(self, x):
        a = self.node("Relu", [x], "relu")
        shifted = self.node("Sub", [x, self.init(np.array(6.0, np.float32), "six")], "sub6")
        b = self.node("Relu", [shifted], "relu")
        return self.node("Sub", [a, b], "relu6")

    # ---- operators
    def conv(self, op, opts, depthwise):
        ins = op.vector(1, "i")
        outs = op.vector(2, "i")
        x = self.value(ins[0])
        w = self.const(ins[1]).astype(np.float32)
        bias = self.const(ins[2]).astype(np.float32) if len(ins) > 2 and ins[2] >= 0 else None
        in_shape = self.shape(ins[0])
        if depthwise:
            padding, sw, sh = opts.scalar(0, "b"), opts.scalar(1, "i", 1), opts.scalar(2, "i", 1)
            act = opts.scalar(4, "b")
            dw, dh = opts.scalar(5, "i", 1), opts.scalar(6, "i", 1)
            # [1, kh, kw, C*M] -> [C*M, 1, kh, kw]
            kw = w.transpose(3, 0, 1, 2)
            group = in_shape[3]
        else:
            padding, sw, sh, act = opts.scalar(0, "b"), opts.scalar(1, "i", 1), opts.scalar(2, "i", 1), opts.scalar(3, "b")
            dw, dh = opts.scalar(4, "i", 1), opts.scalar(5, "i", 1)
            kw = w.transpose(0, 3, 1, 2)  # [O, kh, kw, I] -> [O, I, kh, kw]
            group = 1
        k_hw = kw.shape[2:]
        pads = self.same_pads(in_shape[1:3], k_hw, (sh, sw), (dh, dw)) if padding == 0 else [0, 0, 0, 0]
        inputs = [x, self.init(kw, "w")]
        if bias is not None:
            inputs.append(self.init(bias, "b"))
        y = self.node("Conv", inputs, "conv", kernel_shape=list(k_hw), strides=[sh, sw], pads=pads,
                      dilations=[dh, dw], group=group)
        self.names[outs[0]] = self.activation(y, act)

    def transpose_conv_bias(self, op):
        # MediaPipe's Convolution2DTransposeBias: input, weights [O, kh, kw, I], bias; options are the
        # raw TfLiteTransposeConvParams (padding, stride_w, stride_h).
        ins = op.vector(1, "i")
        outs = op.vector(2, "i")
        padding, sw, sh = struct.unpack_from("<iii", op.bytes(5), 0)
        w = self.const(ins[1]).astype(np.float32)
        bias = self.const(ins[2]).astype(np.float32)
        kw = w.transpose(3, 0, 1, 2)  # -> [I, O, kh, kw]
        kh, kww = kw.shape[2:]
        in_shape = self.shape(ins[0])
        out_shape = self.shape(outs[0])
        if padding == 0:  # SAME: output = input * stride
            tot_h = max((in_shape[1] - 1) * sh + kh - out_shape[1], 0)
            tot_w = max((in_shape[2] - 1) * sw + kww - out_shape[2], 0)
            pads = [tot_h // 2, tot_w // 2, tot_h - tot_h // 2, tot_w - tot_w // 2]
        else:
            pads = [0, 0, 0, 0]
        y = self.node("ConvTranspose", [self.value(ins[0]), self.init(kw, "w"), self.init(bias, "b")], "deconv",
                      kernel_shape=[kh, kww], strides=[sh, sw], pads=pads)
        self.names[outs[0]] = y

    def pool(self, op, opts, kind):
        ins = op.vector(1, "i")
        outs = op.vector(2, "i")
        padding, sw, sh = opts.scalar(0, "b"), opts.scalar(1, "i", 1), opts.scalar(2, "i", 1)
        fw, fh, act = opts.scalar(3, "i", 1), opts.scalar(4, "i", 1), opts.scalar(5, "b")
        in_shape = self.shape(ins[0])
        pads = self.same_pads(in_shape[1:3], (fh, fw), (sh, sw)) if padding == 0 else [0, 0, 0, 0]
        if kind == "AveragePool" and any(pads):
            raise SystemExit("padded average pooling is not supported")
        y = self.node(kind, [self.value(ins[0])], "pool", kernel_shape=[fh, fw], strides=[sh, sw], pads=pads)
        self.names[outs[0]] = self.activation(y, act)

    def binary(self, op, opts, kind):
        ins = op.vector(1, "i")
        outs = op.vector(2, "i")
        y = self.node(kind, [self.value(ins[0]), self.value(ins[1])], kind.lower())
        act = opts.scalar(0, "b") if opts is not None else 0
        self.names[outs[0]] = self.activation(y, act)

    def pad(self, op):
        ins = op.vector(1, "i")
        outs = op.vector(2, "i")
        p = self.const(ins[1]).reshape(-1, 2).astype(np.int64)  # NHWC rows (before, after)
        order = [0, 3, 1, 2]
        pads = [int(p[a, 0]) for a in order] + [int(p[a, 1]) for a in order]
        self.names[outs[0]] = self.node("Pad", [self.value(ins[0]), self.init(np.array(pads, np.int64), "pads")],
                                        "pad", mode="constant")

    def prelu(self, op):
        ins = op.vector(1, "i")
        outs = op.vector(2, "i")
        alpha = self.const(ins[1]).astype(np.float32).reshape(-1)
        self.names[outs[0]] = self.node("PRelu", [self.value(ins[0]), self.init(alpha.reshape(-1, 1, 1), "alpha")],
                                        "prelu")

    def hard_swish(self, op):
        ins = op.vector(1, "i")
        outs = op.vector(2, "i")
        x = self.value(ins[0])
        a = self.node("Relu", [self.node("Add", [x, self.init(np.array(3.0, np.float32), "three")], "add3")], "relu")
        b = self.node("Relu", [self.node("Sub", [x, self.init(np.array(3.0, np.float32), "three")], "sub3")], "relu")
        gate = self.node("Sub", [a, b], "gate")
        y = self.node("Mul", [x, gate], "mul")
        self.names[outs[0]] = self.node("Mul", [y, self.init(np.array(1.0 / 6.0, np.float32), "sixth")], "hswish")

    def resize_bilinear(self, op, opts):
        ins = op.vector(1, "i")
        outs = op.vector(2, "i")
        align, half = opts.scalar(2, "b"), opts.scalar(3, "b")
        if align:
            raise SystemExit("align_corners resizing is not supported")
        in_shape = self.shape(ins[0])
        size = self.const(ins[1]).astype(np.int64)
        scales = np.array([1, 1, size[0] / in_shape[1], size[1] / in_shape[2]], np.float32)
        mode = "half_pixel" if half else "asymmetric"
        self.names[outs[0]] = self.node("Resize", [self.value(ins[0]), self.init(np.zeros(0, np.float32), "roi"),
                                                   self.init(scales, "scales")], "resize", mode="linear",
                                        coordinate_transformation_mode=mode)

    def reshape_identity(self, op):
        # Reshapes between shapes of the same NCHW order (e.g. [N,1,1,C] <-> [N,C]) keep the data order.
        ins = op.vector(1, "i")
        outs = op.vector(2, "i")
        src = self.shape(ins[0])
        dst = self.shape(outs[0])
        if len(src) == 4 and src[1] * src[2] != 1 and src[3] != 1:
            raise SystemExit("reshape of a spatial map is not supported")
        self.names[outs[0]] = self.node("Flatten", [self.value(ins[0])], "flat", axis=1) if len(dst) == 2 \
            else self.value(ins[0])

    def run(self):
        for op in self.ops:
            code, custom = self.codes[op.scalar(0, "I", 0)]
            name = OPS.get(code, str(code))
            opts = op.table(4)
            if name == "DEQUANTIZE":
                ins = op.vector(1, "i")
                outs = op.vector(2, "i")
                c = self.const(ins[0])
                if c is None:
                    raise SystemExit("DEQUANTIZE of a computed tensor is not supported")
                self.consts[outs[0]] = c.astype(np.float32)
            elif name == "CONV_2D":
                self.conv(op, opts, False)
            elif name == "DEPTHWISE_CONV_2D":
                self.conv(op, opts, True)
            elif name == "MAX_POOL_2D":
                self.pool(op, opts, "MaxPool")
            elif name == "AVERAGE_POOL_2D":
                self.pool(op, opts, "AveragePool")
            elif name == "ADD":
                self.binary(op, opts, "Add")
            elif name == "MUL":
                self.binary(op, opts, "Mul")
            elif name == "SUB":
                self.binary(op, opts, "Sub")
            elif name == "PAD":
                self.pad(op)
            elif name == "PRELU":
                self.prelu(op)
            elif name == "RELU":
                self.names[op.vector(2, "i")[0]] = self.node("Relu", [self.value(op.vector(1, "i")[0])], "relu")
            elif name == "RELU6":
                self.names[op.vector(2, "i")[0]] = self.relu6(self.value(op.vector(1, "i")[0]))
            elif name == "LOGISTIC":
                self.names[op.vector(2, "i")[0]] = self.node("Sigmoid", [self.value(op.vector(1, "i")[0])], "sigm")
            elif name == "HARD_SWISH":
                self.hard_swish(op)
            elif name == "RESIZE_BILINEAR":
                self.resize_bilinear(op, opts)
            elif name == "RESHAPE":
                self.reshape_identity(op)
            elif name == "CUSTOM" and custom == "Convolution2DTransposeBias":
                self.transpose_conv_bias(op)
            else:
                raise SystemExit("operator %s %s is not supported" % (name, custom))


def truncate(data, op_count, output_tensor):
    """The network cut after its first op_count operators, with output_tensor as its only output:
    the flatbuffer is patched in place (the operator vector's length, the output vector's entry), so
    a runtime that lacks a later operator can still compute everything before it."""
    buf = bytearray(data)
    model = Table(bytes(buf), struct.unpack_from("<I", buf, 0)[0])
    g = model.tables(2)[0]
    ops_at = g._target(3)
    outs_at = g._target(2)
    if op_count > struct.unpack_from("<I", buf, ops_at)[0] or struct.unpack_from("<I", buf, outs_at)[0] < 1:
        raise SystemExit("cannot cut the network there")
    struct.pack_into("<I", buf, ops_at, op_count)
    struct.pack_into("<I", buf, outs_at, 1)
    struct.pack_into("<i", buf, outs_at + 4, output_tensor)
    return bytes(buf)


def nchw(shape):
    return [shape[0], shape[3], shape[1], shape[2]] if len(shape) == 4 else list(shape)


def convert(path, batch=1, input_name="input"):
    data = open(path, "rb").read()
    cv = Converter(data, batch)
    if len(cv.inputs) != 1:
        raise SystemExit("expected one input")
    i0 = cv.inputs[0]
    nhwc = cv.shape(i0)
    cv.names[i0] = cv.node("Transpose", [input_name], "nchw", perm=[0, 3, 1, 2])
    cv.run()
    out_names, out_shapes = [], []
    for o in cv.outputs:
        out_names.append(cv.names[o])
        out_shapes.append(cv.shape(o))
    graph = helper.make_graph(cv.nodes, "tflite", [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, nhwc)],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, nchw(s))
                               for n, s in zip(out_names, out_shapes)],
                              cv.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="tarvik")
    model.ir_version = 6
    return model, input_name, nhwc, out_names, out_shapes


if __name__ == "__main__":
    m, _, shape, names, shapes = convert(sys.argv[1], int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    onnx.save(m, sys.argv[2])
    print(shape, list(zip(names, shapes)))
