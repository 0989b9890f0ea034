/*
 * Produces the model input for a batch of faces, either with one service call for all records or
 * by collecting single images in one tensor. On the collecting path, face k occupies the bytes
 * from k * imageBytes, in the order of params. The packed tensor is appended to inputs only after
 * every face was copied, so a failure there leaves inputs unchanged.
 */
#include "engine/tarvik/model_engine/face_batch_input_internal.h"

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/securec/securec.h"

namespace ovra {

int32_t PrepareFaceBatchInput(AippService& service, const AIImageInfo& image, const Options& options,
                              std::vector<EngineAippParam>& params, uint32_t batchSize, uint32_t imageW,
                              uint32_t imageH, std::shared_ptr<IAITensor>& tensor,
                              std::vector<std::shared_ptr<IAITensor>>& inputs) {
    if (options.device != 1 || batchSize <= 1) {
        return service.Process(image, options, params, inputs);
    }
    // Each record needs its own place, so a surplus record would be written past the end of the
    // tensor.
    if (params.size() > batchSize) {
        TK_LOGE("batch of %zu faces, the model takes %u", params.size(), batchSize);
        return 1;
    }
    const uint32_t elementSize = options.uint8Input ? 1 : 4;
    // A 112 x 112 float input takes 112 * 112 * 3 * 4 = 150528 bytes, and a batch of 4 takes
    // 602112. The 64-bit types let the check below refuse totals that dim.size could not hold.
    const uint64_t imageBytes = static_cast<uint64_t>(imageW) * imageH * 3 * elementSize;
    const uint64_t totalBytes = imageBytes * batchSize;
    if (imageBytes == 0 || totalBytes > UINT32_MAX) {
        TK_LOGE("batch input size error, imageW = %u, imageH = %u, batch = %u", imageW, imageH, batchSize);
        return 1;
    }
    auto* packed = tensor == nullptr ? nullptr : static_cast<AISimpleTensor*>(tensor.get());
    // The tensor is kept from call to call as long as its byte count fits.
    if (packed == nullptr || packed->GetSize() != totalBytes) {
        TensorDimension dim;
        dim.n = batchSize;
        dim.c = 3;
        dim.h = imageH;
        dim.w = imageW;
        dim.dataType = options.uint8Input ? TK_DATA_UINT8 : TK_DATA_FLOAT32;
        dim.size = static_cast<uint32_t>(totalBytes);
        dim.name = "aipp";
        tensor.reset();
        if (FaceAICommonUtils::CreateTensor(dim, tensor, 0) != 0 || tensor == nullptr) {
            TK_LOGE("create batch input tensor failed!");
            tensor.reset();
            return 1;
        }
        packed = static_cast<AISimpleTensor*>(tensor.get());
    }
    auto* dst = static_cast<uint8_t*>(packed->GetBuffer());
    // Only the places after the last face are zeroed: every face's place is copied over below.
    const uint64_t usedBytes = imageBytes * params.size();
    // With 3 faces in a batch of 4, only the last quarter is cleared, which also removes a face
    // left from an earlier call. A full batch skips the clearing.
    if (dst == nullptr || (usedBytes < totalBytes &&
                           memset_s(dst + usedBytes, totalBytes - usedBytes, 0, totalBytes - usedBytes) != EOK)) {
        TK_LOGE("batch input memset_s failed!");
        return 1;
    }
    for (size_t k = 0; k < params.size(); ++k) {
        // The service gets a copy of one record, so it must answer with exactly one tensor, and
        // the caller's params stay as they are.
        std::vector<EngineAippParam> one{params[k]};
        std::vector<std::shared_ptr<IAITensor>> single;
        if (service.Process(image, options, one, single) != 0 || single.size() != 1 || single[0] == nullptr) {
            TK_LOGE("prepare face %zu of the batch failed!", k);
            return 1;
        }
        const auto* src = static_cast<const AISimpleTensor*>(single[0].get());
        // A larger prepared buffer is accepted, and just its first imageBytes are used.
        if (src->GetBuffer() == nullptr || src->GetSize() < imageBytes) {
            TK_LOGE("prepared image of %u bytes, the model takes %llu", src->GetSize(),
                    static_cast<unsigned long long>(imageBytes));
            return 1;
        }
        // The bound passed is the room left from place k to the end of the tensor, not its full
        // size.
        if (memcpy_s(dst + k * imageBytes, totalBytes - k * imageBytes, src->GetBuffer(), imageBytes) != EOK) {
            TK_LOGE("batch input memcpy_s failed!");
            return 1;
        }
    }
    // inputs shares this buffer with tensor, so a later call that reuses the tensor overwrites it.
    // The model must have consumed the input by then.
    inputs.push_back(tensor);
    return 0;
}

}  // namespace ovra
