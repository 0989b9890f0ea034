#include "engine/tarvik/multi_task/multitask_engine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

constexpr uint32_t kNpuMaxPadding = 224;
constexpr uint32_t kOutputCount = 24;
constexpr uint32_t kObjectTensors = 12;
constexpr uint32_t kObjectSlots = 20;
constexpr float kFaceConfCap = 0.99f;
constexpr float kConfThreshold3C = 0.38f;
constexpr float kConfThreshold1C = 0.4217f;
// The objectness and pooled objectness outputs of the object head, one per scale.
const uint32_t kObjectnessOutputs[3] = {1, 5, 9};
const uint32_t kPooledOutputs[3] = {3, 7, 11};

std::string Uint(uint32_t v) { return std::to_string(v); }

// h,w of the given outputs, joined with ",".
std::string SizeList(const std::vector<TensorDimension>& dims, const uint32_t (&indices)[3]) {
    std::string text;
    for (const uint32_t i : indices) {
        if (!text.empty()) {
            text += ",";
        }
        text += Uint(dims[i].h) + "," + Uint(dims[i].w);
    }
    return text;
}

std::string Fixed6(float v) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", static_cast<double>(v));
    return text;
}

uint64_t Planes(const TensorDimension& d) { return static_cast<uint64_t>(d.n) * d.c; }

}  // namespace

int32_t MultitaskEngine::InitPreProcessParams(const std::string& modelName) {
    const int32_t ret = TKFaceSCRFDDetection::InitPreProcessParams(modelName);
    if (ret != 0) {
        TK_LOGE("Init failed!");
        return ret;
    }
    std::fill(meanValues_, meanValues_ + 4, static_cast<uint16_t>(0));
    std::fill(varValues_, varValues_ + 4, kHalfOne);
    maxFaceNum_ = 50;
    highConfThresholds_.assign(4, 0.83f);
    lowConfThresholds_.assign(4, 0.7f);
    faceOutputBegin_ = 12;
    faceOutputEnd_ = kOutputCount;
    categoryNum_ = 7;
    confThreshold_ = kConfThreshold3C;
    const std::vector<TensorDimension> inputDims = FaceEngineMgr::GetInstance().GetEngineInputDims(modelName);
    if (!inputDims.empty() && inputDims[0].c == 1) {
        confThreshold_ = kConfThreshold1C;
    } else if (inputDims.empty() || inputDims[0].c != 3) {
        // Refused per frame by SetAippParams.
        TK_LOGE("Unsupported image format.");
    }
    return 0;
}

int32_t MultitaskEngine::SetAippParams(const AIImageInfo& image, const TensorDimension& dim, EngineAippParam& param) {
    int32_t ret = TKFaceSCRFDDetection::SetAippParams(image, dim, param);
    if (ret != 0) {
        TK_LOGE("TKFaceSCRFDDetection::SetAippParams failed!");
        return ret;
    }
    uint32_t resizeHeight = 0;
    uint32_t resizeWidth = 0;
    ret = ComputeResizeShape(image, dim, resizeHeight, resizeWidth);
    if (ret != 0) {
        TK_LOGE("ComputeResizeShape failed!");
        return ret;
    }
    uint32_t padRight = dim.w - resizeWidth;
    uint32_t padBottom = dim.h - resizeHeight;
    if (options_.device == 0) {
        padRight = std::min(padRight, kNpuMaxPadding);
        padBottom = std::min(padBottom, kNpuMaxPadding);
    }
    param.padding.paddingLeft = 0;
    param.padding.paddingTop = 0;
    param.padding.paddingRight = padRight;
    param.padding.paddingBottom = padBottom;
    param.padding.paddingSwitch = true;
    return 0;
}

