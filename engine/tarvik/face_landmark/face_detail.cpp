#include "engine/tarvik/face_landmark/face_detail.h"

#include <cmath>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/face_attribute/face_attr_scores_internal.h"
#include "engine/tarvik/model_engine/per_face_run_internal.h"

namespace ovra {

namespace {

constexpr uint32_t kDetailPoints = 71;
constexpr uint32_t kDetailInputSide = 128;
constexpr float kPi = 3.1415927f;
// The single-face model gives its points in model pixels times 127 / 255 (the float value of it).
constexpr double kPointScale = 0.4980392158031464;
const std::vector<float> kDetailAges = {6.0f, 24.0f, 42.0f, 58.0f, 75.0f};

}  // namespace

TKFaceDetail::TKFaceDetail(const uint16_t (&meanValues)[4], const uint16_t (&varValues)[4]) {
    for (size_t k = 0; k < 4; ++k) {
        meanValues_[k] = meanValues[k];
        varValues_[k] = varValues[k];
    }
    resultKinds_ = kResultAngles | kResultAttrs;
}

int32_t TKFaceDetail::InitPreProcessParams(const std::string& modelName) {
    landmarkNum_ = kDetailPoints;
    uint32_t registeredWidth = 0;
    uint32_t registeredHeight = 0;
    if (ReadModelInput(modelName, registeredWidth, registeredHeight, maxBatchSize_) != 0) {
        return 1;
    }
    // The model takes 128 x 128 whatever its registered input says.
    inputWidth_ = kDetailInputSide;
    inputHeight_ = kDetailInputSide;
    // Its angle and attribute heads describe one face per run.
    if (maxBatchSize_ != 1) {
        TK_LOGE("the detail model takes one face per run, its batch is %u!", maxBatchSize_);
        return 1;
    }
    extRatioLeft_ = 0.1f;
    extRatioRight_ = 0.1f;
    extRatioTop_ = 0.1f;
    extRatioBottom_ = 0.1f;
    return 0;
}

int32_t TKFaceDetail::PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                                 std::vector<EngineAippParam>& params) {
    (void)TKFaceLandmark145::PreProcess(image, faces, params);
    for (EngineAippParam& param : params) {
        param.imageFormat = TK_IMAGE_RGB888;
    }
    return 0;
}

int32_t TKFaceDetail::FixFaceBbox(const AIImageInfo& /*image*/, TKFaceBBox /*face*/, TKFaceBBox& /*fixedFace*/) {
    return 0;
}

int32_t TKFaceDetail::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                  std::vector<float*> outputs, FaceDetailResults& results) {
    if (outputs.size() != 9) {
        TK_LOGE("outputs.size() != 9");
        return 1;
    }
    if (params.size() != 1) {
        TK_LOGE("the detail model takes one face per run, %zu were given!", params.size());
        return 1;
    }
    if (!OutputHolds(outputs, 0, 3) || !OutputHolds(outputs, 4, 2) || !OutputHolds(outputs, 5, 4) ||
        !OutputHolds(outputs, 6, 2) || !OutputHolds(outputs, 7, 5) || !OutputHolds(outputs, 8, 2 * kDetailPoints)) {
        TK_LOGE("outputs do not hold the values of one face!");
        return 1;
    }
    if (ParseLandmark(image, params, {outputs[8]}, results) != 0) {
        TK_LOGE("parse face landmark failed");
        return 1;
    }
    (void)ParseFaceAngle(image, params, {outputs[0]}, results);
    (void)ParseAttr(image, params, {outputs[4], outputs[5], outputs[6], outputs[7]}, results);
    return 0;
}

int32_t TKFaceDetail::ParseLandmark(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                    std::vector<float*> outputs, FaceDetailResults& results) {
    if (outputs.empty() || outputs[0] == nullptr) {
        TK_LOGE("outputs size() is 0 or outputs[0] is nullptr");
        return 1;
    }
    // To fractions of the model input, then through crop, resize, padding and the quarter turn.
    const size_t values = 2 * static_cast<size_t>(landmarkNum_) * params.size();
    std::vector<float> fractions(values);
    for (size_t k = 0; k < values; ++k) {
        const double side = k % 2 == 0 ? inputWidth_ : inputHeight_;
        fractions[k] = static_cast<float>(static_cast<double>(outputs[0][k]) / kPointScale / side);
    }
    return DecodePoints(image, params, fractions.data(), results.facePoints) ? 0 : 1;
}

