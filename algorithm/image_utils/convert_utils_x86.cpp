// x86 twins of the pixel conversions, chosen at run time: SIMDe's translation of the NEON interleaved loads
// and stores is several times slower than libyuv on x86.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "algorithm/image_utils/image_kernels_internal.h"
#include "algorithm/image_utils/page_prefetch_x86.h"

#define TK_TARGET_AVX2 __attribute__((target("avx2")))
#define TK_TARGET_SSE41 __attribute__((target("sse4.1")))
#define TK_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace ovra {
namespace image_kernels {

namespace {

// Chroma terms with their biases folded in, as signed 16-bit values: 129 U - 17683, 8709 - 25 U - 52 V and
// 102 V - 14235 all lie within +-17683. One word per pixel for a 16-column block, one per pair for 32 columns.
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

// Chroma terms of 16 pairs (32 columns), one 16-bit word per pair: word j of a lane is the pair of that
// lane's columns 2j and 2j + 1.
TK_TARGET_AVX2 inline Chroma Chroma32(const uint8_t* uv) {
    const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv));
    Chroma c;
    c.blue =
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_and_si256(pairs, _mm256_set1_epi16(0xFF)), _mm256_set1_epi16(129)),
                         _mm256_set1_epi16(-17683));
    c.green = _mm256_add_epi16(_mm256_maddubs_epi16(pairs, BytePair(-25, -52)), _mm256_set1_epi16(8709));
    c.red = _mm256_add_epi16(_mm256_maddubs_epi16(pairs, BytePair(0, 102)), _mm256_set1_epi16(-14235));
    return c;
}

// x >> 6, either as the high half of x * 1024 (on the multipliers' ports) or as a shift (on the shuffles'
// ports): the row uses both so that neither pair of ports waits for the other.
TK_TARGET_AVX2 inline __m256i Descale6OnMultiplier(__m256i sum) {
    return _mm256_mulhi_epi16(sum, _mm256_set1_epi16(1024));
}

TK_TARGET_AVX2 inline __m256i Descale6OnShifter(__m256i sum) { return _mm256_srai_epi16(sum, 6); }

// Blue, green and red of 32 pixels of one row, as bytes: each lane holds its even columns, then its odd ones.
// Even and odd columns go through the arithmetic apart, so both halves share the chroma words as they are.
struct Bgr32 {
    __m256i blue;
    __m256i green;
    __m256i red;
};

TK_TARGET_AVX2 inline Bgr32 Convert32(const uint8_t* y, const Chroma& c) {
    const __m256i luma = _mm256_max_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)), _mm256_set1_epi8(16));
    // (149 Y) >> 1 as the high half of (256 Y) (149 * 128).
    const __m256i scale = _mm256_set1_epi16(149 * 128);
    const __m256i even = _mm256_mulhi_epu16(_mm256_slli_epi16(luma, 8), scale);
    const __m256i odd =
        _mm256_mulhi_epu16(_mm256_and_si256(luma, _mm256_set1_epi16(static_cast<int16_t>(0xFF00))), scale);
    // As for 16 columns, only the blue sum can pass 32767, and saturating there still gives 255.
    Bgr32 out;
    out.blue = _mm256_packus_epi16(Descale6OnMultiplier(_mm256_adds_epi16(even, c.blue)),
                                   Descale6OnMultiplier(_mm256_adds_epi16(odd, c.blue)));
    out.green = _mm256_packus_epi16(Descale6OnMultiplier(_mm256_add_epi16(even, c.green)),
                                    Descale6OnMultiplier(_mm256_add_epi16(odd, c.green)));
    out.red = _mm256_packus_epi16(Descale6OnShifter(_mm256_add_epi16(even, c.red)),
                                  Descale6OnShifter(_mm256_add_epi16(odd, c.red)));
    return out;
}

// 32 pixels of one row, 96 bytes. Each lane's 16 pixels fill 48 bytes, three pieces of 16: byte p of piece
// k holds channel c of pixel (p + 16 k - c) / 3 where p = c - k (mod 3). So one shuffle per channel puts every
// byte at its place within its piece, and two blends per piece pick the channel by p mod 3. Piece k of the
// low lane and piece k' of the high lane come out of one pair of blends when the masks differ by lane.
struct Pieces {
    __m256i first;   // low lane: piece 0, high lane: piece 1
    __m256i second;  // low lane: piece 1, high lane: piece 2
    __m256i third;   // low lane: piece 2, high lane: piece 0
};

