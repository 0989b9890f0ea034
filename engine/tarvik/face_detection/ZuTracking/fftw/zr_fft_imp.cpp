#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_imp.h"

#include <cmath>
#include <complex>

#include "engine/tarvik/common/kernel_paths_internal.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_kernels_internal.h"

namespace ovra {

// Twiddles as six-decimal constants; groups {cos a, cos b, sin a, sin b} for the two vector lanes.
alignas(16) const float W1[24] = {
    1.0f,  0.965926f,  0.0f,      0.258819f, 0.866025f,  0.707107f,  0.5f, 0.707107f,
    0.5f,  0.258819f,  0.866025f, 0.965926f, 0.0f,       -0.258819f, 1.0f, 0.965926f,
    -0.5f, -0.707107f, 0.866025f, 0.707107f, -0.866025f, -0.965926f, 0.5f, 0.258819f,
};
alignas(16) const float W2[12] = {
    1.0f, 0.866025f, 0.0f, 0.5f, 0.5f, 0.0f, 0.866025f, 1.0f, -0.5f, -0.866025f, 0.866025f, 0.5f,
};
alignas(16) const float W4[56] = {
    1.0f,  0.965926f, 0.0f,       0.258819f, 1.0f,       0.866025f,  0.0f, 0.5f,       1.0f,      0.707107f,
    0.0f,  0.707107f, 1.0f,       0.5f,      0.0f,       0.866025f,  1.0f, 0.258819f,  0.0f,      0.965926f,
    1.0f,  0.0f,      0.0f,       1.0f,      1.0f,       -0.258819f, 0.0f, 0.965926f,  0.866025f, 0.707107f,
    0.5f,  0.707107f, 0.5f,       0.0f,      0.866025f,  1.0f,       0.0f, -0.707107f, 1.0f,      0.707107f,
    -0.5f, -1.0f,     0.866025f,  0.0f,      -0.866025f, -0.707107f, 0.5f, -0.707107f, -1.0f,     0.0f,
    0.0f,  -1.0f,     -0.866025f, 0.707107f, -0.5f,      -0.707107f,
};
namespace {

using Cf = std::complex<float>;

// Roots e^(-+2 pi i j / R) of the reference DFTs, built once without allocation.
template <int R, bool F>
struct Roots {
    Cf w[R];
    Roots() {
        for (int j = 0; j < R; ++j) {
            const double a = 2.0 * 3.14159265358979323846 * j / R;
            w[j] = Cf(static_cast<float>(std::cos(a)), static_cast<float>(F ? -std::sin(a) : std::sin(a)));
        }
    }
};

template <int R, bool F>
void DirectDft(const Cf* x, Cf* y) {
    static const Roots<R, F> roots;
    for (int j = 0; j < R; ++j) {
        Cf acc(0.0f, 0.0f);
        for (int k = 0; k < R; ++k) {
            acc += x[k] * roots.w[(j * k) % R];
        }
        y[j] = acc;
    }
}

inline Cf Load(const float* p) { return Cf(p[0], p[1]); }
inline void Store(float* p, Cf v) {
    p[0] = v.real();
    p[1] = v.imag();
}

// Table twiddle of lane l in the group at w; forward applies the conjugate.
template <bool F>
inline Cf TableTwiddle(const float* w, int lane) {
    return Cf(w[lane], F ? -w[2 + lane] : w[2 + lane]);
}

template <int R, bool F>
void RefNoTwiddle(const float* in, float* out, int is, int os, int v, int ivs, int ovs) {
    Cf x[R];
    Cf y[R];
    for (int t = 0; t < v; ++t) {
        for (int k = 0; k < R; ++k) {
            x[k] = Load(in + t * ivs + k * is);
        }
        DirectDft<R, F>(x, y);
        for (int k = 0; k < R; ++k) {
            Store(out + t * ovs + k * os, y[k]);
        }
    }
}

// Both lanes of a pair are read before either is written, and lane b is stored before lane a, so
// a pair whose lanes share an address (ms 0) keeps lane a's result.
template <int R, bool F>
void RefTwiddle(float* data, const float* W, int rs, int mb, int me, int ms) {
    for (int m0 = mb; m0 < me; m0 += 2) {
        const int pair = (m0 - mb) / 2;
        const int lanes = (m0 + 1 < me) ? 2 : 1;
        Cf y[2][R];
        for (int l = 0; l < lanes; ++l) {
            const float* p = data + (m0 + l) * ms;
            Cf x[R];
            x[0] = Load(p);
            for (int k = 1; k < R; ++k) {
                x[k] = Load(p + k * rs) * TableTwiddle<F>(W + (pair * (R - 1) + k - 1) * 4, l);
            }
            DirectDft<R, F>(x, y[l]);
        }
        for (int l = lanes - 1; l >= 0; --l) {
            float* p = data + (m0 + l) * ms;
            for (int k = 0; k < R; ++k) {
                Store(p + k * rs, y[l][k]);
            }
        }
    }
}

template <bool F>
void RefQ(float* data, const float* W, int rs, int vs, int mb, int me, int ms) {
    for (int m0 = mb; m0 < me; m0 += 2) {
        const int pair = (m0 - mb) / 2;
        const int lanes = (m0 + 1 < me) ? 2 : 1;
        Cf y[2][4];
        for (int l = 0; l < lanes; ++l) {
            const float* p = data + (m0 + l) * ms;
            const Cf w = TableTwiddle<F>(W + pair * 4, l);
            const Cf x00 = Load(p), x01 = Load(p + vs), x10 = Load(p + rs), x11 = Load(p + rs + vs);
            y[l][0] = x00 + x10;
            y[l][1] = w * (x00 - x10);
            y[l][2] = x01 + x11;
            y[l][3] = w * (x01 - x11);
        }
        for (int l = lanes - 1; l >= 0; --l) {
            float* p = data + (m0 + l) * ms;
            Store(p, y[l][0]);
            Store(p + vs, y[l][1]);
            Store(p + rs, y[l][2]);
            Store(p + rs + vs, y[l][3]);
        }
    }
}

const ZRfftKernels kRefForward = {RefNoTwiddle<3, true>,
                                  RefNoTwiddle<6, true>,
                                  RefNoTwiddle<16, true>,
                                  RefTwiddle<2, true>,
                                  RefTwiddle<8, true>,
                                  RefQ<true>,
                                  nullptr,
                                  nullptr};
const ZRfftKernels kRefBackward = {RefNoTwiddle<3, false>,
                                   RefNoTwiddle<6, false>,
                                   RefNoTwiddle<16, false>,
                                   RefTwiddle<2, false>,
                                   RefTwiddle<8, false>,
                                   RefQ<false>,
                                   nullptr,
                                   nullptr};

// Row pass of one 24-point row: eight 3-point DFTs over (k, k + 8, k + 16) written as consecutive
// triples, then the 8-point DFTs across the triples with twiddles e^(-2 pi i m j / 24).
void Row24(const ZRfftKernels& k, const float* in, float* out) {
    k.n3(in, out, 16, 2, 8, 2, 6);
    k.t8(out, W4, 6, 0, 2, 2);
    k.t8(out + 4, W4 + 28, 6, 2, 4, 0);
}

void Row24Radix3(const ZRfftKernels& k, const float* in, float* out) { k.n3(in, out, 16, 2, 8, 2, 6); }

void Row24Radix8(const ZRfftKernels& k, float* row) {
    k.t8(row, W4, 6, 0, 2, 2);
    k.t8(row + 4, W4 + 28, 6, 2, 4, 0);
}

void Rows24(const ZRfftKernels& k, const float* in, float* out) {
    if (k.rows24 != nullptr) {
        k.rows24(in, out);
        return;
    }
    for (int r = 0; r < 24; ++r) {
        Row24(k, in + r * 48, out + r * 48);
    }
}

// Column pass of one 24-point column (rows 48 floats apart), in place: q-type radix-2, two radix-6
// DFTs over each half, final radix-2 with twiddles e^(-2 pi i m / 24).
void ColQ(const ZRfftKernels& k, float* col) { k.q2(col, W2, 576, 48, 0, 6, 96); }
void ColRadix6First(const ZRfftKernels& k, float* col) { k.n6(col, col, 96, 96, 2, 48, 48); }
void ColRadix6Second(const ZRfftKernels& k, float* col) { k.n6(col + 576, col + 576, 96, 96, 2, 48, 48); }
void ColFinal(const ZRfftKernels& k, float* col) { k.t2(col, W1, 576, 0, 12, 48); }

void Col24(const ZRfftKernels& k, float* col) {
    ColQ(k, col);
    ColRadix6First(k, col);
    ColRadix6Second(k, col);
    ColFinal(k, col);
}

void Cols24(const ZRfftKernels& k, float* grid) {
    if (k.columns24 != nullptr) {
        k.columns24(grid);
        return;
    }
    for (int c = 0; c < 24; ++c) {
        Col24(k, grid + 2 * c);
    }
}

// The column steps work in place; a separate destination column receives the source first.
float* PrepareColumn(const float* col, float* out) {
    if (out != col) {
        for (int r = 0; r < 24; ++r) {
            out[r * 48] = col[r * 48];
            out[r * 48 + 1] = col[r * 48 + 1];
        }
    }
    return out;
}

void Rows16(const ZRfftKernels& k, const float* in, float* out) { k.n16(in, out, 2, 2, 16, 32, 32); }
void Cols16(const ZRfftKernels& k, const float* in, float* out) { k.n16(in, out, 32, 32, 16, 2, 2); }

const ZRfftKernels& Fwd() { return ZRfftActiveKernels(true); }
const ZRfftKernels& Bwd() { return ZRfftActiveKernels(false); }

}  // namespace

const ZRfftKernels& ZRfftReferenceKernels(bool forward) { return forward ? kRefForward : kRefBackward; }

const ZRfftKernels& ZRfftActiveKernels(bool forward) {
    return TKKernelPathEnabled(TK_KERNEL_NEON) ? ZRfftNeonKernels(forward) : ZRfftReferenceKernels(forward);
}

ZRSpectrumMulFn ZRSelectSpectrumMul() {
    return TKKernelPathEnabled(TK_KERNEL_NEON) ? &ZRSpectrumMul_NEON : &ZRSpectrumMul_C;
}

void Fft2dApply24(const float* in, float* out, float* /*ignored*/) {
    const ZRfftKernels& k = Fwd();
    Rows24(k, in, out);
    Cols24(k, out);
}

void Ifft2dApply24(const float* in, float* out, float* /*ignored*/) {
    const ZRfftKernels& k = Bwd();
    Rows24(k, in, out);
    Cols24(k, out);
}

void Fft2dApply16(const float* in, float* out) {
    const ZRfftKernels& k = Fwd();
    Rows16(k, in, out);
    Cols16(k, out, out);
}

void Ifft2dApply16(const float* in, float* out) {
    const ZRfftKernels& k = Bwd();
    Rows16(k, in, out);
    Cols16(k, out, out);
}

void Fft2dCld1Apply(const float* in, float* out, float* /*ignored*/) { Rows24(Fwd(), in, out); }
void Ifft2dCld1Apply(const float* in, float* /*ignored*/, float* out) { Rows24(Bwd(), in, out); }
void Fft2dCld1ApplyDit(const float* in, float* out, float* /*ignored*/) { Row24(Fwd(), in, out); }
void Ifft2dCld1ApplyDit(const float* in, float* /*ignored*/, float* out) { Row24(Bwd(), in, out); }
void Fft2dCld1CldApply(const float* in, float* out) { Row24Radix3(Fwd(), in, out); }
void Ifft2dCld1CldApply(const float* in, float* out) { Row24Radix3(Bwd(), in, out); }
void Fft2dCld1CldwApplyExtraIter(float* row, float* /*ignored*/) { Row24Radix8(Fwd(), row); }
void Ifft2dCld1CldwApplyExtraIter(float* /*ignored*/, float* row) { Row24Radix8(Bwd(), row); }

void Fft2dCld2Apply(float* grid, float* out, float* /*ignored*/) {
    for (int c = 0; c < 24; ++c) {
        PrepareColumn(grid + 2 * c, out + 2 * c);
    }
    Cols24(Fwd(), out);
}

void Ifft2dCld2Apply(float* grid, float* /*ignored*/, float* out) {
    for (int c = 0; c < 24; ++c) {
        PrepareColumn(grid + 2 * c, out + 2 * c);
    }
    Cols24(Bwd(), out);
}

void Fft2dCld2ApplyDit(float* col, float* out, float* /*ignored*/) { Col24(Fwd(), PrepareColumn(col, out)); }
void Ifft2dCld2ApplyDit(float* col, float* /*ignored*/, float* out) { Col24(Bwd(), PrepareColumn(col, out)); }

void Fft2dCld2CldApplyDif(float* col, float* out) {
    float* c = PrepareColumn(col, out);
    ColQ(Fwd(), c);
    ColRadix6First(Fwd(), c);
    ColRadix6Second(Fwd(), c);
}

void Ifft2dCld2CldApplyDif(float* col, float* out) {
    float* c = PrepareColumn(col, out);
    ColQ(Bwd(), c);
    ColRadix6First(Bwd(), c);
    ColRadix6Second(Bwd(), c);
}

void Fft2dCld2CldCldwApply(float* col) { ColQ(Fwd(), col); }
void Ifft2dCld2CldCldwApply(float* col) { ColQ(Bwd(), col); }

void Fft2dCld2CldCldApply(float* col, float* out) {
    float* c = PrepareColumn(col, out);
    ColRadix6First(Fwd(), c);
    ColRadix6Second(Fwd(), c);
}

void Ifft2dCld2CldCldApply(float* col, float* out) {
    float* c = PrepareColumn(col, out);
    ColRadix6First(Bwd(), c);
    ColRadix6Second(Bwd(), c);
}

void Fft2dCld2CldCldCldapply(float* col, float* out) { ColRadix6First(Fwd(), PrepareColumn(col, out)); }
void Ifft2dCld2CldCldCldapply(float* col, float* out) { ColRadix6First(Bwd(), PrepareColumn(col, out)); }
void Fft2dCld2CldwApply(float* col, float* /*ignored*/) { ColFinal(Fwd(), col); }
void Ifft2dCld2CldwApply(float* /*ignored*/, float* col) { ColFinal(Bwd(), col); }

void Fft2dCld1Apply16(const float* in, float* out) { Rows16(Fwd(), in, out); }
void Ifft2dCld1Apply16(const float* in, float* out) { Rows16(Bwd(), in, out); }
void Fft2dCld2Apply16(const float* in, float* out) { Cols16(Fwd(), in, out); }
void Ifft2dCld2Apply16(const float* in, float* out) { Cols16(Bwd(), in, out); }

}  // namespace ovra

