#include "engine/detection/object_detection/nms_algo.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ovra {

namespace {

inline float Area(const DetectionBox& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

inline bool IsUsable(const std::shared_ptr<DetectionBox>& b) {
    return b != nullptr && std::isfinite(b->x1) && std::isfinite(b->y1) && std::isfinite(b->x2) &&
           std::isfinite(b->y2) && std::isfinite(b->score);
}

// Strictly inside the open interval (lo, hi).
inline bool Within(float v, float lo, float hi) { return lo < v && v < hi; }

}  // namespace

bool NMSAlgo::DescByScores(const std::shared_ptr<DetectionBox>& a, const std::shared_ptr<DetectionBox>& b) {
    return a->score > b->score;
}

bool NMSAlgo::DescByArea(const std::shared_ptr<DetectionBox>& a, const std::shared_ptr<DetectionBox>& b) {
    return Area(*a) > Area(*b);
}

float NMSAlgo::Overlap(const DetectionBox& a, const DetectionBox& b) {
    if (a.label != b.label) {
        return 0.0f;
    }
    if (a.x2 <= a.x1 || a.y2 <= a.y1 || b.x2 <= b.x1 || b.y2 <= b.y1) {
        return 0.0f;
    }
    if (b.x1 > a.x2 || b.x2 < a.x1 || b.y1 > a.y2 || b.y2 < a.y1) {
        return 0.0f;
    }
    const float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (iw <= 0.0f || ih <= 0.0f) {
        return 0.0f;
    }
    const float inter = iw * ih;
    return inter / (Area(a) + Area(b) - inter);
}

void NMSAlgo::NMS(std::vector<std::shared_ptr<DetectionBox>>& boxes, float threshold, int32_t maxNum,
                  bool skipJointFilter) {
    if (boxes.size() < 2) {
        return;
    }
    boxes.erase(
        std::remove_if(boxes.begin(), boxes.end(), [](const std::shared_ptr<DetectionBox>& b) { return !IsUsable(b); }),
        boxes.end());
    std::sort(boxes.begin(), boxes.end(), DescByScores);
    // Greedy suppression; erasing in one pass per kept box keeps the walk linear in the survivors.
    std::vector<std::shared_ptr<DetectionBox>> kept;
    kept.reserve(boxes.size());
    size_t head = 0;
    while (head < boxes.size()) {
        const std::shared_ptr<DetectionBox> a = boxes[head];
        size_t out = head + 1;
        for (size_t i = head + 1; i < boxes.size(); ++i) {
            if (!(Overlap(*a, *boxes[i]) > threshold)) {
                boxes[out++] = std::move(boxes[i]);
            }
        }
        boxes.resize(out);
        kept.push_back(a);
        ++head;
    }
    if (skipJointFilter) {
        boxes.swap(kept);
    } else {
        FilterJointBox(kept, boxes, threshold);
    }
    std::sort(boxes.begin(), boxes.end(), DescByArea);
    if (static_cast<uint32_t>(maxNum) < boxes.size()) {
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(static_cast<uint32_t>(maxNum)), boxes.end());
    }
}

void NMSAlgo::FilterJointBox(std::vector<std::shared_ptr<DetectionBox>>& candidates,
                             std::vector<std::shared_ptr<DetectionBox>>& result, float threshold) {
    result.clear();
    if (candidates.size() <= 2) {
        result.swap(candidates);
        candidates.clear();
        return;
    }
    result.push_back(candidates[0]);
    result.push_back(candidates[1]);
    for (size_t i = 2; i < candidates.size(); ++i) {
        if (ComputeCoverage(candidates[i], result) < threshold) {
            result.push_back(candidates[i]);
        }
    }
    candidates.clear();
}

float NMSAlgo::ComputeCoverage(const std::shared_ptr<DetectionBox>& box,
                               const std::vector<std::shared_ptr<DetectionBox>>& list) {
    const DetectionBox& t = *box;
    const float area = Area(t);
    if (std::fabs(static_cast<double>(area)) < 1e-6) {
        return 0.0f;
    }
    std::vector<const DetectionBox*> same;
    std::vector<float> xs;
    std::vector<float> ys;
    for (const std::shared_ptr<DetectionBox>& p : list) {
        if (p == nullptr || p->label != t.label) {
            continue;
        }
        const DetectionBox& b = *p;
        same.push_back(&b);
        if (Within(b.x1, t.x1, t.x2)) {
            xs.push_back(b.x1);
        }
        if (Within(b.x2, t.x1, t.x2)) {
            xs.push_back(b.x2);
        }
        if (Within(b.y1, t.y1, t.y2)) {
            ys.push_back(b.y1);
        }
        if (Within(b.y2, t.y1, t.y2)) {
            ys.push_back(b.y2);
        }
    }
    if (same.size() < 2) {
        return 0.0f;
    }
    xs.push_back(t.x1);
    xs.push_back(t.x2);
    ys.push_back(t.y1);
    ys.push_back(t.y2);
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    float covered = 0.0f;
    for (size_t i = 0; i + 1 < ys.size(); ++i) {
        for (size_t j = 0; j + 1 < xs.size(); ++j) {
            for (const DetectionBox* b : same) {
                if (xs[j] >= b->x1 && xs[j + 1] <= b->x2 && ys[i] >= b->y1 && ys[i + 1] <= b->y2) {
                    const float cell = (xs[j + 1] - xs[j]) * (ys[i + 1] - ys[i]);
                    covered = static_cast<float>(static_cast<double>(covered) + static_cast<double>(cell));
                }
            }
        }
    }
    return covered / area;
}

}  // namespace ovra
