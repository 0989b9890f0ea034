#include "engine/tarvik/face_detection/ZuTracking/features/fhog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using ovra::ZUTrackingInputImg;

// Buffers of one feature computation, cleared as the routines expect.
struct HogRun {
    std::vector<uint8_t> pixels;
    std::vector<int16_t> dx, dy;
    std::vector<float> r, map;
    std::vector<int32_t> alfa;
    ZUTrackingInputImg img;

    HogRun(int w, int h, int channels, int k, int features, uint8_t fill = 0)
        : pixels(static_cast<size_t>(w) * h * channels, fill),
          dx(pixels.size(), 0),
          dy(pixels.size(), 0),
          r(static_cast<size_t>(w) * h, 0.0f),
          map(static_cast<size_t>(w / k) * (h / k) * features, 0.0f),
          alfa(2 * static_cast<size_t>(w) * h, 0),
          img{h, w, pixels.data(), channels} {}
};

TEST(FhogTest, SinglePixelSpreadsIntoFourCellsWithTheTableWeights) {
    // A bright pixel at (6, 6) of a 16 x 16 image, cells of 4: its four neighbours carry gradients
    // of 100 pointing at it. Worked by hand with weights (0.625, 0.375, 0.875, 0.125, ...).
    HogRun run(16, 16, 1, 4, 27);
    run.pixels[6 * 16 + 6] = 100;
    ASSERT_EQ(ovra::GetHogFeaturesGenAcc(run.img, 4, run.map.data(), run.dx.data(), run.dy.data(), run.r.data(),
                                         run.alfa.data()),
              0);
    const float* cell = run.map.data() + (1 * 4 + 1) * 27;
    std::vector<float> want(27, 0.0f);
    want[0] = 100 * 0.875f * 0.875f + 100 * 0.875f * 0.625f;  // (6,5) dx +100 and (6,7) dx -100
    want[9 + 0] = 100 * 0.875f * 0.875f;                      // sensitive sector 0
    want[9 + 9] = 100 * 0.875f * 0.625f;                      // sensitive sector 9
    want[4] = 100 * 0.875f * 0.875f + 100 * 0.625f * 0.875f;  // (5,6) dy +100 and (7,6) dy -100
    want[9 + 4] = 100 * 0.875f * 0.875f;
    want[9 + 13] = 100 * 0.625f * 0.875f;
    for (int b = 0; b < 27; ++b) {
        EXPECT_NEAR(cell[b], want[b], 1e-3f) << "bin " << b;
    }
    // Pixel (6,5) spreads into the diagonal cell (2, 0) with 0.125 * 0.125.
    EXPECT_NEAR(run.map[(2 * 4 + 0) * 27 + 9], 100 * 0.125f * 0.125f, 1e-4f);

    HogRun simple(16, 16, 1, 4, 9);
    simple.pixels[6 * 16 + 6] = 100;
    ASSERT_EQ(ovra::GetHogFeaturesSmpAcc(simple.img, 4, simple.map.data(), simple.dx.data(), simple.dy.data(),
                                         simple.r.data(), simple.alfa.data()),
              0);
    for (int b = 0; b < 9; ++b) {
        EXPECT_NEAR(simple.map[(1 * 4 + 1) * 9 + b], want[b], 1e-3f) << "bin " << b;
    }
}

TEST(FhogTest, EdgeDirectionsFallInTheirSectors) {
    std::vector<float> cosines(10), sines(10);
    ovra::CalcSecBin(cosines.data(), sines.data(), 10, 10);
    EXPECT_NEAR(cosines[3], 0.49999997f, 1e-7f);
    EXPECT_NEAR(sines[9], -8.74227766e-08f, 1e-9f);
    struct Case {
        float dx, dy;
        int sensitive, insensitive;
    } cases[] = {{50, 0, 0, 0}, {-50, 0, 9, 0}, {0, 50, 4, 4}, {0, -50, 13, 4}, {30, 30, 2, 2}, {-30, 30, 7, 7}};
    for (const Case& c : cases) {
        int32_t s = -1, t = -1;
        float best = 0.0f;
        ovra::FindPosNegMaxVal(s, t, cosines.data(), sines.data(), c.dx, c.dy, best);
        EXPECT_EQ(s, c.sensitive) << c.dx << "," << c.dy;
        EXPECT_EQ(t, c.insensitive) << c.dx << "," << c.dy;
    }
}

TEST(FhogTest, ThreeChannelsUseTheStrongestChannel) {
    // Channel 0: weak vertical edge; channel 2: strong horizontal edge.
    HogRun run(8, 8, 3, 2, 27);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            run.pixels[(y * 8 + x) * 3 + 0] = x < 4 ? 10 : 20;
            run.pixels[(y * 8 + x) * 3 + 2] = y < 4 ? 0 : 200;
        }
    }
    ASSERT_EQ(ovra::GetHogFeaturesGenAcc(run.img, 2, run.map.data(), run.dx.data(), run.dy.data(), run.r.data(),
                                         run.alfa.data()),
              0);
    const int p = 4 * 8 + 3;  // row 4, column 3: both edges present, channel 2 stronger
    EXPECT_FLOAT_EQ(run.r[p], 200.0f);
    EXPECT_EQ(run.alfa[2 * p], 4);
    EXPECT_EQ(run.alfa[2 * p + 1], 4);
}

