/*
 * Checks the landmark engines from their registration to the decoded points. The geometry and
 * decoding tests feed hand-made frames, crop records and output buffers straight into PreProcess,
 * PostProcess and their helpers; the others bind a callback as the network and go through Init and
 * Process, on the CPU path and on NPU paths. Engines take their shapes from the registry by model
 * name, so a bound name must also be registered. The table of bound models is global and is
 * cleared after a test, and inside loops that bind the same name again.
 */
#include "engine/tarvik/face_landmark/face_landmark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_landmark/face_landmark_decorator_cpu_rotate.h"
#include "engine/tarvik/face_landmark/face_landmark_variants.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/face_engine_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::AIImageInfo;
using ovra::Dims;
using ovra::EngineAippParam;
using ovra::FaceDetailResults;
using ovra::FaceEngineMgr;
using ovra::Options;
using ovra::TKFaceBBox;
using tarvik_test::LogCapture;

// Models a host registers for the variants that have no registration of their own.
ovra::TarvikRegister gTestModels(
    "TestLandmarkModels", nullptr,
    {"TEST_LANDMARK19", "t19.omc", "TEST_LANDMARK145", "t145.omc", "TEST_LANDMARK145C", "t145c.omc",
     "TEST_LANDMARK71_SHORT", "t71s.omc"},
    {{Dims(1, 3, 128, 128)}, {Dims(1, 3, 128, 128)}, {Dims(1, 3, 128, 128)}, {Dims(5, 1, 128, 128)}},
    {{Dims(1, 38, 1, 1)},
     {Dims(1, 290, 1, 1), Dims(1, 145, 1, 1)},
     {Dims(1, 290, 1, 1), Dims(1, 145, 1, 1), Dims(1, 1, 1, 1)},
     {Dims(5, 142, 1, 1), Dims(5, 3, 1, 1), Dims(1, 4, 1, 1)}});

// Describes a frame without pixels: no image tensor is set. That is enough for crop geometry,
// decoding and the decorator with its stand-alone inner engine, which look at size and degree;
// runs through a real engine use BgrFrame or an owned frame.
AIImageInfo Frame(float width, float height, int32_t degree = 0) {
    AIImageInfo image;
    image.width = width;
    image.height = height;
    image.stride = width;
    image.degree = degree;
    image.format = ovra::TK_IMAGE_BGR888;
    return image;
}

// A packed BGR frame of one grey level whose pixels live as long as the test.
struct BgrFrame {
    std::vector<uint8_t> pixels;
    AIImageInfo image;
    // Three bytes per pixel, all 60: a 640 x 480 frame takes 921,600 bytes.
    BgrFrame(uint32_t width, uint32_t height, int32_t degree = 0)
        : pixels(static_cast<size_t>(width) * height * 3, 60), image(Frame(width, height, degree)) {
        // static_pointer_cast makes no check at run time, so the type named to the factory has to
        // match the type cast to.
        auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
            ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
        tensor->SetBuffer(pixels.data(), static_cast<int32_t>(pixels.size()), false);
        image.imageTensor = tensor;
    }
};

// Takes the edges as given, without sorting or checking them, because the tests also need boxes
// that are inverted, empty or not finite.
TKFaceBBox Box(float l, float t, float r, float b) {
    TKFaceBBox box;
    box.left = l;
    box.top = t;
    box.right = r;
    box.bottom = b;
    return box;
}

// modelType 0 means 32-bit float tensors, which is why callbacks used with these options may cast
// the output data to float. The element type test overrides that field.
Options CpuOptions() {
    Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    return options;
}

class FaceLandmarkTest : public ::testing::Test {
protected:
    // Bound callbacks refer to locals of the test that set them; clearing them here keeps a later
    // test from running one whose variables are gone, even after an early exit through ASSERT.
    void TearDown() override { ovra::ClearProgrammableModels(); }
};

// Pins what a host relies on: the engine's registered name and creation function, and both models
// with their paths and shapes. The two models differ in path and batch size, 1 and 5.
TEST_F(FaceLandmarkTest, RegisteredWithItsTwoModels) {
    FaceEngineMgr& mgr = FaceEngineMgr::GetInstance();
    // The manager returns creation functions as untyped pointers, so the comparison is made on the
    // address.
    EXPECT_EQ(mgr.GetEngineCreateFunc("FaceLandmark"), reinterpret_cast<void*>(&ovra::CreateTKFaceLandmark71Pose));
    struct Model {
        const char* name;
        const char* path;
        uint32_t n;
    };
    for (const Model& m : {Model{"TK_FACE_LANDMARK_BASE", "/vendor/etc/models/Tarvik/build/face_landmark_base.omc", 1},
                           Model{"TK_FACE_LANDMARK", "/vendor/etc/models/Tarvik/build/face_landmark.omc", 5}}) {
        const auto in = mgr.GetEngineInputDims(m.name);
        ASSERT_EQ(in.size(), 1u) << m.name;
        EXPECT_EQ(std::vector<uint32_t>({in[0].n, in[0].c, in[0].h, in[0].w}),
                  std::vector<uint32_t>({m.n, 1, 128, 128}));
        EXPECT_EQ(in[0].dataType, 0);
        EXPECT_TRUE(in[0].name.empty());
        const auto out = mgr.GetEngineOutputDims(m.name);
        ASSERT_EQ(out.size(), 3u);
        // Values per face: 71 points x 2 coordinates = 142, three angles and four occlusion
        // values.
        const uint32_t per[3] = {142, 3, 4};
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(std::vector<uint32_t>({out[k].n, out[k].c, out[k].h, out[k].w}),
                      std::vector<uint32_t>({m.n, per[k], 1, 1}));
        }
        EXPECT_EQ(mgr.GetModelPath(m.name), m.path);
    }
    std::shared_ptr<ovra::TKFaceLandmark> engine = ovra::CreateTKFaceLandmark71Pose();
    ASSERT_NE(engine, nullptr);
    // The factory returns a pointer to the base class; the cast confirms which variant was really
    // built.
    EXPECT_NE(dynamic_cast<ovra::TKFaceLandmark71Pose*>(engine.get()), nullptr);
}

