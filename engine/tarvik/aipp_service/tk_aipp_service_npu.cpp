#include "engine/tarvik/aipp_service/tk_aipp_service_npu.h"

#include <cstdio>

#include "algorithm/face_utils/face_ai_common_utils.h"

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

// Limits of the NPU's dynamic pre-processing stage.
constexpr uint32_t kMinResizeSide = 16;
constexpr uint32_t kMaxResizeInputW = 1920;
constexpr uint32_t kMaxResizeOutputW = 768;
constexpr uint64_t kMaxResizeRatio = 16;
constexpr uint16_t kMaxMean = 255;
constexpr uint8_t kRotateValues = 4;

uint64_t FrameW(const AIImageInfo& image) { return static_cast<uint64_t>(TKAippServiceNPU::FrameSide(image.width)); }
uint64_t FrameH(const AIImageInfo& image) { return static_cast<uint64_t>(TKAippServiceNPU::FrameSide(image.height)); }

bool CropStartsInside(const AIImageInfo& image, const EngineCropParam& crop) {
    return crop.cropXmin < FrameW(image) && crop.cropYmin < FrameH(image);
}

// Summed in 64 bits: a wrapped sum would pass a crop that leaves the frame.
bool CropEndsInside(const AIImageInfo& image, const EngineCropParam& crop) {
    return uint64_t{crop.cropXmin} + crop.cropW <= FrameW(image) &&
           uint64_t{crop.cropYmin} + crop.cropH <= FrameH(image);
}

bool ResizeInputInRange(const EngineResizeParam& resize) {
    return resize.inputW >= kMinResizeSide && resize.inputW <= kMaxResizeInputW && resize.inputH >= kMinResizeSide;
}

bool ResizeOutputInRange(const EngineResizeParam& resize) {
    return resize.outputW >= kMinResizeSide && resize.outputW <= kMaxResizeOutputW && resize.outputH >= kMinResizeSide;
}

bool ResizeRatioInRange(const EngineResizeParam& resize) {
    const bool widthOk =
        resize.outputW <= kMaxResizeRatio * resize.inputW && resize.inputW / kMaxResizeRatio <= resize.outputW;
    const bool heightOk =
        resize.inputH <= kMaxResizeRatio * resize.outputH && resize.outputH / kMaxResizeRatio <= resize.inputH;
    return widthOk && heightOk;
}

bool MeanInRange(const EngineMeanParam& mean) {
    return mean.mean0 <= kMaxMean && mean.mean1 <= kMaxMean && mean.mean2 <= kMaxMean && mean.mean3 <= kMaxMean;
}

}  // namespace

int32_t TKAippServiceNPU::CreateBlockTensor(uint32_t size, std::shared_ptr<IAITensor>& block) {
    TensorDimension dim;
    dim.n = 1;
    dim.c = size;
    dim.h = 1;
    dim.w = 1;
    dim.dataType = TK_DATA_UINT8;
    dim.size = size;
    dim.name = "aippTensorDim";
    return FaceAICommonUtils::CreateTensor(dim, block, 0) != 0 || block == nullptr ? 1 : 0;
}

int32_t TKAippServiceNPU::FrameSide(float side) {
    if (!(side >= 1.0f)) {
        return 0;
    }
    return side >= 2147483520.0f ? 2147483647 : static_cast<int32_t>(side);
}

