#!/usr/bin/python3
"""Packages MediaPipe selfie segmentation (256 x 256, Apache-2.0) as the 16 x 16 face mask model.

The segmentation engine hands over the face box (5 % wider on every side) stretched to 256 x 256,
channels B, G, R carrying (p - mean) * var with the engine's means 104, 116, 124 and its
half-precision factors; it sets a mask cell where the output exceeds 0.5. The container's network:

  input adapter   back to R, G, B in [0, 1], the selfie network's input (a 1 x 1 convolution);
  selfie network  person probability per pixel, 256 x 256 (converted by tflite_to_onnx.py);
  output adapter  the mean of each 16 x 16 block: the fraction of the cell that is person (face,
                  hair, neck) rather than background, 1 x 1 x 16 x 16.

TensorFlow's TFLite runtime lacks MediaPipe's custom last layer (Convolution2DTransposeBias), so the
reference is the runtime's output of the network cut before that layer, followed by that layer (a
2 x 2, stride 2 transposed convolution with bias, then the sigmoid) and the pooling in numpy. The
reference input is opencv-doc's messi5.jpg stretched to 256 x 256 (person and background), else
smooth noise.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_container import load_image, prepend_adapter, write_container  # noqa: E402
import tflite_to_onnx  # noqa: E402

MEAN = [104.0, 116.0, 124.0]
VAR = [float(np.frombuffer(np.uint16(bits).tobytes(), np.float16)[0]) for bits in (0x2476, 0x247B, 0x2462)]
SIDE, CELLS = 256, 16


def find_last_layer(conv):
    """(operator index, input tensor, weights, bias) of the custom transposed convolution, which must
    be followed by nothing but the sigmoid producing the network output."""
    for i, op in enumerate(conv.ops):
        code, custom = conv.codes[op.scalar(0, "I", 0)]
        if custom == "Convolution2DTransposeBias":
            ins = op.vector(1, "i")
            rest = [tflite_to_onnx.OPS.get(conv.codes[o.scalar(0, "I", 0)][0]) for o in conv.ops[i + 1:]]
            if rest != ["LOGISTIC"] or len(ins) != 3:
                raise SystemExit("unexpected layers after the transposed convolution: %s" % rest)
            return i, ins[0], conv.const(ins[1]).astype(np.float64), conv.const(ins[2]).astype(np.float64)
    raise SystemExit("no Convolution2DTransposeBias layer")


def head_numpy(features, weights, bias):
    """features [H, W, C] -> sigmoid of the 2 x 2 stride-2 transposed convolution, [2H, 2W]."""
    h, w, _ = features.shape
    out = np.einsum("yxc,dec->ydxe", features.astype(np.float64), weights[0]).reshape(2 * h, 2 * w) + bias[0]
    return 1.0 / (1.0 + np.exp(-np.clip(out, -80, 80)))


def pool_numpy(mask):
    k = SIDE // CELLS
    return mask.reshape(CELLS, k, CELLS, k).mean(axis=(1, 3))


def selfie_reference(tflite, node_modules, network_in):
    """Selfie segmentation's pooled 16 x 16 person fractions [N, 16, 16] for network inputs
    [N, 256, 256, 3] (R, G, B in [0, 1]): TensorFlow's TFLite runtime on the network cut before its
    custom last layer, then that layer and the pooling in numpy."""
    here = os.path.dirname(os.path.abspath(__file__))
    data = open(tflite, "rb").read()
    conv = tflite_to_onnx.Converter(data, 1)
    conv.names[conv.inputs[0]] = "input"
    conv.run()  # resolves the dequantised weights
    last, feature_tensor, weights, bias = find_last_layer(conv)
    masks = []
    with tempfile.TemporaryDirectory() as tmp:
        cut, inp, out = (os.path.join(tmp, n) for n in ("cut.tflite", "in.f32", "out.f32"))
        with open(cut, "wb") as f:
            f.write(tflite_to_onnx.truncate(data, last, feature_tensor))
        for image in network_in:
            image[None].astype("<f4").tofile(inp)
            subprocess.run(["node", os.path.join(here, "tflite_reference.js"), node_modules, cut, inp, out, "1",
                            str(SIDE), str(SIDE), "3"], check=True, stderr=subprocess.DEVNULL)
            features = np.fromfile(out, "<f4").reshape(SIDE // 2, SIDE // 2, -1)
            masks.append(pool_numpy(head_numpy(features, weights, bias)))
    return np.stack(masks).astype(np.float32)


def reference_image(path):
    img = load_image(path)
    if img is not None:
        import cv2
        return cv2.resize(img, (SIDE, SIDE), interpolation=cv2.INTER_AREA).astype(np.float64)
    rng = np.random.default_rng(20261223)
    return np.kron(rng.uniform(0, 255, size=(16, 16, 3)), np.ones((16, 16, 1)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tflite", required=True)
    ap.add_argument("--node-modules", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name", default="face_segmentation")
    ap.add_argument("--image", default="/usr/share/doc/opencv-doc/examples/data/messi5.jpg")
    args = ap.parse_args()
    model, in_name, in_shape, outs, _ = tflite_to_onnx.convert(args.tflite, 1)
    if in_shape != [1, SIDE, SIDE, 3] or len(outs) != 1:
        raise SystemExit("unexpected network input %s" % in_shape)
    model, _ = prepend_adapter(model, MEAN, VAR, [2, 1, 0], 1.0 / 255.0, 0.0, True)
    g = model.graph
    g.node.append(helper.make_node("AveragePool", [outs[0]], ["mask"], kernel_shape=[SIDE // CELLS] * 2,
                                   strides=[SIDE // CELLS] * 2))
    del g.output[:]
    g.output.append(helper.make_tensor_value_info("mask", TensorProto.FLOAT, [1, 1, CELLS, CELLS]))
    onnx.checker.check_model(model)
    os.makedirs(args.out_dir, exist_ok=True)
    net_file = args.name + ".onnx"
    onnx.save(model, os.path.join(args.out_dir, net_file))

    bgr = reference_image(args.image)
    engine_in = np.stack([(bgr[:, :, k] - MEAN[k]) * VAR[k] for k in range(3)], axis=2)[None].astype(np.float32)
    network_in = (bgr[:, :, ::-1] / 255.0)[None].astype(np.float32)
    ref_out = selfie_reference(args.tflite, args.node_modules, network_in)
    for binding in ("tensor", "aipp"):
        print(write_container(args.out_dir, args.name, net_file, binding, "nhwc", "nhwc", (1, 3, SIDE, SIDE), ["mask"],
                              engine_in, ref_out.ravel(), 1e-3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
