// NEON twins of the tracker's kernels. The resampling rows handle whole vectors of 8 outputs and
// leave the rest to the reference row, and so do they with source columns wider apart than a table
// lookup holds (64 bytes a row for the nearest row, 16 bytes a vector of 8 for the bilinear one).
#include <algorithm>
#include <cstring>

#include "engine/tarvik/common/neon_compat_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/algo/tracker_kernels_internal.h"

namespace ovra {

namespace {

constexpr int32_t kTableBytes = 64;  // four registers of a table lookup
constexpr int32_t kGroupBytes = 16;  // one register: the source bytes of 8 bilinear outputs

// Byte offsets c[x] - base of 8 outputs, as lookup indices (all below kTableBytes).
inline uint8x8_t Indices(const int32_t* c, int32x4_t base) {
    const int16x4_t lo = vmovn_s32(vsubq_s32(vld1q_s32(c), base));
    const int16x4_t hi = vmovn_s32(vsubq_s32(vld1q_s32(c + 4), base));
    return vreinterpret_u8_s8(vmovn_s16(vcombine_s16(lo, hi)));
}

// The span bytes of a row in a lookup table; the copy reads nothing past the span.
inline uint8x16x4_t LoadTable(const uint8_t* src, int32_t span, uint8_t* scratch) {
    std::memcpy(scratch, src, static_cast<size_t>(span));
    uint8x16x4_t t;
    t.val[0] = vld1q_u8(scratch);
    t.val[1] = vld1q_u8(scratch + 16);
    t.val[2] = vld1q_u8(scratch + 32);
    t.val[3] = vld1q_u8(scratch + 48);
    return t;
}

// e^x for x <= 0 in both vectors, by a degree-6 polynomial on [-ln2 / 2, ln2 / 2] scaled by 2^n;
// below the smallest normal float the result stays at 2^-126 (the scalar exp gives a subnormal or
// 0 there). The two vectors' steps alternate: their independent chains hide the latencies of an
// in-order core.
inline void ExpNonPositive2(float32x4_t& xa, float32x4_t& xb) {
    const float32x4_t lo = vdupq_n_f32(-87.3365f);
    const float32x4_t half = vdupq_n_f32(0.5f);
    xa = vmaxq_f32(xa, lo);
    xb = vmaxq_f32(xb, lo);
    const float32x4_t na = vrndmq_f32(vmlaq_n_f32(half, xa, 1.44269504088896341f));
    const float32x4_t nb = vrndmq_f32(vmlaq_n_f32(half, xb, 1.44269504088896341f));
    xa = vmlsq_n_f32(xa, na, 0.693359375f);
    xb = vmlsq_n_f32(xb, nb, 0.693359375f);
    xa = vmlsq_n_f32(xa, na, -2.12194440e-4f);
    xb = vmlsq_n_f32(xb, nb, -2.12194440e-4f);
    static const float kPoly[] = {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f,
                                  5.0000001201e-1f};
    float32x4_t ya = vdupq_n_f32(1.9875691500e-4f);
    float32x4_t yb = ya;
    for (float c : kPoly) {
        ya = vmlaq_f32(vdupq_n_f32(c), ya, xa);
        yb = vmlaq_f32(vdupq_n_f32(c), yb, xb);
    }
    const float32x4_t one = vdupq_n_f32(1.0f);
    ya = vaddq_f32(vmlaq_f32(xa, ya, vmulq_f32(xa, xa)), one);
    yb = vaddq_f32(vmlaq_f32(xb, yb, vmulq_f32(xb, xb)), one);
    const int32x4_t bias = vdupq_n_s32(127);
    const int32x4_t ea = vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(na), bias), 23);
    const int32x4_t eb = vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(nb), bias), 23);
    xa = vmulq_f32(ya, vreinterpretq_f32_s32(ea));
    xb = vmulq_f32(yb, vreinterpretq_f32_s32(eb));
}

}  // namespace