bool TKAippServiceNPU::StageAccepts(const AIImageInfo& image, const EngineAippParam& param, std::string& rule) {
    char text[160] = {};
    const EngineCropParam& crop = param.crop;
    const EngineResizeParam& resize = param.resize;
    if (crop.cropSwitch && (!CropStartsInside(image, crop) || !CropEndsInside(image, crop))) {
        (void)snprintf(text, sizeof(text), "crop %u,%u %ux%u leaves the %.0fx%.0f frame", crop.cropXmin, crop.cropYmin,
                       crop.cropW, crop.cropH, static_cast<double>(image.width), static_cast<double>(image.height));
    } else if (resize.resizeSwitch && !ResizeInputInRange(resize)) {
        (void)snprintf(text, sizeof(text), "resize input %ux%u out of range (width %u..%u, height >= %u)",
                       resize.inputW, resize.inputH, kMinResizeSide, kMaxResizeInputW, kMinResizeSide);
    } else if (resize.resizeSwitch && !ResizeOutputInRange(resize)) {
        (void)snprintf(text, sizeof(text), "resize output %ux%u out of range (width %u..%u, height >= %u)",
                       resize.outputW, resize.outputH, kMinResizeSide, kMaxResizeOutputW, kMinResizeSide);
    } else if (resize.resizeSwitch && !ResizeRatioInRange(resize)) {
        (void)snprintf(text, sizeof(text), "resize %ux%u to %ux%u scales by more than %u", resize.inputW, resize.inputH,
                       resize.outputW, resize.outputH, static_cast<uint32_t>(kMaxResizeRatio));
    } else if (param.mean.meanSwitch && !MeanInRange(param.mean)) {
        (void)snprintf(text, sizeof(text), "mean above %u", static_cast<uint32_t>(kMaxMean));
    } else if (param.rotate.rotateParam >= kRotateValues) {
        (void)snprintf(text, sizeof(text), "rotateParam %u out of range 0..%u",
                       static_cast<uint32_t>(param.rotate.rotateParam), static_cast<uint32_t>(kRotateValues - 1));
    } else {
        return true;
    }
    rule = text;
    return false;
}

int32_t TKAippServiceNPU::Process(const AIImageInfo& image, const Options& options,
                                  std::vector<EngineAippParam>& params,
                                  std::vector<std::shared_ptr<IAITensor>>& inputs) {
    const size_t faceNum = params.size();
    if (faceNum == 0 || faceNum > AIPP_DYN_MAX_BATCH) {
        TK_LOGE("batch size error, faceNum = %d, max bacth size = %d.", static_cast<int32_t>(faceNum),
                static_cast<int32_t>(AIPP_DYN_MAX_BATCH));
        return 1;
    }
    const uint8_t batch = static_cast<uint8_t>(faceNum);
    if (CreateImageAndAippTensor(image, batch) != 0) {
        TK_LOGE("CreateImageAndAippTensor failed.");
        return 1;
    }
    AippDynParam dyn{};
    if (SetDynParam(image, options, batch, params[0], dyn) != 0) {
        TK_LOGE("SetDynParam failed.");
        return 1;
    }
    if (aippTensor_ == nullptr) {
        TK_LOGE("aippTensor_ is nullptr!");
        return 1;
    }
    auto block = std::static_pointer_cast<AISimpleTensor>(aippTensor_);
    uint8_t* blockBuf = static_cast<uint8_t*>(block->GetBuffer());
    if (blockBuf == nullptr) {
        TK_LOGE("aippTensorBuf is nullptr!");
        return 1;
    }
    if (memcpy_s(blockBuf, block->GetSize(), &dyn, sizeof(dyn)) != EOK) {
        TK_LOGE("AippDynParam memcpy_s failed!");
        return 1;
    }
    if (HandleDynBatchParam(batch, image, params, blockBuf + AIPP_DYN_PARAM_SIZE)) {
        TK_LOGE("HandleDynBatchParam failed!");
        return 1;
    }
    inputs.push_back(imageTensor_);
    inputs.push_back(aippTensor_);
    return 0;
}

