// What a host program does to hand an OpenCV frame to the engines: NV12 from packed BGR, and a
// framework tensor that refers to the host's pixels without copying them.
#ifndef TARVIK_TOOLS_HOST_HOST_FRAMES_H
#define TARVIK_TOOLS_HOST_HOST_FRAMES_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "platform/ai_framework/ai_framework.h"

namespace tarvik_host {

inline std::shared_ptr<ovra::IAITensor> WrapBuffer(void* data, size_t size) {
    auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    t->SetBuffer(data, static_cast<int32_t>(size), false);
    return t;
}

// Luma plane, then interleaved U, V pairs (even width and height).
inline void BgrToNv12(const cv::Mat& bgr, std::vector<uint8_t>& nv12) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const size_t w = static_cast<size_t>(bgr.cols), h = static_cast<size_t>(bgr.rows);
    nv12.resize(w * h * 3 / 2);
    std::memcpy(nv12.data(), i420.data, w * h);
    const uint8_t* u = i420.data + w * h;
    const uint8_t* v = u + (w / 2) * (h / 2);
    uint8_t* uv = nv12.data() + w * h;
    for (size_t i = 0; i < (w / 2) * (h / 2); ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
}

// The engine options of the two device paths as the host sets them: packed BGR through the CPU
// pre-processing (device 1, NHWC tensors) or NV12 through the NPU stage (device 0); float outputs.
inline ovra::Options DeviceOptions(int device) {
    ovra::Options options;
    options.device = static_cast<uint32_t>(device);
    options.dimOrder = device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    return options;
}

}  // namespace tarvik_host

#endif