// The crop geometry of one face, through the 19-point variant (input 128 x 128, ratios 0.1 left,
// 0 right, 0.1 top, 0.2 bottom) on a 640 x 480 frame.
struct CropCase {
    const char* name;
    int32_t degree;
    TKFaceBBox box;
    uint32_t cropX, cropY, cropW, cropH;
    uint32_t outW, outH;
    uint32_t padL, padT, padR, padB;  // as stored (turned with the crop)
    uint8_t rotate;
};

// This fixture has no clean-up because its tests bind no model and touch nothing but the registry.
class LandmarkCrop : public ::testing::TestWithParam<CropCase> {};

TEST_P(LandmarkCrop, SquareCropPaddingAndTurn) {
    const CropCase& c = GetParam();
    ovra::TKFaceLandmark19 engine;
    // Takes the input size from the registry without creating a model, which is all that
    // PreProcess needs here.
    ASSERT_EQ(engine.InitPreProcessParams("TEST_LANDMARK19"), 0);
    std::vector<EngineAippParam> params;
    ASSERT_EQ(engine.PreProcess(Frame(640, 480, c.degree), {c.box}, params), 0);
    ASSERT_EQ(params.size(), 1u);
    const EngineAippParam& p = params[0];
    EXPECT_EQ(std::vector<uint32_t>({p.crop.cropXmin, p.crop.cropYmin, p.crop.cropW, p.crop.cropH}),
              std::vector<uint32_t>({c.cropX, c.cropY, c.cropW, c.cropH}));
    // The resize sizes are those of the crop as it lies in the frame, before the turn. The
    // left_edge cases therefore share 90 x 128 at every degree, though the turned crop is 128 wide
    // at 90 and 270.
    EXPECT_EQ(std::vector<uint32_t>({p.resize.inputW, p.resize.inputH, p.resize.outputW, p.resize.outputH}),
              std::vector<uint32_t>({c.cropW, c.cropH, c.outW, c.outH}));
    // The padding follows the turn: the 38 pixels on the left for an upright frame are stored at
    // the bottom for 90 degrees, on the right for 180 and on top for 270.
    EXPECT_EQ(std::vector<uint32_t>(
                  {p.padding.paddingLeft, p.padding.paddingTop, p.padding.paddingRight, p.padding.paddingBottom}),
              std::vector<uint32_t>({c.padL, c.padT, c.padR, c.padB}));
    EXPECT_EQ(p.rotate.rotateParam, c.rotate);
    EXPECT_TRUE(p.crop.cropSwitch && p.resize.resizeSwitch && p.padding.paddingSwitch && p.mean.meanSwitch &&
                p.var.varSwitch);
    EXPECT_EQ(p.mean.mean0, 128);
    EXPECT_EQ(p.var.varReci2, 0x2000);
    EXPECT_EQ(p.imageFormat, ovra::TK_IMAGE_BGR888);
}

// Centred: side = max(100 x 1.1, 120 x 1.3) = 156, square (172, 82)-(328, 238); the float sum
// 1 + 0.1 + 0.2 lies just above 1.3, so the top edge is just below 82 and goes down to 80.
// Left edge (left < 3 % of the width): the left ratio grows to 0.2, side stays 156, the square
// starts at -48: 48 x 128 / 156 = 39.4 -> 38 model pixels of padding, 90 left for the crop.
// Top edge: top ratio 0.3, side = 120 x 1.5 = 180, square top -20: 14.2 -> 14.
// Far left: side = 1100 x 1.2 = 1320, square (-1110, -500)-(210, 820): 107.6 -> limited to 63 on
// the left, 48.5 -> 48 on top, 33 -> 32 below.
INSTANTIATE_TEST_SUITE_P(
    Geometry, LandmarkCrop,
    ::testing::Values(CropCase{"centred", 0, Box(200, 100, 300, 220), 172, 80, 156, 158, 128, 128, 0, 0, 0, 0, 0},
                      CropCase{"left_edge", 0, Box(-20, 100, 80, 220), 0, 80, 108, 158, 90, 128, 38, 0, 0, 0, 0},
                      CropCase{"left_edge_90", 90, Box(-20, 100, 80, 220), 0, 80, 108, 158, 90, 128, 0, 0, 0, 38, 3},
                      CropCase{"left_edge_270", 270, Box(-20, 100, 80, 220), 0, 80, 108, 158, 90, 128, 0, 38, 0, 0, 1},
                      CropCase{"left_edge_180", 180, Box(-20, 100, 80, 220), 0, 80, 108, 158, 90, 128, 0, 0, 38, 0, 2},
                      CropCase{"top_edge", 0, Box(300, 10, 400, 130), 260, 0, 180, 160, 128, 114, 0, 14, 0, 0, 0},
                      CropCase{"far_left", 0, Box(-1000, 100, 100, 220), 0, 0, 210, 480, 65, 48, 63, 48, 0, 32, 0}),
    [](const ::testing::TestParamInfo<CropCase>& info) { return std::string(info.param.name); });

// PreProcess itself returns 0 for such a frame. It still makes one record per face, but leaves the
// switches off and the sizes zero, and a later stage has to refuse these records.
TEST_F(FaceLandmarkTest, DegreeOutsideTheQuarterTurnsFailsThePreparation) {
    ovra::TKFaceLandmark19 engine;
    ASSERT_EQ(engine.InitPreProcessParams("TEST_LANDMARK19"), 0);
    LogCapture capture;
    std::vector<EngineAippParam> params;
    ASSERT_EQ(engine.PreProcess(Frame(640, 480, 45), {Box(200, 100, 300, 220), Box(300, 100, 400, 220)}, params), 0);
    EXPECT_EQ(capture.Count("the rotateParam is error"), 2);
    ASSERT_EQ(params.size(), 2u);
    EXPECT_FALSE(params[0].crop.cropSwitch);
    EXPECT_EQ(params[1].resize.outputW, 0u);
}

