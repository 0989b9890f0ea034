// NEON twins of the CPU resampler rows. The source pixels of a row are scattered (one gathered pixel
// per output column): each pixel is read with one 32-bit load into a vector lane (B, G, R and a
// spare byte), the channels are split out with table lookups (nearest) or shifts (bilinear), and
// the arithmetic runs on whole vectors. A tail shorter than one block goes to the scalar reference.
#include <cstring>

#include "engine/tarvik/aipp_service/cpu_resample_internal.h"
#include "engine/tarvik/common/neon_compat_internal.h"

namespace ovra {

namespace {

inline uint32_t Load4(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline uint32x4_t Lanes(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32x4_t v = vsetq_lane_u32(a, vdupq_n_u32(0), 0);
    v = vsetq_lane_u32(b, v, 1);
    v = vsetq_lane_u32(c, v, 2);
    return vsetq_lane_u32(d, v, 3);
}

// Two pixels in the two lanes of a 64-bit vector.
inline uint32x2_t Pair(uint32_t a, uint32_t b) { return vset_lane_u32(b, vcreate_u32(a), 1); }

// Four nearest pixels of o[0..3], B, G, R in bytes 0..2 of each lane. Each pixel is read with one
// four-byte load that ends at its last byte (from the byte before it), except a pixel at the row's
// first byte, read from there: no byte before the row or past the pixels named is touched, with no
// test in the loop. The offsets reach the loads through lane moves.
inline uint32x4_t GatherNearest4(const uint8_t* row, uint32x4_t o) {
    const uint32x4_t one = vdupq_n_u32(1);
    const uint32x4_t inside = vcgeq_u32(o, one);  // all ones where the pixel has a byte before it
    const uint32x4_t start = vsubq_u32(o, vminq_u32(o, one));
    const int32x4_t shift = vandq_s32(vreinterpretq_s32_u32(inside), vdupq_n_s32(-8));
    const uint32x2_t p01 = Pair(Load4(row + vgetq_lane_u32(start, 0)), Load4(row + vgetq_lane_u32(start, 1)));
    const uint32x2_t p23 = Pair(Load4(row + vgetq_lane_u32(start, 2)), Load4(row + vgetq_lane_u32(start, 3)));
    return vshlq_u32(vcombine_u32(p01, p23), shift);
}

// Byte tables of gathered pixels (B, G, R in bytes 0..2 of each lane): channel k zero-extended to
// 32-bit lanes, and the packed B,G,R bytes of eight pixels (straight or with B and R exchanged):
// output bytes 0..11 from the first four, 12..15 and 16..23 from the second four (one lookup each,
// the second filling in the first's zeros: a lookup with an index of 16 or more keeps the byte).
constexpr uint8_t kZ = 0xFF;
alignas(16) constexpr uint8_t kChannel[3][16] = {{0, kZ, kZ, kZ, 4, kZ, kZ, kZ, 8, kZ, kZ, kZ, 12, kZ, kZ, kZ},
                                                 {1, kZ, kZ, kZ, 5, kZ, kZ, kZ, 9, kZ, kZ, kZ, 13, kZ, kZ, kZ},
                                                 {2, kZ, kZ, kZ, 6, kZ, kZ, kZ, 10, kZ, kZ, kZ, 14, kZ, kZ, kZ}};
alignas(16) constexpr uint8_t kPackLo[2][16] = {{0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, kZ, kZ, kZ, kZ},
                                                {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, kZ, kZ, kZ, kZ}};
alignas(16) constexpr uint8_t kPackHi[2][16] = {{kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 0, 1, 2, 4},
                                                {kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 2, 1, 0, 6}};
alignas(8) constexpr uint8_t kPackLast[2][8] = {{5, 6, 8, 9, 10, 12, 13, 14}, {5, 4, 10, 9, 8, 14, 13, 12}};

// Every value converted is below 2^31, so the signed conversion is exact (and native on more targets).
inline float32x4_t ToFloat(uint32x4_t v) { return vcvtq_f32_s32(vreinterpretq_s32_u32(v)); }

// Left and right pixels of four bilinear taps in one row, four bytes a pixel: the left pixel's B, G,
// R in bytes 0..2 of its lane, the right pixel's in bytes 1..3 (read from the left pixel's third
// byte); both loads stay inside the two pixels.
inline void GatherTaps(const uint8_t* row, const uint32_t* o, uint8x16_t& left, uint8x16_t& right) {
    left = vreinterpretq_u8_u32(Lanes(Load4(row + o[0]), Load4(row + o[1]), Load4(row + o[2]), Load4(row + o[3])));
    right = vreinterpretq_u8_u32(
        Lanes(Load4(row + o[0] + 2), Load4(row + o[1] + 2), Load4(row + o[2] + 2), Load4(row + o[3] + 2)));
}

// Channel k of the four left and the four right pixels as 16-bit lanes (table lookups).
alignas(8) constexpr uint8_t kTapLeft[3][8] = {
    {0, kZ, 4, kZ, 8, kZ, 12, kZ}, {1, kZ, 5, kZ, 9, kZ, 13, kZ}, {2, kZ, 6, kZ, 10, kZ, 14, kZ}};
alignas(8) constexpr uint8_t kTapRight[3][8] = {
    {1, kZ, 5, kZ, 9, kZ, 13, kZ}, {2, kZ, 6, kZ, 10, kZ, 14, kZ}, {3, kZ, 7, kZ, 11, kZ, 15, kZ}};

inline uint16x4_t Tap(uint8x16_t px, uint8x8_t table) { return vreinterpret_u16_u8(vqtbl1_u8(px, table)); }

// The lookup tables of the three output channels, in the order asked (B and R exchanged or not).
struct TapTables {
    uint8x8_t left[3];
    uint8x8_t right[3];
};

inline TapTables MakeTapTables(bool swapRB) {
    TapTables t;
    for (int k = 0; k < 3; ++k) {
        const int source = swapRB ? 2 - k : k;
        t.left[k] = vld1_u8(kTapLeft[source]);
        t.right[k] = vld1_u8(kTapRight[source]);
    }
    return t;
}

// (wy*H0 + wy1*H1) >> 22 with H = wx*left + wx1*right (16-bit products widened to 32 bits): exact
// against the four-product sum of the reference, every partial sum staying below 2^31.
inline void BlendTaps(const uint8_t* row0, const uint8_t* row1, const uint32_t* o, const uint16_t* w, uint32_t wy,
                      uint32_t wy1, const TapTables& tables, uint32x4_t out[3]) {
    uint8x16_t l0;
    uint8x16_t r0;
    uint8x16_t l1;
    uint8x16_t r1;
    GatherTaps(row0, o, l0, r0);
    GatherTaps(row1, o, l1, r1);
    const uint16x4x2_t wx = vld2_u16(w);
    const uint32x4_t vwy = vdupq_n_u32(wy);
    const uint32x4_t vwy1 = vdupq_n_u32(wy1);
    for (int k = 0; k < 3; ++k) {
        const uint32x4_t h0 =
            vmlal_u16(vmull_u16(wx.val[0], Tap(l0, tables.left[k])), wx.val[1], Tap(r0, tables.right[k]));
        const uint32x4_t h1 =
            vmlal_u16(vmull_u16(wx.val[0], Tap(l1, tables.left[k])), wx.val[1], Tap(r1, tables.right[k]));
        out[k] = vshrq_n_u32(vmlaq_u32(vmulq_u32(vwy, h0), vwy1, h1), 22);
    }
}

// Eight 32-bit channel values (below 256) to eight bytes.
inline uint8x8_t Narrow(uint32x4_t lo, uint32x4_t hi) { return vmovn_u16(vcombine_u16(vmovn_u32(lo), vmovn_u32(hi))); }

}  // namespace

#if defined(__aarch64__)

// Blocks of sixteen pixels, the first at the row's start and the others from `first` (1..16) on, so
// that the last ends where the row does (the second may go over pixels of the first again, writing
// the same values). Each pixel's three bytes are read with one three-element lane load straight
// into bytes 0, 4, 8 and 12 of the B, G and R registers of its group of four (their other bytes stay
// zero), so the channels arrive as 32-bit lanes with no lookup and nothing outside the pixels named
// is read. The four groups' lane loads are interleaved, as each load waits for the one before into
// the same registers. The loop is scheduled for the in-order little core: block i is converted and
// normalised while block i + 1 is gathered and the offsets of block i + 2 are loaded (the last
// pass gathers its own block again and loads the last block's offsets again, so nothing past the
// row or its offsets is read). x - mean is one fused multiply-subtract of 1 * mean, rounded once
// like the subtraction; the products are by lane.
void TKNearestRowF32_NEON(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, const TKNormParam& norm,
                          float* out) {
    if (n < 16) {
        TKNearestRowF32_C(srcRow, colOfs, n, norm, out);
        return;
    }
    const float32x4_t mulv = {norm.mul[0], norm.mul[1], norm.mul[2], 0.0f};
    const float32x4_t meanv = {norm.mean[0], norm.mean[1], norm.mean[2], 0.0f};
    const float32x4_t ones = vdupq_n_f32(1.0f);
    const uint32_t rest = n % 16;
    const uint32_t first = rest == 0 ? 16 : rest;
    const uint32_t* last = colOfs + (n - 16);
    const uint32_t* next = n > 16 ? colOfs + first : last;
    float* dst = out;
    // The first block's last store steps to the second block's start; the others to the next block.
    int64_t dstep = int64_t{first} * 12 - 144;
    uint64_t left = 1 + (n - first) / 16;
    __asm__ volatile(
        "movi v0.16b, #0\n\t"
        "movi v1.16b, #0\n\t"
        "movi v2.16b, #0\n\t"
        "movi v3.16b, #0\n\t"
        "movi v4.16b, #0\n\t"
        "movi v5.16b, #0\n\t"
        "movi v6.16b, #0\n\t"
        "movi v7.16b, #0\n\t"
        "movi v8.16b, #0\n\t"
        "movi v9.16b, #0\n\t"
        "movi v10.16b, #0\n\t"
        "movi v11.16b, #0\n\t"
        "ldp x9, x10, [%[ofs]]\n\t"
        "ldp x11, x12, [%[ofs], #16]\n\t"
        "ldp x13, x14, [%[ofs], #32]\n\t"
        "ldp x15, x16, [%[ofs], #48]\n\t"
        "add x17, %[src], x9, lsr #32\n\t"
        "add x9, %[src], w9, uxtw\n\t"
        "add x19, %[src], x10, lsr #32\n\t"
        "add x10, %[src], w10, uxtw\n\t"
        "add x20, %[src], x11, lsr #32\n\t"
        "add x11, %[src], w11, uxtw\n\t"
        "add x21, %[src], x12, lsr #32\n\t"
        "add x12, %[src], w12, uxtw\n\t"
        "add x22, %[src], x13, lsr #32\n\t"
        "add x13, %[src], w13, uxtw\n\t"
        "add x23, %[src], x14, lsr #32\n\t"
        "add x14, %[src], w14, uxtw\n\t"
        "add x24, %[src], x15, lsr #32\n\t"
        "add x15, %[src], w15, uxtw\n\t"
        "add x25, %[src], x16, lsr #32\n\t"
        "add x16, %[src], w16, uxtw\n\t"
        "ld3 {v0.b, v1.b, v2.b}[0], [x9]\n\t"
        "ld3 {v3.b, v4.b, v5.b}[0], [x11]\n\t"
        "ld3 {v6.b, v7.b, v8.b}[0], [x13]\n\t"
        "ld3 {v9.b, v10.b, v11.b}[0], [x15]\n\t"
        "ld3 {v0.b, v1.b, v2.b}[4], [x17]\n\t"
        "ld3 {v3.b, v4.b, v5.b}[4], [x20]\n\t"
        "ld3 {v6.b, v7.b, v8.b}[4], [x22]\n\t"
        "ld3 {v9.b, v10.b, v11.b}[4], [x24]\n\t"
        "ld3 {v0.b, v1.b, v2.b}[8], [x10]\n\t"
        "ld3 {v3.b, v4.b, v5.b}[8], [x12]\n\t"
        "ld3 {v6.b, v7.b, v8.b}[8], [x14]\n\t"
        "ld3 {v9.b, v10.b, v11.b}[8], [x16]\n\t"
        "ld3 {v0.b, v1.b, v2.b}[12], [x19]\n\t"
        "ld3 {v3.b, v4.b, v5.b}[12], [x21]\n\t"
        "ld3 {v6.b, v7.b, v8.b}[12], [x23]\n\t"
        "ld3 {v9.b, v10.b, v11.b}[12], [x25]\n\t"
        "ldp x9, x10, [%[next]]\n\t"
        "ldp x11, x12, [%[next], #16]\n\t"
        "ldp x13, x14, [%[next], #32]\n\t"
        "ldp x15, x16, [%[next], #48]\n\t"
        "1:\n\t"
        "scvtf v27.4s, v11.4s\n\t"
        "scvtf v18.4s, v2.4s\n\t"
        "scvtf v20.4s, v4.4s\n\t"
        "scvtf v17.4s, v1.4s\n\t"
        "scvtf v25.4s, v9.4s\n\t"
        "scvtf v16.4s, v0.4s\n\t"
        "scvtf v24.4s, v8.4s\n\t"
        "add x17, %[src], x9, lsr #32\n\t"
        "add x9, %[src], w9, uxtw\n\t"
        "add x19, %[src], x10, lsr #32\n\t"
        "add x10, %[src], w10, uxtw\n\t"
        "add x20, %[src], x11, lsr #32\n\t"
        "add x11, %[src], w11, uxtw\n\t"
        "add x21, %[src], x12, lsr #32\n\t"
        "ld3 {v0.b, v1.b, v2.b}[0], [x9]\n\t"
        "scvtf v21.4s, v5.4s\n\t"
        "fmls v16.4s, %[ones].4s, %[mean].s[0]\n\t"
        "scvtf v19.4s, v3.4s\n\t"
        "ld3 {v3.b, v4.b, v5.b}[0], [x11]\n\t"
        "scvtf v26.4s, v10.4s\n\t"
        "add x12, %[src], w12, uxtw\n\t"
        "add x22, %[src], x13, lsr #32\n\t"
        "add x13, %[src], w13, uxtw\n\t"
        "ld3 {v0.b, v1.b, v2.b}[4], [x17]\n\t"
        "fmls v17.4s, %[ones].4s, %[mean].s[1]\n\t"
        "scvtf v22.4s, v6.4s\n\t"
        "add x23, %[src], x14, lsr #32\n\t"
        "add x14, %[src], w14, uxtw\n\t"
        "ld3 {v3.b, v4.b, v5.b}[4], [x20]\n\t"
        "scvtf v23.4s, v7.4s\n\t"
        "add x24, %[src], x15, lsr #32\n\t"
        "add x15, %[src], w15, uxtw\n\t"
        "add %[next], %[next], #64\n\t"
        "ld3 {v6.b, v7.b, v8.b}[0], [x13]\n\t"
        "fmls v18.4s, %[ones].4s, %[mean].s[2]\n\t"
        "fmls v19.4s, %[ones].4s, %[mean].s[0]\n\t"
        "fmls v20.4s, %[ones].4s, %[mean].s[1]\n\t"
        "ld3 {v9.b, v10.b, v11.b}[0], [x15]\n\t"
        "fmls v21.4s, %[ones].4s, %[mean].s[2]\n\t"
        "add x25, %[src], x16, lsr #32\n\t"
        "ld3 {v0.b, v1.b, v2.b}[8], [x10]\n\t"
        "fmls v22.4s, %[ones].4s, %[mean].s[0]\n\t"
        "fmul v16.4s, v16.4s, %[mul].s[0]\n\t"
        "add x16, %[src], w16, uxtw\n\t"
        "ld3 {v3.b, v4.b, v5.b}[8], [x12]\n\t"
        "fmul v17.4s, v17.4s, %[mul].s[1]\n\t"
        "ld3 {v9.b, v10.b, v11.b}[4], [x24]\n\t"
        "fmls v23.4s, %[ones].4s, %[mean].s[1]\n\t"
        "fmul v18.4s, v18.4s, %[mul].s[2]\n\t"
        "cmp %[next], %[last]\n\t"
        "ld3 {v6.b, v7.b, v8.b}[4], [x22]\n\t"
        "ld3 {v3.b, v4.b, v5.b}[12], [x21]\n\t"
        "st3 {v16.4s, v17.4s, v18.4s}, [%[dst]], #48\n\t"
        "ld3 {v9.b, v10.b, v11.b}[8], [x16]\n\t"
        "fmul v19.4s, v19.4s, %[mul].s[0]\n\t"
        "fmls v24.4s, %[ones].4s, %[mean].s[2]\n\t"
        "fmul v20.4s, v20.4s, %[mul].s[1]\n\t"
        "ld3 {v6.b, v7.b, v8.b}[8], [x14]\n\t"
        "fmls v25.4s, %[ones].4s, %[mean].s[0]\n\t"
        "fmul v21.4s, v21.4s, %[mul].s[2]\n\t"
        "ld3 {v0.b, v1.b, v2.b}[12], [x19]\n\t"
        "fmul v22.4s, v22.4s, %[mul].s[0]\n\t"
        "fmul v23.4s, v23.4s, %[mul].s[1]\n\t"
        "csel %[next], %[next], %[last], ls\n\t"
        "fmls v26.4s, %[ones].4s, %[mean].s[1]\n\t"
        "fmls v27.4s, %[ones].4s, %[mean].s[2]\n\t"
        "ld3 {v6.b, v7.b, v8.b}[12], [x23]\n\t"
        "st3 {v19.4s, v20.4s, v21.4s}, [%[dst]], #48\n\t"
        "fmul v24.4s, v24.4s, %[mul].s[2]\n\t"
        "ld3 {v9.b, v10.b, v11.b}[12], [x25]\n\t"
        "fmul v25.4s, v25.4s, %[mul].s[0]\n\t"
        "fmul v26.4s, v26.4s, %[mul].s[1]\n\t"
        "ldp x9, x10, [%[next]]\n\t"
        "fmul v27.4s, v27.4s, %[mul].s[2]\n\t"
        "ldp x11, x12, [%[next], #16]\n\t"
        "st3 {v22.4s, v23.4s, v24.4s}, [%[dst]], #48\n\t"
        "ldp x13, x14, [%[next], #32]\n\t"
        "subs %[left], %[left], #1\n\t"
        "ldp x15, x16, [%[next], #48]\n\t"
        "st3 {v25.4s, v26.4s, v27.4s}, [%[dst]], %[dstep]\n\t"
        "mov %[dstep], #48\n\t"
        "b.ne 1b\n\t"
        : [dst] "+r"(dst), [next] "+r"(next), [left] "+r"(left), [dstep] "+r"(dstep)
        : [src] "r"(srcRow), [ofs] "r"(colOfs), [last] "r"(last), [mul] "w"(mulv), [mean] "w"(meanv), [ones] "w"(ones)
        : "cc", "memory", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x19", "x20", "x21", "x22",
          "x23", "x24", "x25", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v16", "v17",
          "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27");
}

#else

void TKNearestRowF32_NEON(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, const TKNormParam& norm,
                          float* out) {
    float32x4_t mul[3];
    float32x4_t mean[3];
    uint8x16_t channel[3];
    for (int k = 0; k < 3; ++k) {
        mul[k] = vdupq_n_f32(norm.mul[k]);
        mean[k] = vdupq_n_f32(norm.mean[k]);
        channel[k] = vld1q_u8(kChannel[k]);
    }
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const uint8x16_t lo = vreinterpretq_u8_u32(GatherNearest4(srcRow, vld1q_u32(colOfs + j)));
        const uint8x16_t hi = vreinterpretq_u8_u32(GatherNearest4(srcRow, vld1q_u32(colOfs + j + 4)));
        float32x4x3_t a;
        float32x4x3_t b;
        for (int k = 0; k < 3; ++k) {
            a.val[k] = vmulq_f32(mul[k], vsubq_f32(ToFloat(vreinterpretq_u32_u8(vqtbl1q_u8(lo, channel[k]))), mean[k]));
            b.val[k] = vmulq_f32(mul[k], vsubq_f32(ToFloat(vreinterpretq_u32_u8(vqtbl1q_u8(hi, channel[k]))), mean[k]));
        }
        vst3q_f32(out + 3 * j, a);
        vst3q_f32(out + 3 * j + 12, b);
    }
    TKNearestRowF32_C(srcRow, colOfs + j, n - j, norm, out + 3 * j);
}

#endif

void TKNearestRowU8_NEON(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, bool swapRB, uint8_t* out) {
    const int s = swapRB ? 1 : 0;
    const uint8x16_t fromLo = vld1q_u8(kPackLo[s]);
    const uint8x16_t fromHi = vld1q_u8(kPackHi[s]);
    const uint8x8_t last = vld1_u8(kPackLast[s]);
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const uint8x16_t lo = vreinterpretq_u8_u32(GatherNearest4(srcRow, vld1q_u32(colOfs + j)));
        const uint8x16_t hi = vreinterpretq_u8_u32(GatherNearest4(srcRow, vld1q_u32(colOfs + j + 4)));
        vst1q_u8(out + 3 * j, vqtbx1q_u8(vqtbl1q_u8(lo, fromLo), hi, fromHi));
        vst1_u8(out + 3 * j + 16, vqtbl1_u8(hi, last));
    }
    TKNearestRowU8_C(srcRow, colOfs + j, n - j, swapRB, out + 3 * j);
}

