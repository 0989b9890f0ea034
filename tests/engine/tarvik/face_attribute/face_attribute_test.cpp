#include "engine/tarvik/face_attribute/face_attribute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/face_engine_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::EngineAippParam;
using ovra::FaceEngineMgr;
using ovra::Options;
using ovra::TKDegree;
using ovra::TKFaceAttr;
using ovra::TKFaceBBox;
using tarvik_test::Box;
using tarvik_test::LogCapture;
using tarvik_test::SetCells;

using CreateFunc = std::shared_ptr<ovra::TKFaceAttribute> (*)();

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Models with the registered input but outputs shorter than five faces read, or one output short.
ovra::TarvikRegister gShortEyeRegister("TestShortAttribute", nullptr, {"TEST_ATTR_SHORT_EYE", "short_eye.omc"},
                                       {{ovra::Dims(5, 3, 128, 128)}},
                                       {{ovra::Dims(5, 5, 1, 1), ovra::Dims(5, 2, 1, 1), ovra::Dims(5, 3, 1, 1),
                                         ovra::Dims(5, 4, 1, 1), ovra::Dims(4, 2, 1, 1)}});
// Has no eye output at all, so reading output 4 must be refused even for one face. As globals,
// both registrations run before the first test, and Init finds the shapes by model name.
ovra::TarvikRegister gFourOutputsRegister(
    "TestFourOutputsAttribute", nullptr, {"TEST_ATTR_FOUR_OUTPUTS", "four_outputs.omc"}, {{ovra::Dims(5, 3, 128, 128)}},
    {{ovra::Dims(5, 5, 1, 1), ovra::Dims(5, 2, 1, 1), ovra::Dims(5, 3, 1, 1), ovra::Dims(5, 4, 1, 1)}});

// The manager hands out an untyped pointer, so the cast has to name the exact type of the
// registered function; nothing checks it. A null pointer gives an empty engine instead of a call
// through null.
std::shared_ptr<ovra::TKFaceAttribute> CreateRegistered() {
    auto create = reinterpret_cast<CreateFunc>(FaceEngineMgr::GetInstance().GetEngineCreateFunc("FaceAttribute"));
    return create == nullptr ? nullptr : create();
}

// Per-face scores of face g of the call: the Part's example vectors in turn, and values that tell
// the faces apart.
struct FaceScores {
    std::vector<float> age, gender, race, expression, eye;
    float expectedAge;
};

// The age vectors repeat after three faces. Face 0 peaks at class 3 with 0.4, giving 58; faces 1
// and 2 have a tie at 0.3, won by the lower class, giving 6 and 24. Apart from the first gender
// value, the other scores grow with the face number, so a record decoded from the wrong offset
// stands out.
FaceScores ScoresOf(size_t g) {
    const float f = static_cast<float>(g);
    const std::vector<float> ages[3] = {
        {0.2f, 0.2f, 0.1f, 0.4f, 0.1f}, {0.3f, 0.3f, 0.1f, 0.2f, 0.1f}, {0.1f, 0.3f, 0.3f, 0.2f, 0.1f}};
    const float expected[3] = {58.0f, 6.0f, 24.0f};
    return FaceScores{ages[g % 3],
                      {0.8f, 0.2f + f},
                      {1.0f + f, 2.0f + f, 3.0f + f},
                      {10.0f + f, 11.0f + f, 12.0f + f, 13.0f + f},
                      {20.0f + f, 21.0f + f},
                      expected[g % 3]};
}

// g counts the faces the model has scored. It differs from the record's position when earlier
// boxes were refused or the list was not empty before the call.
void ExpectAttrOf(const TKFaceAttr& a, size_t g) {
    const float f = static_cast<float>(g);
    EXPECT_EQ(a.age, ScoresOf(g).expectedAge) << g;
    // gender 1 is the first value, race 1, 2, 0 the three in turn, expression 1, 0, 2, 3.
    EXPECT_FLOAT_EQ(a.gender[0], 0.2f + f) << g;
    EXPECT_FLOAT_EQ(a.gender[1], 0.8f) << g;
    EXPECT_EQ(a.race[1], 1.0f + f) << g;
    EXPECT_EQ(a.race[2], 2.0f + f) << g;
    EXPECT_EQ(a.race[0], 3.0f + f) << g;
    EXPECT_EQ(a.expression[1], 10.0f + f) << g;
    EXPECT_EQ(a.expression[0], 11.0f + f) << g;
    EXPECT_EQ(a.expression[2], 12.0f + f) << g;
    EXPECT_EQ(a.expression[3], 13.0f + f) << g;
    EXPECT_EQ(a.eye[0], 20.0f + f) << g;
    EXPECT_EQ(a.eye[1], 21.0f + f) << g;
}