// 145 points: model point (0.25, 0.75) of a face turned 180 degrees, crop origin (10, 20), scale 1,
// no padding: x = 10 + (1 - 0.25) x 128 = 106, y = 20 + (1 - 0.75) x 128 = 52.
TEST_F(FaceLandmarkTest, Decoding145UndoesTheTurn) {
    // Decoding is tested without running a network: the crop record and the output buffers are
    // made by hand. With resize input equal to output the scale is 1, so a normalised coordinate
    // is simply multiplied by 128 and shifted by the crop's origin.
    ovra::TKFaceLandmark145 engine;
    ASSERT_EQ(engine.InitPreProcessParams("TEST_LANDMARK145"), 0);
    EngineAippParam p;
    p.crop.cropXmin = 10;
    p.crop.cropYmin = 20;
    p.resize.inputW = p.resize.outputW = 128;
    p.resize.inputH = p.resize.outputH = 128;
    // 145 x 2 coordinates and 145 scores for one face. PostProcess gets bare pointers, so the
    // buffers must be as long as the number of records demands.
    std::vector<float> points(290, 0.5f);
    std::vector<float> scores(145, 0.5f);
    points[0] = 0.25f;
    points[1] = 0.75f;
    // Scores outside the range from 0 to 1 are clamped: 1.5 must come back as 1 and -0.25 as 0.
    scores[0] = 1.5f;
    scores[1] = -0.25f;
    // rotateParam counts the quarter turns given to the crop, not the degree of the frame: degree
    // 90 is stored as 3, 180 as 2 and 270 as 1, as the crop cases above show.
    struct Turn {
        uint8_t rotate;
        float x, y;
    };
    // The same point for the other turns: 90: (10 + 96, 20 + 96); 270: (10 + 32, 20 + 32).
    for (const Turn& t :
         {Turn{2, 106.0f, 52.0f}, Turn{0, 42.0f, 116.0f}, Turn{1, 106.0f, 116.0f}, Turn{3, 42.0f, 52.0f}}) {
        p.rotate.rotateParam = t.rotate;
        FaceDetailResults results;
        ASSERT_EQ(engine.PostProcess(Frame(640, 480), {p}, {points.data(), scores.data()}, results), 0);
        ASSERT_EQ(results.facePoints.size(), 1u);
        EXPECT_FLOAT_EQ(results.facePoints[0].x[0], t.x) << int(t.rotate);
        EXPECT_FLOAT_EQ(results.facePoints[0].y[0], t.y) << int(t.rotate);
        EXPECT_EQ(results.facePoints[0].pointNum, 145u);
        EXPECT_EQ(results.facePoints[0].score[0], 1.0f);
        EXPECT_EQ(results.facePoints[0].score[1], 0.0f);
    }
    // Clamped to the frame; a turn outside the four stops the batch.
    points[0] = -1.0f;
    // Before clamping the point lies at x = 10 - 128 = -118 and y = 20 + 9 x 128 = 1172. The
    // limits are 0 and the frame's height itself, so y ends at 480 and not at 479.
    points[1] = 9.0f;
    p.rotate.rotateParam = 0;
    FaceDetailResults clamped;
    ASSERT_EQ(engine.PostProcess(Frame(640, 480), {p}, {points.data(), scores.data()}, clamped), 0);
    EXPECT_EQ(clamped.facePoints[0].x[0], 0.0f);
    EXPECT_EQ(clamped.facePoints[0].y[0], 480.0f);
    EngineAippParam bad = p;
    bad.rotate.rotateParam = 4;
    LogCapture capture;
    FaceDetailResults stopped;
    // Buffers for two faces, 2 x 290 coordinates and 2 x 145 scores, because two crop records are
    // passed.
    std::vector<float> two(580, 0.5f);
    std::vector<float> twoScores(290, 0.5f);
    EXPECT_EQ(engine.PostProcess(Frame(640, 480), {p, bad}, {two.data(), twoScores.data()}, stopped), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"the rotateParam is error"});
    // The face before the bad record has been decoded and stays in the results although the call
    // returns 1, so a caller must look at the return value and not at the number of records.
    EXPECT_EQ(stopped.facePoints.size(), 1u);
}

TEST_F(FaceLandmarkTest, BadOutputsGiveNoPoints) {
    ovra::TKFaceLandmark145 engine;
    ASSERT_EQ(engine.InitPreProcessParams("TEST_LANDMARK145"), 0);
    EngineAippParam p;
    p.resize.inputW = p.resize.outputW = 128;
    p.resize.inputH = p.resize.outputH = 128;
    std::vector<float> points(290, 0.5f);
    std::vector<float> scores(145, 0.5f);
    {
        // A model with one output: refused before decoding.
        LogCapture capture;
        FaceDetailResults results;
        // This variant reads points and scores; with one output the scores are missing, and no
        // face record may be appended.
        EXPECT_EQ(engine.PostProcess(Frame(640, 480), {p}, {points.data()}, results), 1);
        EXPECT_TRUE(results.facePoints.empty());
        EXPECT_FALSE(capture.Messages(3).empty());
    }
    {
        LogCapture capture;
        FaceDetailResults results;
        EXPECT_EQ(engine.PostProcess(Frame(640, 480), {p}, {}, results), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"outputs size() is 0 or outputs[0] is nullptr"});
    }
    // A coordinate that is not a number: that face has no points, the next face is decoded.
    std::vector<float> two(580, 0.5f);
    std::vector<float> twoScores(290, 0.5f);
    // Value 7 is the y of point 3 of the first face. One bad coordinate empties that whole face,
    // including the points before it.
    two[7] = std::numeric_limits<float>::quiet_NaN();
    FaceDetailResults results;
    LogCapture capture;
    // A single undecodable face doesn't fail the call. It keeps an empty record, so the second
    // face is still found at index 1, with 0.5 x 128 = 64 as its first x.
    ASSERT_EQ(engine.PostProcess(Frame(640, 480), {p, p}, {two.data(), twoScores.data()}, results), 0);
    ASSERT_EQ(results.facePoints.size(), 2u);
    EXPECT_EQ(results.facePoints[0].pointNum, 0u);
    EXPECT_EQ(results.facePoints[0].x[0], 0.0f);
    EXPECT_EQ(results.facePoints[1].pointNum, 145u);
    EXPECT_FLOAT_EQ(results.facePoints[1].x[0], 64.0f);
    EXPECT_TRUE(capture.Has(3, "landmark output of face 0 is not finite"));
}

