// x86 twins of the rotation kernels (SSE4.1, chosen at run time). SIMDe's translation of the NEON tile
// transposes and of the three-way interleaved loads is far slower than OpenCV and libyuv on x86.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "algorithm/image_utils/image_kernels_internal.h"
#include "algorithm/image_utils/page_prefetch_x86.h"

#define TK_TARGET_SSE41 __attribute__((target("sse4.1")))
#define TK_TARGET_AVX2 __attribute__((target("avx2")))
#define TK_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#define TK_ALWAYS_INLINE __attribute__((always_inline))

namespace ovra {
namespace image_kernels {

namespace {

TK_TARGET_SSE41 inline void Tile1x8(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride) {
    __m128i a[8];
    for (int i = 0; i < 8; ++i) {
        a[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + srcStride * i));
    }
    const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]);
    const __m128i t1 = _mm_unpacklo_epi8(a[2], a[3]);
    const __m128i t2 = _mm_unpacklo_epi8(a[4], a[5]);
    const __m128i t3 = _mm_unpacklo_epi8(a[6], a[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
    const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
    const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
    const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                          _mm_unpackhi_epi32(u1, u3)};
    for (int i = 0; i < 4; ++i) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + dstStride * (2 * i)), v[i]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + dstStride * (2 * i + 1)), _mm_unpackhi_epi64(v[i], v[i]));
    }
}

TK_TARGET_SSE41 inline void Tile2x8(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride) {
    __m128i a[8];
    for (int i = 0; i < 8; ++i) {
        a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + srcStride * i));
    }
    __m128i t[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
        t[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
    }
    // Rows 0..3 and 4..7: columns (0, 1), (2, 3), (4, 5), (6, 7).
    const __m128i top[4] = {_mm_unpacklo_epi32(t[0], t[2]), _mm_unpackhi_epi32(t[0], t[2]),
                            _mm_unpacklo_epi32(t[1], t[3]), _mm_unpackhi_epi32(t[1], t[3])};
    const __m128i bottom[4] = {_mm_unpacklo_epi32(t[4], t[6]), _mm_unpackhi_epi32(t[4], t[6]),
                               _mm_unpacklo_epi32(t[5], t[7]), _mm_unpackhi_epi32(t[5], t[7])};
    for (int i = 0; i < 4; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + dstStride * (2 * i)), _mm_unpacklo_epi64(top[i], bottom[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + dstStride * (2 * i + 1)),
                         _mm_unpackhi_epi64(top[i], bottom[i]));
    }
}

// Four B,G,R pixels of one row spread into 32-bit lanes; `wide` allows one 16-byte load.
TK_TARGET_SSE41 inline __m128i LoadPixels4(const uint8_t* p, bool wide) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    __m128i v;
    if (wide) {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
        int32_t last;
        std::memcpy(&last, p + 8, sizeof(last));
        v = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), last, 2);
    }
    return _mm_shuffle_epi8(v, spread);
}

TK_TARGET_SSE41 inline void StorePixels4(uint8_t* p, __m128i lanes, bool wide) {
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i v = _mm_shuffle_epi8(lanes, pack);
    if (wide) {
        // The four bytes past the pixels land on the next tile's place in this row, written later.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
        const int32_t last = _mm_extract_epi32(v, 2);
        std::memcpy(p + 8, &last, sizeof(last));
    }
}

TK_TARGET_SSE41 inline void Tile3x4(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                    bool wideLoad, bool wideStore) {
    const __m128i r0 = LoadPixels4(src, wideLoad);
    const __m128i r1 = LoadPixels4(src + srcStride, wideLoad);
    const __m128i r2 = LoadPixels4(src + 2 * srcStride, wideLoad);
    const __m128i r3 = LoadPixels4(src + 3 * srcStride, wideLoad);
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    StorePixels4(dst, _mm_unpacklo_epi64(t0, t1), wideStore);
    StorePixels4(dst + dstStride, _mm_unpackhi_epi64(t0, t1), wideStore);
    StorePixels4(dst + 2 * dstStride, _mm_unpacklo_epi64(t2, t3), wideStore);
    StorePixels4(dst + 3 * dstStride, _mm_unpackhi_epi64(t2, t3), wideStore);
}

