// Masks through the real runtime with a probe network whose cell (r, c) is the mean, over the
// crop's block (r, c), of the normalised channel mean (tools/containers/probes_attribute.py): the
// bright disc painted in each face comes back as set cells at its place. The expected mask is read
// off the frame the engine is given, over the crop rectangle, independently of the engine's turns;
// through the decorator it is that mask turned clockwise by the frame's degree.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/face_segmentation/face_segmentation.h"
#include "engine/tarvik/face_segmentation/face_segmentation_decorator.h"
#include "engine/tarvik/model_engine/face_crop_internal.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/face_engine_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/probe_frames.h"

namespace {

using ovra::TKFaceBBox;
using ovra::TKFaceMask;
using tarvik_test::Box;

constexpr int kCells = 16;

struct DiscFace {
    TKFaceBBox box;   // in the upright frame
    float cx, cy, r;  // the bright disc, upright frame pixels
};

// Boxes at the borders and inside; each disc sits off the face's centre so that a wrong turn moves it.
std::vector<DiscFace> Faces() {
    return {
        {Box(0, 40, 110, 170), 40, 80, 30},      {Box(150, 0, 260, 120), 230, 40, 25},
        {Box(520, 350, 640, 480), 560, 440, 30}, {Box(280, 180, 400, 320), 320, 290, 35},
        {Box(440, 60, 560, 200), 520, 100, 28},
    };
}

cv::Mat PaintScene(const std::vector<DiscFace>& faces) {
    cv::Mat scene(480, 640, CV_8UC3, cv::Scalar(30, 30, 30));
    for (const DiscFace& f : faces) {
        scene(cv::Rect(static_cast<int>(f.box.left), static_cast<int>(f.box.top),
                       static_cast<int>(f.box.right - f.box.left), static_cast<int>(f.box.bottom - f.box.top)))
            .setTo(cv::Scalar(90, 90, 90));
        cv::circle(scene, cv::Point(static_cast<int>(f.cx), static_cast<int>(f.cy)), static_cast<int>(f.r),
                   cv::Scalar(255, 255, 255), cv::FILLED);
    }
    return scene;
}

// The probe's score of each cell from the frame itself: the mean, over the cell's part of the crop,
// of the normalised channel mean; -1 marks a cell too close to the threshold to call.
std::vector<int> ExpectedMask(const cv::Mat& bgr, const TKFaceBBox& box) {
    const float bw = box.right - box.left, bh = box.bottom - box.top;
    const uint32_t x0 = ovra::EvenFloor(std::max(box.left - 0.05f * bw, 0.0f));
    const uint32_t y0 = ovra::EvenFloor(std::max(box.top - 0.05f * bh, 0.0f));
    const uint32_t x1 = ovra::EvenFloor(std::min(box.right + 0.05f * bw, static_cast<float>(bgr.cols)));
    const uint32_t y1 = ovra::EvenFloor(std::min(box.bottom + 0.05f * bh, static_cast<float>(bgr.rows)));
    const float mean[3] = {104, 116, 124};
    const float factor[3] = {0.0174255f, 0.0175018f, 0.0171204f};
    std::vector<int> mask(kCells * kCells, 0);
    for (int r = 0; r < kCells; ++r) {
        for (int c = 0; c < kCells; ++c) {
            const double ya = y0 + (y1 - y0) * r / double(kCells), yb = y0 + (y1 - y0) * (r + 1) / double(kCells);
            const double xa = x0 + (x1 - x0) * c / double(kCells), xb = x0 + (x1 - x0) * (c + 1) / double(kCells);
            double sum = 0.0, weight = 0.0;
            for (int y = static_cast<int>(ya); y < static_cast<int>(std::ceil(yb)); ++y) {
                for (int x = static_cast<int>(xa); x < static_cast<int>(std::ceil(xb)); ++x) {
                    const double wy = std::min<double>(y + 1, yb) - std::max<double>(y, ya);
                    const double wx = std::min<double>(x + 1, xb) - std::max<double>(x, xa);
                    const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
                    double v = 0.0;
                    for (int k = 0; k < 3; ++k) {
                        v += (p[k] - mean[k]) * factor[k] / 3.0;
                    }
                    sum += v * wx * wy;
                    weight += wx * wy;
                }
            }
            const double score = sum / weight;
            mask[r * kCells + c] = std::fabs(score - 0.5) < 0.3 ? -1 : (score > 0.5 ? 1 : 0);
        }
    }
    return mask;
}

// Cell (i, j) turned clockwise by degree.
std::vector<int> TurnMask(const std::vector<int>& m, int degree) {
    std::vector<int> out(m.size());
    for (int i = 0; i < kCells; ++i) {
        for (int j = 0; j < kCells; ++j) {
            int to = i * kCells + j;
            if (degree == 90) {
                to = j * kCells + (kCells - 1 - i);
            } else if (degree == 180) {
                to = kCells * kCells - 1 - (i * kCells + j);
            } else if (degree == 270) {
                to = (kCells - 1 - j) * kCells + i;
            }
            out[static_cast<size_t>(to)] = m[static_cast<size_t>(i * kCells + j)];
        }
    }
    return out;
}

struct ProbeCase {
    int device;
    int degree;
    bool decorated;
};

std::string Name(const ::testing::TestParamInfo<ProbeCase>& info) {
    return "device" + std::to_string(info.param.device) + "_degree" + std::to_string(info.param.degree) +
           (info.param.decorated ? "_decorated" : "");
}

class SegmentationProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(SegmentationProbe, TheDiscOfEveryFaceComesBackAtItsPlace) {
    ovra::RegisterOnnxBackend();
    const ProbeCase c = GetParam();
    const ovra::Options options = c.device == 1 ? tarvik_test::CpuOptions() : tarvik_test::NpuYuvOptions();
    std::shared_ptr<ovra::TKFaceSegmentation> engine = ovra::CreateTKFaceSegmentation16();
    if (c.decorated) {
        engine = std::make_shared<ovra::TKFaceSegmentationDecoratorCPURotate>(engine);
    }
    const std::string model = tarvik_test::ProbeDir() + (c.device == 1 ? "seg_cpu.omc" : "seg_npu.omc");
    ASSERT_EQ(engine->Init(model, "TK_FACE_SEGMENTATION", options), 0);

