// Landmark service: the per-face pipeline shared by every landmark engine. Faces are grouped into
// batches of the model's batch size; each face box becomes a square crop (padded where it leaves the
// frame, turned upright for the frame's orientation), the model runs, and its points are mapped
// back into frame pixels. Variants set the model constants and may replace the box preparation and
// the decoding.
#ifndef TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_LANDMARK_H
#define TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_LANDMARK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/model_service/model_service.h"

namespace ovra {

class TKFaceLandmark {
public:
    TKFaceLandmark() = default;
    virtual ~TKFaceLandmark() = default;

    virtual int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options);
    // Appends one record per face, in input order, to the vectors the engine fills. A face whose box
    // is unusable (empty, inverted, not finite, or without any part inside the frame) is refused
    // with a log line and gets an empty record (pointNum 0) so the records stay aligned with faces.
    virtual int32_t Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces, FaceDetailResults& results);
    virtual int32_t Deinit();
    virtual int32_t InitPreProcessParams(const std::string& modelName) = 0;
    // faceExtRatios: left, top, right, bottom.
    virtual int32_t SetAippParams(const AIImageInfo& image, const TKFaceBBox& face,
                                  const std::vector<float>& faceExtRatios, EngineAippParam& param);
    virtual int32_t FixExtRatioByFaceBbox(const std::vector<float>& faceBboxRatios, std::vector<float>& faceExtRatios);
    virtual int32_t PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                               std::vector<EngineAippParam>& params);
    virtual int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                std::vector<float*> outputs, FaceDetailResults& results);

protected:
    // Sets the point count, then the model input size and batch from the registered input shape of
    // modelName, the means, one variance factor for every channel and the four extension ratios.
    int32_t SetModelConstants(const std::string& modelName, uint32_t landmarkNum, const uint16_t (&means)[4],
                              uint16_t var, float extLeft, float extRight, float extTop, float extBottom);
    // Whether output index exists, is not null and, for an engine with a model, holds at least
    // count floats by its registered shape.
    bool OutputHolds(const std::vector<float*>& outputs, size_t index, uint64_t count) const;
    // Frame position of model point (u, v) (fractions of the model input) of a face prepared with
    // param, undoing crop, resize, padding and the quarter turn. false for a rotateParam above 3.
    bool MapModelPoint(const EngineAippParam& param, float u, float v, float& x, float& y) const;
    // Decodes output 0 (2 x landmarkNum_ floats per face) into one record per param, clamped to
    // the frame; a face whose coordinates are not all finite gets no points. false after logging
    // "the rotateParam is error" for a record with another turn (earlier records stay appended).
    bool DecodePoints(const AIImageInfo& image, const std::vector<EngineAippParam>& params, const float* points,
                      std::vector<TKFacePoints>& facePoints) const;

    std::shared_ptr<AippService> aippService_;
    std::shared_ptr<ModelService> modelService_;
    Options options_;
    uint32_t landmarkNum_ = 0;
    uint32_t maxBatchSize_ = 0;
    uint32_t inputWidth_ = 0;
    uint32_t inputHeight_ = 0;
    uint16_t meanValues_[4] = {};
    uint16_t varValues_[4] = {};  // half precision
    float extRatioLeft_ = 0.0f;
    float extRatioRight_ = 0.0f;
    float extRatioTop_ = 0.0f;
    float extRatioBottom_ = 0.0f;

    // Result kinds an engine fills besides the points; a refused face gets an empty record of each
    // (attributes: every score NaN), so that every vector stays aligned with the faces.
    static constexpr uint32_t kResultAngles = 1u << 0;
    static constexpr uint32_t kResultOcclusions = 1u << 1;
    static constexpr uint32_t kResultAttrs = 1u << 2;
    static constexpr uint32_t kResultMasks = 1u << 3;
    uint32_t resultKinds_ = 0;

private:
    // The packed model input of a batch, reused from call to call.
    std::shared_ptr<IAITensor> batchInput_;
};

}  // namespace ovra

#endif
