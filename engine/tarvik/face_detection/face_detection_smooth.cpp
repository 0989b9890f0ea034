#include "engine/tarvik/face_detection/face_detection_smooth.h"

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr uint32_t kSlowDownFaceLimit = 10;  // from this many boxes on, only confident overlaps survive
constexpr size_t kBboxWindowSize = 4;
constexpr float kReinitMinSide = 13.0f;  // pixels; a strong detection must be at least this big on one side
constexpr float kHoldIou = 0.95f;        // a match this close holds the face at its stable box
constexpr float kBlendMinIou = 0.1f;     // below this the new box is taken as it is
constexpr float kBlendWeight = 0.5f;
constexpr int32_t kStableMax = 5;
constexpr int32_t kStableMin = -5;
constexpr int32_t kStableNearMin = -3;  // below this a still frame goes straight to kStableMin
constexpr int32_t kSlowDownLimit = 175;

constexpr float kSingleFaceIouLow416 = 0.65f;
constexpr float kSingleFaceIouHigh416 = 0.87f;
constexpr int32_t kSingleFaceSlowDownLimit416 = 35;
constexpr uint32_t kCrowdFaceCount416 = 11;
constexpr float kCrowdIouLow416 = 0.5f;
constexpr float kCrowdIouHigh416 = 0.75f;

// Relative size: the face's share of the frame width plus its share of the frame height.
inline float FaceSize(const AIImageInfo& image, const TKFaceBBox& face) {
    return (face.right - face.left) / image.width + (face.bottom - face.top) / image.height;
}

inline void TakePairs(const float* iou, const float* conf, TKFaceBboxThreshold& threshold) {
    threshold.iouLow = iou[0];
    threshold.iouHigh = iou[1];
    threshold.confHigh = conf[0];
    threshold.confLow = conf[1];
}

inline void SetPair(float* pair, float first, float second) {
    pair[0] = first;
    pair[1] = second;
}

}  // namespace

void TKFaceBboxSmooth::TKFaceParametersInit() {
    SetPair(smallIouTh_, 0.4f, 0.7f);
    SetPair(mediumIouTh_, 0.5f, 0.75f);
    SetPair(largeIouTh_, 0.55f, 0.85f);
    SetPair(smallConfTh_, 0.87f, 0.7f);
    SetPair(mediumConfTh_, 0.87f, 0.7f);
    SetPair(largeConfTh_, 0.87f, 0.7f);
    mediumSizeTh_ = 0.3f;
    largeSizeTh_ = 1.0f;
}

void TKFaceBboxSmooth640::TKFaceParametersInit() {
    SetPair(smallIouTh_, 0.1f, 0.7f);
    SetPair(mediumIouTh_, 0.15f, 0.75f);
    SetPair(largeIouTh_, 0.15f, 0.85f);
    SetPair(smallConfTh_, 0.83f, 0.7f);
    SetPair(mediumConfTh_, 0.83f, 0.7f);
    SetPair(largeConfTh_, 0.83f, 0.7f);
    mediumSizeTh_ = 0.3f;
    largeSizeTh_ = 0.8f;
    SetPair(tinyIouTh_, 0.1f, 0.7f);
    SetPair(tinyConfTh_, 0.83f, 0.7f);
    smallSizeTh_ = 0.075f;
}

void TKFaceBboxSmooth416::GetBboxIOUAndConfTh(const AIImageInfo& image, const TKFaceBBox& face, uint32_t faceCount,
                                              TKFaceBboxThreshold& threshold) {
    if (faceCount == 1) {
        threshold.iouLow = kSingleFaceIouLow416;
        threshold.iouHigh = kSingleFaceIouHigh416;
        threshold.confHigh = smallConfTh_[0];
        threshold.confLow = smallConfTh_[1];
        threshold.slowDownLimit = kSingleFaceSlowDownLimit416;
        return;
    }
    threshold.slowDownLimit = kSlowDownLimit;
    if (faceCount >= kCrowdFaceCount416) {
        threshold.iouLow = kCrowdIouLow416;
        threshold.iouHigh = kCrowdIouHigh416;
        threshold.confHigh = smallConfTh_[0];
        threshold.confLow = smallConfTh_[1];
        return;
    }
    const float size = FaceSize(image, face);
    if (size > largeSizeTh_) {
        TakePairs(largeIouTh_, largeConfTh_, threshold);
    } else if (size > mediumSizeTh_) {
        TakePairs(mediumIouTh_, mediumConfTh_, threshold);
    } else {
        TakePairs(smallIouTh_, smallConfTh_, threshold);
    }
}

void TKFaceBboxSmooth640::GetBboxIOUAndConfTh(const AIImageInfo& image, const TKFaceBBox& face,
                                              uint32_t /* faceCount */, TKFaceBboxThreshold& threshold) {
    TKFaceParametersInit();
    threshold.slowDownLimit = kSlowDownLimit;
    const float size = FaceSize(image, face);
    if (size > largeSizeTh_) {
        TakePairs(largeIouTh_, largeConfTh_, threshold);
    } else if (size > mediumSizeTh_) {
        TakePairs(mediumIouTh_, mediumConfTh_, threshold);
    } else if (size > smallSizeTh_) {
        TakePairs(smallIouTh_, smallConfTh_, threshold);
    } else {
        TakePairs(tinyIouTh_, tinyConfTh_, threshold);
    }
}