void TrkBilinearRow_NEON(const uint8_t* row0, const uint8_t* row1, const int32_t* cols, const uint16_t* wx, int32_t n,
                         int32_t wy, uint8_t* out) {
    int32_t x = 0;
    // Bytes 0 ... end - 1 of both rows are there to read: the last tap's pair ends at end - 1.
    const int32_t end = n > 0 ? cols[n - 1] + 2 : 0;
    if (end >= kGroupBytes) {
        const uint32_t wy1 = static_cast<uint32_t>(kTrkWeightOne - wy);
        const uint32_t wy0 = static_cast<uint32_t>(wy);
        const uint16x8_t one = vdupq_n_u16(kTrkWeightOne);
        const uint8x8_t next = vdup_n_u8(1);
        for (; x + 8 <= n; x += 8) {
            // The group's 16 bytes from its first tap, or the last 16 the rows have.
            const int32_t first = std::min(cols[x], end - kGroupBytes);
            if (cols[x + 7] + 1 - first >= kGroupBytes) {
                break;  // taps wider apart than one register holds (a reduction): the reference row
            }
            const uint8x16_t t0 = vld1q_u8(row0 + first);
            const uint8x16_t t1 = vld1q_u8(row1 + first);
            const uint8x8_t i0 = Indices(cols + x, vdupq_n_s32(first));
            const uint8x8_t i1 = vadd_u8(i0, next);
            const uint16x8_t p00 = vmovl_u8(vqtbl1_u8(t0, i0));
            const uint16x8_t p01 = vmovl_u8(vqtbl1_u8(t0, i1));
            const uint16x8_t p10 = vmovl_u8(vqtbl1_u8(t1, i0));
            const uint16x8_t p11 = vmovl_u8(vqtbl1_u8(t1, i1));
            const uint16x8_t w = vld1q_u16(wx + x);
            const uint16x8_t w1 = vsubq_u16(one, w);
            // Along the row first (each sum below 2^20), then across the rows (below 2^30): the
            // same integer as the four-product form.
            const uint32x4_t h0lo =
                vmlal_u16(vmull_u16(vget_low_u16(p00), vget_low_u16(w1)), vget_low_u16(p01), vget_low_u16(w));
            const uint32x4_t h0hi =
                vmlal_u16(vmull_u16(vget_high_u16(p00), vget_high_u16(w1)), vget_high_u16(p01), vget_high_u16(w));
            const uint32x4_t h1lo =
                vmlal_u16(vmull_u16(vget_low_u16(p10), vget_low_u16(w1)), vget_low_u16(p11), vget_low_u16(w));
            const uint32x4_t h1hi =
                vmlal_u16(vmull_u16(vget_high_u16(p10), vget_high_u16(w1)), vget_high_u16(p11), vget_high_u16(w));
            const uint32x4_t lo = vmlaq_n_u32(vmulq_n_u32(h0lo, wy1), h1lo, wy0);
            const uint32x4_t hi = vmlaq_n_u32(vmulq_n_u32(h0hi, wy1), h1hi, wy0);
            const uint16x8_t v = vcombine_u16(vshrn_n_u32(lo, 16), vshrn_n_u32(hi, 16));
            vst1_u8(out + x, vshrn_n_u16(v, 6));
        }
    }
    TrkBilinearRow_C(row0, row1, cols + x, wx + x, n - x, wy, out + x);
}

void TrkNearestRow_NEON(const uint8_t* row, const int32_t* cols, int32_t n, uint8_t* out) {
    const int32_t whole = n & ~7;
    int32_t x = 0;
    if (whole > 0 && cols[whole - 1] - cols[0] < kTableBytes) {
        // A narrow window: its bytes in one lookup table.
        uint8_t scratch[kTableBytes] = {};
        const uint8x16x4_t t = LoadTable(row + cols[0], cols[whole - 1] - cols[0] + 1, scratch);
        const int32x4_t base = vdupq_n_s32(cols[0]);
        for (; x < whole; x += 8) {
            vst1_u8(out + x, vqtbl4_u8(t, Indices(cols + x, base)));
        }
    } else {
        // Scattered bytes: eight plain byte loads gathered in a 64-bit register, one 8-byte store
        // (lane loads cost a big core several cycles each).
        for (; x < whole; x += 8) {
            const int32_t* c = cols + x;
            uint64_t v = 0;
            for (int k = 0; k < 8; ++k) {
                v |= static_cast<uint64_t>(row[c[k]]) << (8 * k);
            }
            std::memcpy(out + x, &v, sizeof(v));
        }
    }
    TrkNearestRow_C(row, cols + x, n - x, out + x);
}

