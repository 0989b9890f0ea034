// Temporal smoothing of per-face results. Each frame the host hands in the frame's face boxes; the
// service matches them to its per-face histories by overlap, gives every face a persistent
// identifier, smooths boxes, landmark points, attributes and head pose against the histories, and at
// the end of the frame drops the histories of faces that were not seen or were rejected.
//
// Per frame, in this order: IsImageSizeChanged (optional), MatchHistoryInfos, SmoothingFaceBbox, any
// of SmoothingFacePoints / SmoothingFaceAttr / SmoothingFaceAngle, UpdateHistoryInfos. Init must
// succeed first. One instance serves one thread at a time.
#ifndef TARVIK_ENGINE_TARVIK_FACE_SMOOTH_SERVICE_H
#define TARVIK_ENGINE_TARVIK_FACE_SMOOTH_SERVICE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/face_angle/face_angle_smooth.h"
#include "engine/tarvik/face_attribute/face_attr_smooth.h"
#include "engine/tarvik/face_detection/face_detection_smooth.h"
#include "engine/tarvik/face_landmark/face_landmark_smooth.h"
#include "engine/tarvik/face_smooth_history.h"

namespace ovra {

class FaceSmoothService {
public:
    int32_t Init();
    // True when the frame size differs from the last one; all histories are dropped then.
    bool IsImageSizeChanged(const AIImageInfo& image);
    void ResetHistoryInfos();
    // Writes face identifiers into faces, creates histories for new faces and sets highIouFlags[i]
    // for a box that overlaps its history by more than 0.93. highIouFlags must hold an entry per box.
    int32_t MatchHistoryInfos(std::vector<TKFaceBBox>& faces, std::vector<bool>& highIouFlags, bool needSort);
    // 0 when the match entries and the four histories are equally many.
    int32_t CheckFaceHistoryInfoSize() const;
    int32_t SmoothingFaceBbox(const AIImageInfo& image, bool enableSlowDown, std::vector<TKFaceBBox>& faces);
    // The result vectors are index-parallel to faces.
    int32_t SmoothingFacePoints(const std::vector<TKFaceBBox>& faces, std::vector<TKFacePoints>& points);
    int32_t SmoothingFaceAttr(bool hasNewResult, const std::vector<TKFaceBBox>& faces, std::vector<TKFaceAttr>& attrs);
    int32_t SmoothingFaceAngle(bool hasNewResult, const std::vector<TKFaceBBox>& faces,
                               std::vector<TKFaceEulerAngle>& angles);
    int32_t UpdateHistoryInfos();

protected:
    std::shared_ptr<TKFaceBboxSmooth> bboxSmoother_;
    std::shared_ptr<TKFacePointsSmooth> pointsSmoother_;
    std::shared_ptr<FaceAttrSmooth> attrSmoother_;
    std::shared_ptr<FaceAngleSmooth> angleSmoother_;
    // Entry k of every history vector belongs to the face of match entry k.
    std::vector<TKFaceHistoryMatchInfo> historyMatchInfos_;
    std::vector<TKFaceBBoxHistoryInfo> bboxHistoryInfos_;
    std::vector<TKFacePointsHistoryInfo> pointsHistoryInfos_;
    std::vector<TKFaceAttrHistoryInfo> attrHistoryInfos_;
    std::vector<TKFaceAngleHistoryInfo> angleHistoryInfos_;
    uint32_t faceIdCounter_ = 0;
    float imageHeight_ = 0.0f;
    float imageWidth_ = 0.0f;
};

}  // namespace ovra

#endif
