// Attributes through the real runtime with a probe network whose scores are known functions of the
// crop (tools/containers/probes_attribute.py): with m the means of the crop's B, G and R channels on
// [0, 1] and t the mean of B over the crop's top half, the age class is the one nearest m0 / 0.17,
// gender (m1, 1 - m1), race (m0, m1, m2), expression (m2, 1 - m2, m0 + m1, t) and eye (m2, m0).
// Every face of a black frame is painted in its own colours (B differs between the face's upper and
// lower half), so a face whose crop is placed, padded and turned right gives known attributes. The
// frame is turned by its degree with the faces in it, on the CPU and through the emulated NPU stage,
// with and without the CPU-rotation decorator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_attribute/face_attribute_decorator.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/face_engine_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/probe_frames.h"

namespace {

using ovra::TKDegree;
using ovra::TKFaceAttr;
using ovra::TKFaceBBox;
using tarvik_test::Box;

constexpr float kAgeStep = 0.17f;
const float kAges[5] = {6.0f, 24.0f, 43.0f, 58.0f, 83.0f};

struct PaintedFace {
    TKFaceBBox box;  // in the upright frame
    int ageClass;    // the class of the face's mean B
    uint8_t upperB, lowerB, g, r;
};

// Squares of 80 (a crop side of 96), at every border and inside; crops do not reach another face.
std::vector<PaintedFace> Faces() {
    const float boxes[7][4] = {{0, 40, 80, 120},     {120, 0, 200, 80},   {560, 400, 640, 480}, {240, 160, 320, 240},
                               {360, 300, 440, 380}, {460, 60, 540, 140}, {40, 360, 120, 440}};
    // Mean B of class k: 0.17 k / (the box's share of the crop, 1 / 1.44) on [0, 1].
    const uint8_t upper[5] = {0, 102, 165, 227, 250};
    const uint8_t lower[5] = {0, 22, 85, 147, 250};
    std::vector<PaintedFace> faces;
    for (int i = 0; i < 7; ++i) {
        const int k = i % 5;
        faces.push_back(PaintedFace{Box(boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3]), k, upper[k], lower[k],
                                    static_cast<uint8_t>(40 + 30 * i), static_cast<uint8_t>(220 - 25 * i)});
    }
    return faces;
}

