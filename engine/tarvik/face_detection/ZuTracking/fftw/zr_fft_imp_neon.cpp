// NEON twins of the FFT kernels: a vector holds two complex numbers {re a, im a, re b, im b}, lane a
// and lane b being two transforms (or two twiddle positions) at once.
#include <cstdint>
#include <cstring>

#include "engine/tarvik/common/neon_compat_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_imp.h"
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
    const float32x4_t t = vld1q_f32(w);
    const float32x4_t cc = vzip1q_f32(t, t);  // {cos a, cos a, cos b, cos b}
    const float32x4_t ss = vzip2q_f32(t, t);  // {sin a, sin a, sin b, sin b}
    return vmlaq_f32(vmulq_f32(v, cc), J<F>(v), ss);
}

// One complex number is one 64-bit lane: the pair is built and split with 128-bit operations only,
// the 8-byte accesses going through memcpy so that float storage is never read through another type.
inline float32x4_t LoadPair(const float* a, const float* b) {
    uint64_t la;
    uint64_t lb;
    std::memcpy(&la, a, sizeof(la));
    std::memcpy(&lb, b, sizeof(lb));
    return vreinterpretq_f32_u64(vsetq_lane_u64(lb, vdupq_n_u64(la), 1));
}

inline float32x4_t LoadDup(const float* a) {
    uint64_t la;
    std::memcpy(&la, a, sizeof(la));
    return vreinterpretq_f32_u64(vdupq_n_u64(la));
}

// Pair loads and stores of the kernels: Mode 0 lanes anywhere, 1 lanes adjacent (one 128-bit
// access), 2 both lanes at one address.
template <int Mode>
inline float32x4_t Load2(const float* a, const float* b) {
    if constexpr (Mode == 1) {
        return vld1q_f32(a);
    } else if constexpr (Mode == 2) {
        return LoadDup(a);
    } else {
        return LoadPair(a, b);
    }
}

inline void StoreLaneA(float* a, float32x4_t v) {
    const uint64_t la = vgetq_lane_u64(vreinterpretq_u64_f32(v), 0);
    std::memcpy(a, &la, sizeof(la));
}

// Lane b first, so that lanes sharing an address keep lane a.
inline void StorePair(float* a, float* b, float32x4_t v) {
    const uint64_t lb = vgetq_lane_u64(vreinterpretq_u64_f32(v), 1);
    std::memcpy(b, &lb, sizeof(lb));
    StoreLaneA(a, v);
}

