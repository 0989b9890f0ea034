/*
 * Runs the image stage on small synthetic frames and compares its float output with values worked
 * out by hand. A test fills a frame, describes it in a parameter block through BlockWriter, states
 * the network input as a shape and passes all three to RunNpuDynamicStage. The block has a header
 * for the whole frame and one record per batch entry, so colour conversion is set once while crop,
 * resize, rotation, padding and normalisation are set by entry index. The frames are uniform, hold
 * a single dot or encode their own coordinates, so that a wrong value tells which step went
 * astray. The refusal tests start from a block that is accepted and expect an exact error text
 * after one change.
 */
#include "platform/npu_stage/npu_dynamic_stage_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/npu_stage_test_util.h"

namespace {

using ovra::NpuStageOutputShape;
using ovra::RunNpuDynamicStage;
using tarvik_test::BlockWriter;
using tarvik_test::kHalfOne;

// Values in the order of the network channels and not by colour: after CscBgr, c0 is blue and c2
// is red.
struct Rgb {
    int c0, c1, c2;
};

// Runs the stage and expects success.
std::vector<float> RunStage(const std::vector<uint8_t>& image, BlockWriter& block, const NpuStageOutputShape& shape) {
    std::vector<float> out;
    std::string error;
    EXPECT_TRUE(
        RunNpuDynamicStage(image.data(), image.size(), block.Bytes().data(), block.Bytes().size(), shape, out, error))
        << error;
    // Success has to leave the error text empty too. The failed expectation does not stop the
    // caller, so callers check the output size before they index into it.
    EXPECT_EQ(error, "");
    return out;
}

// Holds for one batch entry in planar layout with at most three channels: channel c starts at c x
// height x width. A failed ASSERT here leaves only this helper, not the calling test.
void ExpectUniform(const std::vector<float>& out, const NpuStageOutputShape& shape, const Rgb& want) {
    ASSERT_EQ(out.size(), size_t{shape.channels} * shape.height * shape.width);
    const int values[3] = {want.c0, want.c1, want.c2};
    const size_t plane = size_t{shape.height} * shape.width;
    for (uint32_t c = 0; c < shape.channels; ++c) {
        for (size_t i = 0; i < plane; ++i) {
            ASSERT_EQ(out[c * plane + i], static_cast<float>(values[c])) << "channel " << c << " element " << i;
        }
    }
}

TEST(NpuStageHalf, DecodesEveryClass) {
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0xC000), -2.0f);
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0x3800), 0.5f);
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0x7BFF), 65504.0f);
    // Sign 0, exponent field 13, fraction 341: (1 + 341/1024) x 2^(13 - 15) = 1365/4096 =
    // 0.333251953125, which a float holds exactly.
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0x3555), 0.333251953125f);
    // With an exponent field of zero there is no implied leading one, so the value is the fraction
    // times 2^-24. 0x0001 and 0x03FF are the smallest and the largest of these.
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0x03FF), std::ldexp(1023.0f, -24));
    // Negative zero compares equal to 0.0f, so the sign needs a check of its own.
    EXPECT_TRUE(std::signbit(ovra::NpuStageHalfToFloat(0x8000)));
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0x8000), 0.0f);
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0x7C00), INFINITY);
    EXPECT_EQ(ovra::NpuStageHalfToFloat(0xFC00), -INFINITY);
    // NaN is unequal to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(ovra::NpuStageHalfToFloat(0x7E00)));
}

// Known BT.601 limited-range colours through the CSC matrices the YUV service writes.
struct CscCase {
    // Also becomes the suffix of the test's name, so it has to be unique and made of letters,
    // digits or underscores.
    const char* name;
    uint8_t y, u, v;
    // True writes the matrix with red in channel 0; false takes CscBgr, with blue in channel 0.
    bool rgbMatrix;
    Rgb want;  // network channels 0, 1, 2
};

class NpuStageCsc : public ::testing::TestWithParam<CscCase> {};

TEST_P(NpuStageCsc, ConvertsKnownColours) {
    const CscCase& c = GetParam();
    const int w = 32, h = 16;
    std::vector<uint8_t> image = tarvik_test::UniformYuv(w, h, c.y, c.u, c.v);
    BlockWriter block(1);
    block.Image(1, w, h);
    if (c.rgbMatrix) {
        // Nine coefficients in units of 1/256, row by row, then the offsets taken from Y, U and V
        // first. For red, 81, 90, 240 becomes 65, -38, 112. Row 0 gives (298 x 65 + 409 x 112) /
        // 256 = 254.6, rounded to 255. Row 1 gives -0.5 and row 2 gives -0.9, and both end as 0.
        block.Csc({298, 0, 409, 298, -100, -208, 298, 516, 0}, {16, 128, 128});
    } else {
        block.CscBgr();
    }
    const NpuStageOutputShape shape{3, h, w, false, 1};
    ExpectUniform(RunStage(image, block, shape), shape, c.want);
}

