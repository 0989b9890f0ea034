// Attribute service: age, gender, race, expression and eye scores of every face of a frame, from a
// model run on a crop around each face (batched up to the model's batch size).
#ifndef TARVIK_ENGINE_TARVIK_FACE_ATTRIBUTE_FACE_ATTRIBUTE_H
#define TARVIK_ENGINE_TARVIK_FACE_ATTRIBUTE_FACE_ATTRIBUTE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/model_service/model_service.h"

namespace ovra {

class TKFaceAttribute {
public:
    TKFaceAttribute() = default;
    virtual ~TKFaceAttribute() = default;

    virtual int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options);
    // One degree per face (the orientation of that face's content); attrs gets one record per face.
    // A face that cannot be run (its box unusable, its crop without a pixel of the frame or refused
    // by the pre-processing service) is refused alone and gets a record whose every score is NaN,
    // which no decoded record holds (a non-finite network score is read as 0).
    virtual int32_t Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                            const std::vector<TKDegree>& faceDegrees, std::vector<TKFaceAttr>& attrs);
    virtual int32_t Deinit();
    virtual int32_t InitPreProcessParams(const std::string& modelName);
    virtual int32_t PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                               const std::vector<TKDegree>& faceDegrees, std::vector<EngineAippParam>& params);
    virtual int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                std::vector<float*> outputs, std::vector<TKFaceAttr>& attrs);
    virtual void GetAgeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);
    virtual void GetGenderResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);
    virtual void GetRaceResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);
    virtual void GetExpressionResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);
    virtual void GetEyeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);

protected:
    // One record per face: the stretched crop without padding, or the square crop with padding
    // (turned by each face's own degree); 1 for an empty batch or a face that cannot be cropped.
    int32_t AppendFaceParams(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                             const std::vector<TKDegree>& faceDegrees, bool square,
                             std::vector<EngineAippParam>& params) const;
    // Whether every output the decoders read exists and holds the values of faceCount faces.
    bool OutputsHoldFaces(const std::vector<float*>& outputs, size_t faceCount) const;

    std::shared_ptr<AippService> aippService_;
    std::shared_ptr<ModelService> modelService_;
    Options options_;
    uint16_t ageNum_ = 1;
    uint16_t genderNum_ = 2;
    uint16_t raceNum_ = 3;
    uint16_t expressionNum_ = 4;
    uint16_t eyeNum_ = 2;
    uint16_t ageIndex_ = 0;
    uint16_t genderIndex_ = 1;
    uint16_t raceIndex_ = 2;
    uint16_t expressionIndex_ = 3;
    uint16_t eyeIndex_ = 4;
    uint32_t maxBatchSize_ = 0;
    uint32_t inputWidth_ = 0;
    uint32_t inputHeight_ = 0;
    uint16_t meanValues_[4] = {};
    uint16_t varValues_[4] = {};  // half precision
    float extRatioLeft_ = 0.0f;
    float extRatioRight_ = 0.0f;
    float extRatioTop_ = 0.0f;
    float extRatioBottom_ = 0.0f;

private:
    // The packed model input of a batch, reused from call to call.
    std::shared_ptr<IAITensor> batchInput_;
};

// The registered variant: a square crop with padding, age as a class out of five.
class TKFaceAttribute16 : public TKFaceAttribute {
public:
    TKFaceAttribute16();

    int32_t InitPreProcessParams(const std::string& modelName) override;
    int32_t PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                       const std::vector<TKDegree>& faceDegrees, std::vector<EngineAippParam>& params) override;
    void GetAgeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) override;
    void GetGenderResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) override;
    void GetRaceResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) override;
    void GetExpressionResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) override;

protected:
    std::vector<float> ageValues_;  // age in years of each age class
};

std::shared_ptr<TKFaceAttribute> CreateTKFaceAttribute16();

}  // namespace ovra

#endif
