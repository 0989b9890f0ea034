#include "engine/detection/object_detection/nms_algo.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace ovra {

namespace {

// The fields suppression reads, copied out of the shared boxes once so the pair loops stay in cache.
struct Flat {
    float x1, y1, x2, y2, area;
    int32_t label;
};

inline float Area(const DetectionBox& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

inline Flat FlatOf(const DetectionBox& b) { return Flat{b.x1, b.y1, b.x2, b.y2, Area(b), b.label}; }

inline bool IsUsable(const std::shared_ptr<DetectionBox>& b) {
    return b != nullptr && std::isfinite(b->x1) && std::isfinite(b->y1) && std::isfinite(b->x2) &&
           std::isfinite(b->y2) && std::isfinite(b->score);
}

// Strictly inside the open interval (lo, hi).
inline bool Within(float v, float lo, float hi) { return lo < v && v < hi; }

// Overlap of a box and a later box of the same label.
inline float SameLabelOverlap(const Flat& a, const Flat& b) {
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
    return inter / (a.area + b.area - inter);
}

struct CoverageScratch {
    std::vector<float> xs;
    std::vector<float> ys;
    // Per covering box that meets the box: the cell columns and rows that lie inside it.
    struct Span {
        size_t j0, j1, i0, i1;
    };
    std::vector<Span> spans;
};

// The coverage of t by same (the boxes of its label, in list order). Cells are visited row by row,
// the covering boxes in list order within a cell, as the definition adds them; a box that does not
// meet t holds only cells of zero area and is left out of the loop.
float Coverage(const Flat& t, const std::vector<const Flat*>& same, CoverageScratch& s) {
    if (std::fabs(static_cast<double>(t.area)) < 1e-6) {
        return 0.0f;
    }
    if (same.size() < 2) {
        return 0.0f;
    }
    // Only boxes that meet t hold cells of positive area; without one nothing is covered.
    const auto meets = [&t](const Flat* b) {
        return !(b->x2 <= t.x1 || b->x1 >= t.x2 || b->y2 <= t.y1 || b->y1 >= t.y2);
    };
    if (std::none_of(same.begin(), same.end(), meets)) {
        return 0.0f / t.area;
    }
    s.xs.clear();
    s.ys.clear();
    for (const Flat* b : same) {
        if (Within(b->x1, t.x1, t.x2)) {
            s.xs.push_back(b->x1);
        }
        if (Within(b->x2, t.x1, t.x2)) {
            s.xs.push_back(b->x2);
        }
        if (Within(b->y1, t.y1, t.y2)) {
            s.ys.push_back(b->y1);
        }
        if (Within(b->y2, t.y1, t.y2)) {
            s.ys.push_back(b->y2);
        }
    }
    s.xs.push_back(t.x1);
    s.xs.push_back(t.x2);
    s.ys.push_back(t.y1);
    s.ys.push_back(t.y2);
    std::sort(s.xs.begin(), s.xs.end());
    std::sort(s.ys.begin(), s.ys.end());
    // Cell (i, j) lies inside b exactly when j0 <= j < j1 and i0 <= i < i1 (the lines are sorted).
    s.spans.clear();
    const size_t nx = s.xs.size() - 1;
    const size_t ny = s.ys.size() - 1;
    size_t jLo = nx, jHi = 0, iLo = ny, iHi = 0;
    for (const Flat* b : same) {
        if (!meets(b)) {
            continue;
        }
        CoverageScratch::Span span{};
        span.j0 = static_cast<size_t>(std::lower_bound(s.xs.begin(), s.xs.begin() + nx, b->x1) - s.xs.begin());
        span.j1 = static_cast<size_t>(std::upper_bound(s.xs.begin() + 1, s.xs.end(), b->x2) - s.xs.begin()) - 1;
        span.i0 = static_cast<size_t>(std::lower_bound(s.ys.begin(), s.ys.begin() + ny, b->y1) - s.ys.begin());
        span.i1 = static_cast<size_t>(std::upper_bound(s.ys.begin() + 1, s.ys.end(), b->y2) - s.ys.begin()) - 1;
        if (span.j0 < span.j1 && span.i0 < span.i1) {
            s.spans.push_back(span);
            jLo = std::min(jLo, span.j0);
            jHi = std::max(jHi, span.j1);
            iLo = std::min(iLo, span.i0);
            iHi = std::max(iHi, span.i1);
        }
    }
    // Cells outside every span add nothing: only the rows and columns the spans reach are walked.
    float covered = 0.0f;
    for (size_t i = iLo; i < iHi; ++i) {
        for (size_t j = jLo; j < jHi; ++j) {
            for (const CoverageScratch::Span& span : s.spans) {
                if (j >= span.j0 && j < span.j1 && i >= span.i0 && i < span.i1) {
                    const float cell = (s.xs[j + 1] - s.xs[j]) * (s.ys[i + 1] - s.ys[i]);
                    covered = static_cast<float>(static_cast<double>(covered) + static_cast<double>(cell));
                }
            }
        }
    }
    return covered / t.area;
}

// Sorts boxes by key, largest first, with the standard unstable sort (as DescByScores and
// DescByArea order them); the keys are read once into a contiguous array.
template <typename Key>
void SortByKey(std::vector<std::shared_ptr<DetectionBox>>& boxes, Key key) {
    struct Entry {
        float key;
        uint32_t index;
    };
    std::vector<Entry> entries(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        entries[i] = Entry{key(*boxes[i]), static_cast<uint32_t>(i)};
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key > b.key; });
    std::vector<std::shared_ptr<DetectionBox>> sorted(boxes.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        sorted[i] = std::move(boxes[entries[i].index]);
    }
    boxes.swap(sorted);
}

// The boxes kept so far, grouped by label in keeping order.
class LabelGroups {
public:
    std::vector<const Flat*>& Of(int32_t label) {
        for (auto& g : groups_) {
            if (g.first == label) {
                return g.second;
            }
        }
        groups_.emplace_back(label, std::vector<const Flat*>());
        return groups_.back().second;
    }

private:
    std::vector<std::pair<int32_t, std::vector<const Flat*>>> groups_;
};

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
    return SameLabelOverlap(FlatOf(a), FlatOf(b));
}