// Grey is 298 x (128 - 16) / 256 = 130.4, so 130 and not 128: the limited range is stretched.
// Green keeps a 1 in its blue channel because (298 x 129 - 516 x 74) / 256 = 1.008. The two
// RgbOrder cases use the same input bytes as red and blue and expect channels 0 and 2 exchanged.
INSTANTIATE_TEST_SUITE_P(Colours, NpuStageCsc,
                         ::testing::Values(CscCase{"black", 16, 128, 128, false, {0, 0, 0}},
                                           CscCase{"white", 235, 128, 128, false, {255, 255, 255}},
                                           CscCase{"grey", 128, 128, 128, false, {130, 130, 130}},
                                           CscCase{"red", 81, 90, 240, false, {0, 0, 255}},
                                           CscCase{"green", 145, 54, 34, false, {1, 255, 0}},
                                           CscCase{"blue", 41, 240, 110, false, {255, 0, 0}},
                                           CscCase{"redRgbOrder", 81, 90, 240, true, {255, 0, 0}},
                                           CscCase{"blueRgbOrder", 41, 240, 110, true, {0, 0, 255}}),
                         [](const ::testing::TestParamInfo<CscCase>& info) { return std::string(info.param.name); });

// The same bytes go through the stage twice, with and without the swap. One result alone would not
// show that the flag has an effect.
TEST(NpuStage, ChromaSwapReadsTheSecondByteAsU) {
    const int w = 32, h = 16;
    // Red stored in the swapped order: V first, then U.
    std::vector<uint8_t> image = tarvik_test::UniformYuv(w, h, 81, 240, 90);
    const NpuStageOutputShape shape{3, h, w, false, 0};
    BlockWriter swapped(1);
    swapped.Image(1, w, h);
    swapped.CscBgr();
    swapped.ChromaSwap(true);
    ExpectUniform(RunStage(image, swapped, shape), shape, {0, 0, 255});

    // Without the swap the bytes are taken as U = 240, V = 90.
    BlockWriter native(1);
    native.Image(1, w, h);
    native.CscBgr();
    // Y, U, V less their offsets are 65, 112, -38. Blue is (298 x 65 + 516 x 112) / 256 = 301,
    // clamped to 255; green is (298 x 65 - 100 x 112 + 208 x 38) / 256 = 62.8; red is (298 x 65 -
    // 409 x 38) / 256 = 14.95.
    ExpectUniform(RunStage(image, native, shape), shape, {255, 63, 15});
}

// The four bytes of a pixel differ, so the output tells which three were taken: bytes 1 to 3 with
// the swap, bytes 0 to 2 without it. The first block does not call ChannelSwap, so the writer has
// the swap on by default.
TEST(NpuStage, ChannelSwapDropsTheLeadingByte) {
    const int w = 16, h = 4;
    std::vector<uint8_t> image(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < image.size(); i += 4) {
        image[i] = 7;
        image[i + 1] = 10;
        image[i + 2] = 20;
        image[i + 3] = 30;
    }
    const NpuStageOutputShape shape{3, h, w, false, 0};
    BlockWriter swapped(1);
    swapped.Image(2, w, h);
    ExpectUniform(RunStage(image, swapped, shape), shape, {10, 20, 30});
    BlockWriter plain(1);
    plain.Image(2, w, h);
    plain.ChannelSwap(false);
    ExpectUniform(RunStage(image, plain, shape), shape, {7, 10, 20});
}