// Records each run's parameter block and writes the scores of the faces it carries, counting faces
// across runs.
struct ScoringModel {
    // Parameter records per run; for runs with a parameter block, the size of an entry tells how
    // many faces the run carried.
    std::vector<std::vector<ovra::AippDynBatchParam>> runs;
    std::vector<size_t> inputsPerRun;
    std::vector<uint32_t> firstInputBytes;
    // Runs on across calls, so after a full batch the first face of the next one is scored as face
    // 5.
    size_t facesSoFar = 0;
    // Read on each run, so a test can switch it after the model is bound.
    bool fail = false;

    ovra::ProgrammableModel Model() {
        ovra::ProgrammableModel model;
        // The callback holds a pointer to this object, so the object must stay alive and in place
        // while the bound model can run.
        model.onRun = [this](const ovra::ProgrammableModelCall& call) {
            if (fail || call.outputs.size() != 5) {
                return 1;
            }
            inputsPerRun.push_back(call.inputs.size());
            firstInputBytes.push_back(ovra::ViewTensor(call.inputs[0]).size);
            runs.push_back(tarvik_test::BlockRecords(call.inputs));
            // A CPU input packs the model's whole batch.
            const size_t faces = call.inputs.size() == 2 ? runs.back().size() : 5;
            for (size_t j = 0; j < faces; ++j) {
                const FaceScores s = ScoresOf(facesSoFar + j);
                // Faces lie one after another in each output, so face j starts at j times the
                // number of values per face: for j = 2, age starts at 10 and expression at 8.
                tarvik_test::WriteOutput(call.outputs[0], s.age, 5 * j);
                tarvik_test::WriteOutput(call.outputs[1], s.gender, 2 * j);
                tarvik_test::WriteOutput(call.outputs[2], s.race, 3 * j);
                tarvik_test::WriteOutput(call.outputs[3], s.expression, 4 * j);
                tarvik_test::WriteOutput(call.outputs[4], s.eye, 2 * j);
            }
            // With a packed input this advances by five even if fewer faces were handed in, as the
            // unused places are scored too.
            facesSoFar += faces;
            return 0;
        };
        return model;
    }
};

class FaceAttributeTest : public ::testing::Test {
protected:
    // Bindings outlive the test body while the ScoringModel they point to does not, so none may be
    // left for the next test.
    void TearDown() override { ovra::ClearProgrammableModels(); }
};

TEST_F(FaceAttributeTest, RegisteredWithItsModel) {
    FaceEngineMgr& mgr = FaceEngineMgr::GetInstance();
    EXPECT_EQ(mgr.GetEngineCreateFunc("FaceAttribute"), reinterpret_cast<void*>(&ovra::CreateTKFaceAttribute16));
    const auto in = mgr.GetEngineInputDims("TK_FACE_ATTRIBUTE");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>({in[0].n, in[0].c, in[0].h, in[0].w}), std::vector<uint32_t>({5, 3, 128, 128}));
    const auto out = mgr.GetEngineOutputDims("TK_FACE_ATTRIBUTE");
    ASSERT_EQ(out.size(), 5u);
    const uint32_t perFace[5] = {5, 2, 3, 4, 2};
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(std::vector<uint32_t>({out[k].n, out[k].c, out[k].h, out[k].w}),
                  std::vector<uint32_t>({5, perFace[k], 1, 1}));
    }
    EXPECT_EQ(mgr.GetModelPath("TK_FACE_ATTRIBUTE"), "/vendor/etc/models/Tarvik/build/face_attribute.omc");
    EXPECT_NE(dynamic_cast<ovra::TKFaceAttribute16*>(CreateRegistered().get()), nullptr);
}

