#include "engine/tarvik/aipp_service/tk_aipp_service_cpu_uint8.h"

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

int32_t TKAippServiceCPUUINT8::Process(const AIImageInfo& image, const Options& options,
                                       std::vector<EngineAippParam>& params,
                                       std::vector<std::shared_ptr<IAITensor>>& inputs) {
    if (params.empty()) {
        return 0;
    }
    EngineAippParam& p = params[0];
    if (p.resize.inputW == p.resize.outputW && p.resize.inputH == p.resize.outputH &&
        p.imageFormat == TK_IMAGE_BGR888) {
        if (DirectCreateInput(image, p, inputs) != 0) {
            TK_LOGE("CopyAndConvert2Float failed!");
            return 1;
        }
        return 0;
    }
    return TKAippServiceCPU::Process(image, options, params, inputs);
}

int32_t TKAippServiceCPUUINT8::CropBilinearResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                                               std::vector<std::shared_ptr<IAITensor>>& inputs) {
    return Resample(image, param, inputs, true, true);
}

int32_t TKAippServiceCPUUINT8::CropDownSampleResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                                                 std::vector<std::shared_ptr<IAITensor>>& inputs) {
    return Resample(image, param, inputs, false, true);
}

int32_t TKAippServiceCPUUINT8::DirectCreateInput(const AIImageInfo& image, EngineAippParam& param,
                                                 std::vector<std::shared_ptr<IAITensor>>& inputs) {
    uint64_t w = param.resize.outputW;
    uint64_t h = param.resize.outputH;
    const EnginePaddingParam& pad = param.padding;
    if (pad.paddingSwitch) {
        if (pad.paddingLeft != 0 || pad.paddingTop != 0) {
            TK_LOGE("paddingParam left and top is not 0!");
            return 1;
        }
        w += pad.paddingRight;
        h += pad.paddingBottom;
    }
    const uint64_t size = w * h * 3;
    // The model reads size bytes straight from the frame: the frame's buffer must hold all of them.
    // A host's own IAITensor has no buffer of ours to read: it is refused like a missing one.
    const auto* frame = dynamic_cast<const AISimpleTensor*>(image.imageTensor.get());
    void* frameBuf = frame == nullptr ? nullptr : frame->GetBuffer();
    if (frameBuf == nullptr || size == 0 || size > frame->GetSize() || size > 0x7FFFFFFFu) {
        TK_LOGE("image buffer err: model input needs %llu bytes, imageTensor holds %u",
                static_cast<unsigned long long>(size), frame == nullptr ? 0u : frame->GetSize());
        return 1;
    }
    if (dstTensor_ == nullptr || std::static_pointer_cast<AISimpleTensor>(dstTensor_)->GetSize() < size) {
        TensorDimension dim;
        dim.n = 1;
        dim.c = 3;
        dim.h = static_cast<uint32_t>(h);
        dim.w = static_cast<uint32_t>(w);
        dim.dataType = TK_DATA_UINT8;
        dim.size = static_cast<uint32_t>(size);
        dim.name = "aippsharedtensor";
        std::shared_ptr<IAITensor> tensor;
        if (FaceAICommonUtils::CreateTensor(dim, tensor, 0) != 0 || tensor == nullptr) {
            TK_LOGE("create aipp cpu bgr dstTensor_ failed!");
            return 1;
        }
        dstTensor_ = tensor;
    }
    std::static_pointer_cast<AISimpleTensor>(dstTensor_)->SetBuffer(frameBuf, static_cast<int32_t>(size), false);
    dstShared_ = true;
    inputs.push_back(dstTensor_);
    return 0;
}

}  // namespace ovra