TK_TARGET_AVX2 inline Pieces Place32(const Bgr32& v) {
    // Pixel i of a lane sits at byte i / 2 (even i) or 8 + i / 2 (odd i).
    const __m256i placeB = _mm256_setr_epi8(0, 13, 3, 8, 6, 11, 1, 14, 4, 9, 7, 12, 2, 15, 5, 10, 0, 13, 3, 8, 6, 11, 1,
                                            14, 4, 9, 7, 12, 2, 15, 5, 10);
    const __m256i placeG = _mm256_setr_epi8(10, 0, 13, 3, 8, 6, 11, 1, 14, 4, 9, 7, 12, 2, 15, 5, 10, 0, 13, 3, 8, 6,
                                            11, 1, 14, 4, 9, 7, 12, 2, 15, 5);
    const __m256i placeR = _mm256_setr_epi8(5, 10, 0, 13, 3, 8, 6, 11, 1, 14, 4, 9, 7, 12, 2, 15, 5, 10, 0, 13, 3, 8, 6,
                                            11, 1, 14, 4, 9, 7, 12, 2, 15);
    // Bytes p with p mod 3 = m in the low lane and m' in the high lane, written (m, m').
    const __m256i mod02 = _mm256_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0,
                                           0, -1, 0, 0, -1, 0, 0, -1, 0);
    const __m256i mod10 = _mm256_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1,
                                           0, 0, -1, 0, 0, -1, 0, 0, -1);
    const __m256i mod21 = _mm256_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0,
                                           -1, 0, 0, -1, 0, 0, -1, 0, 0);
    const __m256i sb = _mm256_shuffle_epi8(v.blue, placeB);
    const __m256i sg = _mm256_shuffle_epi8(v.green, placeG);
    const __m256i sr = _mm256_shuffle_epi8(v.red, placeR);
    // Piece k takes green at p = 1 - k and red at p = 2 - k (mod 3), blue elsewhere.
    Pieces out;
    out.first = _mm256_blendv_epi8(_mm256_blendv_epi8(sb, sg, mod10), sr, mod21);
    out.second = _mm256_blendv_epi8(_mm256_blendv_epi8(sb, sg, mod02), sr, mod10);
    out.third = _mm256_blendv_epi8(_mm256_blendv_epi8(sb, sg, mod21), sr, mod02);
    return out;
}

// The 96 bytes as three 32-byte stores.
TK_TARGET_AVX2 inline void Store96(const Pieces& p, uint8_t* d) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(p.first, p.second, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), p.third);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64), _mm256_permute2x128_si256(p.first, p.second, 0x31));
}

// One block of 16 columns of both rows.
TK_TARGET_AVX2 inline void Block16(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1) {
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

}  // namespace