int32_t MultitaskEngine::PreProcess(const AIImageInfo& image, std::vector<EngineAippParam>& params,
                                    std::vector<std::shared_ptr<IAITensor>>& inputs) {
    int32_t ret = DetectionBase::PreProcess(image, params, inputs);
    if (ret != 0) {
        TK_LOGE("DetectionBase PreProcess failed!");
        return ret;
    }
    const std::vector<TensorDimension> inputDims =
        FaceEngineMgr::GetInstance().GetEngineInputDims(modelService_->GetModelName());
    if (inputDims.size() < 2) {
        return 0;
    }
    if (image.imageTensorPlus == nullptr) {
        TK_LOGE("imageInfo.imageTensorPlus is nullptr.");
        return 1;
    }
    if (aippServices_.size() < 2 || aippServices_[1] == nullptr) {
        TK_LOGE("aippService of input 1 is nullptr.");
        return 1;
    }
    AIImageInfo plus = image;
    plus.imageTensor = image.imageTensorPlus;
    EngineAippParam record;
    record.imageFormat = TK_IMAGE_BGR888;
    ret = SetAippParams(plus, inputDims[1], record);
    if (ret != 0) {
        TK_LOGE("SetAippParams of input 1 failed!");
        return ret;
    }
    std::vector<EngineAippParam> second{record};
    ret = aippServices_[1]->Process(plus, options_, second, inputs);
    if (ret != 0) {
        TK_LOGE("aippService process failed!");
        return ret;
    }
    // The model takes both images first, then their two parameter blocks. The CPU service hands one
    // tensor per image and nothing to reorder.
    if (inputs.size() == 4) {
        std::swap(inputs[1], inputs[2]);
    }
    return 0;
}

int32_t MultitaskEngine::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                     std::vector<float*> outputs, DetectionResults& results, DetectionConfig config) {
    if (config.faceDetection) {
        if (FaceDetectionPostProcess(image, params, outputs, results) != 0) {
            TK_LOGE("FaceDetectionPostProcess failed!");
            return 1;
        }
    } else {
        TK_LOGD("face detection postprocess skip.");
    }
    if (config.objectDetection) {
        if (ObjectDetectionPostProcess(image, params, outputs, results) != 0) {
            TK_LOGE("ObjectDetectionPostProcess failed!");
            return 1;
        }
    } else {
        TK_LOGD("object detection postprocess skip.");
    }
    return 0;
}

int32_t MultitaskEngine::FaceDetectionPostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                                  std::vector<float*> outputs, DetectionResults& results) {
    if (modelService_ == nullptr) {
        TK_LOGE("modelService_ is nullptr!");
        return 1;
    }
    const std::string modelName = modelService_->GetModelName();
    const std::vector<TensorDimension> inputDims = FaceEngineMgr::GetInstance().GetEngineInputDims(modelName);
    const std::vector<TensorDimension> outputDims = FaceEngineMgr::GetInstance().GetEngineOutputDims(modelName);
    if (inputDims.empty() || params.empty() || outputs.size() < faceOutputEnd_ || outputDims.size() < faceOutputEnd_ ||
        faceOutputBegin_ >= faceOutputEnd_) {
        TK_LOGE("face head needs %u outputs, got %zu outputs and %zu shapes.", faceOutputEnd_, outputs.size(),
                outputDims.size());
        return 1;
    }
    if (params[0].resize.outputW == 0 || params[0].resize.outputH == 0) {
        TK_LOGE("resize shape is empty.");
        return 1;
    }
    TKYOLOXPriorBoxParam param;
    param.inputSize = {static_cast<float>(inputDims[0].w), static_cast<float>(inputDims[0].h)};
    param.imageWidth = image.width;
    param.imageHeight = image.height;
    param.scaleX = image.width / static_cast<float>(params[0].resize.outputW);
    param.scaleY = image.height / static_cast<float>(params[0].resize.outputH);
    param.confThreshold = confThreshold_;
    param.padLeft = static_cast<float>(params[0].padding.paddingLeft);
    param.padTop = static_cast<float>(params[0].padding.paddingTop);
    const std::vector<TensorDimension> shapes(outputDims.begin() + faceOutputBegin_,
                                              outputDims.begin() + faceOutputEnd_);
    const std::vector<float*> head(outputs.begin() + faceOutputBegin_, outputs.begin() + faceOutputEnd_);
    // Decoded apart from the caller's boxes, which are neither rescaled nor filtered again.
    std::vector<TKFaceBBox> boxes;
    const int32_t ret =
        FaceNNCommonUtils::YOLOXDetectionOut(shapes, param, head, static_cast<uint32_t>(maxFaceNum_), boxes);
    if (ret != 0) {
        TK_LOGE("YOLOXDetectionOut failed!");
        return ret;
    }
    const float factor = lowConfThresholds_[0] / confThreshold_;
    for (TKFaceBBox& box : boxes) {
        const float conf = box.faceConf * factor;
        box.faceConf = conf < 0.0f ? 0.0f : (conf > kFaceConfCap ? kFaceConfCap : conf);
    }
    EraseLowFaces(boxes, true);
    PruneJointFace(boxes);
    results.faceBboxes.insert(results.faceBboxes.end(), boxes.begin(), boxes.end());
    return 0;
}

