// Steadying of landmark points. When a face's box barely moved, a tiny change of its points is taken
// as jitter and the stored points are repeated, a larger one is averaged with the last few records;
// when the box moved more, the new points are taken as they are and the window starts again.
#ifndef TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_LANDMARK_SMOOTH_H
#define TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_LANDMARK_SMOOTH_H

#include <cstdint>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/face_smooth_history.h"

namespace ovra {

class TKFacePointsSmooth {
public:
    TKFacePointsSmooth() = default;
    virtual ~TKFacePointsSmooth() = default;

    // 0, or 1 when the match entries and the landmark histories differ in number.
    virtual int32_t Smoothing(const std::vector<TKFaceHistoryMatchInfo>& historyMatchInfos,
                              std::vector<TKFacePointsHistoryInfo>& pointsHistoryInfos,
                              const std::vector<TKFaceBBox>& faces, std::vector<TKFacePoints>& points);
    // Mean distance between corresponding points, relative to the size of the current face.
    virtual float GetPointsDistance(const TKFacePoints& current, const TKFacePoints& stored) = 0;
    virtual void StablilizePoints(TKFacePointsHistoryInfo& history, TKFacePoints& points);
    virtual void SmoothingPoints(TKFacePointsHistoryInfo& history, TKFacePoints& points);
    virtual void UpdateHistoryInfos(const TKFacePoints& points, TKFacePointsHistoryInfo& history);
    virtual void AddNewInfo(const TKFacePoints& points, TKFacePointsHistoryInfo& history);

protected:
    uint32_t numPoints = 0;  // how many leading points of each record are smoothed
};

class TKFacePointsSmooth19 : public TKFacePointsSmooth {
public:
    TKFacePointsSmooth19();
    float GetPointsDistance(const TKFacePoints& current, const TKFacePoints& stored) override;
};

}  // namespace ovra

#endif