void NMSAlgo::NMS(std::vector<std::shared_ptr<DetectionBox>>& boxes, float threshold, int32_t maxNum,
                  bool skipJointFilter) {
    if (boxes.size() < 2) {
        return;
    }
    boxes.erase(
        std::remove_if(boxes.begin(), boxes.end(), [](const std::shared_ptr<DetectionBox>& b) { return !IsUsable(b); }),
        boxes.end());
    const size_t n = boxes.size();
    SortByKey(boxes, [](const DetectionBox& b) { return b.score; });
    std::vector<Flat> flat(n);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) {
        flat[i] = FlatOf(*boxes[i]);
        order[i] = i;
    }
    // Boxes of different labels never suppress each other: each label's boxes are suppressed among
    // themselves, in score order, which keeps exactly the boxes the walk over the whole list keeps.
    std::stable_sort(order.begin(), order.end(), [&flat](size_t a, size_t b) { return flat[a].label < flat[b].label; });
    std::vector<char> suppressed(n, 0);
    for (size_t g = 0; g < n;) {
        size_t end = g;
        while (end < n && flat[order[end]].label == flat[order[g]].label) {
            ++end;
        }
        for (size_t a = g; a < end; ++a) {
            if (suppressed[order[a]] != 0) {
                continue;
            }
            const Flat& keptBox = flat[order[a]];
            for (size_t b = a + 1; b < end; ++b) {
                if (suppressed[order[b]] == 0 && SameLabelOverlap(keptBox, flat[order[b]]) > threshold) {
                    suppressed[order[b]] = 1;
                }
            }
        }
        g = end;
    }
    std::vector<std::shared_ptr<DetectionBox>> kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (suppressed[i] == 0) {
            kept.push_back(std::move(boxes[i]));
        }
    }
    if (skipJointFilter) {
        boxes.swap(kept);
    } else {
        FilterJointBox(kept, boxes, threshold);
    }
    SortByKey(boxes, [](const DetectionBox& b) { return Area(b); });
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
    std::vector<Flat> flat(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        flat[i] = FlatOf(*candidates[i]);
    }
    LabelGroups groups;
    CoverageScratch scratch;
    for (size_t i = 0; i < candidates.size(); ++i) {
        std::vector<const Flat*>& same = groups.Of(flat[i].label);
        if (i < 2 || Coverage(flat[i], same, scratch) < threshold) {
            result.push_back(std::move(candidates[i]));
            same.push_back(&flat[i]);
        }
    }
    candidates.clear();
}

float NMSAlgo::ComputeCoverage(const std::shared_ptr<DetectionBox>& box,
                               const std::vector<std::shared_ptr<DetectionBox>>& list) {
    std::vector<Flat> flat;
    flat.reserve(list.size());
    for (const std::shared_ptr<DetectionBox>& p : list) {
        if (p != nullptr && p->label == box->label) {
            flat.push_back(FlatOf(*p));
        }
    }
    std::vector<const Flat*> same;
    for (const Flat& f : flat) {
        same.push_back(&f);
    }
    CoverageScratch scratch;
    return Coverage(FlatOf(*box), same, scratch);
}

}  // namespace ovra
