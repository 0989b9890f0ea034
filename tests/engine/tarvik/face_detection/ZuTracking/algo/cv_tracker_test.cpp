#include "engine/tarvik/face_detection/ZuTracking/algo/cv_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_api.h"
#include "platform/log/ai_log.h"
#include "tests/support/log_capture.h"
#include "tests/support/synthetic_scene.h"

namespace {

using ovra::CVTracker;
using ovra::RoI;
using ovra::RoIInfo;
using tarvik_test::Scene;

struct Path {
    const char* name;
    int width, height, faceSize;
    int x0, y0, dx, dy, frames;
    double minIoU;
};

class TrackerPathTest : public ::testing::TestWithParam<Path> {};

// The tracked box stays within the stated IoU of the true (frame-clipped) box on every frame.
TEST_P(TrackerPathTest, FollowsTheFace) {
    const Path& p = GetParam();
    Scene scene(p.width, p.height, p.faceSize);
    CVTracker tracker(0);
    ASSERT_EQ(tracker.Init(), 0);
    ASSERT_EQ(tracker.UpdateDetectionInfo(scene.Render(p.x0, p.y0), scene.Detection(p.x0, p.y0)), 0);
    for (int f = 1; f <= p.frames; ++f) {
        const int x = p.x0 + p.dx * f, y = p.y0 + p.dy * f;
        RoIInfo result;
        ASSERT_EQ(tracker.DoTracking(scene.Render(x, y), result), 0);
        const double iou = ovra::IoU(result.roi, scene.Truth(x, y), false);
        EXPECT_GE(iou, p.minIoU) << "frame " << f << " box " << result.roi.x << "," << result.roi.y << " "
                                 << result.roi.width << "x" << result.roi.height;
        EXPECT_GT(result.score, 0.0f) << "frame " << f;
        EXPECT_EQ(result.faceID, 7);
        EXPECT_GE(result.roi.x, 0);
        EXPECT_LE(result.roi.x + result.roi.width, p.width);
    }
}

INSTANTIATE_TEST_SUITE_P(SyntheticSequences, TrackerPathTest,
                         ::testing::Values(Path{"still", 640, 480, 80, 280, 200, 0, 0, 10, 0.9},
                                           Path{"slow_drift", 640, 480, 80, 200, 150, 2, 1, 40, 0.75},
                                           Path{"fast_steps", 640, 480, 80, 200, 250, 12, -7, 12, 0.7},
                                           Path{"towards_right_border", 640, 480, 80, 460, 200, 5, 0, 20, 0.7},
                                           Path{"partly_out_left_up_to_40_percent", 640, 480, 80, 60, 200, -5, 0, 18,
                                                0.6},
                                           Path{"small_face_upsampled", 160, 120, 9, 70, 50, 0, 0, 5, 0.7},
                                           Path{"window_cut_to_small_frame", 260, 220, 160, 50, 30, 2, 1, 10, 0.7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CVTrackerTest, ImplausibleJumpMovesTheBoxButScoresZero) {
    Scene scene(640, 480, 80);
    CVTracker tracker(0);
    ASSERT_EQ(tracker.Init(), 0);
    ASSERT_EQ(tracker.UpdateDetectionInfo(scene.Render(280, 200), scene.Detection(280, 200)), 0);
    tarvik_test::LogCapture capture;
    RoIInfo result;
    // 60 pixels in one frame: found inside the window, but overlapping the last box by too little.
    ASSERT_EQ(tracker.DoTracking(scene.Render(340, 200), result), 0);
    EXPECT_EQ(result.score, 0.0f);
    EXPECT_GE(ovra::IoU(result.roi, scene.Truth(340, 200), false), 0.7);
    EXPECT_EQ(capture.Messages(2).size(), 1u);
    EXPECT_EQ(capture.Messages(2)[0].rfind("tracking iou is too low ", 0), 0u);
}

TEST(CVTrackerTest, OffsetLargerThanTheFaceScoresZero) {
    Scene scene(640, 480, 80);
    CVTracker tracker(0);
    ASSERT_EQ(tracker.Init(), 0);
    ASSERT_EQ(tracker.UpdateDetectionInfo(scene.Render(280, 200), scene.Detection(280, 200)), 0);
    tarvik_test::LogCapture capture;
    ovra::RespondVal peak;
    peak.peakValue = 0.8f;
    peak.offsetX = 10.0f;  // cells: 10 * 200 / 24 = 83 pixels
    RoIInfo out;
    ASSERT_EQ(tracker.GetResultRoI(scene.Render(280, 200), peak, out), 0);
    EXPECT_EQ(out.score, 0.0f);
    EXPECT_EQ(out.roi.x, 280 + 83);
    EXPECT_EQ(out.roi.y, 200);
    EXPECT_TRUE(capture.Has(2, "tracking iou is too low 0.00"));
}

TEST(CVTrackerTest, HoldDetectionReportsTheDetection) {
    Scene scene(640, 480, 80);
    CVTracker tracker(3);
    ASSERT_EQ(tracker.Init(), 0);
    tracker.mHoldDetection = true;
    ASSERT_EQ(tracker.UpdateDetectionInfo(scene.Render(100, 100), scene.Detection(100, 100, 5)), 0);
    EXPECT_TRUE(tracker.mHasFace);
    for (int f = 0; f < 3; ++f) {
        RoIInfo result;
        ASSERT_EQ(tracker.DoTracking(scene.Render(150 + f * 10, 100), result), 0);
        EXPECT_EQ(result.roi.x, 100);
        EXPECT_EQ(result.roi.width, 80);
        EXPECT_FLOAT_EQ(result.score, 0.95f);
        EXPECT_EQ(result.faceID, 5);
    }
}

TEST(CVTrackerTest, UniformPatchGivesZeroScoreAndAFiniteUnmovedBox) {
    Scene scene(320, 240, 60);
    const std::vector<uint8_t> flat(scene.frame.size(), 90);
    struct Case {
        const char* name;
        bool flatAtLearning;
    } cases[] = {{"uniform now", false}, {"uniform at learning", true}};
    for (const Case& c : cases) {
        CVTracker tracker(0);
        ASSERT_EQ(tracker.Init(), 0);
        ovra::YUVBuffer frame = scene.Render(100, 80);
        std::vector<uint8_t> flatCopy = flat;
        ovra::YUVBuffer flatFrame = frame;
        flatFrame.data = flatCopy.data();
        ASSERT_EQ(tracker.UpdateDetectionInfo(c.flatAtLearning ? flatFrame : frame, scene.Detection(100, 80)), 0);
        for (float v : std::vector<float>(tracker.mXFeat, tracker.mXFeat + 2 * 576)) {
            ASSERT_FALSE(std::isnan(v)) << c.name;
        }
        RoIInfo result;
        ASSERT_EQ(tracker.DoTracking(c.flatAtLearning ? frame : flatFrame, result), 0);
        EXPECT_EQ(result.score, 0.0f) << c.name;
        EXPECT_EQ(result.roi.x, 100) << c.name;
        EXPECT_EQ(result.roi.y, 80) << c.name;
        EXPECT_EQ(result.roi.width, 60) << c.name;
    }
}

TEST(CVTrackerTest, ReferenceWindowPlacement) {
    struct Case {
        int W, H;
        RoI box;
        RoI window;
    } cases[] = {
        {640, 480, {100, 100, 20, 20}, {86, 86, 50, 50}},   // 2.5 x the box, centred
        {640, 480, {100, 100, 8, 8}, {95, 95, 20, 20}},     // small box: up-sampled window
        {640, 480, {600, 100, 30, 30}, {565, 78, 75, 75}},  // shifted left to end at the last column
        {640, 480, {2, 3, 20, 20}, {0, 0, 50, 50}},         // shifted to start at 0
        {100, 80, {10, 10, 60, 60}, {0, 0, 100, 80}},       // wider than the frame: cut, starts at 0
    };
    for (const Case& c : cases) {
        CVTracker tracker(0);
        ASSERT_EQ(tracker.Init(), 0);
        ASSERT_EQ(tracker.InitRefRoI(c.W, c.H, c.box), 0);
        EXPECT_EQ(tracker.mRefRoi.x, c.window.x) << c.box.x;
        EXPECT_EQ(tracker.mRefRoi.y, c.window.y) << c.box.x;
        EXPECT_EQ(tracker.mRefRoi.width, c.window.width) << c.box.x;
        EXPECT_EQ(tracker.mRefRoi.height, c.window.height) << c.box.x;
        EXPECT_EQ(tracker.mSearchRoi.x, tracker.mRefRoi.x);
    }
    tarvik_test::LogCapture capture;
    CVTracker tracker(0);
    ASSERT_EQ(tracker.Init(), 0);
    EXPECT_EQ(tracker.InitRefRoI(0, 480, {0, 0, 10, 10}), 1);
    EXPECT_TRUE(capture.Has(3, "incorrect width[0] height[480]"));
    // A padded window beyond 32 bits is refused before it is converted.
    EXPECT_EQ(tracker.InitRefRoI(64, 64, {0, 0, 2000000000, 32}), 1);
    EXPECT_TRUE(capture.Has(3, "incorrect roi x[0] y[0] width[2000000000] height[32]"));
    EXPECT_EQ(tracker.InitRefRoI(64, 64, {2147483000, 0, 32, 32}), 1);
}

TEST(CVTrackerTest, CropRoIClipsToTheFrame) {
    CVTracker tracker(0);
    RoI out;
    tracker.CropRoI(100, 80, {-10, 70, 30, 30}, out);
    EXPECT_EQ(out.x, 0);
    EXPECT_EQ(out.y, 70);
    EXPECT_EQ(out.width, 20);
    EXPECT_EQ(out.height, 10);
}

TEST(CVTrackerTest, TargetPeaksAtTheGridCentre) {
    CVTracker tracker(0);
    ASSERT_EQ(tracker.Init(), 0);
    std::vector<float> g(2 * 576);
    ASSERT_EQ(FftApply2d(tracker.mYf + 1, tracker.mYf, g.data() + 1, g.data(), 24, 1), 0);
    int best = 0;
    for (int i = 0; i < 576; ++i) {
        if (g[2 * i] > g[2 * best]) {
            best = i;
        }
    }
    EXPECT_EQ(best, 12 * 24 + 12);
    EXPECT_NEAR(g[2 * best] / 576.0f, 1.0f, 1e-4f);
    EXPECT_NEAR(tracker.mHannWinPtr[0], 0.0f, 1e-6f);
    EXPECT_NEAR(tracker.mHannWinPtr[5 * 24 + 7], tracker.mHannWinPtr[18 * 24 + 16], 1e-5f);
}

// Places a response map into the tracker's response transform.
void SetResponse(CVTracker& tracker, const std::vector<float>& map) {
    std::vector<float> grid(2 * 576, 0.0f);
    for (int i = 0; i < 576; ++i) {
        grid[2 * i] = map[i];  // the backward transform over 576 returns the map
    }
    ASSERT_EQ(FftApply2d(grid.data(), grid.data() + 1, tracker.mKf, tracker.mKf + 1, 24, -1), 0);
}

TEST(CVTrackerTest, PeakOnTheBorderIsNotRefined) {
    CVTracker tracker(0);
    ASSERT_EQ(tracker.Init(), 0);
    std::vector<float> map(576, 0.1f);
    map[5 * 24 + 0] = 0.9f;  // peak at column 0, row 5
    map[4 * 24 + 0] = 0.5f;
    map[6 * 24 + 0] = 0.3f;
    map[5 * 24 + 1] = 0.6f;
    SetResponse(tracker, map);
    ovra::RespondVal peak;
    ASSERT_EQ(tracker.GetRespondValue(peak), 0);
    EXPECT_NEAR(peak.peakValue, 0.9f, 1e-4f);
    EXPECT_NEAR(peak.offsetX, 0.0f - 12.0f, 1e-4f);
    const double refined = 5.0 + 0.5 * (0.3 - 0.5) / (2 * 0.9 - 0.3 - 0.5);
    EXPECT_NEAR(peak.offsetY, refined - 12.0, 1e-3);
    EXPECT_GT(peak.peakSharpness, 0.0f);
}

TEST(CVTrackerTest, BilinearResamplingStaysInsideTheFrame) {
    // A region that ends at the last column and row of a plane allocated to its exact size: the
    // right and lower neighbours must be clamped (the sanitiser build reports any read beyond).
    const int w = 30, h = 20;
    std::vector<uint8_t> plane(w * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            plane[y * w + x] = static_cast<uint8_t>(8 * x);
        }
    }
    ovra::YUVBuffer src;
    src.width = w;
    src.height = h;
    src.stride = w;
    src.data = plane.data();
    src.roiX = 10;
    src.roiY = 4;
    src.roiWidth = 20;
    src.roiHeight = 16;
    std::vector<uint8_t> out(24 * 24, 0);
    ovra::YUVBuffer dst;
    dst.width = 24;
    dst.height = 24;
    dst.roiWidth = 24;
    dst.roiHeight = 24;
    dst.data = out.data();
    ovra::CropAndBilinearResizeYNormal(src, dst);
    for (int y = 0; y < 24; ++y) {
        for (int x = 1; x < 24; ++x) {
            ASSERT_GE(out[y * 24 + x], out[y * 24 + x - 1]);
        }
        EXPECT_EQ(out[y * 24], 80);
        EXPECT_LE(out[y * 24 + 23], 8 * 29);
        EXPECT_GE(out[y * 24 + 23], 8 * 28);
    }
}

// Both resamplers on a region ending at the frame's right edge, in a frame whose rows are padded
// to a wider pitch with bytes of 255: the padding must not reach the patch, which equals the one
// taken from the same pixels packed tightly.
TEST(CVTrackerTest, ResamplingReadsNoRowPadding) {
    const int w = 40, h = 30, pitch = 48;
    std::vector<uint8_t> tight(w * h);
    std::vector<uint8_t> padded(pitch * h, 255);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            tight[y * w + x] = padded[y * pitch + x] = static_cast<uint8_t>((7 * x + 3 * y) % 200);
        }
    }
    for (const int side : {17, 30}) {  // bilinear below 25 pixels, nearest from 25 on
        std::vector<uint8_t> patches[2];
        for (int k = 0; k < 2; ++k) {
            ovra::YUVBuffer src;
            src.width = w;
            src.height = h;
            src.stride = k == 0 ? 0 : pitch;
            src.data = k == 0 ? tight.data() : padded.data();
            src.roiX = w - side;
            src.roiY = 0;
            src.roiWidth = side;
            src.roiHeight = side < h ? side : h;
            patches[k].assign(24 * 24, 0);
            ovra::YUVBuffer dst;
            dst.width = 24;
            dst.height = 24;
            dst.roiWidth = 24;
            dst.roiHeight = 24;
            dst.data = patches[k].data();
            if (side < 25) {
                ovra::CropAndBilinearResizeYNormal(src, dst);
            } else {
                ovra::CropAndDownSampleResizeYNormal(src, dst);
            }
        }
        EXPECT_EQ(patches[1], patches[0]) << "window of " << side;
        EXPECT_LT(*std::max_element(patches[1].begin(), patches[1].end()), 200) << "window of " << side;
    }
}

TEST(IoUTest, OverlapTable) {
    struct Case {
        RoI a, b;
        bool overFirst;
        double want;
    } cases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, false, 1.0},
        {{0, 0, 10, 10}, {20, 0, 10, 10}, false, 0.0},
        {{0, 0, 10, 10}, {5, 0, 10, 10}, false, 66.0 / (121.0 + 121.0 - 66.0)},
        {{0, 0, 10, 10}, {5, 0, 10, 10}, true, 66.0 / 121.0},
        {{0, 0, 10, 10}, {10, 0, 10, 10}, false, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ovra::IoU(c.a, c.b, c.overFirst), c.want, 1e-12);
    }
}

}  // namespace
