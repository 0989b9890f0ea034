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

// Two signed bytes as the multipliers of one pair for maddubs: `low` for the first byte, `high` for the second.
TK_TARGET_AVX2 inline __m256i BytePair(int8_t low, int8_t high) {
    return _mm256_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(low)) |
                                                  static_cast<uint16_t>(static_cast<uint8_t>(high) << 8)));
}

// Chroma terms of 16 pairs (32 columns) as two Chroma sets: `lo` for columns 0..7 of each lane's 16, `hi`
// for columns 8..15, the order the luma unpacks give.
TK_TARGET_AVX2 inline void Chroma32(const uint8_t* uv, Chroma& lo, Chroma& hi) {
    const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv));
    const __m256i blue =
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_and_si256(pairs, _mm256_set1_epi16(0xFF)), _mm256_set1_epi16(129)),
                         _mm256_set1_epi16(-17683));
    const __m256i green = _mm256_add_epi16(_mm256_maddubs_epi16(pairs, BytePair(-25, -52)), _mm256_set1_epi16(8709));
    const __m256i red = _mm256_add_epi16(_mm256_maddubs_epi16(pairs, BytePair(0, 102)), _mm256_set1_epi16(-14235));
    lo.blue = _mm256_unpacklo_epi16(blue, blue);
    hi.blue = _mm256_unpackhi_epi16(blue, blue);
    lo.green = _mm256_unpacklo_epi16(green, green);
    hi.green = _mm256_unpackhi_epi16(green, green);
    lo.red = _mm256_unpacklo_epi16(red, red);
    hi.red = _mm256_unpackhi_epi16(red, red);
}

TK_TARGET_AVX2 inline __m256i Descale6(__m256i sum) { return _mm256_srai_epi16(sum, 6); }

// 32 pixels of one row in three 32-byte stores. Each lane's 16 pixels fill 48 bytes, three pieces of 16:
// byte p of piece k holds channel c of pixel (p + 16 k - c) / 3 where p = c - k (mod 3). So one shuffle per
// channel puts every byte at its place within its piece, two blends per piece pick the channel by p mod 3,
// and the pieces of the two lanes pair up across lanes for the stores.
TK_TARGET_AVX2 inline void Row32(const uint8_t* y, uint8_t* d, const Chroma& lo, const Chroma& hi) {
    const __m256i luma = _mm256_max_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)), _mm256_set1_epi8(16));
    // (149 Y) >> 1 as the high half of (256 Y) (149 * 128).
    const __m256i scale = _mm256_set1_epi16(149 * 128);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ylo = _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, luma), scale);
    const __m256i yhi = _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, luma), scale);
    const __m256i b =
        _mm256_packus_epi16(Descale6(_mm256_adds_epi16(ylo, lo.blue)), Descale6(_mm256_adds_epi16(yhi, hi.blue)));
    const __m256i g =
        _mm256_packus_epi16(Descale6(_mm256_add_epi16(ylo, lo.green)), Descale6(_mm256_add_epi16(yhi, hi.green)));
    const __m256i r =
        _mm256_packus_epi16(Descale6(_mm256_add_epi16(ylo, lo.red)), Descale6(_mm256_add_epi16(yhi, hi.red)));
    const __m256i placeB = _mm256_setr_epi8(0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5, 0, 11, 6, 1, 12, 7, 2,
                                            13, 8, 3, 14, 9, 4, 15, 10, 5);
    const __m256i placeG = _mm256_setr_epi8(5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5, 0, 11, 6, 1, 12, 7,
                                            2, 13, 8, 3, 14, 9, 4, 15, 10);
    const __m256i placeR = _mm256_setr_epi8(10, 5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5, 0, 11, 6, 1,
                                            12, 7, 2, 13, 8, 3, 14, 9, 4, 15);
    // Bytes p with p mod 3 = 0, 1, 2.
    const __m256i mod0 = _mm256_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, -1, 0, 0, -1, 0, 0, -1,
                                          0, 0, -1, 0, 0, -1, 0, 0, -1);
    const __m256i mod1 = _mm256_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1, 0, 0, -1, 0, 0,
                                          -1, 0, 0, -1, 0, 0, -1, 0, 0);
    const __m256i mod2 = _mm256_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1, 0, 0, -1, 0, 0,
                                          -1, 0, 0, -1, 0, 0, -1, 0);
    const __m256i sb = _mm256_shuffle_epi8(b, placeB);
    const __m256i sg = _mm256_shuffle_epi8(g, placeG);
    const __m256i sr = _mm256_shuffle_epi8(r, placeR);
    const __m256i p0 = _mm256_blendv_epi8(_mm256_blendv_epi8(sb, sg, mod1), sr, mod2);
    const __m256i p1 = _mm256_blendv_epi8(_mm256_blendv_epi8(sb, sg, mod0), sr, mod1);
    const __m256i p2 = _mm256_blendv_epi8(_mm256_blendv_epi8(sb, sg, mod2), sr, mod0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), _mm256_blend_epi32(p2, p0, 0xF0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64), _mm256_permute2x128_si256(p1, p2, 0x31));
}

}  // namespace

TK_TARGET_AVX2 void Nv12ToBgrBlocksAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0,
                                        uint8_t* d1, int32_t blocks) {
    int32_t i = 0;
    for (; i + 2 <= blocks; i += 2) {
        Chroma lo;
        Chroma hi;
        Chroma32(uv, lo, hi);
        Row32(y0, d0, lo, hi);
        Row32(y1, d1, lo, hi);
        y0 += 2 * kNv12BlockWidth;
        y1 += 2 * kNv12BlockWidth;
        uv += 2 * kNv12BlockWidth;
        d0 += 6 * kNv12BlockWidth;
        d1 += 6 * kNv12BlockWidth;
    }
    if (i == blocks) {
        return;
    }
    // An odd last block: 16 columns.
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