cv::Mat PaintScene(const std::vector<PaintedFace>& faces) {
    cv::Mat scene(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    for (const PaintedFace& f : faces) {
        const int l = static_cast<int>(f.box.left), t = static_cast<int>(f.box.top);
        const int r = static_cast<int>(f.box.right), b = static_cast<int>(f.box.bottom);
        const int mid = (t + b) / 2;
        scene(cv::Rect(l, t, r - l, mid - t)).setTo(cv::Scalar(f.upperB, f.g, f.r));
        scene(cv::Rect(l, mid, r - l, b - mid)).setTo(cv::Scalar(f.lowerB, f.g, f.r));
    }
    return scene;
}

// The scores the probe gives a face: the painted area's share of the square crop scales each mean.
struct ExpectedScores {
    float m0, m1, m2, top;
};

ExpectedScores Expect(const PaintedFace& f, int degree, bool decorated) {
    const float bw = f.box.right - f.box.left, bh = f.box.bottom - f.box.top;
    const float side = std::max(1.2f * bw, 1.2f * bh);
    const float share = bw * bh / (side * side);
    ExpectedScores e;
    e.m0 = (f.upperB + f.lowerB) / 2.0f / 255.0f * share;
    e.m1 = f.g / 255.0f * share;
    e.m2 = f.r / 255.0f * share;
    // The engine turns each crop upright; the decorator hands the model the crop as the frame has it:
    // upside down at 180, on its side at 90 and 270 (the top half then holds both colours).
    const int seen = decorated ? degree : 0;
    e.top = (seen == 0 ? f.upperB : (seen == 180 ? f.lowerB : (f.upperB + f.lowerB) / 2.0f)) / 255.0f * share;
    return e;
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

class AttributeProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(AttributeProbe, EveryFaceGetsTheAttributesOfItsColours) {
    ovra::RegisterOnnxBackend();
    const ProbeCase c = GetParam();
    const ovra::Options options = c.device == 1 ? tarvik_test::CpuOptions() : tarvik_test::NpuYuvOptions();
    std::shared_ptr<ovra::TKFaceAttribute> engine = ovra::CreateTKFaceAttribute16();
    if (c.decorated) {
        engine = std::make_shared<ovra::TKFaceAttributeDecoratorCPURotate>(engine);
    }
    // Batches of five: packed into one input on the CPU, five blocks through the NPU stage.
    const std::string model = tarvik_test::ProbeDir() + (c.device == 1 ? "attr_cpu.omc" : "attr_npu.omc");
    ASSERT_EQ(engine->Init(model, "TK_FACE_ATTRIBUTE", options), 0);

    const std::vector<PaintedFace> faces = Faces();
    const tarvik_test::ProbeFrame frame = tarvik_test::MakeProbeFrame(PaintScene(faces), c.degree, c.device == 0);
    std::vector<TKFaceBBox> boxes;
    for (const PaintedFace& f : faces) {
        boxes.push_back(tarvik_test::TurnBox(f.box, 640, 480, c.degree));
    }
    const std::vector<TKDegree> degrees(boxes.size(), static_cast<TKDegree>(c.degree));
    std::vector<TKFaceAttr> attrs;
    ASSERT_EQ(engine->Process(frame.image, boxes, degrees, attrs), 0);
    ASSERT_EQ(attrs.size(), faces.size());
    // Resampling at the painted edges and (on the NPU) the YUV round trip move the means a little.
    const float tol = c.device == 1 ? 0.015f : 0.025f;
    for (size_t i = 0; i < faces.size(); ++i) {
        const ExpectedScores e = Expect(faces[i], c.degree, c.decorated);
        const TKFaceAttr& a = attrs[i];
        ASSERT_EQ(static_cast<int>(std::lround(e.m0 / kAgeStep)), faces[i].ageClass) << i;
        EXPECT_EQ(a.age, kAges[faces[i].ageClass]) << i;
        EXPECT_NEAR(a.gender[1], e.m1, tol) << i;
        EXPECT_NEAR(a.gender[0], 1.0f - e.m1, tol) << i;
        EXPECT_NEAR(a.race[1], e.m0, tol) << i;
        EXPECT_NEAR(a.race[2], e.m1, tol) << i;
        EXPECT_NEAR(a.race[0], e.m2, tol) << i;
        EXPECT_NEAR(a.expression[1], e.m2, tol) << i;
        EXPECT_NEAR(a.expression[0], 1.0f - e.m2, tol) << i;
        EXPECT_NEAR(a.expression[2], e.m0 + e.m1, 2 * tol) << i;
        EXPECT_NEAR(a.expression[3], e.top, tol) << i;
        EXPECT_NEAR(a.eye[0], e.m2, tol) << i;
        EXPECT_NEAR(a.eye[1], e.m0, tol) << i;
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

INSTANTIATE_TEST_SUITE_P(Frames, AttributeProbe, ::testing::ValuesIn(Cases()), Name);

// A face whose crop is under the NPU stage's 16-pixel resize input, in a batch of five good faces:
// only it is refused (a record of NaN scores at its place, a log line naming it and the rule), the good
// faces get the attributes they get without it.
TEST(AttributeStageRefusal, OnlyTheTinyFaceIsRefused) {
    ovra::RegisterOnnxBackend();
    std::shared_ptr<ovra::TKFaceAttribute> engine = ovra::CreateTKFaceAttribute16();
    ASSERT_EQ(engine->Init(tarvik_test::ProbeDir() + "attr_npu.omc", "TK_FACE_ATTRIBUTE", tarvik_test::NpuYuvOptions()),
              0);
    const std::vector<PaintedFace> faces = Faces();
    const tarvik_test::ProbeFrame frame = tarvik_test::MakeProbeFrame(PaintScene(faces), 0, true);
    std::vector<TKFaceBBox> good;
    for (const PaintedFace& f : faces) {
        good.push_back(f.box);
    }
    std::vector<TKFaceAttr> plain;
    ASSERT_EQ(engine->Process(frame.image, good, std::vector<TKDegree>(good.size(), ovra::TK_DEGREE_0), plain), 0);
    ASSERT_EQ(plain.size(), good.size());

    const size_t at = 2;
    std::vector<TKFaceBBox> boxes = good;
    boxes.insert(boxes.begin() + at, Box(300, 300, 308, 308));
    tarvik_test::LogCapture capture;
    std::vector<TKFaceAttr> attrs;
    ASSERT_EQ(engine->Process(frame.image, boxes, std::vector<TKDegree>(boxes.size(), ovra::TK_DEGREE_0), attrs), 0);
    ASSERT_EQ(attrs.size(), boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const TKFaceAttr& a = attrs[i];
        if (i == at) {
            // The refused face's record says so: every score NaN.
            const float* f = &a.age;
            for (size_t k = 0; k < sizeof(TKFaceAttr) / sizeof(float); ++k) {
                EXPECT_TRUE(std::isnan(f[k])) << k;
            }
            continue;
        }
        const TKFaceAttr e = plain[i < at ? i : i - 1];
        EXPECT_EQ(a.age, e.age) << i;
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(a.expression[k], e.expression[k], 1e-5f) << i;
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(a.race[k], e.race[k], 1e-5f) << i;
        }
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(a.gender[k], e.gender[k], 1e-5f) << i;
            EXPECT_NEAR(a.eye[k], e.eye[k], 1e-5f) << i;
        }
    }
    EXPECT_EQ(capture.Messages(3),
              std::vector<std::string>{"faceBbox is invalid: [300.000000 300.000000 308.000000 308.000000], the NPU "
                                       "stage refuses its crop: resize input 10x10 out of range (width 16..1920, "
                                       "height >= 16)"});
}

}  // namespace
