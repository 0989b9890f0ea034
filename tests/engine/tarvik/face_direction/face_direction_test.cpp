#include "engine/tarvik/face_direction/face_direction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::TKDegree;
using ovra::TKFacePoints;
using tarvik_test::LogCapture;

ovra::TarvikRegister gTestDirectionModel("TestDirectionModels", nullptr, {"TEST_DIRECTION", "dir.omc"},
                                         {{ovra::Dims(1, 3, 112, 112)}}, {{ovra::Dims(1, 4, 1, 1)}});

// A 71-point set whose five pairs (24, 35), (25, 68), (26, 45), (29, 41), (24, 54) have the given
// differences (first point minus second).
TKFacePoints Pairs(const std::vector<std::pair<float, float>>& d) {
    TKFacePoints p;
    p.pointNum = 71;
    const uint32_t pairs[5][2] = {{24, 35}, {25, 68}, {26, 45}, {29, 41}, {24, 54}};
    for (size_t k = 0; k < 5; ++k) {
        // Point 24 serves two pairs: the second pair's partner is placed relative to it.
        p.x[pairs[k][1]] = p.x[pairs[k][0]] - d[k].first;
        p.y[pairs[k][1]] = p.y[pairs[k][0]] - d[k].second;
    }
    return p;
}

TEST(FaceDirectionTest, RegisteredWithoutModels) {
    ovra::FaceEngineMgr& mgr = ovra::FaceEngineMgr::GetInstance();
    EXPECT_EQ(mgr.GetEngineCreateFunc("FaceDirection"),
              reinterpret_cast<void*>(&ovra::CreateTKFaceDirectionFromLandmark71));
    std::shared_ptr<ovra::TKFaceDirection> engine = ovra::CreateTKFaceDirectionFromLandmark71();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Init("", "", ovra::Options{}), 0);
    std::vector<TKDegree> degrees;
    EXPECT_EQ(engine->Process(ovra::AIImageInfo{}, {ovra::TKFaceBBox{}}, degrees), 0);
    EXPECT_TRUE(degrees.empty());
}

TEST(FaceDirectionTest, LandmarkPairsVote) {
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> d;
        TKDegree expected;
    };
    const std::pair<float, float> right{10, 0}, left{-10, 0}, down{0, 10}, up{0, -10};
    const std::vector<Case> cases = {
        {"all horizontal, dx > 0", {right, right, right, right, right}, ovra::TK_DEGREE_90},
        {"all horizontal, dx < 0", {left, left, left, left, left}, ovra::TK_DEGREE_270},
        {"upright", {up, up, up, up, up}, ovra::TK_DEGREE_0},
        {"two 0, two 180, one 90: the smaller degree", {up, down, up, down, right}, ovra::TK_DEGREE_0},
        {"two 180, two 270, one 0", {down, left, down, left, up}, ovra::TK_DEGREE_180},
        {"coinciding points vote 270", {{0, 0}, {0, 0}, {0, 0}, up, up}, ovra::TK_DEGREE_270},
        {"dx 1, dy 1 is just horizontal", {{1, 1}, {1, 1}, {1, 1}, up, up}, ovra::TK_DEGREE_90},
        {"dx 1, dy 1.5 is vertical", {{1, 1.5f}, {1, 1.5f}, {1, 1.5f}, up, up}, ovra::TK_DEGREE_180},
    };
    ovra::TKFaceDirectionFromLandmark71 engine;
    std::vector<TKFacePoints> sets;
    for (const Case& c : cases) {
        sets.push_back(Pairs(c.d));
    }
    std::vector<TKDegree> degrees = {ovra::TK_DEGREE_270};  // replaced, not appended to
    LogCapture capture;
    ASSERT_EQ(engine.Process(sets, degrees), 0);
    EXPECT_TRUE(capture.Has(0, "TKFaceDirectionFromLandmark71 enter."));
    ASSERT_EQ(degrees.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(degrees[i], cases[i].expected) << cases[i].name;
    }
    // A set without the 71 points (a refused face) has no turn.
    TKFacePoints refused = Pairs(cases[0].d);
    refused.pointNum = 0;
    ASSERT_EQ(engine.Process({refused}, degrees), 0);
    EXPECT_EQ(degrees, std::vector<TKDegree>{ovra::TK_DEGREE_0});
}

