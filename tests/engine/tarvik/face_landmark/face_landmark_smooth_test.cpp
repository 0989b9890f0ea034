#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/tarvik/face_landmark/face_landmark_smooth.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::TKFaceBBox;
using ovra::TKFaceHistoryMatchInfo;
using ovra::TKFacePoints;
using ovra::TKFacePointsHistoryInfo;
using ovra::TKFacePointsSmooth19;

constexpr int kSmoothed = 19;
constexpr int kAll = static_cast<int>(ovra::TK_FACE_POINTS_CAPACITY);

// 145 points; points 7 and 10 lie 100 pixels apart, so a uniform shift of d pixels gives a
// normalised distance of about d / 100.
TKFacePoints Face(float dx = 0.0f, float dy = 0.0f) {
    TKFacePoints p;
    p.pointNum = kAll;
    for (int i = 0; i < kAll; ++i) {
        p.x[i] = 200.0f + 3.0f * static_cast<float>(i % 13) + dx;
        p.y[i] = 300.0f + 2.0f * static_cast<float>(i % 7) + dy;
        p.score[i] = 0.5f;
    }
    p.x[7] = 200.0f + dx;
    p.y[7] = 300.0f + dy;
    p.x[10] = 300.0f + dx;
    p.y[10] = 300.0f + dy;
    return p;
}

double OracleDistance(const TKFacePoints& p, const TKFacePoints& q) {
    double sum = 0.0;
    for (int i = 0; i < kSmoothed; ++i) {
        sum += std::hypot(static_cast<double>(p.x[i]) - q.x[i], static_cast<double>(p.y[i]) - q.y[i]);
    }
    const double scale = std::hypot(static_cast<double>(p.x[7]) - p.x[10], static_cast<double>(p.y[7]) - p.y[10]);
    return sum / kSmoothed / (scale + 1e-5);
}

void ExpectSumsMatchWindow(const TKFacePointsHistoryInfo& history) {
    for (int i = 0; i < kSmoothed; ++i) {
        double sx = 0.0;
        double sy = 0.0;
        for (const TKFacePoints& r : history.pointsHistoryWindows) {
            sx += r.x[i];
            sy += r.y[i];
        }
        EXPECT_NEAR(history.pointsSum.x[i], sx, 1e-3) << "point " << i;
        EXPECT_NEAR(history.pointsSum.y[i], sy, 1e-3) << "point " << i;
    }
}

TEST(TKFacePointsSmooth19, DistanceAgreesWithADoublePrecisionOracle) {
    TKFacePointsSmooth19 smoother;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(0.0f, 640.0f);
    for (int trial = 0; trial < 50; ++trial) {
        TKFacePoints p;
        TKFacePoints q;
        for (int i = 0; i < kAll; ++i) {
            p.x[i] = coord(rng);
            p.y[i] = coord(rng);
            q.x[i] = coord(rng);
            q.y[i] = coord(rng);
        }
        const double expected = OracleDistance(p, q);
        EXPECT_NEAR(smoother.GetPointsDistance(p, q), expected, 1e-5 * expected);
    }
    // points beyond the first 19 do not count; uniform shift of 5 pixels at scale 100
    TKFacePoints shifted = Face(3.0f, 4.0f);
    for (int i = kSmoothed; i < kAll; ++i) {
        shifted.x[i] += 1000.0f;
    }
    EXPECT_NEAR(smoother.GetPointsDistance(shifted, Face()), 0.05, 1e-6);
    // coinciding scale points: the scale is 1e-5, so a 1-pixel move reads as a huge distance
    TKFacePoints degenerate = Face();
    degenerate.x[10] = degenerate.x[7];
    TKFacePoints moved = degenerate;
    for (int i = 0; i < kSmoothed; ++i) {
        moved.x[i] += 1.0f;
    }
    EXPECT_NEAR(smoother.GetPointsDistance(moved, degenerate), 1e5, 1.0);
}

struct SmoothCase {
    const char* name;
    float iou;
    int windowRecords;  // all stored records are Face() shifted by k pixels in x, k = 0 .. n-1
    float shiftX;       // the new record
    enum { kNew, kStable, kMean } expect;
};