TK_TARGET_AVX2 void Nv12ToBgrBlocksAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0,
                                        uint8_t* d1, int32_t blocks) {
    int32_t left = blocks;
    // A 32-byte store that straddles two cache lines costs more. An output row 16 bytes past a 32-byte
    // boundary is aligned after one block (48 bytes), so that block goes first on its own.
    if (left > 0 && (reinterpret_cast<uintptr_t>(d0) & 31) == 16) {
        Block16(y0, y1, uv, d0, d1);
        y0 += kNv12BlockWidth;
        y1 += kNv12BlockWidth;
        uv += kNv12BlockWidth;
        d0 += 3 * kNv12BlockWidth;
        d1 += 3 * kNv12BlockWidth;
        --left;
    }
    for (; left >= 2; left -= 2) {
        const Chroma c = Chroma32(uv);
        Store96(Place32(Convert32(y0, c)), d0);
        Store96(Place32(Convert32(y1, c)), d1);
        y0 += 2 * kNv12BlockWidth;
        y1 += 2 * kNv12BlockWidth;
        uv += 2 * kNv12BlockWidth;
        d0 += 6 * kNv12BlockWidth;
        d1 += 6 * kNv12BlockWidth;
    }
    if (left == 1) {
        Block16(y0, y1, uv, d0, d1);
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

// Outputs of at least this many bytes are written with streaming stores, which skip reading each output
// line before writing it. By turns against libyuv on cold frames: 0.94 at 4K (33 MB out; 0.98 with
// ordinary stores), but 1.21 at 720p and 1.14 at 1080p (3.7 and 8.3 MB), whose output the cache still
// holds when the frame is next written.
constexpr size_t kXbgrStreamBytes = size_t{16} << 20;

// Byte j of 16 X,B,G,R pixels from byte 3 (j / 4) + j % 4 - 1 of 48 source bytes (zeroed where j % 4 = 0).
alignas(64) constexpr std::array<int8_t, 64> kXbgrIndex = [] {
    std::array<int8_t, 64> index{};
    for (int j = 0; j < 64; ++j) {
        index[j] = static_cast<int8_t>(j % 4 == 0 ? 0 : 3 * (j / 4) + j % 4 - 1);
    }
    return index;
}();

// 16 pixels at a time, streamed: a 64-byte load of which 48 bytes are the pixels (the loop leaves the
// last 16 bytes of the source to the AVX2 kernel), one byte permute that zeroes the first byte of every
// pixel, one streaming 64-byte store after a scalar head of up to 15 pixels. Smaller outputs go to the
// wide loop below: with this loop's aligned stores instead of streaming ones, 1080p ran at 1.04 of libyuv.
TK_TARGET_AVX512 void BgrToXbgrStream(const uint8_t* src, uint8_t* dst, size_t count) {
    const __m512i index = _mm512_load_si512(kXbgrIndex.data());
    const __mmask64 colour = 0xEEEEEEEEEEEEEEEEull;
    const size_t head = std::min(((0 - reinterpret_cast<uintptr_t>(dst)) & 63) / 4, count);
    BgrToXbgrC(src, dst, head);
    size_t i = head;
    for (; i + 22 <= count; i += 16) {
        const __m512i v = _mm512_maskz_permutexvar_epi8(colour, index, _mm512_loadu_si512(src + 3 * i));
        _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + 4 * i), v);
    }
    // Streaming stores are weakly ordered: make them visible before the caller reads the output.
    _mm_sfence();
    BgrToXbgrAvx2(src + 3 * i, dst + 4 * i, count - i);
}

namespace {

// The same 16 pixels a pass with ordinary unaligned stores, the source prefetched across its pages. By
// turns against libyuv on cold frames: 0.81 to 0.94 at 720p and 0.81 to 0.85 at 1080p, where the AVX2
// kernel ran at 1.01 and 0.98 (with the page prefetch, 1.01 and 1.04) and this loop with aligned stores
// after a scalar head at 0.96 and 0.86; at 4K 0.92, level with the streaming loop, whose output costs
// less than a copy of it (0.72 of memcpy against 0.85).
TK_TARGET_AVX512 void BgrToXbgrWide(const uint8_t* src, uint8_t* dst, size_t count) {
    const __m512i index = _mm512_load_si512(kXbgrIndex.data());
    const __mmask64 colour = 0xEEEEEEEEEEEEEEEEull;
    size_t i = 0;
    for (; i + 22 <= count; i += 16) {
        PrefetchPageUp(src + 3 * i);
        const __m512i v = _mm512_maskz_permutexvar_epi8(colour, index, _mm512_loadu_si512(src + 3 * i));
        _mm512_storeu_si512(dst + 4 * i, v);
    }
    BgrToXbgrAvx2(src + 3 * i, dst + 4 * i, count - i);
}

}  // namespace

TK_TARGET_AVX512 void BgrToXbgrAvx512(const uint8_t* src, uint8_t* dst, size_t count) {
    if (reinterpret_cast<uintptr_t>(dst) % 4 == 0 && count >= kXbgrStreamBytes / 4) {
        BgrToXbgrStream(src, dst, count);
    } else {
        BgrToXbgrWide(src, dst, count);
    }
}

}  // namespace image_kernels
}  // namespace ovra

#endif
