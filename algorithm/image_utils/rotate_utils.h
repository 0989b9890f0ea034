// Pixel-moving rotations of packed BGR frames and of YUV 4:2:0 semi-planar frames.
#ifndef TARVIK_ALGORITHM_IMAGE_UTILS_ROTATE_UTILS_H
#define TARVIK_ALGORITHM_IMAGE_UTILS_ROTATE_UTILS_H

#include <cstdint>

namespace ovra {

// Clockwise rotation in degrees; the same values as TKDegree.
enum RotateAngle : int32_t {
    ROTATE_ANGLE_0 = 0,
    ROTATE_ANGLE_90 = 90,
    ROTATE_ANGLE_180 = 180,
    ROTATE_ANGLE_270 = 270,
};

class RotateUtils {
public:
    // Rotates a packed BGR image of width x height pixels (rows without padding) into dst, which holds
    // width * height * 3 bytes. Angles other than 90, 180 and 270 copy the image. 0 ok, 1 failure.
    static int32_t RGBImgRotate(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, RotateAngle angle);
    // Rotates a YUV 4:2:0 semi-planar image whose rows are stride bytes apart (0 = width) into a tightly
    // packed dst of (width * height * 3) / 2 bytes. 0 ok, -1 for a stride below the width or an
    // unsupported angle.
    static int32_t YUVImgRotate(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, RotateAngle angle,
                                int32_t stride);
};

}  // namespace ovra

#endif
