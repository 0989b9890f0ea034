#include "engine/detection/object_detection/nms_algo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using ovra::DetectionBox;
using ovra::NMSAlgo;
using BoxList = std::vector<std::shared_ptr<DetectionBox>>;

std::shared_ptr<DetectionBox> B(float x1, float y1, float x2, float y2, float score, int32_t label = 0) {
    return std::make_shared<DetectionBox>(DetectionBox{x1, y1, x2, y2, score, label});
}

// --- the reference: the procedure written out literally, with an independent coverage formula ---

float RefArea(const DetectionBox& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

float RefIou(const DetectionBox& a, const DetectionBox& b) {
    if (a.label != b.label) {
        return 0.0f;
    }
    const float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (a.x2 <= a.x1 || a.y2 <= a.y1 || b.x2 <= b.x1 || b.y2 <= b.y1 || iw <= 0.0f || ih <= 0.0f) {
        return 0.0f;
    }
    return iw * ih / (RefArea(a) + RefArea(b) - iw * ih);
}

// The grid count of covered cells equals the sum of the intersections with each covering box.
double RefCoverage(const DetectionBox& t, const BoxList& kept) {
    int same = 0;
    double covered = 0.0;
    for (const auto& b : kept) {
        if (b->label != t.label) {
            continue;
        }
        ++same;
        const double iw = std::min<double>(t.x2, b->x2) - std::max<double>(t.x1, b->x1);
        const double ih = std::min<double>(t.y2, b->y2) - std::max<double>(t.y1, b->y1);
        if (iw > 0 && ih > 0) {
            covered += iw * ih;
        }
    }
    return same < 2 ? 0.0 : covered / RefArea(t);
}

BoxList RefNms(BoxList boxes, float threshold, int32_t maxNum, bool skipJoint) {
    if (boxes.size() < 2) {
        return boxes;
    }
    // Every box against every other: a box survives when no higher-scoring survivor suppresses it.
    std::sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) { return a->score > b->score; });
    std::vector<bool> alive(boxes.size(), true);
    for (size_t i = 0; i < boxes.size(); ++i) {
        for (size_t j = 0; j < boxes.size(); ++j) {
            if (j < i && alive[j] && RefIou(*boxes[j], *boxes[i]) > threshold) {
                alive[i] = false;
            }
        }
    }
    BoxList kept;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (alive[i]) {
            kept.push_back(boxes[i]);
        }
    }
    BoxList result;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (skipJoint || i < 2 || RefCoverage(*kept[i], result) < threshold) {
            result.push_back(kept[i]);
        }
    }
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return RefArea(*a) > RefArea(*b); });
    if (static_cast<size_t>(static_cast<uint32_t>(maxNum)) < result.size()) {
        result.resize(static_cast<uint32_t>(maxNum));
    }
    return result;
}

TEST(NMSAlgo, AgreesWithTheBruteForceReferenceOnRandomMultiClassSets) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> pos(0.0f, 1.0f);
    std::uniform_real_distribution<float> side(0.02f, 0.4f);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 2 + trial % 60;
        BoxList boxes;
        for (int i = 0; i < n; ++i) {
            const float x = pos(rng), y = pos(rng);
            // Distinct scores (i enters below the random part) so the unstable sorts agree.
            boxes.push_back(B(x, y, x + side(rng), y + side(rng), 0.3f + 0.6f * pos(rng) + 1e-5f * i,
                              static_cast<int32_t>(rng() % 3)));
        }
        for (const bool skip : {false, true}) {
            const int32_t maxNum = trial % 4 == 0 ? 5 : 300;
            BoxList ours = boxes;
            NMSAlgo::NMS(ours, 0.45f, maxNum, skip);
            const BoxList ref = RefNms(boxes, 0.45f, maxNum, skip);
            ASSERT_EQ(ours.size(), ref.size()) << "trial " << trial << " skip " << skip;
            for (size_t i = 0; i < ref.size(); ++i) {
                EXPECT_EQ(ours[i], ref[i]) << "trial " << trial << " skip " << skip << " at " << i;
            }
        }
    }
}

