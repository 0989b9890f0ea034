#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/model_container/detection_output_stage_internal.h"

namespace {

using ovra::DetectionOutputParams;

// Two grids: 2x2 cells with one anchor each, then 1x1 with two anchors (6 anchors in all).
DetectionOutputParams TwoGrids() {
    DetectionOutputParams p;
    p.grids = {{2, 2, 1}, {1, 1, 2}};
    p.scoreInputs = {0, 1};
    p.boxInputs = {2};
    p.boxStride = 4;
    p.inputSize = 100.0f;
    p.scoreThreshold = 0.5f;
    p.nmsThreshold = 0.3f;
    p.keepTopK = 3;
    p.records = 4;
    return p;
}

float Logit(float p) { return std::log(p / (1.0f - p)); }

TEST(DetectionOutputStage, DecodesThresholdsSuppressesAndFillsTheTable) {
    const DetectionOutputParams p = TwoGrids();
    // Anchor order: cell (0,0), (0,1), (1,0), (1,1) of grid 1, then the two anchors of grid 2.
    std::vector<float> scoresA{Logit(0.9f), Logit(0.2f), Logit(0.8f), Logit(0.6f)};
    std::vector<float> scoresB{Logit(0.95f), Logit(0.7f)};
    std::vector<float> boxes(6 * 4, 0.0f);
    auto set = [&](int anchor, float dx, float dy, float w, float h) {
        boxes[anchor * 4 + 0] = dx;
        boxes[anchor * 4 + 1] = dy;
        boxes[anchor * 4 + 2] = w;
        boxes[anchor * 4 + 3] = h;
    };
    set(0, 0, 0, 20, 10);      // centre (0.25, 0.25) -> [0.15, 0.2, 0.35, 0.3]
    set(2, 5, -5, 10, 10);     // centre (0.3, 0.7) -> [0.25, 0.65, 0.35, 0.75]
    set(3, 0, 0, 10, 10);      // centre (0.75, 0.75)
    set(4, -25, -25, 20, 10);  // centre (0.25, 0.25): the same box as anchor 0, more confident
    set(5, 0, 0, 40, 40);      // centre (0.5, 0.5)
    std::vector<float> table(4 * 7, -1.0f);
    std::string error;
    ASSERT_TRUE(ovra::RunDetectionOutput(p, {scoresA.data(), scoresB.data(), boxes.data()},
                                         {scoresA.size(), scoresB.size(), boxes.size()}, table.data(), table.size(),
                                         error))
        << error;
    // Kept by confidence: anchor 4 (0.95), anchor 0 suppressed by it, 2 (0.8), 5 (0.7); topK 3 stops there.
    const float expected[4][7] = {{0, 1, 0.95f, 0.15f, 0.2f, 0.35f, 0.3f},
                                  {0, 1, 0.8f, 0.25f, 0.65f, 0.35f, 0.75f},
                                  {0, 1, 0.7f, 0.3f, 0.3f, 0.7f, 0.7f},
                                  {0, 0, 0, 0, 0, 0, 0}};
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 7; ++k) {
            EXPECT_NEAR(table[r * 7 + k], expected[r][k], 1e-5f) << "record " << r << " value " << k;
        }
    }
}

TEST(DetectionOutputStage, RefusesInputsThatDoNotMatchTheAnchors) {
    const DetectionOutputParams p = TwoGrids();
    std::vector<float> scores(6, 0.0f), boxes(24, 0.0f), table(28, 0.0f);
    std::string error;
    EXPECT_FALSE(ovra::RunDetectionOutput(p, {scores.data(), scores.data(), boxes.data()}, {4, 1, 24}, table.data(),
                                          table.size(), error));
    EXPECT_FALSE(ovra::RunDetectionOutput(p, {scores.data(), scores.data(), boxes.data()}, {4, 2, 20}, table.data(),
                                          table.size(), error));
    EXPECT_FALSE(
        ovra::RunDetectionOutput(p, {scores.data(), scores.data()}, {4, 2}, table.data(), table.size(), error));
    EXPECT_FALSE(
        ovra::RunDetectionOutput(p, {scores.data(), scores.data(), boxes.data()}, {4, 2, 24}, table.data(), 27, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(ovra::RunDetectionOutput(p, {scores.data(), scores.data(), boxes.data()}, {4, 2, 24}, table.data(),
                                         table.size(), error));
}

// A box with a corner that is not a finite fraction gives no record: non-finite regressors, and finite
// ones so large that a corner overflows.
TEST(DetectionOutputStage, DropsBoxesWithACornerAtInfinity) {
    DetectionOutputParams p = TwoGrids();
    p.inputSize = 1.0f;
    std::vector<float> scores(6, Logit(0.9f));
    std::vector<float> boxes(24, 0.0f);
    for (int anchor = 0; anchor < 6; ++anchor) {
        boxes[anchor * 4 + 2] = boxes[anchor * 4 + 3] = 0.01f;  // small boxes at the anchors
    }
    boxes[0] = std::nanf("");                               // anchor 0: dx
    boxes[4 + 2] = std::numeric_limits<float>::infinity();  // anchor 1: w
    boxes[8 + 0] = 3e38f;                                   // anchor 2: centre and size finite,
    boxes[8 + 2] = 3e38f;                                   // the right edge overflows
    std::vector<float> table(28, -1.0f);
    std::string error;
    ASSERT_TRUE(ovra::RunDetectionOutput(p, {scores.data(), scores.data() + 4, boxes.data()}, {4, 2, 24}, table.data(),
                                         table.size(), error))
        << error;
    // Anchors 3, 4 and 5 remain; 4 and 5 share the centre of the 1x1 grid, so NMS keeps one of them.
    int records = 0;
    for (int r = 0; r < 4; ++r) {
        for (int k = 3; k < 7; ++k) {
            EXPECT_TRUE(std::isfinite(table[r * 7 + k])) << "record " << r << " value " << k;
        }
        records += table[r * 7 + 2] > 0.0f ? 1 : 0;
    }
    EXPECT_EQ(records, 2);
}

}  // namespace
