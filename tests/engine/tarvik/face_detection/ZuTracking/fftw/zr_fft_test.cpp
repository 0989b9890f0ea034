#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "engine/tarvik/common/kernel_paths_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_api.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_imp.h"
#include "tests/support/fft_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using tarvik_test::DirectDft2d;
using tarvik_test::RandomGrid;
using tarvik_test::RelativeError;

constexpr double kTolerance = 1e-4;

// Runs FftApply2d with the pointer convention of the tracker: (b, b + 1) forward, (b + 1, b) backward.
std::vector<float> Transform(const std::vector<float>& src, int n, int dir) {
    std::vector<float> dst(src.size(), 0.0f);
    int32_t rc = dir == -1 ? FftApply2d(src.data(), src.data() + 1, dst.data(), dst.data() + 1, n, dir)
                           : FftApply2d(src.data() + 1, src.data(), dst.data() + 1, dst.data(), n, dir);
    EXPECT_EQ(rc, 0);
    return dst;
}

struct PathCase {
    const char* name;
    uint32_t mask;
};

class FftPathTest : public ::testing::TestWithParam<std::tuple<int, int, PathCase>> {
protected:
    void TearDown() override { ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable()); }
};

TEST_P(FftPathTest, MatchesDirectDft) {
    const auto [n, dir, path] = GetParam();
    ovra::TKSetKernelPathMask(path.mask);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::vector<float> x = RandomGrid(n, seed * 7 + n);
        const std::vector<float> got = Transform(x, n, dir);
        EXPECT_LT(RelativeError(got, DirectDft2d(x, n, dir)), kTolerance) << "seed " << seed;
    }
}

TEST_P(FftPathTest, VectorPathEqualsReference) {
    const auto [n, dir, path] = GetParam();
    const std::vector<float> x = RandomGrid(n, 99);
    ovra::TKSetKernelPathMask(ovra::TK_KERNEL_SCALAR);
    const std::vector<float> ref = Transform(x, n, dir);
    ovra::TKSetKernelPathMask(path.mask);
    const std::vector<float> got = Transform(x, n, dir);
    EXPECT_LT(RelativeError(got, ref), 1e-5);
}

TEST_P(FftPathTest, RoundTripScalesByGridSize) {
    const auto [n, dir, path] = GetParam();
    ovra::TKSetKernelPathMask(path.mask);
    const std::vector<float> x = RandomGrid(n, 5);
    const std::vector<float> back = Transform(Transform(x, n, dir), n, -dir);
    std::vector<float> scaled(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        scaled[i] = x[i] * static_cast<float>(n * n);
    }
    EXPECT_LT(RelativeError(back, scaled), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(SizesDirectionsPaths, FftPathTest,
                         ::testing::Combine(::testing::Values(24, 16), ::testing::Values(-1, 1),
                                            ::testing::Values(PathCase{"scalar", ovra::TK_KERNEL_SCALAR},
                                                              PathCase{"neon", ovra::TK_KERNEL_NEON})),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == -1 ? "_forward_" : "_backward_") +
                                    std::get<2>(info.param).name;
                         });

TEST(FftApply2dTest, ImpulseAtOriginGivesOnesAndBack) {
    std::vector<float> x(2 * 576, 0.0f);
    x[0] = 1.0f;
    const std::vector<float> f = Transform(x, 24, -1);
    for (int i = 0; i < 576; ++i) {
        EXPECT_NEAR(f[2 * i], 1.0f, 1e-6f);
        EXPECT_NEAR(f[2 * i + 1], 0.0f, 1e-6f);
    }
    const std::vector<float> b = Transform(f, 24, 1);
    EXPECT_NEAR(b[0], 576.0f, 576.0f * 1e-5f);
    for (int i = 1; i < 2 * 576; ++i) {
        EXPECT_NEAR(b[i], 0.0f, 1e-3f) << i;
    }
}

TEST(FftApply2dTest, ImpulseAtColumnOneGivesPhaseRamp) {
    std::vector<float> x(2 * 576, 0.0f);
    x[2] = 1.0f;
    const std::vector<float> f = Transform(x, 24, -1);
    for (int u = 0; u < 24; ++u) {
        for (int v = 0; v < 24; ++v) {
            const double a = -2.0 * 3.14159265358979323846 * v / 24.0;
            EXPECT_NEAR(f[2 * (u * 24 + v)], std::cos(a), 2e-6);
            EXPECT_NEAR(f[2 * (u * 24 + v) + 1], std::sin(a), 2e-6);
        }
    }
}

TEST(FftApply2dTest, SixteenWorksInPlace) {
    const std::vector<float> x = RandomGrid(16, 3);
    std::vector<float> buf = x;
    ASSERT_EQ(FftApply2d(buf.data(), buf.data() + 1, buf.data(), buf.data() + 1, 16, -1), 0);
    EXPECT_LT(RelativeError(buf, DirectDft2d(x, 16, -1)), kTolerance);
}

