// The one routine that allocates a framework tensor of a given shape, and the element-size table.
#ifndef TARVIK_ALGORITHM_FACE_UTILS_FACE_AI_COMMON_UTILS_H
#define TARVIK_ALGORITHM_FACE_UTILS_FACE_AI_COMMON_UTILS_H

#include <cstdint>
#include <memory>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

class FaceAICommonUtils {
public:
    // Allocates tensor for dim (an "AINeuralNetworkIonBuffer") and fills every byte with fillValue.
    static int32_t CreateTensor(const TensorDimension& dim, std::shared_ptr<IAITensor>& tensor, uint8_t fillValue);
    // Element size in bytes of a dataType code; false for a code outside the table.
    static bool GetDataTypeSize(int32_t dataType, uint32_t& size);
};

}  // namespace ovra

#endif
