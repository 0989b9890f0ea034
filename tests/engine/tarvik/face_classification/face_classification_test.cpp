#include <gtest/gtest.h>

#include <limits>

#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::FaceEngineMgr;
using ovra::Options;
using tarvik_test::LogCapture;

using CreateFunc = std::shared_ptr<ovra::TKFaceClassification> (*)();

ovra::AIImageInfo MakeFrame(uint32_t width, uint32_t height, const uint8_t (&bgr)[3]) {
    ovra::AIImageInfo image;
    image.width = static_cast<float>(width);
    image.height = static_cast<float>(height);
    image.stride = static_cast<float>(width);
    image.format = ovra::TK_IMAGE_BGR888;
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    const std::string size = std::to_string(static_cast<size_t>(width) * height * 3);
    if (tensor->Init(ovra::AITensorDescription{size, "4", "1", size, "1", "1"})) {
        auto* p = static_cast<uint8_t*>(tensor->GetBuffer());
        for (size_t i = 0; i < static_cast<size_t>(width) * height * 3; ++i) {
            p[i] = bgr[i % 3];
        }
    }
    image.imageTensor = tensor;
    return image;
}

class FaceClassificationTest : public ::testing::Test {
protected:
    void TearDown() override { ovra::ClearProgrammableModels(); }
};

TEST_F(FaceClassificationTest, RegisteredWithItsModel) {
    FaceEngineMgr& mgr = FaceEngineMgr::GetInstance();
    EXPECT_EQ(mgr.GetEngineCreateFunc("FaceClassification"),
              reinterpret_cast<void*>(&ovra::CreateTKFaceClassification224));
    const auto in = mgr.GetEngineInputDims("TK_FACE_CLASSIFICATION");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>({in[0].n, in[0].c, in[0].h, in[0].w}), std::vector<uint32_t>({1, 3, 224, 224}));
    const auto out = mgr.GetEngineOutputDims("TK_FACE_CLASSIFICATION");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>({out[0].n, out[0].c, out[0].h, out[0].w}), std::vector<uint32_t>({1, 2, 1, 1}));
    EXPECT_EQ(mgr.GetModelPath("TK_FACE_CLASSIFICATION"), "/vendor/etc/models/Tarvik/build/face_classification.omc");
}

TEST_F(FaceClassificationTest, ScoresTheWholeImageScaledToTheInput) {
    std::vector<float> seen;
    uint32_t seenBytes = 0;
    bool fail = false;  // the binding is taken when the model loads
    ovra::ProgrammableModel model;
    model.onRun = [&](const ovra::ProgrammableModelCall& call) {
        if (fail || call.inputs.size() != 1 || call.outputs.size() != 1) {
            return 1;
        }
        const ovra::AITensorView in = ovra::ViewTensor(call.inputs[0]);
        seenBytes = in.size;
        const float* f = static_cast<const float*>(in.data);
        seen.assign(f, f + in.size / sizeof(float));
        float* out = static_cast<float*>(ovra::ViewTensor(call.outputs[0]).data);
        out[0] = 0.25f;
        out[1] = 0.8125f;
        return 0;
    };
    ovra::BindProgrammableModel("TK_FACE_CLASSIFICATION", model);
    auto create = reinterpret_cast<CreateFunc>(FaceEngineMgr::GetInstance().GetEngineCreateFunc("FaceClassification"));
    ASSERT_NE(create, nullptr);
    std::shared_ptr<ovra::TKFaceClassification> engine = create();
    ASSERT_NE(engine, nullptr);
    Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    ASSERT_EQ(engine->Init(FaceEngineMgr::GetInstance().GetModelPath("TK_FACE_CLASSIFICATION"),
                           "TK_FACE_CLASSIFICATION", options),
              0);
    const uint8_t colour[3] = {200, 150, 100};
    LogCapture capture;
    float conf = 0.0f;
    ASSERT_EQ(engine->Process(MakeFrame(640, 480, colour), conf), 0);
    EXPECT_FLOAT_EQ(conf, 0.8125f);
    // 640 x 480 scaled to 224 x 224, no padding, mean 104, 117, 123 subtracted, factor 1.
    ASSERT_EQ(seenBytes, 224u * 224u * 12u);
    const float expected[3] = {96.0f, 33.0f, -23.0f};
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], expected[i % 3]) << i;
    }
    EXPECT_EQ(capture.Messages(1), std::vector<std::string>{"TKFaceClassification enter."});
    EXPECT_TRUE(capture.Has(0, "face classification conf [0.812500]"));
    EXPECT_TRUE(capture.Messages(3).empty());

    // Each failing step passes its status up with its message.
    capture.Clear();
    fail = true;
    EXPECT_EQ(engine->Process(MakeFrame(640, 480, colour), conf), 1);
    EXPECT_EQ(capture.Messages(3).back(), "modelService_ process failed!");
    capture.Clear();
    EXPECT_EQ(engine->Process(MakeFrame(0, 0, colour), conf), 1);
    EXPECT_EQ(capture.Messages(3).back(), "aippService_ process failed!");
    capture.Clear();
    EXPECT_EQ(engine->PostProcess(MakeFrame(8, 8, colour), {}, {}, conf), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"outputs.empty"});
    // A score that is not finite is no confidence: refused, conf untouched.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        float scores[2] = {0.5f, bad};
        float kept = 0.25f;
        capture.Clear();
        EXPECT_EQ(engine->PostProcess(MakeFrame(8, 8, colour), {}, {scores}, kept), 1);
        EXPECT_EQ(kept, 0.25f);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"face classification conf is not finite"});
    }

    // Sizes from the host that no unsigned size holds are refused by the pre-processing.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float bad : {nan, -640.0f, 5e9f, std::numeric_limits<float>::infinity()}) {
        ovra::AIImageInfo image = MakeFrame(640, 480, colour);
        image.width = bad;
        capture.Clear();
        EXPECT_EQ(engine->Process(image, conf), 1) << bad;
        EXPECT_EQ(capture.Messages(3).back(), "aippService_ process failed!");
        image = MakeFrame(640, 480, colour);
        image.height = bad;
        EXPECT_EQ(engine->Process(image, conf), 1) << bad;
    }

    EXPECT_EQ(engine->Deinit(), 0);
    EXPECT_EQ(engine->Process(MakeFrame(640, 480, colour), conf), 1);
}

TEST_F(FaceClassificationTest, InitFailures) {
    ovra::TKFaceClassification224 engine;
    Options npuGray;
    npuGray.device = 0;
    npuGray.imgFormat = 3;
    {
        LogCapture capture;
        EXPECT_EQ(engine.Init("/m/c.omc", "TK_FACE_CLASSIFICATION", npuGray), 1);
        EXPECT_EQ(capture.Messages(3).back(), "create AippService failed!");
    }
    Options cpuNchw;
    cpuNchw.device = 1;
    cpuNchw.dimOrder = 1;
    LogCapture capture;
    EXPECT_EQ(engine.Init("/m/c.omc", "TK_FACE_CLASSIFICATION", cpuNchw), 1);
    EXPECT_EQ(capture.Messages(3).back(), "create ModelService failed!");
    float conf = 0.0f;
    EXPECT_EQ(engine.Process(ovra::AIImageInfo{}, conf), 1);
}

}  // namespace
