#include "engine/tarvik/face_landmark/face_detail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/face_engine_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::Dims;
using ovra::FaceDetailResults;
using tarvik_test::Box;
using tarvik_test::LogCapture;
using tarvik_test::SetCells;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kScale = 0.4980392158031464;  // the single-face model's 127 / 255

// Detail models as a host registers them: the single-face model (its 112 x 112 input is taken as
// 128 x 128), the same with 8 and 10 outputs and with batch 2, and the batched model with 16 x 16
// masks, also with a mask output of one face.
const std::vector<Dims> kDetailOutputs = {Dims(1, 3, 1, 1), Dims(1, 3, 1, 1), Dims(1, 4, 1, 1),
                                          Dims(1, 5, 1, 1), Dims(1, 2, 1, 1), Dims(1, 4, 1, 1),
                                          Dims(1, 2, 1, 1), Dims(1, 5, 1, 1), Dims(1, 142, 1, 1)};
std::vector<Dims> Detail2Outputs(uint32_t maskFaces) {
    return {Dims(5, 142, 1, 1), Dims(5, 3, 1, 1), Dims(5, 4, 1, 1), Dims(5, 5, 1, 1),          Dims(5, 2, 1, 1),
            Dims(5, 3, 1, 1),   Dims(5, 4, 1, 1), Dims(5, 2, 1, 1), Dims(maskFaces, 2, 16, 16)};
}
ovra::TarvikRegister gDetailModels("TestDetailModels", nullptr,
                                   {"TEST_DETAIL", "d.omc", "TEST_DETAIL_8", "d8.omc", "TEST_DETAIL_10", "d10.omc",
                                    "TEST_DETAIL_B2", "db2.omc", "TEST_DETAIL2", "d2.omc", "TEST_DETAIL2_SHORT_MASK",
                                    "d2s.omc"},
                                   {{Dims(1, 3, 112, 112)},
                                    {Dims(1, 3, 128, 128)},
                                    {Dims(1, 3, 128, 128)},
                                    {Dims(2, 3, 128, 128)},
                                    {Dims(5, 3, 128, 128)},
                                    {Dims(5, 3, 128, 128)}},
                                   {kDetailOutputs, std::vector<Dims>(kDetailOutputs.begin(), kDetailOutputs.end() - 1),
                                    [] {
                                        std::vector<Dims> d = kDetailOutputs;
                                        d.push_back(Dims(1, 1, 1, 1));
                                        return d;
                                    }(),
                                    kDetailOutputs, Detail2Outputs(5), Detail2Outputs(1)});

const uint16_t kMeans[4] = {10, 20, 30, 0};
const uint16_t kVars[4] = {0x3C00, 0x3C00, 0x3C00, 0x3C00};

class FaceDetailTest : public ::testing::Test {
protected:
    void TearDown() override { ovra::ClearProgrammableModels(); }
};

// Point j of the single-face model sits at model pixel (40 + j % 8, 30 + 2 * (j / 8)).
float ModelX(size_t j) { return 40.0f + static_cast<float>(j % 8); }
float ModelY(size_t j) { return 30.0f + 2.0f * static_cast<float>(j / 8); }

