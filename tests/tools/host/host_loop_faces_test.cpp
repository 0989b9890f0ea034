// The per-face stages of the host loop with the library's own engines from the factory, whose
// models are programmable ones: every landmark point at the centre of the model's input, constant
// attribute scores and a mask that is face everywhere. The test sees where the points land in the
// frame (in the face box, whatever the frame's orientation and on either rotation path) and that
// every stage's result reaches the face.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/host_loop_fixture.h"
#include "tools/host/host_loop.h"

namespace {

using ovra::TKFaceBBox;

using tarvik_test::WrapBytes;

// Reports one fixed box, given in the upright frame.
class FixedDetector : public tarvik_test::TestDetector {
public:
    int32_t Process(const ovra::AIImageInfo&, ovra::DetectionResults& results, ovra::DetectionConfig) override {
        results.faceBboxes.push_back(box);
        return 0;
    }
    TKFaceBBox box{0.95f, 100, 60, 180, 140, 0};
};

// Landmark outputs: every point at (0.3, 0.5) of the model input, left of the centre of an upright
// face; pose and occlusion 0.
ovra::ProgrammableModel LeftOfCentre() {
    ovra::ProgrammableModel model;
    model.onRun = [](const ovra::ProgrammableModelCall& call) {
        for (size_t k = 0; k < call.outputs.size(); ++k) {
            const ovra::AITensorView v = ovra::ViewTensor(call.outputs[k]);
            float* f = static_cast<float*>(v.data);
            for (size_t i = 0; i < v.size / sizeof(float); ++i) {
                f[i] = k == 0 ? (i % 2 == 0 ? 0.3f : 0.5f) : 0.0f;
            }
        }
        return 0;
    };
    return model;
}

// Every output value set to value.
ovra::ProgrammableModel Constant(float value) {
    ovra::ProgrammableModel model;
    model.onRun = [value](const ovra::ProgrammableModelCall& call) {
        for (const auto& out : call.outputs) {
            const ovra::AITensorView v = ovra::ViewTensor(out);
            float* f = static_cast<float*>(v.data);
            for (size_t i = 0; i < v.size / sizeof(float); ++i) {
                f[i] = value;
            }
        }
        return 0;
    };
    return model;
}

class HostLoopFaces : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik_host_faces_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char* f : {"face_landmark.omc", "face_attribute.omc", "face_segmentation.omc"}) {
            std::ofstream(dir_ + "/" + f) << "model";
        }
        saved_ = ovra::FaceEngineMgr::GetInstance().GetModelDirs();
        ovra::FaceEngineMgr::GetInstance().SetModelDirs(dir_, dir_);
        ovra::BindProgrammableModel("TK_FACE_LANDMARK", LeftOfCentre());
        ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", Constant(0.25f));
        ovra::BindProgrammableModel("TK_FACE_SEGMENTATION", Constant(1.0f));
    }
    void TearDown() override {
        ovra::ClearProgrammableModels();
        ovra::FaceEngineMgr::GetInstance().SetModelDirs(saved_[0], saved_[1]);
        for (const char* f : {"face_landmark.omc", "face_attribute.omc", "face_segmentation.omc"}) {
            unlink((dir_ + "/" + f).c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::vector<std::string> saved_;
};

// An attribute engine that refuses every face, as the library's engine marks a refused face: a
// record whose every score is NaN.
class RefusingAttribute : public ovra::TKFaceAttribute {
public:
    int32_t Process(const ovra::AIImageInfo&, const std::vector<TKFaceBBox>& boxes, const std::vector<ovra::TKDegree>&,
                    std::vector<ovra::TKFaceAttr>& attrs) override {
        ovra::TKFaceAttr refused;
        float* scores = &refused.age;
        for (size_t k = 0; k < sizeof(refused) / sizeof(float); ++k) {
            scores[k] = std::numeric_limits<float>::quiet_NaN();
        }
        attrs.insert(attrs.end(), boxes.size(), refused);
        return 0;
    }
};

// The loop on one frame whose upright content is turned clockwise by degree; the face found there.
// attribute, when given, replaces the factory's attribute engine.
tarvik_host::HostFace RunOneFrame(int degree, int device, int32_t& status,
                                  std::shared_ptr<ovra::TKFaceAttribute> attribute = nullptr) {
    ovra::Options options;
    options.device = static_cast<uint32_t>(device);
    options.dimOrder = device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    options.aippRotate = device == 0;  // the NPU turns the crops; on the CPU the decorators do
    ovra::TarvikFactory factory;
    tarvik_host::HostEngines engines;
    engines.detector = std::make_shared<FixedDetector>();
    engines.tracking = factory.CreateFaceTracking();
    engines.landmark = factory.CreateFaceLandmark("TK_FACE_LANDMARK", options);
    engines.direction = factory.CreateFaceDirection("TK_FACE_DIRECTION", options);
    engines.attribute = attribute != nullptr ? attribute : factory.CreateFaceAttribute("TK_FACE_ATTRIBUTE", options);
    engines.segmentation = factory.CreateFaceSegmentation("TK_FACE_SEGMENTATION", options);
    status = 1;
    tarvik_host::HostFace none;
    if (engines.landmark == nullptr || engines.direction == nullptr || engines.attribute == nullptr ||
        engines.segmentation == nullptr) {
        ADD_FAILURE() << "the factory refused an engine";
        return none;
    }
    tarvik_host::HostLoopSettings settings;
    settings.facesOnUprightFrame = !options.aippRotate;
    tarvik_host::HostLoop loop;
    if (loop.Init(engines, settings) != 0) {
        ADD_FAILURE() << "the loop did not start";
        return none;
    }
    // A 320 x 240 upright frame of noise, turned as the sensor delivers it.
    const bool turned = degree == 90 || degree == 270;
    const int w = turned ? 240 : 320, h = turned ? 320 : 240;
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3), yuv(static_cast<size_t>(w) * h * 3 / 2, 128);
    std::mt19937 rng(3);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        yuv[i] = static_cast<uint8_t>(rng() % 256);
        bgr[3 * i] = bgr[3 * i + 1] = bgr[3 * i + 2] = yuv[i];
    }
    tarvik_host::HostFrame frame;
    frame.yuv.width = static_cast<float>(w);
    frame.yuv.height = static_cast<float>(h);
    frame.yuv.stride = frame.yuv.width;
    frame.yuv.degree = degree;
    frame.yuv.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
    frame.yuv.imageTensor = WrapBytes(yuv);
    frame.image = frame.yuv;
    if (device == 1) {
        frame.image.format = ovra::TK_IMAGE_BGR888;
        frame.image.imageTensor = WrapBytes(bgr);
    }
    tarvik_host::HostFrameResult result;
    status = loop.Process(0, frame, result);
    if (result.faces.size() != 1) {
        ADD_FAILURE() << "faces: " << result.faces.size() << ", failed stage "
                      << tarvik_host::HostStageName(result.failedStage);
        return none;
    }
    return result.faces[0];
}

