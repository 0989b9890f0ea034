// What a host program does to hand an OpenCV frame to the engines: NV12 from packed BGR, a
// framework tensor that refers to the host's pixels without copying them, and the loop's frame.
#ifndef TARVIK_TOOLS_HOST_HOST_FRAMES_H
#define TARVIK_TOOLS_HOST_HOST_FRAMES_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "platform/ai_framework/ai_framework.h"
#include "tools/host/host_loop.h"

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

// The options of an engine of a device: 1 reads packed BGR through the CPU pre-processing, 0 reads
// NV12 through the NPU's dynamic pre-processing block.
inline ovra::Options DeviceOptions(int device) {
    ovra::Options options;
    options.device = static_cast<uint32_t>(device);
    options.dimOrder = device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    return options;
}

// One sensor frame for the loop: the 4:2:0 twin (into nv12, which must outlive the frame) for the
// trackers, and what the engines read: the packed BGR pixels for device 1, the 4:2:0 frame for
// device 0. bgr must be tightly packed with an even size.
inline HostFrame MakeHostFrame(const cv::Mat& bgr, std::vector<uint8_t>& nv12, int device, int degree = 0) {
    BgrToNv12(bgr, nv12);
    HostFrame frame;
    frame.yuv.width = static_cast<float>(bgr.cols);
    frame.yuv.height = static_cast<float>(bgr.rows);
    frame.yuv.stride = frame.yuv.width;
    frame.yuv.degree = degree;
    frame.yuv.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
    frame.yuv.imageTensor = WrapBuffer(nv12.data(), nv12.size());
    frame.image = frame.yuv;
    if (device == 1) {
        frame.image.format = ovra::TK_IMAGE_BGR888;
        frame.image.imageTensor = WrapBuffer(bgr.data, bgr.total() * 3);
    }
    return frame;
}

}  // namespace tarvik_host

#endif
