#include "engine/tarvik/touch_detection/touch_detection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::AIImageInfo;
using ovra::DetectionBox;
using ovra::TouchDetection;
using tarvik_test::LogCapture;
using BoxList = std::vector<std::shared_ptr<DetectionBox>>;

AIImageInfo FrameOfSize(uint32_t w, uint32_t h) {
    AIImageInfo image;
    image.width = static_cast<float>(w);
    image.height = static_cast<float>(h);
    image.stride = static_cast<float>(w);
    image.format = ovra::TK_IMAGE_BGR888;
    return image;
}

// A region of 20 x 20 units of a 1000 x 1000 space centred on the point (x, y) given in those units.
vq::Controls3ARegion Touch(int32_t x, int32_t y) {
    vq::Controls3ARegion r;
    r.left = x - 10;
    r.right = x + 10;
    r.top = y - 10;
    r.bottom = y + 10;
    r.coordWidth = 1000;
    r.coordHeight = 1000;
    return r;
}

// A region whose point is the frame pixel (x, y) of a w x h frame (a space of the frame's size).
vq::Controls3ARegion TouchPixel(int32_t x, int32_t y, int32_t w, int32_t h) {
    vq::Controls3ARegion r;
    r.left = r.right = x;
    r.top = r.bottom = y;
    r.coordWidth = w;
    r.coordHeight = h;
    return r;
}

std::shared_ptr<DetectionBox> B(float x1, float y1, float x2, float y2, float score = 0.8f) {
    return std::make_shared<DetectionBox>(DetectionBox{x1, y1, x2, y2, score, 9});
}

ovra::TensorDimension Window() {
    ovra::TensorDimension dim;
    dim.n = 1;
    dim.c = 3;
    dim.h = 480;
    dim.w = 480;
    return dim;
}

TEST(TouchDetection, WindowAroundTheTouchedPoint) {
    struct Case {
        uint32_t w, h;
        vq::Controls3ARegion region;
        uint32_t x0, y0, cropW, cropH, padRight, padBottom;
    };
    const Case cases[] = {
        {1920, 1080, Touch(500, 500), 720, 300, 480, 480, 0, 0},                    // (960, 540)
        {1920, 1080, Touch(10, 10), 0, 0, 480, 480, 0, 0},                          // top-left corner
        {1920, 1080, Touch(990, 990), 1440, 600, 480, 480, 0, 0},                   // bottom-right corner
        {1920, 1080, TouchPixel(1001, 777, 1920, 1080), 760, 536, 480, 480, 0, 0},  // odd origins lowered
        {320, 240, Touch(500, 500), 0, 0, 320, 240, 160, 240},                      // smaller than the window
        {640, 240, Touch(900, 500), 160, 0, 480, 240, 0, 240},
    };
    TouchDetection engine;
    ASSERT_EQ(engine.InitPreProcessParams("TouchDetection"), 0);
    for (const Case& c : cases) {
        ovra::EngineAippParam p;
        ASSERT_EQ(engine.SetAippParams(FrameOfSize(c.w, c.h), Window(), p, c.region), 0);
        EXPECT_EQ((std::vector<uint32_t>{p.crop.cropXmin, p.crop.cropYmin, p.crop.cropW, p.crop.cropH}),
                  (std::vector<uint32_t>{c.x0, c.y0, c.cropW, c.cropH}))
            << c.w << "x" << c.h << " at " << c.region.left;
        EXPECT_EQ(p.padding.paddingRight, c.padRight);
        EXPECT_EQ(p.padding.paddingBottom, c.padBottom);
        EXPECT_EQ(p.padding.paddingSwitch, c.padRight + c.padBottom > 0);
        EXPECT_TRUE(p.crop.cropSwitch);
        EXPECT_FALSE(p.resize.resizeSwitch);  // a new engine carries the NPU options
        EXPECT_EQ(p.var.varReci0, 0x2476);
        EXPECT_EQ(p.mean.mean2, 123);
    }
}