bool MultitaskEngine::CheckOutputs(const std::vector<float*>& outputs, uint32_t first, uint32_t classChannels) const {
    const std::vector<TensorDimension> dims =
        FaceEngineMgr::GetInstance().GetEngineOutputDims(modelService_->GetModelName());
    if (outputs.size() < first + kObjectTensors || dims.size() < first + kObjectTensors) {
        TK_LOGE("object head needs %u outputs, got %zu outputs and %zu shapes.", first + kObjectTensors, outputs.size(),
                dims.size());
        return false;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        const TensorDimension& reg = dims[first + 4 * s];
        const TensorDimension& obj = dims[first + 4 * s + 1];
        const TensorDimension& cls = dims[first + 4 * s + 2];
        const TensorDimension& pool = dims[first + 4 * s + 3];
        const bool sameMap = reg.h == obj.h && reg.w == obj.w && cls.h == obj.h && cls.w == obj.w;
        if (!sameMap || Planes(reg) < 4 || Planes(obj) < 1 || Planes(cls) < classChannels || Planes(pool) < 1 ||
            obj.h * obj.w == 0 || pool.h * pool.w == 0) {
            TK_LOGE("object head shapes of scale %u do not match its maps.", s);
            return false;
        }
    }
    for (uint32_t i = first; i < first + kObjectTensors; ++i) {
        const uint64_t bytes = modelService_->GetOutputElementCount(i) * sizeof(float);
        if (outputs[i] == nullptr || bytes == 0 || bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            TK_LOGE("object head output %u is invalid.", i);
            return false;
        }
    }
    return true;
}

int32_t MultitaskEngine::StartObjectPostProcessor() {
    objectInputTensors_.clear();
    for (uint32_t i = 0; i < kObjectTensors; ++i) {
        std::shared_ptr<IAITensor> tensor = AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor");
        if (tensor == nullptr) {
            TK_LOGE("create object detection input data failed!");
            objectInputTensors_.clear();
            return 1;
        }
        objectInputTensors_.push_back(tensor);
    }
    objectOutputTensors_.clear();
    TensorDimension slot;
    slot.n = 1;
    slot.c = 1;
    slot.h = 1;
    slot.w = sizeof(DetectionBox);
    slot.dataType = TK_DATA_INT8;
    slot.size = sizeof(DetectionBox);
    for (uint32_t i = 0; i < kObjectSlots; ++i) {
        std::shared_ptr<IAITensor> tensor;
        if (FaceAICommonUtils::CreateTensor(slot, tensor, 0) != 0) {
            TK_LOGE("create object detection output data failed!");
            objectOutputTensors_.clear();
            return 1;
        }
        objectOutputTensors_.push_back(tensor);
    }
    objectPostProcessor_ = make_shared_nothrow<YoloXPostProcessor>();
    if (objectPostProcessor_ == nullptr) {
        TK_LOGE("create YoloXPostProcessor failed!");
        return 1;
    }
    const std::string modelName = modelService_->GetModelName();
    const std::vector<TensorDimension> inputDims = FaceEngineMgr::GetInstance().GetEngineInputDims(modelName);
    const std::vector<TensorDimension> outputDims = FaceEngineMgr::GetInstance().GetEngineOutputDims(modelName);
    AIContext context;
    context.AddPara("modelInputW", Uint(inputDims[0].w));
    context.AddPara("modelInputH", Uint(inputDims[0].h));
    context.AddPara("confTensorSize", SizeList(outputDims, kObjectnessOutputs));
    context.AddPara("poolTensorSize", SizeList(outputDims, kPooledOutputs));
    context.AddPara("categoryNum", Uint(categoryNum_));
    context.AddPara("valueThresh", inputDims[0].c == 1 ? "valueSvey" : "valueTiny");
    if (objectPostProcessor_->Start(context) != 0) {
        TK_LOGE("Object detection post-processer start failed!");
        return 1;
    }
    return 0;
}

