/*
 * Checks the crop, resize and YUV to RGB conversion with synthetic frames whose results can be
 * worked out by hand. The pixel tests build an Nv12 frame, run it through Convert and compare the
 * planar output with a formula or a constant. The crop limit helpers are also called directly, to
 * pin how a region that leaves the frame is split into a source crop and a destination crop. The
 * last test passes null pointers and a zero size, and reads the complaints of the void helpers
 * from a LogCapture.
 */
#include "engine/tarvik/face_detection/ZuTracking/pre/preprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using ovra::ZUCropRoi;
using ovra::ZUTrackingRoi;

// An NV12 frame allocated to its exact size (so the sanitiser build sees any read beyond it).
struct Nv12 {
    int w, h;
    std::vector<uint8_t> data;
    // Luma comes first, then interleaved chroma pairs with V ahead of U. A 64 x 48 frame holds
    // 3072 luma and 1536 chroma bytes. The sides have to be even, because the loop writes two
    // bytes per step.
    Nv12(int width, int height, uint8_t y, uint8_t u, uint8_t v)
        : w(width), h(height), data(static_cast<size_t>(width) * height * 3 / 2) {
        std::fill(data.begin(), data.begin() + w * h, y);
        for (int i = w * h; i < static_cast<int>(data.size()); i += 2) {
            data[i] = v;
            data[i + 1] = u;
        }
    }
    uint8_t& Y(int x, int yy) { return data[static_cast<size_t>(yy) * w + x]; }
    // A chroma row is w bytes long and a pair covers two luma columns, so cx runs to w / 2 - 1.
    uint8_t& V(int cx, int cy) { return data[static_cast<size_t>(w) * h + cy * w + 2 * cx]; }
};

std::vector<uint8_t> Convert(Nv12& f, ZUTrackingRoi roi, int dw, int dh, int channels) {
    // The 0xEE fill makes an output byte that was never written differ from the zeros some tests
    // expect outside the frame.
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * channels, 0xEE);
    EXPECT_EQ(ovra::CropResizeYuv2rgbAcc(f.data.data(), f.w, f.h, out.data(), roi, dw, dh, channels), 0);
    return out;
}

// BT.601 video range in floating point: the fixed-point conversion must stay within 1 of it. The
// green weight of V is the system's 883 / 1024 (0.862) rather than BT.601's 0.813.
void ExpectBt601(int y, int u, int v, const uint8_t* rgb, size_t plane) {
    // Luma below 16 counts as black, so 5 gives the same result as 16.
    const double yy = 1.164 * (std::max(y, 16) - 16);
    const double r = yy + 1.596 * (v - 128), g = yy - 883.0 / 1024.0 * (v - 128) - 0.391 * (u - 128),
                 b = yy + 2.018 * (u - 128);
    auto clamp = [](double x) { return std::min(255.0, std::max(0.0, x)); };
    // The output is planar: red, green and blue of one pixel lie plane bytes apart, not next to
    // each other.
    EXPECT_NEAR(rgb[0], clamp(r), 1.01) << y << " " << u << " " << v;
    EXPECT_NEAR(rgb[plane], clamp(g), 1.01) << y << " " << u << " " << v;
    EXPECT_NEAR(rgb[2 * plane], clamp(b), 1.01) << y << " " << u << " " << v;
}

TEST(PreprocessTest, ColoursFollowBt601VideoRange) {
    struct Case {
        uint8_t y, u, v;
    } cases[] = {{128, 128, 128}, {16, 128, 128}, {5, 128, 128}, {235, 128, 128},
                 {100, 90, 180},  {180, 200, 60}, {60, 30, 220}, {250, 250, 250}};
    for (const Case& c : cases) {
        Nv12 f(64, 48, c.y, c.u, c.v);
        const std::vector<uint8_t> out = Convert(f, {8, 8, 32, 32}, 16, 16, 3);
        // Samples row 5, column 5 of the 16 x 16 output; a plane is 16 * 16 = 256 bytes.
        ExpectBt601(c.y, c.u, c.v, out.data() + 5 * 16 + 5, 256);
    }
    Nv12 grey(64, 48, 128, 128, 128);
    const std::vector<uint8_t> out = Convert(grey, {8, 8, 32, 32}, 16, 16, 3);
    for (uint8_t v : out) {
        EXPECT_EQ(v, 130);  // 1192 * 112 / 1024
    }
    Nv12 below(64, 48, 3, 128, 128), black(64, 48, 16, 128, 128);
    EXPECT_EQ(Convert(below, {8, 8, 32, 32}, 16, 16, 3), Convert(black, {8, 8, 32, 32}, 16, 16, 3));
}