// Shuffle masks that reverse 16 pixels of E bytes (48 bytes for E = 3): entry [k][m] moves the bytes of
// input vector m that belong to output vector k.
template <int E>
struct ReverseMasks {
    std::array<std::array<std::array<int8_t, 16>, E>, E> mask{};
    constexpr ReverseMasks() {
        const int count = 16;  // pixels per block of E vectors
        for (int k = 0; k < E; ++k) {
            for (int m = 0; m < E; ++m) {
                for (int j = 0; j < 16; ++j) {
                    const int out = 16 * k + j;
                    const int source = E * (count - 1 - out / E) + out % E;
                    mask[k][m][j] = static_cast<int8_t>(source / 16 == m ? source % 16 : -128);
                }
            }
        }
    }
};

template <int E>
TK_TARGET_SSE41 inline void ReverseRowSse(const uint8_t* src, uint8_t* dst, int32_t width,
                                          void (*reference)(const uint8_t*, uint8_t*, int32_t)) {
    static constexpr ReverseMasks<E> kMasks{};
    constexpr int32_t kPixels = 16;
    const int32_t whole = width - width % kPixels;
    __m128i masks[E][E];
    for (int k = 0; k < E; ++k) {
        for (int m = 0; m < E; ++m) {
            masks[k][m] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMasks.mask[k][m].data()));
        }
    }
    for (int32_t c = 0; c < whole; c += kPixels) {
        const uint8_t* s = src + E * (width - c - kPixels);
        __m128i in[E];
        for (int m = 0; m < E; ++m) {
            in[m] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * m));
        }
        for (int k = 0; k < E; ++k) {
            __m128i out = _mm_setzero_si128();
            for (int m = 0; m < E; ++m) {
                out = _mm_or_si128(out, _mm_shuffle_epi8(in[m], masks[k][m]));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + E * c + 16 * k), out);
        }
    }
    reference(src, dst + E * whole, width - whole);
}

// An 8 x 8 tile of B,G,R pixels in two halves of four columns. A 256-bit vector holds four pixels of
// source row i in its low lane and of row i + 4 in its high lane, each spread into 32-bit slots and
// turned by i slots (slot s holds pixel (s - i) & 3); output row j then takes slot (j + i) & 3 of
// vector i, four slots of four vectors that never collide, so three dword blends gather it and one
// byte shuffle turns it back and packs it to 12 bytes a lane. The blends run on all four vector pipes
// where shuffles run on two: a tile takes 24 shuffles (loads into the high lanes, spreads, packs) and
// 24 blends, where the unpack transpose between the spreads and the packs took 48 shuffles.
struct TurnMasks {
    // [half][i]: half 0 loads 16 bytes from the first pixel of the half, half 1 from 4 bytes before it.
    std::array<std::array<std::array<int8_t, 32>, 4>, 2> spread{};
    // [j]: byte 3 * i + b of each lane from byte b of slot (j + i) & 3.
    std::array<std::array<int8_t, 32>, 4> pack{};
    constexpr TurnMasks() {
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 4; ++i) {
                for (int k = 0; k < 32; ++k) {
                    const int slot = (k % 16) / 4;
                    const int byte = k % 4;
                    const int pixel = (slot - i) & 3;
                    spread[half][i][k] = static_cast<int8_t>(byte < 3 ? 4 * half + 3 * pixel + byte : -128);
                }
            }
        }
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 32; ++k) {
                const int i = (k % 16) / 3;
                pack[j][k] = static_cast<int8_t>(k % 16 < 12 ? 4 * ((j + i) & 3) + (k % 16) % 3 : -128);
            }
        }
    }
};

constexpr TurnMasks kTurnMasks{};

// The blend mask that takes slot s of both lanes.
constexpr int SlotBits(int s) { return (1 << (s & 3)) | (1 << ((s & 3) + 4)); }

// Output row J of four: slot (J + i) & 3 from vector i.
template <int J>
TK_TARGET_AVX2 inline __m256i GatherRow(const __m256i (&y)[4]) {
    const __m256i a = _mm256_blend_epi32(y[0], y[1], SlotBits(J + 1));
    const __m256i b = _mm256_blend_epi32(y[2], y[3], SlotBits(J + 3));
    return _mm256_blend_epi32(a, b, SlotBits(J + 2) | SlotBits(J + 3));
}

