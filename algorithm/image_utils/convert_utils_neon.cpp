// NEON twins of the pixel conversions.
#include "algorithm/image_utils/image_kernels_internal.h"
#include "engine/tarvik/common/neon_compat_internal.h"

namespace ovra {
namespace image_kernels {

namespace {

// The biases are left out because unsigned lanes cannot hold a negative term; they come in once
// luma is added. Blue reaches 129 * 255 = 32895, too large for a signed 16-bit lane.
struct Nv12Chroma {
    uint16x8_t blue;   // 129 U, per column
    uint16x8_t green;  // 25 U + 52 V, per column
    uint16x8_t red;    // 102 V, per column
};

// Every sum stays within 16 unsigned bits (at most 51892), so saturating subtraction gives the clamp at 0
// and the saturating narrowing shift the clamp at 255, exactly as the 32-bit reference.
inline uint8x8_t Nv12Channel(uint16x8_t sum, uint16x8_t bias) { return vqshrn_n_u16(vqsubq_u16(sum, bias), 6); }

// Writes 16 pixels (48 bytes) of one row; lo carries the chroma of columns 0 to 7, hi that of
// columns 8 to 15.
inline void Nv12Row16(const uint8_t* y, uint8_t* d, const Nv12Chroma& lo, const Nv12Chroma& hi) {
    const uint8x16_t luma = vmaxq_u8(vld1q_u8(y), vdupq_n_u8(16));
    // 149 * 255 = 37995 still fits 16 unsigned bits, and the shift equals the reference's division
    // by 2.
    const uint16x8_t yLo = vshrq_n_u16(vmull_u8(vget_low_u8(luma), vdup_n_u8(149)), 1);
    const uint16x8_t yHi = vshrq_n_u16(vmull_high_u8(luma, vdupq_n_u8(149)), 1);
    // Has to match the block bias of the C reference, not the tail's 17685.
    const uint16x8_t blueBias = vdupq_n_u16(17683);
    const uint16x8_t redBias = vdupq_n_u16(14235);
    const uint16x8_t greenOffset = vdupq_n_u16(8709);
    uint8x16x3_t out;
    out.val[0] =
        vcombine_u8(Nv12Channel(vaddq_u16(yLo, lo.blue), blueBias), Nv12Channel(vaddq_u16(yHi, hi.blue), blueBias));
    // Green subtracts its chroma, so the offset must go in first. With Y 16 and U = V = 128, 1192
    // - 9856 would clamp to 0 early and end as 8709 >> 6 = 136 instead of 0.
    out.val[1] = vcombine_u8(Nv12Channel(vaddq_u16(yLo, greenOffset), lo.green),
                             Nv12Channel(vaddq_u16(yHi, greenOffset), hi.green));
    out.val[2] =
        vcombine_u8(Nv12Channel(vaddq_u16(yLo, lo.red), redBias), Nv12Channel(vaddq_u16(yHi, hi.red), redBias));
    vst3q_u8(d, out);
}

}  // namespace

void Nv12ToBgrBlocksNeon(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1,
                         int32_t blocks) {
    for (int32_t b = 0; b < blocks; ++b) {
        const uint8x8x2_t c = vld2_u8(uv);
        const uint16x8_t blue = vmull_u8(c.val[0], vdup_n_u8(129));
        const uint16x8_t green = vmlal_u8(vmull_u8(c.val[0], vdup_n_u8(25)), c.val[1], vdup_n_u8(52));
        const uint16x8_t red = vmull_u8(c.val[1], vdup_n_u8(102));
        // Each chroma pair serves two neighbouring columns.
        const uint16x8x2_t b2 = vzipq_u16(blue, blue);
        const uint16x8x2_t g2 = vzipq_u16(green, green);
        const uint16x8x2_t r2 = vzipq_u16(red, red);
        // Zipping a vector with itself puts pairs 0,0,1,1,2,2,3,3 in the first half and pairs 4 to
        // 7, doubled likewise, in the second.
        const Nv12Chroma lo{b2.val[0], g2.val[0], r2.val[0]};
        const Nv12Chroma hi{b2.val[1], g2.val[1], r2.val[1]};
        Nv12Row16(y0, d0, lo, hi);
        Nv12Row16(y1, d1, lo, hi);
        y0 += kNv12BlockWidth;
        y1 += kNv12BlockWidth;
        uv += kNv12BlockWidth;
        d0 += 3 * kNv12BlockWidth;
        d1 += 3 * kNv12BlockWidth;
    }
}

void BgrToXbgrNeon(const uint8_t* src, uint8_t* dst, size_t count) {
    // A count of 37 gives 32 here; the C loop then converts the last five pixels, from src + 96 to
    // dst + 128.
    const size_t whole = count - count % 16;
    const uint8x16_t zero = vdupq_n_u8(0);
    for (size_t i = 0; i < whole; i += 16) {
        const uint8x16x3_t bgr = vld3q_u8(src + 3 * i);
        uint8x16x4_t xbgr;
        xbgr.val[0] = zero;
        xbgr.val[1] = bgr.val[0];
        xbgr.val[2] = bgr.val[1];
        xbgr.val[3] = bgr.val[2];
        vst4q_u8(dst + 4 * i, xbgr);
    }
    BgrToXbgrC(src + 3 * whole, dst + 4 * whole, count - whole);
}

}  // namespace image_kernels
}  // namespace ovra