void TKBilinearRowF32_NEON(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                           uint32_t n, uint32_t wy, uint32_t wy1, const TKNormParam& norm, float* out) {
    float32x4_t mul[3];
    float32x4_t mean[3];
    for (int k = 0; k < 3; ++k) {
        mul[k] = vdupq_n_f32(norm.mul[k]);
        mean[k] = vdupq_n_f32(norm.mean[k]);
    }
    const TapTables tables = MakeTapTables(false);
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        uint32x4_t v[3];
        BlendTaps(row0, row1, colOfs + j, colW + 2 * j, wy, wy1, tables, v);
        float32x4x3_t f;
        for (int k = 0; k < 3; ++k) {
            f.val[k] = vmulq_f32(mul[k], vsubq_f32(ToFloat(v[k]), mean[k]));
        }
        vst3q_f32(out + 3 * j, f);
    }
    TKBilinearRowF32_C(row0, row1, colOfs + j, colW + 2 * j, n - j, wy, wy1, norm, out + 3 * j);
}

void TKBilinearRowU8_NEON(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                          uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB, uint8_t* out) {
    // B and R are exchanged by the order of the lookups, so the loop has one path.
    const TapTables tables = MakeTapTables(swapRB);
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        uint32x4_t lo[3];
        uint32x4_t hi[3];
        BlendTaps(row0, row1, colOfs + j, colW + 2 * j, wy, wy1, tables, lo);
        BlendTaps(row0, row1, colOfs + j + 4, colW + 2 * j + 8, wy, wy1, tables, hi);
        // Truncation to 8 bits, as the reference's cast (every blend is at most 255).
        uint8x8x3_t px;
        for (int k = 0; k < 3; ++k) {
            px.val[k] = Narrow(lo[k], hi[k]);
        }
        vst3_u8(out + 3 * j, px);
    }
    TKBilinearRowU8_C(row0, row1, colOfs + j, colW + 2 * j, n - j, wy, wy1, swapRB, out + 3 * j);
}