TEST_P(HostLoopFaces, EveryStageReachesTheFaceInTheSensorFrame) {
    const int degree = std::get<0>(GetParam());
    const int device = std::get<1>(GetParam());
    int32_t status = 0;
    const tarvik_host::HostFace upright = RunOneFrame(0, device, status);
    ASSERT_EQ(status, 0);
    const tarvik_host::HostFace face = RunOneFrame(degree, device, status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(upright.hasPoints);
    ASSERT_TRUE(face.hasPoints);
    EXPECT_EQ(face.points.pointNum, 71u);
    // The points lie left of the face's centre in the upright frame: on the sensor their offset
    // from the box centre is that offset turned clockwise by the degree.
    const float ux = upright.points.x[0] - (upright.box.left + upright.box.right) / 2;
    const float uy = upright.points.y[0] - (upright.box.top + upright.box.bottom) / 2;
    ASSERT_LT(ux, -5.0f);
    const float ex = degree == 90 ? -uy : degree == 180 ? -ux : degree == 270 ? uy : ux;
    const float ey = degree == 90 ? ux : degree == 180 ? -uy : degree == 270 ? -ux : uy;
    const float cx = (face.box.left + face.box.right) / 2, cy = (face.box.top + face.box.bottom) / 2;
    for (uint32_t k = 0; k < face.points.pointNum; ++k) {
        EXPECT_NEAR(face.points.x[k] - cx, ex, 2.0f) << "point " << k;
        EXPECT_NEAR(face.points.y[k] - cy, ey, 2.0f) << "point " << k;
    }
    EXPECT_TRUE(face.hasPose);
    EXPECT_TRUE(face.hasDirection);
    EXPECT_TRUE(face.hasAttr);
    EXPECT_FLOAT_EQ(face.attr.gender[0], 0.25f);
    ASSERT_TRUE(face.hasMask);
    EXPECT_EQ(face.mask.maskSize, 16);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(face.mask.mask[i], 1) << i;
    }
}

// A face the attribute engine refused gets no attributes, and the smoother is not fed its record.
TEST_F(HostLoopFaces, RefusedAttributesAreNotSmoothed) {
    int32_t status = 1;
    const tarvik_host::HostFace face = RunOneFrame(0, 1, status, std::make_shared<RefusingAttribute>());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(face.hasPoints);
    EXPECT_FALSE(face.hasAttr);
    EXPECT_TRUE(face.hasMask);
}

INSTANTIATE_TEST_SUITE_P(DegreesDevices, HostLoopFaces,
                         ::testing::Combine(::testing::Values(0, 90, 180, 270), ::testing::Values(1, 0)));

}  // namespace
