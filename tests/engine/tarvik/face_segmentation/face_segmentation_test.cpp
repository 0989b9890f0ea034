#include "engine/tarvik/face_segmentation/face_segmentation.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/face_engine_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::EngineAippParam;
using ovra::FaceEngineMgr;
using ovra::Options;
using ovra::TKFaceBBox;
using ovra::TKFaceMask;
using tarvik_test::Box;
using tarvik_test::LogCapture;
using tarvik_test::SetCells;

using CreateFunc = std::shared_ptr<ovra::TKFaceSegmentation> (*)();

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

ovra::TarvikRegister gShortMaskRegister("TestShortSegmentation", nullptr, {"TEST_SEG_SHORT", "short_seg.omc"},
                                        {{ovra::Dims(1, 3, 256, 256)}}, {{ovra::Dims(1, 1, 8, 8)}});

std::shared_ptr<ovra::TKFaceSegmentation> CreateRegistered() {
    auto create = reinterpret_cast<CreateFunc>(FaceEngineMgr::GetInstance().GetEngineCreateFunc("FaceSegmentation"));
    return create == nullptr ? nullptr : create();
}

// Run k sets cell k (row 0, column k) above the threshold and cell 16 + k at exactly 0.5; the
// remaining cells hold non-finite and low scores.
struct MaskModel {
    std::vector<uint8_t> rotations;
    bool fail = false;

    ovra::ProgrammableModel Model() {
        ovra::ProgrammableModel model;
        model.onRun = [this](const ovra::ProgrammableModelCall& call) {
            if (fail) {
                return 1;
            }
            const auto records = tarvik_test::BlockRecords(call.inputs);
            rotations.push_back(records.empty() ? 255 : records[0].rotateValue);
            std::vector<float> scores(256, 0.25f);
            const size_t k = rotations.size() - 1;
            scores[k] = 0.5000001f;
            scores[16 + k] = 0.5f;
            scores[100] = kNaN;
            scores[101] = kInf;
            scores[102] = -kInf;
            tarvik_test::WriteOutput(call.outputs[0], scores);
            return 0;
        };
        return model;
    }
};

class FaceSegmentationTest : public ::testing::Test {
protected:
    void TearDown() override { ovra::ClearProgrammableModels(); }
};

TEST_F(FaceSegmentationTest, RegisteredWithItsModel) {
    FaceEngineMgr& mgr = FaceEngineMgr::GetInstance();
    EXPECT_EQ(mgr.GetEngineCreateFunc("FaceSegmentation"), reinterpret_cast<void*>(&ovra::CreateTKFaceSegmentation16));
    const auto in = mgr.GetEngineInputDims("TK_FACE_SEGMENTATION");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>({in[0].n, in[0].c, in[0].h, in[0].w}), std::vector<uint32_t>({1, 3, 256, 256}));
    const auto out = mgr.GetEngineOutputDims("TK_FACE_SEGMENTATION");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>({out[0].n, out[0].c, out[0].h, out[0].w}), std::vector<uint32_t>({1, 1, 16, 16}));
    EXPECT_EQ(mgr.GetModelPath("TK_FACE_SEGMENTATION"), "/vendor/etc/models/Tarvik/build/face_segmentation.omc");
}

