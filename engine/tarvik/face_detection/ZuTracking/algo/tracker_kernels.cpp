#include <algorithm>
#include <cmath>

#include "engine/tarvik/common/kernel_paths_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/algo/tracker_kernels_internal.h"

namespace ovra {

namespace {

// Bytes p[0] and p[1] (one 16-bit load) in the low and high 32-bit halves of a word.
inline uint64_t BytePair(const uint8_t* p) {
    const uint64_t a = static_cast<uint64_t>(p[0] | (p[1] << 8));
    return (a | (a << 24)) & 0x000000FF000000FFull;
}

// One output of the bilinear row, both columns of a tap in one word, one per 32-bit half. Across
// the rows first: (a << 11) + (b - a) wy equals a (2048 - wy) + b wy modulo 2^64, and each half's
// value (below 2^19) is that exact integer. Then along the row: the upper half of g times
// (w | (2048 - w) << 32) is (2048 - w) g0 + w g1 (below 2^30), the four-product sum itself; the
// lower half g0 w (below 2^30) carries nothing into it. Two multiplies an output and one
// rounding at the end, as the four-product form.
inline uint8_t BilinearOne(const uint8_t* p0, const uint8_t* p1, uint32_t w, uint64_t wy) {
    const uint64_t a = BytePair(p0);
    const uint64_t g = (a << 11) + (BytePair(p1) - a) * wy;
    const uint64_t weight = static_cast<uint64_t>(w) | (static_cast<uint64_t>(kTrkWeightOne - w) << 32);
    return static_cast<uint8_t>((g * weight) >> 54);
}

}  // namespace

void TrkBilinearRow_C(const uint8_t* row0, const uint8_t* row1, const int32_t* cols, const uint16_t* wx, int32_t n,
                      int32_t wy, uint8_t* out) {
    const uint64_t wy64 = static_cast<uint64_t>(wy);
    int32_t x = 0;
    // Two outputs a step: their independent chains fill the multiply latencies of an in-order core.
    for (; x + 2 <= n; x += 2) {
        const uint8_t a = BilinearOne(row0 + cols[x], row1 + cols[x], wx[x], wy64);
        const uint8_t b = BilinearOne(row0 + cols[x + 1], row1 + cols[x + 1], wx[x + 1], wy64);
        out[x] = a;
        out[x + 1] = b;
    }
    if (x < n) {
        out[x] = BilinearOne(row0 + cols[x], row1 + cols[x], wx[x], wy64);
    }
}

void TrkNearestRow_C(const uint8_t* row, const int32_t* cols, int32_t n, uint8_t* out) {
    for (int32_t x = 0; x < n; ++x) {
        out[x] = row[cols[x]];
    }
}

void TrkPatchStats_C(const uint8_t* p, int32_t n, uint32_t* sum, uint8_t* lo, uint8_t* hi) {
    uint32_t s = 0;
    uint8_t l = 255;
    uint8_t h = 0;
    for (int32_t i = 0; i < n; ++i) {
        s += p[i];
        l = std::min(l, p[i]);
        h = std::max(h, p[i]);
    }
    *sum = s;
    *lo = l;
    *hi = h;
}

float TrkPatchFeatures_C(const uint8_t* p, const float* window, int32_t n, float mean, float scale, float* out) {
    float energy = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        const float f = window[i] * ((static_cast<float>(p[i]) - mean) * scale);
        out[2 * i] = f;
        out[2 * i + 1] = 0.0f;
        energy += f * f;
    }
    return energy;
}

void TrkGaussianKernel_C(const float* corr, int32_t n, float energy, float len, float sigma2, float* out) {
    for (int32_t i = 0; i < n; ++i) {
        const float c = corr[2 * i] / len;
        const float d = (energy - 2.0f * c) / len;
        out[2 * i] = d > 0.0f ? std::exp(d / -sigma2) : 1.0f;
        out[2 * i + 1] = 0.0f;
    }
}

TrkKernels TrkReferenceKernels() {
    return TrkKernels{&TrkBilinearRow_C, &TrkNearestRow_C, &TrkPatchStats_C, &TrkPatchFeatures_C, &TrkGaussianKernel_C};
}

TrkKernels TrkSelectKernels() {
    TrkKernels k = TrkReferenceKernels();
    if (!TKKernelPathEnabled(TK_KERNEL_NEON)) {
        return k;
    }
    k.patchStats = &TrkPatchStats_NEON;
    k.gaussianKernel = &TrkGaussianKernel_NEON;
#if defined(__x86_64__) || defined(__i386__)
    // Through SIMDe the table lookups, lane gathers and interleaving stores of these twins run
    // slower than the references on x86 (bench_tracking's trk_* rows): the references stay chosen,
    // and the twins run when SSE4.1 is masked off, as the tests do.
    if (TKKernelPathEnabled(TK_KERNEL_SSE41)) {
        return k;
    }
#endif
    k.bilinearRow = &TrkBilinearRow_NEON;
    k.nearestRow = &TrkNearestRow_NEON;
    k.patchFeatures = &TrkPatchFeatures_NEON;
    return k;
}

}  // namespace ovra
