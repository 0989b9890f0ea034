// The factory's create operations for the per-face and detection kinds, with their registered
// engines and decorators: the model file checks and their messages, the direction engine that
// needs no file, and the wrapping rule of Options.aippRotate.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_attribute/face_attribute_decorator.h"
#include "engine/tarvik/face_direction/face_direction.h"
#include "engine/tarvik/face_landmark/face_landmark_decorator_cpu_rotate.h"
#include "engine/tarvik/face_landmark/face_landmark_variants.h"
#include "engine/tarvik/face_segmentation/face_segmentation.h"
#include "engine/tarvik/face_segmentation/face_segmentation_decorator.h"
#include "engine/tarvik/multi_task/multitask_engine.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/touch_detection/touch_detection.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/face_engine_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_folder_fixture.h"

namespace {

using ovra::FaceEngineMgr;
using ovra::Options;
using ovra::TarvikFactory;
using tarvik_test::LogCapture;

class FactoryKindsTest : public tarvik_test::ModelFolderTest {
protected:
    void SetUp() override {
        ModelFolderTest::SetUp();
        for (const char* model :
             {"TK_FACE_LANDMARK", "TK_FACE_ATTRIBUTE", "TK_FACE_SEGMENTATION", "DETECTION", "TouchDetection"}) {
            ovra::BindProgrammableModel(model, ovra::ProgrammableModel());
        }
    }
    void WriteModels() {
        for (const char* f : {"face_landmark.omc", "face_attribute.omc", "face_segmentation.omc", "multitask_tiny.omc",
                              "touchDetection.omc"}) {
            WriteModel(f);
        }
    }
    static Options WithRotate(bool aippRotate) {
        Options options;
        options.device = 1;
        options.dimOrder = 0;
        options.modelType = 0;
        options.imgFormat = ovra::TK_IMAGE_BGR888;
        options.aippRotate = aippRotate;
        return options;
    }
};

TEST_F(FactoryKindsTest, AMissingModelFileIsRefusedWithTheKindsMessage) {
    LogCapture capture;
    TarvikFactory factory;
    EXPECT_EQ(factory.CreateFaceLandmark("TK_FACE_LANDMARK", WithRotate(true)), nullptr);
    // The landmark path check warns; the others are errors.
    EXPECT_TRUE(capture.Has(2, dir_ + "/face_landmark.omc don't exist!"));
    EXPECT_FALSE(capture.Has("CheckModelParameter failed!"));
    capture.Clear();
    EXPECT_EQ(factory.CreateFaceAttribute("TK_FACE_ATTRIBUTE", WithRotate(true)), nullptr);
    EXPECT_TRUE(capture.Has(3, "CheckModelParameter failed!"));
    capture.Clear();
    EXPECT_EQ(factory.CreateFaceSegmentation("TK_FACE_SEGMENTATION", WithRotate(false)), nullptr);
    EXPECT_TRUE(capture.Has(3, "CheckModelParameter failed!"));
    capture.Clear();
    EXPECT_EQ(factory.CreateDetection("DETECTION", WithRotate(true)), nullptr);
    EXPECT_TRUE(capture.Has(3, "CheckModelParameter failed!"));
    capture.Clear();
    EXPECT_EQ(factory.CreateTouchDetection("TouchDetection", WithRotate(true)), nullptr);
    EXPECT_TRUE(capture.Has(3, "CheckModelParameter failed!"));
}

TEST_F(FactoryKindsTest, TheDirectionEngineNeedsNoModelFile) {
    LogCapture capture;
    auto direction = TarvikFactory().CreateFaceDirection("NO_DIRECTION_MODEL", WithRotate(true));
    ASSERT_NE(direction, nullptr);
    EXPECT_NE(dynamic_cast<ovra::TKFaceDirectionFromLandmark71*>(direction.get()), nullptr);
    EXPECT_TRUE(capture.Has(2, "NO_DIRECTION_MODEL path not registed!"));
    EXPECT_FALSE(capture.Has("CheckModelParameter failed!"));
}

TEST_F(FactoryKindsTest, AippRotateZeroWrapsThePerFaceEnginesInTheirDecorators) {
    WriteModels();
    TarvikFactory factory;
    auto landmark = factory.CreateFaceLandmark("TK_FACE_LANDMARK", WithRotate(false));
    auto attribute = factory.CreateFaceAttribute("TK_FACE_ATTRIBUTE", WithRotate(false));
    auto segmentation = factory.CreateFaceSegmentation("TK_FACE_SEGMENTATION", WithRotate(false));
    ASSERT_NE(landmark, nullptr);
    ASSERT_NE(attribute, nullptr);
    ASSERT_NE(segmentation, nullptr);
    EXPECT_NE(dynamic_cast<ovra::TKFaceLandmarkDecoratorCPURotate*>(landmark.get()), nullptr);
    EXPECT_NE(dynamic_cast<ovra::TKFaceAttributeDecoratorCPURotate*>(attribute.get()), nullptr);
    EXPECT_NE(dynamic_cast<ovra::TKFaceSegmentationDecoratorCPURotate*>(segmentation.get()), nullptr);

    landmark = factory.CreateFaceLandmark("TK_FACE_LANDMARK", WithRotate(true));
    attribute = factory.CreateFaceAttribute("TK_FACE_ATTRIBUTE", WithRotate(true));
    segmentation = factory.CreateFaceSegmentation("TK_FACE_SEGMENTATION", WithRotate(true));
    ASSERT_NE(landmark, nullptr);
    ASSERT_NE(attribute, nullptr);
    ASSERT_NE(segmentation, nullptr);
    EXPECT_EQ(dynamic_cast<ovra::TKFaceLandmarkDecoratorCPURotate*>(landmark.get()), nullptr);
    EXPECT_NE(dynamic_cast<ovra::TKFaceLandmark71Pose*>(landmark.get()), nullptr);
    EXPECT_EQ(dynamic_cast<ovra::TKFaceAttributeDecoratorCPURotate*>(attribute.get()), nullptr);
    EXPECT_NE(dynamic_cast<ovra::TKFaceAttribute16*>(attribute.get()), nullptr);
    // The segmentation decorator derives from the plain engine: the exact type tells them apart.
    const ovra::TKFaceSegmentation& plain = *segmentation;
    EXPECT_EQ(typeid(plain), typeid(ovra::TKFaceSegmentation16));
}

// Each run of a per-face engine tells the framework how many of the model's batch places its faces
// fill, and a full run nothing: seven faces in a batch of five are a whole run and a run of two; the
// NPU's BGR service prepares one face a run.
TEST_F(FactoryKindsTest, PerFaceRunsTellTheFrameworkTheirFilledPlaces) {
    WriteModels();
    std::vector<std::string> seen;
    const ovra::ProgrammableModel model = tarvik_test::FilledBatchRecorder(seen);
    for (const char* name : {"TK_FACE_LANDMARK", "TK_FACE_ATTRIBUTE", "TK_FACE_SEGMENTATION"}) {
        ovra::BindProgrammableModel(name, model);
    }
    const struct {
        Options options;
        size_t faces;
        std::vector<std::string> runs;
    } cases[] = {
        {WithRotate(true), 1, {"1"}},
        {WithRotate(true), 3, {"3"}},
        {WithRotate(true), 5, {"whole"}},
        {WithRotate(true), 7, {"whole", "2"}},
        {tarvik_test::NpuYuvOptions(), 2, {"2"}},
        {tarvik_test::NpuYuvOptions(), 6, {"whole", "1"}},
        {tarvik_test::NpuBgrOptions(), 2, {"1", "1"}},
    };
    TarvikFactory factory;
    for (const auto& c : cases) {
        Options options = c.options;
        options.aippRotate = true;
        const bool bgr = options.imgFormat == ovra::TK_IMAGE_BGR888;
        tarvik_test::OwnedFrame frame =
            tarvik_test::MakeOwnedFrame(640, 480, bgr ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE, 120);
        std::vector<ovra::TKFaceBBox> faces;
        for (size_t i = 0; i < c.faces; ++i) {
            const float x = 20.0f + 80.0f * static_cast<float>(i);
            faces.push_back(tarvik_test::Box(x, 150.0f, x + 60.0f, 220.0f));
        }
        const std::string label =
            "device " + std::to_string(options.device) + ", " + std::to_string(c.faces) + " faces";
        auto landmark = factory.CreateFaceLandmark("TK_FACE_LANDMARK", options);
        auto attribute = factory.CreateFaceAttribute("TK_FACE_ATTRIBUTE", options);
        auto segmentation = factory.CreateFaceSegmentation("TK_FACE_SEGMENTATION", options);
        ASSERT_NE(landmark, nullptr) << label;
        ASSERT_NE(attribute, nullptr) << label;
        ASSERT_NE(segmentation, nullptr) << label;
        seen.clear();
        ovra::FaceDetailResults details;
        EXPECT_EQ(landmark->Process(frame.image, faces, details), 0) << label;
        EXPECT_EQ(seen, c.runs) << "landmark, " << label;
        seen.clear();
        std::vector<ovra::TKFaceAttr> attrs;
        EXPECT_EQ(
            attribute->Process(frame.image, faces, std::vector<ovra::TKDegree>(c.faces, ovra::TK_DEGREE_0), attrs), 0)
            << label;
        EXPECT_EQ(seen, c.runs) << "attribute, " << label;
        seen.clear();
        std::vector<ovra::TKFaceMask> masks;
        EXPECT_EQ(segmentation->Process(frame.image, faces, masks), 0) << label;
        // The segmentation model's batch is one face: its runs are whole.
        EXPECT_EQ(seen, std::vector<std::string>(c.faces, "whole")) << "segmentation, " << label;
    }
}

TEST_F(FactoryKindsTest, DetectionComesFromTheMultitaskRegistration) {
    WriteModels();
    auto detection = TarvikFactory().CreateDetection("DETECTION", WithRotate(true));
    ASSERT_NE(detection, nullptr);
    EXPECT_NE(dynamic_cast<ovra::MultitaskEngine*>(detection.get()), nullptr);
    EXPECT_NE(TarvikFactory().CreateTouchDetection("TouchDetection", WithRotate(true)), nullptr);
}

TEST_F(FactoryKindsTest, AFailedInitIsNeverHandedOut) {
    WriteModels();
    ovra::ProgrammableModel refuse;
    refuse.onLoad = [](const ovra::AIConfig&, const ovra::AIModelDescription&) { return 1; };
    ovra::BindProgrammableModel("TK_FACE_LANDMARK", refuse);
    ovra::BindProgrammableModel("TK_FACE_SEGMENTATION", refuse);
    LogCapture capture;
    EXPECT_EQ(TarvikFactory().CreateFaceLandmark("TK_FACE_LANDMARK", WithRotate(false)), nullptr);
    EXPECT_TRUE(capture.Has(3, "init FaceLandmark failed!"));
    EXPECT_EQ(TarvikFactory().CreateFaceSegmentation("TK_FACE_SEGMENTATION", WithRotate(true)), nullptr);
    EXPECT_TRUE(capture.Has(3, "init FaceSegmentation failed!"));
}

}  // namespace

