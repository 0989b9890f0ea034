// x86 paths of the resampler rows, where SIMDe's translation of the NEON twins (lane inserts,
// interleaved loads and stores on the SSE2 baseline) is slower than the scalar reference. Chosen at
// run time when the CPU has SSE4.1. Each pixel is read with one 32-bit load into a lane, as in the
// NEON twins; a tail shorter than one block goes to the scalar reference.
#include "engine/tarvik/aipp_service/cpu_resample_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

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

// The four nearest pixels of o[0..3] in the low three bytes of each lane, never touching a byte past
// the pixels named (see the NEON twin).
__attribute__((target("sse4.1"))) inline __m128i GatherNearest(const uint8_t* row, const uint32_t* o) {
    const bool spare = o[0] < o[3] && o[1] < o[3] && o[2] < o[3];
    const uint32_t a = spare ? Load4(row + o[0]) : Load3(row + o[0]);
    const uint32_t b = spare ? Load4(row + o[1]) : Load3(row + o[1]);
    const uint32_t c = spare ? Load4(row + o[2]) : Load3(row + o[2]);
    const uint32_t d = o[3] > 0 ? Load4(row + o[3] - 1) >> 8 : Load3(row + o[3]);
    return _mm_setr_epi32(static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c),
                          static_cast<int32_t>(d));
}

// Twelve interleaved bytes from four pixel lanes, in B, G, R order or with B and R exchanged.
__attribute__((target("sse4.1"))) inline __m128i PackPixels(__m128i px, bool swapRB) {
    const __m128i keep = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    return _mm_shuffle_epi8(px, swapRB ? swap : keep);
}

__attribute__((target("sse4.1"))) inline void Store12(uint8_t* out, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
    const int32_t high = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    std::memcpy(out + 8, &high, sizeof(high));
}

// Channel k (0, 1, 2) of four pixel lanes.
__attribute__((target("sse4.1"))) inline __m128i Channel(__m128i px, int k) {
    const __m128i mask = _mm_set1_epi32(0xFF);
    return _mm_and_si128(k == 0 ? px : (k == 1 ? _mm_srli_epi32(px, 8) : _mm_srli_epi32(px, 16)), mask);
}

// The blended channels of four bilinear taps: (wy*H0 + wy1*H1) >> 22 with H = wx*left + wx1*right,
// every partial sum below 2^31. The right pixel is the four bytes from the left pixel's third byte,
// shifted down; both loads stay inside the two pixels.
__attribute__((target("sse4.1"))) inline void GatherTaps(const uint8_t* row, const uint32_t* o, __m128i& left,
                                                         __m128i& right) {
    left = _mm_setr_epi32(static_cast<int32_t>(Load4(row + o[0])), static_cast<int32_t>(Load4(row + o[1])),
                          static_cast<int32_t>(Load4(row + o[2])), static_cast<int32_t>(Load4(row + o[3])));
    right = _mm_srli_epi32(
        _mm_setr_epi32(static_cast<int32_t>(Load4(row + o[0] + 2)), static_cast<int32_t>(Load4(row + o[1] + 2)),
                       static_cast<int32_t>(Load4(row + o[2] + 2)), static_cast<int32_t>(Load4(row + o[3] + 2))),
        8);
}

__attribute__((target("sse4.1"))) inline void BlendTaps(const uint8_t* row0, const uint8_t* row1, const uint32_t* o,
                                                        const uint16_t* w, __m128i wy, __m128i wy1, __m128i out[3]) {
    __m128i l0;
    __m128i r0;
    __m128i l1;
    __m128i r1;
    GatherTaps(row0, o, l0, r0);
    GatherTaps(row1, o, l1, r1);
    // Pairs (wx, wx1) as 32-bit lanes: wx in the low half, wx1 in the high half.
    const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i wl = _mm_and_si128(pairs, _mm_set1_epi32(0xFFFF));
    const __m128i wr = _mm_srli_epi32(pairs, 16);
    for (int k = 0; k < 3; ++k) {
        const __m128i h0 = _mm_add_epi32(_mm_mullo_epi32(wl, Channel(l0, k)), _mm_mullo_epi32(wr, Channel(r0, k)));
        const __m128i h1 = _mm_add_epi32(_mm_mullo_epi32(wl, Channel(l1, k)), _mm_mullo_epi32(wr, Channel(r1, k)));
        out[k] = _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi32(wy, h0), _mm_mullo_epi32(wy1, h1)), 22);
    }
}

__attribute__((target("sse4.1"))) inline __m128 Norm(__m128i v, const TKNormParam& norm, int k) {
    return _mm_mul_ps(_mm_set1_ps(norm.mul[k]), _mm_sub_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(norm.mean[k])));
}

