// FaceCVCommonUtils: frame rotation, half precision, NV12 to BGR, debug dump, and face-result rotation.
#include "algorithm/face_utils/face_cv_common_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/kernel_path_params.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::FaceCVCommonUtils;
using ovra::TKDegree;

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b;
}

// Independent decoding of binary16 from its fields.
float DecodeHalf(uint16_t h, bool& isNan) {
    const int sign = (h >> 15) & 1;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    isNan = exponent == 31 && mantissa != 0;
    float magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        magnitude = INFINITY;
    } else {
        magnitude = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
    }
    return sign != 0 ? -magnitude : magnitude;
}

TEST(HalfPrecisionTest, NamedCases) {
    struct Case {
        uint16_t half;
        float expected;
    };
    const Case cases[] = {{0x3C00, 1.0f},      {0xC000, -2.0f},      {0x7BFF, 65504.0f},
                          {0x0001, 0x1p-24f},  {0x0000, 0.0f},       {0x7C00, INFINITY},
                          {0xFC00, -INFINITY}, {0x03FF, 0x3FFp-24f}, {0x0400, 0x1p-14f}};
    for (const Case& c : cases) {
        EXPECT_EQ(Bits(FaceCVCommonUtils::ConvUint16ToFloat(c.half)), Bits(c.expected)) << std::hex << c.half;
    }
    EXPECT_EQ(Bits(FaceCVCommonUtils::ConvUint16ToFloat(0x8000)), 0x80000000u);
    const float nan = FaceCVCommonUtils::ConvUint16ToFloat(0x7E00);
    EXPECT_TRUE(std::isnan(nan));
    EXPECT_EQ(Bits(nan), 0x7FC00000u);
}

TEST(HalfPrecisionTest, EveryPatternIsExact) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        bool isNan = false;
        const float expected = DecodeHalf(static_cast<uint16_t>(h), isNan);
        const uint32_t got = Bits(FaceCVCommonUtils::ConvUint16ToFloat(static_cast<uint16_t>(h)));
        if (isNan) {
            // Exponent all ones, payload at the top of the mantissa, sign kept.
            ASSERT_EQ(got, ((h & 0x8000u) << 16) | 0x7F800000u | ((h & 0x3FFu) << 13)) << std::hex << h;
        } else {
            ASSERT_EQ(got, Bits(expected)) << std::hex << h;
        }
    }
}

// A uniform NV12 frame of width x 2 (stride = width) converted under every path; returns the B,G,R rows.
std::vector<std::vector<uint8_t>> ConvertUniform(int32_t width, uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> frame(static_cast<size_t>(width) * 3, y);
    for (int32_t c = 0; c < width; ++c) {
        frame[2 * width + c] = c % 2 == 0 ? u : v;
    }
    std::vector<std::vector<uint8_t>> outs;
    std::vector<uint32_t> paths = {ovra::TK_KERNEL_SCALAR};
    for (uint32_t p : tarvik_test::VectorPathMasks()) {
        paths.push_back(p);
    }
    for (uint32_t p : paths) {
        tarvik_test::ScopedPathMask mask(p);
        std::vector<uint8_t> out(static_cast<size_t>(width) * 2 * 3, 0x5A);
        EXPECT_EQ(FaceCVCommonUtils::ConvertNV12ToFixedBGR(frame.data(), out.data(), {width, 2, width}, width), 0);
        outs.push_back(out);
    }
    return outs;
}

struct Nv12Case {
    uint8_t y, u, v;
    int blockB, blockG, blockR;  // -1: not checked
    int tailB, tailG, tailR;
};

class Nv12ColourTest : public ::testing::TestWithParam<Nv12Case> {};

