// NEON twins of the pixel conversions.
#include "algorithm/image_utils/image_kernels_internal.h"
#include "engine/tarvik/common/neon_compat_internal.h"

namespace ovra {
namespace image_kernels {

namespace {

// The arithmetic, shared by both forms below. With Y lifted to at least 16:
//   y' = floor(149 * Y / 2), formed as the doubling high product of Y << 7 and 19072 (exact:
//        (2 * 128 * 19072 * Y) >> 16 = 74.5 * Y, rounded down);
//   red   = clamp((y' + 102 V - 14235) >> 6), the sum within -14235..30772;
//   green = clamp((y' + 8709 - 25 U - 52 V) >> 6), within -10926..27706;
//   blue  = clamp((y' + 129 U - 17683) >> 6), within -17683..34209.
// Red and green fit 16 signed bits, so one saturating narrowing shift gives both clamps of the
// 32-bit reference; blue does not, and is halved first by the exact halving add, then shifted by 5.
// Even and odd columns are worked apart (each chroma pair serves one of each, so the chroma terms
// need no widening to two columns) and interleaved again before the store.
#if defined(__aarch64__)
// The multipliers by lane of the block loop: the luma scale and the chroma weights (green's negated).
alignas(16) constexpr int16_t kNv12Weights[8] = {19072, 102, -25, -52, 129, 0, 0, 0};
#else

struct Nv12Chroma {
    int16x8_t red;    // 102 V - 14235
    int16x8_t green;  // 8709 - 25 U - 52 V
    int16x8_t blue;   // 129 U - 17683
};

struct Nv12Bytes {
    uint8x8_t b;
    uint8x8_t g;
    uint8x8_t r;
};

inline Nv12Chroma Nv12Terms(uint8x8x2_t pairs) {
    const int16x8_t u = vreinterpretq_s16_u16(vmovl_u8(pairs.val[0]));
    const int16x8_t v = vreinterpretq_s16_u16(vmovl_u8(pairs.val[1]));
    Nv12Chroma c;
    c.red = vsubq_s16(vmulq_n_s16(v, 102), vdupq_n_s16(14235));
    c.green = vsubq_s16(vdupq_n_s16(8709), vmlaq_n_s16(vmulq_n_s16(u, 25), v, 52));
    c.blue = vsubq_s16(vmulq_n_s16(u, 129), vdupq_n_s16(17683));
    return c;
}

// Eight columns of one parity.
inline Nv12Bytes Nv12Parity(uint8x8_t luma, const Nv12Chroma& c) {
    const int16x8_t y128 = vreinterpretq_s16_u16(vshll_n_u8(vmax_u8(luma, vdup_n_u8(16)), 7));
    const int16x8_t y = vqdmulhq_n_s16(y128, 19072);
    Nv12Bytes out;
    out.b = vqshrun_n_s16(vhaddq_s16(y, c.blue), 5);
    out.g = vqshrun_n_s16(vaddq_s16(y, c.green), 6);
    out.r = vqshrun_n_s16(vaddq_s16(y, c.red), 6);
    return out;
}

inline void Nv12Store16(const Nv12Bytes& even, const Nv12Bytes& odd, uint8_t* d) {
    uint8x16x3_t out;
    out.val[0] = vcombine_u8(vzip1_u8(even.b, odd.b), vzip2_u8(even.b, odd.b));
    out.val[1] = vcombine_u8(vzip1_u8(even.g, odd.g), vzip2_u8(even.g, odd.g));
    out.val[2] = vcombine_u8(vzip1_u8(even.r, odd.r), vzip2_u8(even.r, odd.r));
    vst3q_u8(d, out);
}

#endif

}  // namespace

void Nv12ToBgrBlocksNeon(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1,
                         int32_t blocks) {
    if (blocks <= 0) {
        return;
    }
#if defined(__aarch64__)
    // The block loop scheduled by hand for the in-order little core (a compiler reorders the
    // multiplies by lane into full-width ones and leaves each result waiting on the one before):
    // the loads of the next block are issued while this one is computed (the last pass loads its
    // own block again, so nothing past the blocks is read), and the stores of each block wait for
    // the next pass, the first pass storing into a scratch row. Registers: v0-v3 luma (row 0 even,
    // odd, row 1 even, odd), v26-v27 U, V, v4-v11 the red and green sums of the four parities,
    // v16-v19 the blue ones, v23-v25 the blue, red and green terms, v15 the multipliers,
    // v28-v31 the luma floor and the biases, v20-v22 and v12-v14 the two output rows.
    alignas(16) uint8_t scratch[96];
    const int16_t* weights = kNv12Weights;
    uint8_t* pending0 = scratch;
    uint8_t* pending1 = scratch + 48;
    int64_t left = blocks;
    uint64_t step = 0;
    uint64_t sixteen = 0;
    __asm__ volatile(
        "ldr q15, [%[w]]\n\t"
        "movi v28.8b, #16\n\t"
        "mov %w[step], #14235\n\t"
        "dup v29.8h, %w[step]\n\t"
        "mov %w[step], #8709\n\t"
        "dup v30.8h, %w[step]\n\t"
        "mov %w[step], #17683\n\t"
        "dup v31.8h, %w[step]\n\t"
        "mov %[sixteen], #16\n\t"
        "ld2 {v26.8b, v27.8b}, [%[uv]]\n\t"
        "ld2 {v0.8b, v1.8b}, [%[y0]]\n\t"
        "ld2 {v2.8b, v3.8b}, [%[y1]]\n\t"
        "1:\n\t"
        "uxtl v26.8h, v26.8b\n\t"
        "umax v0.8b, v0.8b, v28.8b\n\t"
        "uxtl v27.8h, v27.8b\n\t"
        "umax v1.8b, v1.8b, v28.8b\n\t"
        "st3 {v20.16b, v21.16b, v22.16b}, [%[p0]]\n\t"
        "umax v2.8b, v2.8b, v28.8b\n\t"
        "umax v3.8b, v3.8b, v28.8b\n\t"
        "mov %[p0], %[d0]\n\t"
        "mul v23.8h, v26.8h, v15.h[4]\n\t"
        "mul v25.8h, v26.8h, v15.h[2]\n\t"
        "ushll v0.8h, v0.8b, #7\n\t"
        "ushll v1.8h, v1.8b, #7\n\t"
        "st3 {v12.16b, v13.16b, v14.16b}, [%[p1]]\n\t"
        "mul v24.8h, v27.8h, v15.h[1]\n\t"
        "ushll v3.8h, v3.8b, #7\n\t"
        "mov %[p1], %[d1]\n\t"
        "ushll v2.8h, v2.8b, #7\n\t"
        "sub v23.8h, v23.8h, v31.8h\n\t"
        "mla v25.8h, v27.8h, v15.h[3]\n\t"
        "subs %[left], %[left], #1\n\t"
        "sqdmulh v4.8h, v0.8h, v15.h[0]\n\t"
        "sub v24.8h, v24.8h, v29.8h\n\t"
        "sqdmulh v6.8h, v1.8h, v15.h[0]\n\t"
        "add %[d0], %[d0], #48\n\t"
        "sqdmulh v8.8h, v2.8h, v15.h[0]\n\t"
        "add v25.8h, v25.8h, v30.8h\n\t"
        "sqdmulh v10.8h, v3.8h, v15.h[0]\n\t"
        "csel %[step], %[sixteen], xzr, ne\n\t"
        "add %[d1], %[d1], #48\n\t"
        "add %[uv], %[uv], %[step]\n\t"
        "shadd v16.8h, v4.8h, v23.8h\n\t"
        "add %[y0], %[y0], %[step]\n\t"
        "add %[y1], %[y1], %[step]\n\t"
        "add v5.8h, v4.8h, v25.8h\n\t"
        "ld2 {v26.8b, v27.8b}, [%[uv]]\n\t"
        "shadd v17.8h, v6.8h, v23.8h\n\t"
        "add v4.8h, v4.8h, v24.8h\n\t"
        "add v7.8h, v6.8h, v25.8h\n\t"
        "shadd v18.8h, v8.8h, v23.8h\n\t"
        "add v9.8h, v8.8h, v25.8h\n\t"
        "add v6.8h, v6.8h, v24.8h\n\t"
        "ld2 {v0.8b, v1.8b}, [%[y0]]\n\t"
        "add v8.8h, v8.8h, v24.8h\n\t"
        "shadd v19.8h, v10.8h, v23.8h\n\t"
        "add v11.8h, v10.8h, v25.8h\n\t"
        "ld2 {v2.8b, v3.8b}, [%[y1]]\n\t"
        "sqshrun v17.8b, v17.8h, #5\n\t"
        "add v10.8h, v10.8h, v24.8h\n\t"
        "sqshrun v5.8b, v5.8h, #6\n\t"
        "sqshrun v4.8b, v4.8h, #6\n\t"
        "sqshrun v16.8b, v16.8h, #5\n\t"
        "sqshrun v6.8b, v6.8h, #6\n\t"
        "sqshrun v19.8b, v19.8h, #5\n\t"
        "sqshrun v7.8b, v7.8h, #6\n\t"
        "sqshrun v18.8b, v18.8h, #5\n\t"
        "sqshrun v11.8b, v11.8h, #6\n\t"
        "sqshrun v10.8b, v10.8h, #6\n\t"
        "sqshrun v8.8b, v8.8h, #6\n\t"
        "zip1 v20.16b, v16.16b, v17.16b\n\t"
        "sqshrun v9.8b, v9.8h, #6\n\t"
        "zip1 v22.16b, v4.16b, v6.16b\n\t"
        "zip1 v12.16b, v18.16b, v19.16b\n\t"
        "zip1 v21.16b, v5.16b, v7.16b\n\t"
        "zip1 v14.16b, v8.16b, v10.16b\n\t"
        "zip1 v13.16b, v9.16b, v11.16b\n\t"
        "b.ne 1b\n\t"
        "st3 {v20.16b, v21.16b, v22.16b}, [%[p0]]\n\t"
        "st3 {v12.16b, v13.16b, v14.16b}, [%[p1]]\n\t"
        : [y0] "+r"(y0), [y1] "+r"(y1), [uv] "+r"(uv), [d0] "+r"(d0), [d1] "+r"(d1), [p0] "+r"(pending0),
          [p1] "+r"(pending1), [left] "+r"(left), [step] "=&r"(step), [sixteen] "=&r"(sixteen)
        : [w] "r"(weights)
        : "cc", "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14",
          "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29",
          "v30", "v31");
#else
    for (int32_t b = 0; b < blocks; ++b) {
        const uint8x8x2_t pairs = vld2_u8(uv);
        const uint8x8x2_t luma0 = vld2_u8(y0);
        const uint8x8x2_t luma1 = vld2_u8(y1);
        const Nv12Chroma c = Nv12Terms(pairs);
        Nv12Store16(Nv12Parity(luma0.val[0], c), Nv12Parity(luma0.val[1], c), d0);
        Nv12Store16(Nv12Parity(luma1.val[0], c), Nv12Parity(luma1.val[1], c), d1);
        y0 += kNv12BlockWidth;
        y1 += kNv12BlockWidth;
        uv += kNv12BlockWidth;
        d0 += 3 * kNv12BlockWidth;
        d1 += 3 * kNv12BlockWidth;
    }
#endif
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
