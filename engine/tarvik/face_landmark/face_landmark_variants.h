// Landmark model variants: each model's input size, normalisation, crop policy and output layout.
// "FaceLandmark" creates TKFaceLandmark71Pose (71 points, head pose and occlusion); the others are
// created by hosts that name them and register their models themselves.
#ifndef TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_LANDMARK_VARIANTS_H
#define TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_LANDMARK_VARIANTS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_landmark/face_landmark.h"

namespace ovra {

// 19 points; output 0 holds 2 x 19 floats per face.
class TKFaceLandmark19 : public TKFaceLandmark {
public:
    int32_t InitPreProcessParams(const std::string& modelName) override;
};

// 145 points with per-point scores (output 1); the box is first brought to a face's aspect.
class TKFaceLandmark145 : public TKFaceLandmark {
public:
    int32_t InitPreProcessParams(const std::string& modelName) override;
    int32_t PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                       std::vector<EngineAippParam>& params) override;
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, FaceDetailResults& results) override;
    virtual int32_t FixFaceBbox(const AIImageInfo& image, TKFaceBBox face, TKFaceBBox& fixedFace);

protected:
    // Points from outputs[pointsIndex], scores from outputs[scoresIndex]; both are checked against
    // the batch before anything is decoded.
    int32_t DecodeWithScores(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                             const std::vector<float*>& outputs, size_t pointsIndex, size_t scoresIndex,
                             FaceDetailResults& results);
    // The 145-point decoding followed by the face/non-face decision from outputs[confIndex].
    int32_t DecodeAndClassify(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                              const std::vector<float*>& outputs, size_t pointsIndex, size_t scoresIndex,
                              size_t confIndex, float threshold, bool logConf, FaceDetailResults& results);
};

// Output 2 holds one face confidence per face; isFace is set when it exceeds the threshold.
class TKFaceLandmark145Classification : public TKFaceLandmark145 {
public:
    explicit TKFaceLandmark145Classification(float classificationThreshold)
        : classificationThreshold_(classificationThreshold) {}
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, FaceDetailResults& results) override;

protected:
    float classificationThreshold_;
};

// The same outputs in another order: scores, confidence, points.
class TKFaceLandmark145ClassificationUNI : public TKFaceLandmark145 {
public:
    explicit TKFaceLandmark145ClassificationUNI(float classificationThreshold)
        : classificationThreshold_(classificationThreshold) {}
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, FaceDetailResults& results) override;

protected:
    float classificationThreshold_;
};

// The registered engine: 71 points (output 0), pose in radians (output 1, 3 per face) and four
// occlusion scores (output 2) from the luminance of a 128 x 128 crop.
class TKFaceLandmark71Pose : public TKFaceLandmark145 {
public:
    TKFaceLandmark71Pose();
    int32_t InitPreProcessParams(const std::string& modelName) override;
    int32_t SetAippParams(const AIImageInfo& image, const TKFaceBBox& face, const std::vector<float>& faceExtRatios,
                          EngineAippParam& param) override;
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, FaceDetailResults& results) override;
    int32_t FixFaceBbox(const AIImageInfo& image, TKFaceBBox face, TKFaceBBox& fixedFace) override;

    // Extends a box cut by a frame border toward that border, keeping a face's shape; ext comes in
    // as a copy of face and keeps it when either box is empty or inverted.
    void DynamicExtendFaceBox(const AIImageInfo& image, TKFaceBBox& ext, const TKFaceBBox& face);
    int32_t ParsePose(const AIImageInfo& image, const std::vector<EngineAippParam>& params, std::vector<float*> outputs,
                      std::vector<TKFaceEulerAngle>& angles);
    int32_t ParseOcclusion(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                           std::vector<float*> outputs, FaceDetailResults& results);

protected:
    uint32_t outputNum_ = 3;
};

std::shared_ptr<TKFaceLandmark> CreateTKFaceLandmark71Pose();

}  // namespace ovra

#endif
