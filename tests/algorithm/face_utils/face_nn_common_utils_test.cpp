#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::FaceNNCommonUtils;
using ovra::TKFaceBBox;
using ovra::TKFacePoints;

TKFaceBBox Box(float conf, float l, float t, float r, float b, int id = 0) { return TKFaceBBox{conf, l, t, r, b, id}; }

TEST(GetBboxIOU, Cases) {
    struct Case {
        TKFaceBBox a, b;
        float iou;
    };
    const Case cases[] = {
        {Box(1, 0, 0, 10, 10), Box(1, 0, 0, 10, 10), 1.0f},
        {Box(1, 0, 0, 10, 10), Box(1, 10, 0, 20, 10), 0.0f},  // shared edge only
        {Box(1, 5, 5, 5, 15), Box(1, 5, 5, 5, 15), 0.0f},     // zero width
        {Box(1, 0, 0, 10, 10), Box(1, 5, 0, 15, 10), 50.0f / 150.0f},
        {Box(1, 0, 0, 4, 4), Box(1, 1, 1, 3, 3), 4.0f / 16.0f},  // containment
        {Box(1, 0, 0, 10, 10), Box(1, 30, 30, 40, 40), 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(FaceNNCommonUtils::GetBboxIOU(c.a, c.b), c.iou);
        EXPECT_FLOAT_EQ(FaceNNCommonUtils::GetBboxIOU(c.b, c.a), c.iou);
    }
}

TEST(FaceBoxNms, ResultIsOrderedByAreaAndTopKKeepsTheLargest) {
    // IoU of the first two is exactly 0.5: with threshold 0.5 both stay.
    std::vector<TKFaceBBox> boxes{Box(0.9f, 0, 0, 10, 30), Box(0.8f, 0, 10, 10, 40), Box(0.95f, 100, 100, 105, 105),
                                  Box(0.7f, 200, 200, 260, 260)};
    FaceNNCommonUtils::NMS(0.5f, 10, boxes);
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_FLOAT_EQ(boxes[0].left, 200);  // 3600
    EXPECT_FLOAT_EQ(boxes[3].left, 100);  // 25

    std::vector<TKFaceBBox> two{Box(0.99f, 0, 0, 10, 10), Box(0.1f, 50, 50, 150, 150)};
    FaceNNCommonUtils::NMS(0.5f, 1, two);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_FLOAT_EQ(two[0].faceConf, 0.1f);

    std::vector<TKFaceBBox> none{Box(0.5f, 0, 0, 1, 1)};
    FaceNNCommonUtils::NMS(0.5f, 0, none);
    EXPECT_TRUE(none.empty());
}

TEST(FaceBoxNms, OverlapAboveThresholdKeepsTheMoreConfident) {
    std::vector<TKFaceBBox> boxes{Box(0.6f, 0, 0, 100, 100), Box(0.9f, 2, 2, 98, 98), Box(0.7f, 1, 1, 101, 101)};
    FaceNNCommonUtils::NMS(0.4f, 5, boxes);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_FLOAT_EQ(boxes[0].faceConf, 0.9f);
}

TEST(FaceBoxNms, EmptyInputsAndTheirMessages) {
    tarvik_test::LogCapture capture;
    std::vector<TKFaceBBox> boxes;
    FaceNNCommonUtils::NMS(0.5f, 5, boxes);
    EXPECT_TRUE(capture.Entries().empty());
    std::vector<TKFacePoints> sets;
    FaceNNCommonUtils::NMS(0.5f, 5, sets);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"vector<TKFaceBBox> reservedBboxs is empty."});
    EXPECT_TRUE(sets.empty());
}

