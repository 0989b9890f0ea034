#include "algorithm/face_utils/face_ai_common_utils.h"

#include <limits>
#include <map>
#include <string>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

const std::map<int32_t, uint32_t>& DataTypeSizes() {
    static const std::map<int32_t, uint32_t> table{
        {TK_DATA_FLOAT32, 4}, {TK_DATA_FLOAT16, 2}, {TK_DATA_INT8, 1}, {TK_DATA_INT32, 4}, {TK_DATA_UINT8, 1}};
    return table;
}

}  // namespace

bool FaceAICommonUtils::GetDataTypeSize(int32_t dataType, uint32_t& size) {
    auto it = DataTypeSizes().find(dataType);
    if (it == DataTypeSizes().end()) {
        return false;
    }
    size = it->second;
    return true;
}

int32_t FaceAICommonUtils::CreateTensor(const TensorDimension& dim, std::shared_ptr<IAITensor>& tensor,
                                        uint8_t fillValue) {
    tensor = AITensorFactory::GetInstance()->CreateTensor("AINeuralNetworkIonBuffer");
    if (tensor == nullptr) {
        TK_LOGE("CreateTensor failed!");
        return 1;
    }
    uint32_t elementSize = 0;
    if (!GetDataTypeSize(dim.dataType, elementSize)) {
        TK_LOGE("query data type size failed, dataType = %d!", dim.dataType);
        return 1;
    }
    // The framework takes the byte size as a 32-bit value: a shape that is empty or whose size does
    // not fit is refused instead of allocating a short buffer.
    // Every step is checked: a product that wraps around 64 bits could land on a small size.
    uint64_t wide = elementSize;
    bool fits = true;
    for (const uint32_t side : {dim.n, dim.c, dim.h, dim.w}) {
        fits = fits && !__builtin_mul_overflow(wide, static_cast<uint64_t>(side), &wide);
    }
    if (!fits || wide == 0 || wide > std::numeric_limits<uint32_t>::max()) {
        TK_LOGE("invalid tensor size, n = %u, c = %u, h = %u, w = %u, dataType = %d!", dim.n, dim.c, dim.h, dim.w,
                dim.dataType);
        return 1;
    }
    const uint32_t size = static_cast<uint32_t>(wide);
    auto simple = std::static_pointer_cast<AISimpleTensor>(tensor);
    AITensorDescription description =
        AINeuralNetworkBuffer::GetDescription(std::to_string(size), std::to_string(dim.dataType), std::to_string(dim.n),
                                              std::to_string(dim.c), std::to_string(dim.h), std::to_string(dim.w));
    if (!simple->Init(description)) {
        TK_LOGE("tensor init failed!");
        return 1;
    }
    void* buffer = simple->GetBuffer();
    if (buffer == nullptr) {
        TK_LOGE("tensorBuf is nullptr!");
        return 1;
    }
    if (memset_s(buffer, simple->GetSize(), fillValue, size) != EOK) {
        TK_LOGE("tensorBuf memset_s failed!");
        return 1;
    }
    return 0;
}

}  // namespace ovra
