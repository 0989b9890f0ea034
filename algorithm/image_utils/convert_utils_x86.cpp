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

struct Chroma {
    __m256i blue;
    __m256i green;
    __m256i red;
};

// Sums stay within 16 unsigned bits: saturating subtraction clamps at 0, the minimum at 255.
TK_TARGET_AVX2 inline __m256i Channel(__m256i sum, __m256i bias) {
    return _mm256_min_epu16(_mm256_srli_epi16(_mm256_subs_epu16(sum, bias), 6), _mm256_set1_epi16(255));
}

// 16 pixels of one row. Pixels are built as 32-bit B,G,R,0 words and packed to 12 bytes per four; every
// 16-byte store but the row's last reaches 4 bytes into the place of the next store, which comes later.
TK_TARGET_AVX2 inline void Row16(const uint8_t* y, uint8_t* d, const Chroma& c, bool lastOfRow) {
    const __m128i luma = _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)), _mm_set1_epi8(16));
    const __m256i scaled = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_cvtepu8_epi16(luma), _mm256_set1_epi16(149)), 1);
    const __m256i b = Channel(_mm256_add_epi16(scaled, c.blue), _mm256_set1_epi16(17683));
    const __m256i g = Channel(_mm256_add_epi16(scaled, _mm256_set1_epi16(8709)), c.green);
    const __m256i r = Channel(_mm256_add_epi16(scaled, c.red), _mm256_set1_epi16(14235));
    const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                          9, 10, 12, 13, 14, -1, -1, -1, -1);
    // Pixels 0..3 and 8..11, then 4..7 and 12..15.
    const __m256i lo = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(bg, r), pack);
    const __m256i hi = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(bg, r), pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 12), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm256_extracti128_si256(lo, 1));
    const __m128i last = _mm256_extracti128_si256(hi, 1);
    if (lastOfRow) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 36), last);
        const int32_t tail = _mm_extract_epi32(last, 2);
        std::memcpy(d + 44, &tail, sizeof(tail));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 36), last);
    }
}

}  // namespace

TK_TARGET_AVX2 void Nv12ToBgrBlocksAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0,
                                        uint8_t* d1, int32_t blocks) {
    // 16-bit U and V of each pixel: each chroma pair serves two neighbouring columns.
    const __m256i dupU = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5, 8,
                                          9, 8, 9, 12, 13, 12, 13);
    const __m256i dupV = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3, 2, 3, 6, 7, 6,
                                          7, 10, 11, 10, 11, 14, 15, 14, 15);
    for (int32_t i = 0; i < blocks; ++i) {
        const __m256i pairs = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv)));
        const __m256i u = _mm256_shuffle_epi8(pairs, dupU);
        const __m256i v = _mm256_shuffle_epi8(pairs, dupV);
        Chroma c;
        c.blue = _mm256_mullo_epi16(u, _mm256_set1_epi16(129));
        c.green = _mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(25)),
                                   _mm256_mullo_epi16(v, _mm256_set1_epi16(52)));
        c.red = _mm256_mullo_epi16(v, _mm256_set1_epi16(102));
        const bool lastOfRow = i + 1 == blocks;
        Row16(y0, d0, c, lastOfRow);
        Row16(y1, d1, c, lastOfRow);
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
