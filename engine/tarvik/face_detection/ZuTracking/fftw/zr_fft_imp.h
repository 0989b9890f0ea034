// Radix kernels, twiddle tables and the named steps of the fixed-size FFT.
//
// Kernels work on two complex numbers per 128-bit vector; strides are counted in floats.
//  - No-twiddle kernels (Nfv / Nbv): v independent radix-r DFTs; input k of transform t at
//    in + t*ivs + k*is, output k at out + t*ovs + k*os. Two transforms per vector step.
//  - Twiddle kernels (Tfuv / Tbuv), in place: for each m in [mb, me), two per vector step ms apart,
//    element k (at data + m*ms + k*rs, k >= 1) is multiplied by the k-th twiddle of m, then the
//    radix-r DFT is applied in place.
//  - The q-type kernel (Qfv22 / Qbv22), in place: 2 x 2 blocks (rows rs apart, columns vs apart,
//    blocks ms apart): (0,0) = x00 + x10, (0,1) = W (x00 - x10), (1,0) = x01 + x11,
//    (1,1) = W (x01 - x11).
// Forward kernels apply the conjugate of the table twiddles, backward kernels the twiddles themselves.
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_FFTW_ZR_FFT_IMP_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_FFTW_ZR_FFT_IMP_H

extern "C" {

void ZRfftNfv33(const float* in, float* out, int is, int os, int v, int ivs, int ovs);
void ZRfftNbv33(const float* in, float* out, int is, int os, int v, int ivs, int ovs);
void ZRfftNfv66(const float* in, float* out, int is, int os, int v, int ivs, int ovs);
void ZRfftNbv66(const float* in, float* out, int is, int os, int v, int ivs, int ovs);
void ZRfftNfv166(const float* in, float* out, int is, int os, int v, int ivs, int ovs);
void ZRfftNbv166(const float* in, float* out, int is, int os, int v, int ivs, int ovs);
void ZRfftTfuv22(float* data, const float* W, int rs, int mb, int me, int ms);
void ZRfftTbuv22(float* data, const float* W, int rs, int mb, int me, int ms);
void ZRfftTfuv88(float* data, const float* W, int rs, int mb, int me, int ms);
void ZRfftTbuv88(float* data, const float* W, int rs, int mb, int me, int ms);
void ZRfftQfv22(float* data, const float* W, int rs, int vs, int mb, int me, int ms);
void ZRfftQbv22(float* data, const float* W, int rs, int vs, int mb, int me, int ms);

}  // extern "C"

namespace ovra {

// Each 4-float group holds two twiddles e^(+i theta) for the two lanes: {cos a, cos b, sin a, sin b}.
extern const float W1[24];  // theta = 2 pi k / 24, k = 0 ... 11
extern const float W2[12];  // theta = 2 pi k / 12, k = 0 ... 5
extern const float W4[56];  // 7 groups (0, 2 pi j / 24), then 7 groups (2 pi 2j / 24, 2 pi 3j / 24)

// Full transforms.
void Fft2dApply24(const float* in, float* out, float* ignored);
void Ifft2dApply24(const float* in, float* out, float* ignored);
void Fft2dApply16(const float* in, float* out);
void Ifft2dApply16(const float* in, float* out);

// 24-point row pass (24 = 3 x 8): all rows, one row, its radix-3 stage, its radix-8 twiddle stages.
void Fft2dCld1Apply(const float* in, float* out, float* ignored);
void Ifft2dCld1Apply(const float* in, float* ignored, float* out);
void Fft2dCld1ApplyDit(const float* in, float* out, float* ignored);
void Ifft2dCld1ApplyDit(const float* in, float* ignored, float* out);
void Fft2dCld1CldApply(const float* in, float* out);
void Ifft2dCld1CldApply(const float* in, float* out);
void Fft2dCld1CldwApplyExtraIter(float* row, float* ignored);
void Ifft2dCld1CldwApplyExtraIter(float* ignored, float* row);

// 24-point column pass (24 = 2 x 2 x 6), in place: all columns, one column, and its stages.
void Fft2dCld2Apply(float* grid, float* out, float* ignored);
void Ifft2dCld2Apply(float* grid, float* ignored, float* out);
void Fft2dCld2ApplyDit(float* col, float* out, float* ignored);
void Ifft2dCld2ApplyDit(float* col, float* ignored, float* out);
void Fft2dCld2CldApplyDif(float* col, float* out);
void Ifft2dCld2CldApplyDif(float* col, float* out);
void Fft2dCld2CldCldwApply(float* col);
void Ifft2dCld2CldCldwApply(float* col);
void Fft2dCld2CldCldApply(float* col, float* out);
void Ifft2dCld2CldCldApply(float* col, float* out);
void Fft2dCld2CldCldCldapply(float* col, float* out);
void Ifft2dCld2CldCldCldapply(float* col, float* out);
void Fft2dCld2CldwApply(float* col, float* ignored);
void Ifft2dCld2CldwApply(float* ignored, float* col);

// 16-point passes: rows (from in into out) and columns (in place on out after a copy when in != out).
void Fft2dCld1Apply16(const float* in, float* out);
void Ifft2dCld1Apply16(const float* in, float* out);
void Fft2dCld2Apply16(const float* in, float* out);
void Ifft2dCld2Apply16(const float* in, float* out);

}  // namespace ovra

#endif
