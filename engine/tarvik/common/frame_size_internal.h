// Frame sizes arrive as floats from the host's image record and may be anything (NaN, negative,
// beyond 32 bits). Converting such a value to uint32_t directly is undefined; this conversion
// saturates instead, so the pre-processing that follows sees a size it refuses by its own rules.
#ifndef TARVIK_ENGINE_TARVIK_COMMON_FRAME_SIZE_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_COMMON_FRAME_SIZE_INTERNAL_H

#include <cstdint>

namespace ovra {

// The value truncated toward zero as a uint32: 0 for NaN and anything below 1, UINT32_MAX for
// anything at or beyond 2^32. Values in range convert exactly as a plain cast does.
inline uint32_t SaturatedFrameSize(float value) {
    if (!(value >= 1.0f)) {
        return 0;
    }
    if (value >= 4294967296.0f) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace ovra

#endif