// A coefficient of 256 is 1.0, and with no offsets luma passes unchanged. The chroma is 200 and
// 60, so any leak of it would show as a value other than zero in channels 1 and 2.
TEST(NpuStage, LuminanceMatrixPassesYToChannelZero) {
    const int w = 16, h = 8;
    std::vector<uint8_t> image = tarvik_test::UniformYuv(w, h, 0, 200, 60);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Each of the 16 x 8 pixels gets its own value, from 0 to 15 x 16 + 7 = 247. That goes
            // below 16 and above 235, so a limited-range stretch or clamp would be noticed.
            image[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x * 16 + y);
        }
    }
    // A network input of one channel takes channel 0 alone; with three channels, the two others
    // have to be zero.
    for (uint32_t channels : {1u, 3u}) {
        BlockWriter block(1);
        block.Image(1, w, h);
        block.Csc({256, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0});
        const NpuStageOutputShape shape{channels, h, w, false, 0};
        const std::vector<float> out = RunStage(image, block, shape);
        ASSERT_EQ(out.size(), size_t{channels} * w * h);
        for (int i = 0; i < w * h; ++i) {
            ASSERT_EQ(out[i], static_cast<float>(image[i])) << i;
            for (uint32_t c = 1; c < channels; ++c) {
                ASSERT_EQ(out[c * w * h + i], 0.0f) << c << " " << i;
            }
        }
    }
}

// A bright dot through crop, resize, rotation and padding: its centroid lands where the placement
// rules put it, and a decoy dot outside the crop never shows.
struct PlacementCase {
    const char* name;
    // Number of clockwise quarter turns, 0 to 3.
    uint8_t rotate;
    bool resize;
    // Size of the network input after resize, turn and padding. A quarter turn exchanges the inner
    // sides but the padding stays where it is: 32 x 16 gives 3 + 32 + 4 = 39 by 1 + 16 + 2 = 19
    // upright, and 3 + 16 + 4 = 23 by 1 + 32 + 2 = 35 turned.
    uint32_t dstW, dstH;
    double col, row;  // expected centroid in the network input
};

class NpuStagePlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(NpuStagePlacement, DotLandsAtItsPlace) {
    const PlacementCase& c = GetParam();
    const int w = 64, h = 48;
    // The background is black and padding is zero, so whatever is summed below comes from a dot.
    std::vector<uint8_t> image = tarvik_test::UniformXbgr(w, h, 0, 0, 0);
    tarvik_test::SetXbgr(image, w, 13, 7, 255, 255, 255);   // crop pixel (5, 3)
    tarvik_test::SetXbgr(image, w, 45, 30, 255, 255, 255);  // outside the crop
    BlockWriter block(1);
    block.Image(2, w, h);
    block.Crop(0, 8, 4, 32, 16);
    if (c.resize) {
        block.Resize(0, 32, 16, 64, 32);
    }
    block.Rotate(0, c.rotate);
    // Top, bottom, left, right. The four widths differ, so an exchanged pair would move the dot or
    // fail the size check.
    block.Pad(0, 1, 2, 3, 4);
    const NpuStageOutputShape shape{3, c.dstH, c.dstW, false, 0};
    const std::vector<float> out = RunStage(image, block, shape);
    ASSERT_EQ(out.size(), size_t{3} * c.dstW * c.dstH);
    // The sums run over the first plane only, since the dot is white and the same in each channel.
    // The centroid is the mean position weighted by value, which also works when the resize
    // spreads the dot over several pixels.
    double mass = 0, sumCol = 0, sumRow = 0;
    float peak = 0;
    for (uint32_t r = 0; r < c.dstH; ++r) {
        for (uint32_t q = 0; q < c.dstW; ++q) {
            const float v = out[r * c.dstW + q];
            mass += v;
            sumCol += v * q;
            sumRow += v * r;
            peak = std::max(peak, v);
        }
    }
    // Stops before the division below when the dot is missing altogether.
    ASSERT_GT(mass, 0.0);
    EXPECT_NEAR(sumCol / mass, c.col, 1e-9);
    EXPECT_NEAR(sumRow / mass, c.row, 1e-9);
    if (c.resize) {
        // 2x upscale with half-pixel centres spreads the dot over 4 x 4 pixels with weights 1/4 and 3/4
        // in each direction; the 11-bit blend truncates 255 x 1/16, 3/16 and 9/16 to 15, 47 and 143:
        // 4 x 15 + 8 x 47 + 4 x 143.
        EXPECT_EQ(mass, 1008.0);
    } else {
        EXPECT_EQ(mass, 255.0);
        // Without a resize the dot stays one pixel at full value, and the expected col and row are
        // whole numbers that can serve as indices.
        EXPECT_EQ(out[static_cast<size_t>(c.row) * c.dstW + static_cast<size_t>(c.col)], 255.0f);
    }
}