TEST_F(FaceDetailTest, SingleFaceModelFillsPointsAngleAndAttributes) {
    std::vector<ovra::AippDynBatchParam> seen;
    ovra::ProgrammableModel model;
    model.onRun = [&](const ovra::ProgrammableModelCall& call) {
        seen = tarvik_test::BlockRecords(call.inputs);
        tarvik_test::WriteOutput(call.outputs[0], {0.1f, -0.2f, 0.5f});
        tarvik_test::WriteOutput(call.outputs[4], {0.7f, 0.3f});
        tarvik_test::WriteOutput(call.outputs[5], {0.1f, 0.4f, 0.2f, 0.4f});
        tarvik_test::WriteOutput(call.outputs[6], {0.9f, 0.6f});
        tarvik_test::WriteOutput(call.outputs[7], {0.1f, 0.3f, 0.3f, 0.2f, 0.1f});
        std::vector<float> points;
        for (size_t j = 0; j < 71; ++j) {
            points.push_back(static_cast<float>(ModelX(j) * kScale));
            points.push_back(static_cast<float>(ModelY(j) * kScale));
        }
        tarvik_test::WriteOutput(call.outputs[8], points);
        return 0;
    };
    ovra::BindProgrammableModel("TEST_DETAIL", model);
    ovra::TKFaceDetail engine(kMeans, kVars);
    ASSERT_EQ(engine.Init("/m/d.omc", "TEST_DETAIL", tarvik_test::NpuYuvOptions()), 0);
    // degree 270: the crop is turned by 90 for the model (rotateParam 1).
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    frame.image.degree = 270;
    FaceDetailResults results;
    LogCapture capture;
    ASSERT_EQ(engine.Process(frame.image, {Box(200, 100, 300, 220)}, results), 0);
    EXPECT_TRUE(capture.Messages(3).empty());
    ASSERT_EQ(seen.size(), 1u);
    const ovra::AippDynBatchParam& r = seen[0];
    EXPECT_EQ(r.rotateValue, 1);
    EXPECT_EQ(r.resizeOutputW + r.paddingLeft + r.paddingRight, 128);  // 128 x 128 whatever is registered
    EXPECT_EQ(std::vector<int16_t>(r.mean, r.mean + 4), std::vector<int16_t>({10, 20, 30, 0}));
    EXPECT_EQ(r.varReciprocal[0], 0x3C00);

    ASSERT_EQ(results.facePoints.size(), 1u);
    ASSERT_EQ(results.faceAngles.size(), 1u);
    ASSERT_EQ(results.faceAttrs.size(), 1u);
    EXPECT_TRUE(results.faceOcclusions.empty());
    EXPECT_TRUE(results.faceMasks.empty());
    const ovra::TKFacePoints& p = results.facePoints[0];
    EXPECT_EQ(p.pointNum, 71u);
    // A quarter turn of 90: x from the model's y, y from the model's width minus x.
    const float xs = static_cast<float>(r.resizeInputW) / static_cast<float>(r.resizeOutputW);
    const float ys = static_cast<float>(r.resizeInputH) / static_cast<float>(r.resizeOutputH);
    for (size_t j = 0; j < 71; ++j) {
        const float x = static_cast<float>(r.cropX) + xs * (ModelY(j) - static_cast<float>(r.paddingTop));
        const float y = static_cast<float>(r.cropY) + ys * (128.0f - ModelX(j) - static_cast<float>(r.paddingRight));
        EXPECT_NEAR(p.x[j], x, 1e-3f) << j;
        EXPECT_NEAR(p.y[j], y, 1e-3f) << j;
        EXPECT_EQ(p.score[j], 0.0f);
    }
    // Roll 0.5 rad = 28.6 degrees, whole 28, minus the quarter turn: -62.
    EXPECT_NEAR(results.faceAngles[0].yaw, 0.1f / 3.1415927f * 180.0f, 1e-4f);
    EXPECT_NEAR(results.faceAngles[0].pitch, -0.2f / 3.1415927f * 180.0f, 1e-4f);
    EXPECT_EQ(results.faceAngles[0].roll, -62.0f);
    const ovra::TKFaceAttr& a = results.faceAttrs[0];
    EXPECT_EQ(a.age, 24.0f);  // the first of the tied maxima
    EXPECT_EQ(a.gender[0], 0.3f);
    EXPECT_EQ(a.gender[1], 0.7f);
    EXPECT_EQ(a.race[0], 0.2f);
    EXPECT_EQ(a.race[1], 0.1f);
    EXPECT_EQ(a.race[2], 0.4f);
    EXPECT_EQ(a.expression[2], 0.6f);
    EXPECT_EQ(a.expression[0] + a.expression[1] + a.expression[3] + a.eye[0] + a.eye[1], 0.0f);
}

TEST_F(FaceDetailTest, SingleFaceModelRefusals) {
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    for (const char* name : {"TEST_DETAIL_8", "TEST_DETAIL_10"}) {
        bool ran = false;
        ovra::ProgrammableModel model;
        model.onRun = [&](const ovra::ProgrammableModelCall&) {
            ran = true;
            return 0;
        };
        ovra::BindProgrammableModel(name, model);
        ovra::TKFaceDetail engine(kMeans, kVars);
        ASSERT_EQ(engine.Init("/m/d.omc", name, tarvik_test::NpuYuvOptions()), 0);
        FaceDetailResults results;
        LogCapture capture;
        EXPECT_EQ(engine.Process(frame.image, {Box(200, 100, 300, 220)}, results), 1) << name;
        EXPECT_TRUE(ran);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>({"outputs.size() != 9", "PostProcess failed!"}));
        EXPECT_TRUE(results.facePoints.empty() && results.faceAngles.empty() && results.faceAttrs.empty());
    }
    ovra::BindProgrammableModel("TEST_DETAIL_B2", ovra::ProgrammableModel());
    ovra::TKFaceDetail batched(kMeans, kVars);
    LogCapture capture;
    EXPECT_EQ(batched.Init("/m/d.omc", "TEST_DETAIL_B2", tarvik_test::NpuYuvOptions()), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>({"the detail model takes one face per run, its batch is 2!",
                                                             "InitPreProcessParams failed!"}));
}

