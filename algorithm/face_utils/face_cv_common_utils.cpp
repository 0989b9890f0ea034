#include "algorithm/face_utils/face_cv_common_utils.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algorithm/image_utils/image_kernels_internal.h"
#include "algorithm/image_utils/rotate_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

// Frame sizes arrive as floats; conversion is toward zero, saturated so that no size is undefined.
int32_t ToInt32(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<float>(INT32_MIN)) {
        return INT32_MIN;
    }
    if (value >= 2147483648.0f) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

// Both 4:2:0 semi-planar formats share one layout; only the order of the two chroma bytes differs,
// and the rotations keep it.
bool IsYuv420sp(int32_t format) { return format == TK_IMAGE_YUV420SP_SWAP || format == TK_IMAGE_YUV420SP_NATIVE; }

// Bytes of a tightly packed frame: a YUV frame holds H luma rows and H / 2 chroma rows of W bytes.
int64_t PackedFrameBytes(int32_t format, int32_t width, int32_t height) {
    if (format == TK_IMAGE_BGR888) {
        return static_cast<int64_t>(width) * height * 3;
    }
    return static_cast<int64_t>(width) * (static_cast<int64_t>(height) + height / 2);
}

constexpr uint32_t kMaskMapSide = 16;
constexpr size_t kMaskScratchBytes = 4096;

using MaskMapBuilder = void (*)(uint32_t n, std::vector<uint32_t>& map);

void GetMapInFaceDegree0(uint32_t n, std::vector<uint32_t>& map) {
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
            map[i * n + j] = i * n + j;
        }
    }
}

void GetMapInFaceDegree90(uint32_t n, std::vector<uint32_t>& map) {
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
            map[i * n + j] = j * n + (n - 1 - i);
        }
    }
}

void GetMapInFaceDegree180(uint32_t n, std::vector<uint32_t>& map) {
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
            map[i * n + j] = n * n - 1 - (i * n + j);
        }
    }
}

void GetMapInFaceDegree270(uint32_t n, std::vector<uint32_t>& map) {
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
            map[i * n + j] = (n - 1 - j) * n + i;
        }
    }
}

MaskMapBuilder FindMaskMapBuilder(TKDegree degree) {
    static const std::map<TKDegree, MaskMapBuilder> kBuilders = {
        {TK_DEGREE_0, GetMapInFaceDegree0},
        {TK_DEGREE_90, GetMapInFaceDegree90},
        {TK_DEGREE_180, GetMapInFaceDegree180},
        {TK_DEGREE_270, GetMapInFaceDegree270},
    };
    const auto it = kBuilders.find(degree);
    return it == kBuilders.end() ? nullptr : it->second;
}

}  // namespace

int32_t FaceCVCommonUtils::RotateImage(const AIImageInfo& image, uint8_t* src, uint8_t* dst, const TKDegree& degree) {
    if (src == nullptr || dst == nullptr) {
        TK_LOGE("GetBuffer error, inputBuffer:%d, imageTensorBuffer:%d.", src == nullptr ? 1 : 0,
                dst == nullptr ? 1 : 0);
        return 1;
    }
    const int32_t width = ToInt32(image.width);
    const int32_t height = ToInt32(image.height);
    const RotateAngle angle = static_cast<RotateAngle>(degree);
    if (IsYuv420sp(image.format)) {
        if (RotateUtils::YUVImgRotate(src, dst, width, height, angle, 0) != 0) {
            TK_LOGE("rotateYuvImage error, faceDegree[%d].", static_cast<int32_t>(degree));
            return 1;
        }
    } else if (image.format == TK_IMAGE_BGR888) {
        if (RotateUtils::RGBImgRotate(src, dst, width, height, angle) != 0) {
            TK_LOGE("rotateImage error, faceDegree[%d].", static_cast<int32_t>(degree));
            return 1;
        }
    } else {
        // Nothing is rotated for another format: success would leave dst unwritten.
        TK_LOGE("unsupported image format:%d.", image.format);
        return 1;
    }
    return 0;
}

int32_t FaceCVCommonUtils::RotateImageClockwise(const AIImageInfo& in, AIImageInfo& out, uint8_t* src, uint8_t* dst,
                                                const TKDegree& degree) {
    out.format = in.format;
    if (degree == TK_DEGREE_90 || degree == TK_DEGREE_270) {
        out.width = in.height;
        out.height = in.width;
        out.stride = in.height;
    } else {
        out.width = in.width;
        out.height = in.height;
        out.stride = in.width;
    }
    if (degree == TK_DEGREE_0) {
        if (in.format != TK_IMAGE_BGR888 && !IsYuv420sp(in.format)) {
            TK_LOGE("unsupported image format:%d.", in.format);
            return 1;
        }
        // Sized in integers from the frame's whole pixels: the copy never reads past the frame's rows.
        const int64_t bytes = PackedFrameBytes(in.format, ToInt32(in.width), ToInt32(in.height));
        const size_t count = bytes > 0 ? static_cast<size_t>(bytes) : 0;
        if (memcpy_s(dst, count, src, count) != EOK) {
            TK_LOGE("imageBuffer memcpy failed.");
            return 1;
        }
        return 0;
    }
    if (RotateImage(in, src, dst, degree) != 0) {
        TK_LOGE("ImgRotateHandle failed.");
        return 1;
    }
    return 0;
}