template <int J>
TK_TARGET_AVX2 inline __m256i PackRow(const __m256i (&y)[4]) {
    return _mm256_shuffle_epi8(GatherRow<J>(y),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTurnMasks.pack[J].data())));
}

// Eight pixels of an output row, 12 bytes a lane. `wide` lets the second store reach 4 bytes past the
// pixels, onto the place of the next tile of this output row, which is written later.
TK_TARGET_AVX2 inline void StoreRow8(uint8_t* p, __m256i v, bool wide) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
    const __m128i high = _mm256_extracti128_si256(v, 1);
    if (wide) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 12), high);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 12), high);
        const int32_t last = _mm_extract_epi32(high, 2);
        std::memcpy(p + 20, &last, sizeof(last));
    }
}

// Moves a row pointer on by one stride. The empty asm keeps the compiler from hoisting the 48 row
// addresses of a tile out of the tile loop, where they no longer fit the registers and spill.
template <typename T>
inline void StepRow(T*& p, ptrdiff_t stride) {
    p += stride;
    asm("" : "+r"(p));
}

// One round of unpacks, in place: register p with register p | M, for every p without bit M. The low half
// stays in p, the high half in p | M, so no second set of registers is needed.
template <int E, int M>
TK_TARGET_AVX2 TK_ALWAYS_INLINE inline void UnpackRound(__m256i* x) {
    for (int p = 0; p < 16 / E; ++p) {
        if ((p & M) == 0) {
            const __m256i lo = E == 1 ? _mm256_unpacklo_epi8(x[p], x[p | M]) : _mm256_unpacklo_epi16(x[p], x[p | M]);
            x[p | M] = E == 1 ? _mm256_unpackhi_epi8(x[p], x[p | M]) : _mm256_unpackhi_epi16(x[p], x[p | M]);
            x[p] = lo;
        }
    }
}

// Rows of 32 bytes, elements of E = 1 or 2 bytes: 16 rows of luma bytes or 8 rows of chroma pairs.
// Round k pairs register p with p | (rows / 2 >> k); each round rotates the bits of (row, column within
// the lane) by one, so after log2(rows) rounds register p holds source column p, its element i from row i:
// the low lane the output rows of the first half of the columns, the high lane those of the second.
// Inlined into the tile loop, the tile is no call and keeps its vectors in registers (16 live vectors and
// one temporary spill one vector a round).
template <int E>
TK_TARGET_AVX2 TK_ALWAYS_INLINE inline void TileWide(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                                                     ptrdiff_t dstStride) {
    constexpr int kRows = 16 / E;
    __m256i x[kRows];
    for (int i = 0; i < kRows; ++i) {
        x[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        StepRow(src, srcStride);
    }
    UnpackRound<E, kRows / 2>(x);
    UnpackRound<E, kRows / 4>(x);
    UnpackRound<E, kRows / 8>(x);
    if constexpr (kRows == 16) {
        UnpackRound<E, 1>(x);
    }
    uint8_t* high = dst + dstStride * kRows;
    for (int i = 0; i < kRows; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(x[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(x[i], 1));
        StepRow(dst, dstStride);
        StepRow(high, dstStride);
    }
}

// The loads of a half stay inside the 24 bytes of the tile's row: bytes 0..15 and 8..23.
TK_TARGET_AVX2 inline void Tile3x8(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                   bool wideStore) {
    for (int half = 0; half < 2; ++half) {
        __m256i y[4];
        for (int i = 0; i < 4; ++i) {
            const uint8_t* p = src + srcStride * i + 8 * half;
            const __m256i rows =
                _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * srcStride)), 1);
            y[i] = _mm256_shuffle_epi8(
                rows, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTurnMasks.spread[half][i].data())));
        }
        uint8_t* d = dst + dstStride * (4 * half);
        StoreRow8(d, PackRow<0>(y), wideStore);
        StoreRow8(d + dstStride, PackRow<1>(y), wideStore);
        StoreRow8(d + 2 * dstStride, PackRow<2>(y), wideStore);
        StoreRow8(d + 3 * dstStride, PackRow<3>(y), wideStore);
    }
}

