// Statuses, messages and worked examples of RotateUtils and ConvertUtils.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "algorithm/image_utils/convert_utils.h"
#include "algorithm/image_utils/rotate_utils.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::ConvertUtils;
using ovra::RotateUtils;

std::vector<uint8_t> Ramp(size_t count) {
    std::vector<uint8_t> v(count);
    for (size_t i = 0; i < count; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return v;
}

TEST(RotateUtilsTest, BgrQuarterTurnPlacesRowOneColumnZeroFirst) {
    // 4 wide, 2 high: pixel (r, c) holds bytes 10 r + c, 100 + 10 r + c, 200 + 10 r + c.
    std::vector<uint8_t> src(4 * 2 * 3);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 4; ++c) {
            src[(r * 4 + c) * 3] = static_cast<uint8_t>(10 * r + c);
            src[(r * 4 + c) * 3 + 1] = static_cast<uint8_t>(100 + 10 * r + c);
            src[(r * 4 + c) * 3 + 2] = static_cast<uint8_t>(200 + 10 * r + c);
        }
    }
    std::vector<uint8_t> dst(src.size(), 0);
    ASSERT_EQ(RotateUtils::RGBImgRotate(src.data(), dst.data(), 4, 2, ovra::ROTATE_ANGLE_90), 0);
    // Output 2 wide, 4 high; first row: source (1, 0), then (0, 0).
    const std::vector<uint8_t> firstRow = {10, 110, 210, 0, 100, 200};
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 6), firstRow);
    const std::vector<uint8_t> lastRow = {13, 113, 213, 3, 103, 203};
    EXPECT_EQ(std::vector<uint8_t>(dst.end() - 6, dst.end()), lastRow);
}

TEST(RotateUtilsTest, BgrUnsupportedAngleCopies) {
    const std::vector<uint8_t> src = Ramp(5 * 3 * 3);
    std::vector<uint8_t> dst(src.size(), 0);
    EXPECT_EQ(RotateUtils::RGBImgRotate(src.data(), dst.data(), 5, 3, static_cast<ovra::RotateAngle>(45)), 0);
    EXPECT_EQ(dst, src);
}

TEST(RotateUtilsTest, BgrNullBufferIsRefused) {
    tarvik_test::LogCapture capture;
    std::vector<uint8_t> dst(12, 0);
    EXPECT_EQ(RotateUtils::RGBImgRotate(nullptr, dst.data(), 2, 2, ovra::ROTATE_ANGLE_90), 1);
    EXPECT_TRUE(capture.Has(3, "Image buffer is nullptr!"));
    EXPECT_EQ(RotateUtils::RGBImgRotate(nullptr, dst.data(), 2, 2, ovra::ROTATE_ANGLE_0), 1);
    EXPECT_TRUE(capture.Has(3, "equal memcpy_s err."));
}

TEST(RotateUtilsTest, YuvStrideZeroStandsForWidth) {
    const std::vector<uint8_t> src = Ramp(6 * 4 * 3 / 2);
    for (auto angle : {ovra::ROTATE_ANGLE_0, ovra::ROTATE_ANGLE_90, ovra::ROTATE_ANGLE_180, ovra::ROTATE_ANGLE_270}) {
        std::vector<uint8_t> a(src.size(), 0);
        std::vector<uint8_t> b(src.size(), 1);
        EXPECT_EQ(RotateUtils::YUVImgRotate(src.data(), a.data(), 6, 4, angle, 0), 0);
        EXPECT_EQ(RotateUtils::YUVImgRotate(src.data(), b.data(), 6, 4, angle, 6), 0);
        EXPECT_EQ(a, b) << angle;
    }
}

TEST(RotateUtilsTest, YuvRefusals) {
    const std::vector<uint8_t> src = Ramp(6 * 4 * 3 / 2);
    std::vector<uint8_t> dst(src.size(), 9);
    const std::vector<uint8_t> untouched = dst;
    tarvik_test::LogCapture capture;
    EXPECT_EQ(RotateUtils::YUVImgRotate(src.data(), dst.data(), 6, 4, ovra::ROTATE_ANGLE_90, 5), -1);
    EXPECT_TRUE(capture.Has(3, "WidthStride is invalid! Width 6, stride 5."));
    EXPECT_EQ(dst, untouched);
    EXPECT_EQ(RotateUtils::YUVImgRotate(src.data(), dst.data(), 6, 4, static_cast<ovra::RotateAngle>(45), 6), -1);
    EXPECT_TRUE(capture.Has(3, "Image angle is not supported! Angle is 45 ."));
    EXPECT_EQ(dst, untouched);
    // A null buffer is logged by the step, which reports nothing.
    EXPECT_EQ(RotateUtils::YUVImgRotate(nullptr, dst.data(), 6, 4, ovra::ROTATE_ANGLE_180, 6), 0);
    EXPECT_TRUE(capture.Has(3, "Image buffer is nullptr!"));
    EXPECT_EQ(dst, untouched);
}