int32_t TKFaceBboxSmooth::Smoothing(const AIImageInfo& image, bool enableSlowDown,
                                    std::vector<TKFaceHistoryMatchInfo>& historyMatchInfos,
                                    std::vector<TKFaceBBoxHistoryInfo>& bboxHistoryInfos,
                                    std::vector<TKFaceBBox>& faces) {
    if (historyMatchInfos.size() != bboxHistoryInfos.size()) {
        TK_LOGE("historyMatchInfossize = %zu, bboxHistoryInfosSize = %zu", historyMatchInfos.size(),
                bboxHistoryInfos.size());
        return 1;
    }
    const uint32_t faceCount = static_cast<uint32_t>(faces.size());
    for (size_t i = 0; i < historyMatchInfos.size(); ++i) {
        TKFaceHistoryMatchInfo& matchInfo = historyMatchInfos[i];
        size_t j = 0;
        while (j < faces.size() && faces[j].faceID != matchInfo.faceID) {
            ++j;
        }
        if (j == faces.size()) {
            continue;
        }
        TKFaceBBox& face = faces[j];
        TKFaceBBoxHistoryInfo& history = bboxHistoryInfos[i];

        TKFaceParametersInit();
        TKFaceBboxThreshold th;
        GetBboxIOUAndConfTh(image, face, faceCount, th);

        const float iou = matchInfo.iou;
        const float conf = face.faceConf;
        const bool fewFaces = faceCount < kSlowDownFaceLimit;
        const bool strongOverlap = iou > th.iouLow && conf >= th.confHigh;
        const bool stillOverlap = iou > th.iouHigh && conf >= th.confLow;
        const bool moderate =
            iou > th.iouLow && iou < th.iouHigh && conf >= th.confLow && conf < th.confHigh && enableSlowDown;
        const bool strongDetection = conf > th.confHigh && (face.right - face.left >= kReinitMinSide ||
                                                            face.bottom - face.top >= kReinitMinSide);

        if (strongOverlap || (fewFaces && stillOverlap)) {
            UpdateStableSlowDown(th, face, history);
            if (enableSlowDown) {
                history.slowDownCount = 0;
            }
        } else if (fewFaces && moderate && history.slowDownCount < th.slowDownLimit) {
            UpdateStableSlowDown(th, face, history);
            history.slowDownCount += 1;
        } else if (strongDetection) {
            UpdataNewFaceInfo(enableSlowDown, bboxHistoryInfos, faces, static_cast<uint32_t>(i),
                              static_cast<int32_t>(j));
        } else {
            matchInfo.faceID = -1;
            face.faceID = -1;
            continue;
        }
        SmoothBbox(matchInfo, face, history);
        history.bboxHistoryWindows.push_back(face);
        while (history.bboxHistoryWindows.size() > kBboxWindowSize) {
            history.bboxHistoryWindows.pop_front();
        }
    }
    return 0;
}

void TKFaceBboxSmooth::UpdateStableSlowDown(const TKFaceBboxThreshold& threshold, const TKFaceBBox& face,
                                            TKFaceBBoxHistoryInfo& history) {
    const float overlap = FaceNNCommonUtils::GetBboxIOU(face, history.stableBbox);
    if (overlap > threshold.iouHigh) {
        history.stableCount = history.stableCount < kStableNearMin ? kStableMin : history.stableCount - 1;
    } else {
        history.stableCount = history.stableCount > 0 ? kStableMax : history.stableCount + kStableMax;
    }
}

void TKFaceBboxSmooth::SmoothBbox(const TKFaceHistoryMatchInfo& matchInfo, TKFaceBBox& face,
                                  TKFaceBBoxHistoryInfo& history) {
    const float weight = history.stableCount <= 0 ? kHoldIou : matchInfo.iou;
    TKFaceBBox& stable = history.stableBbox;
    if (weight >= kHoldIou) {
        face.left = stable.left;
        face.top = stable.top;
        face.right = stable.right;
        face.bottom = stable.bottom;
        return;
    }
    if (weight >= kBlendMinIou) {
        face.left = stable.left + (face.left - stable.left) * kBlendWeight;
        face.top = stable.top + (face.top - stable.top) * kBlendWeight;
        face.right = stable.right + (face.right - stable.right) * kBlendWeight;
        face.bottom = stable.bottom + (face.bottom - stable.bottom) * kBlendWeight;
    }
    stable = face;
}

void TKFaceBboxSmooth::UpdataNewFaceInfo(bool enableSlowDown, std::vector<TKFaceBBoxHistoryInfo>& bboxHistoryInfos,
                                         const std::vector<TKFaceBBox>& faceBboxes, uint32_t historyIndex,
                                         int32_t faceIndex) {
    if (bboxHistoryInfos.empty() || faceBboxes.empty()) {
        TK_LOGE("bboxHistoryInfos or faceBboxes is empty.");
        return;
    }
    TKFaceBBoxHistoryInfo& history = bboxHistoryInfos[historyIndex];
    history.stableBbox = faceBboxes[static_cast<size_t>(faceIndex)];
    history.stableCount = kStableMax;
    if (enableSlowDown) {
        history.slowDownCount = 0;
    }
}

}  // namespace ovra
