#include "engine/tarvik/aipp_service/tk_aipp_service_npu_yuv.h"

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr float kMaxImageSide = 4096.0f;
constexpr int32_t kWidthAlign = 16;

struct CscTable {
    int16_t matrix[9];
    uint8_t inputBias[3];
};

// ITU-R BT.601 limited range, YUV to the model's channel order, 256 = 1.0.
constexpr CscTable kCscBgr{{298, 516, 0, 298, -100, -208, 298, 0, 409}, {16, 128, 128}};
constexpr CscTable kCscRgb{{298, 0, 409, 298, -100, -208, 298, 516, 0}, {16, 128, 128}};
constexpr CscTable kCscLuma{{256, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}};

}  // namespace

int32_t TKAippServiceNPU_YUV::CreateImageAndAippTensor(const AIImageInfo& image, uint32_t faceNum) {
    // The stage reads the whole 4:2:0 frame (w x h luma bytes and half as many chroma bytes) from
    // the tensor handed over, so it must be one of ours and hold them; a host's own IAITensor has
    // no buffer the stage can read.
    const uint64_t need =
        static_cast<uint64_t>(FrameSide(image.width)) * static_cast<uint64_t>(FrameSide(image.height)) * 3 / 2;
    const auto* frame = dynamic_cast<const AISimpleTensor*>(image.imageTensor.get());
    if (frame == nullptr || frame->GetBuffer() == nullptr || uint64_t{frame->GetSize()} < need) {
        TK_LOGE("image buffer err: need %llu bytes, imageTensor holds %u", static_cast<unsigned long long>(need),
                frame == nullptr || frame->GetBuffer() == nullptr ? 0u : frame->GetSize());
        imageTensor_ = nullptr;
        return 1;
    }
    imageTensor_ = image.imageTensor;
    const uint32_t size = AIPP_DYN_BATCH_PARAM_SIZE * faceNum + AIPP_DYN_PARAM_SIZE;
    if (aippTensor_ == nullptr || std::static_pointer_cast<AISimpleTensor>(aippTensor_)->GetSize() != size) {
        std::shared_ptr<IAITensor> block;
        if (CreateBlockTensor(size, block) != 0) {
            TK_LOGE("CreateTensor failed!");
            return 1;
        }
        aippTensor_ = block;
    }
    return 0;
}

int32_t TKAippServiceNPU_YUV::SetImageParam(const AIImageInfo& image, const Options& options, EngineAippParam& param,
                                            AippDynParam& dyn) {
    const int32_t w = FrameSide(image.width);
    const int32_t h = FrameSide(image.height);
    if (!(w > 0 && image.width <= kMaxImageSide && h > 0 && image.height <= kMaxImageSide)) {
        TK_LOGE("image param err: imgw = %f, h = %f", image.width, image.height);
        return 1;
    }
    if (w % kWidthAlign != 0) {
        TK_LOGE("image param err: image width = %f", image.width);
        return 1;
    }
    if (h % 2 != 0) {
        TK_LOGE("image param err: image height = %f", image.height);
        return 1;
    }
    dyn.srcImageW = w;
    dyn.inputFormat = 1;
    dyn.srcImageH = h;
    const bool colourModel = param.imageFormat == TK_IMAGE_RGB888 || param.imageFormat == TK_IMAGE_BGR888;
    dyn.chromaSwapSwitch = colourModel && options.imgFormat == TK_IMAGE_YUV420SP_SWAP ? 1 : 0;
    return 0;
}

int32_t TKAippServiceNPU_YUV::SetCscMatrix(AippDynParam& dyn, TKImageFormat format) {
    dyn.cscSwitch = 1;
    const CscTable* table = nullptr;
    if (format == TK_IMAGE_BGR888) {
        table = &kCscBgr;
    } else if (format == TK_IMAGE_RGB888) {
        table = &kCscRgb;
    } else if (format == TK_IMAGE_YUV400) {
        table = &kCscLuma;
    }
    if (table != nullptr) {
        for (int i = 0; i < 9; ++i) {
            dyn.cscMatrix[i] = table->matrix[i];
        }
        for (int i = 0; i < 3; ++i) {
            dyn.cscInputBias[i] = table->inputBias[i];
        }
    }
    return 0;
}

}  // namespace ovra