TEST_F(FaceDetailTest, AngleOfTheRollExampleAndNonFiniteAngles) {
    ovra::TKFaceDetail engine(kMeans, kVars);
    struct Case {
        float a2;
        uint8_t rotateParam;
        float roll;
    };
    // 0.5 rad at a quarter turn of 90 gives -62; -3.5 rad (-200.5, whole -200) upright gives 160.
    for (const Case c : {Case{0.5f, 1, -62.0f}, Case{0.5f, 0, 28.0f}, Case{-3.5f, 0, 160.0f}, Case{3.0f, 3, -99.0f}}) {
        ovra::EngineAippParam param;
        param.rotate.rotateParam = c.rotateParam;
        float angles[3] = {0.0f, 0.0f, c.a2};
        FaceDetailResults results;
        ASSERT_EQ(engine.ParseFaceAngle(ovra::AIImageInfo(), {param}, {angles}, results), 0);
        ASSERT_EQ(results.faceAngles.size(), 1u);
        EXPECT_EQ(results.faceAngles[0].roll, c.roll) << c.a2 << " " << int(c.rotateParam);
    }
    // Not finite, or finite but beyond what degrees can hold in a float (about 5.9e36 radians).
    const float huge = 1e37f;
    const float bads[][3] = {{kNaN, 0.0f, 0.0f}, {huge, 0.0f, 0.0f}, {0.0f, -huge, 0.0f}, {0.0f, 0.0f, huge}};
    for (const auto& input : bads) {
        float bad[3] = {input[0], input[1], input[2]};
        FaceDetailResults results;
        EXPECT_EQ(engine.ParseFaceAngle(ovra::AIImageInfo(), {ovra::EngineAippParam()}, {bad}, results), 1);
        ASSERT_EQ(results.faceAngles.size(), 1u);  // the face keeps its place, without values
        EXPECT_EQ(results.faceAngles[0].yaw, 0.0f);
        EXPECT_EQ(results.faceAngles[0].pitch, 0.0f);
        EXPECT_EQ(results.faceAngles[0].roll, 0.0f);
    }
}