// 145-point aspect correction on an upright 1000 x 1000 frame, box at (400, 400).
TEST_F(FaceLandmarkTest, FaceBoxesAreBroughtToAFaceShape) {
    ovra::TKFaceLandmark145 engine;
    struct Shape {
        float w, h, fixedW, fixedH;
    };
    // The target height is about 1.336 times the width. A square box grows in height to 133.63, a
    // box of 100 x 160 grows in width to 160 / 1.336 = 119.73, and 1.3 is close enough to be left
    // alone. The box grows in these cases and is not cut.
    for (const Shape& s : {Shape{100, 100, 100, 133.63f}, Shape{100, 160, 119.73f, 160}, Shape{100, 130, 100, 130}}) {
        const TKFaceBBox box = Box(400, 400, 400 + s.w, 400 + s.h);
        TKFaceBBox fixed = box;
        ASSERT_EQ(engine.FixFaceBbox(Frame(1000, 1000), box, fixed), 0);
        EXPECT_NEAR(fixed.right - fixed.left, s.fixedW, 0.01f);
        EXPECT_NEAR(fixed.bottom - fixed.top, s.fixedH, 0.01f);
    }
    // Turned frame: the width is the face's height. A box at the top border grows across it.
    TKFaceBBox box = Box(400, 0, 500, 100);
    TKFaceBBox fixed = box;
    // At 90 degrees the face lies on its side, so the same square box now grows in the frame's
    // width.
    ASSERT_EQ(engine.FixFaceBbox(Frame(1000, 1000, 90), box, fixed), 0);
    EXPECT_NEAR(fixed.right - fixed.left, 133.63f, 0.01f);
    ASSERT_EQ(engine.FixFaceBbox(Frame(1000, 1000), box, fixed), 0);
    // The 33.63 pixels to add are shared by free space: 900 pixels are free below the box and none
    // above. The side without space takes 900 of 901 parts, which puts the top at about -33.59,
    // outside the frame. Negative edges are therefore a normal result here.
    EXPECT_NEAR(fixed.top, 0.0f - 33.63f * 900.0f / 901.0f, 0.01f);
}

TEST_F(FaceLandmarkTest, BoxCutByTheRightBorderIsExtended) {
    ovra::TKFaceLandmark71Pose engine;
    const AIImageInfo image = Frame(640, 480);
    // w/h = 0.8 < 1 and right 635 > 0.99 x 640: right = max(635 + 0.3 x 100, 555 + 100 / 1.6).
    const TKFaceBBox box = Box(555, 200, 635, 300);
    // The box to extend is passed next to the original one, and starts as a copy of it because
    // edges that need no change are left as they are.
    TKFaceBBox ext = box;
    engine.DynamicExtendFaceBox(image, ext, box);
    // The first candidate wins: 635 + 30 = 665 against 555 + 62.5 = 617.5. The result lies beyond
    // the frame's width of 640, since the hidden part of the face is to be covered as well.
    EXPECT_FLOAT_EQ(ext.right, 665.0f);
    EXPECT_EQ(ext.left, 555.0f);
    EXPECT_EQ(ext.top, 200.0f);
    EXPECT_EQ(ext.bottom, 300.0f);
    // Wider than tall at the bottom border: the bottom grows, then the width follows the shape.
    const TKFaceBBox wide = Box(100, 380, 220, 478);
    ext = wide;
    engine.DynamicExtendFaceBox(image, ext, wide);
    // In numbers the bottom becomes the larger of 478 + 36 = 514 and 380 + 75 = 455, so 514, again
    // outside the frame.
    EXPECT_FLOAT_EQ(ext.bottom, std::max(478.0f + 0.3f * 120.0f, 380.0f + 120.0f / 1.6f));
    // An inverted box is left as it is.
    LogCapture capture;
    const TKFaceBBox inverted = Box(300, 200, 250, 300);
    ext = inverted;
    engine.DynamicExtendFaceBox(image, ext, inverted);
    EXPECT_EQ(ext.right, 250.0f);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"the W or H of faceBbox is invalid"});
}

// The parsing helpers are called directly on an engine without Init. The number of faces comes
// from the number of crop records, two here, and the outputs hold three angles and four occlusion
// values per face.
TEST_F(FaceLandmarkTest, PoseInDegreesAndRollNormalised) {
    ovra::TKFaceLandmark71Pose engine;
    // The order is pitch, yaw, roll, and the signs are reversed on the way to degrees. The first
    // face's roll of -3.5 rad becomes 200.54 and, brought into the half-turn range, -159.46.
    // Unlike the detail engine's roll it keeps its fraction.
    std::vector<float> pose = {0.5f, -0.25f, -3.5f, std::numeric_limits<float>::infinity(), 0.0f, 0.0f};
    std::vector<float> points(142 * 2, 0.0f);
    std::vector<float> occlusion = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    std::vector<ovra::TKFaceEulerAngle> angles;
    const std::vector<EngineAippParam> params(2);
    ASSERT_EQ(engine.ParsePose(Frame(640, 480), params, {points.data(), pose.data(), occlusion.data()}, angles), 0);
    ASSERT_EQ(angles.size(), 2u);
    EXPECT_NEAR(angles[0].pitch, -28.6479f, 1e-3f);
    EXPECT_NEAR(angles[0].yaw, 14.3239f, 1e-3f);
    EXPECT_NEAR(angles[0].roll, -159.46f, 0.01f);
    EXPECT_EQ(angles[1].pitch, 0.0f);  // not finite: no angle
    // Finite outputs whose degrees overflow the float range are no angle either.
    for (size_t k = 0; k < 3; ++k) {
        std::vector<float> huge = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
        // Spoils one angle of the second face at a time, with a negative number for the middle
        // one. 1e37 rad is finite, but its degrees exceed the float range, so the check has to
        // cover the converted value.
        huge[3 + k] = k == 1 ? -1e37f : 1e37f;
        std::vector<ovra::TKFaceEulerAngle> out;
        LogCapture overflow;
        ASSERT_EQ(engine.ParsePose(Frame(640, 480), params, {points.data(), huge.data(), occlusion.data()}, out), 0);
        ASSERT_EQ(out.size(), 2u);
        // The first face must keep its angle of 0.1 rad, about -5.73 degrees, and the call returns
        // 0: a bad pose costs just the face it belongs to.
        EXPECT_NEAR(out[0].yaw, -5.7296f, 1e-3f);
        EXPECT_TRUE(out[1].yaw == 0.0f && out[1].pitch == 0.0f && out[1].roll == 0.0f) << k;
        EXPECT_TRUE(overflow.Has(3, "pose output of face 1 is not finite")) << k;
    }
    FaceDetailResults results;
    ASSERT_EQ(engine.ParseOcclusion(Frame(640, 480), params, {points.data(), pose.data(), occlusion.data()}, results),
              0);
    ASSERT_EQ(results.faceOcclusions.size(), 2u);
    // Index 7 of the buffer, the last value of the second face, which shows the stride of four.
    EXPECT_EQ(results.faceOcclusions[1].occlusion[3], 0.8f);
    LogCapture capture;
    EXPECT_EQ(engine.ParsePose(Frame(640, 480), params, {points.data(), pose.data()}, angles), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"outputs size() is not 3 or outputs[1] is nullptr"});
    capture.Clear();
    // PostProcess passes a failed pose on as its own failure and logs the reason last, after the
    // message of ParsePose.
    EXPECT_EQ(engine.PostProcess(Frame(640, 480), params, {points.data(), pose.data()}, results), 1);
    EXPECT_EQ(capture.Messages(3).back(), "parse pose result failed!");
}