TEST_F(FaceAttributeTest, BatchesOfFiveOnTheNpuDecodeEveryFaceOfTheBlock) {
    ScoringModel scoring;
    ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", scoring.Model());
    auto engine = CreateRegistered();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->Init("/m/face_attribute.omc", "TK_FACE_ATTRIBUTE", tarvik_test::NpuYuvOptions()), 0);
    // The frame's own degree is 90, yet face 0 with degree 0 must come out unturned: the turn
    // follows the face, not the frame.
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE, 90);
    std::vector<TKFaceBBox> boxes;
    std::vector<TKDegree> degrees;
    for (int i = 0; i < 7; ++i) {
        boxes.push_back(Box(20.0f + 80.0f * i, 100.0f, 90.0f + 80.0f * i, 180.0f));
        degrees.push_back(i == 1 ? ovra::TK_DEGREE_90 : (i == 2 ? ovra::TK_DEGREE_180 : ovra::TK_DEGREE_0));
    }
    std::vector<TKFaceAttr> attrs(1);  // the engine appends
    LogCapture capture;
    ASSERT_EQ(engine->Process(frame.image, boxes, degrees, attrs), 0);
    ASSERT_EQ(scoring.runs.size(), 2u);
    EXPECT_EQ(scoring.runs[0].size(), 5u);
    EXPECT_EQ(scoring.runs[1].size(), 2u);
    ASSERT_EQ(attrs.size(), 8u);
    for (size_t g = 0; g < 7; ++g) {
        ExpectAttrOf(attrs[g + 1], g);
    }
    // Each face's own degree turns its crop: 90 gives a quarter turn of 270.
    EXPECT_EQ(scoring.runs[0][0].rotateValue, 0);
    EXPECT_EQ(scoring.runs[0][1].rotateValue, 3);
    EXPECT_EQ(scoring.runs[0][2].rotateValue, 2);
    // The square crop of face 0: 70 x 80 box, side 96 centred on it.
    EXPECT_EQ(scoring.runs[0][0].cropX, 6);
    // Centre (55, 140) less 48 gives a corner of (7, 92). The 7 comes out as 6, an even start that
    // suits the halved chroma of YUV420SP.
    EXPECT_EQ(scoring.runs[0][0].cropY, 92);
    EXPECT_EQ(scoring.runs[0][0].cropW, 96);
    EXPECT_EQ(scoring.runs[0][0].cropH, 96);
    EXPECT_EQ(scoring.runs[0][0].resizeOutputW, 128);
    EXPECT_EQ(scoring.runs[0][0].varReciprocal[0], 0x1C04);
    // Each batch logs its own enter and end, so the two pairs stand for the runs of five and two
    // faces.
    EXPECT_EQ(
        capture.Messages(0),
        std::vector<std::string>({"FaceAttribute enter.", "faceattribute process enter", "faceattribute process end!",
                                  "faceattribute process enter", "faceattribute process end!"}));
    EXPECT_TRUE(capture.Messages(3).empty());
}

TEST_F(FaceAttributeTest, CpuBatchesArePackedAndBgrFramesRunOneFaceAtATime) {
    // The CPU services prepare one image per call, packed into one input of the model's batch; the
    // NPU service of BGR frames takes one record per call.
    for (const Options& options : {tarvik_test::CpuOptions(), tarvik_test::NpuBgrOptions()}) {
        // A new model per pass starts counting faces at 0 again, and binding it replaces the one
        // that pointed to the last pass's object.
        ScoringModel scoring;
        ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", scoring.Model());
        auto engine = CreateRegistered();
        ASSERT_EQ(engine->Init("/m/face_attribute.omc", "TK_FACE_ATTRIBUTE", options), 0);
        tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(320, 240, ovra::TK_IMAGE_BGR888, 60);
        const std::vector<TKFaceBBox> boxes = {Box(10, 10, 60, 70), Box(100, 50, 160, 120), Box(200, 100, 300, 230)};
        const std::vector<TKDegree> degrees(3, ovra::TK_DEGREE_0);
        std::vector<TKFaceAttr> attrs;
        ASSERT_EQ(engine->Process(frame.image, boxes, degrees, attrs), 0) << options.device;
        if (options.device == 1) {
            // Three faces fit into one packed input, whose size stays that of five: 5 x 128 x 128
            // x 3 floats of 4 bytes are 983040 bytes.
            EXPECT_EQ(scoring.inputsPerRun, std::vector<size_t>{1});
            EXPECT_EQ(scoring.firstInputBytes, std::vector<uint32_t>{5 * 128 * 128 * 3 * 4});
        } else {
            EXPECT_EQ(scoring.inputsPerRun, std::vector<size_t>(3, 2));
        }
        ASSERT_EQ(attrs.size(), 3u);
        // On the CPU the model has scored five places, and the engine must stop after the three
        // real faces.
        for (size_t g = 0; g < 3; ++g) {
            ExpectAttrOf(attrs[g], g);
        }
    }
}

