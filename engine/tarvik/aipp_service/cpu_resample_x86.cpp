// x86 path of the nearest float row, the resampler of the letterbox job, where SIMDe's translation of
// the NEON twin (byte gathers, interleaved stores) is slower than the scalar reference. Chosen at run
// time when the CPU has SSE4.1.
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

}  // namespace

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
