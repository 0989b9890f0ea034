// Carries up to ten faces from a detection frame into the following frames with one correlation
// tracker per face: slot i takes the i-th detected box, and every active slot contributes one box
// per tracked frame, in slot order.
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_FACE_TRACKING_SERVICE_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_FACE_TRACKING_SERVICE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/face_detection/ZuTracking/algo/cv_tracker.h"

namespace ovra {

class TKFaceTracking {
public:
    TKFaceTracking();
    ~TKFaceTracking();
    TKFaceTracking(const TKFaceTracking&) = delete;
    TKFaceTracking& operator=(const TKFaceTracking&) = delete;

    // Creates and initialises the ten trackers; 1 when one cannot be created or initialised (the
    // trackers are then released).
    int32_t Start();
    int32_t Stop();
    // Detection frame: slots 0 ... n - 1 learn the first n (at most ten) boxes; the others are
    // cleared. holdFlags[i] makes slot i report its detection box instead of tracking.
    int32_t Init(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces, const std::vector<bool>& holdFlags);
    int32_t InitTracker(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                        const std::vector<bool>& holdFlags);
    // Intermediate frame: appends one box per active slot to faces.
    int32_t Update(const AIImageInfo& image, std::vector<TKFaceBBox>& faces);
    int32_t UpdateTracker(const AIImageInfo& image, std::vector<TKFaceBBox>& faces);
    // Frees the slots whose box (in slot order) was rejected, i.e. carries faceID -1.
    void RefreshTrackingFlag(const std::vector<TKFaceBBox>& faces);
    // The number of slots (ten), and the slots that hold a face, in slot order: the i-th box an
    // Update appends comes from the i-th of them.
    size_t SlotCount() const;
    void GetActiveSlots(std::vector<int32_t>& slots) const;

    std::vector<std::shared_ptr<CVTracker>> trackerAlgo_;
};

std::shared_ptr<TKFaceTracking> CreateTKFaceTracking();

}  // namespace ovra

#endif
