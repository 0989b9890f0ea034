// FFTW as the independent oracle of the 2-D transforms.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/tarvik/common/kernel_paths_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_api.h"
#include "tests/support/fft_test_util.h"

namespace {

class FftwOracleTest : public ::testing::TestWithParam<std::tuple<int, int, uint32_t>> {
protected:
    void TearDown() override { ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable()); }
};

TEST_P(FftwOracleTest, MatchesFftwOnRandomGrids) {
    const auto [n, dir, mask] = GetParam();
    ovra::TKSetKernelPathMask(mask);
    fftwf_complex* in = fftwf_alloc_complex(n * n);
    fftwf_complex* out = fftwf_alloc_complex(n * n);
    fftwf_plan plan = fftwf_plan_dft_2d(n, n, in, out, dir == -1 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    for (unsigned seed = 1; seed <= 20; ++seed) {
        const std::vector<float> x = tarvik_test::RandomGrid(n, seed);
        std::memcpy(in, x.data(), x.size() * sizeof(float));
        fftwf_execute(plan);
        std::vector<float> want(x.size());
        std::memcpy(want.data(), out, want.size() * sizeof(float));
        std::vector<float> got(x.size());
        const int32_t rc = dir == -1 ? FftApply2d(x.data(), x.data() + 1, got.data(), got.data() + 1, n, dir)
                                     : FftApply2d(x.data() + 1, x.data(), got.data() + 1, got.data(), n, dir);
        ASSERT_EQ(rc, 0);
        EXPECT_LT(tarvik_test::RelativeError(got, want), 1e-4) << "seed " << seed;
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

INSTANTIATE_TEST_SUITE_P(SizesDirectionsPaths, FftwOracleTest,
                         ::testing::Combine(::testing::Values(24, 16), ::testing::Values(-1, 1),
                                            ::testing::Values(0u, static_cast<uint32_t>(ovra::TK_KERNEL_NEON))));

}  // namespace
