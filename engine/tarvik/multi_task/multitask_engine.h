// The detector behind "Detection": one network run yields face boxes (a YOLOX face head decoded
// here) and boxes of seven object categories (a YOLOX object head handed to the object
// post-processor). A per-call DetectionConfig selects the heads decoded.
#ifndef TARVIK_ENGINE_TARVIK_MULTI_TASK_MULTITASK_ENGINE_H
#define TARVIK_ENGINE_TARVIK_MULTI_TASK_MULTITASK_ENGINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/detection/object_detection/yolox_post_processor.h"
#include "engine/tarvik/face_detection/face_detection_service.h"

namespace ovra {

class MultitaskEngine : public TKFaceSCRFDDetection {
public:
    int32_t Deinit() override;
    int32_t InitPreProcessParams(const std::string& modelName) override;
    // Input 0 from the frame's imageTensor; a second model input from its imageTensorPlus.
    int32_t PreProcess(const AIImageInfo& image, std::vector<EngineAippParam>& params,
                       std::vector<std::shared_ptr<IAITensor>>& inputs) override;
    int32_t SetAippParams(const AIImageInfo& image, const TensorDimension& dim, EngineAippParam& param) override;
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, DetectionResults& results, DetectionConfig config) override;

    // Face boxes in frame pixels, appended to results.faceBboxes.
    int32_t FaceDetectionPostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                     std::vector<float*> outputs, DetectionResults& results);
    // Object boxes as fractions of the frame, appended to results.objectBoxes.
    int32_t ObjectDetectionPostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                       std::vector<float*> outputs, DetectionResults& results);
    void CreateObjectDetectionContext(AIContext& context, const AIImageInfo& image,
                                      const std::vector<EngineAippParam>& params);

protected:
    std::shared_ptr<YoloXPostProcessor> objectPostProcessor_;
    std::vector<std::shared_ptr<IAITensor>> objectInputTensors_;
    std::vector<std::shared_ptr<IAITensor>> objectOutputTensors_;
    uint32_t faceOutputBegin_ = 0;
    uint32_t faceOutputEnd_ = 0;
    uint32_t categoryNum_ = 0;

private:
    int32_t StartObjectPostProcessor();
    // Whether the registered outputs hold the two heads' maps as the decoders read them.
    bool CheckOutputs(const std::vector<float*>& outputs, uint32_t first, uint32_t classChannels) const;
};

std::shared_ptr<DetectionBase> CreateMultitaskEngine();

}  // namespace ovra

#endif
