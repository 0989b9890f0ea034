// NEON twins of the FFT kernels: a vector holds two complex numbers {re a, im a, re b, im b}, lane a
// and lane b being two transforms (or two twiddle positions) at once.
#include "engine/tarvik/common/neon_compat_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_kernels_internal.h"

namespace ovra {

namespace {

constexpr float kSin60 = 0.8660254f;      // sqrt(3) / 2
constexpr float kSqrtHalf = 0.70710677f;  // sqrt(2) / 2
constexpr float kCos22 = 0.9238795f;      // cos(pi / 8)
constexpr float kTan22 = 0.41421357f;     // tan(pi / 8)
constexpr float kSin22 = kCos22 * kTan22;

// Multiplies by -i (forward) or +i (backward): swap real and imaginary parts, negate one of them.
template <bool F>
inline float32x4_t J(float32x4_t v) {
    static const uint32_t kMaskF[4] = {0u, 0x80000000u, 0u, 0x80000000u};
    static const uint32_t kMaskB[4] = {0x80000000u, 0u, 0x80000000u, 0u};
    const uint32x4_t mask = vld1q_u32(F ? kMaskF : kMaskB);
    return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(vrev64q_f32(v)), mask));
}

// v * e^(-i theta) forward, v * e^(+i theta) backward, with c = cos theta, s = sin theta.
template <bool F>
inline float32x4_t Rot(float32x4_t v, float c, float s) {
    return vmlaq_n_f32(vmulq_n_f32(v, c), J<F>(v), s);
}

// Lane twiddles from a table group {cos a, cos b, sin a, sin b}, conjugated forward.
template <bool F>
inline float32x4_t TableRot(float32x4_t v, const float* w) {
    const float32x2_t c = vld1_f32(w);
    const float32x2_t s = vld1_f32(w + 2);
    const float32x4_t cc = vcombine_f32(vdup_lane_f32(c, 0), vdup_lane_f32(c, 1));
    const float32x4_t ss = vcombine_f32(vdup_lane_f32(s, 0), vdup_lane_f32(s, 1));
    return vmlaq_f32(vmulq_f32(v, cc), J<F>(v), ss);
}

inline float32x4_t LoadPair(const float* a, const float* b) { return vcombine_f32(vld1_f32(a), vld1_f32(b)); }

// Lane b first, so that lanes sharing an address keep lane a.
inline void StorePair(float* a, float* b, float32x4_t v) {
    vst1_f32(b, vget_high_f32(v));
    vst1_f32(a, vget_low_f32(v));
}

template <bool F>
inline void Dft2(float32x4_t* x) {
    const float32x4_t a = x[0];
    x[0] = vaddq_f32(a, x[1]);
    x[1] = vsubq_f32(a, x[1]);
}

template <bool F>
inline void Dft3(float32x4_t x0, float32x4_t x1, float32x4_t x2, float32x4_t* y0, float32x4_t* y1, float32x4_t* y2) {
    const float32x4_t t1 = vaddq_f32(x1, x2);
    const float32x4_t t2 = vmlsq_n_f32(x0, t1, 0.5f);
    const float32x4_t t3 = J<F>(vmulq_n_f32(vsubq_f32(x1, x2), kSin60));
    *y0 = vaddq_f32(x0, t1);
    *y1 = vaddq_f32(t2, t3);
    *y2 = vsubq_f32(t2, t3);
}

template <bool F>
inline void Dft3(float32x4_t* x) {
    Dft3<F>(x[0], x[1], x[2], &x[0], &x[1], &x[2]);
}

template <bool F>
inline void Dft4(float32x4_t x0, float32x4_t x1, float32x4_t x2, float32x4_t x3, float32x4_t* y) {
    const float32x4_t a = vaddq_f32(x0, x2);
    const float32x4_t b = vsubq_f32(x0, x2);
    const float32x4_t c = vaddq_f32(x1, x3);
    const float32x4_t d = J<F>(vsubq_f32(x1, x3));
    y[0] = vaddq_f32(a, c);
    y[1] = vaddq_f32(b, d);
    y[2] = vsubq_f32(a, c);
    y[3] = vsubq_f32(b, d);
}

template <bool F>
inline void Dft6(float32x4_t* x) {
    float32x4_t e0, e1, e2, o0, o1, o2;
    Dft3<F>(x[0], x[2], x[4], &e0, &e1, &e2);
    Dft3<F>(x[1], x[3], x[5], &o0, &o1, &o2);
    o1 = Rot<F>(o1, 0.5f, kSin60);
    o2 = Rot<F>(o2, -0.5f, kSin60);
    x[0] = vaddq_f32(e0, o0);
    x[3] = vsubq_f32(e0, o0);
    x[1] = vaddq_f32(e1, o1);
    x[4] = vsubq_f32(e1, o1);
    x[2] = vaddq_f32(e2, o2);
    x[5] = vsubq_f32(e2, o2);
}

template <bool F>
inline void Dft8(float32x4_t* x) {
    float32x4_t e[4], o[4];
    Dft4<F>(x[0], x[2], x[4], x[6], e);
    Dft4<F>(x[1], x[3], x[5], x[7], o);
    o[1] = Rot<F>(o[1], kSqrtHalf, kSqrtHalf);
    o[2] = J<F>(o[2]);
    o[3] = Rot<F>(o[3], -kSqrtHalf, kSqrtHalf);
    for (int k = 0; k < 4; ++k) {
        x[k] = vaddq_f32(e[k], o[k]);
        x[k + 4] = vsubq_f32(e[k], o[k]);
    }
}

