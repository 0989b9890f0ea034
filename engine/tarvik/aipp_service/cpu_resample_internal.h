// Row kernels of the CPU pre-processing: one resized row of packed B,G,R source pixels, written
// contiguously (three elements per pixel), either normalised into floats or kept as bytes.
// Every kernel has a scalar reference (_C), always built, and a NEON twin (_NEON; native on
// aarch64, through SIMDe elsewhere); the dispatching entry points pick a path once per call.
#ifndef TARVIK_ENGINE_TARVIK_AIPP_SERVICE_CPU_RESAMPLE_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_AIPP_SERVICE_CPU_RESAMPLE_INTERNAL_H

#include <cstdint>

namespace ovra {

// Channel k of a float output is mul[k] * (value k - mean[k]).
struct TKNormParam {
    float mul[3];
    float mean[3];
};

// Nearest: pixel j of the row is the source pixel at byte colOfs[j] of srcRow. No byte before srcRow
// or past the last byte of the pixels named is read (a twin may read a pixel with the byte before it).
using TKNearestRowF32Fn = void (*)(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, const TKNormParam& norm,
                                   float* out);
using TKNearestRowU8Fn = void (*)(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, bool swapRB, uint8_t* out);

// Bilinear with 11-bit weights: pixel j blends the source pixels at byte colOfs[j] and colOfs[j] + 3 of
// row0 and row1 with the column weights colW[2j], colW[2j + 1] and the row weights wy, wy1:
// V = (wx*wy*P00 + wx*wy1*P10 + wx1*wy*P01 + wx1*wy1*P11) >> 22.
using TKBilinearRowF32Fn = void (*)(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs,
                                    const uint16_t* colW, uint32_t n, uint32_t wy, uint32_t wy1,
                                    const TKNormParam& norm, float* out);
using TKBilinearRowU8Fn = void (*)(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs,
                                   const uint16_t* colW, uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB,
                                   uint8_t* out);

// Separable bilinear, for enlargements that reuse each source row for several output rows: the column
// pass filters a source row once, H = wx*P(x) + wx1*P(x + 1) per channel (below 2^20), and the row
// pass blends two filtered rows, V = (wy*H0 + wy1*H1) >> 22 — the same integer as the four-product
// sum above. A filtered row is stored in groups of four pixels, planar inside a group: channel k of
// pixel j at (j / 4) * 12 + k * 4 + j % 4, TKBilinearColsSize(n) values for n pixels.
constexpr uint32_t TKBilinearColsSize(uint32_t n) { return (n + 3) / 4 * 12; }
inline uint32_t TKBilinearColsIndex(uint32_t j, uint32_t k) { return (j / 4) * 12 + k * 4 + j % 4; }
using TKBilinearColsFn = void (*)(const uint8_t* row, const uint32_t* colOfs, const uint16_t* colW, uint32_t n,
                                  uint32_t* h);
using TKBilinearRowsF32Fn = void (*)(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1,
                                     const TKNormParam& norm, float* out);
using TKBilinearRowsU8Fn = void (*)(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1,
                                    bool swapRB, uint8_t* out);

struct TKResampleKernels {
    TKNearestRowF32Fn nearestF32;
    TKNearestRowU8Fn nearestU8;
    TKBilinearRowF32Fn bilinearF32;
    TKBilinearRowU8Fn bilinearU8;
    TKBilinearColsFn bilinearCols;
    TKBilinearRowsF32Fn bilinearRowsF32;
    TKBilinearRowsU8Fn bilinearRowsU8;
};

void TKNearestRowF32_C(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, const TKNormParam& norm, float* out);
void TKNearestRowU8_C(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, bool swapRB, uint8_t* out);
void TKBilinearRowF32_C(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                        uint32_t n, uint32_t wy, uint32_t wy1, const TKNormParam& norm, float* out);
void TKBilinearRowU8_C(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                       uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB, uint8_t* out);

void TKBilinearCols_C(const uint8_t* row, const uint32_t* colOfs, const uint16_t* colW, uint32_t n, uint32_t* h);
void TKBilinearRowsF32_C(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1,
                         const TKNormParam& norm, float* out);
void TKBilinearRowsU8_C(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB,
                        uint8_t* out);

void TKNearestRowF32_NEON(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, const TKNormParam& norm,
                          float* out);
void TKNearestRowU8_NEON(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, bool swapRB, uint8_t* out);
void TKBilinearRowF32_NEON(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                           uint32_t n, uint32_t wy, uint32_t wy1, const TKNormParam& norm, float* out);
void TKBilinearRowU8_NEON(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                          uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB, uint8_t* out);

void TKBilinearCols_NEON(const uint8_t* row, const uint32_t* colOfs, const uint16_t* colW, uint32_t n, uint32_t* h);
void TKBilinearRowsF32_NEON(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1,
                            const TKNormParam& norm, float* out);
void TKBilinearRowsU8_NEON(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB,
                           uint8_t* out);

#if defined(__x86_64__)
void TKBilinearCols_SSE41(const uint8_t* row, const uint32_t* colOfs, const uint16_t* colW, uint32_t n, uint32_t* h);
void TKBilinearRowsF32_SSE41(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1,
                             const TKNormParam& norm, float* out);
void TKBilinearRowsU8_SSE41(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB,
                            uint8_t* out);
void TKNearestRowF32_SSE41(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, const TKNormParam& norm,
                           float* out);
void TKNearestRowU8_SSE41(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, bool swapRB, uint8_t* out);
void TKBilinearRowF32_SSE41(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                            uint32_t n, uint32_t wy, uint32_t wy1, const TKNormParam& norm, float* out);
void TKBilinearRowU8_SSE41(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                           uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB, uint8_t* out);
#endif

// The kernels of the fastest enabled path (kernel_paths_internal.h).
TKResampleKernels TKSelectResampleKernels();

}  // namespace ovra

#endif