#if defined(__aarch64__)
namespace {

// Lookups of the column pass's gathered taps (two columns to a 64-bit half, four to a pair of table
// registers): the left pixels' channels from the loads at the left pixel (B, G, R in bytes 0..2),
// the right pixels' from the loads two bytes on (B, G, R in bytes 1..3), as 16-bit lanes.
alignas(16) constexpr uint8_t kColsTaps[6][8] = {{0, kZ, 4, kZ, 16, kZ, 20, kZ}, {1, kZ, 5, kZ, 17, kZ, 21, kZ},
                                                 {2, kZ, 6, kZ, 18, kZ, 22, kZ}, {1, kZ, 5, kZ, 17, kZ, 21, kZ},
                                                 {2, kZ, 6, kZ, 18, kZ, 22, kZ}, {3, kZ, 7, kZ, 19, kZ, 23, kZ}};
}  // namespace
#endif

void TKBilinearCols_NEON(const uint8_t* row, const uint32_t* colOfs, const uint16_t* colW, uint32_t n, uint32_t* h) {
    uint32_t j = 0;
#if defined(__aarch64__)
    // Two groups of four a pass, scheduled by hand for the in-order little core: offsets two to a
    // load, the left and right pixels of two columns gathered into one 64-bit half each, channels
    // looked up as 16-bit lanes.
    if (n >= 8) {
        const uint8_t* tables = &kColsTaps[0][0];
        const uint8_t* row2 = row + 2;
        const uint32_t* ofs = colOfs;
        const uint16_t* w = colW;
        uint32_t* hp = h;
        uint64_t left = n / 8;
        __asm__ volatile(
            "ldp d26, d27, [%[tab]]\n\t"
            "ldp d28, d29, [%[tab], #16]\n\t"
            "ldp d30, d31, [%[tab], #32]\n\t"
            "1:\n\t"
            "ldr x10, [%[ofs]]\n\t"
            "ldr x12, [%[ofs], #8]\n\t"
            "ldr x14, [%[ofs], #16]\n\t"
            "lsr x11, x10, #32\n\t"
            "ldr x16, [%[ofs], #24]\n\t"
            "lsr x13, x12, #32\n\t"
            "ldr w20, [%[row], w10, uxtw]\n\t"
            "lsr x15, x14, #32\n\t"
            "ldr w10, [%[row2], w10, uxtw]\n\t"
            "lsr x17, x16, #32\n\t"
            "ldr w21, [%[row], w11, uxtw]\n\t"
            "ldr w22, [%[row], w12, uxtw]\n\t"
            "ldr w11, [%[row2], w11, uxtw]\n\t"
            "ldr w23, [%[row], w13, uxtw]\n\t"
            "orr x20, x20, x21, lsl #32\n\t"
            "ldr w12, [%[row2], w12, uxtw]\n\t"
            "ldr w13, [%[row2], w13, uxtw]\n\t"
            "ldr w24, [%[row], w14, uxtw]\n\t"
            "fmov d0, x20\n\t"
            "ldr w25, [%[row], w15, uxtw]\n\t"
            "orr x22, x22, x23, lsl #32\n\t"
            "ldr w14, [%[row2], w14, uxtw]\n\t"
            "orr x10, x10, x11, lsl #32\n\t"
            "ldr w15, [%[row2], w15, uxtw]\n\t"
            "orr x12, x12, x13, lsl #32\n\t"
            "ldr w26, [%[row], w16, uxtw]\n\t"
            "fmov d1, x22\n\t"
            "ldr w27, [%[row], w17, uxtw]\n\t"
            "fmov d2, x10\n\t"
            "ldr w16, [%[row2], w16, uxtw]\n\t"
            "fmov d3, x12\n\t"
            "orr x14, x14, x15, lsl #32\n\t"
            "tbl v16.8b, {v0.16b, v1.16b}, v26.8b\n\t"
            "ldr w17, [%[row2], w17, uxtw]\n\t"
            "orr x26, x26, x27, lsl #32\n\t"
            "ld2 {v4.4h, v5.4h}, [%[w]]\n\t"
            "tbl v17.8b, {v0.16b, v1.16b}, v27.8b\n\t"
            "tbl v19.8b, {v2.16b, v3.16b}, v29.8b\n\t"
            "orr x24, x24, x25, lsl #32\n\t"
            "ldr d6, [%[w], #16]\n\t"
            "fmov d9, x26\n\t"
            "tbl v18.8b, {v0.16b, v1.16b}, v28.8b\n\t"
            "ldr d7, [%[w], #24]\n\t"
            "orr x16, x16, x17, lsl #32\n\t"
            "fmov d8, x24\n\t"
            "fmov d10, x14\n\t"
            "umull v22.4s, v16.4h, v4.4h\n\t"
            "tbl v20.8b, {v2.16b, v3.16b}, v30.8b\n\t"
            "fmov d11, x16\n\t"
            "tbl v16.8b, {v8.16b, v9.16b}, v26.8b\n\t"
            "uzp1 v12.4h, v6.4h, v7.4h\n\t"
            "umull v23.4s, v17.4h, v4.4h\n\t"
            "tbl v21.8b, {v2.16b, v3.16b}, v31.8b\n\t"
            "umlal v22.4s, v19.4h, v5.4h\n\t"
            "umull v24.4s, v18.4h, v4.4h\n\t"
            "add %[ofs], %[ofs], #32\n\t"
            "tbl v17.8b, {v8.16b, v9.16b}, v27.8b\n\t"
            "umlal v23.4s, v20.4h, v5.4h\n\t"
            "tbl v19.8b, {v10.16b, v11.16b}, v29.8b\n\t"
            "tbl v20.8b, {v10.16b, v11.16b}, v30.8b\n\t"
            "umlal v24.4s, v21.4h, v5.4h\n\t"
            "uzp2 v13.4h, v6.4h, v7.4h\n\t"
            "tbl v18.8b, {v8.16b, v9.16b}, v28.8b\n\t"
            "stp q22, q23, [%[h]]\n\t"
            "umull v22.4s, v16.4h, v12.4h\n\t"
            "tbl v21.8b, {v10.16b, v11.16b}, v31.8b\n\t"
            "umull v23.4s, v17.4h, v12.4h\n\t"
            "str q24, [%[h], #32]\n\t"
            "umull v24.4s, v18.4h, v12.4h\n\t"
            "add %[w], %[w], #32\n\t"
            "umlal v22.4s, v19.4h, v13.4h\n\t"
            "umlal v23.4s, v20.4h, v13.4h\n\t"
            "umlal v24.4s, v21.4h, v13.4h\n\t"
            "subs %[left], %[left], #1\n\t"
            "stp q22, q23, [%[h], #48]\n\t"
            "str q24, [%[h], #80]\n\t"
            "add %[h], %[h], #96\n\t"
            "b.ne 1b\n\t"
            : [ofs] "+r"(ofs), [w] "+r"(w), [h] "+r"(hp), [left] "+r"(left)
            : [row] "r"(row), [row2] "r"(row2), [tab] "r"(tables)
            : "cc", "memory", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x20", "x21", "x22", "x23", "x24",
              "x25", "x26", "x27", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12",
              "v13", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v26", "v27", "v28", "v29", "v30",
              "v31");
        j = n / 8 * 8;
    }
#endif
    const TapTables tables = MakeTapTables(false);
    for (; j + 4 <= n; j += 4) {
        uint8x16_t left;
        uint8x16_t right;
        GatherTaps(row, colOfs + j, left, right);
        const uint16x4x2_t wx = vld2_u16(colW + 2 * j);
        uint32_t* group = h + TKBilinearColsIndex(j, 0);
        for (int k = 0; k < 3; ++k) {
            vst1q_u32(group + 4 * k, vmlal_u16(vmull_u16(wx.val[0], Tap(left, tables.left[k])), wx.val[1],
                                               Tap(right, tables.right[k])));
        }
    }
    // The last group's lanes past n stay as they were: the row pass never reads them.
    // j is a whole group's start: the scalar kernel takes the rest from there.
    TKBilinearCols_C(row, colOfs + j, colW + 2 * j, n - j, h + TKBilinearColsIndex(j, 0));
}

