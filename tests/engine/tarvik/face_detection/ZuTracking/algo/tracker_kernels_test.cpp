// Every vector twin of the tracker's kernels against its scalar reference, on awkward sizes: bit for
// bit for the byte kernels, within a stated tolerance for the float ones.
#include "engine/tarvik/face_detection/ZuTracking/algo/tracker_kernels_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/tarvik/common/kernel_paths_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/algo/cv_tracker.h"
#include "tests/support/random_bytes.h"

namespace {

using ovra::TrkKernels;

struct Path {
    const char* name;
    uint32_t mask;
};

const Path kPaths[] = {{"scalar", ovra::TK_KERNEL_SCALAR}, {"neon", ovra::TK_KERNEL_NEON}};

// The twin of each path, taken from the selection itself so that the table in the library is what
// the tests compare.
TrkKernels KernelsOf(const Path& path) {
    ovra::TKSetKernelPathMask(path.mask);
    const TrkKernels k = ovra::TrkSelectKernels();
    ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable());
    return k;
}

using tarvik_test::RandomBytes;

// Source region width x height resampled to dstW x dstH; plane exactly as large as the region's
// right and lower edge so that a read past it shows under the sanitisers.
struct ResizeCase {
    int srcW, srcH, dstW, dstH;
    int roiX = 3;  // the region's first column; the plane starts 2 rows above it
};

std::string CaseName(const ResizeCase& c) {
    return std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + "_to_" + std::to_string(c.dstW) + "x" +
           std::to_string(c.dstH) + (c.roiX == 3 ? "" : "_at" + std::to_string(c.roiX));
}

// The tracker's bilinear value written out as the four products, the right and lower neighbours
// clamped to the plane: the oracle of the rows' rearranged integer arithmetic.
uint8_t FourProductBlend(const std::vector<uint8_t>& plane, int planeW, int planeH, int roiX, int roiY,
                         const ResizeCase& c, int x, int y) {
    const float fx = static_cast<float>(c.srcW) / static_cast<float>(c.dstW) * static_cast<float>(x);
    const float fy = static_cast<float>(c.srcH) / static_cast<float>(c.dstH) * static_cast<float>(y);
    const int ix = static_cast<int>(std::floor(fx));
    const int iy = static_cast<int>(std::floor(fy));
    const uint32_t wx = static_cast<uint32_t>(std::floor((fx - static_cast<float>(ix)) * 2048.0f));
    const uint32_t wy = static_cast<uint32_t>(std::floor((fy - static_cast<float>(iy)) * 2048.0f));
    const int x0 = std::min(roiX + ix, planeW - 1), x1 = std::min(x0 + 1, planeW - 1);
    const int y0 = std::min(roiY + iy, planeH - 1), y1 = std::min(y0 + 1, planeH - 1);
    const auto p = [&](int col, int row) { return static_cast<uint32_t>(plane[row * planeW + col]); };
    const uint32_t v = (2048 - wx) * (2048 - wy) * p(x0, y0) + wx * (2048 - wy) * p(x1, y0) +
                       (2048 - wx) * wy * p(x0, y1) + wx * wy * p(x1, y1);
    return static_cast<uint8_t>(v >> 22);
}

class TrackerResizePathTest : public ::testing::TestWithParam<std::tuple<ResizeCase, Path>> {
protected:
    static constexpr int kRoiY = 2;

    void TearDown() override { ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable()); }

    // The source plane: random bytes, or only 0 and 255 (the largest differences a blend meets).
    std::vector<uint8_t> Plane(bool extremes) const {
        const ResizeCase& c = std::get<0>(GetParam());
        std::vector<uint8_t> plane = RandomBytes(static_cast<size_t>(c.roiX + c.srcW) * (kRoiY + c.srcH), 5);
        if (extremes) {
            for (uint8_t& b : plane) {
                b = (b & 1) ? 255 : 0;
            }
        }
        return plane;
    }

    // The output (with a guard band around the destination region) of one resampler under a mask.
    std::vector<uint8_t> Run(bool bilinear, uint32_t mask, bool extremes = false) {
        const ResizeCase& c = std::get<0>(GetParam());
        const int planeW = c.roiX + c.srcW, planeH = kRoiY + c.srcH;
        std::vector<uint8_t> plane = Plane(extremes);
        ovra::YUVBuffer src;
        src.width = planeW;
        src.height = planeH;
        src.data = plane.data();
        src.roiX = c.roiX;
        src.roiY = kRoiY;
        src.roiWidth = c.srcW;
        src.roiHeight = c.srcH;
        const int pitch = c.dstW + 5;
        std::vector<uint8_t> out(static_cast<size_t>(pitch) * (c.dstH + 2), 0xA5);
        ovra::YUVBuffer dst;
        dst.width = bilinear ? pitch : c.dstW;
        dst.height = c.dstH + 2;
        dst.roiX = bilinear ? 2 : 0;
        dst.roiY = bilinear ? 1 : 0;
        dst.roiWidth = c.dstW;
        dst.roiHeight = c.dstH;
        dst.data = out.data();
        ovra::TKSetKernelPathMask(mask);
        if (bilinear) {
            ovra::CropAndBilinearResizeYNormal(src, dst);
        } else {
            ovra::CropAndDownSampleResizeYNormal(src, dst);
        }
        ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable());
        return out;
    }
};

