// NEON twins of the rotation kernels: 8 x 8 tile transposes and reversed rows; the part of a plane that
// does not fill a whole tile or vector goes through the scalar reference.
#include "algorithm/image_utils/image_kernels_internal.h"
#include "engine/tarvik/common/neon_compat_internal.h"

namespace ovra {
namespace image_kernels {

namespace {

// Each transpose entry point hands its element size, tile function and scalar twin to
// TransposeTiled, which moves the plane in tiles of 8 x 8 elements and leaves the remaining strips
// to the twin. The reverse entry points read the source from its end while they write the output
// from its start, then let the scalar twin finish with the first elements of the source. No state
// outlives a call. Source and output must not overlap, because early stores would overwrite source
// bytes that later blocks still have to read.
constexpr int32_t kTile = 8;

// Transposes in place in three rounds that swap between rows at 1, 2 and 4 bytes' distance. With
// rows a to h, the first round gives a0 b0 a2 b2 and so on, the second a0 b0 c0 d0 a4 b4 c4 d4,
// the third a0 to h0. The digits in the variable names are the source columns a pair ends up
// holding: c04 has column 0 in val[0] and column 4 in val[1].
inline void Transpose8x8(uint8x8_t (&r)[8]) {
    const uint8x8x2_t a01 = vtrn_u8(r[0], r[1]);
    const uint8x8x2_t a23 = vtrn_u8(r[2], r[3]);
    const uint8x8x2_t a45 = vtrn_u8(r[4], r[5]);
    const uint8x8x2_t a67 = vtrn_u8(r[6], r[7]);
    const uint16x4x2_t b02 = vtrn_u16(vreinterpret_u16_u8(a01.val[0]), vreinterpret_u16_u8(a23.val[0]));
    const uint16x4x2_t b13 = vtrn_u16(vreinterpret_u16_u8(a01.val[1]), vreinterpret_u16_u8(a23.val[1]));
    const uint16x4x2_t b46 = vtrn_u16(vreinterpret_u16_u8(a45.val[0]), vreinterpret_u16_u8(a67.val[0]));
    const uint16x4x2_t b57 = vtrn_u16(vreinterpret_u16_u8(a45.val[1]), vreinterpret_u16_u8(a67.val[1]));
    const uint32x2x2_t c04 = vtrn_u32(vreinterpret_u32_u16(b02.val[0]), vreinterpret_u32_u16(b46.val[0]));
    const uint32x2x2_t c15 = vtrn_u32(vreinterpret_u32_u16(b13.val[0]), vreinterpret_u32_u16(b57.val[0]));
    const uint32x2x2_t c26 = vtrn_u32(vreinterpret_u32_u16(b02.val[1]), vreinterpret_u32_u16(b46.val[1]));
    const uint32x2x2_t c37 = vtrn_u32(vreinterpret_u32_u16(b13.val[1]), vreinterpret_u32_u16(b57.val[1]));
    r[0] = vreinterpret_u8_u32(c04.val[0]);
    r[1] = vreinterpret_u8_u32(c15.val[0]);
    r[2] = vreinterpret_u8_u32(c26.val[0]);
    r[3] = vreinterpret_u8_u32(c37.val[0]);
    r[4] = vreinterpret_u8_u32(c04.val[1]);
    r[5] = vreinterpret_u8_u32(c15.val[1]);
    r[6] = vreinterpret_u8_u32(c26.val[1]);
    r[7] = vreinterpret_u8_u32(c37.val[1]);
}

// Reads and writes exactly 8 bytes in each of 8 rows, so a tile at the edge of a plane needs no
// special case.
inline void Tile1(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride) {
    uint8x8_t r[8];
    for (int i = 0; i < kTile; ++i) {
        r[i] = vld1_u8(src + srcStride * i);
    }
    Transpose8x8(r);
    for (int i = 0; i < kTile; ++i) {
        vst1_u8(dst + dstStride * i, r[i]);
    }
}

// Treats a two-byte element as one 16-bit lane, which keeps the order inside the pair. Two rounds
// of swaps give groups of four rows; the last exchange, of 64-bit halves, happens while storing.
inline void Tile2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride) {
    uint16x8_t q[8];
    for (int i = 0; i < kTile; ++i) {
        q[i] = vreinterpretq_u16_u8(vld1q_u8(src + srcStride * i));
    }
    const uint16x8x2_t t01 = vtrnq_u16(q[0], q[1]);
    const uint16x8x2_t t23 = vtrnq_u16(q[2], q[3]);
    const uint16x8x2_t t45 = vtrnq_u16(q[4], q[5]);
    const uint16x8x2_t t67 = vtrnq_u16(q[6], q[7]);
    const uint32x4x2_t u02 = vtrnq_u32(vreinterpretq_u32_u16(t01.val[0]), vreinterpretq_u32_u16(t23.val[0]));
    const uint32x4x2_t u13 = vtrnq_u32(vreinterpretq_u32_u16(t01.val[1]), vreinterpretq_u32_u16(t23.val[1]));
    const uint32x4x2_t u46 = vtrnq_u32(vreinterpretq_u32_u16(t45.val[0]), vreinterpretq_u32_u16(t67.val[0]));
    const uint32x4x2_t u57 = vtrnq_u32(vreinterpretq_u32_u16(t45.val[1]), vreinterpretq_u32_u16(t67.val[1]));
    // Columns c and c + 4 sit in the low and high halves of rows 0..3 and 4..7.
    const uint32x4_t top[4] = {u02.val[0], u13.val[0], u02.val[1], u13.val[1]};
    const uint32x4_t bottom[4] = {u46.val[0], u57.val[0], u46.val[1], u57.val[1]};
    // For c = 1, top[1] holds column 1 of rows 0..3 in its low half and column 5 in its high half;
    // joined with bottom[1] these become output rows 1 and 5.
    for (int c = 0; c < 4; ++c) {
        vst1q_u8(dst + dstStride * c,
                 vreinterpretq_u8_u32(vcombine_u32(vget_low_u32(top[c]), vget_low_u32(bottom[c]))));
        vst1q_u8(dst + dstStride * (c + 4),
                 vreinterpretq_u8_u32(vcombine_u32(vget_high_u32(top[c]), vget_high_u32(bottom[c]))));
    }
}

// Splits the pixels into three byte planes so that the plain byte transpose serves each channel,
// then interleaves them again. Loads and stores cover exactly the 24 bytes of 8 pixels.
inline void Tile3(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride) {
    uint8x8_t b[8];
    uint8x8_t g[8];
    uint8x8_t r[8];
    for (int i = 0; i < kTile; ++i) {
        const uint8x8x3_t px = vld3_u8(src + srcStride * i);
        b[i] = px.val[0];
        g[i] = px.val[1];
        r[i] = px.val[2];
    }
    Transpose8x8(b);
    Transpose8x8(g);
    Transpose8x8(r);
    for (int i = 0; i < kTile; ++i) {
        uint8x8x3_t px;
        px.val[0] = b[i];
        px.val[1] = g[i];
        px.val[2] = r[i];
        vst3_u8(dst + dstStride * i, px);
    }
}

// Whole tiles through `tile`, the right and bottom strips through the reference.
template <int32_t E, void (*TileFn)(const uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t), TransposeFn Reference>
void TransposeTiled(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height) {
    // A 21 x 10 plane gives wholeW 16 and wholeH 8: two tiles, then a right strip of 5 x 10 and a
    // bottom strip of 16 x 2.
    const int32_t wholeW = width - width % kTile;
    const int32_t wholeH = height - height % kTile;
    for (int32_t r = 0; r < wholeH; r += kTile) {
        const uint8_t* s = src + srcStride * r;
        uint8_t* d = dst + static_cast<ptrdiff_t>(E) * r;
        // The tile at source row r, column c belongs at output row c, element r, so c advances the
        // output by strides and r by elements.
        for (int32_t c = 0; c < wholeW; c += kTile) {
            TileFn(s + E * c, srcStride, d + dstStride * c, dstStride);
        }
    }
    // This strip takes the full height and so includes the bottom right corner; the strip below
    // stops at wholeW and does not write it again. With a width under 8 it covers the whole plane,
    // hence the wholeW > 0 test there.
    if (wholeW < width) {
        Reference(src + E * wholeW, srcStride, dst + dstStride * wholeW, dstStride, width - wholeW, height);
    }
    if (wholeH < height && wholeW > 0) {
        Reference(src + srcStride * wholeH, srcStride, dst + static_cast<ptrdiff_t>(E) * wholeH, dstStride, wholeW,
                  height - wholeH);
    }
}

// Byte orders of one table lookup that reverse 16 bytes, or 8 two-byte pairs keeping each pair's order.
alignas(16) constexpr uint8_t kReverseBytes[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
alignas(16) constexpr uint8_t kReversePairs[16] = {14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1};

// Reverses a row of `bytes` bytes made of elements whose order `order` reverses 16 bytes at a time:
// 64 bytes a step (all four loads first, so that no lookup waits on the load just before it), then
// 16 bytes a step; returns the bytes done (a multiple of 16, none for a row of no bytes).
inline int32_t ReverseBlocks(const uint8_t* src, uint8_t* dst, int32_t bytes, const uint8_t* orderTable) {
    const uint8x16_t order = vld1q_u8(orderTable);
    const int32_t whole = bytes > 0 ? bytes & ~15 : 0;
    const uint8_t* s = src + bytes;
    int32_t c = 0;
    for (; c + 64 <= whole; c += 64) {
        s -= 64;
        const uint8x16_t a = vld1q_u8(s);
        const uint8x16_t b = vld1q_u8(s + 16);
        const uint8x16_t e = vld1q_u8(s + 32);
        const uint8x16_t f = vld1q_u8(s + 48);
        vst1q_u8(dst + c, vqtbl1q_u8(f, order));
        vst1q_u8(dst + c + 16, vqtbl1q_u8(e, order));
        vst1q_u8(dst + c + 32, vqtbl1q_u8(b, order));
        vst1q_u8(dst + c + 48, vqtbl1q_u8(a, order));
    }
    for (; c < whole; c += 16) {
        s -= 16;
        vst1q_u8(dst + c, vqtbl1q_u8(vld1q_u8(s), order));
    }
    return whole;
}

}  // namespace

void Transpose1Neon(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height) {
    TransposeTiled<1, Tile1, Transpose1C>(src, srcStride, dst, dstStride, width, height);
}

void Transpose2Neon(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height) {
    TransposeTiled<2, Tile2, Transpose2C>(src, srcStride, dst, dstStride, width, height);
}

void Transpose3Neon(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height) {
    TransposeTiled<3, Tile3, Transpose3C>(src, srcStride, dst, dstStride, width, height);
}

// The scalar kernel takes the elements left over only when there are some: a row of whole blocks (every
// frame width that is a multiple of 16) makes no further call.
void ReverseRow1Neon(const uint8_t* src, uint8_t* dst, int32_t width) {
    const int32_t whole = ReverseBlocks(src, dst, width, kReverseBytes);
    if (whole < width) {
        ReverseRow1C(src, dst + whole, width - whole);
    }
}

void ReverseRow2Neon(const uint8_t* src, uint8_t* dst, int32_t width) {
    const int32_t whole = ReverseBlocks(src, dst, 2 * width, kReversePairs) >> 1;
    if (whole < width) {
        ReverseRow2C(src, dst + 2 * whole, width - whole);
    }
}

namespace {

// Applies one order to all three channel planes, so pixels change places while B, G and R keep
// theirs.
inline uint8x16x3_t Reverse3(uint8x16x3_t px, uint8x16_t order) {
    px.val[0] = vqtbl1q_u8(px.val[0], order);
    px.val[1] = vqtbl1q_u8(px.val[1], order);
    px.val[2] = vqtbl1q_u8(px.val[2], order);
    return px;
}

}  // namespace

void ReverseRow3Neon(const uint8_t* src, uint8_t* dst, int32_t width) {
    const uint8x16_t order = vld1q_u8(kReverseBytes);
    const int32_t whole = width > 0 ? width & ~15 : 0;
    // 32 pixels a step (the loop's own counting shared by two blocks), then one block of 16.
    const uint8_t* s = src + 3 * width;
    int32_t c = 0;
    for (; c + 32 <= whole; c += 32) {
        s -= 96;
        // Both loads first, so that the second does not wait on the first block's registers.
        const uint8x16x3_t a = vld3q_u8(s + 48);
        const uint8x16x3_t b = vld3q_u8(s);
        vst3q_u8(dst + 3 * c, Reverse3(a, order));
        vst3q_u8(dst + 3 * c + 48, Reverse3(b, order));
    }
    if (c < whole) {
        vst3q_u8(dst + 3 * c, Reverse3(vld3q_u8(s - 48), order));
    }
    if (whole < width) {
        ReverseRow3C(src, dst + 3 * whole, width - whole);
    }
}

}  // namespace image_kernels
}  // namespace ovra