TEST(FftApply2dTest, RefusesOtherSizesAndDirectionsWithoutWriting) {
    const std::vector<float> x = RandomGrid(32, 1);
    const struct {
        int n;
        int dir;
    } cases[] = {{32, -1}, {32, 1}, {8, -1}, {24, 0}, {16, 2}};
    for (const auto& c : cases) {
        std::vector<float> dst(x.size(), 7.0f);
        EXPECT_EQ(FftApply2d(x.data(), x.data() + 1, dst.data(), dst.data() + 1, c.n, c.dir), -1);
        for (float v : dst) {
            ASSERT_EQ(v, 7.0f) << "n " << c.n << " dir " << c.dir;
        }
    }
}

TEST(FftApply2dTest, NullPointerIsRefusedAndLogged) {
    tarvik_test::LogCapture capture;
    std::vector<float> buf(2 * 576, 1.0f);
    EXPECT_EQ(FftApply2d(buf.data(), nullptr, buf.data(), buf.data() + 1, 24, -1), -1);
    EXPECT_TRUE(capture.Has(3, "FftApply2d! nullptr pointer"));
}

// Each named step against a 1-D direct DFT of the rows or columns it claims to transform.
std::vector<double> Dft1dRows(const std::vector<float>& x, int n, bool rows, int sign) {
    std::vector<double> out(x.size(), 0.0);
    const double pi = 3.14159265358979323846;
    for (int line = 0; line < n; ++line) {
        for (int u = 0; u < n; ++u) {
            std::complex<double> acc(0.0, 0.0);
            for (int k = 0; k < n; ++k) {
                const int idx = rows ? line * n + k : k * n + line;
                const double a = sign * 2.0 * pi * ((u * k) % n) / n;
                acc += std::complex<double>(x[2 * idx], x[2 * idx + 1]) * std::polar(1.0, a);
            }
            const int o = rows ? line * n + u : u * n + line;
            out[2 * o] = acc.real();
            out[2 * o + 1] = acc.imag();
        }
    }
    return out;
}

class FftSubStepsPathTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { ovra::TKSetKernelPathMask(GetParam()); }
    void TearDown() override { ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable()); }
};

