// Face classification: a face/non-face score of a whole image (typically a face crop), from a
// two-class model whose second output value is the face confidence.
#ifndef TARVIK_ENGINE_TARVIK_FACE_CLASSIFICATION_FACE_CLASSIFICATION_H
#define TARVIK_ENGINE_TARVIK_FACE_CLASSIFICATION_FACE_CLASSIFICATION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/model_service/model_service.h"

namespace ovra {

class TKFaceClassification {
public:
    TKFaceClassification() = default;
    virtual ~TKFaceClassification() = default;

    virtual int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options);
    // conf receives the face confidence of the image.
    virtual int32_t Process(const AIImageInfo& image, float& conf);
    virtual int32_t Deinit();
    virtual int32_t InitPreProcessParams(const std::string& modelName) = 0;
    virtual int32_t PreProcess(const AIImageInfo& image, std::vector<EngineAippParam>& params);
    virtual int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                std::vector<float*> outputs, float& conf);

protected:
    std::shared_ptr<AippService> aippService_;
    std::shared_ptr<ModelService> modelService_;
    Options options_;
    uint32_t inputWidth_ = 0;
    uint32_t inputHeight_ = 0;
    uint16_t meanValues_[4] = {};
    uint16_t varValues_[4] = {};  // half precision
};

// The registered classifier: the whole image scaled to the 224 x 224 model input.
class TKFaceClassification224 : public TKFaceClassification {
public:
    int32_t InitPreProcessParams(const std::string& modelName) override;
};

std::shared_ptr<TKFaceClassification> CreateTKFaceClassification224();

}  // namespace ovra

#endif