template <int Mode>
inline void Store2(float* a, float* b, float32x4_t v) {
    if constexpr (Mode == 1) {
        vst1q_f32(a, v);
    } else if constexpr (Mode == 2) {
        StoreLaneA(a, v);
    } else {
        StorePair(a, b, v);
    }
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
template <int R, bool F, int InMode, int OutMode>
void NeonNoTwiddleImpl(const float* in, float* out, int is, int os, int v, int ivs, int ovs) {
    float32x4_t x[R];
    int t = 0;
    for (; t + 1 < v; t += 2) {
        const float* pa = in + t * ivs;
        for (int k = 0; k < R; ++k) {
            x[k] = Load2<InMode>(pa + k * is, pa + ivs + k * is);
        }
        Dft<R, F>(x);
        float* qa = out + t * ovs;
        for (int k = 0; k < R; ++k) {
            Store2<OutMode>(qa + k * os, qa + ovs + k * os, x[k]);
        }
    }
    if (t < v) {
        const float* pa = in + t * ivs;
        for (int k = 0; k < R; ++k) {
            x[k] = Load2<2>(pa + k * is, pa + k * is);
        }
        Dft<R, F>(x);
        float* qa = out + t * ovs;
        for (int k = 0; k < R; ++k) {
            StoreLaneA(qa + k * os, x[k]);
        }
    }
}

template <int R, bool F>
void NeonNoTwiddle(const float* in, float* out, int is, int os, int v, int ivs, int ovs) {
    if (ivs == 2 && ovs == 2) {
        NeonNoTwiddleImpl<R, F, 1, 1>(in, out, is, os, v, ivs, ovs);
    } else if (ivs == 2) {
        NeonNoTwiddleImpl<R, F, 1, 0>(in, out, is, os, v, ivs, ovs);
    } else if (ovs == 2) {
        NeonNoTwiddleImpl<R, F, 0, 1>(in, out, is, os, v, ivs, ovs);
    } else {
        NeonNoTwiddleImpl<R, F, 0, 0>(in, out, is, os, v, ivs, ovs);
    }
}

template <int R, bool F, int Mode>
void NeonTwiddleImpl(float* data, const float* W, int rs, int mb, int me, int ms) {
    float32x4_t x[R];
    for (int m0 = mb; m0 < me; m0 += 2) {
        const bool both = m0 + 1 < me;
        float* pa = data + m0 * ms;
        float* pb = pa + ms;
        const float* w = W + ((m0 - mb) / 2) * (R - 1) * 4;
        if (!both) {
            pb = pa;
        }
        x[0] = both ? Load2<Mode>(pa, pb) : Load2<2>(pa, pa);
        for (int k = 1; k < R; ++k) {
            const float32x4_t e = both ? Load2<Mode>(pa + k * rs, pb + k * rs) : Load2<2>(pa + k * rs, pa + k * rs);
            x[k] = TableRot<F>(e, w + (k - 1) * 4);
        }
        Dft<R, F>(x);
        for (int k = 0; k < R; ++k) {
            if (both) {
                Store2<Mode>(pa + k * rs, pb + k * rs, x[k]);
            } else {
                StoreLaneA(pa + k * rs, x[k]);
            }
        }
    }
}

// Lanes sharing an address (ms 0) keep lane a's result.
template <int R, bool F>
void NeonTwiddle(float* data, const float* W, int rs, int mb, int me, int ms) {
    if (ms == 2) {
        NeonTwiddleImpl<R, F, 1>(data, W, rs, mb, me, ms);
    } else if (ms == 0) {
        NeonTwiddleImpl<R, F, 2>(data, W, rs, mb, me, ms);
    } else {
        NeonTwiddleImpl<R, F, 0>(data, W, rs, mb, me, ms);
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
                StoreLaneA(pa + offsets[k], y[k]);
            }
        }
    }
}

// Column pass of the 24 x 24 grid with two adjacent columns per vector (full 128-bit accesses): the
// same q-type radix-2, two radix-6 and final radix-2 stages as the column kernels, with each lane
// pair sharing its row's twiddle from the same tables.
template <bool F>
void NeonColumns24(float* grid) {
    for (int c = 0; c < 24; c += 2) {
        float* base = grid + 2 * c;
        float32x4_t v[24];
        for (int r = 0; r < 24; ++r) {
            v[r] = vld1q_f32(base + 48 * r);
        }
        for (int m = 0; m < 6; ++m) {
            const float cw = W2[4 * (m / 2) + (m & 1)];
            const float sw = W2[4 * (m / 2) + 2 + (m & 1)];
            const float32x4_t a = v[2 * m], b = v[2 * m + 1], x = v[2 * m + 12], y = v[2 * m + 13];
            v[2 * m] = vaddq_f32(a, x);
            v[2 * m + 1] = Rot<F>(vsubq_f32(a, x), cw, sw);
            v[2 * m + 12] = vaddq_f32(b, y);
            v[2 * m + 13] = Rot<F>(vsubq_f32(b, y), cw, sw);
        }
        static const int kStarts[4] = {0, 1, 12, 13};
        for (int start : kStarts) {
            float32x4_t x[6];
            for (int k = 0; k < 6; ++k) {
                x[k] = v[start + 2 * k];
            }
            Dft6<F>(x);
            for (int k = 0; k < 6; ++k) {
                v[start + 2 * k] = x[k];
            }
        }
        for (int m = 0; m < 12; ++m) {
            const float cw = W1[4 * (m / 2) + (m & 1)];
            const float sw = W1[4 * (m / 2) + 2 + (m & 1)];
            const float32x4_t a = v[m];
            const float32x4_t b = Rot<F>(v[m + 12], cw, sw);
            v[m] = vaddq_f32(a, b);
            v[m + 12] = vsubq_f32(a, b);
        }
        for (int r = 0; r < 24; ++r) {
            vst1q_f32(base + 48 * r, v[r]);
        }
    }
}