TEST(RotateUtilsTest, YuvOddHeightUnturnedCopyStaysInsideTheFrame) {
    // 4 x 3: three luma rows and one chroma row, 16 bytes. The tightly packed copy moves exactly those bytes.
    const std::vector<uint8_t> src = Ramp(4 * 3 + 4);
    std::vector<uint8_t> dst((4 * 3 * 3) / 2, 0xEE);
    EXPECT_EQ(RotateUtils::YUVImgRotate(src.data(), dst.data(), 4, 3, ovra::ROTATE_ANGLE_0, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 16), src);
    EXPECT_EQ(dst[16], 0xEE);
    EXPECT_EQ(dst[17], 0xEE);
}

TEST(RotateUtilsTest, YuvQuarterTurnKeepsChromaPairsTogether) {
    // 4 x 2: luma 0..7, one chroma row of pairs (U0 V0) (U1 V1) = 50 51 60 61.
    const std::vector<uint8_t> src = {0, 1, 2, 3, 4, 5, 6, 7, 50, 51, 60, 61};
    std::vector<uint8_t> dst(12, 0);
    ASSERT_EQ(RotateUtils::YUVImgRotate(src.data(), dst.data(), 4, 2, ovra::ROTATE_ANGLE_90, 0), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{4, 0, 5, 1, 6, 2, 7, 3, 50, 51, 60, 61}));
    ASSERT_EQ(RotateUtils::YUVImgRotate(src.data(), dst.data(), 4, 2, ovra::ROTATE_ANGLE_180, 0), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{7, 6, 5, 4, 3, 2, 1, 0, 60, 61, 50, 51}));
    ASSERT_EQ(RotateUtils::YUVImgRotate(src.data(), dst.data(), 4, 2, ovra::ROTATE_ANGLE_270, 0), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{3, 7, 2, 6, 1, 5, 0, 4, 60, 61, 50, 51}));
}

TEST(RotateUtilsTest, EmptyFramesWriteNothing) {
    const std::vector<uint8_t> src(16, 1);
    for (auto angle : {ovra::ROTATE_ANGLE_90, ovra::ROTATE_ANGLE_180, ovra::ROTATE_ANGLE_270}) {
        for (auto size : {std::pair<int32_t, int32_t>{0, 4}, {4, 0}, {-2, 3}}) {
            std::vector<uint8_t> dst(16, 7);
            EXPECT_EQ(RotateUtils::RGBImgRotate(src.data(), dst.data(), size.first, size.second, angle), 0);
            EXPECT_EQ(RotateUtils::YUVImgRotate(src.data(), dst.data(), size.first, size.second, angle, 4), 0);
            EXPECT_EQ(dst, std::vector<uint8_t>(16, 7)) << angle;
        }
    }
}

TEST(ConvertUtilsTest, BgrToXbgr) {
    tarvik_test::LogCapture capture;
    const uint8_t one[3] = {1, 2, 3};
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(ConvertUtils::BGR2XBGR(one, out, 1, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 1, 2, 3}));

    struct Case {
        const uint8_t* src;
        uint8_t* dst;
        int32_t width;
        int32_t height;
    };
    const Case refused[] = {
        {one, out, 0, 1}, {one, out, 1, 0}, {one, out, -1, -1}, {nullptr, out, 1, 1}, {one, nullptr, 1, 1}};
    for (const Case& c : refused) {
        capture.Clear();
        EXPECT_EQ(ConvertUtils::BGR2XBGR(c.src, c.dst, c.width, c.height), -1);
        EXPECT_TRUE(capture.Has(3, "bgr888_to_xbgr8888 : parameter error.\\n"));
        ASSERT_EQ(capture.Entries().size(), 1u);
        EXPECT_EQ(capture.Entries()[0].tag, "ConvertUtils");
    }
}

TEST(RotateUtilsTest, LogsUnderItsOwnTag) {
    tarvik_test::LogCapture capture;
    uint8_t buf[6] = {};
    EXPECT_EQ(RotateUtils::YUVImgRotate(buf, buf + 3, 2, 2, ovra::ROTATE_ANGLE_90, 1), -1);
    ASSERT_EQ(capture.Entries().size(), 1u);
    EXPECT_EQ(capture.Entries()[0].tag, "RotateUtils");
}

}  // namespace