void TrkPatchStats_NEON(const uint8_t* p, int32_t n, uint32_t* sum, uint8_t* lo, uint8_t* hi) {
    // Pairwise 16-bit sums hold 128 steps of 16 bytes (at most 255 * 2 * 128 a lane).
    constexpr int32_t kStepsPerFlush = 128;
    uint32x4_t total = vdupq_n_u32(0);
    uint8x16_t vmin = vdupq_n_u8(255);
    uint8x16_t vmax = vdupq_n_u8(0);
    const int32_t whole = n & ~15;
    int32_t i = 0;
    while (i < whole) {
        const int32_t end = std::min(whole, i + 16 * kStepsPerFlush);
        uint16x8_t acc = vdupq_n_u16(0);
        for (; i < end; i += 16) {
            const uint8x16_t v = vld1q_u8(p + i);
            acc = vpadalq_u8(acc, v);
            vmin = vminq_u8(vmin, v);
            vmax = vmaxq_u8(vmax, v);
        }
        total = vpadalq_u16(total, acc);
    }
    uint32_t s = vaddvq_u32(total);
    uint8_t l = vminvq_u8(vmin);
    uint8_t h = vmaxvq_u8(vmax);
    uint32_t ts = 0;
    uint8_t tl = 255;
    uint8_t th = 0;
    TrkPatchStats_C(p + i, n - i, &ts, &tl, &th);
    *sum = s + ts;
    *lo = std::min(l, tl);
    *hi = std::max(h, th);
}

float TrkPatchFeatures_NEON(const uint8_t* p, const float* window, int32_t n, float mean, float scale, float* out) {
    const float32x4_t vmean = vdupq_n_f32(mean);
    const float32x4_t zero = vdupq_n_f32(0.0f);
    float32x4_t e0 = zero;
    float32x4_t e1 = zero;
    const int32_t whole = n & ~7;
    int32_t i = 0;
    for (; i < whole; i += 8) {
        const uint16x8_t v = vmovl_u8(vld1_u8(p + i));
        const float32x4_t lo = vcvtq_f32_u32(vmovl_u16(vget_low_u16(v)));
        const float32x4_t hi = vcvtq_f32_u32(vmovl_u16(vget_high_u16(v)));
        float32x4x2_t f0;
        float32x4x2_t f1;
        f0.val[0] = vmulq_f32(vld1q_f32(window + i), vmulq_n_f32(vsubq_f32(lo, vmean), scale));
        f1.val[0] = vmulq_f32(vld1q_f32(window + i + 4), vmulq_n_f32(vsubq_f32(hi, vmean), scale));
        f0.val[1] = zero;
        f1.val[1] = zero;
        vst2q_f32(out + 2 * i, f0);
        vst2q_f32(out + 2 * i + 8, f1);
        e0 = vmlaq_f32(e0, f0.val[0], f0.val[0]);
        e1 = vmlaq_f32(e1, f1.val[0], f1.val[0]);
    }
    const float energy = vaddvq_f32(vaddq_f32(e0, e1));
    return energy + TrkPatchFeatures_C(p + i, window + i, n - i, mean, scale, out + 2 * i);
}

void TrkGaussianKernel_NEON(const float* corr, int32_t n, float energy, float len, float sigma2, float* out) {
    // Divisions become products with the reciprocals (a rounding apart from the reference). Eight
    // cells a step: two independent polynomial chains keep an in-order core busy.
    const float invLen = 1.0f / len;
    const float invSigma = -1.0f / sigma2;
    const float32x4_t venergy = vdupq_n_f32(energy);
    const int32_t whole = n & ~7;
    int32_t i = 0;
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const float32x4_t one = vdupq_n_f32(1.0f);
    for (; i < whole; i += 8) {
        const float32x4_t ca = vmulq_n_f32(vld2q_f32(corr + 2 * i).val[0], invLen);
        const float32x4_t cb = vmulq_n_f32(vld2q_f32(corr + 2 * i + 8).val[0], invLen);
        const float32x4_t da = vmulq_n_f32(vsubq_f32(venergy, vaddq_f32(ca, ca)), invLen);
        const float32x4_t db = vmulq_n_f32(vsubq_f32(venergy, vaddq_f32(cb, cb)), invLen);
        float32x4_t ka = vmulq_n_f32(da, invSigma);
        float32x4_t kb = vmulq_n_f32(db, invSigma);
        ExpNonPositive2(ka, kb);
        float32x4x2_t oa;
        float32x4x2_t ob;
        oa.val[0] = vbslq_f32(vcgtq_f32(da, zero), ka, one);
        ob.val[0] = vbslq_f32(vcgtq_f32(db, zero), kb, one);
        oa.val[1] = zero;
        ob.val[1] = zero;
        vst2q_f32(out + 2 * i, oa);
        vst2q_f32(out + 2 * i + 8, ob);
    }
    TrkGaussianKernel_C(corr + 2 * i, n - i, energy, len, sigma2, out + 2 * i);
}

}  // namespace ovra