TEST_F(FaceAttributeTest, UnusableBoxesAreRefusedOneByOne) {
    ScoringModel scoring;
    ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", scoring.Model());
    auto engine = CreateRegistered();
    ASSERT_EQ(engine->Init("/m/face_attribute.omc", "TK_FACE_ATTRIBUTE", tarvik_test::NpuYuvOptions()), 0);
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    const std::vector<TKFaceBBox> boxes = {Box(10, 10, 110, 110), Box(kNaN, 10, 50, 60),    Box(200, 10, 300, 110),
                                           Box(50, 60, 10, 10),   Box(900, 100, 1000, 200), Box(400, 300, 500, 400)};
    const std::vector<TKDegree> degrees(boxes.size(), ovra::TK_DEGREE_0);
    std::vector<TKFaceAttr> attrs;
    LogCapture capture;
    ASSERT_EQ(engine->Process(frame.image, boxes, degrees, attrs), 0);
    EXPECT_EQ(capture.Messages(3),
              std::vector<std::string>({"faceBbox is invalid: [nan 10.000000 50.000000 60.000000]",
                                        "faceBbox is invalid: [50.000000 60.000000 10.000000 10.000000]",
                                        "faceBbox is invalid: [900.000000 100.000000 1000.000000 200.000000]"}));
    // Two runs: the usable faces of the first five, then the sixth.
    ASSERT_EQ(scoring.runs.size(), 2u);
    EXPECT_EQ(scoring.runs[0].size(), 2u);
    EXPECT_EQ(scoring.runs[1].size(), 1u);
    ASSERT_EQ(attrs.size(), boxes.size());
    ExpectAttrOf(attrs[0], 0);
    ExpectAttrOf(attrs[2], 1);
    ExpectAttrOf(attrs[5], 2);
    // A refused face's record says so: every score NaN, which no decoded record holds.
    for (size_t i : {1, 3, 4}) {
        const float* f = &attrs[i].age;
        for (size_t k = 0; k < sizeof(TKFaceAttr) / sizeof(float); ++k) {
            EXPECT_TRUE(std::isnan(f[k])) << i << " " << k;
        }
    }
    // A crop the frame does not hold is refused by the pre-processing step itself.
    capture.Clear();
    std::vector<EngineAippParam> params;
    EXPECT_EQ(engine->PreProcess(frame.image, {Box(900, 100, 1000, 200)}, {ovra::TK_DEGREE_0}, params), 1);
    EXPECT_EQ(capture.Messages(3),
              std::vector<std::string>{
                  "face box [900.000000 100.000000 1000.000000 200.000000] has no pixel inside the image."});
    EXPECT_TRUE(params.empty());
}

// A box over the frame's corner by 0.4 pixels keeps no pixel in its crop: that face alone is
// refused, the faces around it get their results. A degree off the quarter turns still fails.
TEST_F(FaceAttributeTest, FaceWhoseCropKeepsNoPixelIsRefusedAlone) {
    ScoringModel scoring;
    ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", scoring.Model());
    auto engine = CreateRegistered();
    ASSERT_EQ(engine->Init("/m/face_attribute.omc", "TK_FACE_ATTRIBUTE", tarvik_test::NpuYuvOptions()), 0);
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    const std::vector<TKFaceBBox> boxes = {Box(10, 10, 110, 110), Box(-10, -10, 0.4f, 0.4f), Box(200, 10, 300, 110)};
    std::vector<TKFaceAttr> attrs;
    LogCapture capture;
    ASSERT_EQ(engine->Process(frame.image, boxes, std::vector<TKDegree>(3, ovra::TK_DEGREE_0), attrs), 0);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"face box [-10.000000 -10.000000 0.400000 0.400000] has "
                                                            "no pixel inside the image."});
    ASSERT_EQ(scoring.runs.size(), 1u);
    EXPECT_EQ(scoring.runs[0].size(), 2u);
    ASSERT_EQ(attrs.size(), 3u);
    ExpectAttrOf(attrs[0], 0);
    ExpectAttrOf(attrs[2], 1);
    EXPECT_TRUE(std::isnan(attrs[1].age));
    EXPECT_TRUE(std::isnan(attrs[1].gender[0]) && std::isnan(attrs[1].expression[3]) && std::isnan(attrs[1].eye[1]));

    attrs.clear();
    capture.Clear();
    const std::vector<TKDegree> turned = {ovra::TK_DEGREE_0, ovra::TK_DEGREE_0, static_cast<TKDegree>(45)};
    EXPECT_EQ(engine->Process(frame.image, boxes, turned, attrs), 1);
    EXPECT_EQ(capture.Messages(3).back(), "PreProcess failed!");
    EXPECT_EQ(capture.Count("the rotateParam is error"), 1);
    EXPECT_TRUE(attrs.empty());
    EXPECT_EQ(scoring.runs.size(), 1u);
}

