// Per-face state of temporal smoothing: one match entry and four per-kind histories for every face
// followed across frames. The smoothing service owns them; the smoothers keep no state of their own.
#ifndef TARVIK_ENGINE_TARVIK_FACE_SMOOTH_HISTORY_H
#define TARVIK_ENGINE_TARVIK_FACE_SMOOTH_HISTORY_H

#include <cstdint>
#include <deque>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

struct TKFaceHistoryMatchInfo {
    int32_t faceID = 0;      // -1 marks a face the box smoother rejected
    float iou = 0.0f;        // overlap of this frame's box with the newest box of the window; 0 when created
    bool isUpdated = false;  // seen (matched or created) in this frame
    bool isMatched = false;  // an input box already took this face in this frame
};

struct TKFaceBBoxHistoryInfo {
    std::deque<TKFaceBBox> bboxHistoryWindows;  // the last smoothed boxes, oldest first, at most 4
    TKFaceBBox stableBbox;                      // the box the face is held at while still
    int32_t stableCount = 0;                    // stillness counter, -5 ... 5
    int32_t slowDownCount = 0;                  // consecutive frames kept alive by the slow-down rule
};

struct TKFacePointsHistoryInfo {
    std::deque<TKFacePoints> pointsHistoryWindows;  // the last landmark records, oldest first
    TKFacePoints pointsSum;                         // running x and y sums of the records in the window
};

struct TKFaceAttrHistoryInfo {
    std::deque<TKFaceAttr> attrHistoryWindows;  // the last attribute records, oldest first, at most 20
    std::vector<int32_t> genderVotes{0, 0};     // records in the window whose gender score exceeds 0.7
    float decidedGender[2] = {};                // last decided gender pair; both 0 until a decision
};

struct TKFaceAngleHistoryInfo {
    std::deque<TKFaceEulerAngle> angleHistoryWindows;  // the last head-pose records, oldest first
};

// Index of the first of the first count boxes that carries faceID, or count when none does: how the
// per-kind smoothers find the result that belongs to a history.
inline size_t FindFaceIndexByID(const std::vector<TKFaceBBox>& faces, size_t count, int32_t faceID) {
    size_t j = 0;
    while (j < count && faces[j].faceID != faceID) {
        ++j;
    }
    return j;
}

}  // namespace ovra

#endif