// The columns right of the whole tiles, then the rows below them, through the reference.
inline void TransposeEdges(TransposeFn reference, ptrdiff_t e, const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                           ptrdiff_t dstStride, int32_t width, int32_t height, int32_t wholeW, int32_t wholeH) {
    if (wholeW < width) {
        reference(src + e * wholeW, srcStride, dst + dstStride * wholeW, dstStride, width - wholeW, height);
    }
    if (wholeH < height && wholeW > 0) {
        reference(src + srcStride * wholeH, srcStride, dst + e * wholeH, dstStride, wholeW, height - wholeH);
    }
}

// Whole tiles of 16 / E rows and 32 / E columns, the rest through the SSE4.1 kernel.
template <int E>
TK_TARGET_AVX2 inline void TransposeWide(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                         int32_t width, int32_t height, TransposeFn edges) {
    constexpr int32_t kRows = 16 / E;
    constexpr int32_t kColumns = 32 / E;
    const int32_t wholeW = width - width % kColumns;
    const int32_t wholeH = height - height % kRows;
    for (int32_t r = 0; r < wholeH; r += kRows) {
        for (int32_t c = 0; c < wholeW; c += kColumns) {
            TileWide<E>(src + srcStride * r + E * c, srcStride, dst + dstStride * c + E * r, dstStride);
        }
    }
    TransposeEdges(edges, E, src, srcStride, dst, dstStride, width, height, wholeW, wholeH);
}

constexpr ptrdiff_t kLine = 64;

// Prefetches the source lines of one block into the L2, one line a call, in address order row by row.
class BlockPrefetch {
public:
    void Aim(const uint8_t* first, ptrdiff_t stride, int32_t rows, ptrdiff_t bytes) {
        row_ = first;
        stride_ = stride;
        rowsLeft_ = rows;
        last_ = bytes - 1;
        offset_ = 0;
    }
    void Clear() { rowsLeft_ = 0; }
    TK_ALWAYS_INLINE void Next() {
        if (rowsLeft_ <= 0) {
            return;
        }
        _mm_prefetch(reinterpret_cast<const char*>(row_ + std::min(offset_, last_)), _MM_HINT_T1);
        offset_ += kLine;
        // One more line than the run covers, for a run that does not start on a line.
        if (offset_ > last_ + kLine) {
            offset_ = 0;
            row_ += stride_;
            --rowsLeft_;
        }
    }
    void Finish() {
        while (rowsLeft_ > 0) {
            Next();
        }
    }

private:
    const uint8_t* row_ = nullptr;
    ptrdiff_t stride_ = 0;
    int32_t rowsLeft_ = 0;
    ptrdiff_t last_ = 0;
    ptrdiff_t offset_ = 0;
};

TK_TARGET_AVX2 TK_ALWAYS_INLINE inline void StreamLine(uint8_t* line, const uint8_t* from) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(line), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(line + 32), b);
}

inline uint8_t* AlignUp(uint8_t* p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return p + static_cast<ptrdiff_t>((kLine - a % kLine) % kLine);
}

inline uint8_t* AlignDown(uint8_t* p) { return p - static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(p) % kLine); }

}  // namespace

TK_TARGET_SSE41 void Transpose1Sse41(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                     int32_t width, int32_t height) {
    const int32_t wholeW = width - width % 8;
    const int32_t wholeH = height - height % 8;
    for (int32_t r = 0; r < wholeH; r += 8) {
        for (int32_t c = 0; c < wholeW; c += 8) {
            Tile1x8(src + srcStride * r + c, srcStride, dst + dstStride * c + r, dstStride);
        }
    }
    TransposeEdges(Transpose1C, 1, src, srcStride, dst, dstStride, width, height, wholeW, wholeH);
}

TK_TARGET_SSE41 void Transpose2Sse41(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                     int32_t width, int32_t height) {
    const int32_t wholeW = width - width % 8;
    const int32_t wholeH = height - height % 8;
    for (int32_t r = 0; r < wholeH; r += 8) {
        for (int32_t c = 0; c < wholeW; c += 8) {
            Tile2x8(src + srcStride * r + 2 * c, srcStride, dst + dstStride * c + 2 * r, dstStride);
        }
    }
    TransposeEdges(Transpose2C, 2, src, srcStride, dst, dstStride, width, height, wholeW, wholeH);
}

