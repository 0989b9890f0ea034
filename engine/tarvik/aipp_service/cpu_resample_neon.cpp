// NEON twins of the CPU resampler rows. The source pixels of a row are scattered (one gathered pixel
// per output column), so each block first gathers its bytes into a small buffer, then does the
// arithmetic on whole vectors; a tail shorter than one block goes to the scalar reference.
#include <cstring>

#include "engine/tarvik/aipp_service/cpu_resample_internal.h"
#include "engine/tarvik/common/neon_compat_internal.h"

namespace ovra {

namespace {

constexpr uint32_t kNearestBlock = 8;
constexpr uint32_t kBilinearBlock = 8;

// Every value converted is below 2^31, so the signed conversion is exact (and native on more targets).
inline float32x4_t ToFloat(uint32x4_t v) { return vcvtq_f32_s32(vreinterpretq_s32_u32(v)); }

inline float32x4_t Norm(float32x4_t v, float32x4_t mean, float32x4_t mul) { return vmulq_f32(mul, vsubq_f32(v, mean)); }

// Blends the eight pixels of one channel held in the gathered byte lanes: (wy*H0 + wy1*H1) >> 22 with
// H = wx*left + wx1*right. Exact against the four-product sum of the reference: every partial sum stays
// below 2^31.
inline void BlendChannel(const uint8_t* g, uint16x8_t wx, uint16x8_t wx1, uint32x4_t wy, uint32x4_t wy1, uint32x4_t& lo,
                         uint32x4_t& hi) {
    const uint16x8_t p00 = vmovl_u8(vld1_u8(g));
    const uint16x8_t p01 = vmovl_u8(vld1_u8(g + 8));
    const uint16x8_t p10 = vmovl_u8(vld1_u8(g + 16));
    const uint16x8_t p11 = vmovl_u8(vld1_u8(g + 24));
    const uint32x4_t h0lo =
        vmlal_u16(vmull_u16(vget_low_u16(wx), vget_low_u16(p00)), vget_low_u16(wx1), vget_low_u16(p01));
    const uint32x4_t h0hi =
        vmlal_u16(vmull_u16(vget_high_u16(wx), vget_high_u16(p00)), vget_high_u16(wx1), vget_high_u16(p01));
    const uint32x4_t h1lo =
        vmlal_u16(vmull_u16(vget_low_u16(wx), vget_low_u16(p10)), vget_low_u16(wx1), vget_low_u16(p11));
    const uint32x4_t h1hi =
        vmlal_u16(vmull_u16(vget_high_u16(wx), vget_high_u16(p10)), vget_high_u16(wx1), vget_high_u16(p11));
    lo = vshrq_n_u32(vmlaq_u32(vmulq_u32(h0lo, wy), h1lo, wy1), 22);
    hi = vshrq_n_u32(vmlaq_u32(vmulq_u32(h0hi, wy), h1hi, wy1), 22);
}

// Gathers, per channel k, the eight left and right pixels of both rows: g[k * 32 + {0, 8, 16, 24} + q].
inline void GatherBilinear(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, uint8_t* g) {
    for (uint32_t q = 0; q < kBilinearBlock; ++q) {
        const uint8_t* a = row0 + colOfs[q];
        const uint8_t* b = row1 + colOfs[q];
        for (uint32_t k = 0; k < 3; ++k) {
            g[k * 32 + q] = a[k];
            g[k * 32 + 8 + q] = a[k + 3];
            g[k * 32 + 16 + q] = b[k];
            g[k * 32 + 24 + q] = b[k + 3];
        }
    }
}

}  // namespace

void TKNearestRowF32_NEON(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, const TKNormParam& norm,
                          float* out) {
    // Interleaved elements: the channel of element e is e % 3, so the constants repeat every 3 vectors.
    const float32x4_t mean[3] = {
        {norm.mean[0], norm.mean[1], norm.mean[2], norm.mean[0]},
        {norm.mean[1], norm.mean[2], norm.mean[0], norm.mean[1]},
        {norm.mean[2], norm.mean[0], norm.mean[1], norm.mean[2]},
    };
    const float32x4_t mul[3] = {
        {norm.mul[0], norm.mul[1], norm.mul[2], norm.mul[0]},
        {norm.mul[1], norm.mul[2], norm.mul[0], norm.mul[1]},
        {norm.mul[2], norm.mul[0], norm.mul[1], norm.mul[2]},
    };
    uint32_t j = 0;
    uint8_t g[3 * kNearestBlock];
    for (; j + kNearestBlock <= n; j += kNearestBlock) {
        for (uint32_t q = 0; q < kNearestBlock; ++q) {
            std::memcpy(g + 3 * q, srcRow + colOfs[j + q], 3);
        }
        const uint16x8_t b0 = vmovl_u8(vld1_u8(g));
        const uint16x8_t b1 = vmovl_u8(vld1_u8(g + 8));
        const uint16x8_t b2 = vmovl_u8(vld1_u8(g + 16));
        float* o = out + 3 * j;
        vst1q_f32(o + 0, Norm(ToFloat(vmovl_u16(vget_low_u16(b0))), mean[0], mul[0]));
        vst1q_f32(o + 4, Norm(ToFloat(vmovl_u16(vget_high_u16(b0))), mean[1], mul[1]));
        vst1q_f32(o + 8, Norm(ToFloat(vmovl_u16(vget_low_u16(b1))), mean[2], mul[2]));
        vst1q_f32(o + 12, Norm(ToFloat(vmovl_u16(vget_high_u16(b1))), mean[0], mul[0]));
        vst1q_f32(o + 16, Norm(ToFloat(vmovl_u16(vget_low_u16(b2))), mean[1], mul[1]));
        vst1q_f32(o + 20, Norm(ToFloat(vmovl_u16(vget_high_u16(b2))), mean[2], mul[2]));
    }
    TKNearestRowF32_C(srcRow, colOfs + j, n - j, norm, out + 3 * j);
}

void TKNearestRowU8_NEON(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, bool swapRB, uint8_t* out) {
    uint32_t j = 0;
    if (swapRB) {
        uint8_t g[3 * kNearestBlock];
        for (; j + kNearestBlock <= n; j += kNearestBlock) {
            for (uint32_t q = 0; q < kNearestBlock; ++q) {
                std::memcpy(g + 3 * q, srcRow + colOfs[j + q], 3);
            }
            uint8x8x3_t px = vld3_u8(g);
            const uint8x8_t blue = px.val[0];
            px.val[0] = px.val[2];
            px.val[2] = blue;
            vst3_u8(out + 3 * j, px);
        }
    } else {
        // Without the exchange a pixel is moved as it is: the gather is the whole job.
        for (; j < n; ++j) {
            std::memcpy(out + 3 * j, srcRow + colOfs[j], 3);
        }
    }
    TKNearestRowU8_C(srcRow, colOfs + j, n - j, swapRB, out + 3 * j);
}

void TKBilinearRowF32_NEON(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                           uint32_t n, uint32_t wy, uint32_t wy1, const TKNormParam& norm, float* out) {
    const uint32x4_t vwy = vdupq_n_u32(wy);
    const uint32x4_t vwy1 = vdupq_n_u32(wy1);
    uint32_t j = 0;
    uint8_t g[3 * 32];
    for (; j + kBilinearBlock <= n; j += kBilinearBlock) {
        GatherBilinear(row0, row1, colOfs + j, g);
        const uint16x8x2_t w = vld2q_u16(colW + 2 * j);
        float32x4x3_t lo;
        float32x4x3_t hi;
        for (uint32_t k = 0; k < 3; ++k) {
            uint32x4_t vlo;
            uint32x4_t vhi;
            BlendChannel(g + 32 * k, w.val[0], w.val[1], vwy, vwy1, vlo, vhi);
            const float32x4_t mean = vdupq_n_f32(norm.mean[k]);
            const float32x4_t mul = vdupq_n_f32(norm.mul[k]);
            lo.val[k] = Norm(ToFloat(vlo), mean, mul);
            hi.val[k] = Norm(ToFloat(vhi), mean, mul);
        }
        vst3q_f32(out + 3 * j, lo);
        vst3q_f32(out + 3 * j + 12, hi);
    }
    TKBilinearRowF32_C(row0, row1, colOfs + j, colW + 2 * j, n - j, wy, wy1, norm, out + 3 * j);
}

void TKBilinearRowU8_NEON(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                          uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB, uint8_t* out) {
    const uint32x4_t vwy = vdupq_n_u32(wy);
    const uint32x4_t vwy1 = vdupq_n_u32(wy1);
    uint32_t j = 0;
    uint8_t g[3 * 32];
    for (; j + kBilinearBlock <= n; j += kBilinearBlock) {
        GatherBilinear(row0, row1, colOfs + j, g);
        const uint16x8x2_t w = vld2q_u16(colW + 2 * j);
        uint8x8x3_t px;
        for (uint32_t k = 0; k < 3; ++k) {
            uint32x4_t vlo;
            uint32x4_t vhi;
            BlendChannel(g + 32 * k, w.val[0], w.val[1], vwy, vwy1, vlo, vhi);
            // Truncation to 8 bits, as the reference's cast.
            px.val[swapRB ? 2 - k : k] = vmovn_u16(vcombine_u16(vmovn_u32(vlo), vmovn_u32(vhi)));
        }
        vst3_u8(out + 3 * j, px);
    }
    TKBilinearRowU8_C(row0, row1, colOfs + j, colW + 2 * j, n - j, wy, wy1, swapRB, out + 3 * j);
}

}  // namespace ovra
