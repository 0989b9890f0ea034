#include "engine/tarvik/face_classification/face_classification.h"

#include <cmath>

#include "engine/tarvik/common/frame_size_internal.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/model_engine/face_crop_internal.h"
#include "engine/tarvik/model_engine/per_face_run_internal.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"

namespace ovra {

int32_t TKFaceClassification::Init(const std::string& modelPath, const std::string& modelName, const Options& options) {
    return InitModelEngine(modelPath, modelName, options, {{&aippService_}, &modelService_, &options_},
                           [this](const std::string& name) { return InitPreProcessParams(name); });
}

int32_t TKFaceClassification::Deinit() { return DeinitModelEngine({{&aippService_}, &modelService_, &options_}); }

int32_t TKFaceClassification::PreProcess(const AIImageInfo& image, std::vector<EngineAippParam>& params) {
    EngineAippParam param;
    param.resize.inputW = SaturatedFrameSize(image.width);
    param.resize.inputH = SaturatedFrameSize(image.height);
    param.resize.outputW = inputWidth_;
    param.resize.outputH = inputHeight_;
    param.resize.resizeSwitch = true;
    SetFaceNormalisation(meanValues_, varValues_, param);
    param.rotate.rotateParam = 0;
    param.imageFormat = TK_IMAGE_BGR888;
    params.push_back(param);
    return 0;
}

int32_t TKFaceClassification::Process(const AIImageInfo& image, float& conf) {
    TK_LOGI("TKFaceClassification enter.");
    if (aippService_ == nullptr || modelService_ == nullptr) {
        TK_LOGE("aippService_ or modelService_ is nullptr!");
        return 1;
    }
    std::vector<EngineAippParam> params;
    int32_t ret = PreProcess(image, params);
    if (ret != 0) {
        TK_LOGE("PreProcess failed!");
        return ret;
    }
    const FaceRunContext context{aippService_.get(), modelService_.get(), &options_};
    return RunPreparedFaces(context, image, params, [&](const std::vector<float*>& outputs) {
        return PostProcess(image, params, outputs, conf);
    });
}

int32_t TKFaceClassification::PostProcess(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& /*params*/,
                                          std::vector<float*> outputs, float& conf) {
    if (outputs.empty()) {
        TK_LOGE("outputs.empty");
        return 1;
    }
    // The second of the two class scores, used as it is. A score that is not finite is no
    // confidence: the call fails and conf keeps what it held.
    const float score = outputs[0][1];
    if (!std::isfinite(score)) {
        TK_LOGE("face classification conf is not finite");
        return 1;
    }
    conf = score;
    TK_LOGD("face classification conf [%f]", static_cast<double>(conf));
    return 0;
}

int32_t TKFaceClassification224::InitPreProcessParams(const std::string& modelName) {
    uint32_t batch = 0;  // the classifier runs one image
    if (ReadModelInput(modelName, inputWidth_, inputHeight_, batch) != 0) {
        return 1;
    }
    meanValues_[0] = 104;
    meanValues_[1] = 117;
    meanValues_[2] = 123;
    meanValues_[3] = 0;
    for (uint16_t& v : varValues_) {
        v = kHalfOne;
    }
    return 0;
}

std::shared_ptr<TKFaceClassification> CreateTKFaceClassification224() {
    return make_shared_nothrow<TKFaceClassification224>();
}

namespace {

const std::string gFaceClassificationName = "FaceClassification";

}  // namespace

static TarvikRegister gTKFaceClassification224Register(gFaceClassificationName,
                                                       TarvikCreateFuncPtr(&CreateTKFaceClassification224),
                                                       {"TK_FACE_CLASSIFICATION", "face_classification.omc"},
                                                       {{Dims(1, 3, 224, 224)}}, {{Dims(1, 2, 1, 1)}});

}  // namespace ovra