namespace {

// Channel k of four pixels of two filtered rows, blended: (wy*H0 + wy1*H1) >> 22.
inline uint32x4_t BlendRows(const uint32_t* h0, const uint32_t* h1, uint32x4_t wy, uint32x4_t wy1, int k) {
    return vshrq_n_u32(vmlaq_u32(vmulq_u32(wy, vld1q_u32(h0 + 4 * k)), wy1, vld1q_u32(h1 + 4 * k)), 22);
}

}  // namespace

void TKBilinearRowsF32_NEON(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1,
                            const TKNormParam& norm, float* out) {
    uint32_t j = 0;
#if defined(__aarch64__)
    // Two groups of four a pass, scheduled by hand for the in-order little core: the next pass's
    // filtered values are loaded while this pass is blended and normalised (the last pass loads its
    // own values again, so nothing past the groups is read). x - mean is one fused multiply-subtract
    // of 1 * mean, rounded once like the subtraction; the products are by lane.
    if (n >= 8) {
        const uint32x4_t weights = {wy, wy1, 0, 0};
        const float32x4_t mulv = {norm.mul[0], norm.mul[1], norm.mul[2], 0.0f};
        const float32x4_t meanv = {norm.mean[0], norm.mean[1], norm.mean[2], 0.0f};
        const uint32_t* a = h0;
        const uint32_t* b = h1;
        float* dst = out;
        uint64_t left = n / 8;
        uint64_t step = left > 1 ? 96 : 0;
        __asm__ volatile(
            "mov v22.16b, %[w].16b\n\t"
            "mov v29.16b, %[mul].16b\n\t"
            "mov v31.16b, %[mean].16b\n\t"
            "fmov v30.4s, #1.0\n\t"
            "mov x11, #96\n\t"
            "ldr q0, [%[a]]\n\t"
            "ldr q1, [%[b]]\n\t"
            "ldr q2, [%[a], #16]\n\t"
            "ldr q3, [%[b], #16]\n\t"
            "ldr q4, [%[a], #32]\n\t"
            "ldr q5, [%[b], #32]\n\t"
            "ldr q6, [%[a], #48]\n\t"
            "ldr q7, [%[b], #48]\n\t"
            "ldr q24, [%[a], #64]\n\t"
            "ldr q25, [%[b], #64]\n\t"
            "ldr q26, [%[a], #80]\n\t"
            "ldr q27, [%[b], #80]\n\t"
            "1:\n\t"
            "mul v16.4s, v0.4s, v22.s[0]\n\t"
            "add %[a], %[a], %[step]\n\t"
            "mul v17.4s, v2.4s, v22.s[0]\n\t"
            "mul v18.4s, v4.4s, v22.s[0]\n\t"
            "mul v19.4s, v6.4s, v22.s[0]\n\t"
            "mul v20.4s, v24.4s, v22.s[0]\n\t"
            "mul v21.4s, v26.4s, v22.s[0]\n\t"
            "mla v16.4s, v1.4s, v22.s[1]\n\t"
            "ldr q0, [%[a]]\n\t"
            "mla v17.4s, v3.4s, v22.s[1]\n\t"
            "add %[b], %[b], %[step]\n\t"
            "mla v18.4s, v5.4s, v22.s[1]\n\t"
            "ldr q2, [%[a], #16]\n\t"
            "mla v19.4s, v7.4s, v22.s[1]\n\t"
            "ushr v16.4s, v16.4s, #22\n\t"
            "mla v20.4s, v25.4s, v22.s[1]\n\t"
            "ushr v17.4s, v17.4s, #22\n\t"
            "ushr v18.4s, v18.4s, #22\n\t"
            "ldr q1, [%[b]]\n\t"
            "mla v21.4s, v27.4s, v22.s[1]\n\t"
            "ldr q4, [%[a], #32]\n\t"
            "scvtf v16.4s, v16.4s\n\t"
            "ldr q3, [%[b], #16]\n\t"
            "scvtf v17.4s, v17.4s\n\t"
            "ushr v20.4s, v20.4s, #22\n\t"
            "scvtf v18.4s, v18.4s\n\t"
            "ushr v19.4s, v19.4s, #22\n\t"
            "ushr v21.4s, v21.4s, #22\n\t"
            "fmls v16.4s, v30.4s, v31.s[0]\n\t"
            "fmls v17.4s, v30.4s, v31.s[1]\n\t"
            "fmls v18.4s, v30.4s, v31.s[2]\n\t"
            "scvtf v19.4s, v19.4s\n\t"
            "scvtf v20.4s, v20.4s\n\t"
            "fmul v16.4s, v16.4s, v29.s[0]\n\t"
            "scvtf v21.4s, v21.4s\n\t"
            "sub %[left], %[left], #1\n\t"
            "fmul v17.4s, v17.4s, v29.s[1]\n\t"
            "fmul v18.4s, v18.4s, v29.s[2]\n\t"
            "fmls v19.4s, v30.4s, v31.s[0]\n\t"
            "ldr q5, [%[b], #32]\n\t"
            "cmp %[left], #1\n\t"
            "fmls v20.4s, v30.4s, v31.s[1]\n\t"
            "ldr q6, [%[a], #48]\n\t"
            "fmls v21.4s, v30.4s, v31.s[2]\n\t"
            "fmul v19.4s, v19.4s, v29.s[0]\n\t"
            "ldr q7, [%[b], #48]\n\t"
            "st3 {v16.4s, v17.4s, v18.4s}, [%[dst]]\n\t"
            "fmul v20.4s, v20.4s, v29.s[1]\n\t"
            "fmul v21.4s, v21.4s, v29.s[2]\n\t"
            "ldr q24, [%[a], #64]\n\t"
            "add x9, %[dst], #48\n\t"
            "add %[dst], %[dst], #96\n\t"
            "ldr q25, [%[b], #64]\n\t"
            "csel %[step], x11, xzr, hi\n\t"
            "ldr q26, [%[a], #80]\n\t"
            "ldr q27, [%[b], #80]\n\t"
            "st3 {v19.4s, v20.4s, v21.4s}, [x9]\n\t"
            "cbnz %[left], 1b\n\t"
            : [a] "+r"(a), [b] "+r"(b), [dst] "+r"(dst), [left] "+r"(left), [step] "+r"(step)
            : [w] "w"(weights), [mul] "w"(mulv), [mean] "w"(meanv)
            : "cc", "memory", "x9", "x11", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19",
              "v20", "v21", "v22", "v24", "v25", "v26", "v27", "v29", "v30", "v31");
        j = n / 8 * 8;
    }
#endif
    if (j + 4 <= n) {
        const uint32x4_t vwy = vdupq_n_u32(wy);
        const uint32x4_t vwy1 = vdupq_n_u32(wy1);
        float32x4_t mul[3];
        float32x4_t mean[3];
        for (int k = 0; k < 3; ++k) {
            mul[k] = vdupq_n_f32(norm.mul[k]);
            mean[k] = vdupq_n_f32(norm.mean[k]);
        }
        for (; j + 4 <= n; j += 4) {
            const uint32_t* a = h0 + TKBilinearColsIndex(j, 0);
            const uint32_t* b = h1 + TKBilinearColsIndex(j, 0);
            float32x4x3_t v;
            for (int k = 0; k < 3; ++k) {
                v.val[k] = vmulq_f32(mul[k], vsubq_f32(ToFloat(BlendRows(a, b, vwy, vwy1, k)), mean[k]));
            }
            vst3q_f32(out + 3 * j, v);
        }
    }
    if (j < n) {
        const uint32_t at = TKBilinearColsIndex(j, 0);  // j is a whole group's start
        TKBilinearRowsF32_C(h0 + at, h1 + at, n - j, wy, wy1, norm, out + 3 * j);
    }
}