TEST_F(FaceSegmentationTest, EachFaceRunsAloneAndItsMaskTurnsBackToTheFrame) {
    // degree 270 turns the crops by 90 for the model (rotateParam 1); the mask turns back by 270, so
    // row 0, column k comes back at row 15 - k, column 0. degree 0 leaves it in place.
    struct Case {
        int32_t degree;
        uint8_t rotateParam;
        size_t (*cellOf)(size_t k);
    };
    const Case cases[] = {
        {0, 0, [](size_t k) { return k; }},
        {270, 1, [](size_t k) { return (15 - k) * 16; }},
        {90, 3, [](size_t k) { return k * 16 + 15; }},
        {180, 2, [](size_t k) { return 255 - k; }},
    };
    for (const Options& options : {tarvik_test::NpuYuvOptions(), tarvik_test::CpuOptions()}) {
        for (const Case& c : cases) {
            MaskModel scoring;
            ovra::BindProgrammableModel("TK_FACE_SEGMENTATION", scoring.Model());
            auto engine = CreateRegistered();
            ASSERT_EQ(engine->Init("/m/face_segmentation.omc", "TK_FACE_SEGMENTATION", options), 0);
            const int32_t format =
                options.device == 0 ? static_cast<int32_t>(ovra::TK_IMAGE_YUV420SP_NATIVE) : ovra::TK_IMAGE_BGR888;
            tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, format, 80);
            frame.image.degree = c.degree;
            const std::vector<TKFaceBBox> faces = {Box(20, 20, 120, 140), Box(200, 100, 300, 220),
                                                   Box(560, 380, 640, 480)};
            std::vector<TKFaceMask> masks(1);  // the engine appends
            LogCapture capture;
            ASSERT_EQ(engine->Process(frame.image, faces, masks), 0) << options.device << " " << c.degree;
            EXPECT_EQ(capture.Messages(0), std::vector<std::string>{"FaceSegmentation enter."});
            if (options.device == 0) {
                EXPECT_EQ(scoring.rotations, std::vector<uint8_t>(3, c.rotateParam));
            } else {
                EXPECT_EQ(scoring.rotations.size(), 3u);
            }
            ASSERT_EQ(masks.size(), 4u);
            for (size_t k = 0; k < 3; ++k) {
                EXPECT_EQ(masks[k + 1].maskSize, 16);
                // Only the score above 0.5 sets a cell: 0.5 itself and non-finite scores do not.
                EXPECT_EQ(SetCells(masks[k + 1]), std::vector<size_t>{c.cellOf(k)})
                    << options.device << " " << c.degree;
            }
        }
    }
}

TEST_F(FaceSegmentationTest, StretchedCropClippedAtTheBorderWithoutPadding) {
    ovra::TKFaceSegmentation16 engine;
    ASSERT_EQ(engine.InitPreProcessParams("TK_FACE_SEGMENTATION"), 0);
    const tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_BGR888);
    std::vector<EngineAippParam> params;
    ASSERT_EQ(engine.PreProcess(frame.image, {Box(600, 400, 640, 480), Box(0, 0, 100, 100)}, params), 0);
    ASSERT_EQ(params.size(), 2u);
    const EngineAippParam& p = params[0];
    // 5 % of 40 and of 80 beyond the box, clipped at the right and bottom edges, on even pixels.
    EXPECT_EQ(std::vector<uint32_t>({p.crop.cropXmin, p.crop.cropYmin, p.crop.cropW, p.crop.cropH}),
              std::vector<uint32_t>({598, 396, 42, 84}));
    EXPECT_EQ(std::vector<uint32_t>({p.resize.inputW, p.resize.inputH, p.resize.outputW, p.resize.outputH}),
              std::vector<uint32_t>({42, 84, 256, 256}));
    EXPECT_FALSE(p.padding.paddingSwitch);
    EXPECT_EQ(p.padding.paddingLeft + p.padding.paddingTop + p.padding.paddingRight + p.padding.paddingBottom, 0u);
    EXPECT_EQ(std::vector<uint16_t>({p.mean.mean0, p.mean.mean1, p.mean.mean2, p.mean.mean3}),
              std::vector<uint16_t>({104, 116, 124, 0}));
    EXPECT_EQ(std::vector<uint16_t>({p.var.varReci0, p.var.varReci1, p.var.varReci2, p.var.varReci3}),
              std::vector<uint16_t>({0x2476, 0x247B, 0x2462, 0x2000}));
    EXPECT_EQ(p.imageFormat, ovra::TK_IMAGE_BGR888);
    EXPECT_EQ(std::vector<uint32_t>(
                  {params[1].crop.cropXmin, params[1].crop.cropYmin, params[1].crop.cropW, params[1].crop.cropH}),
              std::vector<uint32_t>({0, 0, 104, 104}));
}