// The dot is at (5, 3) in the 32 x 16 crop. A quarter turn sends (x, y) to (15 - y, x) = (12, 5),
// and the padding of 3 left and 1 above gives (15, 6). With the resize its centre is first at (2 x
// 5 + 0.5, 2 x 3 + 0.5) = (10.5, 6.5), so upright it lands at (13.5, 7.5), and turned once at (31
// - 6.5 + 3, 10.5 + 1) = (27.5, 11.5).
INSTANTIATE_TEST_SUITE_P(Rotations, NpuStagePlacement,
                         ::testing::Values(PlacementCase{"rot0", 0, false, 39, 19, 8, 4},
                                           PlacementCase{"rot90", 1, false, 23, 35, 15, 6},
                                           PlacementCase{"rot180", 2, false, 39, 19, 29, 13},
                                           PlacementCase{"rot270", 3, false, 23, 35, 6, 27},
                                           PlacementCase{"rot0Resized", 0, true, 71, 35, 13.5, 7.5},
                                           PlacementCase{"rot90Resized", 1, true, 39, 67, 27.5, 11.5},
                                           PlacementCase{"rot180Resized", 2, true, 71, 35, 55.5, 25.5},
                                           PlacementCase{"rot270Resized", 3, true, 39, 67, 9.5, 53.5}),
                         [](const ::testing::TestParamInfo<PlacementCase>& info) {
                             return std::string(info.param.name);
                         });

// Each record picks its own sampling. Channel 0 holds 4 x column and channel 1 holds 3 x row, so
// the values tell which source positions were taken. Entry 0 shrinks (40 x 64 to 16 x 32, scales
// 2.5 and 2): the nearest pixel at the corner position, column 6 + trunc(2.5 j), row 5 + 2 i.
// Entry 1 grows in height (40 x 16 to 16 x 32): bilinear in both directions at half-pixel centres,
// column 6 + 2.5 j + 0.75 and row 5 + 0.5 i - 0.25, truncated; the top and bottom rows sit half a
// pixel beyond the crop and repeat its edge rows instead of blending in the rows outside it.
TEST(NpuStage, NearestWhenNoSizeGrowsBilinearWhenOneGrows) {
    const int w = 64, h = 80;
    std::vector<uint8_t> image = tarvik_test::UniformXbgr(w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The largest values are 4 x 63 = 252 and 3 x 79 = 237, so the position fits a byte
            // without wrapping.
            tarvik_test::SetXbgr(image, w, x, y, static_cast<uint8_t>(4 * x), static_cast<uint8_t>(3 * y), 0);
        }
    }
    BlockWriter block(2);
    block.Image(2, w, h);
    block.Crop(0, 6, 5, 40, 64);
    block.Resize(0, 40, 64, 16, 32);
    block.Crop(1, 6, 5, 40, 16);
    block.Resize(1, 40, 16, 16, 32);
    // The shape describes one entry, so both records have to arrive at 16 x 32 although their
    // crops differ.
    const NpuStageOutputShape shape{3, 32, 16, false, 2};
    const std::vector<float> out = RunStage(image, block, shape);
    const int plane = 32 * 16;
    ASSERT_EQ(out.size(), size_t{2} * 3 * plane);
    const float* nearest = out.data();
    // Entries follow one another in the output; the second begins after the three planes of the
    // first.
    const float* bilinear = out.data() + 3 * plane;
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 16; ++j) {
            const int at = i * 16 + j;
            // The integer division does the truncation: j = 3 gives 15 / 2 = 7, so column 13 and
            // the value 52.
            EXPECT_EQ(nearest[at], 4.0f * (6 + (5 * j) / 2)) << i << " " << j;
            EXPECT_EQ(nearest[plane + at], 3.0f * (5 + 2 * i)) << i << " " << j;
            // For j = 1 the column is 6 + 2.5 + 0.75 = 9.25 and the value 37. Columns run from
            // 6.75 to 44.25, inside the crop's 6..45, so only the rows need the edge cases below.
            EXPECT_EQ(bilinear[at], std::floor(4.0f * (6 + 2.5f * j + 0.75f))) << i << " " << j;
            // Row 0 would be at 4.75 and row 31 at 20.25; the crop holds rows 5 to 20, so they are
            // held at 5 and 20. Row 1 is at 5.25, which gives 15.75 and is cut to 15.
            const float row = i == 0 ? 5.0f : (i == 31 ? 20.0f : 5 + 0.5f * i - 0.25f);
            EXPECT_EQ(bilinear[plane + at], std::floor(3.0f * row)) << i << " " << j;
        }
    }
}

