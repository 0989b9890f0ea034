// Static operations on face boxes shared by the detectors, the smoothing engines and the host:
// overlap, greedy NMS over face boxes and landmark sets, their sort predicates, a validity test and
// a box enlargement.
#ifndef TARVIK_ALGORITHM_FACE_UTILS_FACE_NN_COMMON_UTILS_H
#define TARVIK_ALGORITHM_FACE_UTILS_FACE_NN_COMMON_UTILS_H

#include <cstdint>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

class FaceNNCommonUtils {
public:
    // Intersection over union in continuous coordinates; 0 when the boxes do not overlap.
    static float GetBboxIOU(const TKFaceBBox& a, const TKFaceBBox& b);

    // Greedy suppression by confidence, then the survivors ordered by area (largest first),
    // at most topK of them: the largest survivors, not the most confident ones.
    static void NMS(float threshold, uint32_t topK, std::vector<TKFaceBBox>& boxes);
    static void NMS(float threshold, uint32_t topK, std::vector<TKFacePoints>& sets);

    static bool DescBboxByConf(const TKFaceBBox& a, const TKFaceBBox& b);
    static bool DescBboxByArea(const TKFaceBBox& a, const TKFaceBBox& b);
    static bool DescLandmarkBboxByConf(const TKFacePoints& a, const TKFacePoints& b);
    static bool DescLandmarkBboxByArea(const TKFacePoints& a, const TKFacePoints& b);
    static bool DescValidBboxByArea(const TKFaceBBox& a, const TKFaceBBox& b);
    static bool IsFaceBoxValid(const TKFaceBBox& box);
    // A copy of box enlarged on every side by ratio times its extent, limited to the image.
    static TKFaceBBox ExtFaceBBox(const TKFaceBBox& box, float ratio, const AIImageInfo& image);
};

}  // namespace ovra

#endif