// Row pass of the 24 x 24 grid with two rows per vector: per row the eight 3-point DFTs over
// (t, t + 8, t + 16), the twiddles e^(-2 pi i t k / 24) from W4, and the 8-point DFTs across t,
// kept in registers. Source and destination must be different grids.
template <bool F>
void NeonRows24(const float* in, float* out) {
    for (int r = 0; r < 24; r += 2) {
        const float* a = in + 48 * r;
        float32x4_t y[3][8];
        for (int t = 0; t < 8; ++t) {
            Dft3<F>(LoadPair(a + 2 * t, a + 48 + 2 * t), LoadPair(a + 2 * (t + 8), a + 48 + 2 * (t + 8)),
                    LoadPair(a + 2 * (t + 16), a + 48 + 2 * (t + 16)), &y[0][t], &y[1][t], &y[2][t]);
        }
        for (int t = 1; t < 8; ++t) {
            const float* g1 = W4 + 4 * (t - 1);       // lane b: theta = 2 pi t / 24
            const float* g2 = W4 + 28 + 4 * (t - 1);  // lane a: theta = 2 pi 2t / 24
            y[1][t] = Rot<F>(y[1][t], g1[1], g1[3]);
            y[2][t] = Rot<F>(y[2][t], g2[0], g2[2]);
        }
        float* o = out + 48 * r;
        for (int k = 0; k < 3; ++k) {
            Dft8<F>(y[k]);
            for (int m = 0; m < 8; ++m) {
                StorePair(o + 2 * (k + 3 * m), o + 48 + 2 * (k + 3 * m), y[k][m]);
            }
        }
    }
}

const ZRfftKernels kNeonForward = {NeonNoTwiddle<3, true>, NeonNoTwiddle<6, true>, NeonNoTwiddle<16, true>,
                                   NeonTwiddle<2, true>,   NeonTwiddle<8, true>,   NeonQ<true>,
                                   NeonColumns24<true>,    NeonRows24<true>};
const ZRfftKernels kNeonBackward = {NeonNoTwiddle<3, false>, NeonNoTwiddle<6, false>, NeonNoTwiddle<16, false>,
                                    NeonTwiddle<2, false>,   NeonTwiddle<8, false>,   NeonQ<false>,
                                    NeonColumns24<false>,    NeonRows24<false>};

}  // namespace

const ZRfftKernels& ZRfftNeonKernels(bool forward) { return forward ? kNeonForward : kNeonBackward; }

void ZRSpectrumMul_NEON(const float* a, const float* b, float* out, int32_t count, bool conj) {
    // Two complex numbers a vector, kept interleaved (a big core pays more for the de-interleaving
    // loads and stores): a * re(b) + swap(a) * im(b) * sign, the sign giving a * b or a * conj(b).
    static const float kSignPlain[4] = {-1.0f, 1.0f, -1.0f, 1.0f};
    static const float kSignConj[4] = {1.0f, -1.0f, 1.0f, -1.0f};
    const float32x4_t sign = vld1q_f32(conj ? kSignConj : kSignPlain);
    const int32_t whole = count & ~3;
    int32_t i = 0;
    for (; i < whole; i += 4) {
        const float32x4_t a0 = vld1q_f32(a + 2 * i);
        const float32x4_t a1 = vld1q_f32(a + 2 * i + 4);
        const float32x4_t b0 = vld1q_f32(b + 2 * i);
        const float32x4_t b1 = vld1q_f32(b + 2 * i + 4);
        const float32x4_t r0 = vaddq_f32(vmulq_f32(a0, vtrn1q_f32(b0, b0)),
                                         vmulq_f32(vrev64q_f32(a0), vmulq_f32(vtrn2q_f32(b0, b0), sign)));
        const float32x4_t r1 = vaddq_f32(vmulq_f32(a1, vtrn1q_f32(b1, b1)),
                                         vmulq_f32(vrev64q_f32(a1), vmulq_f32(vtrn2q_f32(b1, b1), sign)));
        vst1q_f32(out + 2 * i, r0);
        vst1q_f32(out + 2 * i + 4, r1);
    }
    ZRSpectrumMul_C(a + 2 * i, b + 2 * i, out + 2 * i, count - i, conj);
}

}  // namespace ovra