TEST_P(Nv12ColourTest, BlockColumnsAndRemainingColumns) {
    const Nv12Case k = GetParam();
    const int32_t width = 20;  // columns 0..15 are one block, 16..19 follow the pair rule
    for (const std::vector<uint8_t>& out : ConvertUniform(width, k.y, k.u, k.v)) {
        for (int row = 0; row < 2; ++row) {
            for (int c = 0; c < width; ++c) {
                const uint8_t* px = out.data() + (row * width + c) * 3;
                const bool block = c < 16;
                const int want[3] = {block ? k.blockB : k.tailB, block ? k.blockG : k.tailG,
                                     block ? k.blockR : k.tailR};
                for (int ch = 0; ch < 3; ++ch) {
                    if (want[ch] >= 0) {
                        EXPECT_EQ(px[ch], want[ch]) << "row " << row << " column " << c << " channel " << ch;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Colours, Nv12ColourTest,
                         ::testing::Values(Nv12Case{16, 128, 128, 0, 0, 0, 0, 0, 0},
                                           Nv12Case{128, 128, 128, 130, 131, 130, 130, 131, 130},
                                           Nv12Case{235, 128, 128, 255, 255, 255, 255, 255, 255},
                                           Nv12Case{16, 171, 128, 87, -1, -1, 86, -1, -1},
                                           Nv12Case{0, 200, 128, 145, -1, -1, 126, -1, -1},
                                           Nv12Case{255, 255, 128, 255, 229, 255, 255, 229, 255}));

TEST(Nv12ConversionTest, NarrowFrameUsesPairRuleAndLeavesOddColumn) {
    // 15 wide: no whole block; columns 0..13 in pairs, column 14 unwritten. Y 0, U 200: the pair rule gives 126.
    for (const std::vector<uint8_t>& out : ConvertUniform(15, 0, 200, 128)) {
        for (int row = 0; row < 2; ++row) {
            for (int c = 0; c < 14; ++c) {
                EXPECT_EQ(out[(row * 15 + c) * 3], 126) << c;
            }
            for (int ch = 0; ch < 3; ++ch) {
                EXPECT_EQ(out[(row * 15 + 14) * 3 + ch], 0x5A);
            }
        }
    }
}

TEST(Nv12ConversionTest, OddLastRowAndShortFramesAreNotWritten) {
    std::vector<uint8_t> frame(4 * 3 + 4, 128);
    std::vector<uint8_t> out(4 * 3 * 3, 0x5A);
    EXPECT_EQ(FaceCVCommonUtils::ConvertNV12ToFixedBGR(frame.data(), out.data(), {4, 3, 4}, 4), 0);
    EXPECT_EQ(out[4 * 2 * 3 - 1], 130);
    for (size_t i = 4 * 2 * 3; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0x5A);
    }
    std::vector<uint8_t> single(4 * 3, 0x5A);
    EXPECT_EQ(FaceCVCommonUtils::ConvertNV12ToFixedBGR(frame.data(), single.data(), {4, 1, 4}, 4), 0);
    EXPECT_EQ(single, std::vector<uint8_t>(4 * 3, 0x5A));
}

TEST(Nv12ConversionTest, RowsNarrowerThanTheFrameAreRefused) {
    tarvik_test::LogCapture capture;
    std::vector<uint8_t> frame(8 * 3, 128);
    std::vector<uint8_t> out(8 * 2 * 3, 0x5A);
    EXPECT_EQ(FaceCVCommonUtils::ConvertNV12ToFixedBGR(frame.data(), out.data(), {8, 2, 8}, 7), 1);
    EXPECT_TRUE(capture.Has(3, "NV12 size is invalid! Width 8, stride 8, dstPitch 7."));
    EXPECT_EQ(FaceCVCommonUtils::ConvertNV12ToFixedBGR(frame.data(), out.data(), {8, 2, 6}, 8), 1);
    EXPECT_TRUE(capture.Has(3, "NV12 size is invalid! Width 8, stride 6, dstPitch 8."));
    EXPECT_EQ(out, std::vector<uint8_t>(8 * 2 * 3, 0x5A));
}

ovra::AIImageInfo Frame(float width, float height, int32_t format) {
    ovra::AIImageInfo info;
    info.width = width;
    info.height = height;
    info.stride = width;
    info.format = format;
    return info;
}

TEST(RotateImageTest, ClockwiseDescribesTheRotatedFrame) {
    const ovra::AIImageInfo in = Frame(640, 480, ovra::TK_IMAGE_BGR888);
    std::vector<uint8_t> src(640 * 480 * 3, 1);
    std::vector<uint8_t> dst(src.size(), 0);
    ovra::AIImageInfo out;
    out.degree = 77;
    out.tag = 5;
    EXPECT_EQ(FaceCVCommonUtils::RotateImageClockwise(in, out, src.data(), dst.data(), ovra::TK_DEGREE_90), 0);
    EXPECT_EQ(out.width, 480.0f);
    EXPECT_EQ(out.height, 640.0f);
    EXPECT_EQ(out.stride, 480.0f);
    EXPECT_EQ(out.format, ovra::TK_IMAGE_BGR888);
    EXPECT_EQ(out.degree, 77);
    EXPECT_EQ(out.tag, 5u);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(FaceCVCommonUtils::RotateImageClockwise(in, out, src.data(), dst.data(), ovra::TK_DEGREE_180), 0);
    EXPECT_EQ(out.width, 640.0f);
    EXPECT_EQ(out.stride, 640.0f);
}

TEST(RotateImageTest, UnturnedCopyOfEachFormat) {
    struct Case {
        int32_t format;
        size_t bytes;
    };
    // 5 x 3 YUV: three luma rows and one chroma row.
    for (const Case& c : {Case{ovra::TK_IMAGE_BGR888, 5 * 3 * 3}, Case{ovra::TK_IMAGE_YUV420SP_SWAP, 5 * 4}}) {
        const ovra::AIImageInfo in = Frame(5, 3, c.format);
        std::vector<uint8_t> src(c.bytes);
        for (size_t i = 0; i < src.size(); ++i) {
            src[i] = static_cast<uint8_t>(i + 1);
        }
        std::vector<uint8_t> dst(c.bytes, 0);
        ovra::AIImageInfo out;
        EXPECT_EQ(FaceCVCommonUtils::RotateImageClockwise(in, out, src.data(), dst.data(), ovra::TK_DEGREE_0), 0);
        EXPECT_EQ(dst, src);
    }
}

// The NPU path's 4:2:0 format (1) shares the layout of format 0: it turns at every degree with the
// same bytes, the chroma pairs kept in their order.
TEST(RotateImageTest, NativeYuvTurnsLikeSwappedYuv) {
    const int w = 6, h = 4;
    std::vector<uint8_t> src(w * h * 3 / 2);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<uint8_t>(3 * i + 1);
    }
    for (const TKDegree degree : {ovra::TK_DEGREE_0, ovra::TK_DEGREE_90, ovra::TK_DEGREE_180, ovra::TK_DEGREE_270}) {
        std::vector<uint8_t> swapped(src.size(), 0);
        std::vector<uint8_t> native(src.size(), 0);
        ovra::AIImageInfo outSwapped;
        ovra::AIImageInfo outNative;
        ASSERT_EQ(FaceCVCommonUtils::RotateImageClockwise(Frame(w, h, ovra::TK_IMAGE_YUV420SP_SWAP), outSwapped,
                                                          src.data(), swapped.data(), degree),
                  0);
        ASSERT_EQ(FaceCVCommonUtils::RotateImageClockwise(Frame(w, h, ovra::TK_IMAGE_YUV420SP_NATIVE), outNative,
                                                          src.data(), native.data(), degree),
                  0)
            << degree;
        EXPECT_EQ(native, swapped) << degree;
        EXPECT_EQ(outNative.width, outSwapped.width);
        EXPECT_EQ(outNative.format, ovra::TK_IMAGE_YUV420SP_NATIVE);
        std::vector<uint8_t> direct(src.size(), 0);
        ASSERT_EQ(FaceCVCommonUtils::RotateImage(Frame(w, h, ovra::TK_IMAGE_YUV420SP_NATIVE), src.data(), direct.data(),
                                                 degree),
                  0);
        EXPECT_EQ(direct, swapped) << degree;
    }
    // 90 degrees: output luma row 0 is source column 0 from the bottom up; chroma pair 0 of the
    // output is the last chroma row's first pair.
    std::vector<uint8_t> turned(src.size(), 0);
    ovra::AIImageInfo out;
    ASSERT_EQ(FaceCVCommonUtils::RotateImageClockwise(Frame(w, h, ovra::TK_IMAGE_YUV420SP_NATIVE), out, src.data(),
                                                      turned.data(), ovra::TK_DEGREE_90),
              0);
    EXPECT_EQ(turned[0], src[3 * w]);
    EXPECT_EQ(turned[3], src[0]);
    EXPECT_EQ(turned[w * h], src[w * h + w]);
    EXPECT_EQ(turned[w * h + 1], src[w * h + w + 1]);
}

TEST(RotateImageTest, Failures) {
    tarvik_test::LogCapture capture;
    std::vector<uint8_t> src(4 * 4 * 3, 1);
    std::vector<uint8_t> dst(src.size(), 0);
    ovra::AIImageInfo out;
    // A format no rotation handles is refused at every degree, never reported as done.
    const ovra::AIImageInfo luma = Frame(4, 4, ovra::TK_IMAGE_YUV400);
    EXPECT_EQ(FaceCVCommonUtils::RotateImageClockwise(luma, out, src.data(), dst.data(), ovra::TK_DEGREE_0), 1);
    EXPECT_TRUE(capture.Has(3, "unsupported image format:3."));
    EXPECT_EQ(out.width, 4.0f);
    EXPECT_EQ(out.format, 3);
    for (const TKDegree degree : {ovra::TK_DEGREE_90, ovra::TK_DEGREE_180, ovra::TK_DEGREE_270}) {
        capture.Clear();
        EXPECT_EQ(FaceCVCommonUtils::RotateImageClockwise(luma, out, src.data(), dst.data(), degree), 1);
        EXPECT_EQ(capture.Messages(3),
                  (std::vector<std::string>{"unsupported image format:3.", "ImgRotateHandle failed."}));
        EXPECT_EQ(FaceCVCommonUtils::RotateImage(luma, src.data(), dst.data(), degree), 1);
    }
    EXPECT_EQ(dst, std::vector<uint8_t>(src.size(), 0));

    const ovra::AIImageInfo bgr = Frame(4, 4, ovra::TK_IMAGE_BGR888);
    EXPECT_EQ(FaceCVCommonUtils::RotateImage(bgr, nullptr, dst.data(), ovra::TK_DEGREE_90), 1);
    EXPECT_TRUE(capture.Has(3, "GetBuffer error, inputBuffer:1, imageTensorBuffer:0."));
    EXPECT_EQ(FaceCVCommonUtils::RotateImageClockwise(bgr, out, src.data(), nullptr, ovra::TK_DEGREE_270), 1);
    EXPECT_TRUE(capture.Has(3, "GetBuffer error, inputBuffer:0, imageTensorBuffer:1."));
    EXPECT_TRUE(capture.Has(3, "ImgRotateHandle failed."));
    EXPECT_EQ(FaceCVCommonUtils::RotateImageClockwise(bgr, out, src.data(), nullptr, ovra::TK_DEGREE_0), 1);
    EXPECT_TRUE(capture.Has(3, "imageBuffer memcpy failed."));

    // A degree outside the enumeration copies a BGR frame but fails for a YUV frame.
    const auto odd = static_cast<TKDegree>(45);
    EXPECT_EQ(FaceCVCommonUtils::RotateImageClockwise(bgr, out, src.data(), dst.data(), odd), 0);
    EXPECT_EQ(dst, src);
    const ovra::AIImageInfo yuv = Frame(4, 4, ovra::TK_IMAGE_YUV420SP_SWAP);
    EXPECT_EQ(FaceCVCommonUtils::RotateImageClockwise(yuv, out, src.data(), dst.data(), odd), 1);
    EXPECT_TRUE(capture.Has(3, "rotateYuvImage error, faceDegree[45]."));
    EXPECT_TRUE(capture.Has(3, "Image angle is not supported! Angle is 45 ."));
}

TEST(DebugDumpTest, WritesExistingFileOnly) {
    char path[] = "/tmp/tarvik_dump_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    FaceCVCommonUtils::WriteTinyYuv2File(data, 5, path);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, (std::vector<char>{1, 2, 3, 4, 5}));
    std::remove(path);

    tarvik_test::LogCapture capture;
    FaceCVCommonUtils::WriteTinyYuv2File(data, 5, "/tmp/tarvik_no_such_dir/none.yuv");
    EXPECT_TRUE(capture.Has(3, "realpath failed!"));
    FaceCVCommonUtils::WriteTinyYuv2File(data, 5, std::string(5000, 'a'));
    EXPECT_EQ(capture.Count("realpath failed!"), 2);
}

TEST(FaceResultRotationTest, BoxTurns) {
    ovra::TKFaceBBox in;
    in.left = 10;
    in.top = 20;
    in.right = 110;
    in.bottom = 220;
    in.faceConf = 0.9f;
    in.faceID = 3;
    struct Case {
        TKDegree degree;
        float width, height;  // the rotated frame
        float left, top, right, bottom;
    };
    const Case cases[] = {{ovra::TK_DEGREE_90, 480, 640, 260, 10, 460, 110},
                          {ovra::TK_DEGREE_180, 640, 480, 530, 260, 630, 460},
                          {ovra::TK_DEGREE_270, 480, 640, 20, 530, 220, 630}};
    for (const Case& c : cases) {
        ovra::TKFaceBBox out;
        out.faceConf = 0.25f;
        out.faceID = -1;
        EXPECT_EQ(FaceCVCommonUtils::RotateFaceBboxClockwise(Frame(c.width, c.height, 11), in, c.degree, out), 0);
        EXPECT_EQ(out.left, c.left);
        EXPECT_EQ(out.top, c.top);
        EXPECT_EQ(out.right, c.right);
        EXPECT_EQ(out.bottom, c.bottom);
        EXPECT_EQ(out.faceConf, 0.25f);
        EXPECT_EQ(out.faceID, -1);
    }
    ovra::TKFaceBBox copy;
    EXPECT_EQ(FaceCVCommonUtils::RotateFaceBboxClockwise(Frame(640, 480, 11), in, ovra::TK_DEGREE_0, copy), 0);
    EXPECT_EQ(copy.faceID, 3);
    EXPECT_EQ(copy.faceConf, 0.9f);
    EXPECT_EQ(copy.bottom, 220.0f);
    ovra::TKFaceBBox untouched;
    untouched.left = 7;
    EXPECT_EQ(FaceCVCommonUtils::RotateFaceBboxClockwise(Frame(640, 480, 11), in, static_cast<TKDegree>(45), untouched),
              0);
    EXPECT_EQ(untouched.left, 7.0f);
    EXPECT_EQ(untouched.faceID, 0);
}

TEST(FaceResultRotationTest, LandmarksTurnAllSlots) {
    struct Case {
        TKDegree degree;
        float x, y;              // where (10, 20) goes on a 640 x 480 frame
        float unusedX, unusedY;  // where (0, 0) goes
    };
    const Case cases[] = {{ovra::TK_DEGREE_90, 460, 10, 480, 0},
                          {ovra::TK_DEGREE_180, 630, 460, 640, 480},
                          {ovra::TK_DEGREE_270, 20, 630, 0, 640},
                          {ovra::TK_DEGREE_0, 10, 20, 0, 0},
                          {static_cast<TKDegree>(45), 10, 20, 0, 0}};
    for (const Case& c : cases) {
        ovra::TKFacePoints points;
        points.pointNum = 1;
        points.x[0] = 10;
        points.y[0] = 20;
        points.score[0] = 0.5f;
        points.left = 3;
        EXPECT_EQ(FaceCVCommonUtils::RotateFaceLandmarkClockwise(Frame(640, 480, 11), points, c.degree), 0);
        EXPECT_EQ(points.x[0], c.x) << c.degree;
        EXPECT_EQ(points.y[0], c.y) << c.degree;
        EXPECT_EQ(points.x[144], c.unusedX) << c.degree;
        EXPECT_EQ(points.y[144], c.unusedY) << c.degree;
        EXPECT_EQ(points.pointNum, 1u);
        EXPECT_EQ(points.score[0], 0.5f);
        EXPECT_EQ(points.left, 3.0f);
    }
}

TEST(FaceResultRotationTest, MaskTurnsMoveTheCorner) {
    struct Case {
        TKDegree degree;
        int row, column;
    };
    const Case cases[] = {{ovra::TK_DEGREE_0, 0, 0},
                          {ovra::TK_DEGREE_90, 0, 15},
                          {ovra::TK_DEGREE_180, 15, 15},
                          {ovra::TK_DEGREE_270, 15, 0}};
    for (const Case& c : cases) {
        ovra::TKFaceMask mask;
        mask.maskSize = 16;
        mask.mask[0] = 1;
        mask.mask[300] = 9;  // past the 16 x 16 grid: kept
        EXPECT_EQ(FaceCVCommonUtils::RotateFaceMaskClockwise(mask, c.degree), 0);
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(mask.mask[i], i == c.row * 16 + c.column ? 1 : 0) << c.degree << " cell " << i;
        }
        EXPECT_EQ(mask.mask[300], 9);
        EXPECT_EQ(mask.maskSize, 16);
    }
}

TEST(FaceResultRotationTest, MaskQuarterTurnMatchesRotationOfEveryCell) {
    ovra::TKFaceMask mask;
    mask.maskSize = 16;
    for (int i = 0; i < 256; ++i) {
        mask.mask[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(FaceCVCommonUtils::RotateFaceMaskClockwise(mask, ovra::TK_DEGREE_90), 0);
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            EXPECT_EQ(mask.mask[j * 16 + (15 - i)], i * 16 + j);
        }
    }
}

TEST(FaceResultRotationTest, MaskFailures) {
    tarvik_test::LogCapture capture;
    ovra::TKFaceMask mask;
    mask.maskSize = 16;
    mask.mask[5] = 1;
    const ovra::TKFaceMask before = mask;
    EXPECT_EQ(FaceCVCommonUtils::RotateFaceMaskClockwise(mask, static_cast<TKDegree>(45)), 1);
    EXPECT_TRUE(capture.Has(3, "GetFaceMaskRotateMap failed."));
    EXPECT_EQ(std::memcmp(mask.mask, before.mask, sizeof(mask.mask)), 0);

    std::vector<uint32_t> map(256, 0);
    EXPECT_EQ(FaceCVCommonUtils::GetFaceMaskRotateMap(map, static_cast<TKDegree>(45)), 1);
    EXPECT_EQ(FaceCVCommonUtils::GetFaceMaskRotateMap(map, ovra::TK_DEGREE_270), 0);
    EXPECT_EQ(map[0], 15u * 16u);
    // A map shorter than the grid would be written past its end.
    std::vector<uint32_t> shortMap(64, 0);
    EXPECT_EQ(FaceCVCommonUtils::GetFaceMaskRotateMap(shortMap, ovra::TK_DEGREE_90), 1);
    EXPECT_EQ(shortMap, std::vector<uint32_t>(64, 0));

    // A side past the mask grid is refused.
    for (int32_t side : {65, -1}) {
        ovra::TKFaceMask big;
        big.maskSize = side;
        big.mask[0] = 4;
        EXPECT_EQ(FaceCVCommonUtils::RotateFaceMaskClockwise(big, ovra::TK_DEGREE_90), 1);
        EXPECT_TRUE(capture.Has(3, "mask size " + std::to_string(side) + " is out of range."));
        EXPECT_EQ(big.mask[0], 4);
    }
}

TEST(FaceResultRotationTest, MaskOfAnotherSideTurnsOnItsOwnGrid) {
    for (int32_t side : {8, 64}) {
        ovra::TKFaceMask mask;
        mask.maskSize = side;
        mask.mask[0] = 1;
        EXPECT_EQ(FaceCVCommonUtils::RotateFaceMaskClockwise(mask, ovra::TK_DEGREE_90), 0);
        EXPECT_EQ(mask.mask[side - 1], 1) << side;
        EXPECT_EQ(mask.mask[0], 0) << side;
    }
}

}  // namespace