TEST_F(FaceAttributeTest, CallsThatCannotRunAreRefusedWithTheirMessage) {
    ScoringModel scoring;
    ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", scoring.Model());
    auto engine = CreateRegistered();
    ASSERT_EQ(engine->Init("/m/face_attribute.omc", "TK_FACE_ATTRIBUTE", tarvik_test::NpuYuvOptions()), 0);
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    const TKFaceBBox good = Box(100, 100, 200, 220);
    struct Case {
        const char* name;
        std::vector<TKFaceBBox> boxes;
        std::vector<TKDegree> degrees;
        std::vector<std::string> errors;
    };
    // The first call fails before pre-processing and logs one line. A degree that is no quarter
    // turn fails inside that step, and the caller adds a second line.
    const Case cases[] = {
        {"two boxes, one degree", {good, good}, {ovra::TK_DEGREE_0}, {"faceDegrees.size() < faceBboxes.size()!"}},
        {"degree 45", {good}, {static_cast<TKDegree>(45)}, {"the rotateParam is error", "PreProcess failed!"}},
    };
    for (const Case& c : cases) {
        std::vector<TKFaceAttr> attrs;
        LogCapture capture;
        EXPECT_EQ(engine->Process(frame.image, c.boxes, c.degrees, attrs), 1) << c.name;
        EXPECT_EQ(capture.Messages(3), c.errors) << c.name;
        EXPECT_TRUE(attrs.empty()) << c.name;
    }
    EXPECT_TRUE(scoring.runs.empty());

    // No faces: nothing runs.
    std::vector<TKFaceAttr> attrs;
    // An empty list counts as success here, though PreProcess below refuses one, so Process has to
    // return before it gets there.
    EXPECT_EQ(engine->Process(frame.image, {}, {}, attrs), 0);
    EXPECT_TRUE(scoring.runs.empty());
    {
        LogCapture capture;
        std::vector<EngineAippParam> params;
        EXPECT_EQ(engine->PreProcess(frame.image, {}, {}, params), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"vector<TKFaceBBox> faceBboxes is empty."});
        capture.Clear();
        EXPECT_EQ(engine->PostProcess(frame.image, params, {}, attrs), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"outputs is empty!"});
    }
    {
        // The bound model reads the flag at its next run. The last message is compared, as layers
        // below may log before it.
        scoring.fail = true;
        LogCapture capture;
        EXPECT_EQ(engine->Process(frame.image, {good}, {ovra::TK_DEGREE_0}, attrs), 1);
        EXPECT_EQ(capture.Messages(3).back(), "modelService_ process failed!");
    }
    // Deinit drops the services, so a later Process is refused with a message rather than running
    // on what is gone.
    EXPECT_EQ(engine->Deinit(), 0);
    LogCapture capture;
    EXPECT_EQ(engine->Process(frame.image, {good}, {ovra::TK_DEGREE_0}, attrs), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"aippService_ or modelService_ is nullptr!"});
}

