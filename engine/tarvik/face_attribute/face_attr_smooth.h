// Steadying of face attributes: age, race and expression scores are blended with the face's last
// stored record, and the 12 variant turns the noisy two-way gender scores into a stable decision by
// voting over the window of the last 20 records.
#ifndef TARVIK_ENGINE_TARVIK_FACE_ATTRIBUTE_FACE_ATTR_SMOOTH_H
#define TARVIK_ENGINE_TARVIK_FACE_ATTRIBUTE_FACE_ATTR_SMOOTH_H

#include <cstdint>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/face_smooth_history.h"

namespace ovra {

class FaceAttrSmooth {
public:
    FaceAttrSmooth() = default;
    virtual ~FaceAttrSmooth() = default;

    // 0, or 1 when the match entries and the attribute histories differ in number. With hasNewResult
    // false the output comes from the history alone.
    int32_t Smoothing(bool hasNewResult, const std::vector<TKFaceHistoryMatchInfo>& historyMatchInfos,
                      std::vector<TKFaceAttrHistoryInfo>& attrHistoryInfos, const std::vector<TKFaceBBox>& faces,
                      std::vector<TKFaceAttr>& attrs);
    virtual void SmoothAttr(int32_t faceID, bool hasNewResult, TKFaceAttrHistoryInfo& history, TKFaceAttr& attr) = 0;
    virtual void UpdateHistoryInfos(const TKFaceAttr& attr, TKFaceAttrHistoryInfo& history);
};

class TKFaceAttrSmooth10 : public FaceAttrSmooth {
public:
    void SmoothAttr(int32_t faceID, bool hasNewResult, TKFaceAttrHistoryInfo& history, TKFaceAttr& attr) override;
};

class TKFaceAttrSmooth12 : public FaceAttrSmooth {
public:
    void SmoothAttr(int32_t faceID, bool hasNewResult, TKFaceAttrHistoryInfo& history, TKFaceAttr& attr) override;
    // Applies the stored decision, or (0, 0.99) while none has been made.
    void UpdateGender(const TKFaceAttrHistoryInfo& history, TKFaceAttr& attr);
};

}  // namespace ovra

#endif
