// Frames of opencv-doc's photographs and videos as a host hands them to the engines, for the tests
// that run real networks: packed BGR for device 1, NV12 through the NPU block for device 0.
#ifndef TARVIK_TESTS_SUPPORT_REAL_FRAMES_H
#define TARVIK_TESTS_SUPPORT_REAL_FRAMES_H

#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "tools/host/host_frames.h"

namespace tarvik_test {

inline std::string ModelsDir() {
    const char* dir = std::getenv("TARVIK_MODELS_DIR");
    return dir != nullptr ? std::string(dir) + "/" : std::string("models/");
}

inline std::string DataDir() { return "/usr/share/doc/opencv-doc/examples/data/"; }

// A still (frame < 0) or frame `frame` of a video in opencv-doc's data folder; empty when absent.
inline cv::Mat LoadDataFrame(const std::string& file, int frame) {
    if (frame < 0) {
        return cv::imread(DataDir() + file, cv::IMREAD_COLOR);
    }
    cv::VideoCapture video(DataDir() + file);
    cv::Mat image;
    for (int i = 0; i <= frame && video.read(image); ++i) {
    }
    return image;
}

// Options of the two device paths as the host sets them.
inline ovra::Options DeviceOptions(int device) { return tarvik_host::DeviceOptions(device); }

// The frame cut to what the NPU stage reads (width a multiple of 16, even height), in the device's
// pixel format. The record refers to bgr or nv12, which must outlive it.
struct HostFrame {
    cv::Mat bgr;
    std::vector<uint8_t> nv12;
    ovra::AIImageInfo image;

    HostFrame(const cv::Mat& full, int device) {
        bgr = full(cv::Rect(0, 0, full.cols & ~15, full.rows & ~1)).clone();
        tarvik_host::BgrToNv12(bgr, nv12);
        image.width = static_cast<float>(bgr.cols);
        image.height = static_cast<float>(bgr.rows);
        image.stride = image.width;
        image.format = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
        image.imageTensor = device == 1 ? tarvik_host::WrapBuffer(bgr.data, bgr.total() * 3)
                                        : tarvik_host::WrapBuffer(nv12.data(), nv12.size());
    }
    HostFrame(const HostFrame&) = delete;
    HostFrame& operator=(const HostFrame&) = delete;
};

inline void DrawBox(cv::Mat& canvas, const ovra::TKFaceBBox& b, const cv::Scalar& colour) {
    cv::rectangle(canvas, cv::Point(int(b.left), int(b.top)), cv::Point(int(b.right), int(b.bottom)), colour, 1);
}

}  // namespace tarvik_test

#endif