TEST(LandmarkNms, MovesWholeRecordsUsingTheEmbeddedBoxes) {
    std::vector<TKFacePoints> sets(3);
    const float boxes[3][5] = {{0.5f, 0, 0, 50, 50}, {0.9f, 1, 1, 51, 51}, {0.3f, 100, 100, 300, 300}};
    for (int i = 0; i < 3; ++i) {
        sets[i].faceConf = boxes[i][0];
        sets[i].left = boxes[i][1];
        sets[i].top = boxes[i][2];
        sets[i].right = boxes[i][3];
        sets[i].bottom = boxes[i][4];
        sets[i].index = i;
        sets[i].x[144] = static_cast<float>(i + 1);
    }
    FaceNNCommonUtils::NMS(0.5f, 5, sets);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].index, 2);
    EXPECT_EQ(sets[0].x[144], 3.0f);
    EXPECT_EQ(sets[1].index, 1);
    EXPECT_EQ(sets[1].x[144], 2.0f);
}

// A host box with a NaN confidence ranks below every number: it never heads the list to suppress
// the finite box it overlaps, in either NMS, however the records are ordered on the way in.
TEST(FaceBoxNms, NanConfidencesRankLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto toSets = [](const std::vector<TKFaceBBox>& boxes) {
        std::vector<TKFacePoints> sets(boxes.size());
        for (size_t i = 0; i < boxes.size(); ++i) {
            sets[i].faceConf = boxes[i].faceConf;
            sets[i].left = boxes[i].left;
            sets[i].top = boxes[i].top;
            sets[i].right = boxes[i].right;
            sets[i].bottom = boxes[i].bottom;
            sets[i].index = boxes[i].faceID;
        }
        return sets;
    };
    // 200 disjoint pairs of twins, one finite and one NaN, shuffled: every finite box survives.
    std::vector<TKFaceBBox> boxes;
    for (int i = 0; i < 200; ++i) {
        const float x = 20.0f * i;
        boxes.push_back(Box(0.5f + 0.001f * i, x, 0, x + 10 + 0.01f * i, 10, i));
        boxes.push_back(Box(nan, x, 0, x + 10 + 0.01f * i, 10, -1));
    }
    std::shuffle(boxes.begin(), boxes.end(), std::mt19937(3));
    struct Case {
        std::vector<TKFaceBBox> in;
        size_t kept;
    };
    const Case cases[] = {
        {{Box(nan, 0, 0, 10, 10, -1), Box(0.2f, 0, 0, 10, 10, 7)}, 1},
        {{Box(0.2f, 0, 0, 10, 10, 7), Box(nan, 0, 0, 10, 10, -1)}, 1},
        {{Box(nan, 0, 0, 10, 10, -1), Box(-std::numeric_limits<float>::infinity(), 1, 1, 10, 10, 7)}, 1},
        {boxes, 200},
    };
    for (const Case& c : cases) {
        std::vector<TKFaceBBox> out = c.in;
        FaceNNCommonUtils::NMS(0.5f, 1000, out);
        std::vector<TKFacePoints> sets = toSets(c.in);
        FaceNNCommonUtils::NMS(0.5f, 1000, sets);
        ASSERT_EQ(out.size(), c.kept);
        ASSERT_EQ(sets.size(), c.kept);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_GE(out[i].faceID, 0) << i;
            EXPECT_GE(sets[i].index, 0) << i;
        }
    }
    // A NaN box that overlaps nothing is kept, after the finite ones.
    std::vector<TKFaceBBox> alone{Box(nan, 100, 100, 500, 500, 1), Box(0.9f, 0, 0, 10, 10, 2)};
    FaceNNCommonUtils::NMS(0.5f, 5, alone);
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_EQ(alone[0].faceID, 1);  // by area, largest first
}

// Literal greedy procedure: all pairs against the front, erasing from the list, no early exit.
std::vector<TKFaceBBox> BruteForceNms(float threshold, uint32_t topK, std::vector<TKFaceBBox> boxes) {
    std::stable_sort(boxes.begin(), boxes.end(), FaceNNCommonUtils::DescBboxByConf);
    std::vector<TKFaceBBox> kept;
    while (!boxes.empty()) {
        const TKFaceBBox front = boxes.front();
        for (size_t j = boxes.size(); j-- > 1;) {
            if (FaceNNCommonUtils::GetBboxIOU(front, boxes[j]) > threshold) {
                boxes.erase(boxes.begin() + static_cast<long>(j));
            }
        }
        kept.push_back(front);
        boxes.erase(boxes.begin());
    }
    std::stable_sort(kept.begin(), kept.end(), FaceNNCommonUtils::DescBboxByArea);
    if (kept.size() > topK) {
        kept.resize(topK);
    }
    return kept;
}