TEST(TouchDetection, RegionsThatNameNoPointAreRefused) {
    TouchDetection engine;
    struct Case {
        vq::Controls3ARegion region;
        std::string message;
    };
    vq::Controls3ARegion zeroW = Touch(500, 500), zeroH = Touch(500, 500), outside = Touch(500, 500),
                         negative = Touch(500, 500);
    zeroW.coordWidth = 0;
    zeroH.coordHeight = 0;
    // Wholly outside the space on one axis: no part of the region names a point.
    outside.left = 1001;
    outside.right = 1200;
    negative.top = -50;
    negative.bottom = -5;
    const Case cases[] = {
        {zeroW, "region coordinate space 0 x 1000 is invalid."},
        {zeroH, "region coordinate space 1000 x 0 is invalid."},
        {outside, "touch region LTRB[1001 490 1200 510] is outside the coordinate space 1000 x 1000."},
        {negative, "touch region LTRB[490 -50 510 -5] is outside the coordinate space 1000 x 1000."},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        ovra::EngineAippParam p;
        EXPECT_EQ(engine.SetAippParams(FrameOfSize(1920, 1080), Window(), p, c.region), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{c.message});
        // The box choice falls back instead of dividing by the empty space.
        BoxList list = {B(0, 0, 100, 100)};
        engine.SelectTouchBox(FrameOfSize(1920, 1080), c.region, list);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->x2, 0.0f);
    }
}

// A region that overhangs its coordinate space by a few units on any edge (a touch at the edge of
// the preview) is clamped to the space: the window centres on the point of its part inside.
TEST(TouchDetection, ARegionOverhangingItsSpaceIsClamped) {
    TouchDetection engine;
    ASSERT_EQ(engine.InitPreProcessParams("TouchDetection"), 0);
    struct Case {
        int32_t l, t, r, b;
        uint32_t x0, y0;  // window origin on a 1920 x 1080 frame
    };
    const Case cases[] = {
        {-8, 490, 12, 510, 0, 300},        // left edge: x from (0 + 12) / 2
        {990, 490, 1006, 510, 1440, 300},  // right edge
        {490, -3, 510, 9, 720, 0},         // top edge
        {490, 985, 510, 1004, 720, 600},   // bottom edge
        {-5, -5, 1005, 1005, 720, 300},    // the whole space and more: its centre
    };
    for (const Case& c : cases) {
        vq::Controls3ARegion region = Touch(500, 500);
        region.left = c.l;
        region.top = c.t;
        region.right = c.r;
        region.bottom = c.b;
        ovra::EngineAippParam p;
        LogCapture capture;
        ASSERT_EQ(engine.SetAippParams(FrameOfSize(1920, 1080), Window(), p, region), 0) << c.l << " " << c.t;
        EXPECT_TRUE(capture.Messages(3).empty());
        EXPECT_EQ(p.crop.cropXmin, c.x0) << c.l << " " << c.t;
        EXPECT_EQ(p.crop.cropYmin, c.y0) << c.l << " " << c.t;
    }
}

TEST(TouchDetection, BoxChoice) {
    const auto fallback = B(0, 0, 0, 0, 0.9f);
    struct Case {
        const char* what;
        uint32_t w, h;
        vq::Controls3ARegion region;
        BoxList list;
        size_t chosen;  // index into list, or list.size() for the fallback box
    };
    const vq::Controls3ARegion centre = TouchPixel(960, 540, 1920, 1080);
    const Case cases[] = {
        {"empty list", 1920, 1080, centre, {}, 0},
        {"wider than 0.8 of the frame", 1920, 1080, centre, {B(100, 400, 1700, 700)}, 1},
        {"too wide, a valid box beside", 1920, 1080, centre, {B(100, 400, 1700, 700), B(900, 500, 1000, 600)}, 1},
        {"500 x 500 at 0.5 is skipped", 1920, 1080, centre, {B(700, 300, 1200, 800, 0.5f)}, 1},
        {"500 x 500 at 0.6 is chosen", 1920, 1080, centre, {B(700, 300, 1200, 800, 0.6f)}, 0},
        {"below 48 x 48", 1920, 1080, centre, {B(940, 520, 980, 560)}, 1},
        {"the closest centre", 1920, 1080, centre, {B(800, 400, 1200, 700), B(900, 480, 1100, 700)}, 1},
        {"nested: the smaller box", 1920, 1080, centre, {B(700, 300, 1200, 800, 0.6f), B(900, 500, 1050, 620)}, 1},
        {"outside at 19 pixels", 1920, 1080, centre, {B(979, 540, 1100, 700)}, 0},
        {"outside at 20 pixels: fallback", 1920, 1080, centre, {B(980, 540, 1100, 700)}, 1},
        // 320 x 240 fills 2/3 x 1/2 of the window: the large-box area is 160000 / 3.
        {"small frame, 250 x 230 at 0.5", 320, 240, TouchPixel(160, 120, 320, 240), {B(20, 5, 270, 235, 0.5f)}, 1},
        {"small frame, 250 x 230 at 0.6", 320, 240, TouchPixel(160, 120, 320, 240), {B(20, 5, 270, 235, 0.6f)}, 0},
        {"small frame, 200 x 200 at 0.5", 320, 240, TouchPixel(160, 120, 320, 240), {B(60, 20, 260, 220, 0.5f)}, 0},
    };
    for (const Case& c : cases) {
        TouchDetection engine;
        BoxList list = c.list;
        engine.SelectTouchBox(FrameOfSize(c.w, c.h), c.region, list);
        ASSERT_EQ(list.size(), 1u) << c.what;
        const DetectionBox expected = c.chosen < c.list.size() ? *c.list[c.chosen] : *fallback;
        EXPECT_EQ((std::vector<float>{list[0]->x1, list[0]->y1, list[0]->x2, list[0]->y2, list[0]->score}),
                  (std::vector<float>{expected.x1, expected.y1, expected.x2, expected.y2, expected.score}))
            << c.what;
        EXPECT_EQ(list[0]->label, 9) << c.what;
    }
}