// A box over the frame's corner by 0.4 pixels keeps no pixel in its crop: that face alone gets an
// empty mask (maskSize 0), the faces around it their masks.
TEST_F(FaceSegmentationTest, FaceWhoseCropKeepsNoPixelIsRefusedAlone) {
    MaskModel scoring;
    ovra::BindProgrammableModel("TK_FACE_SEGMENTATION", scoring.Model());
    auto engine = CreateRegistered();
    ASSERT_EQ(engine->Init("/m/face_segmentation.omc", "TK_FACE_SEGMENTATION", tarvik_test::NpuYuvOptions()), 0);
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    std::vector<TKFaceMask> masks;
    LogCapture capture;
    ASSERT_EQ(
        engine->Process(frame.image, {Box(10, 10, 60, 60), Box(-10, -10, 0.4f, 0.4f), Box(200, 10, 300, 110)}, masks),
        0);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"face box [-10.000000 -10.000000 0.400000 0.400000] has "
                                                            "no pixel inside the image."});
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_EQ(masks[0].maskSize, 16);
    EXPECT_EQ(masks[1].maskSize, 0);
    EXPECT_TRUE(SetCells(masks[1]).empty());
    EXPECT_EQ(masks[2].maskSize, 16);
    EXPECT_EQ(scoring.rotations.size(), 2u);
}

TEST_F(FaceSegmentationTest, RefusalsLeaveTheMasksAsTheyWere) {
    MaskModel scoring;
    ovra::BindProgrammableModel("TK_FACE_SEGMENTATION", scoring.Model());
    auto engine = CreateRegistered();
    ASSERT_EQ(engine->Init("/m/face_segmentation.omc", "TK_FACE_SEGMENTATION", tarvik_test::NpuYuvOptions()), 0);
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    std::vector<TKFaceMask> masks;
    {
        LogCapture capture;
        EXPECT_EQ(engine->PostProcess(frame.image, {EngineAippParam()}, {}, masks), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"vector<float*> outputs is empty!"});
    }
    {
        // An unusable box is refused alone and keeps its place with an empty mask.
        LogCapture capture;
        EXPECT_EQ(engine->Process(frame.image, {Box(10, 10, 60, 60), Box(700, 10, 800, 60)}, masks), 0);
        EXPECT_EQ(capture.Messages(3),
                  std::vector<std::string>{"faceBbox is invalid: [700.000000 10.000000 800.000000 60.000000]"});
        ASSERT_EQ(masks.size(), 2u);
        EXPECT_EQ(masks[0].maskSize, 16);
        EXPECT_EQ(masks[1].maskSize, 0);
        EXPECT_TRUE(SetCells(masks[1]).empty());
        EXPECT_EQ(scoring.rotations.size(), 1u);
    }
    masks.clear();
    EXPECT_EQ(engine->Process(frame.image, {}, masks), 0);
    EXPECT_TRUE(masks.empty());
    {
        scoring.fail = true;
        LogCapture capture;
        EXPECT_EQ(engine->Process(frame.image, {Box(10, 10, 60, 60)}, masks), 1);
        EXPECT_EQ(capture.Messages(3).back(), "modelService_ process failed!");
    }
    {
        ovra::ProgrammableModel silent;
        ovra::BindProgrammableModel("TEST_SEG_SHORT", silent);
        ovra::TKFaceSegmentation16 shortEngine;
        ASSERT_EQ(shortEngine.Init("/m/x.omc", "TEST_SEG_SHORT", tarvik_test::NpuYuvOptions()), 0);
        LogCapture capture;
        EXPECT_EQ(shortEngine.Process(frame.image, {Box(10, 10, 60, 60)}, masks), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>({"output 0 holds fewer than the 256 values of 1 faces!",
                                                                 "PostProcess failed!"}));
    }
    EXPECT_TRUE(masks.empty());
    EXPECT_EQ(engine->Deinit(), 0);
    LogCapture capture;
    EXPECT_EQ(engine->Process(frame.image, {Box(10, 10, 60, 60)}, masks), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"aippService_ or modelService_ is nullptr!"});
}

}  // namespace
