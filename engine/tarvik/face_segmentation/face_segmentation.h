// Segmentation service: a small two-valued mask per face (which cells of the face crop belong to the
// segmented class), in the orientation of the frame.
#ifndef TARVIK_ENGINE_TARVIK_FACE_SEGMENTATION_FACE_SEGMENTATION_H
#define TARVIK_ENGINE_TARVIK_FACE_SEGMENTATION_FACE_SEGMENTATION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/model_service/model_service.h"

namespace ovra {

class TKFaceSegmentation {
public:
    TKFaceSegmentation() = default;
    virtual ~TKFaceSegmentation() = default;

    virtual int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options);
    // masks gets one record per face, in face order.
    virtual int32_t Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                            std::vector<TKFaceMask>& masks);
    virtual int32_t Deinit();
    virtual int32_t InitPreProcessParams(const std::string& modelName) = 0;
    virtual int32_t PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                               std::vector<EngineAippParam>& params);
    virtual int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                std::vector<float*> outputs, std::vector<TKFaceMask>& masks) = 0;

protected:
    std::shared_ptr<AippService> aippService_;
    std::shared_ptr<ModelService> modelService_;
    Options options_;
    float maskThreshold_ = 0.0f;
    uint32_t inputWidth_ = 0;
    uint32_t inputHeight_ = 0;
    uint16_t meanValues_[4] = {};
    uint16_t varValues_[4] = {};  // half precision
    float extRatioLeft_ = 0.0f;
    float extRatioRight_ = 0.0f;
    float extRatioTop_ = 0.0f;
    float extRatioBottom_ = 0.0f;
    int32_t maskSize_ = 0;
    // Faces one model run takes: the batch of the model's input (1 for the registered model).
    uint32_t maxBatchSize_ = 0;

private:
    // The packed model input of a batch, reused from call to call.
    std::shared_ptr<IAITensor> batchInput_;
};

// The registered variant: a 16 x 16 mask from a 256 x 256 stretched crop.
class TKFaceSegmentation16 : public TKFaceSegmentation {
public:
    TKFaceSegmentation16();

    int32_t InitPreProcessParams(const std::string& modelName) override;
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, std::vector<TKFaceMask>& masks) override;
};

std::shared_ptr<TKFaceSegmentation> CreateTKFaceSegmentation16();

}  // namespace ovra

#endif