// Stores planar b, g, r of four pixels as twelve interleaved floats.
__attribute__((target("sse4.1"))) inline void Store3(float* out, __m128 b, __m128 g, __m128 r) {
    const __m128 bg0 = _mm_unpacklo_ps(b, g);  // b0 g0 b1 g1
    const __m128 bg1 = _mm_unpackhi_ps(b, g);  // b2 g2 b3 g3
    const __m128 rb0 = _mm_unpacklo_ps(r, b);  // r0 b0 r1 b1
    const __m128 gr0 = _mm_unpacklo_ps(g, r);  // g0 r0 g1 r1
    const __m128 rb1 = _mm_unpackhi_ps(r, b);  // r2 b2 r3 b3
    const __m128 gr1 = _mm_unpackhi_ps(g, r);  // g2 r2 g3 r3
    _mm_storeu_ps(out, _mm_shuffle_ps(bg0, rb0, _MM_SHUFFLE(3, 0, 1, 0)));
    _mm_storeu_ps(out + 4, _mm_shuffle_ps(gr0, bg1, _MM_SHUFFLE(1, 0, 3, 2)));
    _mm_storeu_ps(out + 8, _mm_shuffle_ps(rb1, gr1, _MM_SHUFFLE(3, 2, 3, 0)));
}

}  // namespace

__attribute__((target("sse4.1"))) void TKNearestRowU8_SSE41(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n,
                                                            bool swapRB, uint8_t* out) {
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        Store12(out + 3 * j, PackPixels(GatherNearest(srcRow, colOfs + j), swapRB));
    }
    TKNearestRowU8_C(srcRow, colOfs + j, n - j, swapRB, out + 3 * j);
}

__attribute__((target("sse4.1"))) void TKBilinearRowF32_SSE41(const uint8_t* row0, const uint8_t* row1,
                                                              const uint32_t* colOfs, const uint16_t* colW, uint32_t n,
                                                              uint32_t wy, uint32_t wy1, const TKNormParam& norm,
                                                              float* out) {
    const __m128i vwy = _mm_set1_epi32(static_cast<int32_t>(wy));
    const __m128i vwy1 = _mm_set1_epi32(static_cast<int32_t>(wy1));
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        __m128i v[3];
        BlendTaps(row0, row1, colOfs + j, colW + 2 * j, vwy, vwy1, v);
        Store3(out + 3 * j, Norm(v[0], norm, 0), Norm(v[1], norm, 1), Norm(v[2], norm, 2));
    }
    TKBilinearRowF32_C(row0, row1, colOfs + j, colW + 2 * j, n - j, wy, wy1, norm, out + 3 * j);
}

__attribute__((target("sse4.1"))) void TKBilinearRowU8_SSE41(const uint8_t* row0, const uint8_t* row1,
                                                             const uint32_t* colOfs, const uint16_t* colW, uint32_t n,
                                                             uint32_t wy, uint32_t wy1, bool swapRB, uint8_t* out) {
    const __m128i vwy = _mm_set1_epi32(static_cast<int32_t>(wy));
    const __m128i vwy1 = _mm_set1_epi32(static_cast<int32_t>(wy1));
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        __m128i v[3];
        BlendTaps(row0, row1, colOfs + j, colW + 2 * j, vwy, vwy1, v);
        // Every blend is at most 255: the three channels fit one pixel lane each.
        const __m128i px = _mm_or_si128(_mm_or_si128(v[0], _mm_slli_epi32(v[1], 8)), _mm_slli_epi32(v[2], 16));
        Store12(out + 3 * j, PackPixels(px, swapRB));
    }
    TKBilinearRowU8_C(row0, row1, colOfs + j, colW + 2 * j, n - j, wy, wy1, swapRB, out + 3 * j);
}

__attribute__((target("sse4.1"))) void TKBilinearCols_SSE41(const uint8_t* row, const uint32_t* colOfs,
                                                            const uint16_t* colW, uint32_t n, uint32_t* h) {
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        __m128i left;
        __m128i right;
        GatherTaps(row, colOfs + j, left, right);
        const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colW + 2 * j));
        const __m128i wl = _mm_and_si128(pairs, _mm_set1_epi32(0xFFFF));
        const __m128i wr = _mm_srli_epi32(pairs, 16);
        __m128i* group = reinterpret_cast<__m128i*>(h + TKBilinearColsIndex(j, 0));
        for (int k = 0; k < 3; ++k) {
            _mm_storeu_si128(group + k, _mm_add_epi32(_mm_mullo_epi32(wl, Channel(left, k)),
                                                      _mm_mullo_epi32(wr, Channel(right, k))));
        }
    }
    // The last group's lanes past n stay as they were: the row pass never reads them.
    // j is a whole group's start: the scalar kernel takes the rest from there.
    TKBilinearCols_C(row, colOfs + j, colW + 2 * j, n - j, h + TKBilinearColsIndex(j, 0));
}

// Channels k of four pixels of two filtered rows, blended: (wy*H0 + wy1*H1) >> 22.
__attribute__((target("sse4.1"))) inline __m128i BlendRows(const uint32_t* h0, const uint32_t* h1, __m128i wy,
                                                           __m128i wy1, int k) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h0) + k);
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h1) + k);
    return _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi32(wy, a), _mm_mullo_epi32(wy1, b)), 22);
}