TEST(PreprocessTest, LumaIsTheRoundedAverageOfEach2x2Block) {
    Nv12 f(32, 32, 0, 128, 128);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // The largest value is 10 * 15 + 15 + 1 = 166, so the cast to a byte loses nothing.
            f.Y(x, y) = static_cast<uint8_t>(10 * (x / 2) + (y / 2) + ((x + y) & 1));  // 2x2 blocks with a +1 dither
        }
    }
    const std::vector<uint8_t> out = Convert(f, {0, 0, 32, 32}, 16, 16, 1);
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            // avg(avg(b, b+1), avg(b+1, b)) with rounding up = b + 1
            EXPECT_EQ(out[i * 16 + j], 10 * j + i + 1) << i << "," << j;
        }
    }
}

TEST(PreprocessTest, RegionLeftOfTheFrameLeavesItsOutsidePartZero) {
    // The region starts 8 columns left of the frame and is halved, so 4 output columns stay zero.
    // Output column 4 then covers frame columns 0 and 1 (luma 50) and column 5 covers columns 2
    // and 3 (luma 200). One-channel output is the luma itself, without the video range scaling of
    // the RGB case.
    Nv12 f(64, 48, 200, 128, 128);
    for (int y = 0; y < 48; ++y) {
        f.Y(0, y) = 50;  // mark the frame's first column pair
        f.Y(1, y) = 50;
    }
    const std::vector<uint8_t> out = Convert(f, {-8, 4, 32, 32}, 16, 16, 1);
    for (int i = 0; i < 15; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(out[i * 16 + j], 0) << i << "," << j;
        }
        EXPECT_EQ(out[i * 16 + 4], 50) << i;  // starts at the frame's first column
        EXPECT_EQ(out[i * 16 + 5], 200) << i;
    }
    ZUCropRoi src{}, dst{};
    int32_t vw = 0, vh = 0;
    // Of the 40 columns starting at -10, 10 fall outside: the destination starts at 10, the source
    // at 0, and 30 are valid.
    ovra::ComputeCropRoi({-10, 0, 40, 20}, 64, 48, &src, &dst, &vw, &vh);
    EXPECT_EQ(dst.left, 10);
    EXPECT_EQ(src.left, 0);
    EXPECT_EQ(vw, 30);
}

TEST(PreprocessTest, CropLimitsTable) {
    // Right edges are exclusive. In the first row the region spans -5 to 75 on a frame 64 wide, so
    // the 64 valid columns land at 5 to 69 of the destination.
    struct Case {
        ZUTrackingRoi roi;
        int32_t W;
        int32_t valid, srcL, srcR, dstL, dstR;
    } cases[] = {
        {{-5, 0, 80, 1}, 64, 64, 0, 64, 5, 69},   // starts before, ends after
        {{-5, 0, 30, 1}, 64, 25, 0, 25, 5, 30},   // starts before, ends inside
        {{10, 0, 60, 1}, 64, 54, 10, 64, 0, 54},  // starts inside, ends after
        {{10, 0, 20, 1}, 64, 20, 10, 30, 0, 20},  // inside
    };
    for (const Case& c : cases) {
        ZUCropRoi src{}, dst{};
        ZUCropRoi* ps = &src;
        ZUCropRoi* pd = &dst;
        int32_t valid = 0;
        ovra::LimitCropRoiX(c.roi, c.W, &ps, &pd, &valid);
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(src.left, c.srcL);
        EXPECT_EQ(src.right, c.srcR);
        EXPECT_EQ(dst.left, c.dstL);
        EXPECT_EQ(dst.right, c.dstR);
    }
    // An odd start moves the source crop one column (and row) earlier, not the destination crop.
    ZUCropRoi src{}, dst{};
    int32_t vw = 0, vh = 0;
    ovra::ComputeCropRoi({11, 7, 20, 20}, 64, 48, &src, &dst, &vw, &vh);
    EXPECT_EQ(src.left, 10);
    EXPECT_EQ(src.top, 6);
    EXPECT_EQ(dst.left, 0);
    EXPECT_EQ(dst.top, 0);
}