TK_TARGET_SSE41 void Transpose3Sse41(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                     int32_t width, int32_t height) {
    const int32_t wholeW = width - width % 4;
    const int32_t wholeH = height - height % 4;
    for (int32_t r = 0; r < wholeH; r += 4) {
        // A 16-byte store reaches 4 bytes into the place of the next tile of rows, still to be written.
        const bool wideStore = r + 6 <= height;
        const uint8_t* s = src + srcStride * r;
        uint8_t* d = dst + 3 * static_cast<ptrdiff_t>(r);
        for (int32_t c = 0; c < wholeW; c += 4) {
            // A 16-byte load stays inside the source row while two more pixels follow the tile.
            Tile3x4(s + 3 * c, srcStride, d + dstStride * c, dstStride, c + 6 <= width, wideStore);
        }
    }
    TransposeEdges(Transpose3C, 3, src, srcStride, dst, dstStride, width, height, wholeW, wholeH);
}

TK_TARGET_AVX2 void Transpose1Avx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                   int32_t width, int32_t height) {
    TransposeWide<1>(src, srcStride, dst, dstStride, width, height, Transpose1Sse41);
}

TK_TARGET_AVX2 void Transpose2Avx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                   int32_t width, int32_t height) {
    TransposeWide<2>(src, srcStride, dst, dstStride, width, height, Transpose2Sse41);
}

TK_TARGET_AVX2 void Transpose3Avx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                   int32_t width, int32_t height) {
    const int32_t wholeW = width - width % 8;
    const int32_t wholeH = height - height % 8;
    for (int32_t r = 0; r < wholeH; r += 8) {
        // A 16-byte store reaches 4 bytes into the place of the next tile of rows, still to be written.
        const bool wideStore = r + 10 <= height;
        const uint8_t* s = src + srcStride * r;
        uint8_t* d = dst + 3 * static_cast<ptrdiff_t>(r);
        for (int32_t c = 0; c < wholeW; c += 8) {
            Tile3x8(s + 3 * c, srcStride, d + dstStride * c, dstStride, wideStore);
        }
    }
    TransposeEdges(Transpose3C, 3, src, srcStride, dst, dstStride, width, height, wholeW, wholeH);
}

namespace {

// UnpackRound on 64-byte vectors: the same round in each of the four 16-byte lanes.
template <int E, int M>
TK_TARGET_AVX512 TK_ALWAYS_INLINE inline void UnpackRound512(__m512i* x) {
    for (int p = 0; p < 16 / E; ++p) {
        if ((p & M) == 0) {
            const __m512i lo = E == 1 ? _mm512_unpacklo_epi8(x[p], x[p | M]) : _mm512_unpacklo_epi16(x[p], x[p | M]);
            x[p | M] = E == 1 ? _mm512_unpackhi_epi8(x[p], x[p | M]) : _mm512_unpackhi_epi16(x[p], x[p | M]);
            x[p] = lo;
        }
    }
}

// 64 / E source rows of 16 bytes, elements of E = 1 or 2 bytes, into 16 / E output rows of 64 bytes. Vector
// i holds in its lane L the row i + L * 16 / E (one load and three masked 16-byte broadcasts), so that the
// rounds of TileWide turn the four lanes as four tiles at once and vector p ends up holding the 64 bytes of
// output row p, stored whole: a quarter of the stores of the 256-bit tile, and every store a whole line
// of an aligned staging block.
template <int E>
TK_TARGET_AVX512 TK_ALWAYS_INLINE inline void TileTall(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                                                       ptrdiff_t dstStride) {
    constexpr int kRows = 16 / E;
    const ptrdiff_t quarter = srcStride * kRows;
    __m512i x[kRows];
    for (int i = 0; i < kRows; ++i) {
        __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        v = _mm512_mask_broadcast_i32x4(v, 0x00F0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + quarter)));
        v = _mm512_mask_broadcast_i32x4(v, 0x0F00,
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * quarter)));
        x[i] = _mm512_mask_broadcast_i32x4(v, 0xF000,
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * quarter)));
        StepRow(src, srcStride);
    }
    UnpackRound512<E, kRows / 2>(x);
    UnpackRound512<E, kRows / 4>(x);
    UnpackRound512<E, kRows / 8>(x);
    if constexpr (kRows == 16) {
        UnpackRound512<E, 1>(x);
    }
    for (int i = 0; i < kRows; ++i) {
        _mm512_storeu_si512(dst, x[i]);
        StepRow(dst, dstStride);
    }
}