// The image has no zero in any channel, so a zero inside the picture or another value in the
// border shows at once. The case with a quarter turn makes sure that the padding is applied after
// the turn: its sides belong to the output and do not turn along.
TEST(NpuStage, PaddingIsZeroAroundTheTurnedImage) {
    const int w = 64, h = 48;
    const std::vector<uint8_t> image = tarvik_test::UniformXbgr(w, h, 200, 150, 100);
    for (uint8_t rotate : {0, 1}) {
        const uint32_t innerW = rotate == 1 ? 16 : 32;
        const uint32_t innerH = rotate == 1 ? 32 : 16;
        BlockWriter block(1);
        block.Image(2, w, h);
        block.Crop(0, 16, 16, 32, 16);
        block.Rotate(0, rotate);
        block.Pad(0, 1, 2, 3, 4);
        // The fourth field selects interleaved output, so the index below is pixel times 3 plus
        // channel.
        const NpuStageOutputShape shape{3, 1 + innerH + 2, 3 + innerW + 4, true, 0};
        const std::vector<float> out = RunStage(image, block, shape);
        ASSERT_EQ(out.size(), size_t{3} * shape.width * shape.height);
        const float inside[3] = {200, 150, 100};
        for (uint32_t r = 0; r < shape.height; ++r) {
            for (uint32_t q = 0; q < shape.width; ++q) {
                const bool in = r >= 1 && r < 1 + innerH && q >= 3 && q < 3 + innerW;
                for (int c = 0; c < 3; ++c) {
                    ASSERT_EQ(out[(r * shape.width + q) * 3 + c], in ? inside[c] : 0.0f)
                        << "rotate " << int(rotate) << " row " << r << " col " << q << " channel " << c;
                }
            }
        }
    }
}

// Two batch entries with their own crops and normalisation, in both layouts.
TEST(NpuStage, NormalisesPerChannelPerEntryInBothLayouts) {
    // The left half of the frame has one colour and the right half another, so each entry's result
    // also shows that it read its own crop.
    const int w = 64, h = 16;
    std::vector<uint8_t> image = tarvik_test::UniformXbgr(w, h, 200, 100, 50);
    for (int y = 0; y < h; ++y) {
        for (int x = 32; x < w; ++x) {
            tarvik_test::SetXbgr(image, w, x, y, 10, 20, 30);
        }
    }
    for (bool nhwc : {false, true}) {
        BlockWriter block(2);
        block.Image(2, w, h);
        block.Crop(0, 0, 0, 32, 16);
        block.Mean(0, 10, 20, 30, 0);
        // The result is (value - mean - min) x var. For entry 0 that is (200 - 10 - 2) x 0.5 = 94,
        // (100 - 20 - 0) x 1 = 80 and (50 - 30 - 1) x -2 = -38, so negative results are kept and
        // not clamped.
        block.Min(0, 0x4000, 0, kHalfOne, 0);       // 2.0, 0, 1.0
        block.Var(0, 0x3800, kHalfOne, 0xC000, 0);  // 0.5, 1.0, -2.0
        // Entry 1 sets no normalisation and expects its pixels unchanged, so the writer's defaults
        // subtract nothing and multiply by 1. Settings of entry 0 that reached entry 1 would show
        // here.
        block.Crop(1, 32, 0, 32, 16);
        const NpuStageOutputShape shape{3, 16, 32, nhwc, 2};
        const std::vector<float> out = RunStage(image, block, shape);
        ASSERT_EQ(out.size(), size_t{2} * 3 * 16 * 32);
        const float want[2][3] = {{94.0f, 80.0f, -38.0f}, {10.0f, 20.0f, 30.0f}};
        const size_t plane = 16 * 32;
        for (int k = 0; k < 2; ++k) {
            for (size_t p = 0; p < plane; ++p) {
                for (int c = 0; c < 3; ++c) {
                    // The entry offset is the same in both layouts; only the place within an entry
                    // differs, by pixel first or by channel first.
                    const size_t at = k * 3 * plane + (nhwc ? p * 3 + c : c * plane + p);
                    ASSERT_EQ(out[at], want[k][c]) << "nhwc " << nhwc << " entry " << k << " pixel " << p;
                }
            }
        }
    }
}

