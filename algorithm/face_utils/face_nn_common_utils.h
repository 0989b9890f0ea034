// Static operations on face boxes shared by the detectors, the smoothing engines and the host:
// overlap, greedy NMS over face boxes and landmark sets, their sort predicates, a validity test,
// a box enlargement, and the decoders of SCRFD and YOLOX face heads.
#ifndef TARVIK_ALGORITHM_FACE_UTILS_FACE_NN_COMMON_UTILS_H
#define TARVIK_ALGORITHM_FACE_UTILS_FACE_NN_COMMON_UTILS_H

#include <cstdint>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

// Parameters of the SCRFD decoders.
struct TKSCRFDPriorBoxParam {
    std::vector<float> anchorScales;  // one anchor per scale at every location
    std::vector<float> anchorRatios;  // multiplies the box-channel count
    std::vector<float> inputSize;     // model input width, then height, in pixels
    float imageWidth = 0.0f;          // upper clamp bound for x
    float imageHeight = 0.0f;         // upper clamp bound for y
    float confThreshold = 0.0f;       // score threshold, as a probability
    float scaleX = 0.0f;              // frame width / resized width
    float scaleY = 0.0f;              // frame height / resized height
};

// Parameters of the YOLOX decoders.
struct TKYOLOXPriorBoxParam {
    std::vector<float> inputSize;  // model input width, then height
    float imageWidth = 0.0f;
    float imageHeight = 0.0f;
    float scaleX = 0.0f;
    float scaleY = 0.0f;
    float confThreshold = 0.0f;  // a probability: the YOLOX heads deliver probabilities
    float padLeft = 0.0f;        // padding of the model input, in model pixels
    float padTop = 0.0f;
};

// Sizes of one YOLOX head: the score map and the pooled confidence map.
struct FeatureMapParams {
    uint32_t featW = 0;
    uint32_t featH = 0;
    uint32_t poolW = 0;
    uint32_t poolH = 0;
};

class FaceNNCommonUtils {
public:
    // Intersection over union in continuous coordinates; 0 when the boxes do not overlap.
    static float GetBboxIOU(const TKFaceBBox& a, const TKFaceBBox& b);

    // Greedy suppression by confidence, then the survivors ordered by area (largest first),
    // at most topK of them: the largest survivors, not the most confident ones. A NaN confidence
    // (or area) ranks below every number, so such a record never suppresses a finite one.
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

    // Decoders of raw head outputs, planar (channel, row, column). Each appends its boxes to the
    // output vector (not cleared first), ends with NMS at IoU 0.5 keeping topK, and returns 0, or 1
    // after logging why. Shapes and outputs are in the model's output order; a shape list or an
    // output list too short for the heads read, a map of size zero, or a tensor whose shape cannot
    // hold what its head reads is refused before anything is read.

    // Three tensors per stride, three strides: a coarse score map gating 4 x 4 blocks of the fine
    // score map, the fine score map and the distance-to-box map.
    static int32_t SCRFDDetectionOut(const std::vector<TensorDimension>& shapes, const TKSCRFDPriorBoxParam& param,
                                     const std::vector<float*>& outputs, uint32_t topK, std::vector<TKFaceBBox>& boxes);
    // Two tensors per stride (scores, boxes), three strides.
    static int32_t SCRFDDetectionOutUNI(const std::vector<TensorDimension>& shapes, const TKSCRFDPriorBoxParam& param,
                                        const std::vector<float*>& outputs, uint32_t topK,
                                        std::vector<TKFaceBBox>& boxes);
    // One stride: scores, boxes and 106 landmark points per anchor, in model-input pixels.
    static int32_t SCRFDDetectionLandmarkOut(const std::vector<TensorDimension>& shapes,
                                             const TKSCRFDPriorBoxParam& param, const std::vector<float*>& outputs,
                                             uint32_t topK, std::vector<TKFacePoints>& sets);
    // Three heads of outputs.size() / 3 tensors each.
    static int32_t YOLOXDetectionOut(const std::vector<TensorDimension>& shapes, const TKYOLOXPriorBoxParam& param,
                                     const std::vector<float*>& outputs, uint32_t topK, std::vector<TKFaceBBox>& boxes);
    // One head: 4 tensors (conf, loc, cls, pool) or 3 (loc, conf, pool); no NMS.
    static int32_t YOLOXSingleHeadDetectionOut(const std::vector<float*>& data, const TKYOLOXPriorBoxParam& param,
                                               const FeatureMapParams& fm, std::vector<TKFaceBBox>& boxes);
};

}  // namespace ovra

#endif