// Runs the two classification variants on the same data with a confidence at the threshold, one
// float step above it, and not a number. Just the middle one makes a face.
TEST_F(FaceLandmarkTest, ClassificationThresholdIsExclusive) {
    EngineAippParam p;
    p.resize.inputW = p.resize.outputW = 128;
    p.resize.inputH = p.resize.outputH = 128;
    std::vector<float> points(290, 0.5f);
    std::vector<float> scores(145, 0.5f);
    for (const float conf : {0.6f, 0.6000001f, std::numeric_limits<float>::quiet_NaN()}) {
        ovra::TKFaceLandmark145Classification plain(0.6f);
        ASSERT_EQ(plain.InitPreProcessParams("TEST_LANDMARK145C"), 0);
        ovra::TKFaceLandmark145ClassificationUNI uni(0.6f);
        ASSERT_EQ(uni.InitPreProcessParams("TEST_LANDMARK145C"), 0);
        float c = conf;
        // A comparison with NaN is false, so a confidence that is not a number gives isFace 0 here
        // as in the engines.
        const uint8_t expected = conf > 0.6f ? 1 : 0;
        LogCapture capture;
        FaceDetailResults a;
        ASSERT_EQ(plain.PostProcess(Frame(640, 480), {p}, {points.data(), scores.data(), &c}, a), 0);
        ASSERT_EQ(a.facePoints.size(), 1u);
        EXPECT_EQ(a.facePoints[0].isFace, expected) << conf;
        EXPECT_EQ(capture.Messages(0).size(), 1u);
        // UNI: scores, confidence, points.
        FaceDetailResults b;
        // The variants read the same three tensors in different order. Passing them in the other
        // order would let points be taken for scores, so a model has to be paired with the variant
        // made for its order.
        ASSERT_EQ(uni.PostProcess(Frame(640, 480), {p}, {scores.data(), &c, points.data()}, b), 0);
        EXPECT_EQ(b.facePoints[0].isFace, expected) << conf;
        EXPECT_FLOAT_EQ(b.facePoints[0].x[0], 64.0f);
        EXPECT_EQ(b.facePoints[0].score[0], 0.5f);
        // Fewer outputs than the variant reads.
        FaceDetailResults none;
        // The confidence is missing for the first engine and the points for the second. Both must
        // refuse before reading past the end of the list, and without adding a record.
        EXPECT_EQ(plain.PostProcess(Frame(640, 480), {p}, {points.data(), scores.data()}, none), 1);
        EXPECT_EQ(uni.PostProcess(Frame(640, 480), {p}, {scores.data(), &c}, none), 1);
        EXPECT_TRUE(none.facePoints.empty());
    }
}