// Whole tiles of 64 / E rows and 16 / E columns, row of tiles after row of tiles (a column of tiles
// walked down first measured 25% slower on a 3840 x 2160 plane); the rest through the AVX2 kernel.
template <int E>
TK_TARGET_AVX512 inline void TransposeTall(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                           int32_t width, int32_t height, TransposeFn edges) {
    constexpr int32_t kRows = 64 / E;
    constexpr int32_t kColumns = 16 / E;
    const int32_t wholeW = width - width % kColumns;
    const int32_t wholeH = height - height % kRows;
    for (int32_t r = 0; r < wholeH; r += kRows) {
        for (int32_t c = 0; c < wholeW; c += kColumns) {
            TileTall<E>(src + srcStride * r + E * c, srcStride, dst + dstStride * c + E * r, dstStride);
        }
    }
    TransposeEdges(edges, E, src, srcStride, dst, dstStride, width, height, wholeW, wholeH);
}

}  // namespace

TK_TARGET_AVX512 void Transpose1Avx512(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                       int32_t width, int32_t height) {
    TransposeTall<1>(src, srcStride, dst, dstStride, width, height, Transpose1Avx2);
}

TK_TARGET_AVX512 void Transpose2Avx512(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                       int32_t width, int32_t height) {
    TransposeTall<2>(src, srcStride, dst, dstStride, width, height, Transpose2Avx2);
}

namespace {

// The staging block and the per-row marks of the streaming transpose, kept per thread and grown only
// when a plane needs more: a camera turning frame after frame allocates once, not on every frame.
struct StreamScratch {
    std::unique_ptr<uint8_t[]> bytes;
    size_t byteCount = 0;
    std::unique_ptr<uint8_t*[]> marks;
    size_t markCount = 0;

    bool Reserve(size_t needBytes, size_t needMarks) {
        if (byteCount < needBytes) {
            bytes.reset(new (std::nothrow) uint8_t[needBytes]);
            byteCount = bytes != nullptr ? needBytes : 0;
        }
        if (markCount < needMarks) {
            marks.reset(new (std::nothrow) uint8_t*[needMarks]);
            markCount = marks != nullptr ? needMarks : 0;
        }
        return bytes != nullptr && marks != nullptr;
    }
};

StreamScratch& ThreadStreamScratch() {
    thread_local StreamScratch scratch;
    return scratch;
}

}  // namespace