TEST(TouchDetection, NestedSearchPrefersAnInnerBoxThenANearOne) {
    TouchDetection engine;
    const AIImageInfo frame = FrameOfSize(1920, 1080);
    const vq::Controls3ARegion centre = TouchPixel(960, 540, 1920, 1080);
    // Two boxes hold the point inside the chosen one: the one whose centre is closer wins.
    BoxList list = {B(800, 400, 1200, 700), B(900, 500, 1100, 640), B(950, 530, 1010, 600)};
    engine.SelectTouchSmallBox(frame, centre, list, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->x1, 950.0f);
    // None holds the point: a nested box within 19 pixels, else the chosen box.
    list = {B(800, 400, 1200, 700), B(975, 545, 1100, 690)};
    engine.SelectTouchSmallBox(frame, centre, list, 0);
    EXPECT_EQ(list[0]->x1, 975.0f);
    list = {B(800, 400, 1200, 700), B(990, 560, 1100, 690), B(100, 100, 200, 200)};
    engine.SelectTouchSmallBox(frame, centre, list, 0);
    EXPECT_EQ(list[0]->x1, 800.0f);
    // The distance helpers.
    EXPECT_EQ(engine.CalcPointDistToCenter(B(0, 0, 11, 11), 8, 9), 5);  // centre (5, 5)
    EXPECT_EQ(engine.CalcPointDistToBox(B(10, 10, 20, 20), 7, 6), 5);
    EXPECT_EQ(engine.CalcPointDistToBox(B(10, 10, 20, 20), 15, 15), 0);
    EXPECT_TRUE(engine.PointInBox(B(10, 10, 20, 20), 10, 20));
    EXPECT_EQ(engine.CalcPointInBoxToCenter(B(10, 10, 20, 20), 30, 15), 1);
}

// The detector's outputs: one candidate on the 16-pixel level, in window cells.
struct Candidate {
    uint32_t index;  // into all 4725
    float score, d[4];
};

ovra::ProgrammableModel Writing(std::vector<Candidate> candidates) {
    ovra::ProgrammableModel model;
    model.onRun = [candidates](const ovra::ProgrammableModelCall& call) {
        float* scores = static_cast<float*>(ovra::ViewTensor(call.outputs[0]).data);
        float* dists = static_cast<float*>(ovra::ViewTensor(call.outputs[1]).data);
        std::memset(scores, 0, 4725 * 4);
        std::memset(dists, 0, 4725 * 16);
        for (const Candidate& c : candidates) {
            scores[c.index] = c.score;
            std::memcpy(dists + 4 * c.index, c.d, sizeof(c.d));
        }
        return 0;
    };
    return model;
}

AIImageInfo Frame(uint32_t w, uint32_t h, std::vector<uint8_t>& pixels) {
    AIImageInfo image = FrameOfSize(w, h);
    pixels.assign(static_cast<size_t>(w) * h * 3, 80);
    auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    t->SetBuffer(pixels.data(), static_cast<int32_t>(pixels.size()), false);
    image.imageTensor = t;
    return image;
}

class TouchProcess : public ::testing::TestWithParam<uint32_t> {
protected:
    void TearDown() override { ovra::ClearProgrammableModels(); }
};