TEST(FaceBoxNms, AgreesWithBruteForceOnRandomSets) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> pos(0.0f, 400.0f);
    std::uniform_real_distribution<float> side(8.0f, 120.0f);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<TKFaceBBox> boxes;
        const int n = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) {
            const float l = pos(rng), t = pos(rng);
            // Distinct confidences and areas keep both orders fully determined.
            boxes.push_back(
                Box(0.001f * static_cast<float>(i) + 0.3f, l, t, l + side(rng) + 0.0001f * i, t + side(rng)));
        }
        std::shuffle(boxes.begin(), boxes.end(), rng);
        const float threshold = 0.1f + 0.1f * static_cast<float>(trial % 7);
        const uint32_t topK = 1 + rng() % 70;
        auto expected = BruteForceNms(threshold, topK, boxes);
        FaceNNCommonUtils::NMS(threshold, topK, boxes);
        ASSERT_EQ(boxes.size(), expected.size()) << "trial " << trial;
        for (size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].faceConf, expected[i].faceConf) << "trial " << trial;
        }
    }
}

TEST(FaceBoxValidity, SideAndIdentifierRules) {
    EXPECT_TRUE(FaceNNCommonUtils::IsFaceBoxValid(Box(1, 0, 0, 16, 16, 0)));
    EXPECT_FALSE(FaceNNCommonUtils::IsFaceBoxValid(Box(1, 0, 0, 15.9f, 16, 0)));
    EXPECT_FALSE(FaceNNCommonUtils::IsFaceBoxValid(Box(1, 0, 0, 16, 15.9f, 0)));
    EXPECT_FALSE(FaceNNCommonUtils::IsFaceBoxValid(Box(1, 0, 0, 100, 100, -1)));
    // A valid box sorts before a larger invalid one; among valid ones the larger first.
    EXPECT_TRUE(FaceNNCommonUtils::DescValidBboxByArea(Box(1, 0, 0, 20, 20), Box(1, 0, 0, 200, 200, -1)));
    EXPECT_FALSE(FaceNNCommonUtils::DescValidBboxByArea(Box(1, 0, 0, 200, 200, -1), Box(1, 0, 0, 20, 20)));
    EXPECT_TRUE(FaceNNCommonUtils::DescValidBboxByArea(Box(1, 0, 0, 30, 30), Box(1, 0, 0, 20, 20)));
    EXPECT_TRUE(FaceNNCommonUtils::DescValidBboxByArea(Box(1, 0, 0, 300, 300, -1), Box(1, 0, 0, 10, 10, -1)));
}

TEST(ExtFaceBBox, EnlargesAndClampsToTheImage) {
    ovra::AIImageInfo image;
    image.width = 640;
    image.height = 480;
    auto out = FaceNNCommonUtils::ExtFaceBBox(Box(0.7f, 100, 100, 200, 150, 4), 0.1f, image);
    EXPECT_FLOAT_EQ(out.left, 90);
    EXPECT_FLOAT_EQ(out.right, 210);
    EXPECT_FLOAT_EQ(out.top, 95);
    EXPECT_FLOAT_EQ(out.bottom, 155);
    EXPECT_EQ(out.faceID, 4);
    EXPECT_FLOAT_EQ(out.faceConf, 0.7f);
    auto edge = FaceNNCommonUtils::ExtFaceBBox(Box(1, 0, 400, 100, 480), 0.5f, image);
    EXPECT_FLOAT_EQ(edge.left, 0);
    EXPECT_FLOAT_EQ(edge.right, 150);
    EXPECT_FLOAT_EQ(edge.top, 360);
    EXPECT_FLOAT_EQ(edge.bottom, 480);
}

}  // namespace
