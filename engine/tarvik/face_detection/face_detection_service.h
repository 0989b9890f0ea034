// Whole-frame face detectors: the pipeline base (pre-processing, one model run, model-specific
// decoding, joint-face pruning), the detection-table detectors 416 and 640, and the letterbox SCRFD
// detectors with three or two output tensors per stride.
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_FACE_DETECTION_SERVICE_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_FACE_DETECTION_SERVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/model_service/model_service.h"

namespace ovra {

class DetectionBase {
public:
    DetectionBase() = default;
    virtual ~DetectionBase() = default;

    virtual int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options);
    // Appends the frame's boxes to results (never cleared); config selects heads where a model has several.
    virtual int32_t Process(const AIImageInfo& image, DetectionResults& results, DetectionConfig config);
    virtual int32_t Deinit();
    virtual int32_t InitPreProcessParams(const std::string& modelName) = 0;
    virtual int32_t PreProcess(const AIImageInfo& image, std::vector<EngineAippParam>& params,
                               std::vector<std::shared_ptr<IAITensor>>& inputs);
    // The whole frame resized to the model input: no crop, no padding, no rotation.
    virtual int32_t SetAippParams(const AIImageInfo& image, const TensorDimension& dim, EngineAippParam& param);
    virtual int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                std::vector<float*> outputs, DetectionResults& results, DetectionConfig config) = 0;
    // Erases boxes mostly covered by other boxes (such as a false box spanning two neighbouring faces).
    virtual void PruneJointFace(std::vector<TKFaceBBox>& boxes);
    // The fraction of box a covered by box b.
    virtual float IouSelf(const TKFaceBBox& a, const TKFaceBBox& b);

    void SetFaceBboxesID(std::vector<TKFaceBBox>& boxes);

protected:
    uint16_t meanValues_[4] = {};
    uint16_t varValues_[4] = {};  // half precision
    int32_t maxFaceNum_ = 0;
    int32_t recordSize_ = 0;
    std::vector<std::shared_ptr<AippService>> aippServices_;  // one per model input
    std::shared_ptr<ModelService> modelService_;
    Options options_;
    float confThreshold_ = 0.0f;
};

// A model ending in a detection-output stage: a table of maxFaceNum_ records of recordSize_ floats
// (confidence at 2, left, top, right, bottom fractions at 3 to 6); one confidence threshold.
class TKFaceDetection416 : public DetectionBase {
public:
    int32_t InitPreProcessParams(const std::string& modelName) override;
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, DetectionResults& results, DetectionConfig config) override;
};

// The same table with one confidence threshold per face-size class.
class TKFaceDetection640 : public DetectionBase {
public:
    int32_t InitPreProcessParams(const std::string& modelName) override;
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, DetectionResults& results, DetectionConfig config) override;
    // Size class of a face: 0, 1, 2 below each of sizeThresholds_, 3 above them all.
    void ConfirmFaceConfThresIndex(float size, uint16_t& index);

protected:
    float sizeThresholds_[3] = {};
    std::vector<float> highConfThresholds_;
    std::vector<float> lowConfThresholds_;
};

// Letterbox SCRFD detector: the frame keeps its aspect ratio and is padded at the right and bottom;
// three output tensors per stride.
class TKFaceSCRFDDetection : public TKFaceDetection640 {
public:
    int32_t InitPreProcessParams(const std::string& modelName) override;
    int32_t SetAippParams(const AIImageInfo& image, const TensorDimension& dim, EngineAippParam& param) override;
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, DetectionResults& results, DetectionConfig config) override;
    // The letterbox size of the frame inside the model input.
    virtual int32_t ComputeResizeShape(const AIImageInfo& image, const TensorDimension& dim, uint32_t& resizeHeight,
                                       uint32_t& resizeWidth);
    virtual int32_t DetectionOut(const std::vector<TensorDimension>& shapes, const TKSCRFDPriorBoxParam& param,
                                 const std::vector<float*>& outputs, std::vector<TKFaceBBox>& boxes);

protected:
    // Erases the boxes at or below the class threshold of their size and the inverted ones, logging
    // each (brief: information level with two decimals, else a warning).
    void EraseLowFaces(std::vector<TKFaceBBox>& boxes, bool brief);
};

// The SCRFD detector for models with two output tensors per stride (scores, boxes).
class TKFaceSCRFDDetectionUNI : public TKFaceSCRFDDetection {
public:
    int32_t DetectionOut(const std::vector<TensorDimension>& shapes, const TKSCRFDPriorBoxParam& param,
                         const std::vector<float*>& outputs, std::vector<TKFaceBBox>& boxes) override;
};

}  // namespace ovra

#endif
