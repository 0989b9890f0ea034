// Steadying of head-pose angles: fresh angles are blended half-way with the face's last stored pose;
// frames without fresh results extrapolate the last two poses. Each face's window keeps its last
// two records.
#ifndef TARVIK_ENGINE_TARVIK_FACE_ANGLE_FACE_ANGLE_SMOOTH_H
#define TARVIK_ENGINE_TARVIK_FACE_ANGLE_FACE_ANGLE_SMOOTH_H

#include <cstdint>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/face_smooth_history.h"

namespace ovra {

class FaceAngleSmooth {
public:
    FaceAngleSmooth() = default;
    virtual ~FaceAngleSmooth() = default;

    // 0, or 1 when the match entries and the angle histories differ in number. With hasNewResult
    // false the output is predicted from the history.
    int32_t Smoothing(bool hasNewResult, const std::vector<TKFaceHistoryMatchInfo>& historyMatchInfos,
                      std::vector<TKFaceAngleHistoryInfo>& angleHistoryInfos, const std::vector<TKFaceBBox>& faces,
                      std::vector<TKFaceEulerAngle>& angles);
    virtual void SmoothAngle(TKFaceAngleHistoryInfo& history, TKFaceEulerAngle& angle);
    void PredictAngle(TKFaceAngleHistoryInfo& history, TKFaceEulerAngle& angle);
};

}  // namespace ovra

#endif