TEST_P(TrackerResizePathTest, BilinearMatchesTheReference) {
    EXPECT_EQ(Run(true, std::get<1>(GetParam()).mask), Run(true, ovra::TK_KERNEL_SCALAR));
}

// Every path, on random bytes and on bytes of only 0 and 255, against the four-product form; the
// guard band around the region keeps its bytes.
TEST_P(TrackerResizePathTest, BilinearIsTheFourProductBlend) {
    const ResizeCase& c = std::get<0>(GetParam());
    const int pitch = c.dstW + 5;
    for (bool extremes : {false, true}) {
        const std::vector<uint8_t> plane = Plane(extremes);
        const std::vector<uint8_t> out = Run(true, std::get<1>(GetParam()).mask, extremes);
        for (int row = 0; row < c.dstH + 2; ++row) {
            for (int col = 0; col < pitch; ++col) {
                const int x = col - 2, y = row - 1;
                const bool inside = x >= 0 && x < c.dstW && y >= 0 && y < c.dstH;
                const uint8_t want =
                    inside ? FourProductBlend(plane, c.roiX + c.srcW, kRoiY + c.srcH, c.roiX, kRoiY, c, x, y) : 0xA5;
                ASSERT_EQ(out[row * pitch + col], want) << "x " << x << " y " << y << (extremes ? " (0/255)" : "");
            }
        }
    }
}

TEST_P(TrackerResizePathTest, NearestMatchesTheReference) {
    EXPECT_EQ(Run(false, std::get<1>(GetParam()).mask), Run(false, ovra::TK_KERNEL_SCALAR));
}

