// Image-side helpers of the face engines: frame rotation, half-precision conversion, NV12 to BGR,
// and the rotation of per-face results (boxes, landmark points, masks) between orientations.
#ifndef TARVIK_ALGORITHM_FACE_UTILS_FACE_CV_COMMON_UTILS_H
#define TARVIK_ALGORITHM_FACE_UTILS_FACE_CV_COMMON_UTILS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

namespace ai {
// Sizes of an NV12 frame: stride is the row pitch in bytes of both planes.
struct Size {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
};
}  // namespace ai

class FaceCVCommonUtils {
public:
    // Moves the pixels of src (tightly packed, format 0, 1 or 11) into dst rotated clockwise by degree;
    // another format is refused (1).
    static int32_t RotateImage(const AIImageInfo& image, uint8_t* src, uint8_t* dst, const TKDegree& degree);
    // Rotates the frame and describes the rotated frame in out (sizes, stride and format).
    static int32_t RotateImageClockwise(const AIImageInfo& in, AIImageInfo& out, uint8_t* src, uint8_t* dst,
                                        const TKDegree& degree);
    // Exact IEEE 754 binary16 bit pattern to binary32.
    static float ConvUint16ToFloat(uint16_t value);
    // NV12 to packed B,G,R in fixed point; output row r starts at dst + r * 3 * dstPitch.
    static int32_t ConvertNV12ToFixedBGR(uint8_t* src, uint8_t* dst, ai::Size size, int32_t dstPitch);
    // Debugging aid: writes size bytes of data to an existing file.
    static void WriteTinyYuv2File(const uint8_t* data, uint32_t size, const std::string& path);

    // Box in the unrotated frame to the frame rotated clockwise by degree; image is the rotated frame.
    static int32_t RotateFaceBboxClockwise(const AIImageInfo& image, const TKFaceBBox& in, const TKDegree& degree,
                                           TKFaceBBox& out);
    // All landmark coordinates turned clockwise by degree; image is the frame the points were measured in.
    static int32_t RotateFaceLandmarkClockwise(const AIImageInfo& image, TKFacePoints& points, const TKDegree& degree);
    static int32_t RotateFaceMaskClockwise(TKFaceMask& mask, const TKDegree& degree);
    // Fills map (at least 16 x 16 entries) with the cell-to-cell moves of a 16 x 16 mask rotation.
    static int32_t GetFaceMaskRotateMap(std::vector<uint32_t>& map, const TKDegree& degree);
};

}  // namespace ovra

#endif
