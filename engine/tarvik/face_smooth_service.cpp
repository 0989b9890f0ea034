#include "engine/tarvik/face_smooth_service.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"

namespace ovra {

namespace {

constexpr double kSizeEpsilon = 1e-6;
constexpr float kMatchIou = 0.2f;        // a box overlapping no history by more than this is a new face
constexpr float kHighIou = 0.93f;        // overlaps above this are flagged for the host
constexpr uint32_t kFaceIdRange = 5000;  // identifiers lie in 0 ... 4999

inline bool SizeDiffers(float current, float stored) {
    return std::fabs(static_cast<double>(current - stored)) > kSizeEpsilon;
}

}  // namespace

int32_t FaceSmoothService::Init() {
    bboxSmoother_ = make_shared_nothrow<TKFaceBboxSmooth640>();
    if (bboxSmoother_ == nullptr) {
        TK_LOGE("create bboxSmoother_ failed!");
        return 1;
    }
    pointsSmoother_ = make_shared_nothrow<TKFacePointsSmooth19>();
    if (pointsSmoother_ == nullptr) {
        TK_LOGE("create pointsSmoother_ failed!");
        bboxSmoother_ = nullptr;
        return 1;
    }
    attrSmoother_ = make_shared_nothrow<TKFaceAttrSmooth12>();
    if (attrSmoother_ == nullptr) {
        TK_LOGE("create attrSmoother_ failed!");
        bboxSmoother_ = nullptr;
        pointsSmoother_ = nullptr;
        return 1;
    }
    angleSmoother_ = make_shared_nothrow<FaceAngleSmooth>();
    if (angleSmoother_ == nullptr) {
        bboxSmoother_ = nullptr;
        pointsSmoother_ = nullptr;
        attrSmoother_ = nullptr;
        return 1;
    }
    return 0;
}

bool FaceSmoothService::IsImageSizeChanged(const AIImageInfo& image) {
    if (!SizeDiffers(image.width, imageWidth_) && !SizeDiffers(image.height, imageHeight_)) {
        return false;
    }
    ResetHistoryInfos();
    imageWidth_ = image.width;
    imageHeight_ = image.height;
    return true;
}

void FaceSmoothService::ResetHistoryInfos() {
    historyMatchInfos_.clear();
    bboxHistoryInfos_.clear();
    pointsHistoryInfos_.clear();
    attrHistoryInfos_.clear();
    angleHistoryInfos_.clear();
}

int32_t FaceSmoothService::CheckFaceHistoryInfoSize() const {
    const size_t n = historyMatchInfos_.size();
    const int historySize = static_cast<int>(n);
    if (bboxHistoryInfos_.size() != n) {
        TK_LOGE("historySize = %d, bboxHistorySize = %zu!", historySize, bboxHistoryInfos_.size());
        return 1;
    }
    if (pointsHistoryInfos_.size() != n) {
        TK_LOGE("historySize = %d, pointsHistorySize = %zu!", historySize, pointsHistoryInfos_.size());
        return 1;
    }
    if (attrHistoryInfos_.size() != n) {
        TK_LOGE("historySize = %d, attrHistorySize = %zu!", historySize, attrHistoryInfos_.size());
        return 1;
    }
    if (angleHistoryInfos_.size() != n) {
        TK_LOGE("historySize = %d, angleHistorySize = %zu!", historySize, angleHistoryInfos_.size());
        return 1;
    }
    return 0;
}

int32_t FaceSmoothService::MatchHistoryInfos(std::vector<TKFaceBBox>& faces, std::vector<bool>& highIouFlags,
                                             bool needSort) {
    if (CheckFaceHistoryInfoSize() != 0) {
        TK_LOGE("CheckFaceHistoryInfoSize failed!");
        return 1;
    }
    for (TKFaceHistoryMatchInfo& entry : historyMatchInfos_) {
        entry.isUpdated = false;
        entry.isMatched = false;
    }
    // histories created below are never candidates for later boxes of this frame
    const size_t candidates = historyMatchInfos_.size();
    for (size_t i = 0; i < faces.size(); ++i) {
        TKFaceBBox& face = faces[i];
        float best = 0.0f;
        int64_t bestIndex = -1;
        for (size_t k = 0; k < candidates; ++k) {
            const TKFaceHistoryMatchInfo& entry = historyMatchInfos_[k];
            const std::deque<TKFaceBBox>& window = bboxHistoryInfos_[k].bboxHistoryWindows;
            if (window.empty()) {
                TK_LOGE("faceID[%d] bboxHistoryWindows is empty!", entry.faceID);
                continue;
            }
            if (entry.isMatched) {
                continue;
            }
            const float iou = FaceNNCommonUtils::GetBboxIOU(face, window.back());
            if (iou > best) {
                best = iou;
                bestIndex = static_cast<int64_t>(k);
            }
        }
        if (bestIndex >= 0 && best > kMatchIou) {
            TKFaceHistoryMatchInfo& entry = historyMatchInfos_[static_cast<size_t>(bestIndex)];
            face.faceID = entry.faceID;
            entry.iou = best;
            entry.isUpdated = true;
            entry.isMatched = true;
            // a host that passes fewer flags than boxes gets no flag for the extra boxes
            if (i < highIouFlags.size()) {
                highIouFlags[i] = best > kHighIou;
            }
            continue;
        }
        face.faceID = static_cast<int32_t>(faceIdCounter_ % kFaceIdRange);
        faceIdCounter_ += 1;
        TKFaceHistoryMatchInfo entry;
        entry.faceID = face.faceID;
        entry.iou = 0.0f;
        entry.isUpdated = true;
        entry.isMatched = false;
        historyMatchInfos_.push_back(entry);
        bboxHistoryInfos_.emplace_back();
        pointsHistoryInfos_.emplace_back();
        attrHistoryInfos_.emplace_back();
        angleHistoryInfos_.emplace_back();
    }
    if (needSort) {
        std::sort(faces.begin(), faces.end(),
                  [](const TKFaceBBox& a, const TKFaceBBox& b) { return a.faceID < b.faceID; });
    }
    return 0;
}

int32_t FaceSmoothService::SmoothingFaceBbox(const AIImageInfo& image, bool enableSlowDown,
                                             std::vector<TKFaceBBox>& faces) {
    if (bboxSmoother_ == nullptr ||
        bboxSmoother_->Smoothing(image, enableSlowDown, historyMatchInfos_, bboxHistoryInfos_, faces) != 0) {
        TK_LOGE("bboxSmoother_ smooth failed!");
        return 1;
    }
    return 0;
}

int32_t FaceSmoothService::SmoothingFacePoints(const std::vector<TKFaceBBox>& faces,
                                               std::vector<TKFacePoints>& points) {
    if (pointsSmoother_ == nullptr ||
        pointsSmoother_->Smoothing(historyMatchInfos_, pointsHistoryInfos_, faces, points) != 0) {
        TK_LOGE("pointsSmoother_ smooth failed!");
        return 1;
    }
    return 0;
}

int32_t FaceSmoothService::SmoothingFaceAttr(bool hasNewResult, const std::vector<TKFaceBBox>& faces,
                                             std::vector<TKFaceAttr>& attrs) {
    if (attrSmoother_ == nullptr ||
        attrSmoother_->Smoothing(hasNewResult, historyMatchInfos_, attrHistoryInfos_, faces, attrs) != 0) {
        TK_LOGE("attrSmoother_ smooth failed!");
        return 1;
    }
    return 0;
}

int32_t FaceSmoothService::SmoothingFaceAngle(bool hasNewResult, const std::vector<TKFaceBBox>& faces,
                                              std::vector<TKFaceEulerAngle>& angles) {
    if (angleSmoother_ == nullptr ||
        angleSmoother_->Smoothing(hasNewResult, historyMatchInfos_, angleHistoryInfos_, faces, angles) != 0) {
        TK_LOGE("angleSmoother_ smooth failed!");
        return 1;
    }
    return 0;
}

int32_t FaceSmoothService::UpdateHistoryInfos() {
    if (CheckFaceHistoryInfoSize() != 0) {
        TK_LOGE("CheckFaceHistoryInfoSize failed!");
        return 1;
    }
    size_t k = 0;
    while (k < historyMatchInfos_.size()) {
        const TKFaceHistoryMatchInfo& entry = historyMatchInfos_[k];
        if (entry.faceID != -1 && entry.isUpdated) {
            ++k;
            continue;
        }
        const auto offset = static_cast<std::ptrdiff_t>(k);
        historyMatchInfos_.erase(historyMatchInfos_.begin() + offset);
        bboxHistoryInfos_.erase(bboxHistoryInfos_.begin() + offset);
        pointsHistoryInfos_.erase(pointsHistoryInfos_.begin() + offset);
        attrHistoryInfos_.erase(attrHistoryInfos_.begin() + offset);
        angleHistoryInfos_.erase(angleHistoryInfos_.begin() + offset);
    }
    return 0;
}

}  // namespace ovra
