// Class-aware suppression of object boxes: boxes of different labels never suppress each other;
// an optional joint-box filter then removes a box mostly covered by several higher-scoring boxes of
// its class; the survivors are ordered by area, largest first, and capped by count.
#ifndef TARVIK_ENGINE_DETECTION_OBJECT_DETECTION_NMS_ALGO_H
#define TARVIK_ENGINE_DETECTION_OBJECT_DETECTION_NMS_ALGO_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

class NMSAlgo {
public:
    // Suppresses in place. Fewer than two boxes come back untouched. Empty pointers and boxes with a
    // non-finite corner or score are dropped first: they have no place in a score or area order.
    static void NMS(std::vector<std::shared_ptr<DetectionBox>>& boxes, float threshold, int32_t maxNum,
                    bool skipJointFilter);
    static bool DescByScores(const std::shared_ptr<DetectionBox>& a, const std::shared_ptr<DetectionBox>& b);
    static bool DescByArea(const std::shared_ptr<DetectionBox>& a, const std::shared_ptr<DetectionBox>& b);
    // candidates in descending score order (emptied); the two best always stay, a later box stays when
    // the boxes kept so far cover less than threshold of it.
    static void FilterJointBox(std::vector<std::shared_ptr<DetectionBox>>& candidates,
                               std::vector<std::shared_ptr<DetectionBox>>& result, float threshold);
    // The fraction of box covered by the boxes of its label in list, counted once per covering box
    // (so it may exceed 1); 0 unless at least two boxes of the label are in the list.
    static float ComputeCoverage(const std::shared_ptr<DetectionBox>& box,
                                 const std::vector<std::shared_ptr<DetectionBox>>& list);
    // Overlap of two boxes as suppression sees it: 0 across labels, for an empty box or disjoint boxes.
    static float Overlap(const DetectionBox& a, const DetectionBox& b);
};

}  // namespace ovra

#endif
