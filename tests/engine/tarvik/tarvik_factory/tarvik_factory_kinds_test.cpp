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
