// The CPU services against OpenCV doing the same job: nearest scaling by whole factors, the turn,
// the border and the normalisation must agree exactly; bilinear upscaling within the one step that
// separates truncation from OpenCV's rounding.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/tk_aipp_service_cpu.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_cpu_uint8.h"
#include "tests/support/aipp_test_util.h"

namespace {

using ovra::EngineAippParam;
using tarvik_test::MakeFrame;
using tarvik_test::MakeParam;
using tarvik_test::RandomBytes;
using tarvik_test::Simple;
using Inputs = std::vector<std::shared_ptr<ovra::IAITensor>>;

cv::Mat Turn(const cv::Mat& m, uint8_t rot) {
    cv::Mat out;
    switch (rot) {
        case 1:
            cv::rotate(m, out, cv::ROTATE_90_CLOCKWISE);
            return out;
        case 2:
            cv::rotate(m, out, cv::ROTATE_180);
            return out;
        case 3:
            cv::rotate(m, out, cv::ROTATE_90_COUNTERCLOCKWISE);
            return out;
        default:
            return m.clone();
    }
}

TEST(AippServiceCpuOracleTest, FloatLetterboxMatchesOpenCvForWholeFactors) {
    const int w = 61;
    const int h = 37;
    const int stride = 64;
    const std::vector<uint8_t> bytes = RandomBytes(static_cast<size_t>(stride) * h * 3, 21);
    const ovra::AIImageInfo image = MakeFrame(bytes, w, h, stride);
    const cv::Mat frame(h, w, CV_8UC3, const_cast<uint8_t*>(bytes.data()), static_cast<size_t>(stride) * 3);
    for (uint8_t rot : {0, 1, 2, 3}) {
        SCOPED_TRACE("rotateParam " + std::to_string(rot));
        // A 40 x 30 crop at (5, 3), scaled by 1/2, turned, padded 3/1/4/2 and normalised.
        EngineAippParam p = MakeParam(5, 3, 40, 30, 20, 15);
        p.padding = {3, 1, 4, 2, true};
        p.rotate.rotateParam = rot;
        p.mean = {16, 128, 255, 0, true};
        p.var = {0x3800, 0x4400, 0x3400, 0x3C00, true};  // 0.5, 4.0, 0.25
        std::vector<EngineAippParam> params{p};
        ovra::TKAippServiceCPU service;
        Inputs inputs;
        ASSERT_EQ(service.Process(image, ovra::Options(), params, inputs), 0);

        cv::Mat small;
        cv::resize(frame(cv::Rect(5, 3, 40, 30)), small, cv::Size(20, 15), 0, 0, cv::INTER_NEAREST);
        cv::Mat normalised;
        Turn(small, rot).convertTo(normalised, CV_32FC3);
        normalised -= cv::Scalar(16, 128, 255);
        cv::multiply(normalised, cv::Scalar(0.5, 4.0, 0.25), normalised);
        cv::Mat expected;
        cv::copyMakeBorder(normalised, expected, 1, 2, 3, 4, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        ASSERT_EQ(Simple(inputs[0])->GetSize(), expected.total() * 12);
        const cv::Mat got(expected.rows, expected.cols, CV_32FC3, Simple(inputs[0])->GetBuffer());
        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
    }
}

TEST(AippServiceCpuOracleTest, Uint8NearestWithBorderMatchesOpenCv) {
    const int w = 33;
    const int h = 17;
    const std::vector<uint8_t> bytes = RandomBytes(static_cast<size_t>(w) * h * 3, 4);
    const ovra::AIImageInfo image = MakeFrame(bytes, w, h, w);
    const cv::Mat frame(h, w, CV_8UC3, const_cast<uint8_t*>(bytes.data()));
    for (uint8_t rot : {0, 1, 2, 3}) {
        SCOPED_TRACE("rotateParam " + std::to_string(rot));
        EngineAippParam p = MakeParam(0, 2, 33, 15, 11, 5);  // thirds in both directions
        p.padding = {2, 0, 1, 3, true};
        p.rotate.rotateParam = rot;
        p.imageFormat = ovra::TK_IMAGE_RGB888;
        std::vector<EngineAippParam> params{p};
        ovra::TKAippServiceCPUUINT8 service;
        Inputs inputs;
        ASSERT_EQ(service.Process(image, ovra::Options(), params, inputs), 0);
        cv::Mat small;
        cv::resize(frame(cv::Rect(0, 2, 33, 15)), small, cv::Size(11, 5), 0, 0, cv::INTER_NEAREST);
        cv::Mat rgb;
        cv::cvtColor(Turn(small, rot), rgb, cv::COLOR_BGR2RGB);
        cv::Mat expected;
        cv::copyMakeBorder(rgb, expected, 0, 3, 2, 1, cv::BORDER_CONSTANT, cv::Scalar::all(114));
        ASSERT_EQ(Simple(inputs[0])->GetSize(), expected.total() * 3);
        const cv::Mat got(expected.rows, expected.cols, CV_8UC3, Simple(inputs[0])->GetBuffer());
        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
    }
}

TEST(AippServiceCpuOracleTest, BilinearUpscaleIsOpenCvTruncatedInsteadOfRounded) {
    const int w = 45;
    const int h = 29;
    const std::vector<uint8_t> bytes = RandomBytes(static_cast<size_t>(w) * h * 3, 8);
    const ovra::AIImageInfo image = MakeFrame(bytes, w, h, w);
    const cv::Mat frame(h, w, CV_8UC3, const_cast<uint8_t*>(bytes.data()));
    // Doubling gives weights of exactly 1/4 and 3/4, which both sides represent exactly.
    std::vector<EngineAippParam> params{MakeParam(0, 0, w, h, 2 * w, 2 * h)};
    ovra::TKAippServiceCPUUINT8 service;
    Inputs inputs;
    ASSERT_EQ(service.Process(image, ovra::Options(), params, inputs), 0);
    cv::Mat expected;
    cv::resize(frame, expected, cv::Size(2 * w, 2 * h), 0, 0, cv::INTER_LINEAR);
    const cv::Mat got(2 * h, 2 * w, CV_8UC3, Simple(inputs[0])->GetBuffer());
    // The first and last row and column follow the service's own border rules.
    const cv::Rect inner(1, 1, 2 * w - 2, 2 * h - 2);
    cv::Mat diff;
    cv::subtract(expected(inner), got(inner), diff, cv::noArray(), CV_16SC3);
    double lo = 0;
    double hi = 0;
    cv::minMaxLoc(diff.reshape(1), &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
    EXPECT_GT(cv::countNonZero(diff.reshape(1)), 0);  // the rounding shows somewhere
}

}  // namespace
