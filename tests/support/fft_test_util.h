// Shared helpers of the FFT tests: random grids and a direct DFT in double precision.
#ifndef TARVIK_TESTS_FFT_TEST_UTIL_H
#define TARVIK_TESTS_FFT_TEST_UTIL_H

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace tarvik_test {

inline std::vector<float> RandomGrid(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> g(2 * n * n);
    for (float& v : g) {
        v = dist(rng);
    }
    return g;
}

// X[u, v] = sum x[r, c] e^(sign 2 pi i (u r + v c) / n), O(n^4).
inline std::vector<double> DirectDft2d(const std::vector<float>& x, int n, int sign) {
    std::vector<double> out(2 * n * n, 0.0);
    const double pi = 3.14159265358979323846;
    for (int u = 0; u < n; ++u) {
        for (int v = 0; v < n; ++v) {
            std::complex<double> acc(0.0, 0.0);
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    const double a = sign * 2.0 * pi * ((u * r + v * c) % n) / n;
                    acc += std::complex<double>(x[2 * (r * n + c)], x[2 * (r * n + c) + 1]) *
                           std::complex<double>(std::cos(a), std::sin(a));
                }
            }
            out[2 * (u * n + v)] = acc.real();
            out[2 * (u * n + v) + 1] = acc.imag();
        }
    }
    return out;
}

// Largest error relative to the largest magnitude of the expected grid.
template <typename A, typename B>
double RelativeError(const A& got, const B& want) {
    double err = 0.0, scale = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::fabs(static_cast<double>(got[i]) - static_cast<double>(want[i])));
        scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
    }
    return scale > 0.0 ? err / scale : err;
}

}  // namespace tarvik_test

#endif