// Public kernels: check their buffers, then run the enabled path.
#define ZR_FFT_NO_TWIDDLE(name, forward, member, message)                                        \
    extern "C" void name(const float* in, float* out, int is, int os, int v, int ivs, int ovs) { \
        if (in == nullptr || out == nullptr) {                                                   \
            TK_LOGE(message);                                                                    \
            return;                                                                              \
        }                                                                                        \
        ovra::ZRfftActiveKernels(forward).member(in, out, is, os, v, ivs, ovs);                  \
    }

#define ZR_FFT_TWIDDLE(name, forward, member)                                           \
    extern "C" void name(float* data, const float* W, int rs, int mb, int me, int ms) { \
        if (data == nullptr || W == nullptr) {                                          \
            TK_LOGE(#name " error for input parameter is nullptr.");                    \
            return;                                                                     \
        }                                                                               \
        ovra::ZRfftActiveKernels(forward).member(data, W, rs, mb, me, ms);              \
    }

#define ZR_FFT_Q(name, forward)                                                                 \
    extern "C" void name(float* data, const float* W, int rs, int vs, int mb, int me, int ms) { \
        if (data == nullptr || W == nullptr) {                                                  \
            TK_LOGE(#name " error for input parameter is nullptr.");                            \
            return;                                                                             \
        }                                                                                       \
        ovra::ZRfftActiveKernels(forward).q2(data, W, rs, vs, mb, me, ms);                      \
    }

ZR_FFT_NO_TWIDDLE(ZRfftNfv33, true, n3, "ZRfftNfv33 error for input parameter is nullptr.")
ZR_FFT_NO_TWIDDLE(ZRfftNbv33, false, n3, "ZRfftNbv33 error for input parameter error.")
ZR_FFT_NO_TWIDDLE(ZRfftNfv66, true, n6, "ZRfftNfv66 error for input parameter is nullptr.")
ZR_FFT_NO_TWIDDLE(ZRfftNbv66, false, n6, "ZRfftNbv66 error for input parameter error.")
ZR_FFT_NO_TWIDDLE(ZRfftNfv166, true, n16, "ZRfftNfv166 error for input parameter is nullptr.")
ZR_FFT_NO_TWIDDLE(ZRfftNbv166, false, n16, "ZRfftNbv166 error for input parameter error.")
ZR_FFT_TWIDDLE(ZRfftTfuv22, true, t2)
ZR_FFT_TWIDDLE(ZRfftTbuv22, false, t2)
ZR_FFT_TWIDDLE(ZRfftTfuv88, true, t8)
ZR_FFT_TWIDDLE(ZRfftTbuv88, false, t8)
ZR_FFT_Q(ZRfftQfv22, true)
ZR_FFT_Q(ZRfftQbv22, false)