TEST(PreprocessTest, LastColumnOfTheCropStaysZero) {
    Nv12 f(64, 48, 120, 128, 128);
    // With an odd 31 x 31 output at scale 1, column 29 still carries the luma and column 30 is
    // zero. The even 16 x 16 case below is filled to its last column and row.
    const std::vector<uint8_t> out = Convert(f, {0, 0, 31, 31}, 31, 31, 1);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(out[i * 31 + 29], 120);
        EXPECT_EQ(out[i * 31 + 30], 0);
    }
    const std::vector<uint8_t> even = Convert(f, {0, 0, 32, 32}, 16, 16, 1);
    EXPECT_TRUE(std::all_of(even.begin(), even.end(), [](uint8_t v) { return v == 120; }));
}

TEST(PreprocessTest, RightEdgeChromaStaysInItsRow) {
    // Chroma V grows with the column; the last column pair of the frame must not borrow the next
    // row's first pair. The frame is allocated to its exact size.
    Nv12 f(64, 48, 128, 128, 128);
    for (int cy = 0; cy < 24; ++cy) {
        for (int cx = 0; cx < 32; ++cx) {
            f.V(cx, cy) = static_cast<uint8_t>(100 + 4 * cx);
        }
    }
    // The region ends at frame column 64, so its last output columns use the last chroma pair. The
    // first plane is red, which rises with V; a pair taken from the next row would have V = 100
    // and make it drop.
    const std::vector<uint8_t> out = Convert(f, {32, 16, 32, 32}, 32, 32, 3);
    for (int i = 0; i < 26; ++i) {
        for (int j = 1; j < 31; ++j) {
            // Equal neighbours are allowed: two columns share a pair, and red saturates at 255
            // once V is above about 206.
            EXPECT_GE(out[i * 32 + j], out[i * 32 + j - 1]) << i << "," << j;
        }
    }
}

TEST(PreprocessTest, BadArgumentsAreReported) {
    tarvik_test::LogCapture capture;
    Nv12 f(16, 16, 100, 128, 128);
    std::vector<uint8_t> out(64, 7);
    // A destination width of 0 returns 1 and leaves the output as it was, hence the check for 7
    // below.
    EXPECT_EQ(ovra::CropResizeYuv2rgbAcc(f.data.data(), 16, 16, out.data(), {0, 0, 8, 8}, 0, 8, 1), 1);
    EXPECT_EQ(out[0], 7);
    ZUCropRoi src{}, dst{};
    EXPECT_EQ(ovra::InitYuv2rgb({0, 0, 8, 8}, 16, 16, &src, &dst, 8, 8, 1, nullptr), 1);
    // These helpers return nothing, so the error log is where their refusal shows. The two limit
    // calls differ: X gets valid addresses of a null pointer, Y gets a null address as its first
    // crop argument.
    ovra::ProcOneChannelData(nullptr, 16, out.data(), 8, 8, &src, &dst, 1.0f);
    ovra::ProcThreeChannelData(f.data.data(), 16, 16, nullptr, 8, 8, &src, &dst, 1.0f);
    ovra::CoordEven(nullptr);
    ZUCropRoi* none = nullptr;
    int32_t valid = 0;
    ovra::LimitCropRoiX({0, 0, 8, 8}, 16, &none, &none, &valid);
    ovra::LimitCropRoiY({0, 0, 8, 8}, 16, nullptr, &none, &valid);
    EXPECT_TRUE(capture.Has(3, "ProcOneChannelData error for input parameter is nullptr."));
    EXPECT_TRUE(capture.Has(3, "ProcThreeChannelData error for input parameter nullptr."));
    EXPECT_TRUE(capture.Has(3, "CoordEven error for input parameter is nullptr."));
    EXPECT_TRUE(capture.Has(3, "LimitCropRoiX error for input parameter is nullptr."));
    EXPECT_TRUE(capture.Has(3, "LimitCropRoiY error for input parameter is nullptr."));
}

}  // namespace
