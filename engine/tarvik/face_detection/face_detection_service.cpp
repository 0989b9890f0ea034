#include "engine/tarvik/face_detection/face_detection_service.h"

#include <algorithm>
#include <cmath>

#include "engine/tarvik/common/frame_size_internal.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/model_engine/face_crop_internal.h"
#include "engine/tarvik/model_engine/per_face_run_internal.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"

namespace ovra {

namespace {

// The detectors of this file are constructed by the host; the kind registered under this name is
// the multitask engine.
const std::string gDetectionEngineName = "Detection";

constexpr float kJointFaceCover = 0.6f;
constexpr uint16_t kHalfOneOver128 = 0x2000;
constexpr float kTableConfMax = 0.9999f;
constexpr float kFaceSizeHalf = 0.5f;
// The NPU stage pads at most 224 pixels per axis; the rest of the input is filled by stretching.
constexpr uint32_t kNpuMaxPadding = 224;

int32_t ImageFormatOfChannels(uint32_t c, int32_t& format) {
    if (c == 1) {
        format = TK_IMAGE_YUV400;
        return 0;
    }
    if (c == 3) {
        format = TK_IMAGE_BGR888;
        return 0;
    }
    TK_LOGE("Unsupported image format.");
    return 1;
}

// Below 0 (or not a number) becomes 0, above the bound becomes the bound.
inline float ClampBelow(float v, float bound) {
    if (!(v >= 0.0f)) {
        return 0.0f;
    }
    return v > bound ? bound : v;
}

// One record of the detection table in frame pixels.
TKFaceBBox TableRecordToBox(const float* r, float width, float height) {
    TKFaceBBox box;
    const float conf = r[2];
    box.faceConf = !(conf >= 0.0f) ? 0.0f : (conf > kTableConfMax ? kTableConfMax : conf);
    box.left = ClampBelow(r[3] * width, width - 1.0f);
    box.top = ClampBelow(r[4] * height, height - 1.0f);
    box.right = ClampBelow(r[5] * width, width - 1.0f);
    box.bottom = ClampBelow(r[6] * height, height - 1.0f);
    box.faceID = 0;
    return box;
}

// The detection table of output 0 must hold every record the detector reads.
bool HoldsTable(const std::shared_ptr<ModelService>& modelService, int32_t records, int32_t recordSize) {
    const uint64_t need = static_cast<uint64_t>(records) * static_cast<uint64_t>(recordSize);
    const uint64_t held = modelService == nullptr ? 0 : modelService->GetOutputElementCount(0);
    if (held < need) {
        TK_LOGE("output 0 holds %llu values, the detection table needs %llu!", static_cast<unsigned long long>(held),
                static_cast<unsigned long long>(need));
        return false;
    }
    return true;
}

// A detector's services: one pre-processing service per model input. It reads its options while it
// sets its model constants.
ModelEngineSlots DetectorSlots(std::vector<std::shared_ptr<AippService>>& aippServices,
                               std::shared_ptr<ModelService>& modelService, Options& options) {
    ModelEngineSlots slots;
    for (std::shared_ptr<AippService>& service : aippServices) {
        slots.aippServices.push_back(&service);
    }
    slots.modelService = &modelService;
    slots.options = &options;
    slots.optionsFirst = true;
    return slots;
}

}  // namespace

int32_t DetectionBase::Init(const std::string& modelPath, const std::string& modelName, const Options& options) {
    const std::vector<TensorDimension> inputDims = FaceEngineMgr::GetInstance().GetEngineInputDims(modelName);
    if (inputDims.empty()) {
        TK_LOGE("inputDims is empty!");
        return 1;
    }
    aippServices_.clear();
    aippServices_.resize(inputDims.size());
    return InitModelEngine(modelPath, modelName, options, DetectorSlots(aippServices_, modelService_, options_),
                           [this](const std::string& name) { return InitPreProcessParams(name); });
}

int32_t DetectionBase::Deinit() { return DeinitModelEngine(DetectorSlots(aippServices_, modelService_, options_)); }

int32_t DetectionBase::Process(const AIImageInfo& image, DetectionResults& results, DetectionConfig config) {
    TK_LOGD("DetectionBase enter.");
    if (modelService_ == nullptr) {
        TK_LOGE("modelService_ is nullptr!");
        return 1;
    }
    std::vector<EngineAippParam> params;
    std::vector<std::shared_ptr<IAITensor>> inputs;
    int32_t ret = PreProcess(image, params, inputs);
    if (ret != 0) {
        TK_LOGE("PreProcess failed!");
        return ret;
    }
    std::vector<float*> outputs;
    TK_LOGD("multitask process enter");
    ret = modelService_->Process(inputs, outputs);
    TK_LOGD("multitask process end");
    if (ret != 0) {
        TK_LOGE("modelService_ process failed!");
        return ret;
    }
    ret = PostProcess(image, params, outputs, results, config);
    if (ret != 0) {
        TK_LOGE("PostProcess failed!");
    }
    return ret;
}

int32_t DetectionBase::PreProcess(const AIImageInfo& image, std::vector<EngineAippParam>& params,
                                  std::vector<std::shared_ptr<IAITensor>>& inputs) {
    const std::vector<TensorDimension> inputDims =
        FaceEngineMgr::GetInstance().GetEngineInputDims(modelService_->GetModelName());
    if (inputDims.empty() || aippServices_.empty() || aippServices_[0] == nullptr) {
        TK_LOGE("aippService or inputDims is invalid!");
        return 1;
    }
    EngineAippParam param;
    param.imageFormat = TK_IMAGE_BGR888;
    const int32_t ret = SetAippParams(image, inputDims[0], param);
    if (ret != 0) {
        TK_LOGE("SetAippParams failed!");
        return ret;
    }
    params.push_back(param);
    const int32_t status = aippServices_[0]->Process(image, options_, params, inputs);
    if (status != 0) {
        TK_LOGE("aippService process failed!");
        return status;
    }
    return 0;
}

int32_t DetectionBase::SetAippParams(const AIImageInfo& image, const TensorDimension& dim, EngineAippParam& param) {
    param.crop = EngineCropParam{};
    param.resize.inputW = SaturatedFrameSize(image.width);
    param.resize.inputH = SaturatedFrameSize(image.height);
    param.resize.outputW = dim.w;
    param.resize.outputH = dim.h;
    param.resize.resizeSwitch = true;
    param.padding = EnginePaddingParam{};
    SetFaceNormalisation(meanValues_, varValues_, param);
    param.rotate.rotateParam = 0;
    return ImageFormatOfChannels(dim.c, param.imageFormat);
}

float DetectionBase::IouSelf(const TKFaceBBox& a, const TKFaceBBox& b) {
    if (b.left > a.right || b.right < a.left || b.top > a.bottom || b.bottom < a.top) {
        return 0.0f;
    }
    const float inter = (std::min(a.right, b.right) - std::max(a.left, b.left)) *
                        (std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    return inter / ((a.right - a.left) * (a.bottom - a.top));
}

void DetectionBase::PruneJointFace(std::vector<TKFaceBBox>& boxes) {
    if (boxes.size() < 3) {
        return;
    }
    // Pass 1: a box covered by the boxes before it; the second box is never examined here.
    for (size_t i = 2; i < boxes.size();) {
        float sum = 0.0f;
        for (size_t j = 0; j < i && sum <= kJointFaceCover; ++j) {
            sum += IouSelf(boxes[i], boxes[j]);
        }
        if (sum > kJointFaceCover) {
            boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    if (boxes.size() < 2) {
        return;
    }
    // Pass 2: a box covered by the boxes after it.
    for (size_t p = 0; p + 1 < boxes.size();) {
        float sum = 0.0f;
        for (size_t q = p + 1; q < boxes.size() && sum <= kJointFaceCover; ++q) {
            sum += IouSelf(boxes[p], boxes[q]);
        }
        if (sum > kJointFaceCover) {
            boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(p));
        } else {
            ++p;
        }
    }
}

void DetectionBase::SetFaceBboxesID(std::vector<TKFaceBBox>& boxes) {
    for (size_t i = 0; i < boxes.size(); ++i) {
        boxes[i].faceID = static_cast<int32_t>(i);
    }
}

int32_t TKFaceDetection416::InitPreProcessParams(const std::string& /*modelName*/) {
    const uint16_t mean[4] = {104, 117, 123, 0};
    std::copy(mean, mean + 4, meanValues_);
    std::fill(varValues_, varValues_ + 4, kHalfOne);
    maxFaceNum_ = 20;
    recordSize_ = 7;
    confThreshold_ = 0.7f;
    return 0;
}

int32_t TKFaceDetection416::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& /*params*/,
                                        std::vector<float*> outputs, DetectionResults& results,
                                        DetectionConfig /*config*/) {
    if (outputs.empty()) {
        TK_LOGE("outputs is nullptr!");
        return 1;
    }
    if (!HoldsTable(modelService_, maxFaceNum_, recordSize_)) {
        return 1;
    }
    for (int32_t i = 0; i < maxFaceNum_; ++i) {
        const TKFaceBBox box = TableRecordToBox(outputs[0] + i * recordSize_, image.width, image.height);
        if (box.faceConf > confThreshold_) {
            results.faceBboxes.push_back(box);
        }
    }
    PruneJointFace(results.faceBboxes);
    SetFaceBboxesID(results.faceBboxes);
    return 0;
}

int32_t TKFaceDetection640::InitPreProcessParams(const std::string& /*modelName*/) {
    const uint16_t mean[4] = {104, 117, 123, 0};
    std::copy(mean, mean + 4, meanValues_);
    std::fill(varValues_, varValues_ + 4, kHalfOne);
    maxFaceNum_ = 20;
    recordSize_ = 7;
    confThreshold_ = 0.7f;
    sizeThresholds_[0] = 0.0375f;
    sizeThresholds_[1] = 0.15f;
    sizeThresholds_[2] = 0.4f;
    highConfThresholds_.assign(4, 0.83f);
    lowConfThresholds_.assign(4, 0.7f);
    return 0;
}

void TKFaceDetection640::ConfirmFaceConfThresIndex(float size, uint16_t& index) {
    if (size < sizeThresholds_[0]) {
        index = 0;
    } else if (size < sizeThresholds_[1]) {
        index = 1;
    } else if (size < sizeThresholds_[2]) {
        index = 2;
    } else {
        index = 3;
    }
}

int32_t TKFaceDetection640::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& /*params*/,
                                        std::vector<float*> outputs, DetectionResults& results,
                                        DetectionConfig /*config*/) {
    if (outputs.empty()) {
        TK_LOGE("outputs is empty!");
        return 1;
    }
    if (!HoldsTable(modelService_, maxFaceNum_, recordSize_)) {
        return 1;
    }
    for (int32_t i = 0; i < maxFaceNum_; ++i) {
        const float* r = outputs[0] + i * recordSize_;
        const TKFaceBBox box = TableRecordToBox(r, image.width, image.height);
        // The size class comes from the raw fractions, before scaling and clamping.
        const float widthPart = r[5] < r[3] ? 0.0f : r[5] - r[3];
        const float heightPart = r[6] < r[4] ? 0.0f : r[6] - r[4];
        uint16_t index = 0;
        ConfirmFaceConfThresIndex((widthPart + heightPart) * kFaceSizeHalf, index);
        if (box.faceConf > lowConfThresholds_[index]) {
            results.faceBboxes.push_back(box);
        }
    }
    PruneJointFace(results.faceBboxes);
    SetFaceBboxesID(results.faceBboxes);
    return 0;
}

int32_t TKFaceSCRFDDetection::InitPreProcessParams(const std::string& modelName) {
    const int32_t ret = TKFaceDetection640::InitPreProcessParams(modelName);
    if (ret != 0) {
        return ret;
    }
    std::fill(meanValues_, meanValues_ + 3, static_cast<uint16_t>(128));
    meanValues_[3] = 0;
    std::fill(varValues_, varValues_ + 4, kHalfOneOver128);
    maxFaceNum_ = 20;
    confThreshold_ = 0.38f;
    return 0;
}

int32_t TKFaceSCRFDDetection::ComputeResizeShape(const AIImageInfo& image, const TensorDimension& dim,
                                                 uint32_t& resizeHeight, uint32_t& resizeWidth) {
    if (std::fabs(static_cast<double>(image.width)) < 1e-6 || dim.w == 0) {
        TK_LOGE("Divide by 0 error, imageInfo.width[%.2f] inputDim.w[%u]", static_cast<double>(image.width), dim.w);
        return 1;
    }
    const float r = image.height / image.width;
    const float m = static_cast<float>(dim.h) / static_cast<float>(dim.w);
    // A negative or NaN extent gives no rows rather than a wrapped size.
    if (r > m) {
        resizeHeight = dim.h;
        resizeWidth = std::min(dim.w, SaturatedFrameSize(std::floor(static_cast<float>(dim.h) / r)));
    } else {
        resizeWidth = dim.w;
        resizeHeight = std::min(dim.h, SaturatedFrameSize(std::floor(r * static_cast<float>(dim.w))));
    }
    return 0;
}

int32_t TKFaceSCRFDDetection::SetAippParams(const AIImageInfo& image, const TensorDimension& dim,
                                            EngineAippParam& param) {
    uint32_t resizeHeight = 0;
    uint32_t resizeWidth = 0;
    const int32_t ret = ComputeResizeShape(image, dim, resizeHeight, resizeWidth);
    if (ret != 0) {
        TK_LOGE("ComputeResizeShape failed!");
        return ret;
    }
    uint32_t padH = dim.h - resizeHeight;
    uint32_t padW = dim.w - resizeWidth;
    if (options_.device == 0) {
        if (padH > kNpuMaxPadding) {
            resizeHeight = dim.h - kNpuMaxPadding;
            padH = kNpuMaxPadding;
        }
        if (padW > kNpuMaxPadding) {
            resizeWidth = dim.w - kNpuMaxPadding;
            padW = kNpuMaxPadding;
        }
    }
    param.crop = EngineCropParam{};
    param.resize.inputW = SaturatedFrameSize(image.width);
    param.resize.inputH = SaturatedFrameSize(image.height);
    param.resize.outputW = resizeWidth;
    param.resize.outputH = resizeHeight;
    param.resize.resizeSwitch = true;
    param.padding.paddingLeft = 0;
    param.padding.paddingTop = 0;
    param.padding.paddingRight = padW;
    param.padding.paddingBottom = padH;
    param.padding.paddingSwitch = true;
    SetFaceNormalisation(meanValues_, varValues_, param);
    param.rotate.rotateParam = 0;
    return ImageFormatOfChannels(dim.c, param.imageFormat);
}

int32_t TKFaceSCRFDDetection::DetectionOut(const std::vector<TensorDimension>& shapes,
                                           const TKSCRFDPriorBoxParam& param, const std::vector<float*>& outputs,
                                           std::vector<TKFaceBBox>& boxes) {
    return FaceNNCommonUtils::SCRFDDetectionOut(shapes, param, outputs, static_cast<uint32_t>(maxFaceNum_), boxes);
}

int32_t TKFaceSCRFDDetectionUNI::DetectionOut(const std::vector<TensorDimension>& shapes,
                                              const TKSCRFDPriorBoxParam& param, const std::vector<float*>& outputs,
                                              std::vector<TKFaceBBox>& boxes) {
    return FaceNNCommonUtils::SCRFDDetectionOutUNI(shapes, param, outputs, static_cast<uint32_t>(maxFaceNum_), boxes);
}

int32_t TKFaceSCRFDDetection::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                          std::vector<float*> outputs, DetectionResults& results,
                                          DetectionConfig /*config*/) {
    if (outputs.empty()) {
        TK_LOGE("outputs is empty!");
        return 1;
    }
    const std::string modelName = modelService_->GetModelName();
    const std::vector<TensorDimension> inputDims = FaceEngineMgr::GetInstance().GetEngineInputDims(modelName);
    const std::vector<TensorDimension> outputDims = FaceEngineMgr::GetInstance().GetEngineOutputDims(modelName);
    if (inputDims.empty() || params.empty()) {
        TK_LOGE("inputDims or params is empty!");
        return 1;
    }
    TKSCRFDPriorBoxParam param;
    param.anchorScales = {1.0f, 2.0f};
    param.anchorRatios = {1.0f};
    param.inputSize = {static_cast<float>(inputDims[0].w), static_cast<float>(inputDims[0].h)};
    param.imageWidth = image.width;
    param.imageHeight = image.height;
    param.confThreshold = confThreshold_;
    param.scaleX = image.width / static_cast<float>(params[0].resize.outputW);
    param.scaleY = image.height / static_cast<float>(params[0].resize.outputH);
    const int32_t ret = DetectionOut(outputDims, param, outputs, results.faceBboxes);
    if (ret != 0) {
        TK_LOGE("SCRFDDetectionOut failed!");
        return ret;
    }
    std::vector<TKFaceBBox>& boxes = results.faceBboxes;
    EraseLowFaces(boxes, false);
    PruneJointFace(boxes);
    SetFaceBboxesID(boxes);
    return 0;
}

void TKFaceSCRFDDetection::EraseLowFaces(std::vector<TKFaceBBox>& boxes, bool brief) {
    for (auto it = boxes.begin(); it != boxes.end();) {
        // In frame pixels, so every face of at least 0.4 pixel falls in the largest class.
        const float size = ((it->right - it->left) + (it->bottom - it->top)) * kFaceSizeHalf;
        uint16_t index = 0;
        ConfirmFaceConfThresIndex(size, index);
        if (it->faceConf <= lowConfThresholds_[index] || it->right < it->left || it->bottom < it->top) {
            const double v[5] = {static_cast<double>(it->faceConf), static_cast<double>(it->left),
                                 static_cast<double>(it->top), static_cast<double>(it->right),
                                 static_cast<double>(it->bottom)};
            if (brief) {
                TK_LOGI("this faceBbox is erased, faceConf[%.2f] LTRB[%.2f %.2f %.2f %.2f]", v[0], v[1], v[2], v[3],
                        v[4]);
            } else {
                TK_LOGW("this faceBbox is erased, faceConf[%f] LTRB[%.2f %.2f %.2f %.2f]", v[0], v[1], v[2], v[3],
                        v[4]);
            }
            it = boxes.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace ovra