int32_t TKFaceDetail::ParseFaceAngle(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& params,
                                     std::vector<float*> outputs, FaceDetailResults& results) {
    if (outputs.empty() || outputs[0] == nullptr) {
        TK_LOGE("outputs size() is 0 or outputs[0] is nullptr");
        return 1;
    }
    const float* a = outputs[0];
    TKFaceEulerAngle angle;
    // A finite output near the float range overflows in the conversion to degrees: it is refused
    // as a non-finite one is.
    const float yaw = a[0] / kPi * 180.0f;
    const float pitch = a[1] / kPi * 180.0f;
    const float rollDegrees = a[2] / kPi * 180.0f;
    if (!std::isfinite(yaw) || !std::isfinite(pitch) || !std::isfinite(rollDegrees)) {
        TK_LOGE("angle output is not finite");
        results.faceAngles.push_back(angle);
        return 1;
    }
    const double quarter = params.empty() ? 0.0 : params[0].rotate.rotateParam;
    angle.yaw = yaw;
    angle.pitch = pitch;
    // Whole degrees, corrected for the turn of the crop, into (-180, 180].
    const double r = std::fmod(std::trunc(static_cast<double>(rollDegrees)) - 90.0 * quarter + 360.0, 360.0);
    double roll = r > 180.0 ? r - 360.0 : r;
    if (roll < -180.0) {
        roll += 360.0;
    }
    angle.roll = static_cast<float>(roll);
    results.faceAngles.push_back(angle);
    return 0;
}

int32_t TKFaceDetail::ParseAttr(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& /*params*/,
                                std::vector<float*> outputs, FaceDetailResults& results) {
    if (outputs.size() < 4 || outputs[0] == nullptr || outputs[1] == nullptr || outputs[2] == nullptr ||
        outputs[3] == nullptr) {
        TK_LOGE("outputs size() is %zu or an attribute output is nullptr", outputs.size());
        return 1;
    }
    const float* gender = outputs[0];
    const float* race = outputs[1];
    TKFaceAttr attr;
    ReadAgeClass(outputs[3], 5, kDetailAges, attr.age);
    ReadScores(gender, {&attr.gender[1], &attr.gender[0]});
    float race1 = 0.0f;
    float race3 = 0.0f;
    ReadScores(race, {&attr.race[1], &race1, &attr.race[0], &race3});
    // The larger of two scores, the first on a tie (a non-finite one counts as missing).
    attr.race[2] = std::isfinite(race[1]) && (!std::isfinite(race[3]) || race1 >= race3) ? race1 : race3;
    ReadScores(outputs[2] + 1, {&attr.expression[2]});
    results.faceAttrs.push_back(attr);
    return 0;
}

TKFaceDetail2::TKFaceDetail2(std::vector<float> ageValues, int32_t maskSize)
    : ageValues_(std::move(ageValues)), maskSize_(maskSize) {
    resultKinds_ = kResultAngles | kResultOcclusions | kResultAttrs | kResultMasks;
}

int32_t TKFaceDetail2::InitPreProcessParams(const std::string& modelName) {
    // Without the registered input there is no crop to make: the failure is passed on.
    if (TKFaceLandmark71Pose::InitPreProcessParams(modelName) != 0) {
        return 1;
    }
    outputNum_ = 9;
    ageNum_ = 5;
    genderNum_ = 2;
    raceNum_ = 3;
    expressionNum_ = 4;
    eyeNum_ = 2;
    ageIndex_ = 3;
    genderIndex_ = 4;
    raceIndex_ = 5;
    expressionIndex_ = 6;
    eyeIndex_ = 7;
    maskIndex_ = 8;
    if (maskSize_ < 0 || maskSize_ > TK_FACE_MASK_MAX_SIDE) {
        TK_LOGE("maskSize_ %d is out of range!", maskSize_);
        return 1;
    }
    if (ageValues_.size() < ageNum_) {
        TK_LOGE("ageValues_ holds %zu ages for %u classes!", ageValues_.size(), static_cast<uint32_t>(ageNum_));
        return 1;
    }
    return 0;
}

int32_t TKFaceDetail2::SetAippParams(const AIImageInfo& image, const TKFaceBBox& face,
                                     const std::vector<float>& faceExtRatios, EngineAippParam& param) {
    const int32_t ret = TKFaceLandmark::SetAippParams(image, face, faceExtRatios, param);
    param.imageFormat = TK_IMAGE_BGR888;
    return ret;
}

bool TKFaceDetail2::OutputsHoldFaces(const std::vector<float*>& outputs, size_t faceCount) const {
    if (outputs.size() != outputNum_) {
        TK_LOGE("outputs size() is %zu, the model gives %u!", outputs.size(), outputNum_);
        return false;
    }
    const uint64_t cells = static_cast<uint64_t>(maskSize_) * static_cast<uint64_t>(maskSize_);
    const uint64_t perFace[9] = {2 * static_cast<uint64_t>(landmarkNum_),
                                 3,
                                 4,
                                 ageNum_,
                                 genderNum_,
                                 raceNum_,
                                 expressionNum_,
                                 eyeNum_,
                                 2 * cells};
    for (size_t k = 0; k < 9; ++k) {
        if (!OutputHolds(outputs, k, perFace[k] * faceCount)) {
            TK_LOGE("output %zu does not hold the values of %zu faces!", k, faceCount);
            return false;
        }
    }
    return true;
}