float FaceCVCommonUtils::ConvUint16ToFloat(uint16_t value) {
    // The magnitude moved into binary32 position is the value scaled by 2^-112; rescaling keeps subnormals
    // exact, and anything that lands at 2^16 or above was an infinity or a NaN.
    const uint32_t magnitude = static_cast<uint32_t>(value & 0x7FFFu) << 13;
    float scaled;
    std::memcpy(&scaled, &magnitude, sizeof(scaled));
    scaled *= 5.192296858534828e33f;  // 2^112
    uint32_t bits;
    std::memcpy(&bits, &scaled, sizeof(bits));
    if (scaled >= 65536.0f) {
        bits |= 0x7F800000u;
    }
    bits |= static_cast<uint32_t>(value & 0x8000u) << 16;
    float result;
    std::memcpy(&result, &bits, sizeof(result));
    return result;
}

int32_t FaceCVCommonUtils::ConvertNV12ToFixedBGR(uint8_t* src, uint8_t* dst, ai::Size size, int32_t dstPitch) {
    if (size.width < 1 || size.height < 2) {
        return 0;
    }
    // Rows narrower than the frame would make row pairs read and write past the buffers.
    if (src == nullptr || dst == nullptr || size.stride < size.width || dstPitch < size.width) {
        TK_LOGE("NV12 size is invalid! Width %d, stride %d, dstPitch %d.", size.width, size.stride, dstPitch);
        return 1;
    }
    image_kernels::ConvertNv12ToFixedBgr(src, dst, size.width, size.height, size.stride, dstPitch);
    return 0;
}

void FaceCVCommonUtils::WriteTinyYuv2File(const uint8_t* data, uint32_t size, const std::string& path) {
    char resolved[PATH_MAX + 1] = {};
    if (path.size() > PATH_MAX || realpath(path.c_str(), resolved) == nullptr) {
        TK_LOGE("realpath failed!");
        return;
    }
    FILE* file = std::fopen(resolved, "w+");
    if (file == nullptr) {
        TK_LOGE("fail to open [%s]", path.c_str());
        return;
    }
    (void)std::fwrite(data, 1, size, file);
    (void)std::fclose(file);
}

int32_t FaceCVCommonUtils::RotateFaceBboxClockwise(const AIImageInfo& image, const TKFaceBBox& in,
                                                   const TKDegree& degree, TKFaceBBox& out) {
    const float w = image.width;
    const float h = image.height;
    switch (degree) {
        case TK_DEGREE_0:
            out = in;
            break;
        case TK_DEGREE_90:
            out.left = w - in.bottom;
            out.top = in.left;
            out.right = w - in.top;
            out.bottom = in.right;
            break;
        case TK_DEGREE_180:
            out.left = w - in.right;
            out.top = h - in.bottom;
            out.right = w - in.left;
            out.bottom = h - in.top;
            break;
        case TK_DEGREE_270:
            out.left = in.top;
            out.top = h - in.right;
            out.right = in.bottom;
            out.bottom = h - in.left;
            break;
        default:
            break;
    }
    return 0;
}

int32_t FaceCVCommonUtils::RotateFaceLandmarkClockwise(const AIImageInfo& image, TKFacePoints& points,
                                                       const TKDegree& degree) {
    const float w = image.width;
    const float h = image.height;
    for (uint32_t i = 0; i < TK_FACE_POINTS_CAPACITY; ++i) {
        const float x = points.x[i];
        const float y = points.y[i];
        switch (degree) {
            case TK_DEGREE_90:
                points.x[i] = h - y;
                points.y[i] = x;
                break;
            case TK_DEGREE_180:
                points.x[i] = w - x;
                points.y[i] = h - y;
                break;
            case TK_DEGREE_270:
                points.x[i] = y;
                points.y[i] = w - x;
                break;
            default:
                return 0;
        }
    }
    return 0;
}

int32_t FaceCVCommonUtils::GetFaceMaskRotateMap(std::vector<uint32_t>& map, const TKDegree& degree) {
    const MaskMapBuilder builder = FindMaskMapBuilder(degree);
    if (builder == nullptr) {
        return 1;
    }
    // The builder fills a whole 16 x 16 grid; a shorter map would be written past its end.
    if (map.size() < kMaskMapSide * kMaskMapSide) {
        TK_LOGE("mask rotate map holds %zu entries, below %u.", map.size(), kMaskMapSide * kMaskMapSide);
        return 1;
    }
    builder(kMaskMapSide, map);
    return 0;
}

int32_t FaceCVCommonUtils::RotateFaceMaskClockwise(TKFaceMask& mask, const TKDegree& degree) {
    // A side outside the mask grid would read and write past the mask and the scratch grid.
    if (mask.maskSize < 0 || mask.maskSize > TK_FACE_MASK_MAX_SIDE) {
        TK_LOGE("mask size %d is out of range.", mask.maskSize);
        return 1;
    }
    const uint32_t n = static_cast<uint32_t>(mask.maskSize);
    std::vector<uint32_t> map(static_cast<size_t>(n) * n, 0);
    int32_t status = 1;
    if (n == kMaskMapSide) {
        status = GetFaceMaskRotateMap(map, degree);
    } else {
        // Masks of another side are turned with the map of their own side.
        const MaskMapBuilder builder = FindMaskMapBuilder(degree);
        if (builder != nullptr) {
            builder(n, map);
            status = 0;
        }
    }
    if (status != 0) {
        TK_LOGE("GetFaceMaskRotateMap failed.");
        return 1;
    }
    uint8_t scratch[kMaskScratchBytes] = {};
    for (size_t i = 0; i < map.size(); ++i) {
        scratch[map[i]] = mask.mask[i];
    }
    if (memcpy_s(mask.mask, sizeof(mask.mask), scratch, map.size()) != EOK) {
        TK_LOGE("faceMask memcpy failed.");
        return 1;
    }
    return 0;
}

}  // namespace ovra
