// Frame-to-frame steadying of face boxes. The smoother holds a still face at its stable box, halves
// the jump of a moving one, keeps weak detections alive for a bounded number of frames (slow-down),
// re-initialises a face from a strong detection and rejects the rest (faceID -1). All per-face state
// lives in the histories handed in; the smoother holds only its threshold table.
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_FACE_DETECTION_SMOOTH_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_FACE_DETECTION_SMOOTH_H

#include <cstdint>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/face_smooth_history.h"

namespace ovra {

// The thresholds chosen for one face in one frame.
struct TKFaceBboxThreshold {
    float iouLow = 0.0f;   // weak-overlap threshold
    float iouHigh = 0.0f;  // strong-overlap threshold, also the stillness threshold
    float confHigh = 0.0f;
    float confLow = 0.0f;
    int32_t slowDownLimit = 0;  // maximum consecutive slow-down frames
};

class TKFaceBboxSmooth {
public:
    TKFaceBboxSmooth() = default;
    virtual ~TKFaceBboxSmooth() = default;

    // 0, or 1 when the match entries and the box histories differ in number.
    virtual int32_t Smoothing(const AIImageInfo& image, bool enableSlowDown,
                              std::vector<TKFaceHistoryMatchInfo>& historyMatchInfos,
                              std::vector<TKFaceBBoxHistoryInfo>& bboxHistoryInfos, std::vector<TKFaceBBox>& faces);
    virtual void GetBboxIOUAndConfTh(const AIImageInfo& image, const TKFaceBBox& face, uint32_t faceCount,
                                     TKFaceBboxThreshold& threshold) = 0;
    virtual void UpdateStableSlowDown(const TKFaceBboxThreshold& threshold, const TKFaceBBox& face,
                                      TKFaceBBoxHistoryInfo& history);
    virtual void SmoothBbox(const TKFaceHistoryMatchInfo& matchInfo, TKFaceBBox& face, TKFaceBBoxHistoryInfo& history);
    virtual void TKFaceParametersInit();

    void UpdataNewFaceInfo(bool enableSlowDown, std::vector<TKFaceBBoxHistoryInfo>& bboxHistoryInfos,
                           const std::vector<TKFaceBBox>& faceBboxes, uint32_t historyIndex, int32_t faceIndex);

protected:
    // Each pair is (iouLow, iouHigh) or (confHigh, confLow).
    float smallIouTh_[2] = {};
    float mediumIouTh_[2] = {};
    float largeIouTh_[2] = {};
    float smallConfTh_[2] = {};
    float mediumConfTh_[2] = {};
    float largeConfTh_[2] = {};
    float mediumSizeTh_ = 0.0f;  // face size above which a face is medium
    float largeSizeTh_ = 0.0f;   // face size above which a face is large
};

class TKFaceBboxSmooth416 : public TKFaceBboxSmooth {
public:
    void GetBboxIOUAndConfTh(const AIImageInfo& image, const TKFaceBBox& face, uint32_t faceCount,
                             TKFaceBboxThreshold& threshold) override;
};

class TKFaceBboxSmooth640 : public TKFaceBboxSmooth {
public:
    void GetBboxIOUAndConfTh(const AIImageInfo& image, const TKFaceBBox& face, uint32_t faceCount,
                             TKFaceBboxThreshold& threshold) override;
    void TKFaceParametersInit() override;

protected:
    float tinyIouTh_[2] = {};
    float tinyConfTh_[2] = {};
    float smallSizeTh_ = 0.0f;  // face size above which a face is small rather than tiny
};

}  // namespace ovra

#endif
