#define TK_LOG_TAG "ConvertUtils"
#include "algorithm/image_utils/convert_utils.h"

#include "algorithm/image_utils/image_kernels_internal.h"
#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace image_kernels {

namespace {

// Six fractional bits; a negative sum is black, an overflow white.
inline uint8_t Descale(int32_t sum) {
    if (sum < 0) {
        return 0;
    }
    const int32_t v = sum >> 6;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

inline void Nv12Pixel(int32_t y, int32_t u, int32_t v, int32_t b0, uint8_t* out) {
    const int32_t yScaled = (149 * y) / 2;
    out[0] = Descale(yScaled + 129 * u - b0);
    out[1] = Descale(yScaled - 25 * u - 52 * v + 8709);
    out[2] = Descale(yScaled + 102 * v - 14235);
}

// The block rule lifts luma to the video black level and rounds blue one step differently from the tail.
constexpr int32_t kBlockBlueBias = 17683;
constexpr int32_t kTailBlueBias = 17685;
constexpr int32_t kBlockLumaFloor = 16;

}  // namespace

void Nv12ToBgrBlocksC(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1,
                      int32_t blocks) {
    const int32_t columns = blocks * kNv12BlockWidth;
    for (int32_t c = 0; c < columns; ++c) {
        const int32_t u = uv[(c / 2) * 2];
        const int32_t v = uv[(c / 2) * 2 + 1];
        const int32_t ya = y0[c] < kBlockLumaFloor ? kBlockLumaFloor : y0[c];
        const int32_t yb = y1[c] < kBlockLumaFloor ? kBlockLumaFloor : y1[c];
        Nv12Pixel(ya, u, v, kBlockBlueBias, d0 + 3 * c);
        Nv12Pixel(yb, u, v, kBlockBlueBias, d1 + 3 * c);
    }
}

void ConvertNv12ToFixedBgr(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t stride,
                           int32_t dstPitch) {
    static const KernelChoice<Nv12BlocksFn> kTable[] = {
#if defined(__x86_64__)
        {TK_KERNEL_AVX2, Nv12ToBgrBlocksAvx2},
#endif
        {TK_KERNEL_NEON, Nv12ToBgrBlocksNeon},
    };
    const Nv12BlocksFn blocksFn = PickKernel(kTable, Nv12ToBgrBlocksC);
    const int32_t blocks = width / kNv12BlockWidth;
    const ptrdiff_t srcPitch = stride;
    const ptrdiff_t outPitch = static_cast<ptrdiff_t>(dstPitch) * 3;
    const uint8_t* uvPlane = src + srcPitch * height;
    for (int32_t k = 0; k < height / 2; ++k) {
        const uint8_t* y0 = src + srcPitch * (2 * k);
        const uint8_t* y1 = y0 + srcPitch;
        const uint8_t* uv = uvPlane + srcPitch * k;
        uint8_t* d0 = dst + outPitch * (2 * k);
        uint8_t* d1 = d0 + outPitch;
        if (blocks > 0) {
            blocksFn(y0, y1, uv, d0, d1, blocks);
        }
        // Remaining columns two at a time; an odd last column has no pair and stays unwritten.
        for (int32_t c = blocks * kNv12BlockWidth; c < width - 1; c += 2) {
            const int32_t u = uv[c];
            const int32_t v = uv[c + 1];
            Nv12Pixel(y0[c], u, v, kTailBlueBias, d0 + 3 * c);
            Nv12Pixel(y0[c + 1], u, v, kTailBlueBias, d0 + 3 * (c + 1));
            Nv12Pixel(y1[c], u, v, kTailBlueBias, d1 + 3 * c);
            Nv12Pixel(y1[c + 1], u, v, kTailBlueBias, d1 + 3 * (c + 1));
        }
    }
}

void BgrToXbgrC(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[4 * i] = 0;
        dst[4 * i + 1] = src[3 * i];
        dst[4 * i + 2] = src[3 * i + 1];
        dst[4 * i + 3] = src[3 * i + 2];
    }
}

}  // namespace image_kernels

int32_t ConvertUtils::BGR2XBGR(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
    if (src == nullptr || dst == nullptr || width < 1 || height < 1) {
        TK_LOGE("bgr888_to_xbgr8888 : parameter error.\\n");
        return -1;
    }
    using image_kernels::BgrToXbgrFn;
    static const image_kernels::KernelChoice<BgrToXbgrFn> kTable[] = {
#if defined(__x86_64__)
        {TK_KERNEL_AVX512, image_kernels::BgrToXbgrAvx512},
        {TK_KERNEL_AVX2, image_kernels::BgrToXbgrAvx2},
        {TK_KERNEL_SSE41, image_kernels::BgrToXbgrSse41},
#endif
        {TK_KERNEL_NEON, image_kernels::BgrToXbgrNeon},
    };
    const BgrToXbgrFn fn = image_kernels::PickKernel(kTable, image_kernels::BgrToXbgrC);
    fn(src, dst, static_cast<size_t>(width) * static_cast<size_t>(height));
    return 0;
}

}  // namespace ovra