namespace {

// A model registered for one kind is another network for every other kind: each create operation
// refuses it before creating anything, naming the model, its kind and the kind asked for.
TEST_F(FactoryKindsTest, AModelOfAnotherKindIsRefusedAtCreation) {
    WriteModels();
    WriteModel("face_classification.omc");
    ovra::BindProgrammableModel("TK_FACE_CLASSIFICATION", ovra::ProgrammableModel());
    TarvikFactory factory;
    struct Case {
        const char* model;
        const char* asked;
        const char* registered;
        std::function<bool(const std::string&)> create;  // true when an engine came back
    };
    const Options options = WithRotate(true);
    const Case cases[] = {
        {"DETECTION", "FaceClassification", "Detection",
         [&](const std::string& m) { return factory.CreateFaceClassification(m, options) != nullptr; }},
        {"DETECTION", "FaceAttribute", "Detection",
         [&](const std::string& m) { return factory.CreateFaceAttribute(m, options) != nullptr; }},
        {"TK_FACE_LANDMARK", "FaceSegmentation", "FaceLandmark",
         [&](const std::string& m) { return factory.CreateFaceSegmentation(m, options) != nullptr; }},
        {"TK_FACE_CLASSIFICATION", "Detection", "FaceClassification",
         [&](const std::string& m) { return factory.CreateDetection(m, options) != nullptr; }},
        {"TouchDetection", "FaceLandmark", "TouchDetection",
         [&](const std::string& m) { return factory.CreateFaceLandmark(m, options) != nullptr; }},
        {"TK_FACE_SEGMENTATION", "TouchDetection", "FaceSegmentation",
         [&](const std::string& m) { return factory.CreateTouchDetection(m, options) != nullptr; }},
        {"TK_FACE_ATTRIBUTE", "FaceDirection", "FaceAttribute",
         [&](const std::string& m) { return factory.CreateFaceDirection(m, options) != nullptr; }},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        EXPECT_FALSE(c.create(c.model)) << c.model << " as " << c.asked;
        EXPECT_TRUE(capture.Has(
            3, std::string("model ") + c.model + " is registered for " + c.registered + ", not " + c.asked + "!"))
            << c.model << " as " << c.asked;
    }
    // The models of the kind itself are still created.
    EXPECT_NE(factory.CreateFaceClassification("TK_FACE_CLASSIFICATION", options), nullptr);
    EXPECT_NE(factory.CreateDetection("DETECTION", options), nullptr);
}

}  // namespace