// The registered engine through the programmable backend on the CPU path: batches of five, the
// images of a batch side by side in one input, and faces with unusable boxes refused one by one.
TEST_F(FaceLandmarkTest, BatchesOfFiveWithRefusedFaces) {
    std::vector<uint32_t> inputBytes;
    ovra::ProgrammableModel model;
    model.onRun = [&](const ovra::ProgrammableModelCall& call) {
        // A return value other than 0 reports a failed run, which guards the unchecked casts below
        // against an unexpected set of tensors.
        if (call.inputs.size() != 1 || call.outputs.size() != 3) {
            return 1;
        }
        inputBytes.push_back(ovra::ViewTensor(call.inputs[0]).size);
        // Numbers the runs from 1, as the size was stored just before. Entry i of run r carries r
        // x 10 + i, so 10 to 14 belong to the first run and 20 to 24 to the second, and a result
        // tells which entry it came from.
        const int run = static_cast<int>(inputBytes.size());
        float* points = static_cast<float*>(ovra::ViewTensor(call.outputs[0]).data);
        float* pose = static_cast<float*>(ovra::ViewTensor(call.outputs[1]).data);
        float* occlusion = static_cast<float*>(ovra::ViewTensor(call.outputs[2]).data);
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 142; ++j) {
                points[i * 142 + j] = 0.5f;
            }
            // The third angle is the roll: entry 21 writes 2.1 rad, which comes back as about
            // -120.3 degrees.
            pose[i * 3 + 2] = 0.1f * static_cast<float>(run * 10 + i);
            occlusion[i * 4] = static_cast<float>(run * 10 + i);
        }
        return 0;
    };
    ovra::BindProgrammableModel("TK_FACE_LANDMARK", model);
    ovra::TKFaceLandmark71Pose engine;
    ASSERT_EQ(
        engine.Init(FaceEngineMgr::GetInstance().GetModelPath("TK_FACE_LANDMARK"), "TK_FACE_LANDMARK", CpuOptions()),
        0);
    BgrFrame frame(640, 480);
    std::vector<TKFaceBBox> faces;
    for (int i = 0; i < 10; ++i) {
        // Ten boxes of 60 x 70, 40 pixels apart; the last one ends at x = 520, inside the frame.
        faces.push_back(Box(100.0f + 40.0f * i, 150, 160.0f + 40.0f * i, 220));
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    faces[1] = Box(nan, 150, 160, 220);  // not finite
    faces[6] = Box(300, 220, 360, 150);  // inverted
    faces[7] = Box(700, 150, 760, 220);  // beside the frame
    faces[8] = Box(200, 150, 200, 220);  // empty
    FaceDetailResults results;
    // A record left by an earlier call. It shifts the points of face i to index i + 1 below, while
    // the angles and occlusions start at index i.
    results.facePoints.resize(1);  // the engine appends
    LogCapture capture;
    ASSERT_EQ(engine.Process(frame.image, faces, results), 0);
    EXPECT_EQ(capture.Count("facelandmark process enter"), 2);
    // One message for each of the four refused boxes, and still the call succeeds.
    EXPECT_EQ(capture.Messages(3).size(), 4u);
    ASSERT_EQ(inputBytes.size(), 2u);
    // Room for the full batch, 983,040 bytes, although the first run has four usable faces. The
    // images take three channels of 4-byte floats, even though the registered input shape names
    // one channel.
    EXPECT_EQ(inputBytes[0], 5u * 128 * 128 * 3 * 4);
    ASSERT_EQ(results.facePoints.size(), 11u);
    ASSERT_EQ(results.faceAngles.size(), 10u);
    ASSERT_EQ(results.faceOcclusions.size(), 10u);
    // Kept faces take the model's entries in order: batch 1 keeps faces 0, 2, 3, 4 (entries 0-3),
    // batch 2 keeps 5 and 9 (entries 0, 1).
    const int entry[10] = {10, -1, 11, 12, 13, 20, -1, -1, -1, 21};
    for (int i = 0; i < 10; ++i) {
        const ovra::TKFacePoints& p = results.facePoints[static_cast<size_t>(i) + 1];
        if (entry[i] < 0) {
            // A refused face gets a record without points and zeros for the other heads, so
            // results can be matched with the input boxes by index.
            EXPECT_EQ(p.pointNum, 0u) << i;
            EXPECT_EQ(results.faceOcclusions[static_cast<size_t>(i)].occlusion[0], 0.0f) << i;
            continue;
        }
        EXPECT_EQ(p.pointNum, 71u) << i;
        EXPECT_EQ(results.faceOcclusions[static_cast<size_t>(i)].occlusion[0], static_cast<float>(entry[i])) << i;
        EXPECT_NEAR(results.faceAngles[static_cast<size_t>(i)].roll, -0.1f * entry[i] / 3.1415927f * 180.0f, 1e-3f);
        // Model centre: the middle of the face box, 30 pixels right of its left edge.
        EXPECT_NEAR(p.x[70], faces[static_cast<size_t>(i)].left + 30.0f, 1.5f) << i;
    }
    // A batch with no usable face runs nothing and still answers every face.
    FaceDetailResults empty;
    ASSERT_EQ(engine.Process(frame.image, {faces[1], faces[6]}, empty), 0);
    // The count is unchanged from the first call, so the network was not started for a batch of
    // refused boxes.
    EXPECT_EQ(inputBytes.size(), 2u);
    EXPECT_EQ(empty.facePoints.size(), 2u);
    EXPECT_EQ(empty.faceAngles.size(), 2u);
    EXPECT_EQ(empty.faceOcclusions.size(), 2u);
    // Zero faces: nothing runs, nothing is appended.
    FaceDetailResults none;
    EXPECT_EQ(engine.Process(frame.image, {}, none), 0);
    EXPECT_TRUE(none.facePoints.empty());
    // A frame degree outside the quarter turns: every face's preparation fails, then the batch.
    capture.Clear();
    BgrFrame turned(640, 480, 45);
    // Here a whole batch fails, unlike a batch of bad boxes: the boxes are usable, but none of
    // their crop records could be prepared.
    EXPECT_EQ(engine.Process(turned.image, {faces[0], faces[2]}, none), 1);
    EXPECT_EQ(capture.Count("the rotateParam is error"), 2);
    EXPECT_EQ(capture.Messages(3).back(), "aippService_ process failed!");
    EXPECT_EQ(engine.Deinit(), 0);
    // After Deinit the engine answers with an error and doesn't run on what it had loaded.
    EXPECT_EQ(engine.Process(frame.image, {faces[0]}, none), 1);
}

// The registered landmark model (batch 5) answers every face on each pre-processing path: the NPU
// service of BGR frames takes one image per run, so its faces go one run each.
TEST_F(FaceLandmarkTest, EveryPreProcessingPathAnswersEveryFace) {
    struct PathCase {
        const char* name;
        Options options;
        int32_t format;
        // Expected runs for the two usable faces: one where a batch shares a run, two where the
        // path takes one image per run.
        size_t runs;
    };
    const PathCase cases[] = {{"cpu", CpuOptions(), ovra::TK_IMAGE_BGR888, 1},
                              {"npu bgr", tarvik_test::NpuBgrOptions(), ovra::TK_IMAGE_BGR888, 2},
                              {"npu nv12", tarvik_test::NpuYuvOptions(), ovra::TK_IMAGE_YUV420SP_NATIVE, 1}};
    for (const PathCase& c : cases) {
        size_t runs = 0;
        ovra::ProgrammableModel model;
        model.onRun = [&runs](const ovra::ProgrammableModelCall& call) {
            ++runs;
            // Fills the points of all five entries, so a face is decoded correctly whichever entry
            // its path puts it into.
            std::vector<float> points(5 * 142, 0.5f);
            tarvik_test::WriteOutput(call.outputs[0], points, 0);
            return 0;
        };
        ovra::BindProgrammableModel("TK_FACE_LANDMARK", model);
        ovra::TKFaceLandmark71Pose engine;
        ASSERT_EQ(engine.Init("/m/face_landmark.omc", "TK_FACE_LANDMARK", c.options), 0) << c.name;
        tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, c.format, 60);
        // The third box reaches just 0.4 pixels into the frame and is refused. It must neither add
        // a run nor shift the other results, and its record has no points.
        const std::vector<TKFaceBBox> faces = {Box(100, 150, 160, 220), Box(300, 150, 360, 220),
                                               Box(-10, -10, 0.4f, 0.4f)};
        FaceDetailResults results;
        ASSERT_EQ(engine.Process(frame.image, faces, results), 0) << c.name;
        EXPECT_EQ(runs, c.runs) << c.name;
        ASSERT_EQ(results.facePoints.size(), 3u) << c.name;
        ASSERT_EQ(results.faceAngles.size(), 3u) << c.name;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(results.facePoints[i].pointNum, 71u) << c.name << " " << i;
            EXPECT_NEAR(results.facePoints[i].x[70], faces[i].left + 30.0f, 1.5f) << c.name << " " << i;
        }
        EXPECT_EQ(results.facePoints[2].pointNum, 0u) << c.name;
        // The callback refers to this pass's run counter, and the next pass binds the same name,
        // so the binding is removed before the counter goes out of scope.
        ovra::ClearProgrammableModels();
    }
}

