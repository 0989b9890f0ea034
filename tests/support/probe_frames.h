// Frames for the probe-network tests (host only, OpenCV): an upright scene turned clockwise by the
// frame's degree, handed to the engines as packed BGR or as NV12, and face boxes turned with it.
#ifndef TARVIK_TESTS_SUPPORT_PROBE_FRAMES_H
#define TARVIK_TESTS_SUPPORT_PROBE_FRAMES_H

#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "tools/host/host_frames.h"

namespace tarvik_test {

inline std::string ProbeDir() {
    const char* dir = std::getenv("TARVIK_PROBE_DIR");
    return dir != nullptr ? std::string(dir) + "/" : std::string("./");
}

struct ProbeFrame {
    cv::Mat bgr;                  // the turned frame as B, G, R
    std::vector<uint8_t> pixels;  // what the engine reads: a copy of bgr, or its NV12 form
    ovra::AIImageInfo image;
};

// The content of a frame of degree d is the upright scene turned clockwise by d.
inline cv::Mat TurnClockwise(const cv::Mat& upright, int degree) {
    cv::Mat turned;
    switch (degree) {
        case 90:
            cv::rotate(upright, turned, cv::ROTATE_90_CLOCKWISE);
            break;
        case 180:
            cv::rotate(upright, turned, cv::ROTATE_180);
            break;
        case 270:
            cv::rotate(upright, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
            break;
        default:
            turned = upright.clone();
    }
    return turned;
}

inline ProbeFrame MakeProbeFrame(const cv::Mat& upright, int degree, bool nv12) {
    ProbeFrame frame;
    frame.bgr = TurnClockwise(upright, degree);
    if (nv12) {
        tarvik_host::BgrToNv12(frame.bgr, frame.pixels);
    } else {
        frame.pixels.assign(frame.bgr.data, frame.bgr.data + frame.bgr.total() * 3);
    }
    frame.image.width = static_cast<float>(frame.bgr.cols);
    frame.image.height = static_cast<float>(frame.bgr.rows);
    frame.image.stride = static_cast<float>(frame.bgr.cols);
    frame.image.format = nv12 ? ovra::TK_IMAGE_YUV420SP_NATIVE : ovra::TK_IMAGE_BGR888;
    frame.image.degree = degree;
    frame.image.imageTensor = tarvik_host::WrapBuffer(frame.pixels.data(), frame.pixels.size());
    return frame;
}

// A box of the upright width x height scene, turned clockwise by degree with the scene.
inline ovra::TKFaceBBox TurnBox(const ovra::TKFaceBBox& b, float width, float height, int degree) {
    ovra::TKFaceBBox t = b;
    switch (degree) {
        case 90:  // (x, y) -> (height - y, x)
            t.left = height - b.bottom;
            t.top = b.left;
            t.right = height - b.top;
            t.bottom = b.right;
            break;
        case 180:
            t.left = width - b.right;
            t.top = height - b.bottom;
            t.right = width - b.left;
            t.bottom = height - b.top;
            break;
        case 270:  // (x, y) -> (y, width - x)
            t.left = b.top;
            t.top = width - b.right;
            t.right = b.bottom;
            t.bottom = width - b.left;
            break;
        default:
            break;
    }
    return t;
}

}  // namespace tarvik_test

#endif
