#include "engine/tarvik/face_detection/ZuTracking/pre/preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

inline int32_t Avg(int32_t a, int32_t b) { return (a + b + 1) >> 1; }
inline int32_t Avg4(int32_t p00, int32_t p01, int32_t p10, int32_t p11) { return Avg(Avg(p00, p01), Avg(p10, p11)); }

// BT.601 video range in 10-bit fixed point; a negative sum gives 0, 2^18 or more gives 255.
inline uint8_t ClampShift(int32_t sum) {
    if (sum < 0) {
        return 0;
    }
    return static_cast<uint8_t>(std::min(sum >> 10, 255));
}

// One axis of the crop: start, length and frame size give the valid length and both crops' ends.
void LimitAxis(int32_t x, int32_t w, int32_t size, int32_t* srcStart, int32_t* srcEnd, int32_t* dstStart,
               int32_t* dstEnd, int32_t* valid) {
    const int32_t end = x + w;
    if (x < 1) {
        if (size < end) {
            *valid = size;
            *srcStart = 0;
            *srcEnd = size;
            *dstStart = -x;
            *dstEnd = size - x;
        } else {
            *valid = end;
            *srcStart = 0;
            *srcEnd = end;
            *dstStart = -x;
            *dstEnd = w;
        }
    } else if (size < end) {
        *valid = size - x;
        *srcStart = x;
        *srcEnd = size;
        *dstStart = 0;
        *dstEnd = size - x;
    } else {
        *valid = w;
        *srcStart = x;
        *srcEnd = x + w;
        *dstStart = 0;
        *dstEnd = w;
    }
}

}  // namespace

void LimitCropRoiX(ZUTrackingRoi region, int32_t frameWidth, ZUCropRoi** srcCrop, ZUCropRoi** dstCrop,
                   int32_t* validLength) {
    if (srcCrop == nullptr || dstCrop == nullptr || *srcCrop == nullptr || *dstCrop == nullptr ||
        validLength == nullptr) {
        TK_LOGE("LimitCropRoiX error for input parameter is nullptr.");
        return;
    }
    LimitAxis(static_cast<int32_t>(region.x), static_cast<int32_t>(region.width), frameWidth, &(*srcCrop)->left,
              &(*srcCrop)->right, &(*dstCrop)->left, &(*dstCrop)->right, validLength);
}

void LimitCropRoiY(ZUTrackingRoi region, int32_t frameHeight, ZUCropRoi** srcCrop, ZUCropRoi** dstCrop,
                   int32_t* validLength) {
    if (srcCrop == nullptr || dstCrop == nullptr || *srcCrop == nullptr || *dstCrop == nullptr ||
        validLength == nullptr) {
        TK_LOGE("LimitCropRoiY error for input parameter is nullptr.");
        return;
    }
    LimitAxis(static_cast<int32_t>(region.y), static_cast<int32_t>(region.height), frameHeight, &(*srcCrop)->top,
              &(*srcCrop)->bottom, &(*dstCrop)->top, &(*dstCrop)->bottom, validLength);
}

void CoordEven(ZUCropRoi** crop) {
    if (crop == nullptr || *crop == nullptr) {
        TK_LOGE("CoordEven error for input parameter is nullptr.");
        return;
    }
    // Chroma samples cover 2 x 2 luma pixels: the source starts on an even column and row.
    if (((*crop)->left & 1) != 0) {
        --(*crop)->left;
    }
    if (((*crop)->top & 1) != 0) {
        --(*crop)->top;
    }
}

void ComputeCropRoi(ZUTrackingRoi region, int32_t frameWidth, int32_t frameHeight, ZUCropRoi* srcCrop,
                    ZUCropRoi* dstCrop, int32_t* validWidth, int32_t* validHeight) {
    LimitCropRoiX(region, frameWidth, &srcCrop, &dstCrop, validWidth);
    LimitCropRoiY(region, frameHeight, &srcCrop, &dstCrop, validHeight);
    CoordEven(&srcCrop);
}

int32_t InitYuv2rgb(ZUTrackingRoi region, int32_t frameWidth, int32_t frameHeight, ZUCropRoi* srcCrop,
                    ZUCropRoi* dstCrop, int32_t dstWidth, int32_t dstHeight, int channels, uint8_t** output) {
    if (output == nullptr) {
        return 1;
    }
    int rc = memset_s(srcCrop, sizeof(ZUCropRoi), 0, sizeof(ZUCropRoi));
    if (rc != 0) {
        TK_LOGE(",CropResizeYuv2rgbAcc memset_s 00 error %d\n", rc);
        return rc;
    }
    rc = memset_s(dstCrop, sizeof(ZUCropRoi), 0, sizeof(ZUCropRoi));
    if (rc != 0) {
        TK_LOGE(",CropResizeYuv2rgbAcc memset_s 01 error %d\n", rc);
        return rc;
    }
    int32_t validWidth = 0;
    int32_t validHeight = 0;
    ComputeCropRoi(region, frameWidth, frameHeight, srcCrop, dstCrop, &validWidth, &validHeight);
    const size_t bytes = static_cast<size_t>(dstWidth) * static_cast<size_t>(dstHeight) * static_cast<size_t>(channels);
    rc = memset_s(*output, bytes, 0, bytes);
    if (rc != 0) {
        TK_LOGE(",CropResizeYuv2rgbAcc memset_s 02 error %d\n", rc);
        return rc;
    }
    return 0;
}