// A frame degree off the quarter turns leaves every record unprepared: the call fails on every
// path before the network runs (the NPU stage would otherwise take the whole frame).
TEST_F(FaceLandmarkTest, UnpreparedRecordsFailTheCallOnEveryPath) {
    // Covers one path per device. The run counter shows that the refusal comes before the network,
    // and the empty results show that no face is answered when the batch fails.
    for (const Options& options : {CpuOptions(), tarvik_test::NpuYuvOptions()}) {
        size_t runs = 0;
        ovra::ProgrammableModel model;
        model.onRun = [&runs](const ovra::ProgrammableModelCall&) {
            ++runs;
            return 0;
        };
        ovra::BindProgrammableModel("TK_FACE_LANDMARK", model);
        ovra::TKFaceLandmark71Pose engine;
        ASSERT_EQ(engine.Init("/m/face_landmark.omc", "TK_FACE_LANDMARK", options), 0);
        // The frame's format has to suit the path: device 0 is set up for YUV frames here and the
        // CPU path for BGR.
        const int32_t format =
            options.device == 0 ? static_cast<int32_t>(ovra::TK_IMAGE_YUV420SP_NATIVE) : ovra::TK_IMAGE_BGR888;
        tarvik_test::OwnedFrame frame = tarvik_test::MakeOwnedFrame(640, 480, format, 60);
        frame.image.degree = 45;
        FaceDetailResults results;
        LogCapture capture;
        EXPECT_EQ(engine.Process(frame.image, {Box(100, 150, 160, 220), Box(300, 150, 360, 220)}, results), 1)
            << options.device;
        EXPECT_EQ(capture.Count("the rotateParam is error"), 2) << options.device;
        EXPECT_EQ(capture.Messages(3).back(), "aippService_ process failed!") << options.device;
        EXPECT_EQ(runs, 0u) << options.device;
        EXPECT_TRUE(results.facePoints.empty() && results.faceAngles.empty()) << options.device;
        ovra::ClearProgrammableModels();
    }
}

// Outputs of each element type reach the decoding as the values they encode.
TEST_F(FaceLandmarkTest, OutputsOfEveryElementType) {
    // The expected results are the same for all three types and differ in tolerance alone, so the
    // conversion is what is tested: 32-bit floats for 0, 16-bit halves for 1 and 8-bit steps for
    // 4.
    for (const uint32_t modelType : {0u, 1u, 4u}) {
        ovra::ProgrammableModel model;
        model.onRun = [modelType](const ovra::ProgrammableModelCall& call) {
            const float values[3] = {0.5f, 0.25f, 0.75f};
            // The same three numbers as in values, written as 16-bit halves, since the callback
            // has to store the raw form the model would produce.
            const uint16_t halves[3] = {0x3800, 0x3400, 0x3A00};
            for (size_t k = 0; k < 3 && k < call.outputs.size(); ++k) {
                const ovra::AITensorView view = ovra::ViewTensor(call.outputs[k]);
                const uint32_t size = ovra::AIDataTypeSize(static_cast<int32_t>(modelType));
                // The view's size is in bytes, so it is divided by the element size to get the
                // number of values. Each output is filled with a single number: 0.5 for points,
                // 0.25 for pose and 0.75 for occlusion.
                for (uint32_t i = 0; i < view.size / size; ++i) {
                    if (modelType == 0) {
                        static_cast<float*>(view.data)[i] = values[k];
                    } else if (modelType == 1) {
                        static_cast<uint16_t*>(view.data)[i] = halves[k];
                    } else {
                        // Adding 0.5 rounds to the nearest step: 0.5 becomes 128, which reads back
                        // as 128 / 255 = 0.502. 0.75 becomes 191, or 0.749, which is why the 8-bit
                        // checks are looser.
                        static_cast<uint8_t*>(view.data)[i] = static_cast<uint8_t>(values[k] * 255.0f + 0.5f);
                    }
                }
            }
            return 0;
        };
        ovra::BindProgrammableModel("TK_FACE_LANDMARK_BASE", model);
        ovra::TKFaceLandmark71Pose engine;
        Options options = CpuOptions();
        options.modelType = modelType;
        ASSERT_EQ(engine.Init("/m/base.omc", "TK_FACE_LANDMARK_BASE", options), 0) << modelType;
        BgrFrame frame(640, 480);
        FaceDetailResults results;
        ASSERT_EQ(engine.Process(frame.image, {Box(100, 151, 160, 221)}, results), 0) << modelType;
        ASSERT_EQ(results.facePoints.size(), 1u);
        const float tolerance = modelType == 4 ? 0.5f : 1e-4f;  // 8-bit steps of 1/255
        // Half of the crop is the middle of the box: x = (100 + 160) / 2 = 130 and y = (151 + 221)
        // / 2 = 186.
        EXPECT_NEAR(results.facePoints[0].x[3], 130.0f, tolerance) << modelType;
        EXPECT_NEAR(results.facePoints[0].y[3], 186.0f, tolerance) << modelType;
        EXPECT_NEAR(results.faceAngles[0].pitch, -0.25f * 180.0f / 3.1415927f, modelType == 4 ? 0.1f : 1e-3f);
        EXPECT_NEAR(results.faceOcclusions[0].occlusion[2], 0.75f, modelType == 4 ? 0.003f : 1e-6f);
        ovra::ClearProgrammableModels();
    }
}

// A model whose registered occlusion output holds one face's values, not five.
TEST_F(FaceLandmarkTest, OutputShorterThanTheBatchIsRefused) {
    ovra::ProgrammableModel model;
    model.onRun = [](const ovra::ProgrammableModelCall&) { return 0; };
    ovra::BindProgrammableModel("TEST_LANDMARK71_SHORT", model);
    ovra::TKFaceLandmark71Pose engine;
    ASSERT_EQ(engine.Init("/m/t71s.omc", "TEST_LANDMARK71_SHORT", CpuOptions()), 0);
    BgrFrame frame(640, 480);
    LogCapture capture;
    FaceDetailResults results;
    // One face needs four occlusion values and the output holds four, so the call succeeds. The
    // size needed follows the faces in the run and not the model's batch of five.
    EXPECT_EQ(engine.Process(frame.image, {Box(100, 100, 160, 170)}, results), 0);
    capture.Clear();
    EXPECT_EQ(engine.Process(frame.image, {Box(100, 100, 160, 170), Box(300, 100, 360, 170)}, results), 1);
    EXPECT_TRUE(capture.Has(3, "output 2 holds 4 values, 8 are needed"));
    EXPECT_EQ(capture.Messages(3).back(), "PostProcess failed!");
}

