#include "engine/tarvik/aipp_service/tk_aipp_service_npu_bgr.h"

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "algorithm/image_utils/convert_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr float kMaxImageSide = 4096.0f;
constexpr int32_t kWidthAlign = 16;
// The NPU stage reads X,B,G,R pixels, 4 bytes each.
constexpr uint32_t kXbgrPixelBytes = 4;
constexpr uint32_t kBgrBlockSize = AIPP_DYN_PARAM_SIZE + AIPP_DYN_BATCH_PARAM_SIZE;

}  // namespace

int32_t TKAippServiceNPU_BGR::CreateImageAndAippTensor(const AIImageInfo& image, uint32_t faceNum) {
    if (faceNum != 1) {
        TK_LOGE("face Num not support, faceNum = %d!", static_cast<int32_t>(faceNum));
        return 1;
    }
    const uint64_t w = static_cast<uint64_t>(FrameSide(image.width));
    const uint64_t h = static_cast<uint64_t>(FrameSide(image.height));
    imageTensor_ = nullptr;
    // The frame is read as w x h packed B,G,R pixels without row padding; its buffer must hold them,
    // and is checked before the X,B,G,R tensor of that size is allocated.
    // A host's own IAITensor has no buffer of ours to read: it is refused like a missing one.
    const auto* frame = dynamic_cast<const AISimpleTensor*>(image.imageTensor.get());
    const uint8_t* src = frame == nullptr ? nullptr : static_cast<const uint8_t*>(frame->GetBuffer());
    if (src == nullptr) {
        // Nothing to convert: the conversion reports the missing pixels, and no tensor is made for them.
        (void)ConvertUtils::BGR2XBGR(src, nullptr, static_cast<int32_t>(w), static_cast<int32_t>(h));
        TK_LOGE("BGR2XBGR failed!");
        return 1;
    }
    if (uint64_t{frame->GetSize()} < w * h * 3) {
        TK_LOGE("image buffer err: need %llu bytes, imageTensor holds %u", static_cast<unsigned long long>(w * h * 3),
                frame->GetSize());
        TK_LOGE("BGR2XBGR failed!");
        return 1;
    }
    const uint64_t bytes = w * h * kXbgrPixelBytes;
    TensorDimension dim;
    dim.n = 1;
    dim.c = bytes > 0xFFFFFFFFu ? 0u : static_cast<uint32_t>(bytes);  // refused by CreateTensor
    dim.h = 1;
    dim.w = 1;
    dim.dataType = TK_DATA_UINT8;
    dim.size = dim.c;
    dim.name = "xbgrTensorDim";
    std::shared_ptr<IAITensor> xbgr;
    if (FaceAICommonUtils::CreateTensor(dim, xbgr, 0) != 0 || xbgr == nullptr) {
        TK_LOGE("CreateTensor failed.");
        return 1;
    }
    imageTensor_ = xbgr;
    uint8_t* dst = static_cast<uint8_t*>(std::static_pointer_cast<AISimpleTensor>(xbgr)->GetBuffer());
    if (ConvertUtils::BGR2XBGR(src, dst, static_cast<int32_t>(w), static_cast<int32_t>(h)) != 0) {
        TK_LOGE("BGR2XBGR failed!");
        imageTensor_ = nullptr;
        return 1;
    }
    if (aippTensor_ == nullptr) {
        std::shared_ptr<IAITensor> block;
        if (CreateBlockTensor(kBgrBlockSize, block) != 0) {
            TK_LOGE("CreateTensor failed!");
            imageTensor_ = nullptr;
            aippTensor_ = nullptr;
            return 1;
        }
        aippTensor_ = block;
    }
    return 0;
}

int32_t TKAippServiceNPU_BGR::SetImageParam(const AIImageInfo& image, const Options& options, EngineAippParam& param,
                                            AippDynParam& dyn) {
    (void)options;
    (void)param;
    const int32_t w = FrameSide(image.width);
    const int32_t h = FrameSide(image.height);
    if (!(w > 0 && image.width <= kMaxImageSide && h > 0 && image.height <= kMaxImageSide)) {
        TK_LOGE("image param err: imgw = %f, h = %f.", image.width, image.height);
        return 1;
    }
    if (w % kWidthAlign != 0) {
        TK_LOGE("image param err: image width = %f", image.width);
        return 1;
    }
    dyn.srcImageW = w;
    dyn.inputFormat = 2;
    dyn.channelSwapSwitch = 1;
    dyn.srcImageH = h;
    return 0;
}

int32_t TKAippServiceNPU_BGR::SetCscMatrix(AippDynParam& dyn, TKImageFormat format) {
    (void)dyn;
    (void)format;
    return 0;
}

}  // namespace ovra
