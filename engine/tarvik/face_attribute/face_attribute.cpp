#include "engine/tarvik/face_attribute/face_attribute.h"

#include <algorithm>
#include <cmath>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/face_attribute/face_attr_scores_internal.h"
#include "engine/tarvik/model_engine/face_crop_internal.h"
#include "engine/tarvik/model_engine/per_face_run_internal.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"

namespace ovra {

int32_t TKFaceAttribute::Init(const std::string& modelPath, const std::string& modelName, const Options& options) {
    return InitModelEngine(modelPath, modelName, options, {{&aippService_}, &modelService_, &options_},
                           [this](const std::string& name) { return InitPreProcessParams(name); });
}

int32_t TKFaceAttribute::Deinit() { return DeinitModelEngine({{&aippService_}, &modelService_, &options_}); }

int32_t TKFaceAttribute::Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                                 const std::vector<TKDegree>& faceDegrees, std::vector<TKFaceAttr>& attrs) {
    TK_LOGD("FaceAttribute enter.");
    if (faceDegrees.size() < faceBboxes.size()) {
        TK_LOGE("faceDegrees.size() < faceBboxes.size()!");
        return 1;
    }
    if (aippService_ == nullptr || modelService_ == nullptr) {
        TK_LOGE("aippService_ or modelService_ is nullptr!");
        return 1;
    }
    FaceRunContext context{aippService_.get(), modelService_.get(), &options_,   &batchInput_,
                           maxBatchSize_,      inputWidth_,         inputHeight_};
    context.traceEnter = "faceattribute process enter";
    context.traceEnd = "faceattribute process end!";
    // Each face is prepared on its own: one whose crop keeps no pixel of the frame is refused alone,
    // while a face degree that is not a quarter turn still fails the call.
    FaceRunSteps steps;
    std::vector<TKDegree> degrees;
    steps.prepare = [&](const std::vector<size_t>& index, const std::vector<TKFaceBBox>& boxes,
                        std::vector<EngineAippParam>& params) {
        degrees.clear();
        for (const size_t i : index) {
            degrees.push_back(faceDegrees[i]);
        }
        return PreProcess(image, boxes, degrees, params);
    };
    steps.refusable = [&](size_t i) { return UprightTurn(faceDegrees[i]) % 90 == 0; };
    return RunFaceGroups<std::vector<TKFaceAttr>>(
        context, image, faceBboxes, FacesPerRun(options_, maxBatchSize_), steps,
        [&](const std::vector<EngineAippParam>& params, const std::vector<float*>& outputs,
            std::vector<TKFaceAttr>& done) { return PostProcess(image, params, outputs, done); },
        [](const std::vector<bool>& kept, size_t /*ran*/, const std::vector<TKFaceAttr>& done,
           std::vector<TKFaceAttr>& out) { AppendInFaceOrder(kept, done, out, RefusedFaceAttr()); },
        attrs);
}

int32_t TKFaceAttribute::InitPreProcessParams(const std::string& modelName) {
    if (ReadModelInput(modelName, inputWidth_, inputHeight_, maxBatchSize_) != 0) {
        return 1;
    }
    ageNum_ = 1;
    genderNum_ = 2;
    raceNum_ = 3;
    expressionNum_ = 4;
    eyeNum_ = 2;
    ageIndex_ = 0;
    genderIndex_ = 1;
    raceIndex_ = 2;
    expressionIndex_ = 3;
    eyeIndex_ = 4;
    meanValues_[0] = 104;
    meanValues_[1] = 117;
    meanValues_[2] = 123;
    meanValues_[3] = 0;
    std::fill(std::begin(varValues_), std::end(varValues_), kHalfOne);
    extRatioLeft_ = 0.2f;
    extRatioRight_ = 0.2f;
    extRatioTop_ = 0.2f;
    extRatioBottom_ = 0.2f;
    return 0;
}

int32_t TKFaceAttribute::PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                                    const std::vector<TKDegree>& faceDegrees, std::vector<EngineAippParam>& params) {
    return AppendFaceParams(image, faceBboxes, faceDegrees, false, params);
}

int32_t TKFaceAttribute::AppendFaceParams(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                                          const std::vector<TKDegree>& faceDegrees, bool square,
                                          std::vector<EngineAippParam>& params) const {
    if (faceBboxes.empty()) {
        TK_LOGE("vector<TKFaceBBox> faceBboxes is empty.");
        return 1;
    }
    const FaceCropExtension ext{extRatioLeft_, extRatioTop_, extRatioRight_, extRatioBottom_};
    for (size_t i = 0; i < faceBboxes.size(); ++i) {
        EngineAippParam param;
        const int32_t degree = i < faceDegrees.size() ? faceDegrees[i] : 0;
        const bool cropped =
            square ? SetSquareFaceCrop(image, faceBboxes[i], ext, degree, inputWidth_, inputHeight_, param) == 0
                   : SetStretchedFaceCrop(image, faceBboxes[i], ext, degree, inputWidth_, inputHeight_, param);
        if (!cropped) {
            return 1;
        }
        SetFaceNormalisation(meanValues_, varValues_, param);
        param.imageFormat = TK_IMAGE_BGR888;
        params.push_back(param);
    }
    return 0;
}