__attribute__((target("sse4.1"))) void TKBilinearRowsF32_SSE41(const uint32_t* h0, const uint32_t* h1, uint32_t n,
                                                               uint32_t wy, uint32_t wy1, const TKNormParam& norm,
                                                               float* out) {
    const __m128i vwy = _mm_set1_epi32(static_cast<int32_t>(wy));
    const __m128i vwy1 = _mm_set1_epi32(static_cast<int32_t>(wy1));
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const uint32_t* a = h0 + TKBilinearColsIndex(j, 0);
        const uint32_t* b = h1 + TKBilinearColsIndex(j, 0);
        Store3(out + 3 * j, Norm(BlendRows(a, b, vwy, vwy1, 0), norm, 0), Norm(BlendRows(a, b, vwy, vwy1, 1), norm, 1),
               Norm(BlendRows(a, b, vwy, vwy1, 2), norm, 2));
    }
    const uint32_t at = TKBilinearColsIndex(j, 0);  // j is a whole group's start
    TKBilinearRowsF32_C(h0 + at, h1 + at, n - j, wy, wy1, norm, out + 3 * j);
}

__attribute__((target("sse4.1"))) void TKBilinearRowsU8_SSE41(const uint32_t* h0, const uint32_t* h1, uint32_t n,
                                                              uint32_t wy, uint32_t wy1, bool swapRB, uint8_t* out) {
    const __m128i vwy = _mm_set1_epi32(static_cast<int32_t>(wy));
    const __m128i vwy1 = _mm_set1_epi32(static_cast<int32_t>(wy1));
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const uint32_t* a = h0 + TKBilinearColsIndex(j, 0);
        const uint32_t* b = h1 + TKBilinearColsIndex(j, 0);
        // Every blend is at most 255: the three channels fit one pixel lane each.
        const __m128i px =
            _mm_or_si128(_mm_or_si128(BlendRows(a, b, vwy, vwy1, 0), _mm_slli_epi32(BlendRows(a, b, vwy, vwy1, 1), 8)),
                         _mm_slli_epi32(BlendRows(a, b, vwy, vwy1, 2), 16));
        Store12(out + 3 * j, PackPixels(px, swapRB));
    }
    const uint32_t at = TKBilinearColsIndex(j, 0);  // j is a whole group's start
    TKBilinearRowsU8_C(h0 + at, h1 + at, n - j, wy, wy1, swapRB, out + 3 * j);
}

__attribute__((target("sse4.1"))) void TKNearestRowF32_SSE41(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n,
                                                             const TKNormParam& norm, float* out) {
    const __m128 mean0 = _mm_setr_ps(norm.mean[0], norm.mean[1], norm.mean[2], norm.mean[0]);
    const __m128 mean1 = _mm_setr_ps(norm.mean[1], norm.mean[2], norm.mean[0], norm.mean[1]);
    const __m128 mean2 = _mm_setr_ps(norm.mean[2], norm.mean[0], norm.mean[1], norm.mean[2]);
    const __m128 mul0 = _mm_setr_ps(norm.mul[0], norm.mul[1], norm.mul[2], norm.mul[0]);
    const __m128 mul1 = _mm_setr_ps(norm.mul[1], norm.mul[2], norm.mul[0], norm.mul[1]);
    const __m128 mul2 = _mm_setr_ps(norm.mul[2], norm.mul[0], norm.mul[1], norm.mul[2]);
    // Four pixels, one per 32-bit lane (B, G, R, spare byte), packed to twelve interleaved bytes.
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const uint32_t* o = colOfs + j;
        // A pixel that starts before the block's last pixel can be read with four bytes: its spare
        // byte lies inside the row, at or before that last pixel. The last pixel is read from the
        // byte before it when there is one.
        const bool spare = o[0] < o[3] && o[1] < o[3] && o[2] < o[3];
        const uint32_t a = spare ? Load4(srcRow + o[0]) : Load3(srcRow + o[0]);
        const uint32_t b = spare ? Load4(srcRow + o[1]) : Load3(srcRow + o[1]);
        const uint32_t c = spare ? Load4(srcRow + o[2]) : Load3(srcRow + o[2]);
        const uint32_t d = o[3] > 0 ? Load4(srcRow + o[3] - 1) >> 8 : Load3(srcRow + o[3]);
        __m128i v = _mm_cvtsi32_si128(static_cast<int32_t>(a));
        v = _mm_insert_epi32(v, static_cast<int32_t>(b), 1);
        v = _mm_insert_epi32(v, static_cast<int32_t>(c), 2);
        v = _mm_insert_epi32(v, static_cast<int32_t>(d), 3);
        v = _mm_shuffle_epi8(v, pack);
        const __m128 f0 = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(v));
        const __m128 f1 = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(v, 4)));
        const __m128 f2 = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(v, 8)));
        float* dst = out + 3 * j;
        _mm_storeu_ps(dst, _mm_mul_ps(mul0, _mm_sub_ps(f0, mean0)));
        _mm_storeu_ps(dst + 4, _mm_mul_ps(mul1, _mm_sub_ps(f1, mean1)));
        _mm_storeu_ps(dst + 8, _mm_mul_ps(mul2, _mm_sub_ps(f2, mean2)));
    }
    TKNearestRowF32_C(srcRow, colOfs + j, n - j, norm, out + 3 * j);
}

}  // namespace ovra

#endif