// The whole-grid passes (fused on the vector path) and the one-line steps (kernel by kernel).
TEST_P(FftSubStepsPathTest, RowAndColumnPassesTransformLines) {
    const std::vector<float> x = RandomGrid(24, 11);
    std::vector<float> lines(x.size());
    for (int r = 0; r < 24; ++r) {
        ovra::Fft2dCld1ApplyDit(x.data() + 48 * r, lines.data() + 48 * r, nullptr);
    }
    EXPECT_LT(RelativeError(lines, Dft1dRows(x, 24, true, -1)), kTolerance);
    for (int c = 0; c < 24; ++c) {
        ovra::Ifft2dCld2ApplyDit(const_cast<float*>(x.data()) + 2 * c, nullptr, lines.data() + 2 * c);
    }
    EXPECT_LT(RelativeError(lines, Dft1dRows(x, 24, false, 1)), kTolerance);

    std::vector<float> rows(x.size()), rowsB(x.size());
    ovra::Fft2dCld1Apply(x.data(), rows.data(), nullptr);
    EXPECT_LT(RelativeError(rows, Dft1dRows(x, 24, true, -1)), kTolerance);
    ovra::Ifft2dCld1Apply(x.data(), nullptr, rowsB.data());
    EXPECT_LT(RelativeError(rowsB, Dft1dRows(x, 24, true, 1)), kTolerance);

    std::vector<float> cols = x, colsB = x;
    ovra::Fft2dCld2Apply(cols.data(), cols.data(), nullptr);
    EXPECT_LT(RelativeError(cols, Dft1dRows(x, 24, false, -1)), kTolerance);
    ovra::Ifft2dCld2Apply(colsB.data(), nullptr, colsB.data());
    EXPECT_LT(RelativeError(colsB, Dft1dRows(x, 24, false, 1)), kTolerance);

    const std::vector<float> y = RandomGrid(16, 12);
    std::vector<float> r16(y.size()), c16(y.size());
    ovra::Fft2dCld1Apply16(y.data(), r16.data());
    EXPECT_LT(RelativeError(r16, Dft1dRows(y, 16, true, -1)), kTolerance);
    ovra::Ifft2dCld2Apply16(y.data(), c16.data());
    EXPECT_LT(RelativeError(c16, Dft1dRows(y, 16, false, 1)), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Paths, FftSubStepsPathTest,
                         ::testing::Values(0u, static_cast<uint32_t>(ovra::TK_KERNEL_NEON)));

TEST(FftSubStepsTest, StagesComposeToThePasses) {
    const std::vector<float> x = RandomGrid(24, 13);
    // One row: radix-3 stage then the radix-8 stages equal the row step.
    std::vector<float> whole(48), staged(48);
    ovra::Fft2dCld1ApplyDit(x.data(), whole.data(), nullptr);
    ovra::Fft2dCld1CldApply(x.data(), staged.data());
    ovra::Fft2dCld1CldwApplyExtraIter(staged.data(), nullptr);
    EXPECT_LT(RelativeError(staged, whole), 1e-6);
    ovra::Ifft2dCld1ApplyDit(x.data(), nullptr, whole.data());
    ovra::Ifft2dCld1CldApply(x.data(), staged.data());
    ovra::Ifft2dCld1CldwApplyExtraIter(nullptr, staged.data());
    EXPECT_LT(RelativeError(staged, whole), 1e-6);

    // One column (column 5): q-type stage, the two radix-6 stages, the final radix-2 stage.
    for (int dir : {-1, 1}) {
        std::vector<float> a(x.size()), b = x, c = x;
        if (dir == -1) {
            ovra::Fft2dCld2ApplyDit(const_cast<float*>(x.data()) + 10, a.data() + 10, nullptr);
            ovra::Fft2dCld2CldApplyDif(b.data() + 10, b.data() + 10);
            ovra::Fft2dCld2CldwApply(b.data() + 10, nullptr);
            // q-type stage, first-half radix-6, then both radix-6 stages from a copy of the q output
            ovra::Fft2dCld2CldCldwApply(c.data() + 10);
            std::vector<float> d = c;
            ovra::Fft2dCld2CldCldCldapply(c.data() + 10, c.data() + 10);
            ovra::Fft2dCld2CldCldApply(d.data() + 10, d.data() + 10);
            for (int r = 0; r < 12; ++r) {
                EXPECT_FLOAT_EQ(c[r * 48 + 10], d[r * 48 + 10]);
                EXPECT_FLOAT_EQ(c[r * 48 + 11], d[r * 48 + 11]);
            }
            ovra::Fft2dCld2CldwApply(d.data() + 10, nullptr);
            for (int r = 0; r < 24; ++r) {
                EXPECT_NEAR(d[r * 48 + 10], b[r * 48 + 10], 1e-4);
            }
        } else {
            ovra::Ifft2dCld2ApplyDit(const_cast<float*>(x.data()) + 10, nullptr, a.data() + 10);
            ovra::Ifft2dCld2CldApplyDif(b.data() + 10, b.data() + 10);
            ovra::Ifft2dCld2CldwApply(nullptr, b.data() + 10);
        }
        const std::vector<double> want = Dft1dRows(x, 24, false, dir);
        std::vector<float> colA, colB;
        std::vector<double> colW;
        for (int r = 0; r < 24; ++r) {
            for (int k = 0; k < 2; ++k) {
                colA.push_back(a[r * 48 + 10 + k]);
                colB.push_back(b[r * 48 + 10 + k]);
                colW.push_back(want[r * 48 + 10 + k]);
            }
        }
        EXPECT_LT(RelativeError(colA, colW), kTolerance) << dir;
        EXPECT_LT(RelativeError(colB, colW), kTolerance) << dir;
    }
}

TEST(FftKernelTest, NoTwiddleKernelsHandleAnOddTransformCount) {
    // Five 3-point transforms with spread strides: the last one runs without a partner lane.
    const std::vector<float> x = RandomGrid(6, 21);  // 72 floats
    for (uint32_t mask : {0u, static_cast<uint32_t>(ovra::TK_KERNEL_NEON)}) {
        ovra::TKSetKernelPathMask(mask);
        std::vector<float> out(40, 0.0f);
        ZRfftNfv33(x.data(), out.data(), 20, 2, 5, 4, 6);
        for (int t = 0; t < 5; ++t) {
            for (int u = 0; u < 3; ++u) {
                std::complex<double> acc(0.0, 0.0);
                for (int k = 0; k < 3; ++k) {
                    acc += std::complex<double>(x[t * 4 + k * 20], x[t * 4 + k * 20 + 1]) *
                           std::polar(1.0, -2.0 * 3.14159265358979323846 * u * k / 3.0);
                }
                EXPECT_NEAR(out[t * 6 + u * 2], acc.real(), 1e-5) << mask;
                EXPECT_NEAR(out[t * 6 + u * 2 + 1], acc.imag(), 1e-5) << mask;
            }
        }
    }
    ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable());
}