bool TKFaceAttribute::OutputsHoldFaces(const std::vector<float*>& outputs, size_t faceCount) const {
    if (modelService_ == nullptr) {
        TK_LOGE("outputs do not come from a loaded model!");
        return false;
    }
    const uint16_t indices[5] = {ageIndex_, genderIndex_, raceIndex_, expressionIndex_, eyeIndex_};
    const uint16_t counts[5] = {ageNum_, genderNum_, raceNum_, expressionNum_, eyeNum_};
    for (size_t k = 0; k < 5; ++k) {
        if (counts[k] == 0) {
            continue;
        }
        const uint64_t need = static_cast<uint64_t>(counts[k]) * faceCount;
        if (indices[k] >= outputs.size() || outputs[indices[k]] == nullptr ||
            modelService_->GetOutputElementCount(indices[k]) < need) {
            TK_LOGE("output %u holds fewer than the %llu values of %zu faces!", static_cast<uint32_t>(indices[k]),
                    static_cast<unsigned long long>(need), faceCount);
            return false;
        }
    }
    return true;
}

int32_t TKFaceAttribute::PostProcess(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& params,
                                     std::vector<float*> outputs, std::vector<TKFaceAttr>& attrs) {
    if (outputs.empty()) {
        TK_LOGE("outputs is empty!");
        return 1;
    }
    if (!OutputsHoldFaces(outputs, params.size())) {
        return 1;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        TKFaceAttr attr;
        const uint32_t index = static_cast<uint32_t>(i);
        GetAgeResult(outputs, index, attr);
        GetGenderResult(outputs, index, attr);
        GetRaceResult(outputs, index, attr);
        GetExpressionResult(outputs, index, attr);
        GetEyeResult(outputs, index, attr);
        attrs.push_back(attr);
    }
    return 0;
}

void TKFaceAttribute::GetAgeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    // A regressed age.
    if (ageNum_ != 0) {
        ReadScores(outputs[ageIndex_] + static_cast<size_t>(ageNum_) * index, {&attr.age});
    }
}

void TKFaceAttribute::GetGenderResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    if (genderNum_ >= 2) {
        ReadScores(outputs[genderIndex_] + static_cast<size_t>(genderNum_) * index, {&attr.gender[0], &attr.gender[1]});
    }
}

void TKFaceAttribute::GetRaceResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    if (raceNum_ >= 3) {
        ReadScores(outputs[raceIndex_] + static_cast<size_t>(raceNum_) * index,
                   {&attr.race[0], &attr.race[1], &attr.race[2]});
    }
}

void TKFaceAttribute::GetExpressionResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    if (expressionNum_ >= 4) {
        ReadScores(outputs[expressionIndex_] + static_cast<size_t>(expressionNum_) * index,
                   {&attr.expression[0], &attr.expression[1], &attr.expression[2], &attr.expression[3]});
    }
}

void TKFaceAttribute::GetEyeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    if (eyeNum_ >= 2) {
        ReadScores(outputs[eyeIndex_] + static_cast<size_t>(eyeNum_) * index, {&attr.eye[0], &attr.eye[1]});
    }
}

TKFaceAttribute16::TKFaceAttribute16() : ageValues_{6.0f, 24.0f, 43.0f, 58.0f, 83.0f} {
    ageNum_ = 5;
    expressionNum_ = 0;  // set with the other model constants
}

int32_t TKFaceAttribute16::InitPreProcessParams(const std::string& modelName) {
    if (TKFaceAttribute::InitPreProcessParams(modelName) != 0) {
        TK_LOGE("InitPreProcessParams is FAILED!");
        return 1;
    }
    std::fill(std::begin(meanValues_), std::end(meanValues_), static_cast<uint16_t>(0));
    std::fill(std::begin(varValues_), std::end(varValues_), kHalfOneBy255);
    extRatioLeft_ = 0.1f;
    extRatioRight_ = 0.1f;
    extRatioTop_ = 0.1f;
    extRatioBottom_ = 0.1f;
    ageNum_ = 5;
    return 0;
}

int32_t TKFaceAttribute16::PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                                      const std::vector<TKDegree>& faceDegrees, std::vector<EngineAippParam>& params) {
    return AppendFaceParams(image, faceBboxes, faceDegrees, true, params);
}

void TKFaceAttribute16::GetAgeResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    ReadAgeClass(outputs[ageIndex_] + static_cast<size_t>(ageNum_) * index, ageNum_, ageValues_, attr.age);
}

void TKFaceAttribute16::GetGenderResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    if (genderNum_ >= 2) {
        ReadScores(outputs[genderIndex_] + static_cast<size_t>(genderNum_) * index, {&attr.gender[1], &attr.gender[0]});
    }
}

void TKFaceAttribute16::GetRaceResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    if (raceNum_ >= 3) {
        ReadScores(outputs[raceIndex_] + static_cast<size_t>(raceNum_) * index,
                   {&attr.race[1], &attr.race[2], &attr.race[0]});
    }
}

void TKFaceAttribute16::GetExpressionResult(std::vector<float*> outputs, uint32_t index, TKFaceAttr& attr) {
    if (expressionNum_ >= 4) {
        ReadScores(outputs[expressionIndex_] + static_cast<size_t>(expressionNum_) * index,
                   {&attr.expression[1], &attr.expression[0], &attr.expression[2], &attr.expression[3]});
    }
}

std::shared_ptr<TKFaceAttribute> CreateTKFaceAttribute16() { return make_shared_nothrow<TKFaceAttribute16>(); }

namespace {

const std::string gFaceAttributeName = "FaceAttribute";

}  // namespace

static TarvikRegister gTKFaceAttribute16Register(gFaceAttributeName, TarvikCreateFuncPtr(&CreateTKFaceAttribute16),
                                                 {"TK_FACE_ATTRIBUTE", "face_attribute.omc"}, {{Dims(5, 3, 128, 128)}},
                                                 {{Dims(5, 5, 1, 1), Dims(5, 2, 1, 1), Dims(5, 3, 1, 1),
                                                   Dims(5, 4, 1, 1), Dims(5, 2, 1, 1)}});

}  // namespace ovra
