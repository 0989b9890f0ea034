// The kernel sets of the FFT: the scalar reference and its NEON twin, chosen once per entry.
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_FFTW_ZR_FFT_KERNELS_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_FFTW_ZR_FFT_KERNELS_INTERNAL_H

#include <cstdint>

namespace ovra {

using ZRfftNoTwiddleFn = void (*)(const float* in, float* out, int is, int os, int v, int ivs, int ovs);
using ZRfftTwiddleFn = void (*)(float* data, const float* W, int rs, int mb, int me, int ms);
using ZRfftQFn = void (*)(float* data, const float* W, int rs, int vs, int mb, int me, int ms);
using ZRfftGridFn = void (*)(float* grid);
using ZRfftRowsFn = void (*)(const float* in, float* out);

// One direction's kernels.
struct ZRfftKernels {
    ZRfftNoTwiddleFn n3;
    ZRfftNoTwiddleFn n6;
    ZRfftNoTwiddleFn n16;
    ZRfftTwiddleFn t2;
    ZRfftTwiddleFn t8;
    ZRfftQFn q2;
    // Whole 24-point column pass in place, or null to run the column kernels column by column.
    ZRfftGridFn columns24;
    // Whole 24-point row pass from in into out, or null to run the row kernels row by row.
    ZRfftRowsFn rows24;
};

// forward selects the f kernels, otherwise the b kernels.
const ZRfftKernels& ZRfftReferenceKernels(bool forward);
const ZRfftKernels& ZRfftNeonKernels(bool forward);
// The set enabled by the kernel path mask.
const ZRfftKernels& ZRfftActiveKernels(bool forward);

// Element-wise product of count interleaved complex numbers: a * b, or a * conj(b) when conj; out
// may be a or b. The scalar reference and its NEON twin, and the one the path mask enables.
using ZRSpectrumMulFn = void (*)(const float* a, const float* b, float* out, int32_t count, bool conj);
void ZRSpectrumMul_C(const float* a, const float* b, float* out, int32_t count, bool conj);
void ZRSpectrumMul_NEON(const float* a, const float* b, float* out, int32_t count, bool conj);
ZRSpectrumMulFn ZRSelectSpectrumMul();

}  // namespace ovra

#endif
