// Face details through the real runtime with probe networks (tools/containers/probes_attribute.py):
// the points sit on a fixed grid around the model input's centre, so each must come back at the
// same offsets from its face's centre, turned with the frame; angles, pose, occlusion and
// attributes are known functions of the crop's channel means m; the batched model's mask is 1
// where its crop is dark. The expected means and mask are sampled from the upright scene over the
// square crop (padding black), independently of the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/face_landmark/face_detail.h"
#include "engine/tarvik/model_engine/face_crop_internal.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/face_engine_fixture.h"
#include "tests/support/probe_frames.h"

namespace {

using ovra::Dims;
using ovra::FaceDetailResults;
using ovra::TKFaceBBox;
using tarvik_test::Box;

constexpr float kPi = 3.1415927f;
constexpr int kSide = 128;
constexpr int kCells = 16;

ovra::TarvikRegister gProbeModels(
    "TestDetailProbes", nullptr, {"PROBE_DETAIL", "probe_detail.omc", "PROBE_DETAIL2", "probe_detail2.omc"},
    {{Dims(1, 3, 128, 128)}, {Dims(5, 3, 128, 128)}},
    {{Dims(1, 3, 1, 1), Dims(1, 3, 1, 1), Dims(1, 4, 1, 1), Dims(1, 5, 1, 1), Dims(1, 2, 1, 1), Dims(1, 4, 1, 1),
      Dims(1, 2, 1, 1), Dims(1, 5, 1, 1), Dims(1, 142, 1, 1)},
     {Dims(5, 142, 1, 1), Dims(5, 3, 1, 1), Dims(5, 4, 1, 1), Dims(5, 5, 1, 1), Dims(5, 2, 1, 1), Dims(5, 3, 1, 1),
      Dims(5, 4, 1, 1), Dims(5, 2, 1, 1), Dims(5, 2, 16, 16)}});

// Squares of 100 (crop side 120) at every border and inside; a bright disc off each face's centre.
const float kBoxes[6][4] = {{0, 60, 100, 160},    {200, 0, 300, 100},  {540, 380, 640, 480},
                            {260, 200, 360, 300}, {400, 80, 500, 180}, {60, 300, 160, 400}};

cv::Mat PaintScene(bool discs) {
    cv::Mat scene(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int i = 0; i < 6; ++i) {
        const cv::Rect r(static_cast<int>(kBoxes[i][0]), static_cast<int>(kBoxes[i][1]), 100, 100);
        // B equals R: the CPU float path keeps B, G, R where the model asks for R, G, B.
        // Dark enough that the face's cells are clearly below the mask's 0.5.
        const uint8_t br = static_cast<uint8_t>(30 + 20 * i);
        scene(r).setTo(cv::Scalar(br, 100 - 15 * i, br));
        if (discs) {
            cv::circle(scene, cv::Point(r.x + 30, r.y + 35), 22, cv::Scalar(255, 255, 255), cv::FILLED);
        }
    }
    return scene;
}

// The upright square crop of a box as the model sees it, sampled at model pixel centres (channels
// B, G, R on [0, 1]; outside the frame 0, as the padding).
struct Crop {
    std::vector<float> px;  // kSide x kSide x 3
    float Mean(int c) const {
        double s = 0.0;
        for (size_t i = static_cast<size_t>(c); i < px.size(); i += 3) {
            s += px[i];
        }
        return static_cast<float>(s / (kSide * kSide));
    }
    float CellMean(int r, int c) const {
        double s = 0.0;
        const int k = kSide / kCells;
        for (int y = r * k; y < (r + 1) * k; ++y) {
            for (int x = c * k; x < (c + 1) * k; ++x) {
                for (int ch = 0; ch < 3; ++ch) {
                    s += px[(static_cast<size_t>(y) * kSide + x) * 3 + ch];
                }
            }
        }
        return static_cast<float>(s / (3.0 * k * k));
    }
};

Crop SampleCrop(const cv::Mat& scene, const TKFaceBBox& box) {
    const float side = std::max(1.2f * (box.right - box.left), 1.2f * (box.bottom - box.top));
    const float cx = (box.left + box.right) / 2.0f, cy = (box.top + box.bottom) / 2.0f;
    Crop crop;
    crop.px.assign(static_cast<size_t>(kSide) * kSide * 3, 0.0f);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const float sx = cx + (x + 0.5f - kSide / 2.0f) * side / kSide;
            const float sy = cy + (y + 0.5f - kSide / 2.0f) * side / kSide;
            if (sx < 0 || sy < 0 || sx >= scene.cols || sy >= scene.rows) {
                continue;
            }
            const cv::Vec3b p = scene.at<cv::Vec3b>(static_cast<int>(sy), static_cast<int>(sx));
            for (int c = 0; c < 3; ++c) {
                crop.px[(static_cast<size_t>(y) * kSide + x) * 3 + c] = p[c] / 255.0f;
            }
        }
    }
    return crop;
}