void ProcOneChannelData(const uint8_t* frame, int32_t frameWidth, uint8_t* output, int32_t dstWidth, int32_t dstHeight,
                        const ZUCropRoi* srcCrop, const ZUCropRoi* dstCrop, float scale) {
    if (frame == nullptr || output == nullptr || srcCrop == nullptr || dstCrop == nullptr) {
        TK_LOGE("ProcOneChannelData error for input parameter is nullptr.");
        return;
    }
    const ZUCropRoi& s = *srcCrop;
    const ZUCropRoi& d = *dstCrop;
    for (int32_t i = 0; i < dstHeight; ++i) {
        const int32_t r = static_cast<int32_t>(static_cast<float>(i) * scale);
        if (r < d.top || r >= d.bottom - 1) {
            continue;
        }
        const uint8_t* row0 = frame + static_cast<ptrdiff_t>(s.top + (r - d.top)) * frameWidth;
        const uint8_t* row1 = row0 + frameWidth;
        for (int32_t j = 0; j < dstWidth; ++j) {
            const int32_t q = static_cast<int32_t>(static_cast<float>(j) * scale);
            if (q < d.left || q >= d.right - 1) {
                continue;
            }
            const int32_t c = s.left + (q - d.left);
            output[static_cast<ptrdiff_t>(i) * dstWidth + j] =
                static_cast<uint8_t>(Avg4(row0[c], row0[c + 1], row1[c], row1[c + 1]));
        }
    }
}

void ProcThreeChannelData(const uint8_t* frame, int32_t frameWidth, int32_t frameHeight, uint8_t* output,
                          int32_t dstWidth, int32_t dstHeight, const ZUCropRoi* srcCrop, const ZUCropRoi* dstCrop,
                          float scale) {
    if (frame == nullptr || output == nullptr || srcCrop == nullptr || dstCrop == nullptr) {
        TK_LOGE("ProcThreeChannelData error for input parameter nullptr.");
        return;
    }
    TK_LOGD("dstHeight = %d  dstWidth = %d  \n", dstHeight, dstWidth);
    const ZUCropRoi& s = *srcCrop;
    const ZUCropRoi& d = *dstCrop;
    const ptrdiff_t W = frameWidth;
    const ptrdiff_t plane = static_cast<ptrdiff_t>(dstWidth) * dstHeight;
    // Near the frame's lower edge the chroma rows of the 2 x 2 block would run out: stop earlier.
    const int32_t rowLimit = s.bottom < frameHeight ? d.bottom - 1 : d.bottom - 5;
    const uint8_t* chroma = frame + W * frameHeight + s.left + static_cast<ptrdiff_t>(s.top * 0.5 * W);
    for (int32_t i = 0; i < dstHeight; ++i) {
        const int32_t r = static_cast<int32_t>(std::floor(static_cast<float>(i) * scale));
        if (r < d.top || r >= rowLimit) {
            continue;
        }
        const int32_t dr = r - d.top;
        const int32_t cr = dr >> 1;
        const uint8_t* y0 = frame + (s.top + dr) * W + s.left;
        const uint8_t* y1 = y0 + W;
        const uint8_t* c0 = chroma + cr * W;
        const uint8_t* c1 = c0 + W;
        for (int32_t j = 0; j < dstWidth; ++j) {
            const int32_t q = static_cast<int32_t>(std::floor(static_cast<float>(j) * scale));
            if (q < d.left || q >= d.right - 1) {
                continue;
            }
            const int32_t e = (q - d.left) & ~1;
            // The second chroma pair lies right of the block; at the frame's last column pair it
            // would be read from the next row (past the plane on its last row): reuse the last pair.
            const int32_t e2 = (s.left + e + 2 <= frameWidth - 2) ? e + 2 : e;
            const int32_t y = Avg4(y0[e], y0[e + 1], y1[e], y1[e + 1]);
            const int32_t v = Avg4(c0[e], c0[e2], c1[e], c1[e2]);
            const int32_t u = Avg4(c0[e + 1], c0[e2 + 1], c1[e + 1], c1[e2 + 1]);
            const int32_t yc = std::max(y, 16) * 1192;
            const ptrdiff_t at = static_cast<ptrdiff_t>(i) * dstWidth + j;
            output[at] = ClampShift(yc + 1634 * v - 228224);
            output[plane + at] = ClampShift(yc - 883 * v - 400 * u + 145152);
            output[2 * plane + at] = ClampShift(yc + 2066 * u - 283520);
        }
    }
}

int32_t CropResizeYuv2rgbAcc(const uint8_t* frame, int32_t frameWidth, int32_t frameHeight, uint8_t* output,
                             ZUTrackingRoi region, int32_t dstWidth, int32_t dstHeight, int channels) {
    if (dstWidth == 0) {
        return 1;
    }
    const float scale = static_cast<float>(static_cast<int32_t>(region.width)) / static_cast<float>(dstWidth);
    ZUCropRoi srcCrop;
    ZUCropRoi dstCrop;
    (void)InitYuv2rgb(region, frameWidth, frameHeight, &srcCrop, &dstCrop, dstWidth, dstHeight, channels, &output);
    if (channels == 3) {
        ProcThreeChannelData(frame, frameWidth, frameHeight, output, dstWidth, dstHeight, &srcCrop, &dstCrop, scale);
    } else {
        ProcOneChannelData(frame, frameWidth, output, dstWidth, dstHeight, &srcCrop, &dstCrop, scale);
    }
    return 0;
}

}  // namespace ovra