// 16 = 4 x 4: DFTs over x[b + 4j], twiddles w16^(b k1), DFTs across b into k1 + 4 k2.
template <bool F>
inline void Dft16(float32x4_t* x) {
    float32x4_t y[4][4];
    for (int b = 0; b < 4; ++b) {
        Dft4<F>(x[b], x[b + 4], x[b + 8], x[b + 12], y[b]);
    }
    y[1][1] = Rot<F>(y[1][1], kCos22, kSin22);
    y[1][2] = Rot<F>(y[1][2], kSqrtHalf, kSqrtHalf);
    y[1][3] = Rot<F>(y[1][3], kSin22, kCos22);
    y[2][1] = Rot<F>(y[2][1], kSqrtHalf, kSqrtHalf);
    y[2][2] = J<F>(y[2][2]);
    y[2][3] = Rot<F>(y[2][3], -kSqrtHalf, kSqrtHalf);
    y[3][1] = Rot<F>(y[3][1], kSin22, kCos22);
    y[3][2] = Rot<F>(y[3][2], -kSqrtHalf, kSqrtHalf);
    y[3][3] = Rot<F>(y[3][3], -kCos22, -kSin22);
    for (int k1 = 0; k1 < 4; ++k1) {
        float32x4_t z[4];
        Dft4<F>(y[0][k1], y[1][k1], y[2][k1], y[3][k1], z);
        for (int k2 = 0; k2 < 4; ++k2) {
            x[k1 + 4 * k2] = z[k2];
        }
    }
}

template <int R, bool F>
inline void Dft(float32x4_t* x) {
    if constexpr (R == 2) {
        Dft2<F>(x);
    } else if constexpr (R == 3) {
        Dft3<F>(x);
    } else if constexpr (R == 6) {
        Dft6<F>(x);
    } else if constexpr (R == 8) {
        Dft8<F>(x);
    } else {
        Dft16<F>(x);
    }
}

// Two transforms per vector step; an odd last transform runs in lane a alone.
template <int R, bool F>
void NeonNoTwiddle(const float* in, float* out, int is, int os, int v, int ivs, int ovs) {
    float32x4_t x[R];
    int t = 0;
    for (; t + 1 < v; t += 2) {
        const float* pa = in + t * ivs;
        for (int k = 0; k < R; ++k) {
            x[k] = LoadPair(pa + k * is, pa + ivs + k * is);
        }
        Dft<R, F>(x);
        float* qa = out + t * ovs;
        for (int k = 0; k < R; ++k) {
            StorePair(qa + k * os, qa + ovs + k * os, x[k]);
        }
    }
    if (t < v) {
        const float* pa = in + t * ivs;
        for (int k = 0; k < R; ++k) {
            x[k] = LoadPair(pa + k * is, pa + k * is);
        }
        Dft<R, F>(x);
        float* qa = out + t * ovs;
        for (int k = 0; k < R; ++k) {
            vst1_f32(qa + k * os, vget_low_f32(x[k]));
        }
    }
}

template <int R, bool F>
void NeonTwiddle(float* data, const float* W, int rs, int mb, int me, int ms) {
    float32x4_t x[R];
    for (int m0 = mb; m0 < me; m0 += 2) {
        const bool both = m0 + 1 < me;
        float* pa = data + m0 * ms;
        float* pb = both ? pa + ms : pa;
        const float* w = W + ((m0 - mb) / 2) * (R - 1) * 4;
        x[0] = LoadPair(pa, pb);
        for (int k = 1; k < R; ++k) {
            x[k] = TableRot<F>(LoadPair(pa + k * rs, pb + k * rs), w + (k - 1) * 4);
        }
        Dft<R, F>(x);
        for (int k = 0; k < R; ++k) {
            if (both) {
                StorePair(pa + k * rs, pb + k * rs, x[k]);
            } else {
                vst1_f32(pa + k * rs, vget_low_f32(x[k]));
            }
        }
    }
}

template <bool F>
void NeonQ(float* data, const float* W, int rs, int vs, int mb, int me, int ms) {
    for (int m0 = mb; m0 < me; m0 += 2) {
        const bool both = m0 + 1 < me;
        float* pa = data + m0 * ms;
        float* pb = both ? pa + ms : pa;
        const float* w = W + ((m0 - mb) / 2) * 4;
        const float32x4_t x00 = LoadPair(pa, pb);
        const float32x4_t x01 = LoadPair(pa + vs, pb + vs);
        const float32x4_t x10 = LoadPair(pa + rs, pb + rs);
        const float32x4_t x11 = LoadPair(pa + rs + vs, pb + rs + vs);
        const float32x4_t y[4] = {vaddq_f32(x00, x10), TableRot<F>(vsubq_f32(x00, x10), w), vaddq_f32(x01, x11),
                                  TableRot<F>(vsubq_f32(x01, x11), w)};
        const int offsets[4] = {0, vs, rs, rs + vs};
        for (int k = 0; k < 4; ++k) {
            if (both) {
                StorePair(pa + offsets[k], pb + offsets[k], y[k]);
            } else {
                vst1_f32(pa + offsets[k], vget_low_f32(y[k]));
            }
        }
    }
}

const ZRfftKernels kNeonForward = {NeonNoTwiddle<3, true>, NeonNoTwiddle<6, true>, NeonNoTwiddle<16, true>,
                                   NeonTwiddle<2, true>,   NeonTwiddle<8, true>,   NeonQ<true>};
const ZRfftKernels kNeonBackward = {NeonNoTwiddle<3, false>, NeonNoTwiddle<6, false>, NeonNoTwiddle<16, false>,
                                    NeonTwiddle<2, false>,   NeonTwiddle<8, false>,   NeonQ<false>};

}  // namespace

const ZRfftKernels& ZRfftNeonKernels(bool forward) { return forward ? kNeonForward : kNeonBackward; }

}  // namespace ovra