int32_t MultitaskEngine::ObjectDetectionPostProcess(const AIImageInfo& image,
                                                    const std::vector<EngineAippParam>& params,
                                                    std::vector<float*> outputs, DetectionResults& results) {
    if (modelService_ == nullptr || params.empty()) {
        TK_LOGE("modelService_ or params is empty!");
        return 1;
    }
    if (FaceEngineMgr::GetInstance().GetEngineInputDims(modelService_->GetModelName()).empty() ||
        !CheckOutputs(outputs, 0, categoryNum_)) {
        return 1;
    }
    if (objectPostProcessor_ == nullptr && StartObjectPostProcessor() != 0) {
        return 1;
    }
    AIContext context;
    CreateObjectDetectionContext(context, image, params);
    for (uint32_t i = 0; i < kObjectTensors; ++i) {
        const uint64_t bytes = modelService_->GetOutputElementCount(i) * sizeof(float);
        std::static_pointer_cast<AISimpleTensor>(objectInputTensors_[i])
            ->SetBuffer(outputs[i], static_cast<int32_t>(bytes), false);
    }
    if (objectPostProcessor_->Excute(context, objectInputTensors_, objectOutputTensors_) != 0) {
        TK_LOGE("Object detection post-processor excute failed!");
        return 1;
    }
    for (const std::shared_ptr<IAITensor>& tensor : objectOutputTensors_) {
        const auto simple = std::static_pointer_cast<AISimpleTensor>(tensor);
        DetectionBox box;
        if (simple->GetBuffer() == nullptr ||
            memcpy_s(&box, sizeof(box), simple->GetBuffer(), std::min<size_t>(simple->GetSize(), sizeof(box))) != 0) {
            TK_LOGE("object detection output data is invalid!");
            return 1;
        }
        if (box.score > 0.0f) {
            results.objectBoxes.push_back(box);
        }
    }
    return 0;
}

void MultitaskEngine::CreateObjectDetectionContext(AIContext& context, const AIImageInfo& /*image*/,
                                                   const std::vector<EngineAippParam>& params) {
    if (params.empty()) {
        return;
    }
    const EngineAippParam& p = params[0];
    context.AddPara("resizeScaleW", Fixed6(1.0f / static_cast<float>(p.resize.outputW)));
    context.AddPara("resizeScaleH", Fixed6(1.0f / static_cast<float>(p.resize.outputH)));
    context.AddPara("paddingLeft", Uint(p.padding.paddingLeft));
    context.AddPara("paddingTop", Uint(p.padding.paddingTop));
}

int32_t MultitaskEngine::Deinit() {
    DetectionBase::Deinit();
    if (objectPostProcessor_ != nullptr) {
        objectPostProcessor_->Stop();
        objectPostProcessor_.reset();
    }
    return 0;
}

std::shared_ptr<DetectionBase> CreateMultitaskEngine() { return make_shared_nothrow<MultitaskEngine>(); }

namespace {

// The 24 outputs of a two-headed model: the object head (regression 4, objectness 1, classes 7,
// pooled objectness 1) then the face head (confidence 1, regression 4, classes 2, pooled 1), each
// over three score grids with their coarse pooled grids.
std::vector<Dims> MultitaskOutputs(const uint32_t (&grids)[3][2], const uint32_t (&coarse)[3][2]) {
    std::vector<Dims> dims;
    const uint32_t headChannels[2][3] = {{4, 1, 7}, {1, 4, 2}};
    for (const auto& channels : headChannels) {
        for (uint32_t k = 0; k < 3; ++k) {
            for (const uint32_t c : channels) {
                dims.emplace_back(1, c, grids[k][0], grids[k][1]);
            }
            dims.emplace_back(1, 1, coarse[k][0], coarse[k][1]);
        }
    }
    return dims;
}

const uint32_t kTinyGrids[3][2] = {{48, 64}, {24, 32}, {12, 16}};
const uint32_t kTinyCoarse[3][2] = {{12, 16}, {6, 8}, {3, 4}};
const uint32_t kSveyGrids[3][2] = {{40, 52}, {20, 26}, {10, 13}};
const uint32_t kSveyCoarse[3][2] = {{10, 13}, {5, 7}, {4, 5}};

const std::string gMultitaskEngineName = "Detection";

TarvikRegister gMultitaskEngineRegister(
    gMultitaskEngineName, TarvikCreateFuncPtr(&CreateMultitaskEngine),
    {"DETECTION", "multitask_tiny.omc", "DETECTION_BASE", "multitask_svey.omc", "TK_FACE_DETECTION_UV",
     "face_detection_uv.omc"},
    {{Dims(1, 3, 576, 768)}, {Dims(1, 1, 480, 624), Dims(1, 3, 240, 312)}, {Dims(1, 3, 576, 768)}},
    {MultitaskOutputs(kTinyGrids, kTinyCoarse), MultitaskOutputs(kSveyGrids, kSveyCoarse),
     MultitaskOutputs(kTinyGrids, kTinyCoarse)});

}  // namespace

}  // namespace ovra
