#include "engine/tarvik/aipp_service/cpu_resample_internal.h"
#include "engine/tarvik/common/kernel_paths_internal.h"

namespace ovra {

void TKNearestRowF32_C(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, const TKNormParam& norm, float* out) {
    for (uint32_t j = 0; j < n; ++j) {
        const uint8_t* p = srcRow + colOfs[j];
        for (uint32_t k = 0; k < 3; ++k) {
            out[j * 3 + k] = norm.mul[k] * (static_cast<float>(p[k]) - norm.mean[k]);
        }
    }
}

void TKNearestRowU8_C(const uint8_t* srcRow, const uint32_t* colOfs, uint32_t n, bool swapRB, uint8_t* out) {
    const uint32_t first = swapRB ? 2 : 0;
    const uint32_t last = swapRB ? 0 : 2;
    for (uint32_t j = 0; j < n; ++j) {
        const uint8_t* p = srcRow + colOfs[j];
        out[j * 3 + 0] = p[first];
        out[j * 3 + 1] = p[1];
        out[j * 3 + 2] = p[last];
    }
}

namespace {

inline uint32_t BlendTap(const uint8_t* p0, const uint8_t* p1, uint32_t k, uint32_t wx, uint32_t wx1, uint32_t wy,
                         uint32_t wy1) {
    // With each weight pair summing to 2048, the four products sum to 2^22, so the total stays
    // within 255 * 2^22 and fits 32 bits. The shift truncates: wx = wx1 = 1024, wy = 2048, wy1 = 0
    // with upper pixels 10 and 21 gives 15, not 16. The right pixel is read even when its weight
    // is 0.
    return (wx * wy * p0[k] + wx * wy1 * p1[k] + wx1 * wy * p0[k + 3] + wx1 * wy1 * p1[k + 3]) >> 22;
}

}  // namespace

void TKBilinearRowF32_C(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                        uint32_t n, uint32_t wy, uint32_t wy1, const TKNormParam& norm, float* out) {
    for (uint32_t j = 0; j < n; ++j) {
        const uint8_t* p0 = row0 + colOfs[j];
        const uint8_t* p1 = row1 + colOfs[j];
        const uint32_t wx = colW[2 * j];
        const uint32_t wx1 = colW[2 * j + 1];
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t v = BlendTap(p0, p1, k, wx, wx1, wy, wy1);
            // The blend is truncated to an integer before normalising, so float and byte rows
            // start from the same value.
            out[j * 3 + k] = norm.mul[k] * (static_cast<float>(v) - norm.mean[k]);
        }
    }
}

void TKBilinearRowU8_C(const uint8_t* row0, const uint8_t* row1, const uint32_t* colOfs, const uint16_t* colW,
                       uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB, uint8_t* out) {
    for (uint32_t j = 0; j < n; ++j) {
        const uint8_t* p0 = row0 + colOfs[j];
        const uint8_t* p1 = row1 + colOfs[j];
        const uint32_t wx = colW[2 * j];
        const uint32_t wx1 = colW[2 * j + 1];
        uint8_t v[3];
        for (uint32_t k = 0; k < 3; ++k) {
            v[k] = static_cast<uint8_t>(BlendTap(p0, p1, k, wx, wx1, wy, wy1));
        }
        // All three channels are blended first, so the exchange only changes where they are
        // stored.
        out[j * 3 + 0] = swapRB ? v[2] : v[0];
        out[j * 3 + 1] = v[1];
        out[j * 3 + 2] = swapRB ? v[0] : v[2];
    }
}

void TKBilinearCols_C(const uint8_t* row, const uint32_t* colOfs, const uint16_t* colW, uint32_t n, uint32_t* h) {
    for (uint32_t j = 0; j < n; ++j) {
        const uint8_t* p = row + colOfs[j];
        const uint32_t wx = colW[2 * j];
        const uint32_t wx1 = colW[2 * j + 1];
        for (uint32_t k = 0; k < 3; ++k) {
            h[TKBilinearColsIndex(j, k)] = wx * p[k] + wx1 * p[k + 3];
        }
    }
}

void TKBilinearRowsF32_C(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1,
                         const TKNormParam& norm, float* out) {
    for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t i = TKBilinearColsIndex(j, k);
            const uint32_t v = (wy * h0[i] + wy1 * h1[i]) >> 22;
            out[j * 3 + k] = norm.mul[k] * (static_cast<float>(v) - norm.mean[k]);
        }
    }
}

void TKBilinearRowsU8_C(const uint32_t* h0, const uint32_t* h1, uint32_t n, uint32_t wy, uint32_t wy1, bool swapRB,
                        uint8_t* out) {
    for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t i = TKBilinearColsIndex(j, k);
            out[j * 3 + (swapRB ? 2 - k : k)] = static_cast<uint8_t>((wy * h0[i] + wy1 * h1[i]) >> 22);
        }
    }
}

TKResampleKernels TKSelectResampleKernels() {
    TKResampleKernels kernels{&TKNearestRowF32_C, &TKNearestRowU8_C,    &TKBilinearRowF32_C, &TKBilinearRowU8_C,
                              &TKBilinearCols_C,  &TKBilinearRowsF32_C, &TKBilinearRowsU8_C};
    if (TKKernelPathEnabled(TK_KERNEL_NEON)) {
        kernels = TKResampleKernels{&TKNearestRowF32_NEON, &TKNearestRowU8_NEON, &TKBilinearRowF32_NEON,
                                    &TKBilinearRowU8_NEON, &TKBilinearCols_NEON, &TKBilinearRowsF32_NEON,
                                    &TKBilinearRowsU8_NEON};
    }
#if defined(__x86_64__)
    // On x86 the NEON twins run through SIMDe on the SSE2 baseline, slower than the reference; the
    // SSE4.1 rows take over when the CPU has them, and the twins run only when SSE4.1 is masked off.
    if (TKKernelPathEnabled(TK_KERNEL_SSE41)) {
        kernels = TKResampleKernels{&TKNearestRowF32_SSE41, &TKNearestRowU8_SSE41, &TKBilinearRowF32_SSE41,
                                    &TKBilinearRowU8_SSE41, &TKBilinearCols_SSE41, &TKBilinearRowsF32_SSE41,
                                    &TKBilinearRowsU8_SSE41};
    }
#endif
    return kernels;
}

}  // namespace ovra
