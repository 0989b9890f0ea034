#include "engine/tarvik/face_landmark/face_landmark_smooth.h"

#include <algorithm>
#include <cmath>

#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr float kStillIou = 0.95f;        // below this the box moved and the window restarts
constexpr float kJitterDistance = 0.09f;  // below this the change is jitter and the stored points repeat
constexpr size_t kPointsWindowSize = 3;
constexpr uint32_t kPoints19 = 19;
// The two points whose distance gives the scale of the face in the 19-point layout.
constexpr uint32_t kScalePointA = 7;
constexpr uint32_t kScalePointB = 10;
constexpr float kScaleEpsilon = 1e-5f;

}  // namespace

int32_t TKFacePointsSmooth::Smoothing(const std::vector<TKFaceHistoryMatchInfo>& historyMatchInfos,
                                      std::vector<TKFacePointsHistoryInfo>& pointsHistoryInfos,
                                      const std::vector<TKFaceBBox>& faces, std::vector<TKFacePoints>& points) {
    if (historyMatchInfos.size() != pointsHistoryInfos.size()) {
        TK_LOGE("historyMatchInfossize = %zu, pointsHistoryInfosSize = %zu", historyMatchInfos.size(),
                pointsHistoryInfos.size());
        return 1;
    }
    const size_t candidates = std::min(faces.size(), points.size());
    for (size_t i = 0; i < historyMatchInfos.size(); ++i) {
        const TKFaceHistoryMatchInfo& matchInfo = historyMatchInfos[i];
        const size_t j = FindFaceIndexByID(faces, candidates, matchInfo.faceID);
        if (j == candidates) {
            continue;
        }
        TKFacePointsHistoryInfo& history = pointsHistoryInfos[i];
        TKFacePoints& record = points[j];
        if (matchInfo.iou < kStillIou || history.pointsHistoryWindows.empty()) {
            AddNewInfo(record, history);
            continue;
        }
        const float distance = GetPointsDistance(record, history.pointsHistoryWindows.back());
        if (distance < kJitterDistance) {
            StablilizePoints(history, record);
        } else {
            SmoothingPoints(history, record);
        }
    }
    return 0;
}

void TKFacePointsSmooth::StablilizePoints(TKFacePointsHistoryInfo& history, TKFacePoints& points) {
    if (history.pointsHistoryWindows.empty()) {
        TK_LOGE("pointsHistoryInfo.pointsHistoryWindows is empty!");
        return;
    }
    const TKFacePoints& newest = history.pointsHistoryWindows.back();
    for (uint32_t i = 0; i < numPoints; ++i) {
        points.x[i] = newest.x[i];
        points.y[i] = newest.y[i];
    }
    UpdateHistoryInfos(points, history);
}

void TKFacePointsSmooth::SmoothingPoints(TKFacePointsHistoryInfo& history, TKFacePoints& points) {
    const uint32_t count = static_cast<uint32_t>(history.pointsHistoryWindows.size());
    const float divisor = static_cast<float>(count + 1);
    for (uint32_t i = 0; i < numPoints; ++i) {
        points.x[i] = (history.pointsSum.x[i] + points.x[i]) / divisor;
        points.y[i] = (history.pointsSum.y[i] + points.y[i]) / divisor;
    }
    UpdateHistoryInfos(points, history);
}

void TKFacePointsSmooth::UpdateHistoryInfos(const TKFacePoints& points, TKFacePointsHistoryInfo& history) {
    history.pointsHistoryWindows.push_back(points);
    for (uint32_t i = 0; i < numPoints; ++i) {
        history.pointsSum.x[i] += points.x[i];
        history.pointsSum.y[i] += points.y[i];
    }
    while (history.pointsHistoryWindows.size() > kPointsWindowSize) {
        const TKFacePoints& oldest = history.pointsHistoryWindows.front();
        for (uint32_t i = 0; i < numPoints; ++i) {
            history.pointsSum.x[i] -= oldest.x[i];
            history.pointsSum.y[i] -= oldest.y[i];
        }
        history.pointsHistoryWindows.pop_front();
    }
}

void TKFacePointsSmooth::AddNewInfo(const TKFacePoints& points, TKFacePointsHistoryInfo& history) {
    history.pointsHistoryWindows.clear();
    history.pointsHistoryWindows.push_back(points);
    for (uint32_t i = 0; i < numPoints; ++i) {
        history.pointsSum.x[i] = points.x[i];
        history.pointsSum.y[i] = points.y[i];
    }
}

TKFacePointsSmooth19::TKFacePointsSmooth19() { numPoints = kPoints19; }

float TKFacePointsSmooth19::GetPointsDistance(const TKFacePoints& current, const TKFacePoints& stored) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < numPoints; ++i) {
        const float dx = current.x[i] - stored.x[i];
        const float dy = current.y[i] - stored.y[i];
        sum += std::sqrt(dx * dx + dy * dy);
    }
    const float sx = current.x[kScalePointA] - current.x[kScalePointB];
    const float sy = current.y[kScalePointA] - current.y[kScalePointB];
    const float scale = std::sqrt(sx * sx + sy * sy) + kScaleEpsilon;
    return (sum / static_cast<float>(numPoints)) / scale;
}

}  // namespace ovra
