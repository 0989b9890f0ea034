// Real network execution for the framework stand-in: model containers whose backend is "onnx" run
// through OpenCV's DNN module on the CPU. A host links libtarvik_onnx and calls
// RegisterOnnxBackend() once (idempotent) to make the model manager load such containers.
#ifndef TARVIK_PLATFORM_ONNX_BACKEND_ONNX_BACKEND_H
#define TARVIK_PLATFORM_ONNX_BACKEND_ONNX_BACKEND_H

namespace ovra {

void RegisterOnnxBackend();

}  // namespace ovra

#endif
