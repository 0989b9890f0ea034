// NV12 to B,G,R against two independent converters (OpenCV, libyuv). Their BT.601 coefficients and rounding
// differ from our six-bit fixed point, so the frames stay in studio range (luma 16..235, chroma 16..240),
// where the block rule's luma floor does not apply, and colours are compared within a few levels.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "algorithm/face_utils/face_cv_common_utils.h"

namespace {

struct Diff {
    int max = 0;
    double mean = 0.0;
};

Diff Compare(const std::vector<uint8_t>& ours, const uint8_t* peer, int width, int height, int peerPitch) {
    Diff d;
    long sum = 0;
    // An odd last column is not written by our conversion.
    const int columns = width - width % 2;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < columns * 3; ++c) {
            const int e = std::abs(static_cast<int>(ours[static_cast<size_t>(r) * width * 3 + c]) -
                                   static_cast<int>(peer[static_cast<size_t>(r) * peerPitch + c]));
            d.max = std::max(d.max, e);
            sum += e;
        }
    }
    d.mean = static_cast<double>(sum) / (static_cast<double>(height) * columns * 3);
    return d;
}

class Nv12OracleTest : public ::testing::TestWithParam<int> {};

TEST_P(Nv12OracleTest, AgreesWithOpenCvAndLibyuvInStudioRange) {
    const int width = GetParam();
    const int height = 32;
    std::mt19937 rng(static_cast<uint32_t>(width));
    std::uniform_int_distribution<int> luma(16, 235);
    std::uniform_int_distribution<int> chroma(16, 240);
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 3 / 2);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint8_t>(i < static_cast<size_t>(width) * height ? luma(rng) : chroma(rng));
    }
    std::vector<uint8_t> ours(static_cast<size_t>(width) * height * 3, 0);
    ASSERT_EQ(ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(frame.data(), ours.data(), {width, height, width}, width),
              0);

    const cv::Mat nv12(height * 3 / 2, width, CV_8UC1, frame.data());
    cv::Mat bgr;
    cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
    const Diff cvDiff = Compare(ours, bgr.data, width, height, static_cast<int>(bgr.step));
    EXPECT_LE(cvDiff.max, 3);
    EXPECT_LT(cvDiff.mean, 1.0);

    // libyuv's RGB24 is B, G, R in memory.
    std::vector<uint8_t> yuv(static_cast<size_t>(width) * height * 3, 0);
    ASSERT_EQ(libyuv::NV12ToRGB24(frame.data(), width, frame.data() + width * height, width, yuv.data(), width * 3,
                                  width, height),
              0);
    const Diff yuvDiff = Compare(ours, yuv.data(), width, height, width * 3);
    EXPECT_LE(yuvDiff.max, 3);
    EXPECT_LT(yuvDiff.mean, 1.0);
}

// Whole blocks only, blocks and remaining columns, remaining columns only.
INSTANTIATE_TEST_SUITE_P(Widths, Nv12OracleTest, ::testing::Values(64, 70, 14));

}  // namespace