// An upright offset (dx, dy) as it lies in a frame turned clockwise by degree.
void TurnOffset(float dx, float dy, int degree, float& ox, float& oy) {
    ox = degree == 90 ? -dy : (degree == 180 ? -dx : (degree == 270 ? dy : dx));
    oy = degree == 90 ? dx : (degree == 180 ? -dy : (degree == 270 ? -dx : dy));
}

// Point j of the probe: the 3 x 3 grid a quarter of the input around its centre.
void ExpectGridPoints(const ovra::TKFacePoints& p, const TKFaceBBox& upright, const TKFaceBBox& turned, int degree,
                      size_t face) {
    ASSERT_EQ(p.pointNum, 71u);
    const float side = std::max(1.2f * (upright.right - upright.left), 1.2f * (upright.bottom - upright.top));
    const float cx = (turned.left + turned.right) / 2.0f, cy = (turned.top + turned.bottom) / 2.0f;
    for (size_t j = 0; j < 71; ++j) {
        const float dx = (static_cast<float>(j % 3) - 1.0f) * side / 4.0f;
        const float dy = (static_cast<float>((j / 3) % 3) - 1.0f) * side / 4.0f;
        float ox = 0.0f, oy = 0.0f;
        TurnOffset(dx, dy, degree, ox, oy);
        // Even crop edges and paddings move a point by up to two model pixels.
        EXPECT_NEAR(p.x[j], cx + ox, 2.5f) << "face " << face << " point " << j;
        EXPECT_NEAR(p.y[j], cy + oy, 2.5f) << "face " << face << " point " << j;
    }
}

// The age class nearest m0 / 0.17, or -1 when m0 lies too near the middle between two classes.
int AgeClass(float m0) {
    const float k = m0 / 0.17f;
    return std::fabs(k - std::floor(k) - 0.5f) < 0.2f ? -1 : static_cast<int>(std::lround(k));
}

struct ProbeCase {
    int device;
    int degree;
};

std::string Name(const ::testing::TestParamInfo<ProbeCase>& info) {
    return "device" + std::to_string(info.param.device) + "_degree" + std::to_string(info.param.degree);
}

std::vector<ProbeCase> Cases() {
    std::vector<ProbeCase> cases;
    for (int device : {1, 0}) {
        for (int degree : {0, 90, 180, 270}) {
            cases.push_back(ProbeCase{device, degree});
        }
    }
    return cases;
}

struct Scene {
    cv::Mat upright;
    tarvik_test::ProbeFrame frame;
    std::vector<TKFaceBBox> uprightBoxes, boxes;
};

Scene MakeScene(const ProbeCase& c, bool discs) {
    Scene s;
    s.upright = PaintScene(discs);
    s.frame = tarvik_test::MakeProbeFrame(s.upright, c.degree, c.device == 0);
    for (const auto& b : kBoxes) {
        s.uprightBoxes.push_back(Box(b[0], b[1], b[2], b[3]));
        s.boxes.push_back(tarvik_test::TurnBox(s.uprightBoxes.back(), 640, 480, c.degree));
    }
    return s;
}

class DetailProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(DetailProbe, SingleFaceModelPlacesPointsAndReadsEveryHead) {
    ovra::RegisterOnnxBackend();
    const ProbeCase c = GetParam();
    const ovra::Options options = c.device == 1 ? tarvik_test::CpuOptions() : tarvik_test::NpuYuvOptions();
    const uint16_t means[4] = {0, 0, 0, 0};
    const uint16_t vars[4] = {0x1C04, 0x1C04, 0x1C04, 0x1C04};
    ovra::TKFaceDetail engine(means, vars);
    ASSERT_EQ(engine.Init(tarvik_test::ProbeDir() + (c.device == 1 ? "detail_cpu.omc" : "detail_npu.omc"),
                          "PROBE_DETAIL", options),
              0);
    const Scene s = MakeScene(c, false);
    FaceDetailResults results;
    ASSERT_EQ(engine.Process(s.frame.image, s.boxes, results), 0);
    ASSERT_EQ(results.facePoints.size(), 6u);
    ASSERT_EQ(results.faceAngles.size(), 6u);
    ASSERT_EQ(results.faceAttrs.size(), 6u);
    const float tol = 0.02f;
    const int quarter = ovra::UprightTurn(c.degree) / 90;
    for (size_t i = 0; i < 6; ++i) {
        ExpectGridPoints(results.facePoints[i], s.uprightBoxes[i], s.boxes[i], c.degree, i);
        const Crop crop = SampleCrop(s.upright, s.uprightBoxes[i]);
        const float m0 = crop.Mean(0), m1 = crop.Mean(1), m2 = crop.Mean(2);
        EXPECT_NEAR(results.faceAngles[i].yaw, m0 / kPi * 180.0f, tol * 60.0f) << i;
        EXPECT_NEAR(results.faceAngles[i].pitch, m1 / kPi * 180.0f, tol * 60.0f) << i;
        // Whole degrees of m2, corrected for the crop's quarter turn.
        float roll = std::fmod(std::trunc(m2 / kPi * 180.0f) - 90.0f * quarter + 360.0f, 360.0f);
        roll = roll > 180.0f ? roll - 360.0f : roll;
        EXPECT_NEAR(results.faceAngles[i].roll, roll, 2.0f) << i;
        const ovra::TKFaceAttr& a = results.faceAttrs[i];
        EXPECT_NEAR(a.gender[1], m1, tol) << i;
        EXPECT_NEAR(a.gender[0], m0, tol) << i;
        EXPECT_NEAR(a.race[1], m0, tol) << i;
        EXPECT_NEAR(a.race[0], m2, tol) << i;
        EXPECT_NEAR(a.race[2], m1 + m2, 2 * tol) << i;
        EXPECT_NEAR(a.expression[2], m0, tol) << i;
        const float ages[5] = {6, 24, 42, 58, 75};
        const int k = AgeClass(m0);
        if (k >= 0) {
            EXPECT_EQ(a.age, ages[k]) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, DetailProbe, ::testing::ValuesIn(Cases()), Name);

class Detail2Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Detail2Probe, BatchedModelPlacesPointsAndItsMaskSeesTheUprightCrop) {
    ovra::RegisterOnnxBackend();
    const ProbeCase c = GetParam();
    const ovra::Options options = c.device == 1 ? tarvik_test::CpuOptions() : tarvik_test::NpuYuvOptions();
    const std::vector<float> ages = {5, 15, 25, 35, 45};
    ovra::TKFaceDetail2 engine(ages, kCells);
    ASSERT_EQ(engine.Init(tarvik_test::ProbeDir() + (c.device == 1 ? "detail2_cpu.omc" : "detail2_npu.omc"),
                          "PROBE_DETAIL2", options),
              0);
    const Scene s = MakeScene(c, true);
    FaceDetailResults results;
    ASSERT_EQ(engine.Process(s.frame.image, s.boxes, results), 0);
    ASSERT_EQ(results.facePoints.size(), 6u);
    ASSERT_EQ(results.faceAngles.size(), 6u);
    ASSERT_EQ(results.faceOcclusions.size(), 6u);
    ASSERT_EQ(results.faceAttrs.size(), 6u);
    ASSERT_EQ(results.faceMasks.size(), 6u);
    const float tol = 0.025f;
    for (size_t i = 0; i < 6; ++i) {
        ExpectGridPoints(results.facePoints[i], s.uprightBoxes[i], s.boxes[i], c.degree, i);
        const Crop crop = SampleCrop(s.upright, s.uprightBoxes[i]);
        const float m0 = crop.Mean(0), m1 = crop.Mean(1), m2 = crop.Mean(2);
        EXPECT_NEAR(results.faceAngles[i].yaw, m1 / -kPi * 180.0f, tol * 60.0f) << i;
        EXPECT_NEAR(results.faceAngles[i].pitch, m0 / -kPi * 180.0f, tol * 60.0f) << i;
        EXPECT_NEAR(results.faceOcclusions[i].occlusion[2], m2, tol) << i;
        EXPECT_NEAR(results.faceOcclusions[i].occlusion[3], 1.0f, 1e-4f) << i;
        const ovra::TKFaceAttr& a = results.faceAttrs[i];
        EXPECT_NEAR(a.gender[1], m1, tol) << i;
        EXPECT_NEAR(a.gender[0], 1.0f - m1, tol) << i;
        EXPECT_NEAR(a.race[1], m0, tol) << i;
        EXPECT_NEAR(a.race[2], m1, tol) << i;
        EXPECT_NEAR(a.race[0], m2, tol) << i;
        EXPECT_NEAR(a.expression[1], m2, tol) << i;
        EXPECT_NEAR(a.expression[0], 1.0f - m2, tol) << i;
        EXPECT_NEAR(a.expression[2], m0, tol) << i;
        EXPECT_NEAR(a.expression[3], m1, tol) << i;
        EXPECT_NEAR(a.eye[0], m2, tol) << i;
        EXPECT_NEAR(a.eye[1], m0, tol) << i;
        const int k = AgeClass(m0);
        if (k >= 0) {
            EXPECT_EQ(a.age, ages[static_cast<size_t>(k)]) << i;
        }
        // The mask is the model's own, of the upright crop: 1 where the crop is dark (padding too).
        const ovra::TKFaceMask& mask = results.faceMasks[i];
        ASSERT_EQ(mask.maskSize, kCells);
        int decided = 0, bright = 0;
        for (int r = 0; r < kCells; ++r) {
            for (int col = 0; col < kCells; ++col) {
                const float mean = crop.CellMean(r, col);
                if (std::fabs(mean - 0.5f) < 0.12f) {
                    continue;
                }
                ++decided;
                bright += mean > 0.5f ? 1 : 0;
                EXPECT_EQ(mask.mask[r * kCells + col], mean > 0.5f ? 0 : 1)
                    << "face " << i << " cell " << r << "," << col;
            }
        }
        EXPECT_GT(decided, 200) << i;
        EXPECT_GT(bright, 8) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, Detail2Probe, ::testing::ValuesIn(Cases()), Name);

}  // namespace