// Chroma pairs serve 2 x 2 luma blocks, also from a crop that starts on an odd column and row.
TEST(NpuStage, ChromaPairServesItsTwoByTwoBlock) {
    // Luma is left at zero, since only chroma is under test. The 16 x 16 pairs hold U = 16 y + x,
    // which is different for each pair, and V = 255 - U.
    const int w = 32, h = 32;
    std::vector<uint8_t> image(static_cast<size_t>(w) * h * 3 / 2, 0);
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            image[static_cast<size_t>(w) * h + y * w + 2 * x] = static_cast<uint8_t>(16 * y + x);
            image[static_cast<size_t>(w) * h + y * w + 2 * x + 1] = static_cast<uint8_t>(255 - 16 * y - x);
        }
    }
    BlockWriter block(1);
    block.Image(1, w, h);
    block.Crop(0, 3, 5, 16, 16);  // no matrix: the channels are Y, U, V
    const NpuStageOutputShape shape{3, 16, 16, false, 0};
    const std::vector<float> out = RunStage(image, block, shape);
    ASSERT_EQ(out.size(), size_t{3} * 256);
    for (int r = 0; r < 16; ++r) {
        for (int q = 0; q < 16; ++q) {
            // Frame coordinates are halved after the crop offset is added. Output pixel (0, 0) is
            // frame pixel (3, 5) and takes pair (1, 2), so U = 33 and V = 222, while its right
            // neighbour at column 4 already takes pair 2. Halving the crop-relative position would
            // shift the pairs.
            const int px = (3 + q) / 2, py = (5 + r) / 2;
            ASSERT_EQ(out[256 + r * 16 + q], static_cast<float>(16 * py + px)) << r << " " << q;
            ASSERT_EQ(out[512 + r * 16 + q], static_cast<float>(255 - 16 * py - px)) << r << " " << q;
        }
    }
}

// Refusals: one field of a valid block changed at a time; nothing is produced and the reason is told.
struct RefusalCase {
    const char* name;
    // May alter the block, the image and the shape, since some rules tie two of them together.
    std::function<void(BlockWriter&, std::vector<uint8_t>& image, NpuStageOutputShape&)> change;
    // Compared as a whole, so a change in the wording or the numbers of a message has to be made
    // here too.
    const char* error;
};

class NpuStageRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(NpuStageRefusal, RefusesWithItsReason) {
    const RefusalCase& c = GetParam();
    const int w = 64, h = 32;
    std::vector<uint8_t> image = tarvik_test::UniformYuv(w, h, 100, 128, 128);
    BlockWriter block(1);
    block.Image(1, w, h);
    block.CscBgr();
    block.Crop(0, 16, 8, 32, 16);
    block.Resize(0, 32, 16, 64, 32);
    // 64 x 32 is the resized size, and the last field limits the batch to one entry.
    NpuStageOutputShape shape{3, 32, 64, false, 1};
    {
        // The unchanged input has to pass first; otherwise a refusal below could have a cause
        // other than the change.
        std::vector<float> out;
        std::string error;
        ASSERT_TRUE(RunNpuDynamicStage(image.data(), image.size(), block.Bytes().data(), block.Bytes().size(), shape,
                                       out, error))
            << error;
    }
    c.change(block, image, shape);
    // Starts with seven values in it, so that the check for an empty vector shows that a refusal
    // clears old output.
    std::vector<float> out(7, 1.0f);
    std::string error;
    EXPECT_FALSE(
        RunNpuDynamicStage(image.data(), image.size(), block.Bytes().data(), block.Bytes().size(), shape, out, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(out.empty());
}

using B = BlockWriter;
using I = std::vector<uint8_t>;
using S = NpuStageOutputShape;

// Where a change breaks several rules, the text pins which check comes first. A resize to width
// 769 also scales by 24, yet the range is reported; 320 to 19 also differs from the crop, yet the
// scale is reported. Some values hit one rule exactly: 4112 is a multiple of 16 and 4098 is even,
// so only the range refuses them. In cropOverflow 16 + 2147483632 is one more than a 32-bit int
// holds, so a wrapped sum must not count as inside.
INSTANTIATE_TEST_SUITE_P(
    Fields, NpuStageRefusal,
    ::testing::
        Values(RefusalCase{"shortHeader", [](B& b, I&, S&) { b.Bytes().resize(63); },
                           "block of 63 bytes is shorter than its 64-byte header"},
               RefusalCase{"batchZero", [](B& b, I&, S&) { b.U8(4, 0); }, "batchNum 0 out of range 1..5"},
               RefusalCase{"batchSix", [](B& b, I&, S&) { b.U8(4, 6); }, "batchNum 6 out of range 1..5"},
               RefusalCase{"blockShorterThanBatch",
                           [](B& b, I&, S& s) {
                               // The header now announces two records while the block still holds
                               // one: 64 + 96 = 160 bytes of the 64 + 2 x 96 = 256 needed.
                               b.U8(4, 2);
                               // A maxBatch of 0 sets no limit, so the batch of two is left to the
                               // length check.
                               s.maxBatch = 0;
                           },
                           "block of 160 bytes is shorter than the 256 bytes of 2 batch records"},
               RefusalCase{"overNetworkBatch",
                           [](B& b, I&, S&) {
                               b.U8(4, 2);
                               // Grown to the length that two records need, so that the limit of
                               // one entry is the only thing in the way.
                               b.Bytes().resize(256);
                           },
                           "batchNum 2 exceeds the network batch 1"},
               RefusalCase{"inputFormat", [](B& b, I&, S&) { b.U8(0, 3); }, "inputFormat 3 is not supported"},
               RefusalCase{"widthZero", [](B& b, I&, S&) { b.I32(8, 0); }, "image size 0x32 out of range 1..4096"},
               RefusalCase{"widthOver4096", [](B& b, I&, S&) { b.I32(8, 4112); },
                           "image size 4112x32 out of range 1..4096"},
               RefusalCase{"heightOver4096", [](B& b, I&, S&) { b.I32(12, 4098); },
                           "image size 64x4098 out of range 1..4096"},
               RefusalCase{"widthNotMultipleOf16", [](B& b, I&, S&) { b.I32(8, 72); },
                           "image width 72 is not a multiple of 16"},
               RefusalCase{"yuvHeightOdd", [](B& b, I&, S&) { b.I32(12, 31); }, "YUV image height 31 is not even"},
               RefusalCase{"imageShort", [](B&, I& i, S&) { i.resize(i.size() - 1); },
                           "image of 3071 bytes is shorter than the 3072 bytes of its 64x32 frame"},
               RefusalCase{"xbgrImageShort", [](B& b, I&, S&) { b.U8(0, 2); },
                           "image of 3072 bytes is shorter than the 8192 bytes of its 64x32 frame"},
               RefusalCase{"biggerFrameThanImage", [](B& b, I&, S&) { b.I32(12, 64); },
                           "image of 3072 bytes is shorter than the 6144 bytes of its 64x64 frame"},
               RefusalCase{"channels4", [](B&, I&, S& s) { s.channels = 4; },
                           "network input of 4 channels is not supported"},
               RefusalCase{"cropPastRight", [](B& b, I&, S&) { b.Crop(0, 33, 8, 32, 16); },
                           "batch 0: crop 33,8 32x16 is not inside the 64x32 image"},
               RefusalCase{"cropPastBottom", [](B& b, I&, S&) { b.Crop(0, 16, 17, 32, 16); },
                           "batch 0: crop 16,17 32x16 is not inside the 64x32 image"},
               RefusalCase{"cropStartOutside", [](B& b, I&, S&) { b.Crop(0, 64, 0, 0, 16); },
                           "batch 0: crop 64,0 0x16 is not inside the 64x32 image"},
               RefusalCase{"cropNegative", [](B& b, I&, S&) { b.Crop(0, -1, 8, 32, 16); },
                           "batch 0: crop -1,8 32x16 is not inside the 64x32 image"},
               RefusalCase{"cropEmpty", [](B& b, I&, S&) { b.Crop(0, 16, 8, 32, 0); },
                           "batch 0: crop 16,8 32x0 is not inside the 64x32 image"},
               RefusalCase{"cropOverflow", [](B& b, I&, S&) { b.Crop(0, 16, 8, 0x7FFFFFF0, 16); },
                           "batch 0: crop 16,8 2147483632x16 is not inside the 64x32 image"},
               RefusalCase{"resizeInputW1921", [](B& b, I&, S&) { b.Resize(0, 1921, 16, 64, 32); },
                           "batch 0: resize input 1921x16 out of range (width 16..1920, height >= 16)"},
               RefusalCase{"resizeInputH15", [](B& b, I&, S&) { b.Resize(0, 32, 15, 64, 32); },
                           "batch 0: resize input 32x15 out of range (width 16..1920, height >= 16)"},
               RefusalCase{"resizeOutputW769", [](B& b, I&, S&) { b.Resize(0, 32, 16, 769, 32); },
                           "batch 0: resize output 769x32 out of range (width 16..768, height >= 16)"},
               RefusalCase{"resizeOutputH15", [](B& b, I&, S&) { b.Resize(0, 32, 16, 64, 15); },
                           "batch 0: resize output 64x15 out of range (width 16..768, height >= 16)"},
               RefusalCase{"resizeShrinkWidth", [](B& b, I&, S&) { b.Resize(0, 320, 16, 19, 16); },
                           "batch 0: resize 320x16 to 19x16 scales by more than 16"},
               RefusalCase{"resizeGrowHeight", [](B& b, I&, S&) { b.Resize(0, 32, 16, 64, 272); },
                           "batch 0: resize 32x16 to 64x272 scales by more than 16"},
               RefusalCase{"resizeShrinkHeight", [](B& b, I&, S&) { b.Resize(0, 32, 272, 64, 16); },
                           "batch 0: resize 32x272 to 64x16 scales by more than 16"},
               RefusalCase{"resizeInputNotRegion", [](B& b, I&, S&) { b.Resize(0, 30, 16, 64, 32); },
                           "batch 0: resize input 30x16 differs from its 32x16 source region"},
               RefusalCase{"paddingNegative", [](B& b, I&, S&) { b.Pad(0, 0, 0, -2, 2); },
                           "batch 0: padding 0,0,-2,2 (top, bottom, left, right) is negative"},
               RefusalCase{"mean256", [](B& b, I&, S&) { b.Mean(0, 0, 256, 0, 0); },
                           "batch 0: mean 0,256,0,0 out of range 0..255"},
               RefusalCase{"meanNegative", [](B& b, I&, S&) { b.Mean(0, 0, 0, 0, -1); },
                           "batch 0: mean 0,0,0,-1 out of range 0..255"},
               RefusalCase{"rotate4", [](B& b, I&, S&) { b.Rotate(0, 4); }, "batch 0: rotateValue 4 out of range 0..3"},
               RefusalCase{"networkWidth", [](B&, I&, S& s) { s.width = 63; },
                           "batch 0: output 64x32 does not match the network input 63x32"},
               RefusalCase{"turnedSize", [](B& b, I&, S&) { b.Rotate(0, 1); },
                           "batch 0: output 32x64 does not match the network input 64x32"},
               RefusalCase{"paddedSize", [](B& b, I&, S&) { b.Pad(0, 0, 1, 0, 0); },
                           "batch 0: output 64x33 does not match the network input 64x32"},
               RefusalCase{
                   "secondEntry",
                   [](B& b, I&, S& s) {
                       // The valid block is taken over as entry 0 and a second record is added, so
                       // the refusal has to come from entry 1 after entry 0 has passed.
                       B two(2);
                       two.Bytes().assign(b.Bytes().begin(), b.Bytes().end());
                       // The copied bytes end after one record; the second is filled with zeros
                       // and gets its crop, resize and factors below.
                       two.Bytes().resize(256, 0);
                       two.U8(4, 2);
                       two.Crop(1, 0, 0, 32, 16);
                       two.Resize(1, 32, 16, 64, 32);
                       // The assign above replaced the factors of 1 that the writer starts with,
                       // so they are written again.
                       two.Var(1, kHalfOne, kHalfOne, kHalfOne, kHalfOne);
                       two.Rotate(1, 9);
                       b = two;
                       // The valid shape allows one entry, and the batch limit would otherwise be
                       // reported before any record is looked at.
                       s.maxBatch = 2;
                   },
                   "batch 1: rotateValue 9 out of range 0..3"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// One buffer is null at a time and the lengths stay correct, so the refusal cannot come from a
// length check. Both cases share one message.
TEST(NpuStage, RefusesNullBuffers) {
    const std::vector<uint8_t> image = tarvik_test::UniformXbgr(16, 2, 1, 2, 3);
    BlockWriter block(1);
    block.Image(2, 16, 2);
    const NpuStageOutputShape shape{3, 2, 16, false, 0};
    std::vector<float> out;
    std::string error;
    EXPECT_FALSE(
        RunNpuDynamicStage(nullptr, image.size(), block.Bytes().data(), block.Bytes().size(), shape, out, error));
    EXPECT_EQ(error, "image or parameter block is null");
    // 160 is the full length of a block with one record, 64 + 96.
    EXPECT_FALSE(RunNpuDynamicStage(image.data(), image.size(), nullptr, 160, shape, out, error));
    EXPECT_EQ(error, "image or parameter block is null");
    EXPECT_TRUE(out.empty());
}

}  // namespace