bool TKAippServiceNPU::HandleDynBatchParam(uint8_t batch, const AIImageInfo& image,
                                           std::vector<EngineAippParam>& params, uint8_t* dst) {
    // The records follow the header inside the block: their room is what the block has left.
    const uint64_t blockSize =
        aippTensor_ == nullptr ? 0 : std::static_pointer_cast<AISimpleTensor>(aippTensor_)->GetSize();
    const uint64_t room = blockSize > AIPP_DYN_PARAM_SIZE ? blockSize - AIPP_DYN_PARAM_SIZE : 0;
    for (uint32_t k = 0; k < batch && k < params.size(); ++k) {
        AippDynBatchParam record{};
        if (SetDynBatchParam(image, params[k], record) != 0) {
            TK_LOGE("SetDynBatchParam failed!");
            return true;
        }
        const uint64_t offset = uint64_t{AIPP_DYN_BATCH_PARAM_SIZE} * k;
        uint8_t* to = dst == nullptr ? nullptr : dst + offset;
        if (memcpy_s(to, room > offset ? static_cast<size_t>(room - offset) : 0, &record, sizeof(record)) != EOK) {
            TK_LOGE("AippDynBatchParam memcpy_s failed!");
            return true;
        }
    }
    return false;
}

int32_t TKAippServiceNPU::SetDynParam(const AIImageInfo& image, const Options& options, uint8_t batch,
                                      EngineAippParam& first, AippDynParam& dyn) {
    if (SetImageParam(image, options, first, dyn) != 0) {
        TK_LOGE("SetImageParam failed.");
        return 1;
    }
    // The colour conversion follows the first record for the whole batch.
    if (SetCscMatrix(dyn, static_cast<TKImageFormat>(first.imageFormat)) != 0) {
        TK_LOGE("SetCscMatrix failed!");
        return 1;
    }
    if (SetBatchNum(batch, dyn) != 0) {
        TK_LOGE("SetBatchNum failed!");
        return 1;
    }
    return 0;
}

int32_t TKAippServiceNPU::SetBatchNum(uint8_t batch, AippDynParam& dyn) {
    dyn.batchNum = batch;
    dyn.multiBatch = batch > 1 ? 1 : 0;
    return 0;
}

int32_t TKAippServiceNPU::SetDynBatchParam(const AIImageInfo& image, const EngineAippParam& param,
                                           AippDynBatchParam& batchParam) {
    if (SetCropParam(image, param.crop, batchParam) != 0) {
        TK_LOGE("SetCropParam failed!");
        return 1;
    }
    if (SetResizeParam(image, param.resize, batchParam) != 0) {
        TK_LOGE("SetResizeParam failed!");
        return 1;
    }
    if (SetPaddingParam(image, param.padding, batchParam) != 0) {
        TK_LOGE("SetPaddingParam failed!");
        return 1;
    }
    if (SetMeanParam(image, param.mean, batchParam) != 0) {
        TK_LOGE("SetMeanParam failed!");
        return 1;
    }
    if (SetVarParam(image, param.var, batchParam) != 0) {
        TK_LOGE("SetVarParam failed!");
        return 1;
    }
    if (SetRotateParam(image, param.rotate, batchParam) != 0) {
        TK_LOGE("SetRotateParam failed!");
        return 1;
    }
    return 0;
}

int32_t TKAippServiceNPU::SetCropParam(const AIImageInfo& image, const EngineCropParam& crop,
                                       AippDynBatchParam& batchParam) {
    if (!crop.cropSwitch) {
        return 0;
    }
    if (!CropStartsInside(image, crop)) {
        TK_LOGE("crop param err: cropXmin = %u, cropYmin = %u, imageWidth = %f, imageHeight = %f", crop.cropXmin,
                crop.cropYmin, image.width, image.height);
        return 1;
    }
    if (!CropEndsInside(image, crop)) {
        TK_LOGE(
            "crop param err: cropXmin = %u, cropYmin = %u, cropW = %u, cropH = %u, imageWidth = %f, imageHeight = %f",
            crop.cropXmin, crop.cropYmin, crop.cropW, crop.cropH, image.width, image.height);
        return 1;
    }
    batchParam.cropSwitch = 1;
    batchParam.cropX = static_cast<int32_t>(crop.cropXmin);
    batchParam.cropY = static_cast<int32_t>(crop.cropYmin);
    batchParam.cropW = static_cast<int32_t>(crop.cropW);
    batchParam.cropH = static_cast<int32_t>(crop.cropH);
    return 0;
}