TEST_F(FaceAttributeTest, CropGeometryOfBothVariants) {
    const tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_BGR888);
    // InitPreProcessParams is enough for PreProcess: no model is loaded, so the geometry is
    // checked without a run.
    ovra::TKFaceAttribute base;
    ASSERT_EQ(base.InitPreProcessParams("TK_FACE_ATTRIBUTE"), 0);
    ovra::TKFaceAttribute16 square;
    ASSERT_EQ(square.InitPreProcessParams("TK_FACE_ATTRIBUTE"), 0);
    struct Expect {
        // x, y, width and height in frame pixels, with the part outside the frame cut off.
        uint32_t crop[4];
        // Size the crop is scaled to before the turn and the padding. With the padding that
        // belongs to the same side it adds up to 128, as in 110 + 18.
        uint32_t output[2];
        // Sides count after the turn: at 90 the upright left padding of 18 is found at the bottom
        // and the top one of 10 on the left.
        uint32_t padding[4];  // left, top, right, bottom
        bool paddingSwitch;
        uint8_t rotate;
    };
    struct Case {
        const char* name;
        ovra::TKFaceAttribute* engine;
        TKFaceBBox box;
        TKDegree degree;
        Expect expect;
    };
    // The base box inside reaches from (81, 75), which comes out as the even (80, 74). The square
    // corner has side 1.2 x 60 = 72 around (25, 30) and so starts at (-11, -6); scaled by 128 / 72
    // these are 19.6 and 10.7, which come out as 18 and 10. Far out, the side is 120 and 100 x 128
    // / 120 is about 107, so the limit of 63 applies and 128 - 63 = 65 columns are left for the
    // image.
    const Case cases[] = {
        // Stretched: 20 % on every side, clipped at 0 in the corner, no padding; 90 gives 3.
        {"base corner", &base, Box(0, 0, 50, 60), ovra::TK_DEGREE_90, {{0, 0, 60, 72}, {128, 128}, {}, false, 3}},
        {"base inside",
         &base,
         Box(101, 99, 201, 219),
         ovra::TK_DEGREE_0,
         {{80, 74, 140, 168}, {128, 128}, {}, false, 0}},
        // Square of side 72 reaching 11 and 6 pixels out: paddings 18 and 10 model pixels, turned
        // with the crop for 90 (a quarter turn of 270).
        {"square corner",
         &square,
         Box(0, 0, 50, 60),
         ovra::TK_DEGREE_90,
         {{0, 0, 60, 66}, {110, 118}, {10, 0, 0, 18}, true, 3}},
        {"square corner upright",
         &square,
         Box(0, 0, 50, 60),
         ovra::TK_DEGREE_0,
         {{0, 0, 60, 66}, {110, 118}, {18, 10, 0, 0}, true, 0}},
        // 100 pixels out on the left: the padding stops at 63.
        {"square far out",
         &square,
         Box(-90, 100, 10, 200),
         ovra::TK_DEGREE_180,
         {{0, 90, 20, 120}, {65, 128}, {0, 0, 63, 0}, true, 2}},
    };
    for (const Case& c : cases) {
        std::vector<EngineAippParam> params;
        ASSERT_EQ(c.engine->PreProcess(frame.image, {c.box}, {c.degree}, params), 0) << c.name;
        ASSERT_EQ(params.size(), 1u);
        const EngineAippParam& p = params[0];
        EXPECT_EQ(std::vector<uint32_t>({p.crop.cropXmin, p.crop.cropYmin, p.crop.cropW, p.crop.cropH}),
                  std::vector<uint32_t>(c.expect.crop, c.expect.crop + 4))
            << c.name;
        EXPECT_EQ(std::vector<uint32_t>({p.resize.inputW, p.resize.inputH, p.resize.outputW, p.resize.outputH}),
                  std::vector<uint32_t>({c.expect.crop[2], c.expect.crop[3], c.expect.output[0], c.expect.output[1]}))
            << c.name;
        EXPECT_EQ(std::vector<uint32_t>(
                      {p.padding.paddingLeft, p.padding.paddingTop, p.padding.paddingRight, p.padding.paddingBottom}),
                  std::vector<uint32_t>(c.expect.padding, c.expect.padding + 4))
            << c.name;
        EXPECT_EQ(p.padding.paddingSwitch, c.expect.paddingSwitch) << c.name;
        EXPECT_EQ(p.rotate.rotateParam, c.expect.rotate) << c.name;
        EXPECT_TRUE(p.crop.cropSwitch && p.resize.resizeSwitch && p.mean.meanSwitch && p.var.varSwitch) << c.name;
        EXPECT_EQ(p.imageFormat, ovra::TK_IMAGE_BGR888) << c.name;
    }
    std::vector<EngineAippParam> params;
    ASSERT_EQ(base.PreProcess(frame.image, {Box(10, 10, 60, 60)}, {ovra::TK_DEGREE_0}, params), 0);
    EXPECT_EQ(std::vector<uint16_t>({params[0].mean.mean0, params[0].mean.mean1, params[0].mean.mean2,
                                     params[0].mean.mean3, params[0].var.varReci0}),
              std::vector<uint16_t>({104, 117, 123, 0, 0x3C00}));
}

TEST_F(FaceAttributeTest, OutputsShorterThanTheFacesAreRefusedBeforeDecoding) {
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    std::vector<TKFaceBBox> boxes;
    for (int i = 0; i < 5; ++i) {
        boxes.push_back(Box(20.0f + 120.0f * i, 100.0f, 110.0f + 120.0f * i, 200.0f));
    }
    // Five degrees serve the shorter lists too: Process refuses fewer degrees than boxes, not
    // more.
    const std::vector<TKDegree> degrees(5, ovra::TK_DEGREE_0);
    struct Case {
        const char* model;
        size_t faces;
        int32_t status;
        std::vector<std::string> errors;
    };
    // The short eye output holds 4 x 2 = 8 values: five faces need 10 and fail, four need exactly
    // 8 and pass. A missing output counts as holding none, so one face is already too many.
    const Case cases[] = {
        {"TEST_ATTR_SHORT_EYE", 5, 1, {"output 4 holds fewer than the 10 values of 5 faces!", "PostProcess failed!"}},
        {"TEST_ATTR_SHORT_EYE", 4, 0, {}},
        {"TEST_ATTR_FOUR_OUTPUTS", 1, 1, {"output 4 holds fewer than the 2 values of 1 faces!", "PostProcess failed!"}},
    };
    for (const Case& c : cases) {
        // No callback is set: the run succeeds without writing scores, as the sizes alone decide
        // here.
        ovra::ProgrammableModel silent;
        ovra::BindProgrammableModel(c.model, silent);
        ovra::TKFaceAttribute16 engine;
        ASSERT_EQ(engine.Init("/m/x.omc", c.model, tarvik_test::NpuYuvOptions()), 0) << c.model;
        std::vector<TKFaceAttr> attrs;
        LogCapture capture;
        const std::vector<TKFaceBBox> some(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(c.faces));
        EXPECT_EQ(engine.Process(frame.image, some, degrees, attrs), c.status) << c.model << " " << c.faces;
        EXPECT_EQ(capture.Messages(3), c.errors) << c.model << " " << c.faces;
        EXPECT_EQ(attrs.size(), c.status == 0 ? c.faces : 0u);
    }
}

