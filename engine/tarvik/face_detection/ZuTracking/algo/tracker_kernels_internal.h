// Hot kernels of the correlation tracker: the luma patch resampling rows, the patch statistics and
// features, and the Gaussian kernel values. Each has a scalar reference (_C), always built and the
// oracle of its tests, and a NEON twin (_NEON; native on aarch64, through SIMDe elsewhere).
// TrkSelectKernels() is the one place that picks a path per kernel.
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_ALGO_TRACKER_KERNELS_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_ALGO_TRACKER_KERNELS_INTERNAL_H

#include <cstdint>

namespace ovra {

// Bilinear weights have 11 bits.
constexpr int32_t kTrkWeightOne = 2048;

// One output row of the bilinear luma resampling: column x blends bytes cols[x] and cols[x] + 1 of
// row0 and row1 (offsets from the row starts, non-negative and non-decreasing; every byte from a
// row's start to the last tap's right byte is readable) with wx[x] (0 ... 2048) the weight of the
// right byte and wy (0 ... 2047) the weight of row1:
// ((2048 - wx)(2048 - wy) P00 + wx (2048 - wy) P01 + (2048 - wx) wy P10 + wx wy P11) >> 22.
// The column taps and weights are built once for all rows of a patch.
using TrkBilinearRowFn = void (*)(const uint8_t* row0, const uint8_t* row1, const int32_t* cols, const uint16_t* wx,
                                  int32_t n, int32_t wy, uint8_t* out);
// One output row of the nearest resampling: out[x] = row[cols[x]], cols non-decreasing.
using TrkNearestRowFn = void (*)(const uint8_t* row, const int32_t* cols, int32_t n, uint8_t* out);
// Sum, minimum and maximum of n bytes (min starts at 255, max at 0).
using TrkPatchStatsFn = void (*)(const uint8_t* p, int32_t n, uint32_t* sum, uint8_t* lo, uint8_t* hi);
// out[i] = (window[i] * ((p[i] - mean) * scale), 0) as interleaved complex; returns the sum of the
// squared features.
using TrkPatchFeaturesFn = float (*)(const uint8_t* p, const float* window, int32_t n, float mean, float scale,
                                     float* out);
// Gaussian kernel values from the correlation spectrum's backward transform (interleaved complex,
// real parts used): c = re / len, d = (energy - 2c) / len, out[i] = (exp(d / -sigma2) when d > 0,
// else 1, 0).
using TrkGaussianKernelFn = void (*)(const float* corr, int32_t n, float energy, float len, float sigma2, float* out);

struct TrkKernels {
    TrkBilinearRowFn bilinearRow;
    TrkNearestRowFn nearestRow;
    TrkPatchStatsFn patchStats;
    TrkPatchFeaturesFn patchFeatures;
    TrkGaussianKernelFn gaussianKernel;
};

void TrkBilinearRow_C(const uint8_t* row0, const uint8_t* row1, const int32_t* cols, const uint16_t* wx, int32_t n,
                      int32_t wy, uint8_t* out);
void TrkNearestRow_C(const uint8_t* row, const int32_t* cols, int32_t n, uint8_t* out);
void TrkPatchStats_C(const uint8_t* p, int32_t n, uint32_t* sum, uint8_t* lo, uint8_t* hi);
float TrkPatchFeatures_C(const uint8_t* p, const float* window, int32_t n, float mean, float scale, float* out);
void TrkGaussianKernel_C(const float* corr, int32_t n, float energy, float len, float sigma2, float* out);

void TrkBilinearRow_NEON(const uint8_t* row0, const uint8_t* row1, const int32_t* cols, const uint16_t* wx, int32_t n,
                         int32_t wy, uint8_t* out);
void TrkNearestRow_NEON(const uint8_t* row, const int32_t* cols, int32_t n, uint8_t* out);
void TrkPatchStats_NEON(const uint8_t* p, int32_t n, uint32_t* sum, uint8_t* lo, uint8_t* hi);
float TrkPatchFeatures_NEON(const uint8_t* p, const float* window, int32_t n, float mean, float scale, float* out);
void TrkGaussianKernel_NEON(const float* corr, int32_t n, float energy, float len, float sigma2, float* out);

// The reference kernels, whatever the path mask says.
TrkKernels TrkReferenceKernels();
// The kernels of the enabled paths (kernel_paths_internal.h).
TrkKernels TrkSelectKernels();

}  // namespace ovra

#endif