TEST_F(FaceDetailTest, BatchedModelDecodesEveryHeadOfEveryFace) {
    std::vector<ovra::AippDynBatchParam> seen;
    ovra::ProgrammableModel model;
    model.onRun = [&](const ovra::ProgrammableModelCall& call) {
        seen = tarvik_test::BlockRecords(call.inputs);
        for (size_t i = 0; i < seen.size(); ++i) {
            const float f = static_cast<float>(i);
            std::vector<float> points;
            for (size_t j = 0; j < 71; ++j) {
                points.push_back(10.0f + f);
                points.push_back(20.0f + static_cast<float>(j));
            }
            tarvik_test::WriteOutput(call.outputs[0], points, 142 * i);
            tarvik_test::WriteOutput(call.outputs[1], {0.5f, -0.5f, 0.25f}, 3 * i);
            tarvik_test::WriteOutput(call.outputs[2], {0.1f, 0.2f, 0.3f, 0.4f + f}, 4 * i);
            tarvik_test::WriteOutput(call.outputs[3], {0.2f, 0.2f, 0.1f, 0.4f + f, 0.1f}, 5 * i);
            tarvik_test::WriteOutput(call.outputs[4], {0.8f, 0.2f}, 2 * i);
            tarvik_test::WriteOutput(call.outputs[5], {1.0f, 2.0f, 3.0f + f}, 3 * i);
            tarvik_test::WriteOutput(call.outputs[6], {4.0f, 5.0f, 6.0f, 7.0f + f}, 4 * i);
            tarvik_test::WriteOutput(call.outputs[7], {8.0f, 9.0f + f}, 2 * i);
            // Plane 0 above plane 1 gives 0, equal planes give 1, a NaN gives 0.
            std::vector<float> planes(512, 0.0f);
            planes[3] = 1.0f;
            planes[4] = kNaN;
            planes[256 + 5] = 1.0f;
            planes[7 + i] = 2.0f;
            tarvik_test::WriteOutput(call.outputs[8], planes, 512 * i);
        }
        return 0;
    };
    ovra::BindProgrammableModel("TEST_DETAIL2", model);
    ovra::TKFaceDetail2 engine({5.0f, 15.0f, 25.0f, 35.0f, 45.0f}, 16);
    ASSERT_EQ(engine.Init("/m/d2.omc", "TEST_DETAIL2", tarvik_test::NpuYuvOptions()), 0);
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    FaceDetailResults results;
    LogCapture capture;
    ASSERT_EQ(engine.Process(frame.image, {Box(100, 100, 200, 220), Box(300, 150, 420, 300)}, results), 0);
    EXPECT_TRUE(capture.Messages(3).empty());
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(results.facePoints.size(), 2u);
    ASSERT_EQ(results.faceAngles.size(), 2u);
    ASSERT_EQ(results.faceOcclusions.size(), 2u);
    ASSERT_EQ(results.faceAttrs.size(), 2u);
    ASSERT_EQ(results.faceMasks.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const float f = static_cast<float>(i);
        const ovra::AippDynBatchParam& r = seen[i];
        // Points in model pixels back through the crop (the box as it is, no dynamic extension).
        const float xs = static_cast<float>(r.resizeInputW) / static_cast<float>(r.resizeOutputW);
        const float ys = static_cast<float>(r.resizeInputH) / static_cast<float>(r.resizeOutputH);
        EXPECT_NEAR(results.facePoints[i].x[0], r.cropX + xs * (10.0f + f - r.paddingLeft), 1e-3f);
        EXPECT_NEAR(results.facePoints[i].y[70], r.cropY + ys * (90.0f - r.paddingTop), 1e-3f);
        EXPECT_NEAR(results.faceAngles[i].pitch, 0.5f / -3.1415927f * 180.0f, 1e-4f);
        EXPECT_EQ(results.faceOcclusions[i].occlusion[3], 0.4f + f);
        const ovra::TKFaceAttr& a = results.faceAttrs[i];
        EXPECT_EQ(a.age, 35.0f);
        EXPECT_EQ(a.gender[1], 0.8f);
        EXPECT_EQ(a.gender[0], 0.2f);
        EXPECT_EQ(std::vector<float>(a.race, a.race + 3), std::vector<float>({3.0f + f, 1.0f, 2.0f}));
        EXPECT_EQ(std::vector<float>(a.expression, a.expression + 4), std::vector<float>({5.0f, 4.0f, 6.0f, 7.0f + f}));
        EXPECT_EQ(std::vector<float>(a.eye, a.eye + 2), std::vector<float>({8.0f, 9.0f + f}));
        EXPECT_EQ(results.faceMasks[i].maskSize, 16);
        std::vector<size_t> zeros;
        for (size_t l = 0; l < 256; ++l) {
            if (results.faceMasks[i].mask[l] == 0) {
                zeros.push_back(l);
            }
        }
        EXPECT_EQ(zeros, std::vector<size_t>({3, 4, 7 + i})) << i;
        EXPECT_EQ(SetCells(results.faceMasks[i]).size(), 253u);
    }
    EXPECT_EQ(seen[0].rotateValue, 0);
}

