// x86 twins of the pixel conversions, chosen at run time: SIMDe's translation of the NEON interleaved loads
// and stores is several times slower than libyuv on x86.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "algorithm/image_utils/image_kernels_internal.h"

#define TK_TARGET_AVX2 __attribute__((target("avx2")))
#define TK_TARGET_SSE41 __attribute__((target("sse4.1")))

namespace ovra {
namespace image_kernels {

namespace {

// Per-pixel chroma terms with their biases folded in, as signed 16-bit values: 129 U - 17683,
// 8709 - 25 U - 52 V and 102 V - 14235 all lie within +-17683.
struct Chroma {
    __m256i blue;
    __m256i green;
    __m256i red;
};

// 16 pixels of one row. The luma term is at most 18998, so only the blue sum can pass 32767; saturating
// there still gives 255 after the shift, and packus clamps the shifted sums to 0..255. Each lane then
// holds eight pixels: B,G bytes and R bytes, spread to 24 bytes by two shuffles of each.
TK_TARGET_AVX2 inline void Row16(const uint8_t* y, uint8_t* d, const Chroma& c) {
    const __m128i luma = _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)), _mm_set1_epi8(16));
    // (149 Y) >> 1 as the high half of (128 Y) (149 * 256): one multiply the compiler keeps as such.
    const __m256i scaled =
        _mm256_mulhi_epu16(_mm256_slli_epi16(_mm256_cvtepu8_epi16(luma), 7),
                           _mm256_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(149 * 256))));
    // The high half of x * 1024 is x >> 6 (rounded down); it runs on the multipliers, not the shifters.
    const __m256i shift6 = _mm256_set1_epi16(1024);
    const __m256i b = _mm256_mulhi_epi16(_mm256_adds_epi16(scaled, c.blue), shift6);
    const __m256i g = _mm256_mulhi_epi16(_mm256_add_epi16(scaled, c.green), shift6);
    const __m256i r = _mm256_mulhi_epi16(_mm256_add_epi16(scaled, c.red), shift6);
    const __m256i bg = _mm256_packus_epi16(b, g);  // per lane: B of 8 pixels, then G of the same 8
    const __m256i rr = _mm256_packus_epi16(r, r);  // per lane: R of 8 pixels, twice
    const __m256i headBg = _mm256_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5, 0, 8, -1, 1, 9, -1,
                                            2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m256i headR = _mm256_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, -1, 0, -1, -1,
                                           1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m256i tailBg = _mm256_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, 13, -1, 6, 14,
                                            -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i tailR = _mm256_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, 5, -1, -1,
                                           6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i head = _mm256_or_si256(_mm256_shuffle_epi8(bg, headBg), _mm256_shuffle_epi8(rr, headR));
    const __m256i tail = _mm256_or_si256(_mm256_shuffle_epi8(bg, tailBg), _mm256_shuffle_epi8(rr, tailR));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(head));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_castsi256_si128(tail));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm256_extracti128_si256(head, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 40), _mm256_extracti128_si256(tail, 1));
}

}  // namespace

TK_TARGET_AVX2 void Nv12ToBgrBlocksAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0,
                                        uint8_t* d1, int32_t blocks) {
    // 16-bit U and V of each pixel: each chroma pair serves two neighbouring columns.
    const __m256i dupU = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5, 8,
                                          9, 8, 9, 12, 13, 12, 13);
    const __m256i dupV = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3, 2, 3, 6, 7, 6,
                                          7, 10, 11, 10, 11, 14, 15, 14, 15);
    const __m256i blueRedScale =
        _mm256_setr_epi16(129, 102, 129, 102, 129, 102, 129, 102, 129, 102, 129, 102, 129, 102, 129, 102);
    const __m256i blueRedBias = _mm256_setr_epi16(-17683, -14235, -17683, -14235, -17683, -14235, -17683, -14235,
                                                  -17683, -14235, -17683, -14235, -17683, -14235, -17683, -14235);
    const __m256i greenScale =
        _mm256_setr_epi16(-25, -52, -25, -52, -25, -52, -25, -52, -25, -52, -25, -52, -25, -52, -25, -52);
    for (int32_t i = 0; i < blocks; ++i) {
        const __m256i pairs = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv)));
        // Blue and red terms of each pair in one multiply, green in one multiply-add; then each pair's
        // terms spread to its two columns.
        const __m256i blueRed = _mm256_add_epi16(_mm256_mullo_epi16(pairs, blueRedScale), blueRedBias);
        const __m256i green = _mm256_add_epi32(_mm256_madd_epi16(pairs, greenScale), _mm256_set1_epi32(8709));
        Chroma c;
        c.blue = _mm256_shuffle_epi8(blueRed, dupU);
        c.green = _mm256_shuffle_epi8(green, dupU);
        c.red = _mm256_shuffle_epi8(blueRed, dupV);
        Row16(y0, d0, c);
        Row16(y1, d1, c);
        y0 += kNv12BlockWidth;
        y1 += kNv12BlockWidth;
        uv += kNv12BlockWidth;
        d0 += 3 * kNv12BlockWidth;
        d1 += 3 * kNv12BlockWidth;
    }
}

TK_TARGET_SSE41 void BgrToXbgrSse41(const uint8_t* src, uint8_t* dst, size_t count) {
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    size_t i = 0;
    // Four pixels per 16-byte load, which stays inside the source while two more pixels follow them.
    for (; i + 6 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_shuffle_epi8(v, spread));
    }
    BgrToXbgrC(src + 3 * i, dst + 4 * i, count - i);
}

TK_TARGET_AVX2 void BgrToXbgrAvx2(const uint8_t* src, uint8_t* dst, size_t count) {
    // Bytes 0..15 to the low lane and 12..27 to the high lane: four pixels in each.
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                                            5, -1, 6, 7, 8, -1, 9, 10, 11);
    size_t i = 0;
    // Eight pixels per 32-byte load, which stays inside the source while three more pixels follow them.
    for (; i + 11 <= count; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 3 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i),
                            _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, lanes), spread));
    }
    BgrToXbgrSse41(src + 3 * i, dst + 4 * i, count - i);
}

}  // namespace image_kernels
}  // namespace ovra

#endif