TEST_F(FaceAttributeTest, NonFiniteScoresGiveNoValue) {
    ovra::ProgrammableModel model;
    model.onRun = [](const ovra::ProgrammableModelCall& call) {
        // Five scores per face. Neither NaN nor infinity may win: a plain comparison would pick
        // the infinity at class 2, or stay at class 0 because nothing compares greater than NaN.
        // Face 1 has no finite score among its five.
        tarvik_test::WriteOutput(call.outputs[0], {kNaN, 0.1f, kInf, 0.3f, 0.2f, kNaN, kNaN, kNaN, -kInf, kNaN});
        tarvik_test::WriteOutput(call.outputs[1], {kNaN, 0.5f, 0.7f, 0.3f});
        // Face 0's second value goes to race 2, so the infinity there must turn into 0.
        tarvik_test::WriteOutput(call.outputs[2], {1, kInf, 3, 1, 2, 3});
        tarvik_test::WriteOutput(call.outputs[3], {kNaN, 1, 2, 3, 1, 2, 3, 4});
        tarvik_test::WriteOutput(call.outputs[4], {0.5f, -kInf, 0.5f, 0.5f});
        return 0;
    };
    ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", model);
    auto engine = CreateRegistered();
    ASSERT_EQ(engine->Init("/m/face_attribute.omc", "TK_FACE_ATTRIBUTE", tarvik_test::NpuYuvOptions()), 0);
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    std::vector<TKFaceAttr> attrs;
    ASSERT_EQ(engine->Process(frame.image, {Box(100, 100, 200, 200), Box(300, 100, 400, 200)},
                              {ovra::TK_DEGREE_0, ovra::TK_DEGREE_0}, attrs),
              0);
    ASSERT_EQ(attrs.size(), 2u);
    // Face 0: the largest finite age score is class 3; the NaN gender score leaves gender 1 at 0.
    EXPECT_EQ(attrs[0].age, 58.0f);
    EXPECT_EQ(attrs[0].gender[1], 0.0f);
    EXPECT_EQ(attrs[0].gender[0], 0.5f);
    EXPECT_EQ(attrs[0].race[2], 0.0f);
    EXPECT_EQ(attrs[0].expression[1], 0.0f);
    EXPECT_EQ(attrs[0].eye[1], 0.0f);
    EXPECT_EQ(attrs[0].eye[0], 0.5f);
    // Face 1: no finite age score gives no age.
    EXPECT_EQ(attrs[1].age, 0.0f);
    EXPECT_EQ(attrs[1].gender[1], 0.7f);
    for (const TKFaceAttr& a : attrs) {
        const float* f = &a.age;
        for (size_t k = 0; k < sizeof(TKFaceAttr) / sizeof(float); ++k) {
            EXPECT_TRUE(std::isfinite(f[k])) << k;
        }
    }
}

TEST_F(FaceAttributeTest, BaseVariantRegressesTheAgeAndCopiesScoresInOrder) {
    ovra::ProgrammableModel model;
    model.onRun = [](const ovra::ProgrammableModelCall& call) {
        // One age value per face, then the scores of both faces one after another.
        tarvik_test::WriteOutput(call.outputs[0], {33.5f, 71.0f});
        tarvik_test::WriteOutput(call.outputs[1], {0.1f, 0.9f, 0.6f, 0.4f});
        tarvik_test::WriteOutput(call.outputs[2], {1, 2, 3, 4, 5, 6});
        tarvik_test::WriteOutput(call.outputs[3], {1, 2, 3, 4, 5, 6, 7, 8});
        tarvik_test::WriteOutput(call.outputs[4], {0.25f, 0.75f, 0.5f, 0.125f});
        return 0;
    };
    ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", model);
    ovra::TKFaceAttribute engine;
    ASSERT_EQ(engine.Init("/m/face_attribute.omc", "TK_FACE_ATTRIBUTE", tarvik_test::NpuYuvOptions()), 0);
    tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
    std::vector<TKFaceAttr> attrs;
    ASSERT_EQ(engine.Process(frame.image, {Box(100, 100, 200, 200), Box(300, 100, 400, 200)},
                             {ovra::TK_DEGREE_0, ovra::TK_DEGREE_0}, attrs),
              0);
    ASSERT_EQ(attrs.size(), 2u);
    // Age is the value at the face's index, not a class: 71 for face 1 lies at index 1, where the
    // 16 variant would start reading at 5.
    EXPECT_EQ(attrs[0].age, 33.5f);
    EXPECT_EQ(attrs[1].age, 71.0f);
    // The second face is checked because a wrong stride would not show in the first. The order is
    // kept, while the 16 variant swaps the two gender values.
    EXPECT_EQ(std::vector<float>(attrs[1].gender, attrs[1].gender + 2), std::vector<float>({0.6f, 0.4f}));
    EXPECT_EQ(std::vector<float>(attrs[1].race, attrs[1].race + 3), std::vector<float>({4, 5, 6}));
    EXPECT_EQ(std::vector<float>(attrs[1].expression, attrs[1].expression + 4), std::vector<float>({5, 6, 7, 8}));
    EXPECT_EQ(std::vector<float>(attrs[1].eye, attrs[1].eye + 2), std::vector<float>({0.5f, 0.125f}));
}

