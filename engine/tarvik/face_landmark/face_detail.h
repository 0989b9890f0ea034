// Face detail services: one multi-head model per face filling landmarks, head pose and attributes
// at once (TKFaceDetail, one face per run) and also occlusion and a two-class face mask
// (TKFaceDetail2, any batch). Hosts construct them directly and register their models themselves.
#ifndef TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_DETAIL_H
#define TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_DETAIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tarvik/face_landmark/face_landmark_variants.h"

namespace ovra {

class TKFaceDetail : public TKFaceLandmark145 {
public:
    // The model's per-channel means and half-precision factors (no operation of the class sets them).
    TKFaceDetail(const uint16_t (&meanValues)[4], const uint16_t (&varValues)[4]);

    int32_t InitPreProcessParams(const std::string& modelName) override;
    int32_t PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                       std::vector<EngineAippParam>& params) override;
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, FaceDetailResults& results) override;
    int32_t FixFaceBbox(const AIImageInfo& image, TKFaceBBox face, TKFaceBBox& fixedFace) override;

    // outputs: the landmark output alone; its values are model-input pixels times 127 / 255.
    int32_t ParseLandmark(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                          std::vector<float*> outputs, FaceDetailResults& results);
    // outputs: gender, race, expression and age outputs, in this order.
    int32_t ParseAttr(const AIImageInfo& image, const std::vector<EngineAippParam>& params, std::vector<float*> outputs,
                      FaceDetailResults& results);
    // outputs: the angle output alone (yaw, pitch, roll in radians); the roll is corrected for the
    // crop's quarter turn.
    int32_t ParseFaceAngle(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                           std::vector<float*> outputs, FaceDetailResults& results);
};

class TKFaceDetail2 : public TKFaceLandmark71Pose {
public:
    // ageValues: the age in years of each of the five age classes; maskSize: the side of the square
    // mask in cells, at most 64 (the mask holds 4096 cells). Neither is set by another operation.
    TKFaceDetail2(std::vector<float> ageValues, int32_t maskSize);

    int32_t InitPreProcessParams(const std::string& modelName) override;
    int32_t SetAippParams(const AIImageInfo& image, const TKFaceBBox& face, const std::vector<float>& faceExtRatios,
                          EngineAippParam& param) override;
    int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                        std::vector<float*> outputs, FaceDetailResults& results) override;

    // Landmarks in model-input pixels (output 0).
    int32_t ParseLandmark(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                          std::vector<float*> outputs, FaceDetailResults& results);
    int32_t ParseAttr(const AIImageInfo& image, const std::vector<EngineAippParam>& params, std::vector<float*> outputs,
                      FaceDetailResults& results);
    void GetAgeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);
    void GetGenderResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);
    void GetRaceResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);
    void GetExpressionResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);
    void GetEyeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr);
    // Two planes of maskSize_ x maskSize_ per face: a cell is 0 where plane 0 is above plane 1.
    int32_t ParseMask(const AIImageInfo& image, const std::vector<EngineAippParam>& params, std::vector<float*> outputs,
                      FaceDetailResults& results);

protected:
    uint16_t ageNum_ = 0;
    uint16_t genderNum_ = 0;
    uint16_t raceNum_ = 0;
    uint16_t expressionNum_ = 0;
    uint16_t eyeNum_ = 0;
    uint16_t ageIndex_ = 0;
    uint16_t genderIndex_ = 0;
    uint16_t raceIndex_ = 0;
    uint16_t expressionIndex_ = 0;
    uint16_t eyeIndex_ = 0;
    std::vector<float> ageValues_;
    uint16_t maskIndex_ = 0;
    int32_t maskSize_ = 0;

private:
    // Whether all nine outputs hold the values of faceCount faces.
    bool OutputsHoldFaces(const std::vector<float*>& outputs, size_t faceCount) const;
};

}  // namespace ovra

#endif