TEST(FaceDirectionTest, ModelScoresPickAClass) {
    ovra::TKFaceDirection112 engine;
    ASSERT_EQ(engine.InitPreProcessParams("TEST_DIRECTION"), 0);
    std::vector<float> scores = {0.2f, 0.95f, 0.97f, 0.1f, 0.5f, 0.85f, 0.1f,  0.1f,
                                 0.1f, 0.95f, 0.2f,  0.3f, 0.0f, 0.2f,  0.91f, 0.99f};
    std::vector<TKDegree> degrees;
    ASSERT_EQ(engine.PostProcess(ovra::AIImageInfo{}, std::vector<ovra::EngineAippParam>(4), {scores.data()}, degrees),
              0);
    EXPECT_EQ(degrees,
              std::vector<TKDegree>({ovra::TK_DEGREE_180, ovra::TK_DEGREE_0, ovra::TK_DEGREE_90, ovra::TK_DEGREE_270}));
    LogCapture capture;
    EXPECT_EQ(engine.PostProcess(ovra::AIImageInfo{}, {ovra::EngineAippParam{}}, {}, degrees), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"outputs size() is 0"});
    capture.Clear();
    EXPECT_EQ(engine.PostProcess(ovra::AIImageInfo{}, {ovra::EngineAippParam{}}, {nullptr}, degrees), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"outputs[0] is nullptr!"});
}

TEST(FaceDirectionTest, CropIsClampedAndEven) {
    ovra::TKFaceDirection112 engine;
    ASSERT_EQ(engine.InitPreProcessParams("TEST_DIRECTION"), 0);
    ovra::AIImageInfo image;
    image.width = 640;
    image.height = 480;
    ovra::TKFaceBBox box;
    box.left = 5;
    box.top = 101;
    box.right = 105;
    box.bottom = 477;  // extends to 514.6 -> clamped to 480
    std::vector<ovra::EngineAippParam> params;
    ASSERT_EQ(engine.PreProcess(image, {box}, params), 0);
    ASSERT_EQ(params.size(), 1u);
    const ovra::EngineAippParam& p = params[0];
    // x: 5 - 10 -> 0 ... 115 -> 114; y: 101 - 37.6 = 63.4 -> 62 ... 480.
    EXPECT_EQ(std::vector<uint32_t>({p.crop.cropXmin, p.crop.cropYmin, p.crop.cropW, p.crop.cropH}),
              std::vector<uint32_t>({0, 62, 114, 418}));
    EXPECT_EQ(std::vector<uint32_t>({p.resize.outputW, p.resize.outputH}), std::vector<uint32_t>({112, 112}));
    EXPECT_FALSE(p.padding.paddingSwitch);
    EXPECT_EQ(p.mean.mean2, 123);
    EXPECT_EQ(p.var.varReci0, 0x3C00);
}

// Through the programmable backend on the CPU path, a batch-1 model runs once per box.
TEST(FaceDirectionTest, OneRunPerBoxForABatchOfOne) {
    int runs = 0;
    ovra::ProgrammableModel model;
    model.onRun = [&](const ovra::ProgrammableModelCall& call) {
        float* out = static_cast<float*>(ovra::ViewTensor(call.outputs[0]).data);
        for (int k = 0; k < 4; ++k) {
            out[k] = k == runs % 4 ? 0.95f : 0.0f;
        }
        ++runs;
        return 0;
    };
    ovra::BindProgrammableModel("TEST_DIRECTION", model);
    ovra::TKFaceDirection112 engine;
    ovra::Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    ASSERT_EQ(engine.Init("/m/dir.omc", "TEST_DIRECTION", options), 0);
    std::vector<uint8_t> pixels(640 * 480 * 3, 90);
    ovra::AIImageInfo image;
    image.width = 640;
    image.height = 480;
    image.stride = 640;
    image.format = ovra::TK_IMAGE_BGR888;
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    tensor->SetBuffer(pixels.data(), static_cast<int32_t>(pixels.size()), false);
    image.imageTensor = tensor;
    std::vector<ovra::TKFaceBBox> boxes(3);
    for (size_t i = 0; i < boxes.size(); ++i) {
        boxes[i].left = 100.0f + 100.0f * i;
        boxes[i].top = 100;
        boxes[i].right = 180.0f + 100.0f * i;
        boxes[i].bottom = 200;
        boxes[i].faceID = static_cast<int32_t>(i) + 7;
    }
    std::vector<TKDegree> degrees;
    LogCapture capture;
    ASSERT_EQ(engine.Process(image, boxes, degrees), 0);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(degrees, std::vector<TKDegree>({ovra::TK_DEGREE_0, ovra::TK_DEGREE_90, ovra::TK_DEGREE_180}));
    EXPECT_TRUE(capture.Has(0, "faceID[8] faceDegree[90]."));
    EXPECT_EQ(engine.Deinit(), 0);
    capture.Clear();
    EXPECT_EQ(engine.Process(image, boxes, degrees), 1);
    ovra::ClearProgrammableModels();
}

}  // namespace
