// NEON twins of the CPU resampler rows. The source pixels of a row are scattered (one gathered pixel
// per output column): each pixel is read with one 32-bit load into a vector lane (B, G, R and a
// spare byte), the channels are split out with shifts, and the arithmetic runs on whole vectors.
// A tail shorter than one block goes to the scalar reference.
#include <cstring>

#include "engine/tarvik/aipp_service/cpu_resample_internal.h"
#include "engine/tarvik/common/neon_compat_internal.h"

namespace ovra {

namespace {

inline uint32_t Load3(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

inline uint32_t Load4(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline uint32x4_t Lanes(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32x4_t v = vdupq_n_u32(a);
    v = vsetq_lane_u32(b, v, 1);
    v = vsetq_lane_u32(c, v, 2);
    return vsetq_lane_u32(d, v, 3);
}

// The four nearest pixels of o[0..3], B, G, R in the low three bytes of each lane. A pixel that starts
// before the block's last pixel is read with four bytes (its spare byte lies inside the row, at or
// before that last pixel); the last pixel is read from the byte before it when there is one, so no
// byte past the pixels named is touched.
inline uint32x4_t GatherNearest(const uint8_t* row, const uint32_t* o) {
    const bool spare = o[0] < o[3] && o[1] < o[3] && o[2] < o[3];
    const uint32_t a = spare ? Load4(row + o[0]) : Load3(row + o[0]);
    const uint32_t b = spare ? Load4(row + o[1]) : Load3(row + o[1]);
    const uint32_t c = spare ? Load4(row + o[2]) : Load3(row + o[2]);
    const uint32_t d = o[3] > 0 ? Load4(row + o[3] - 1) >> 8 : Load3(row + o[3]);
    return Lanes(a, b, c, d);
}

inline uint32x4_t Channel(uint32x4_t px, int k) {
    const uint32x4_t mask = vdupq_n_u32(0xFF);
    switch (k) {
        case 0:
            return vandq_u32(px, mask);
        case 1:
            return vandq_u32(vshrq_n_u32(px, 8), mask);
        default:
            return vandq_u32(vshrq_n_u32(px, 16), mask);
    }
}

// Every value converted is below 2^31, so the signed conversion is exact (and native on more targets).
inline float32x4_t ToFloat(uint32x4_t v) { return vcvtq_f32_s32(vreinterpretq_s32_u32(v)); }

inline float32x4_t Norm(uint32x4_t v, const TKNormParam& norm, int k) {
    return vmulq_f32(vdupq_n_f32(norm.mul[k]), vsubq_f32(ToFloat(v), vdupq_n_f32(norm.mean[k])));
}

// Left and right pixels of four bilinear taps in one row: the right pixel's bytes are the four
// bytes from the left pixel's third byte, shifted down; both loads stay inside the two pixels.
inline void GatherTaps(const uint8_t* row, const uint32_t* o, uint32x4_t& left, uint32x4_t& right) {
    left = Lanes(Load4(row + o[0]), Load4(row + o[1]), Load4(row + o[2]), Load4(row + o[3]));
    right = vshrq_n_u32(
        Lanes(Load4(row + o[0] + 2), Load4(row + o[1] + 2), Load4(row + o[2] + 2), Load4(row + o[3] + 2)), 8);
}

// (wy*H0 + wy1*H1) >> 22 with H = wx*left + wx1*right: exact against the four-product sum of the
// reference, every partial sum staying below 2^31.
inline void BlendTaps(const uint8_t* row0, const uint8_t* row1, const uint32_t* o, const uint16_t* w, uint32_t wy,
                      uint32_t wy1, uint32x4_t out[3]) {
    uint32x4_t l0;
    uint32x4_t r0;
    uint32x4_t l1;
    uint32x4_t r1;
    GatherTaps(row0, o, l0, r0);
    GatherTaps(row1, o, l1, r1);
    const uint16x4x2_t wx = vld2_u16(w);
    const uint32x4_t wl = vmovl_u16(wx.val[0]);
    const uint32x4_t wr = vmovl_u16(wx.val[1]);
    const uint32x4_t vwy = vdupq_n_u32(wy);
    const uint32x4_t vwy1 = vdupq_n_u32(wy1);
    for (int k = 0; k < 3; ++k) {
        const uint32x4_t h0 = vmlaq_u32(vmulq_u32(wl, Channel(l0, k)), wr, Channel(r0, k));
        const uint32x4_t h1 = vmlaq_u32(vmulq_u32(wl, Channel(l1, k)), wr, Channel(r1, k));
        out[k] = vshrq_n_u32(vmlaq_u32(vmulq_u32(vwy, h0), vwy1, h1), 22);
    }
}

// Eight 32-bit channel values (below 256) to eight bytes.
inline uint8x8_t Narrow(uint32x4_t lo, uint32x4_t hi) { return vmovn_u16(vcombine_u16(vmovn_u32(lo), vmovn_u32(hi))); }

}  // namespace

void TKNearestRowF32_NEON(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, const TKNormParam& norm,
                          float* out) {
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const uint32x4_t px = GatherNearest(srcRow, colOfs + j);
        float32x4x3_t f;
        f.val[0] = Norm(Channel(px, 0), norm, 0);
        f.val[1] = Norm(Channel(px, 1), norm, 1);
        f.val[2] = Norm(Channel(px, 2), norm, 2);
        vst3q_f32(out + 3 * j, f);
    }
    TKNearestRowF32_C(srcRow, colOfs + j, n - j, norm, out + 3 * j);
}

void TKNearestRowU8_NEON(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, bool swapRB, uint8_t* out) {
    uint32_t j = 0;
    const int first = swapRB ? 2 : 0;
    for (; j + 8 <= n; j += 8) {
        const uint32x4_t lo = GatherNearest(srcRow, colOfs + j);
        const uint32x4_t hi = GatherNearest(srcRow, colOfs + j + 4);
        uint8x8x3_t px;
        px.val[0] = Narrow(Channel(lo, first), Channel(hi, first));
        px.val[1] = Narrow(Channel(lo, 1), Channel(hi, 1));
        px.val[2] = Narrow(Channel(lo, 2 - first), Channel(hi, 2 - first));
        vst3_u8(out + 3 * j, px);
    }
    TKNearestRowU8_C(srcRow, colOfs + j, n - j, swapRB, out + 3 * j);
}

void TKBilinearRowF32_NEON(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                           uint32_t n, uint32_t wy, uint32_t wy1, const TKNormParam& norm, float* out) {
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        uint32x4_t v[3];
        BlendTaps(row0, row1, colOfs + j, colW + 2 * j, wy, wy1, v);
        float32x4x3_t f;
        for (int k = 0; k < 3; ++k) {
            f.val[k] = Norm(v[k], norm, k);
        }
        vst3q_f32(out + 3 * j, f);
    }
    TKBilinearRowF32_C(row0, row1, colOfs + j, colW + 2 * j, n - j, wy, wy1, norm, out + 3 * j);
}

void TKBilinearRowU8_NEON(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                          uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB, uint8_t* out) {
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        uint32x4_t lo[3];
        uint32x4_t hi[3];
        BlendTaps(row0, row1, colOfs + j, colW + 2 * j, wy, wy1, lo);
        BlendTaps(row0, row1, colOfs + j + 4, colW + 2 * j + 8, wy, wy1, hi);
        // Truncation to 8 bits, as the reference's cast (every blend is at most 255).
        uint8x8x3_t px;
        for (int k = 0; k < 3; ++k) {
            px.val[swapRB ? 2 - k : k] = Narrow(lo[k], hi[k]);
        }
        vst3_u8(out + 3 * j, px);
    }
    TKBilinearRowU8_C(row0, row1, colOfs + j, colW + 2 * j, n - j, wy, wy1, swapRB, out + 3 * j);
}

}  // namespace ovra