// Two Init failures on one engine: first the frame service can't be made for the image format,
// then the model can't be made because its name has no registered shapes. The engine is used again
// after each failure.
TEST_F(FaceLandmarkTest, InitFailuresReleaseEverything) {
    ovra::TKFaceLandmark71Pose engine;
    Options npuGray;
    npuGray.imgFormat = 3;
    LogCapture capture;
    EXPECT_EQ(engine.Init("/m/x.omc", "TK_FACE_LANDMARK", npuGray), 1);
    EXPECT_EQ(capture.Messages(3).back(), "create AippService failed!");
    // Binding a callback is not enough; without an entry in the registry the name has no tensor
    // shapes, and Init fails at the model.
    ovra::BindProgrammableModel("NOT_REGISTERED_LANDMARK", ovra::ProgrammableModel{});
    capture.Clear();
    EXPECT_EQ(engine.Init("/m/x.omc", "NOT_REGISTERED_LANDMARK", CpuOptions()), 1);
    EXPECT_EQ(capture.Messages(3).back(), "create ModelService failed!");
    // Without model constants the batch size is 0: nothing runs.
    BgrFrame frame(640, 480);
    FaceDetailResults results;
    // With nothing loaded this call returns 0 and adds no records, unlike a call after Deinit of a
    // working engine, which returns 1. A caller therefore has to check the result of Init itself.
    EXPECT_EQ(engine.Process(frame.image, {Box(100, 100, 160, 170)}, results), 0);
    EXPECT_TRUE(results.facePoints.empty());
}

// A landmark engine that answers one point per face and remembers the degree it was shown.
class FixedPointEngine : public ovra::TKFaceLandmark19 {
public:
    // Replaces loading by a status the test chooses, so the decorator can be tested without a
    // registered or bound model.
    int32_t Init(const std::string&, const std::string&, const Options&) override { return initStatus; }
    int32_t Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                    FaceDetailResults& results) override {
        // Kept so the test can see which degree the decorator passes on.
        seenDegree = image.degree;
        for (size_t i = 0; i < faces.size(); ++i) {
            ovra::TKFacePoints p;
            p.pointNum = 1;
            p.x[0] = 10.0f;
            p.y[0] = 20.0f;
            results.facePoints.push_back(p);
            results.faceAngles.push_back(ovra::TKFaceEulerAngle{1.0f, 2.0f, 3.0f});
        }
        return 0;
    }
    int32_t initStatus = 0;
    // Starts at -1, a value no frame in the test has, so a call that never arrived can't be
    // mistaken for an upright frame.
    int32_t seenDegree = -1;
};

// The decorator shows its inner engine an upright frame and turns the answered points back into
// the caller's frame. The inner engine gives the fixed point (10, 20), so the expected numbers
// depend on the frame's size and degree alone.
TEST_F(FaceLandmarkTest, DecoratorTurnsThePointsBack) {
    auto inner = std::make_shared<FixedPointEngine>();
    ovra::TKFaceLandmarkDecoratorCPURotate decorator(inner);
    LogCapture capture;
    EXPECT_EQ(decorator.Init("/m/x.omc", "TK_FACE_LANDMARK", Options{}), 0);
    EXPECT_TRUE(capture.Has(0, "TKFaceLandmarkDecoratorCPURotate enter."));
    inner->initStatus = 7;
    // The inner engine's status comes through unchanged, 7 and not a general 1.
    EXPECT_EQ(decorator.Init("/m/x.omc", "TK_FACE_LANDMARK", Options{}), 7);
    struct Turn {
        int32_t degree;
        float x, y;
    };
    // 480 x 640 frame: 90: (640 - 20, 10); 180: (480 - 10, 640 - 20); 270: (20, 480 - 10).
    for (const Turn& t : {Turn{90, 620, 10}, Turn{180, 470, 620}, Turn{270, 20, 470}, Turn{0, 10, 20}}) {
        FaceDetailResults results;
        // The record already present must not be turned again: just the points added by this call
        // belong to the turned frame.
        results.facePoints.resize(1);
        ASSERT_EQ(decorator.Process(Frame(480, 640, t.degree), {Box(1, 2, 3, 4)}, results), 0);
        EXPECT_EQ(inner->seenDegree, 0);
        ASSERT_EQ(results.facePoints.size(), 2u);
        EXPECT_EQ(results.facePoints[0].x[0], 0.0f);  // records of earlier calls stay as they were
        EXPECT_EQ(results.facePoints[1].x[0], t.x) << t.degree;
        EXPECT_EQ(results.facePoints[1].y[0], t.y) << t.degree;
        // The angles are passed on as the inner engine gave them, without a correction for the
        // turn.
        EXPECT_EQ(results.faceAngles[0].roll, 3.0f);
    }
    capture.Clear();
    FaceDetailResults results;
    // A call without faces fails here, while the 71-point engine itself answers 0 for an empty
    // list.
    EXPECT_EQ(decorator.Process(Frame(480, 640, 90), {}, results), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"Process failed!"});
    EXPECT_EQ(decorator.Deinit(), 0);
    capture.Clear();
    // Deinit gives up the inner engine, so later calls are refused with a message and no null
    // pointer is followed. A decorator built around a null engine is refused in the same way,
    // already by Init.
    EXPECT_EQ(decorator.Process(Frame(480, 640, 90), {Box(1, 2, 3, 4)}, results), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"tkFaceLandmark_ is nullptr!"});
    ovra::TKFaceLandmarkDecoratorCPURotate empty(nullptr);
    capture.Clear();
    EXPECT_EQ(empty.Init("/m/x.omc", "TK_FACE_LANDMARK", Options{}), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"tkFaceLandmark_ is nullptr!"});
}

}  // namespace