TEST_F(FaceAttributeTest, EveryOutputElementTypeIsReadAsItsValue) {
    struct Case {
        uint32_t modelType;
        // Largest rounding error allowed for the type: 0 asks for the exact float, and 1 / 510 is
        // half a step of 1 / 255.
        float tolerance;
    };
    for (const Case c : {Case{0, 0.0f}, Case{1, 1e-3f}, Case{4, 1.0f / 510.0f}}) {
        ovra::ProgrammableModel model;
        model.onRun = [](const ovra::ProgrammableModelCall& call) {
            // Classes 0 and 1 tie at 0.3, and equal scores must stay equal in each type, so the
            // first wins and the age is 6.
            tarvik_test::WriteOutput(call.outputs[0], {0.3f, 0.3f, 0.1f, 0.2f, 0.1f});
            tarvik_test::WriteOutput(call.outputs[1], {0.8f, 0.2f});
            tarvik_test::WriteOutput(call.outputs[2], {0.1f, 0.5f, 0.6f});
            return 0;
        };
        ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", model);
        auto engine = CreateRegistered();
        ASSERT_EQ(engine->Init("/m/face_attribute.omc", "TK_FACE_ATTRIBUTE", tarvik_test::NpuYuvOptions(c.modelType)),
                  0);
        tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, ovra::TK_IMAGE_YUV420SP_NATIVE);
        std::vector<TKFaceAttr> attrs;
        ASSERT_EQ(engine->Process(frame.image, {Box(100, 100, 200, 200)}, {ovra::TK_DEGREE_0}, attrs), 0);
        ASSERT_EQ(attrs.size(), 1u);
        EXPECT_EQ(attrs[0].age, 6.0f) << c.modelType;
        // The 16 variant reorders the scores, so gender 0 is the second value written and race 0
        // the third.
        EXPECT_NEAR(attrs[0].gender[0], 0.2f, c.tolerance) << c.modelType;
        EXPECT_NEAR(attrs[0].gender[1], 0.8f, c.tolerance) << c.modelType;
        EXPECT_NEAR(attrs[0].race[0], 0.6f, c.tolerance) << c.modelType;
    }
}

}  // namespace

namespace {

TEST(FaceAttributeInit, FailuresReleaseBothServices) {
    ovra::Options npuGray;
    npuGray.device = 0;
    npuGray.imgFormat = ovra::TK_IMAGE_YUV400;
    ovra::Options cpuNchw = tarvik_test::CpuOptions();
    cpuNchw.dimOrder = 1;
    // The grey image format stops Init at the first service. The dimension order lets that one be
    // created and fails at the second, after which Process must still be refused.
    const std::pair<ovra::Options, const char*> cases[] = {{npuGray, "create AippService failed!"},
                                                           {cpuNchw, "create ModelService failed!"}};
    for (const auto& c : cases) {
        ovra::TKFaceAttribute16 engine;
        tarvik_test::LogCapture capture;
        EXPECT_EQ(engine.Init("/m/face_attribute.omc", "TK_FACE_ATTRIBUTE", c.first), 1);
        EXPECT_EQ(capture.Messages(3).back(), c.second);
        std::vector<ovra::TKFaceAttr> attrs;
        // Had Init left both services behind, this call would go on to use them; the refusal comes
        // before the blank image matters.
        EXPECT_EQ(engine.Process(ovra::AIImageInfo(), {tarvik_test::Box(0, 0, 10, 10)}, {ovra::TK_DEGREE_0}, attrs), 1);
        EXPECT_EQ(capture.Messages(3).back(), "aippService_ or modelService_ is nullptr!");
    }
}

}  // namespace
