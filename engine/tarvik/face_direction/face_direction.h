// Face direction: which of the four rotations a face's content has (0, 90, 180 or 270 degrees, as
// the frame's degree is given), from a four-class model on a crop of each face box
// (TKFaceDirection112) or, without a model, from the directions of five point pairs of a 71-point
// landmark set (TKFaceDirectionFromLandmark71, the engine "FaceDirection" creates).
#ifndef TARVIK_ENGINE_TARVIK_FACE_DIRECTION_FACE_DIRECTION_H
#define TARVIK_ENGINE_TARVIK_FACE_DIRECTION_FACE_DIRECTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/model_service/model_service.h"

namespace ovra {

class TKFaceDirection {
public:
    TKFaceDirection() = default;
    virtual ~TKFaceDirection() = default;

    virtual int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options);
    // Appends one degree per box (pass an empty vector). Boxes are run in groups of the model's batch.
    virtual int32_t Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& boxes,
                            std::vector<TKDegree>& degrees);
    // Replaces degrees with one degree per landmark set.
    virtual int32_t Process(const std::vector<TKFacePoints>& points, std::vector<TKDegree>& degrees);
    virtual int32_t Deinit();
    virtual int32_t InitPreProcessParams(const std::string& modelName) = 0;
    virtual int32_t PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& boxes,
                               std::vector<EngineAippParam>& params);
    virtual int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                std::vector<float*> outputs, std::vector<TKDegree>& degrees);

protected:
    std::shared_ptr<AippService> aippService_;
    std::shared_ptr<ModelService> modelService_;
    Options options_;
    float classThreshold_ = 0.0f;
    uint32_t inputWidth_ = 0;
    uint32_t inputHeight_ = 0;
    uint16_t meanValues_[4] = {};
    uint16_t varValues_[4] = {};  // half precision
    float extRatioLeft_ = 0.0f;
    float extRatioRight_ = 0.0f;
    float extRatioTop_ = 0.0f;
    float extRatioBottom_ = 0.0f;
    // Boxes per model run (the registered input batch; 1 when the shape gives none).
    uint32_t maxBatchSize_ = 1;

private:
    int32_t RunBatch(const AIImageInfo& image, const std::vector<TKFaceBBox>& boxes, std::vector<TKDegree>& degrees);

    // The packed model input of a batch, reused from call to call.
    std::shared_ptr<IAITensor> batchInput_;
};

// Four-class model on a 112 x 112 crop (the size comes from the registered input shape).
class TKFaceDirection112 : public TKFaceDirection {
public:
    int32_t InitPreProcessParams(const std::string& modelName) override;
};

// Votes over the directions of five point pairs of a 71-point landmark set; needs no model.
class TKFaceDirectionFromLandmark71 : public TKFaceDirection112 {
public:
    TKFaceDirectionFromLandmark71();
    int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options) override;
    int32_t Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& boxes,
                    std::vector<TKDegree>& degrees) override;
    int32_t Process(const std::vector<TKFacePoints>& points, std::vector<TKDegree>& degrees) override;

private:
    std::vector<std::vector<uint32_t>> pointPairs_;
};

std::shared_ptr<TKFaceDirection> CreateTKFaceDirectionFromLandmark71();

}  // namespace ovra

#endif