TEST(TKFacePointsSmooth19, SmoothingPaths) {
    const SmoothCase cases[] = {
        {"new face", 0.0f, 0, 0.0f, SmoothCase::kNew},
        {"box moved: window restarts", 0.94f, 3, 2.0f, SmoothCase::kNew},
        {"still box, empty window", 0.99f, 0, 2.0f, SmoothCase::kNew},
        {"jitter repeats the stored points", 0.95f, 3, 2.0f + 5.0f, SmoothCase::kStable},  // 0.05 from newest
        {"larger change: mean of four", 0.97f, 3, 2.0f + 20.0f, SmoothCase::kMean},        // 0.2 from newest
        {"larger change: mean of two", 0.97f, 1, 20.0f, SmoothCase::kMean},
    };
    for (const SmoothCase& c : cases) {
        SCOPED_TRACE(c.name);
        TKFacePointsSmooth19 smoother;
        std::vector<TKFacePointsHistoryInfo> histories(1);
        for (int k = 0; k < c.windowRecords; ++k) {
            // Smoothing at iou 0 restarts the window, so windows are grown by the update step directly
            smoother.UpdateHistoryInfos(Face(static_cast<float>(k)), histories[0]);
        }
        const std::vector<TKFaceHistoryMatchInfo> matches{{4, c.iou, true, true}};
        const std::vector<TKFaceBBox> faces{TKFaceBBox{0.9f, 0, 0, 10, 10, 9}, TKFaceBBox{0.9f, 0, 0, 10, 10, 4}};
        TKFacePoints input = Face(c.shiftX);
        input.score[0] = 0.25f;
        std::vector<TKFacePoints> points{Face(), input};
        ASSERT_EQ(smoother.Smoothing(matches, histories, faces, points), 0);
        const TKFacePoints& out = points[1];
        const TKFacePointsHistoryInfo& h = histories[0];
        for (int i = 0; i < kSmoothed; ++i) {
            float ex = input.x[i];
            float ey = input.y[i];
            if (c.expect == SmoothCase::kStable) {
                ex = Face(static_cast<float>(c.windowRecords - 1)).x[i];
                ey = Face(static_cast<float>(c.windowRecords - 1)).y[i];
            } else if (c.expect == SmoothCase::kMean) {
                float sx = input.x[i];
                float sy = input.y[i];
                for (int k = 0; k < c.windowRecords; ++k) {
                    sx += Face(static_cast<float>(k)).x[i];
                    sy += Face(static_cast<float>(k)).y[i];
                }
                ex = sx / static_cast<float>(c.windowRecords + 1);
                ey = sy / static_cast<float>(c.windowRecords + 1);
            }
            if (c.expect == SmoothCase::kStable) {
                EXPECT_EQ(out.x[i], ex) << i;
                EXPECT_EQ(out.y[i], ey) << i;
            } else {
                EXPECT_NEAR(out.x[i], ex, 1e-3) << i;
                EXPECT_NEAR(out.y[i], ey, 1e-3) << i;
            }
        }
        for (int i = kSmoothed; i < kAll; ++i) {
            EXPECT_EQ(out.x[i], input.x[i]) << i;
            EXPECT_EQ(out.y[i], input.y[i]) << i;
        }
        EXPECT_EQ(out.score[0], 0.25f);  // only coordinates are smoothed
        // the box without history is left alone
        EXPECT_EQ(points[0].x[0], Face().x[0]);
        const size_t expectedWindow =
            c.expect == SmoothCase::kNew ? 1u : std::min<size_t>(3u, static_cast<size_t>(c.windowRecords) + 1u);
        ASSERT_EQ(h.pointsHistoryWindows.size(), expectedWindow);
        EXPECT_EQ(h.pointsHistoryWindows.back().x[0], out.x[0]);
        EXPECT_EQ(h.pointsHistoryWindows.back().score[0], 0.25f);
        ExpectSumsMatchWindow(h);
    }
}

TEST(TKFacePointsSmooth19, SumsFollowTheWindowOverALongRun) {
    TKFacePointsSmooth19 smoother;
    std::vector<TKFacePointsHistoryInfo> histories(1);
    const std::vector<TKFaceBBox> faces{TKFaceBBox{0.9f, 0, 0, 10, 10, 1}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> shift(-30.0f, 30.0f);
    std::uniform_real_distribution<float> iou(0.9f, 1.0f);
    for (int frame = 0; frame < 200; ++frame) {
        const std::vector<TKFaceHistoryMatchInfo> matches{{1, iou(rng), true, true}};
        std::vector<TKFacePoints> points{Face(shift(rng), shift(rng))};
        ASSERT_EQ(smoother.Smoothing(matches, histories, faces, points), 0);
        ASSERT_LE(histories[0].pointsHistoryWindows.size(), 3u);
        ExpectSumsMatchWindow(histories[0]);
    }
}

TEST(TKFacePointsSmooth19, BoxesBeyondThePointRecordsAreNotConsidered) {
    TKFacePointsSmooth19 smoother;
    std::vector<TKFacePointsHistoryInfo> histories(1);
    const std::vector<TKFaceHistoryMatchInfo> matches{{4, 0.0f, true, true}};
    const std::vector<TKFaceBBox> faces{TKFaceBBox{0.9f, 0, 0, 10, 10, 9}, TKFaceBBox{0.9f, 0, 0, 10, 10, 4}};
    std::vector<TKFacePoints> points{Face()};
    ASSERT_EQ(smoother.Smoothing(matches, histories, faces, points), 0);
    EXPECT_TRUE(histories[0].pointsHistoryWindows.empty());
}

TEST(TKFacePointsSmooth19, Failures) {
    tarvik_test::LogCapture capture;
    TKFacePointsSmooth19 smoother;
    std::vector<TKFacePointsHistoryInfo> histories(2);
    const std::vector<TKFaceHistoryMatchInfo> matches{{4, 0.0f, true, true}};
    std::vector<TKFacePoints> points{Face()};
    EXPECT_EQ(smoother.Smoothing(matches, histories, {TKFaceBBox{0.9f, 0, 0, 10, 10, 4}}, points), 1);
    EXPECT_TRUE(histories[0].pointsHistoryWindows.empty());

    TKFacePoints record = Face(1.0f);
    smoother.StablilizePoints(histories[0], record);
    EXPECT_EQ(record.x[0], Face(1.0f).x[0]);
    EXPECT_TRUE(histories[0].pointsHistoryWindows.empty());
    EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"historyMatchInfossize = 1, pointsHistoryInfosSize = 2",
                                                             "pointsHistoryInfo.pointsHistoryWindows is empty!"}));
}

}  // namespace