// Bands of block.columns source columns, each walked down in steps of block.rows source rows. A staging
// row holds, after one 64-byte carry, the step's bytes of one output row; the lines of the output row
// whose bytes are all there are streamed, and the step's last 64 bytes move to the carry, where the line
// still open at the end of the step finds its first bytes in the next step. The next block's source
// lines are prefetched one per streamed line, so that reading and writing overlap.
// A step costs the time of its tiles plus that of its streamed lines (on a 3840 x 2160 NV12 frame about
// 255 and 330 us of 600), and every way tried of overlapping the two was slower: the lines of one block
// streamed a few after each tile of the next (two staging blocks taking turns) 3 to 15%, strips of 64 to
// 256 columns streamed as soon as turned 2 to 16%, part of the next block's prefetches issued between the
// tiles 5 to 30%, all of them at once before the lines 15 to 20%; prefetches into the L1 or with no cache hint,
// every second or fourth line, or none at all were no faster either. By all appearances streaming stores in
// flight hold up the tiles' loads and stores from the L2, and the tiles' traffic the streamed lines' drain.
TK_TARGET_AVX2 bool TransposeStreamAvx2(TransposeFn transpose, ptrdiff_t e, const uint8_t* src, ptrdiff_t srcStride,
                                        uint8_t* dst, ptrdiff_t dstStride, int32_t width, int32_t height,
                                        TransposeBlock block) {
    const ptrdiff_t rowBytes = e * height;
    const ptrdiff_t slot = e * block.rows;
    if (width < 1 || block.columns < 1 || slot < kLine || rowBytes < 2 * kLine) {
        return false;
    }
    const int32_t bandColumns = std::min(block.columns, width);
    const ptrdiff_t pitch = kLine + (slot + kLine - 1) / kLine * kLine;
    // Per output row of the band: the next line to stream and the end of its last whole line.
    StreamScratch& scratch = ThreadStreamScratch();
    if (!scratch.Reserve(static_cast<size_t>(pitch) * static_cast<size_t>(bandColumns) + kLine,
                         2 * static_cast<size_t>(bandColumns))) {
        return false;
    }
    uint8_t* staging = AlignUp(scratch.bytes.get());
    uint8_t** next = scratch.marks.get();
    uint8_t** end = next + bandColumns;
    BlockPrefetch prefetch;
    for (int32_t c0 = 0; c0 < width; c0 += bandColumns) {
        const int32_t columns = std::min(bandColumns, width - c0);
        for (int32_t j = 0; j < columns; ++j) {
            uint8_t* rowStart = dst + dstStride * (c0 + j);
            next[j] = AlignUp(rowStart);
            end[j] = AlignDown(rowStart + rowBytes);
        }
        for (int32_t r0 = 0; r0 < height; r0 += block.rows) {
            const int32_t rows = std::min(block.rows, height - r0);
            if (r0 + block.rows < height) {
                prefetch.Aim(src + srcStride * (r0 + block.rows) + e * c0, srcStride,
                             std::min(block.rows, height - r0 - block.rows), e * columns);
            } else if (c0 + bandColumns < width) {
                prefetch.Aim(src + e * (c0 + bandColumns), srcStride, std::min(block.rows, height),
                             e * std::min(bandColumns, width - c0 - bandColumns));
            } else {
                prefetch.Clear();
            }
            transpose(src + srcStride * r0 + e * c0, srcStride, staging + kLine, pitch, columns, rows);
            const ptrdiff_t stepStart = e * r0;
            const bool last = r0 + rows == height;
            for (int32_t j = 0; j < columns; ++j) {
                uint8_t* staged = staging + pitch * j;
                uint8_t* rowStart = dst + dstStride * (c0 + j);
                // Output byte i of the row is staged at kLine + i - stepStart.
                const auto at = [staged, rowStart, stepStart](const uint8_t* out) {
                    return staged + (kLine - stepStart + (out - rowStart));
                };
                if (r0 == 0) {
                    std::memcpy(rowStart, staged + kLine, static_cast<size_t>(next[j] - rowStart));
                }
                uint8_t* limit = last ? end[j] : std::min(end[j], rowStart + stepStart + e * rows);
                uint8_t* line = next[j];
                for (; line + kLine <= limit; line += kLine) {
                    StreamLine(line, at(line));
                    prefetch.Next();
                }
                next[j] = line;
                if (last) {
                    std::memcpy(end[j], at(end[j]), static_cast<size_t>(rowStart + rowBytes - end[j]));
                } else {
                    std::memcpy(staged, staged + slot, kLine);
                }
            }
            prefetch.Finish();
        }
    }
    // Streaming stores are weakly ordered: whoever reads the frame next must see all of them.
    _mm_sfence();
    return true;
}

TK_TARGET_SSE41 void ReverseRow1Sse41(const uint8_t* src, uint8_t* dst, int32_t width) {
    ReverseRowSse<1>(src, dst, width, ReverseRow1C);
}

TK_TARGET_SSE41 void ReverseRow2Sse41(const uint8_t* src, uint8_t* dst, int32_t width) {
    ReverseRowSse<2>(src, dst, width, ReverseRow2C);
}

// B,G,R pixels five at a time: one 16-byte load that ends on the last byte of the fifth pixel, one
// shuffle, one 16-byte store whose sixteenth byte the next store (or the tail) overwrites. The three
// loads, nine shuffles and six merges of 16 pixels in three whole vectors cost more than the row's
// memory traffic at 720p and 1080p.
TK_TARGET_SSE41 void ReverseRow3Sse41(const uint8_t* src, uint8_t* dst, int32_t width) {
    alignas(16) static constexpr int8_t kMask[16] = {13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3, 0};
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kMask));
    const auto five = [src, dst, width, mask](int32_t c) TK_TARGET_SSE41 TK_ALWAYS_INLINE {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * (width - c - 5) - 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * c), _mm_shuffle_epi8(v, mask));
    };
    // A load needs one byte before the five pixels and a store one byte after them: c + 6 <= width.
    int32_t c = 0;
    for (; c + 21 <= width; c += 20) {
        five(c);
        five(c + 5);
        five(c + 10);
        five(c + 15);
    }
    for (; c + 6 <= width; c += 5) {
        five(c);
    }
    ReverseRow3C(src, dst + 3 * c, width - c);
}

