// Entry points of the tracking module's fixed-size FFT: forward and backward 24 x 24 and 16 x 16
// transforms of interleaved complex grids (natural order, no scaling), and element-wise spectrum
// arithmetic over interleaved complex arrays.
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_FFTW_ZR_FFT_API_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_FFTW_ZR_FFT_API_H

#include <cstdint>

extern "C" {

// dir -1: forward transform of the grid at srcRe into the grid at dstRe.
// dir  1: backward transform of the grid at srcIm into the grid at dstIm.
// Callers pass an interleaved buffer b as (b, b + 1) forward and as (b + 1, b) backward. All four
// pointers must be non-null. For n = 24 source and destination must be different grids.
// Returns 0, or -1 for a null pointer, a size other than 24 or 16, or another direction.
int32_t FftApply2d(const float* srcRe, const float* srcIm, float* dstRe, float* dstIm, int32_t n, int32_t dir);

// out = a * b, or a * conj(b) when conj is non-zero.
void MulSpectrums(const float* a, const float* b, float* out, int32_t rows, int32_t cols, int32_t conj);
// out = a * b.
void ComplexMultication(const float* a, const float* b, float* out, int32_t rows, int32_t cols);
// out = a / (b + lambda), lambda added to the real part of b only. Stops at the first element whose
// denominator is below 1e-6: it and all later elements are left unwritten.
void ComplexDivision(const float* a, const float* b, float* out, int32_t rows, int32_t cols, float lambda);

}  // extern "C"

#endif