int32_t TKAippServiceNPU::SetResizeParam(const AIImageInfo& image, const EngineResizeParam& resize,
                                         AippDynBatchParam& batchParam) {
    (void)image;
    if (!resize.resizeSwitch) {
        return 0;
    }
    if (!ResizeInputInRange(resize)) {
        TK_LOGE("resize param err: inputW = %u, minInputW = %u, maxInputW = %u, inputH = %u, minInputH = %u",
                resize.inputW, kMinResizeSide, kMaxResizeInputW, resize.inputH, kMinResizeSide);
        return 1;
    }
    if (!ResizeOutputInRange(resize)) {
        TK_LOGE("resize param err: outputW = %u, minOutputtW = %u, maxOutputW = %u, outputH = %u, minOutputH = %u",
                resize.outputW, kMinResizeSide, kMaxResizeOutputW, resize.outputH, kMinResizeSide);
        return 1;
    }
    if (!ResizeRatioInRange(resize)) {
        TK_LOGE("resize param err: inputW = %u, outputW = %u", resize.inputW, resize.outputW);
        return 1;
    }
    batchParam.resizeSwitch = 1;
    batchParam.resizeInputW = static_cast<int32_t>(resize.inputW);
    batchParam.resizeInputH = static_cast<int32_t>(resize.inputH);
    batchParam.resizeOutputW = static_cast<int32_t>(resize.outputW);
    batchParam.resizeOutputH = static_cast<int32_t>(resize.outputH);
    return 0;
}

int32_t TKAippServiceNPU::SetPaddingParam(const AIImageInfo& image, const EnginePaddingParam& padding,
                                          AippDynBatchParam& batchParam) {
    (void)image;
    if (padding.paddingSwitch) {
        batchParam.paddingSwitch = 1;
        batchParam.paddingTop = static_cast<int32_t>(padding.paddingTop);
        batchParam.paddingBottom = static_cast<int32_t>(padding.paddingBottom);
        batchParam.paddingLeft = static_cast<int32_t>(padding.paddingLeft);
        batchParam.paddingRight = static_cast<int32_t>(padding.paddingRight);
    }
    return 0;
}

int32_t TKAippServiceNPU::SetMeanParam(const AIImageInfo& image, const EngineMeanParam& mean,
                                       AippDynBatchParam& batchParam) {
    (void)image;
    if (!mean.meanSwitch) {
        return 0;
    }
    if (!MeanInRange(mean)) {
        TK_LOGE("mean param err: mean0 = %u, mean1 = %u, mean2 = %u, mean3 = %u", mean.mean0, mean.mean1, mean.mean2,
                mean.mean3);
        return 1;
    }
    batchParam.mean[0] = static_cast<int16_t>(mean.mean0);
    batchParam.mean[1] = static_cast<int16_t>(mean.mean1);
    batchParam.mean[2] = static_cast<int16_t>(mean.mean2);
    batchParam.mean[3] = static_cast<int16_t>(mean.mean3);
    return 0;
}

int32_t TKAippServiceNPU::SetVarParam(const AIImageInfo& image, const EngineVarParam& var,
                                      AippDynBatchParam& batchParam) {
    (void)image;
    if (var.varSwitch) {
        batchParam.varReciprocal[0] = var.varReci0;
        batchParam.varReciprocal[1] = var.varReci1;
        batchParam.varReciprocal[2] = var.varReci2;
        batchParam.varReciprocal[3] = var.varReci3;
    }
    return 0;
}

int32_t TKAippServiceNPU::SetRotateParam(const AIImageInfo& image, const EngineRotateParam& rotate,
                                         AippDynBatchParam& batchParam) {
    (void)image;
    if (rotate.rotateParam >= kRotateValues) {
        TK_LOGE("rotate param err: rotateParam = %u, ", static_cast<uint32_t>(rotate.rotateParam));
        return 1;
    }
    batchParam.rotateValue = rotate.rotateParam;
    return 0;
}

}  // namespace ovra