// B,G,R pixels 21 at a time: one 64-byte load that ends on the last byte of the 21st pixel, one byte
// permute, one 64-byte store whose 64th byte the next store (or the tail) overwrites; the rest through
// the SSE4.1 row. By turns against libyuv's SSSE3 row on cold frames: 0.978 at 1080p, 0.966 at 4K (the
// SSE4.1 row 1.022 and 0.986), 1.009 at 720p, where both run at the memory's pace; with the source's pages
// prefetched 0.82 to 0.91 at 720p and 1080p and 0.83 to 0.88 at 4K. Aligned 64-byte stores (two loads and
// a two-register permute per store) came out 16 to 33% slower, a store prefetch 10 to 30%.
TK_TARGET_AVX512 void ReverseRow3Avx512(const uint8_t* src, uint8_t* dst, int32_t width) {
    // Output byte j of 21 pixels (j < 63) from byte 1 + 3 (20 - j / 3) + j % 3 of the load.
    alignas(64) static constexpr std::array<int8_t, 64> kIndex = [] {
        std::array<int8_t, 64> index{};
        for (int j = 0; j < 63; ++j) {
            index[j] = static_cast<int8_t>(1 + 3 * (20 - j / 3) + j % 3);
        }
        return index;
    }();
    const __m512i index = _mm512_load_si512(kIndex.data());
    PrefetchPagesDown(src, 3 * static_cast<size_t>(width));
    // A load needs one byte before the 21 pixels and a store one byte after them: c + 22 <= width.
    int32_t c = 0;
    for (; c + 22 <= width; c += 21) {
        const __m512i v = _mm512_loadu_si512(src + 3 * (width - c - 21) - 1);
        // The zero-masking form: the plain permute leaves gcc's header warning of an undefined operand.
        _mm512_storeu_si512(dst + 3 * c, _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, v));
    }
    ReverseRow3Sse41(src, dst + 3 * c, width - c);
}

// Bytes and chroma pairs 32 bytes at a time: a shuffle reverses each 16-byte lane, a lane swap the two; the
// source's pages prefetched. By turns against libyuv's AVX2 rows (NV12 half turn, cold frames): 0.79 at
// 720p, 0.83 at 1080p and 0.76 to 0.79 at 4K, against 0.98 to 0.99 without the prefetch and 0.95 with a
// page check in the loop. A 64-byte AVX-512 row with the same prefetch ran at 0.80, 0.85 and 0.84, and
// at 1.09 to 1.14 of memcpy on a warm 4K frame where this row runs at 0.97 to 1.02.
template <int E>
TK_TARGET_AVX2 inline void ReverseRowAvx2(const uint8_t* src, uint8_t* dst, int32_t width,
                                          void (*rest)(const uint8_t*, uint8_t*, int32_t)) {
    constexpr int32_t kPixels = 32 / E;
    alignas(32) static constexpr ReverseMasks<E> kLane{};
    const __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLane.mask[0][E - 1].data()));
    const __m256i mask = _mm256_broadcastsi128_si256(lane);
    int32_t c = 0;
    PrefetchPagesDown(src, E * static_cast<size_t>(width));
    for (; c + 2 * kPixels <= width; c += 2 * kPixels) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + E * (width - c - kPixels)));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + E * (width - c - 2 * kPixels)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + E * c),
                            _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, mask), 0x4E));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + E * (c + kPixels)),
                            _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, mask), 0x4E));
    }
    rest(src, dst + E * c, width - c);
}

TK_TARGET_AVX2 void ReverseRow1Avx2(const uint8_t* src, uint8_t* dst, int32_t width) {
    ReverseRowAvx2<1>(src, dst, width, ReverseRow1Sse41);
}

TK_TARGET_AVX2 void ReverseRow2Avx2(const uint8_t* src, uint8_t* dst, int32_t width) {
    ReverseRowAvx2<2>(src, dst, width, ReverseRow2Sse41);
}

}  // namespace image_kernels
}  // namespace ovra

#endif