TEST(FhogTest, CellSizeFourTables) {
    int32_t nearest[4];
    float w[8];
    ovra::CalcNearestVal(4, nearest);
    ovra::CalcWeightVal(4, w);
    const int32_t wantNearest[4] = {-1, -1, 1, 1};
    const float wantW[8] = {0.625f, 0.375f, 0.875f, 0.125f, 0.875f, 0.125f, 0.625f, 0.375f};
    for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(nearest[q], wantNearest[q]);
    }
    for (int q = 0; q < 8; ++q) {
        EXPECT_FLOAT_EQ(w[q], wantW[q]);
    }
}

TEST(FhogTest, UniformImageGivesZeroFeaturesThroughout) {
    HogRun run(24, 24, 1, 4, 27, 128);
    ASSERT_EQ(ovra::GetHogFeaturesGenAcc(run.img, 4, run.map.data(), run.dx.data(), run.dy.data(), run.r.data(),
                                         run.alfa.data()),
              0);
    std::vector<float> norm(36), scratch(4 * 4 * 108);
    run.map.resize(36 * 108);  // room for the normalised values copied back
    ASSERT_EQ(ovra::NormalizeAndTruncateGenAcc2(16, run.map.data(), norm.data(), scratch.data()), 0);
    ovra::PCAFeatureMapsGeneral(16, run.map.data());
    for (int i = 0; i < 16 * 31; ++i) {
        ASSERT_EQ(run.map[i], 0.0f) << i;
    }
}

TEST(FhogTest, NormalisedValuesAreTruncatedAndProjected) {
    std::mt19937 rng(3);
    HogRun run(24, 24, 1, 4, 27);
    for (uint8_t& v : run.pixels) {
        v = static_cast<uint8_t>(rng() % 256);
    }
    ASSERT_EQ(ovra::GetHogFeaturesGenAcc(run.img, 4, run.map.data(), run.dx.data(), run.dy.data(), run.r.data(),
                                         run.alfa.data()),
              0);
    const std::vector<float> raw = run.map;
    std::vector<float> norm(36), scratch(16 * 108);
    run.map.resize(36 * 108);
    ASSERT_EQ(ovra::NormalizeAndTruncateGenAcc2(16, run.map.data(), norm.data(), scratch.data()), 0);
    float largest = 0.0f;
    for (int i = 0; i < 16 * 108; ++i) {
        largest = std::max(largest, run.map[i]);
    }
    EXPECT_LE(largest, 0.2f);
    EXPECT_GT(largest, 0.0f);
    // Inner cell (1, 1) -> output cell (0, 0): its first insensitive bin under N1, below the cap.
    auto energy = [&](int i, int j) {
        float e = 0.0f;
        for (int b = 0; b < 9; ++b) {
            e += raw[(i * 6 + j) * 27 + b] * raw[(i * 6 + j) * 27 + b];
        }
        return e;
    };
    const float n1 = 1.0f / (std::sqrt(energy(1, 1) + energy(1, 2) + energy(2, 1) + energy(2, 2)) + FLT_EPSILON);
    EXPECT_NEAR(run.map[0], std::min(raw[(1 * 6 + 1) * 27] * n1, 0.2f), 1e-6f);

    const std::vector<float> normalised(run.map.begin(), run.map.begin() + 16 * 108);
    ovra::PCAFeatureMapsGeneral(16, run.map.data());
    for (int c = 0; c < 16; ++c) {
        const float* in = normalised.data() + c * 108;
        EXPECT_NEAR(run.map[c * 31 + 0], 0.5f * (in[36] + in[54] + in[72] + in[90]), 1e-6f);
        EXPECT_NEAR(run.map[c * 31 + 18], 0.5f * (in[0] + in[9] + in[18] + in[27]), 1e-6f);
        float sum = 0.0f;
        for (int q = 0; q < 18; ++q) {
            sum += in[36 + 18 * 3 + q];
        }
        EXPECT_NEAR(run.map[c * 31 + 30], 0.23570228f * sum, 1e-5f);
    }
}

TEST(FhogTest, BadArgumentsAreRefused) {
    tarvik_test::LogCapture capture;
    HogRun run(16, 16, 1, 4, 27);
    struct Case {
        int channels, k;
        const char* message;
    } cases[] = {{2, 4, ",GetHogFeaturesGenAcc error img.nChannels 2\n"},
                 {1, 0, ",GetHogFeaturesGenAcc error divided by  0\n"},
                 {1, 5, ",GetHogFeaturesGenAcc error cell size 5\n"},
                 {1, 8, ",GetHogFeaturesGenAcc error cell size 8\n"}};
    for (const Case& c : cases) {
        ZUTrackingInputImg img = run.img;
        img.nChannels = c.channels;
        EXPECT_EQ(ovra::GetHogFeaturesGenAcc(img, c.k, run.map.data(), run.dx.data(), run.dy.data(), run.r.data(),
                                             run.alfa.data()),
                  1);
        EXPECT_TRUE(capture.Has(3, c.message)) << c.message;
    }
    EXPECT_EQ(ovra::GetHogFeaturesSmpAcc(run.img, 6, run.map.data(), run.dx.data(), run.dy.data(), run.r.data(),
                                         run.alfa.data()),
              1);
    EXPECT_TRUE(capture.Has(3, ",GetHogFeaturesSmpAcc error cell size 6\n"));
    for (float v : run.map) {
        ASSERT_EQ(v, 0.0f);
    }
    float small[4];
    ovra::CalcSecBin(small, small, 4, 4);
    EXPECT_TRUE(capture.Has(3, "CalcSecBin error for may out of boundary."));
    ovra::PCAFeatureMapsSimple(4, nullptr);
    EXPECT_TRUE(capture.Has(3, "PCAFeatureMapsSimple error for input parameter is nullptr."));
}

}  // namespace