// Up-sampling (the tracker's small faces), narrow and wide spans (a lookup table holds at most 64
// bytes), widths that are not whole vectors, a single pixel, a 24 x 24 patch of a 500-pixel window,
// a plane one byte wide (no byte of it has a right neighbour).
INSTANTIATE_TEST_SUITE_P(SizesAndPaths, TrackerResizePathTest,
                         ::testing::Combine(::testing::Values(ResizeCase{20, 20, 24, 24}, ResizeCase{9, 13, 24, 24},
                                                              ResizeCase{63, 21, 24, 24}, ResizeCase{64, 7, 24, 24},
                                                              ResizeCase{300, 20, 24, 24}, ResizeCase{500, 500, 24, 24},
                                                              ResizeCase{17, 5, 23, 9}, ResizeCase{1, 1, 1, 1},
                                                              ResizeCase{3, 2, 7, 1}, ResizeCase{130, 40, 130, 3},
                                                              ResizeCase{40, 30, 33, 31}, ResizeCase{1, 7, 24, 24, 0}),
                                            ::testing::ValuesIn(kPaths)),
                         [](const auto& info) {
                             return CaseName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

class TrackerFeaturePathTest : public ::testing::TestWithParam<std::tuple<int, Path>> {};

TEST_P(TrackerFeaturePathTest, PatchStatsMatchTheReference) {
    const int n = std::get<0>(GetParam());
    const TrkKernels k = KernelsOf(std::get<1>(GetParam()));
    for (unsigned seed : {1u, 2u}) {
        std::vector<uint8_t> p = RandomBytes(static_cast<size_t>(n), seed);
        if (seed == 2 && n > 0) {
            // Extremes at the last byte: the tail must take part in the minimum and maximum.
            std::fill(p.begin(), p.end(), 100);
            p.back() = n % 2 ? 0 : 255;
        }
        uint32_t sum = 1, refSum = 2;
        uint8_t lo = 1, hi = 1, refLo = 2, refHi = 2;
        k.patchStats(p.data(), n, &sum, &lo, &hi);
        ovra::TrkPatchStats_C(p.data(), n, &refSum, &refLo, &refHi);
        EXPECT_EQ(sum, refSum);
        EXPECT_EQ(lo, refLo);
        EXPECT_EQ(hi, refHi);
    }
}

// A vector sums the energy in four lanes: within a few roundings of the sequential sum.
TEST_P(TrackerFeaturePathTest, PatchFeaturesMatchTheReference) {
    const int n = std::get<0>(GetParam());
    const TrkKernels k = KernelsOf(std::get<1>(GetParam()));
    const std::vector<uint8_t> p = RandomBytes(static_cast<size_t>(n), 3);
    std::vector<float> window(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        window[i] = 0.5f + 0.5f * std::sin(0.37f * static_cast<float>(i));
    }
    std::vector<float> out(2 * static_cast<size_t>(n) + 2, 7.0f), ref(out);
    const float energy = k.patchFeatures(p.data(), window.data(), n, 117.3f, 1.0f / 201.0f, out.data());
    const float refEnergy = ovra::TrkPatchFeatures_C(p.data(), window.data(), n, 117.3f, 1.0f / 201.0f, ref.data());
    EXPECT_EQ(out, ref);  // each feature is the same two products
    EXPECT_NEAR(energy, refEnergy, 1e-5f * (1.0f + refEnergy));
}

// The kernel's exponential is a polynomial: within 4e-7 relative (a few float roundings) of the
// reference, across the whole range of the correlation including d <= 0 and an underflowing tail.
TEST_P(TrackerFeaturePathTest, GaussianKernelMatchesTheReference) {
    const int n = std::get<0>(GetParam());
    const TrkKernels k = KernelsOf(std::get<1>(GetParam()));
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> dist(-40.0f, 400.0f);
    std::vector<float> corr(2 * static_cast<size_t>(n));
    for (float& v : corr) {
        v = dist(rng);
    }
    if (n > 2) {
        corr[0] = -1e6f;            // d far beyond the float range of exp: 0 or the smallest normal
        corr[2] = 576.0f * 150.0f;  // d exactly 0: kernel value 1
    }
    const float energy = 300.0f;
    std::vector<float> out(2 * static_cast<size_t>(n) + 2, 7.0f), ref(out);
    k.gaussianKernel(corr.data(), n, energy, 576.0f, 0.36f, out.data());
    ovra::TrkGaussianKernel_C(corr.data(), n, energy, 576.0f, 0.36f, ref.data());
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], ref[i], 4e-7f * std::fabs(ref[i]) + 2 * std::numeric_limits<float>::min())
            << "element " << i;
        if (i % 2 == 1 || i >= 2 * static_cast<size_t>(n)) {
            EXPECT_EQ(out[i], ref[i]) << "element " << i;  // imaginary parts and the guard stay exact
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SizesAndPaths, TrackerFeaturePathTest,
                         ::testing::Combine(::testing::Values(0, 1, 3, 7, 15, 17, 31, 576, 4099),
                                            ::testing::ValuesIn(kPaths)),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

TEST(TrackerKernelSelectionTest, TheScalarMaskSelectsEveryReference) {
    ovra::TKSetKernelPathMask(ovra::TK_KERNEL_SCALAR);
    const TrkKernels k = ovra::TrkSelectKernels();
    ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable());
    const TrkKernels ref = ovra::TrkReferenceKernels();
    EXPECT_EQ(k.bilinearRow, ref.bilinearRow);
    EXPECT_EQ(k.nearestRow, ref.nearestRow);
    EXPECT_EQ(k.patchStats, ref.patchStats);
    EXPECT_EQ(k.patchFeatures, ref.patchFeatures);
    EXPECT_EQ(k.gaussianKernel, ref.gaussianKernel);
    const TrkKernels neon = KernelsOf(kPaths[1]);
    EXPECT_EQ(neon.bilinearRow, &ovra::TrkBilinearRow_NEON);
    EXPECT_EQ(neon.gaussianKernel, &ovra::TrkGaussianKernel_NEON);
}

}  // namespace
