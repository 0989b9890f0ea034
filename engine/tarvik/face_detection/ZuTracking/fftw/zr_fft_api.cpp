#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_api.h"

#include <cmath>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_imp.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_kernels_internal.h"

void ovra::ZRSpectrumMul_C(const float* a, const float* b, float* out, int32_t count, bool conj) {
    for (int32_t i = 0; i < count; ++i) {
        const float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        if (conj) {
            out[2 * i] = ar * br + ai * bi;
            out[2 * i + 1] = ai * br - ar * bi;
        } else {
            out[2 * i] = ar * br - ai * bi;
            out[2 * i + 1] = ar * bi + ai * br;
        }
    }
}

extern "C" int32_t FftApply2d(const float* srcRe, const float* srcIm, float* dstRe, float* dstIm, int32_t n,
                              int32_t dir) {
    if (srcRe == nullptr || srcIm == nullptr || dstRe == nullptr || dstIm == nullptr) {
        TK_LOGE("FftApply2d! nullptr pointer");
        return -1;
    }
    if (n == 24 && dir == -1) {
        ovra::Fft2dApply24(srcRe, dstRe, nullptr);
    } else if (n == 24 && dir == 1) {
        ovra::Ifft2dApply24(srcIm, dstIm, nullptr);
    } else if (n == 16 && dir == -1) {
        ovra::Fft2dApply16(srcRe, dstRe);
    } else if (n == 16 && dir == 1) {
        ovra::Ifft2dApply16(srcIm, dstIm);
    } else {
        return -1;
    }
    return 0;
}

extern "C" void MulSpectrums(const float* a, const float* b, float* out, int32_t rows, int32_t cols, int32_t conj) {
    if (a == nullptr || b == nullptr || out == nullptr) {
        TK_LOGE("MulSpectrums error for input parameter is nullptr.");
        return;
    }
    ovra::ZRSelectSpectrumMul()(a, b, out, rows * cols, conj != 0);
}

extern "C" void ComplexMultication(const float* a, const float* b, float* out, int32_t rows, int32_t cols) {
    if (a == nullptr || b == nullptr || out == nullptr) {
        TK_LOGE("ComplexMultication error for input parameter is nullptr.");
        return;
    }
    MulSpectrums(a, b, out, rows, cols, 0);
}

extern "C" void ComplexDivision(const float* a, const float* b, float* out, int32_t rows, int32_t cols, float lambda) {
    if (a == nullptr || b == nullptr || out == nullptr) {
        TK_LOGE("ComplexDivision error for input parameter is nullptr.");
        return;
    }
    const int32_t count = rows * cols;
    for (int32_t i = 0; i < count; ++i) {
        const float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        const float m = (br + lambda) * (br + lambda) + bi * bi;
        if (std::fabs(static_cast<double>(m)) < 1e-6) {
            return;
        }
        out[2 * i] = (br * ar + bi * ai) / m;
        out[2 * i + 1] = (br * ai - ar * bi) / m;
    }
}