TEST_P(TouchProcess, CandidatesBackInFrameFractions) {
    // Level 1 (16-pixel cells, 30 per row), cell column 15, row 15: distances 3, 2, 4, 5 cells;
    // a second candidate overlapping it with a lower score is suppressed.
    const uint32_t cell = 3600 + 15 * 30 + 15;
    ovra::BindProgrammableModel("TouchDetection", Writing({{cell, 0.8f, {3, 2, 4, 5}},
                                                           {cell + 1, 0.7f, {4, 2, 3, 5}},
                                                           {100, 0.3f, {1, 1, 1, 1}} /* at the threshold: dropped */}));
    TouchDetection engine;
    ovra::Options options;
    options.device = GetParam();
    options.dimOrder = GetParam() == 1 ? 0 : 1;
    options.imgFormat = ovra::TK_IMAGE_BGR888;
    options.modelType = 0;
    ASSERT_EQ(engine.Init("/test/touch.omc", "TouchDetection", options), 0);
    std::vector<uint8_t> pixels;
    std::vector<DetectionBox> boxes(1);  // appended after what the caller holds
    ASSERT_EQ(engine.Process(Frame(1920, 1080, pixels), Touch(500, 500), boxes), 0);
    ASSERT_EQ(boxes.size(), 2u);
    const DetectionBox& b = boxes[1];
    // Window origin (720, 300).
    EXPECT_FLOAT_EQ(b.x1, (720 + 16 * (15 - 3)) / 1920.0f);
    EXPECT_FLOAT_EQ(b.y1, (300 + 16 * (15 - 2)) / 1080.0f);
    EXPECT_FLOAT_EQ(b.x2, (720 + 16 * (15 + 4)) / 1920.0f);
    EXPECT_FLOAT_EQ(b.y2, (300 + 16 * (15 + 5)) / 1080.0f);
    EXPECT_FLOAT_EQ(b.score, 0.8f);
    EXPECT_EQ(b.label, 9);
    // A touch far from it: the fallback box.
    ASSERT_EQ(engine.Process(Frame(1920, 1080, pixels), Touch(50, 50), boxes), 0);
    EXPECT_EQ((std::vector<float>{boxes[2].x1, boxes[2].x2, boxes[2].score}), (std::vector<float>{0, 0, 0.9f}));
    // An empty coordinate space is refused before anything runs.
    vq::Controls3ARegion bad = Touch(500, 500);
    bad.coordHeight = 0;
    LogCapture capture;
    EXPECT_EQ(engine.Process(Frame(1920, 1080, pixels), bad, boxes), 1);
    EXPECT_EQ(boxes.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Devices, TouchProcess, ::testing::Values(1u, 0u));

TEST(TouchDetection, OutputsShorterThanTheCandidatesAreRefused) {
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("TouchTestKind", nullptr, {"TK_TEST_TOUCH_SHORT", "t.omc"},
                                                           {{ovra::Dims(1, 3, 480, 480)}},
                                                           {{ovra::Dims(4725, 1, 1, 1), ovra::Dims(4724, 4, 1, 1)}});
    ovra::BindProgrammableModel("TK_TEST_TOUCH_SHORT", {});
    TouchDetection engine;
    ovra::Options options;
    options.modelType = 0;
    options.imgFormat = ovra::TK_IMAGE_BGR888;
    ASSERT_EQ(engine.Init("/test/t.omc", "TK_TEST_TOUCH_SHORT", options), 0);
    std::vector<uint8_t> pixels;
    std::vector<DetectionBox> boxes;
    LogCapture capture;
    EXPECT_EQ(engine.Process(Frame(640, 480, pixels), Touch(500, 500), boxes), 1);
    EXPECT_EQ(capture.Messages(3),
              (std::vector<std::string>{"outputs do not hold 4725 candidates!", "PostProcess failed!"}));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(engine.PostProcess(Frame(640, 480, pixels), {}, Touch(500, 500), {}, boxes), 1);
    ovra::ClearProgrammableModels();
}

TEST(TouchDetection, RegisteredWithItsModel) {
    ovra::FaceEngineMgr& mgr = ovra::FaceEngineMgr::GetInstance();
    EXPECT_NE(mgr.GetEngineCreateFunc("TouchDetection"), nullptr);
    EXPECT_EQ(mgr.GetModelPath("TouchDetection"), "/vendor/etc/models/Tarvik/build/touchDetection.omc");
    const auto out = mgr.GetEngineOutputDims("TouchDetection");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ((std::vector<uint32_t>{out[0].n, out[0].c, out[1].n, out[1].c}),
              (std::vector<uint32_t>{4725, 1, 4725, 4}));
    EXPECT_NE(ovra::CreateTouchDetection(), nullptr);
}

}  // namespace
