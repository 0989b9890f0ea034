#include "engine/tarvik/face_segmentation/face_segmentation.h"

#include <algorithm>
#include <cmath>

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/model_engine/face_crop_internal.h"
#include "engine/tarvik/model_engine/per_face_run_internal.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"

namespace ovra {

namespace {

constexpr int32_t kMaskSide = 16;

}  // namespace

int32_t TKFaceSegmentation::Init(const std::string& modelPath, const std::string& modelName, const Options& options) {
    return InitModelEngine(modelPath, modelName, options, {{&aippService_}, &modelService_, &options_},
                           [this](const std::string& name) { return InitPreProcessParams(name); });
}

int32_t TKFaceSegmentation::Deinit() { return DeinitModelEngine({{&aippService_}, &modelService_, &options_}); }

int32_t TKFaceSegmentation::Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                                    std::vector<TKFaceMask>& masks) {
    TK_LOGD("FaceSegmentation enter.");
    if (aippService_ == nullptr || modelService_ == nullptr) {
        TK_LOGE("aippService_ or modelService_ is nullptr!");
        return 1;
    }
    // The model takes as many faces per run as its input's batch (one for the registered model): a
    // face beyond them would read the mask of another.
    const uint32_t modelBatch = std::max<uint32_t>(1, maxBatchSize_);
    const FaceRunContext context{aippService_.get(), modelService_.get(), &options_,   &batchInput_,
                                 modelBatch,         inputWidth_,         inputHeight_};
    // Each face is prepared on its own: one whose crop keeps no pixel of the frame is refused alone
    // (an empty mask, maskSize 0).
    FaceRunSteps steps;
    steps.prepare = [&](const std::vector<size_t>& /*index*/, const std::vector<TKFaceBBox>& boxes,
                        std::vector<EngineAippParam>& params) { return PreProcess(image, boxes, params); };
    steps.refusable = [](size_t /*face*/) { return true; };
    return RunFaceGroups<std::vector<TKFaceMask>>(
        context, image, faces, FacesPerRun(options_, modelBatch), steps,
        [&](const std::vector<EngineAippParam>& params, const std::vector<float*>& outputs,
            std::vector<TKFaceMask>& done) { return PostProcess(image, params, outputs, done); },
        [](const std::vector<bool>& kept, size_t /*ran*/, const std::vector<TKFaceMask>& done,
           std::vector<TKFaceMask>& out) { AppendInFaceOrder(kept, done, out, TKFaceMask{}); },
        masks);
}

int32_t TKFaceSegmentation::PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                                       std::vector<EngineAippParam>& params) {
    const FaceCropExtension ext{extRatioLeft_, extRatioTop_, extRatioRight_, extRatioBottom_};
    for (const TKFaceBBox& face : faces) {
        EngineAippParam param;
        if (!SetStretchedFaceCrop(image, face, ext, image.degree, inputWidth_, inputHeight_, param)) {
            return 1;
        }
        SetFaceNormalisation(meanValues_, varValues_, param);
        param.imageFormat = TK_IMAGE_BGR888;
        params.push_back(param);
    }
    return 0;
}

TKFaceSegmentation16::TKFaceSegmentation16() { maskSize_ = kMaskSide; }

int32_t TKFaceSegmentation16::InitPreProcessParams(const std::string& modelName) {
    if (ReadModelInput(modelName, inputWidth_, inputHeight_, maxBatchSize_) != 0) {
        return 1;
    }
    maskThreshold_ = 0.5f;
    meanValues_[0] = 104;
    meanValues_[1] = 116;
    meanValues_[2] = 124;
    meanValues_[3] = 0;
    varValues_[0] = 0x2476;
    varValues_[1] = 0x247B;
    varValues_[2] = 0x2462;
    varValues_[3] = 0x2000;
    extRatioLeft_ = 0.05f;
    extRatioRight_ = 0.05f;
    extRatioTop_ = 0.05f;
    extRatioBottom_ = 0.05f;
    return 0;
}

int32_t TKFaceSegmentation16::PostProcess(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& params,
                                          std::vector<float*> outputs, std::vector<TKFaceMask>& masks) {
    if (outputs.empty()) {
        TK_LOGE("vector<float*> outputs is empty!");
        return 1;
    }
    // The mask holds 64 x 64 cells at most.
    if (maskSize_ < 0 || maskSize_ > TK_FACE_MASK_MAX_SIDE) {
        TK_LOGE("maskSize_ %d is out of range!", maskSize_);
        return 1;
    }
    const size_t cells = static_cast<size_t>(maskSize_) * static_cast<size_t>(maskSize_);
    if (modelService_ == nullptr || outputs[0] == nullptr ||
        modelService_->GetOutputElementCount(0) < cells * params.size()) {
        TK_LOGE("output 0 holds fewer than the %zu values of %zu faces!", cells * params.size(), params.size());
        return 1;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        TKFaceMask mask;
        mask.maskSize = maskSize_;
        // Face i of the run reads block i; a non-finite score leaves its cell 0.
        const float* scores = outputs[0] + cells * i;
        for (size_t j = 0; j < cells; ++j) {
            mask.mask[j] = std::isfinite(scores[j]) && scores[j] > maskThreshold_ ? 1 : 0;
        }
        // The crop was turned for the model; turn the mask back to the frame's orientation.
        const TKDegree degree =
            static_cast<TKDegree>((360 - 90 * static_cast<int32_t>(params[i].rotate.rotateParam)) % 360);
        const int32_t ret = FaceCVCommonUtils::RotateFaceMaskClockwise(mask, degree);
        if (ret != 0) {
            TK_LOGE("RotateFaceMask failed!");
            return ret;
        }
        masks.push_back(mask);
    }
    return 0;
}

std::shared_ptr<TKFaceSegmentation> CreateTKFaceSegmentation16() { return make_shared_nothrow<TKFaceSegmentation16>(); }

namespace {

const std::string gFaceSegmentationName = "FaceSegmentation";

}  // namespace

static TarvikRegister gTKFaceSegmentation16Register(gFaceSegmentationName,
                                                    TarvikCreateFuncPtr(&CreateTKFaceSegmentation16),
                                                    {"TK_FACE_SEGMENTATION", "face_segmentation.omc"},
                                                    {{Dims(1, 3, 256, 256)}}, {{Dims(1, 1, 16, 16)}});

}  // namespace ovra
