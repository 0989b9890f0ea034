// The stage's colour conversion and resampler held against OpenCV.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/npu_stage/npu_dynamic_stage_internal.h"
#include "tests/support/npu_stage_test_util.h"

namespace {

using ovra::NpuStageOutputShape;
using ovra::RunNpuDynamicStage;
using tarvik_test::BlockWriter;

std::vector<float> RunStage(const std::vector<uint8_t>& image, BlockWriter& block, const NpuStageOutputShape& shape) {
    std::vector<float> out;
    std::string error;
    EXPECT_TRUE(
        RunNpuDynamicStage(image.data(), image.size(), block.Bytes().data(), block.Bytes().size(), shape, out, error))
        << error;
    return out;
}

// OpenCV's NV12 conversion uses the BT.601 limited-range coefficients to 20 bits; the NPU matrix
// holds them to 8 bits (2.016 for 2.018 at most), which moves a value by less than 0.3, so the two
// rounded results differ by at most 1. OpenCV takes luma below 16 as 16 where the matrix goes on
// below black, so the frame keeps its luma at 16 or more.
TEST(NpuStageOracle, Nv12ConversionMatchesOpenCv) {
    const int w = 48, h = 32;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> nv12(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < nv12.size(); ++i) {
        const int v = byte(rng);
        nv12[i] = static_cast<uint8_t>(i < static_cast<size_t>(w) * h ? std::max(v, 16) : v);
    }
    cv::Mat yuv(h * 3 / 2, w, CV_8UC1, nv12.data());
    cv::Mat bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);

    BlockWriter block(1);
    block.Image(1, w, h);
    block.CscBgr();
    const NpuStageOutputShape shape{3, h, w, true, 0};
    const std::vector<float> out = RunStage(nv12, block, shape);
    ASSERT_EQ(out.size(), size_t{3} * w * h);
    int worst = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int ours = static_cast<int>(out[(static_cast<size_t>(y) * w + x) * 3 + c]);
                worst = std::max(worst, std::abs(ours - bgr.at<cv::Vec3b>(y, x)[c]));
            }
        }
    }
    EXPECT_LE(worst, 1);
}

struct ResizeCase {
    int cropX, cropY, cropW, cropH, outW, outH;
};

// A random frame through the stage (crop and resize, no conversion) and through cv::resize of the
// same crop; the largest difference of a channel value.
int WorstAgainstOpenCv(const ResizeCase& c, int interpolation) {
    const int w = 96, h = 64;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    cv::Mat bgr(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < 3; ++k) {
                bgr.at<cv::Vec3b>(y, x)[k] = static_cast<uint8_t>(byte(rng));
            }
        }
    }
    std::vector<uint8_t> xbgr(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            tarvik_test::SetXbgr(xbgr, w, x, y, p[0], p[1], p[2]);
        }
    }
    cv::Mat expected;
    cv::resize(bgr(cv::Rect(c.cropX, c.cropY, c.cropW, c.cropH)), expected, cv::Size(c.outW, c.outH), 0, 0,
               interpolation);

    BlockWriter block(1);
    block.Image(2, w, h);
    block.Crop(0, c.cropX, c.cropY, c.cropW, c.cropH);
    block.Resize(0, c.cropW, c.cropH, c.outW, c.outH);
    const NpuStageOutputShape shape{3, static_cast<uint32_t>(c.outH), static_cast<uint32_t>(c.outW), false, 0};
    const std::vector<float> out = RunStage(xbgr, block, shape);
    EXPECT_EQ(out.size(), size_t{3} * c.outW * c.outH);
    if (out.size() != size_t{3} * c.outW * c.outH) {
        return 256;
    }
    const size_t plane = static_cast<size_t>(c.outW) * c.outH;
    int worst = 0;
    for (int y = 0; y < c.outH; ++y) {
        for (int x = 0; x < c.outW; ++x) {
            for (int k = 0; k < 3; ++k) {
                const int ours = static_cast<int>(out[k * plane + static_cast<size_t>(y) * c.outW + x]);
                worst = std::max(worst, std::abs(ours - expected.at<cv::Vec3b>(y, x)[k]));
            }
        }
    }
    return worst;
}

// When a size grows the stage is bilinear: cv::resize with INTER_LINEAR uses the same half-pixel
// centres, 11-bit weights and clamping to the edge of the crop; it rounds the blended sum where the
// stage truncates it (and may round a weight one unit the other way), so results differ by at most 1.
class NpuStageBilinearOracle : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(NpuStageBilinearOracle, MatchesOpenCvLinear) { EXPECT_LE(WorstAgainstOpenCv(GetParam(), cv::INTER_LINEAR), 1); }

INSTANTIATE_TEST_SUITE_P(Sizes, NpuStageBilinearOracle,
                         ::testing::Values(ResizeCase{10, 6, 48, 32, 80, 40},    // up, non-integer ratios
                                           ResizeCase{0, 0, 96, 16, 24, 64},     // down in x, up in y, frame edges
                                           ResizeCase{17, 3, 33, 17, 112, 61},   // odd sizes, odd offsets
                                           ResizeCase{5, 9, 80, 40, 35, 100}));  // down in x, up in y

// When no size grows the stage takes the nearest pixel at the corner position: cv::resize with
// INTER_NEAREST takes column floor(j * in / out) too. For scales exact in binary the stage's running
// single-precision sum is exact as well, and the two pick the same pixels.
class NpuStageNearestOracle : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(NpuStageNearestOracle, MatchesOpenCvNearest) { EXPECT_EQ(WorstAgainstOpenCv(GetParam(), cv::INTER_NEAREST), 0); }

INSTANTIATE_TEST_SUITE_P(Sizes, NpuStageNearestOracle,
                         ::testing::Values(ResizeCase{0, 0, 96, 64, 24, 16},    // scale 4, the whole frame
                                           ResizeCase{7, 5, 80, 40, 32, 16},    // 2.5, odd offsets
                                           ResizeCase{3, 2, 52, 36, 16, 16},    // 3.25 and 2.25
                                           ResizeCase{1, 9, 48, 48, 48, 24}));  // one size kept

}  // namespace