int32_t TKFaceDetail2::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                   std::vector<float*> outputs, FaceDetailResults& results) {
    // Every output is checked against the batch before anything is decoded.
    if (!OutputsHoldFaces(outputs, params.size()) || ParseLandmark(image, params, outputs, results) != 0) {
        TK_LOGE("parse landmark result failed!");
        return 1;
    }
    if (ParsePose(image, params, outputs, results.faceAngles) != 0) {
        TK_LOGE("parse pose result failed!");
        return 1;
    }
    if (ParseOcclusion(image, params, outputs, results) != 0) {
        TK_LOGE("parse occlusion result failed!");
        return 1;
    }
    (void)ParseAttr(image, params, outputs, results);
    const int32_t ret = ParseMask(image, params, outputs, results);
    if (ret != 0) {
        TK_LOGE("parse face attr failed");
        return ret;
    }
    return 0;
}

int32_t TKFaceDetail2::ParseLandmark(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                     std::vector<float*> outputs, FaceDetailResults& results) {
    if (outputs.empty() || outputs[0] == nullptr) {
        TK_LOGE("outputs is empty or outputs[0] is nullptr");
        return 1;
    }
    // Model pixels to fractions of the input, then back through crop, resize, padding and the
    // quarter turn (a turned crop would otherwise put every point in the wrong place).
    const size_t values = 2 * static_cast<size_t>(landmarkNum_) * params.size();
    std::vector<float> fractions(values);
    for (size_t k = 0; k < values; ++k) {
        fractions[k] = outputs[0][k] / static_cast<float>(k % 2 == 0 ? inputWidth_ : inputHeight_);
    }
    return DecodePoints(image, params, fractions.data(), results.facePoints) ? 0 : 1;
}

int32_t TKFaceDetail2::ParseAttr(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& params,
                                 std::vector<float*> outputs, FaceDetailResults& results) {
    for (size_t i = 0; i < params.size(); ++i) {
        TKFaceAttr attr;
        const uint32_t index = static_cast<uint32_t>(i);
        GetAgeResult(outputs, index, attr);
        GetGenderResult(outputs, index, attr);
        GetRaceResult(outputs, index, attr);
        GetExpressionResult(outputs, index, attr);
        GetEyeResult(outputs, index, attr);
        results.faceAttrs.push_back(attr);
    }
    return 0;
}

void TKFaceDetail2::GetAgeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    ReadAgeClass(outputs[ageIndex_] + static_cast<size_t>(ageNum_) * index, ageNum_, ageValues_, attr.age);
}

void TKFaceDetail2::GetGenderResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    ReadScores(outputs[genderIndex_] + static_cast<size_t>(genderNum_) * index, {&attr.gender[1], &attr.gender[0]});
}

void TKFaceDetail2::GetRaceResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    ReadScores(outputs[raceIndex_] + static_cast<size_t>(raceNum_) * index,
               {&attr.race[1], &attr.race[2], &attr.race[0]});
}

void TKFaceDetail2::GetExpressionResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    ReadScores(outputs[expressionIndex_] + static_cast<size_t>(expressionNum_) * index,
               {&attr.expression[1], &attr.expression[0], &attr.expression[2], &attr.expression[3]});
}

void TKFaceDetail2::GetEyeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    ReadScores(outputs[eyeIndex_] + static_cast<size_t>(eyeNum_) * index, {&attr.eye[0], &attr.eye[1]});
}

int32_t TKFaceDetail2::ParseMask(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& params,
                                 std::vector<float*> outputs, FaceDetailResults& results) {
    if (outputs.empty() || maskIndex_ >= outputs.size() || outputs[maskIndex_] == nullptr) {
        TK_LOGE("vector<float*> outputs is empty!");
        return 1;
    }
    if (maskSize_ < 0 || maskSize_ > TK_FACE_MASK_MAX_SIDE) {
        TK_LOGE("maskSize_ %d is out of range!", maskSize_);
        return 1;
    }
    const size_t cells = static_cast<size_t>(maskSize_) * static_cast<size_t>(maskSize_);
    const float* planes = outputs[maskIndex_];
    for (size_t i = 0; i < params.size(); ++i) {
        TKFaceMask mask;
        mask.maskSize = maskSize_;
        const float* first = planes + 2 * i * cells;
        const float* second = first + cells;
        for (size_t l = 0; l < cells; ++l) {
            // Ties give 1; a cell without two finite scores stays 0.
            if (std::isfinite(first[l]) && std::isfinite(second[l])) {
                mask.mask[l] = first[l] > second[l] ? 0 : 1;
            }
        }
        results.faceMasks.push_back(mask);
    }
    return 0;
}

}  // namespace ovra
