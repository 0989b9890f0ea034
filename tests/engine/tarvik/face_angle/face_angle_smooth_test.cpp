#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tarvik/face_angle/face_angle_smooth.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::FaceAngleSmooth;
using ovra::TKFaceAngleHistoryInfo;
using ovra::TKFaceBBox;
using ovra::TKFaceEulerAngle;
using ovra::TKFaceHistoryMatchInfo;

TKFaceEulerAngle Pose(float yaw, float pitch, float roll) { return TKFaceEulerAngle{yaw, pitch, roll}; }

void ExpectPose(const TKFaceEulerAngle& a, const TKFaceEulerAngle& b) {
    EXPECT_EQ(a.yaw, b.yaw);
    EXPECT_EQ(a.pitch, b.pitch);
    EXPECT_EQ(a.roll, b.roll);
}

struct Case {
    const char* name;
    float iou;
    bool hasNewResult;
    std::vector<TKFaceEulerAngle> window;
    TKFaceEulerAngle in;
    TKFaceEulerAngle out;
    std::vector<TKFaceEulerAngle> windowAfter;
};

TEST(FaceAngleSmooth, SmoothingAndPrediction) {
    const Case cases[] = {
        {"first frame enters unchanged", 0.0f, true, {}, Pose(10, 20, 30), Pose(10, 20, 30), {Pose(10, 20, 30)}},
        {"half-way blend",
         0.5f,
         true,
         {Pose(0, 0, 0), Pose(10, -10, 4)},
         Pose(20, 10, 6),
         Pose(15, 0, 5),
         {Pose(10, -10, 4), Pose(15, 0, 5)}},
        {"a jump of 300 or more is not blended",
         0.5f,
         true,
         {Pose(10, 0, -150)},
         Pose(320, 299.5f, 150),
         Pose(320, 149.75f, 150),
         {Pose(10, 0, -150), Pose(320, 149.75f, 150)}},
        {"prediction 10, 20 -> 25",
         0.5f,
         false,
         {Pose(10, 0, 100), Pose(20, -4, -200)},
         Pose(99, 99, 99),
         Pose(25, -6, -200),
         {Pose(20, -4, -200), Pose(25, -6, -200)}},
        {"prediction from one record copies it",
         0.5f,
         false,
         {Pose(1, 2, 3)},
         Pose(9, 9, 9),
         Pose(1, 2, 3),
         {Pose(1, 2, 3)}},
        {"overlap of exactly 0.35 takes the raw pose",
         0.35f,
         true,
         {Pose(0, 0, 0)},
         Pose(40, 40, 40),
         Pose(40, 40, 40),
         {Pose(0, 0, 0), Pose(40, 40, 40)}},
        {"low overlap without new result appends the incoming pose",
         0.3f,
         false,
         {Pose(0, 0, 0), Pose(1, 1, 1)},
         Pose(40, 40, 40),
         Pose(40, 40, 40),
         {Pose(1, 1, 1), Pose(40, 40, 40)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceAngleSmooth smoother;
        std::vector<TKFaceAngleHistoryInfo> histories(1);
        histories[0].angleHistoryWindows.assign(c.window.begin(), c.window.end());
        const std::vector<TKFaceHistoryMatchInfo> matches{{3, c.iou, true, true}};
        const std::vector<TKFaceBBox> faces{TKFaceBBox{0.9f, 0, 0, 10, 10, 8}, TKFaceBBox{0.9f, 0, 0, 10, 10, 3}};
        std::vector<TKFaceEulerAngle> angles{Pose(7, 7, 7), c.in};
        ASSERT_EQ(smoother.Smoothing(c.hasNewResult, matches, histories, faces, angles), 0);
        ExpectPose(angles[1], c.out);
        ExpectPose(angles[0], Pose(7, 7, 7));
        const auto& window = histories[0].angleHistoryWindows;
        ASSERT_EQ(window.size(), c.windowAfter.size());
        for (size_t k = 0; k < window.size(); ++k) {
            ExpectPose(window[k], c.windowAfter[k]);
        }
    }
}

// A face whose match overlap stays low keeps only its last two poses, so the first prediction after
// the run extrapolates from the two newest raw poses rather than from the oldest of the run.
TEST(FaceAngleSmooth, LowOverlapRunKeepsTheWindowBounded) {
    FaceAngleSmooth smoother;
    std::vector<TKFaceAngleHistoryInfo> histories(1);
    const std::vector<TKFaceBBox> faces{TKFaceBBox{0.9f, 0, 0, 10, 10, 3}};
    for (int frame = 0; frame < 50; ++frame) {
        std::vector<TKFaceEulerAngle> angles{Pose(static_cast<float>(frame), 0, 0)};
        ASSERT_EQ(smoother.Smoothing(true, {{3, 0.3f, true, true}}, histories, faces, angles), 0);
        EXPECT_EQ(angles[0].yaw, static_cast<float>(frame));
        ASSERT_LE(histories[0].angleHistoryWindows.size(), 2u);
    }
    std::vector<TKFaceEulerAngle> angles{Pose(0, 0, 0)};
    ASSERT_EQ(smoother.Smoothing(false, {{3, 0.9f, true, true}}, histories, faces, angles), 0);
    EXPECT_EQ(angles[0].yaw, 49.5f);  // 49 + 0.5 * (49 - 48)
    EXPECT_EQ(histories[0].angleHistoryWindows.size(), 2u);
}

TEST(FaceAngleSmooth, Failures) {
    tarvik_test::LogCapture capture;
    FaceAngleSmooth smoother;
    std::vector<TKFaceAngleHistoryInfo> histories(3);
    std::vector<TKFaceEulerAngle> angles{Pose(1, 2, 3)};
    EXPECT_EQ(smoother.Smoothing(true, {{3, 0.9f, true, true}}, histories, {TKFaceBBox{0.9f, 0, 0, 9, 9, 3}}, angles),
              1);
    EXPECT_TRUE(histories[0].angleHistoryWindows.empty());
    smoother.SmoothAngle(histories[0], angles[0]);
    smoother.PredictAngle(histories[0], angles[0]);
    ExpectPose(angles[0], Pose(1, 2, 3));
    EXPECT_TRUE(histories[0].angleHistoryWindows.empty());
    EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"historyMatchInfossize = 1, angleHistoryInfosSize = 3",
                                                             "angleHistoryInfo.angleHistoryWindows is empty!",
                                                             "angleHistoryInfo.angleHistoryWindows is empty!"}));
}

}  // namespace
