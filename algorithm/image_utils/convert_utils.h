// Pixel format conversions of frames.
#ifndef TARVIK_ALGORITHM_IMAGE_UTILS_CONVERT_UTILS_H
#define TARVIK_ALGORITHM_IMAGE_UTILS_CONVERT_UTILS_H

#include <cstdint>

namespace ovra {

class ConvertUtils {
public:
    // Packed B,G,R (no row padding) to four-byte 0,B,G,R; dst holds width * height * 4 bytes.
    // 0 ok, -1 for a null buffer or a size below 1.
    static int32_t BGR2XBGR(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
};

}  // namespace ovra

#endif