// The batched detail model on the NPU service of BGR frames (one image per run): every face gets
// its records. Its crop preparation reports a degree off the quarter turns.
TEST_F(FaceDetailTest, BatchedModelOnBgrFramesRunsFaceByFace) {
    size_t runs = 0;
    ovra::ProgrammableModel model;
    model.onRun = [&runs](const ovra::ProgrammableModelCall& call) {
        const float f = static_cast<float>(runs++);
        tarvik_test::WriteOutput(call.outputs[0], std::vector<float>(142, 10.0f), 0);
        tarvik_test::WriteOutput(call.outputs[2], {0.1f, 0.2f, 0.3f, 0.4f + f}, 0);
        return 0;
    };
    ovra::BindProgrammableModel("TEST_DETAIL2", model);
    ovra::TKFaceDetail2 engine({5.0f, 15.0f, 25.0f, 35.0f, 45.0f}, 16);
    ASSERT_EQ(engine.Init("/m/d2.omc", "TEST_DETAIL2", tarvik_test::NpuBgrOptions()), 0);
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_BGR888, 60);
    FaceDetailResults results;
    LogCapture capture;
    ASSERT_EQ(engine.Process(frame.image, {Box(100, 100, 200, 220), Box(300, 150, 420, 300)}, results), 0);
    EXPECT_TRUE(capture.Messages(3).empty());
    EXPECT_EQ(runs, 2u);
    ASSERT_EQ(results.facePoints.size(), 2u);
    ASSERT_EQ(results.faceOcclusions.size(), 2u);
    ASSERT_EQ(results.faceMasks.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(results.facePoints[i].pointNum, 71u) << i;
        EXPECT_EQ(results.faceOcclusions[i].occlusion[3], 0.4f + static_cast<float>(i)) << i;
    }

    frame.image.degree = 45;
    ovra::EngineAippParam param;
    EXPECT_EQ(engine.SetAippParams(frame.image, Box(100, 100, 200, 220), {0.1f, 0.1f, 0.1f, 0.1f}, param), 1);
    EXPECT_FALSE(param.crop.cropSwitch);
    frame.image.degree = 90;
    EXPECT_EQ(engine.SetAippParams(frame.image, Box(100, 100, 200, 220), {0.1f, 0.1f, 0.1f, 0.1f}, param), 0);
    EXPECT_EQ(param.rotate.rotateParam, 3);
}

TEST_F(FaceDetailTest, BatchedModelRefusals) {
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    struct InitCase {
        std::vector<float> ages;
        int32_t maskSize;
        const char* error;
    };
    const InitCase inits[] = {{{1, 2, 3, 4, 5}, 65, "maskSize_ 65 is out of range!"},
                              {{1, 2, 3, 4}, 16, "ageValues_ holds 4 ages for 5 classes!"},
                              {{1, 2, 3, 4, 5}, -1, "maskSize_ -1 is out of range!"}};
    ovra::BindProgrammableModel("TEST_DETAIL2", ovra::ProgrammableModel());
    for (const InitCase& c : inits) {
        ovra::TKFaceDetail2 engine(c.ages, c.maskSize);
        LogCapture capture;
        EXPECT_EQ(engine.Init("/m/d2.omc", "TEST_DETAIL2", tarvik_test::NpuYuvOptions()), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>({c.error, "InitPreProcessParams failed!"}));
    }
    {
        // Without a registered input the failure is passed on.
        ovra::TKFaceDetail2 engine({1, 2, 3, 4, 5}, 16);
        LogCapture capture;
        EXPECT_EQ(engine.InitPreProcessParams("NOT_REGISTERED"), 1);
        EXPECT_TRUE(capture.Has(3, "inputDims is empty!"));
    }
    ovra::BindProgrammableModel("TEST_DETAIL2_SHORT_MASK", ovra::ProgrammableModel());
    ovra::TKFaceDetail2 engine({1, 2, 3, 4, 5}, 16);
    ASSERT_EQ(engine.Init("/m/d2.omc", "TEST_DETAIL2_SHORT_MASK", tarvik_test::NpuYuvOptions()), 0);
    FaceDetailResults results;
    {
        LogCapture capture;
        EXPECT_EQ(engine.Process(frame.image, {Box(100, 100, 200, 220), Box(300, 150, 420, 300)}, results), 1);
        EXPECT_EQ(capture.Messages(3),
                  std::vector<std::string>({"output 8 holds 512 values, 1024 are needed",
                                            "output 8 does not hold the values of 2 faces!",
                                            "parse landmark result failed!", "PostProcess failed!"}));
        EXPECT_TRUE(results.facePoints.empty() && results.faceAttrs.empty() && results.faceMasks.empty());
    }
    ASSERT_EQ(engine.Process(frame.image, {Box(100, 100, 200, 220)}, results), 0);
    EXPECT_EQ(results.faceMasks.size(), 1u);
    LogCapture capture;
    EXPECT_EQ(engine.ParseMask(frame.image, {ovra::EngineAippParam()}, {}, results), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"vector<float*> outputs is empty!"});
}

}  // namespace
