#include <algorithm>
#include <cmath>

#include "engine/tarvik/common/kernel_paths_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/algo/tracker_kernels_internal.h"

namespace ovra {

void TrkBilinearRow_C(const uint8_t* row0, const uint8_t* row1, const int32_t* c0, const int32_t* c1,
                      const uint16_t* wx, int32_t n, int32_t wy, uint8_t* out) {
    for (int32_t x = 0; x < n; ++x) {
        const int32_t w = wx[x];
        const uint32_t v = static_cast<uint32_t>((kTrkWeightOne - w) * (kTrkWeightOne - wy)) * row0[c0[x]] +
                           static_cast<uint32_t>(w * (kTrkWeightOne - wy)) * row0[c1[x]] +
                           static_cast<uint32_t>((kTrkWeightOne - w) * wy) * row1[c0[x]] +
                           static_cast<uint32_t>(w * wy) * row1[c1[x]];
        out[x] = static_cast<uint8_t>(v >> 22);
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