TEST(NMSAlgo, SuppressionCases) {
    struct Case {
        const char* what;
        BoxList in;
        float threshold;
        int32_t maxNum;
        size_t survivors;
    };
    const Case cases[] = {
        {"one box and maxNum 0: untouched", {B(0, 0, 1, 1, 0.5f)}, 0.45f, 0, 1},
        {"different labels at IoU 0.9", {B(0, 0, 10, 10, 0.9f, 1), B(0, 0, 10, 9, 0.8f, 2)}, 0.45f, 10, 2},
        {"same label at IoU exactly the threshold", {B(0, 0, 10, 10, 0.9f), B(0, 0, 10, 5, 0.8f)}, 0.5f, 10, 2},
        {"same label above the threshold", {B(0, 0, 10, 10, 0.9f), B(0, 0, 10, 6, 0.8f)}, 0.5f, 10, 1},
        {"negative maxNum is no cap", {B(0, 0, 1, 1, 0.9f), B(2, 2, 3, 3, 0.8f)}, 0.5f, -1, 2},
        {"an empty box suppresses nothing", {B(0, 0, 0, 10, 0.9f), B(0, 0, 10, 10, 0.8f)}, 0.1f, 10, 2},
    };
    for (const Case& c : cases) {
        BoxList boxes = c.in;
        NMSAlgo::NMS(boxes, c.threshold, c.maxNum, true);
        EXPECT_EQ(boxes.size(), c.survivors) << c.what;
    }
}

TEST(NMSAlgo, JointFilterRemovesABoxCoveredByTwoBetterBoxes) {
    const auto p = B(0, 0, 10, 10, 0.5f);
    const auto q = B(0, 0, 4, 10, 0.9f);   // the left 40 % of P
    const auto r = B(6, 0, 10, 10, 0.8f);  // the right 40 %
    EXPECT_FLOAT_EQ(NMSAlgo::ComputeCoverage(p, {q, r}), 0.8f);
    EXPECT_FLOAT_EQ(NMSAlgo::ComputeCoverage(p, {q}), 0.0f);  // one covering box counts for nothing
    BoxList filtered = {r, p, q};
    NMSAlgo::NMS(filtered, 0.45f, 20, false);
    ASSERT_EQ(filtered.size(), 2u);
    EXPECT_TRUE((filtered[0] == q && filtered[1] == r) || (filtered[0] == r && filtered[1] == q));
    BoxList all = {r, p, q};
    NMSAlgo::NMS(all, 0.45f, 20, true);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], p);  // largest first, though it scored lowest
    // Overlapping covering boxes count their common part twice.
    EXPECT_FLOAT_EQ(NMSAlgo::ComputeCoverage(p, {B(0, 0, 6, 10, 0.9f), B(4, 0, 10, 10, 0.8f)}), 1.2f);
}

TEST(NMSAlgo, CapKeepsTheLargestAndDropsUnusableBoxes) {
    BoxList boxes;
    for (int i = 0; i < 25; ++i) {
        const float s = 1.0f + 0.1f * static_cast<float>(i);
        boxes.push_back(B(20.0f * i, 0, 20.0f * i + s, s, 0.9f - 0.01f * i));
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    boxes.push_back(B(0, 0, 5, 5, nan));
    boxes.push_back(B(nan, 0, 5, 5, 0.95f));
    boxes.push_back(nullptr);
    NMSAlgo::NMS(boxes, 0.45f, 20, false);
    ASSERT_EQ(boxes.size(), 20u);
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_NEAR(boxes[i]->x2 - boxes[i]->x1, 1.0f + 0.1f * static_cast<float>(24 - i), 1e-4) << i;
    }
}

}  // namespace