TEST(FftKernelTest, NullBuffersAreLoggedByName) {
    tarvik_test::LogCapture capture;
    float buf[8] = {};
    ZRfftNfv33(nullptr, buf, 2, 2, 1, 2, 2);
    ZRfftNbv66(buf, nullptr, 2, 2, 1, 2, 2);
    ZRfftTfuv88(nullptr, ovra::W4, 6, 0, 2, 2);
    ZRfftQfv22(buf, nullptr, 2, 2, 0, 1, 2);
    EXPECT_TRUE(capture.Has(3, "ZRfftNfv33 error for input parameter is nullptr."));
    EXPECT_TRUE(capture.Has(3, "ZRfftNbv66 error for input parameter error."));
    EXPECT_TRUE(capture.Has(3, "ZRfftTfuv88 error for input parameter is nullptr."));
    EXPECT_TRUE(capture.Has(3, "ZRfftQfv22 error for input parameter is nullptr."));
}

class SpectrumPathTest : public ::testing::TestWithParam<std::tuple<int, PathCase>> {
protected:
    void TearDown() override { ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable()); }
};

// Each path against the complex product, on grids that are not whole vectors of four, and in place
// on b as the tracker multiplies its filter into the kernel spectrum.
TEST_P(SpectrumPathTest, MultiplicationMatchesComplexProduct) {
    const auto [n, path] = GetParam();
    ovra::TKSetKernelPathMask(path.mask);
    const std::vector<float> a = RandomGrid(n, 1), b = RandomGrid(n, 2);
    std::vector<float> plain(a.size()), conj(a.size()), mult(a.size()), inPlace(b);
    MulSpectrums(a.data(), b.data(), plain.data(), n, n, 0);
    MulSpectrums(a.data(), b.data(), conj.data(), n, n, 1);
    ComplexMultication(a.data(), b.data(), mult.data(), n, n);
    MulSpectrums(a.data(), inPlace.data(), inPlace.data(), n, n, 1);
    for (int i = 0; i < n * n; ++i) {
        const std::complex<float> ca(a[2 * i], a[2 * i + 1]), cb(b[2 * i], b[2 * i + 1]);
        EXPECT_NEAR(plain[2 * i], (ca * cb).real(), 1e-6);
        EXPECT_NEAR(plain[2 * i + 1], (ca * cb).imag(), 1e-6);
        EXPECT_NEAR(conj[2 * i], (ca * std::conj(cb)).real(), 1e-6);
        EXPECT_NEAR(conj[2 * i + 1], (ca * std::conj(cb)).imag(), 1e-6);
        EXPECT_EQ(mult[2 * i], plain[2 * i]);
        EXPECT_EQ(mult[2 * i + 1], plain[2 * i + 1]);
        EXPECT_EQ(inPlace[2 * i], conj[2 * i]);
        EXPECT_EQ(inPlace[2 * i + 1], conj[2 * i + 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(SizesPaths, SpectrumPathTest,
                         ::testing::Combine(::testing::Values(1, 3, 24),
                                            ::testing::Values(PathCase{"scalar", ovra::TK_KERNEL_SCALAR},
                                                              PathCase{"neon", ovra::TK_KERNEL_NEON})),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

TEST(SpectrumTest, DivisionAddsLambdaToTheDenominatorOnly) {
    const float a[4] = {3.0f, 4.0f, 1.0f, 2.0f};
    const float b[4] = {1.0f, 2.0f, 0.5f, -1.0f};
    float out[4] = {};
    ComplexDivision(a, b, out, 1, 2, 0.5f);
    const float m0 = 1.5f * 1.5f + 4.0f;
    EXPECT_FLOAT_EQ(out[0], (1.0f * 3.0f + 2.0f * 4.0f) / m0);
    EXPECT_FLOAT_EQ(out[1], (1.0f * 4.0f - 3.0f * 2.0f) / m0);
    const float m1 = 1.0f + 1.0f;
    EXPECT_FLOAT_EQ(out[2], (0.5f * 1.0f - 1.0f * 2.0f) / m1);
    EXPECT_FLOAT_EQ(out[3], (0.5f * 2.0f + 1.0f * 1.0f) / m1);
}

TEST(SpectrumTest, DivisionStopsAtAZeroDenominator) {
    const float a[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const float b0[6] = {0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const float b1[6] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    float out0[6] = {9, 9, 9, 9, 9, 9};
    float out1[6] = {9, 9, 9, 9, 9, 9};
    ComplexDivision(a, b0, out0, 1, 3, 0.0f);
    ComplexDivision(a, b1, out1, 1, 3, 0.0f);
    for (float v : out0) {
        EXPECT_EQ(v, 9.0f);
    }
    EXPECT_FLOAT_EQ(out1[0], 1.0f);
    for (int i = 2; i < 6; ++i) {
        EXPECT_EQ(out1[i], 9.0f);
    }
}

}  // namespace