    const std::vector<DiscFace> faces = Faces();
    const tarvik_test::ProbeFrame frame = tarvik_test::MakeProbeFrame(PaintScene(faces), c.degree, c.device == 0);
    std::vector<TKFaceBBox> boxes;
    for (const DiscFace& f : faces) {
        boxes.push_back(tarvik_test::TurnBox(f.box, 640, 480, c.degree));
    }
    std::vector<TKFaceMask> masks;
    ASSERT_EQ(engine->Process(frame.image, boxes, masks), 0);
    ASSERT_EQ(masks.size(), faces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        std::vector<int> expected = ExpectedMask(frame.bgr, boxes[i]);
        if (c.decorated) {
            expected = TurnMask(expected, c.degree);
        }
        ASSERT_EQ(masks[i].maskSize, kCells);
        int ones = 0, decided = 0;
        for (size_t j = 0; j < expected.size(); ++j) {
            if (expected[j] < 0) {
                continue;
            }
            ++decided;
            ones += expected[j];
            EXPECT_EQ(masks[i].mask[j], expected[j]) << "face " << i << " cell " << j / kCells << "," << j % kCells;
        }
        EXPECT_GT(ones, 12) << i;
        EXPECT_GT(decided, 200) << i;
        for (size_t j = expected.size(); j < sizeof(masks[i].mask); ++j) {
            ASSERT_EQ(masks[i].mask[j], 0);
        }
    }
}

std::vector<ProbeCase> Cases() {
    std::vector<ProbeCase> cases;
    for (int device : {1, 0}) {
        for (int degree : {0, 90, 180, 270}) {
            for (bool decorated : {false, true}) {
                cases.push_back(ProbeCase{device, degree, decorated});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Frames, SegmentationProbe, ::testing::ValuesIn(Cases()), Name);

// A face whose crop is under the NPU stage's 16-pixel resize input among good faces: only it is
// refused (an empty mask at its place, a log line naming it and the rule), the good faces get the
// masks they get without it.
TEST(SegmentationStageRefusal, OnlyTheTinyFaceIsRefused) {
    ovra::RegisterOnnxBackend();
    std::shared_ptr<ovra::TKFaceSegmentation> engine = ovra::CreateTKFaceSegmentation16();
    ASSERT_EQ(
        engine->Init(tarvik_test::ProbeDir() + "seg_npu.omc", "TK_FACE_SEGMENTATION", tarvik_test::NpuYuvOptions()), 0);
    const std::vector<DiscFace> faces = Faces();
    const tarvik_test::ProbeFrame frame = tarvik_test::MakeProbeFrame(PaintScene(faces), 0, true);
    std::vector<TKFaceBBox> good;
    for (const DiscFace& f : faces) {
        good.push_back(f.box);
    }
    std::vector<TKFaceMask> plain;
    ASSERT_EQ(engine->Process(frame.image, good, plain), 0);
    ASSERT_EQ(plain.size(), good.size());

    const size_t at = 1;
    std::vector<TKFaceBBox> boxes = good;
    boxes.insert(boxes.begin() + at, Box(300, 100, 308, 108));
    tarvik_test::LogCapture capture;
    std::vector<TKFaceMask> masks;
    ASSERT_EQ(engine->Process(frame.image, boxes, masks), 0);
    ASSERT_EQ(masks.size(), boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const TKFaceMask e = i == at ? TKFaceMask{} : plain[i < at ? i : i - 1];
        EXPECT_EQ(masks[i].maskSize, e.maskSize) << i;
        EXPECT_EQ(tarvik_test::SetCells(masks[i]), tarvik_test::SetCells(e)) << i;
    }
    ASSERT_EQ(capture.Messages(3).size(), 1u);
    EXPECT_EQ(
        capture.Messages(3)[0].rfind("faceBbox is invalid: [300.000000 100.000000 308.000000 108.000000], the NPU "
                                     "stage refuses its crop: resize input ",
                                     0),
        0u)
        << capture.Messages(3)[0];
}

}  // namespace
