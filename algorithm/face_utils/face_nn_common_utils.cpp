#include "algorithm/face_utils/face_nn_common_utils.h"

#include <algorithm>
#include <cmath>

#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr float kOverlapEpsilon = 1e-5f;
constexpr float kMinValidSide = 16.0f;
constexpr int32_t kInvalidFaceId = -1;

inline float Area(float l, float t, float r, float b) { return (r - l) * (b - t); }

// Descending order in which a NaN (a host box's confidence, or the area of a box with a NaN corner)
// ranks below every number, so that the sort has a strict weak order and a NaN record never heads
// the list to suppress the finite box it overlaps.
inline bool RanksAbove(float a, float b) { return a > b || (std::isnan(b) && !std::isnan(a)); }

// The corners and area of a record's face box, copied out once so that the pair loop reads a tight
// array instead of whole records (a landmark set holds 435 point values), with its suppression mark.
struct FlatBox {
    float l, t, r, b, area;
    bool suppressed;
};

inline FlatBox FlatOf(float l, float t, float r, float b) { return FlatBox{l, t, r, b, Area(l, t, r, b), false}; }

template <typename Record>
FlatBox FlatOf(const Record& x) {
    return FlatOf(x.left, x.top, x.right, x.bottom);
}

// Overlap over union of two boxes whose areas are computed beforehand.
inline float FlatIou(const FlatBox& a, const FlatBox& b) {
    const float iw = std::min(a.r, b.r) - std::max(a.l, b.l);
    const float ih = std::min(a.b, b.b) - std::max(a.t, b.t);
    if (iw < kOverlapEpsilon || ih < kOverlapEpsilon) {
        return 0.0f;
    }
    const float inter = iw * ih;
    const float uni = a.area + b.area - inter;
    if (uni < kOverlapEpsilon) {
        return 0.0f;
    }
    return inter / uni;
}

inline float BoxIou(float al, float at, float ar, float ab, float bl, float bt, float br, float bb) {
    return FlatIou(FlatOf(al, at, ar, ab), FlatOf(bl, bt, br, bb));
}

// Greedy suppression shared by both record kinds. Equivalent to walking the confidence-sorted list,
// erasing every later record that overlaps the front one by more than threshold, and moving the
// front to the kept list; flags replace the erasures so the records move once.
template <typename Record, typename ByConf, typename ByArea>
void GreedyNms(float threshold, uint32_t topK, std::vector<Record>& records, ByConf byConf, ByArea byArea) {
    std::sort(records.begin(), records.end(), byConf);
    const size_t n = records.size();
    std::vector<FlatBox> flat(n);
    for (size_t i = 0; i < n; ++i) {
        flat[i] = FlatOf(records[i]);
    }
    std::vector<Record> kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (flat[i].suppressed) {
            continue;
        }
        const FlatBox front = flat[i];
        for (size_t j = i + 1; j < n; ++j) {
            if (!flat[j].suppressed && FlatIou(front, flat[j]) > threshold) {
                flat[j].suppressed = true;
            }
        }
        kept.push_back(records[i]);
    }
    std::sort(kept.begin(), kept.end(), byArea);
    if (kept.size() > topK) {
        kept.resize(topK);
    }
    records.swap(kept);
}

}  // namespace

float FaceNNCommonUtils::GetBboxIOU(const TKFaceBBox& a, const TKFaceBBox& b) {
    return BoxIou(a.left, a.top, a.right, a.bottom, b.left, b.top, b.right, b.bottom);
}

void FaceNNCommonUtils::NMS(float threshold, uint32_t topK, std::vector<TKFaceBBox>& boxes) {
    if (boxes.empty()) {
        return;
    }
    GreedyNms(threshold, topK, boxes, DescBboxByConf, DescBboxByArea);
}

void FaceNNCommonUtils::NMS(float threshold, uint32_t topK, std::vector<TKFacePoints>& sets) {
    if (sets.empty()) {
        TK_LOGE("vector<TKFaceBBox> reservedBboxs is empty.");
        return;
    }
    GreedyNms(threshold, topK, sets, DescLandmarkBboxByConf, DescLandmarkBboxByArea);
}

bool FaceNNCommonUtils::DescBboxByConf(const TKFaceBBox& a, const TKFaceBBox& b) {
    return RanksAbove(a.faceConf, b.faceConf);
}

bool FaceNNCommonUtils::DescBboxByArea(const TKFaceBBox& a, const TKFaceBBox& b) {
    return RanksAbove(Area(a.left, a.top, a.right, a.bottom), Area(b.left, b.top, b.right, b.bottom));
}

bool FaceNNCommonUtils::DescLandmarkBboxByConf(const TKFacePoints& a, const TKFacePoints& b) {
    return RanksAbove(a.faceConf, b.faceConf);
}

bool FaceNNCommonUtils::DescLandmarkBboxByArea(const TKFacePoints& a, const TKFacePoints& b) {
    return RanksAbove(Area(a.left, a.top, a.right, a.bottom), Area(b.left, b.top, b.right, b.bottom));
}

bool FaceNNCommonUtils::DescValidBboxByArea(const TKFaceBBox& a, const TKFaceBBox& b) {
    const bool va = IsFaceBoxValid(a);
    const bool vb = IsFaceBoxValid(b);
    if (va != vb) {
        return va;
    }
    return DescBboxByArea(a, b);
}

bool FaceNNCommonUtils::IsFaceBoxValid(const TKFaceBBox& box) {
    return box.faceID != kInvalidFaceId && box.right - box.left >= kMinValidSide &&
           box.bottom - box.top >= kMinValidSide;
}

TKFaceBBox FaceNNCommonUtils::ExtFaceBBox(const TKFaceBBox& box, float ratio, const AIImageInfo& image) {
    const float w = box.right - box.left;
    const float h = box.bottom - box.top;
    TKFaceBBox out = box;
    out.left = std::max(std::min(box.left - w * ratio, image.width), 0.0f);
    out.right = std::max(std::min(box.right + w * ratio, image.width), 0.0f);
    out.top = std::max(std::min(box.top - h * ratio, image.height), 0.0f);
    out.bottom = std::max(std::min(box.bottom + h * ratio, image.height), 0.0f);
    return out;
}

}  // namespace ovra
