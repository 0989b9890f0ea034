#include "engine/tarvik/face_angle/face_angle_smooth.h"

#include <algorithm>
#include <cmath>

#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr float kSmoothIou = 0.35f;  // at or below this overlap the pose of the history is not used
constexpr float kMaxJump = 300.0f;   // degrees; a larger jump is taken as a wrap, not as motion
constexpr float kHalf = 0.5f;
constexpr size_t kAngleWindowSize = 2;

inline float Blend(float stored, float fresh) {
    return std::fabs(stored - fresh) < kMaxJump ? kHalf * stored + kHalf * fresh : fresh;
}

inline float Extrapolate(float oldest, float newest) {
    return std::fabs(newest - oldest) < kMaxJump ? newest + kHalf * (newest - oldest) : newest;
}

inline void AppendAndTrim(const TKFaceEulerAngle& angle, TKFaceAngleHistoryInfo& history) {
    history.angleHistoryWindows.push_back(angle);
    while (history.angleHistoryWindows.size() > kAngleWindowSize) {
        history.angleHistoryWindows.pop_front();
    }
}

}  // namespace

int32_t FaceAngleSmooth::Smoothing(bool hasNewResult, const std::vector<TKFaceHistoryMatchInfo>& historyMatchInfos,
                                   std::vector<TKFaceAngleHistoryInfo>& angleHistoryInfos,
                                   const std::vector<TKFaceBBox>& faces, std::vector<TKFaceEulerAngle>& angles) {
    if (historyMatchInfos.size() != angleHistoryInfos.size()) {
        TK_LOGE("historyMatchInfossize = %zu, angleHistoryInfosSize = %zu", historyMatchInfos.size(),
                angleHistoryInfos.size());
        return 1;
    }
    const size_t candidates = std::min(faces.size(), angles.size());
    for (size_t i = 0; i < historyMatchInfos.size(); ++i) {
        const TKFaceHistoryMatchInfo& matchInfo = historyMatchInfos[i];
        const size_t j = FindFaceIndexByID(faces, candidates, matchInfo.faceID);
        if (j == candidates) {
            continue;
        }
        TKFaceAngleHistoryInfo& history = angleHistoryInfos[i];
        if (matchInfo.iou > kSmoothIou && !history.angleHistoryWindows.empty()) {
            if (hasNewResult) {
                SmoothAngle(history, angles[j]);
            } else {
                PredictAngle(history, angles[j]);
            }
        } else {
            // the raw pose enters the window; trimming keeps a face that keeps overlapping weakly bounded
            AppendAndTrim(angles[j], history);
        }
    }
    return 0;
}

void FaceAngleSmooth::SmoothAngle(TKFaceAngleHistoryInfo& history, TKFaceEulerAngle& angle) {
    if (history.angleHistoryWindows.empty()) {
        TK_LOGE("angleHistoryInfo.angleHistoryWindows is empty!");
        return;
    }
    const TKFaceEulerAngle& last = history.angleHistoryWindows.back();
    angle.yaw = Blend(last.yaw, angle.yaw);
    angle.pitch = Blend(last.pitch, angle.pitch);
    angle.roll = Blend(last.roll, angle.roll);
    AppendAndTrim(angle, history);
}

void FaceAngleSmooth::PredictAngle(TKFaceAngleHistoryInfo& history, TKFaceEulerAngle& angle) {
    const size_t count = history.angleHistoryWindows.size();
    if (count == 0) {
        TK_LOGE("angleHistoryInfo.angleHistoryWindows is empty!");
        return;
    }
    if (count == 1) {
        angle = history.angleHistoryWindows.front();
        return;
    }
    const TKFaceEulerAngle& oldest = history.angleHistoryWindows.front();
    const TKFaceEulerAngle& last = history.angleHistoryWindows.back();
    angle.yaw = Extrapolate(oldest.yaw, last.yaw);
    angle.pitch = Extrapolate(oldest.pitch, last.pitch);
    angle.roll = Extrapolate(oldest.roll, last.roll);
    AppendAndTrim(angle, history);
}

}  // namespace ovra