namespace {

// The row pass into bytes, with B and R exchanged or not: the order is fixed per call, so the three
// narrowed channels go to the interleaving store in registers.
template <bool kSwapRB>
void BilinearRowsU8(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1, uint8_t* out) {
    const uint32x4_t vwy = vdupq_n_u32(wy);
    const uint32x4_t vwy1 = vdupq_n_u32(wy1);
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const uint32_t* a = h0 + TKBilinearColsIndex(j, 0);
        const uint32_t* b = h1 + TKBilinearColsIndex(j, 0);
        const uint8x8_t c0 = Narrow(BlendRows(a, b, vwy, vwy1, 0), BlendRows(a + 12, b + 12, vwy, vwy1, 0));
        const uint8x8_t c1 = Narrow(BlendRows(a, b, vwy, vwy1, 1), BlendRows(a + 12, b + 12, vwy, vwy1, 1));
        const uint8x8_t c2 = Narrow(BlendRows(a, b, vwy, vwy1, 2), BlendRows(a + 12, b + 12, vwy, vwy1, 2));
        uint8x8x3_t v;
        v.val[0] = kSwapRB ? c2 : c0;
        v.val[1] = c1;
        v.val[2] = kSwapRB ? c0 : c2;
        vst3_u8(out + 3 * j, v);
    }
    const uint32_t at = TKBilinearColsIndex(j, 0);  // j is a whole group's start
    TKBilinearRowsU8_C(h0 + at, h1 + at, n - j, wy, wy1, kSwapRB, out + 3 * j);
}

}  // namespace

void TKBilinearRowsU8_NEON(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB,
                           uint8_t* out) {
    if (swapRB) {
        BilinearRowsU8<true>(h0, h1, n, wy, wy1, out);
    } else {
        BilinearRowsU8<false>(h0, h1, n, wy, wy1, out);
    }
}

}  // namespace ovra
