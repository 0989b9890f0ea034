// Every vector path of the rotation and conversion kernels gives the same bytes as the scalar reference,
// and the reference places every pixel where the orientation table says, on awkward sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "algorithm/image_utils/convert_utils.h"
#include "algorithm/image_utils/image_kernels_internal.h"
#include "algorithm/image_utils/rotate_utils.h"
#include "tests/support/kernel_path_params.h"

namespace {

using ovra::RotateAngle;
using tarvik_test::ScopedPathMask;

// Only the YUV rotation and the NV12 conversion use pad; the BGR rotation and the BGR to XBGR
// tests run on packed rows whatever its value. It also becomes part of the test name.
struct FrameSize {
    int32_t width;
    int32_t height;
    int32_t pad;  // extra bytes per row of a YUV source, extra pixels per output row of the NV12 conversion
};

// Output buffers start filled with this value, so a byte that a kernel skips, or one it writes
// where nothing belongs, shows up as a mismatch unless the value there happens to be 0xA5 as well.
constexpr uint8_t kSentinel = 0xA5;

// The same count and seed give the same bytes on every run. The distribution draws int, since the
// standard does not allow uint8_t as its result type, and each draw is narrowed afterwards.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> v(count);
    for (uint8_t& b : v) {
        b = static_cast<uint8_t>(byte(rng));
    }
    return v;
}

// Orientation table: (row, column) of the output for a source pixel, and the output width.
void Place(RotateAngle angle, int32_t w, int32_t h, int32_t r, int32_t c, int32_t& outRow, int32_t& outCol) {
    switch (angle) {
        // A clockwise quarter turn: with w = 3 and h = 2, source (0, 0) lands at row 0, column 1,
        // the top right of an output 2 wide and 3 high.
        case ovra::ROTATE_ANGLE_90:
            outRow = c;
            outCol = h - 1 - r;
            break;
        case ovra::ROTATE_ANGLE_180:
            outRow = h - 1 - r;
            outCol = w - 1 - c;
            break;
        // The opposite quarter turn: with w = 3 and h = 2, source (0, 0) lands at row 2, column 0,
        // the bottom left.
        case ovra::ROTATE_ANGLE_270:
            outRow = w - 1 - c;
            outCol = r;
            break;
        default:
            outRow = r;
            outCol = c;
            break;
    }
}

int32_t OutWidth(RotateAngle angle, int32_t w, int32_t h) {
    return (angle == ovra::ROTATE_ANGLE_90 || angle == ovra::ROTATE_ANGLE_270) ? h : w;
}

// Brute-force rotation of a plane of w x h elements of e bytes (rows srcPitch bytes apart), packed output.
void OraclePlane(const uint8_t* src, int32_t srcPitch, uint8_t* dst, int32_t w, int32_t h, int32_t e,
                 RotateAngle angle) {
    const int32_t outW = OutWidth(angle, w, h);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
            int32_t orow = 0;
            int32_t ocol = 0;
            Place(angle, w, h, r, c, orow, ocol);
            for (int32_t k = 0; k < e; ++k) {
                // Bytes inside an element keep their order; only whole elements move. For w = 3, h
                // = 2, e = 3, a packed source and 90 degrees, source (1, 2) goes to (2, 0), so
                // bytes 15 to 17 are copied to bytes 12 to 14.
                dst[(static_cast<size_t>(orow) * outW + ocol) * e + k] =
                    src[static_cast<size_t>(r) * srcPitch + c * e + k];
            }
        }
    }
}

class KernelPathTest : public ::testing::TestWithParam<std::tuple<FrameSize, uint32_t>> {
protected:
    FrameSize Size() const { return std::get<0>(GetParam()); }
    uint32_t Path() const { return std::get<1>(GetParam()); }
};

constexpr RotateAngle kTurns[] = {ovra::ROTATE_ANGLE_90, ovra::ROTATE_ANGLE_180, ovra::ROTATE_ANGLE_270};

// The check is chained: the scalar run is compared with the brute-force oracle, then the path
// under test with the scalar run. A mismatch is recorded and the loop goes on to the next angle,
// while a non-zero return code ends the test.
TEST_P(KernelPathTest, BgrRotationMatchesReferenceAndOrientationTable) {
    const FrameSize s = Size();
    const size_t bytes = static_cast<size_t>(s.width) * s.height * 3;
    // The seed depends on the size but not on the path, so each path sees the same image for a
    // given size.
    const std::vector<uint8_t> src = RandomBytes(bytes, 1u + s.width * 131u + s.height);
    for (RotateAngle angle : kTurns) {
        std::vector<uint8_t> oracle(bytes, kSentinel);
        OraclePlane(src.data(), s.width * 3, oracle.data(), s.width, s.height, 3, angle);
        std::vector<uint8_t> reference(bytes, kSentinel);
        {
            // The inner block ends the mask's lifetime right after the call, so the scalar mask
            // and the one for the tested path never exist together.
            ScopedPathMask scalar(ovra::TK_KERNEL_SCALAR);
            ASSERT_EQ(ovra::RotateUtils::RGBImgRotate(src.data(), reference.data(), s.width, s.height, angle), 0);
        }
        EXPECT_EQ(reference, oracle) << "reference, angle " << angle;
        std::vector<uint8_t> out(bytes, kSentinel);
        {
            ScopedPathMask path(Path());
            ASSERT_EQ(ovra::RotateUtils::RGBImgRotate(src.data(), out.data(), s.width, s.height, angle), 0);
        }
        EXPECT_EQ(out, reference) << "angle " << angle;
    }
}

// A YUV source of the size, rows `pad` bytes longer than the width.
std::vector<uint8_t> YuvSource(const FrameSize& s, uint32_t seed) {
    return RandomBytes(static_cast<size_t>(s.width + s.pad) * (s.height + s.height / 2), seed);
}

// Brute-force YUV rotation of a YuvSource, tightly packed.
std::vector<uint8_t> OracleYuv(const std::vector<uint8_t>& src, const FrameSize& s, RotateAngle angle) {
    const int32_t stride = s.width + s.pad;
    const int32_t chromaRows = s.height / 2;
    std::vector<uint8_t> oracle((static_cast<size_t>(s.width) * s.height * 3) / 2, kSentinel);
    if (angle == ovra::ROTATE_ANGLE_0) {
        // Unturned rows keep all W bytes, luma and chroma alike.
        OraclePlane(src.data(), stride, oracle.data(), s.width, s.height + chromaRows, 1, angle);
    } else {
        OraclePlane(src.data(), stride, oracle.data(), s.width, s.height, 1, angle);
        OraclePlane(src.data() + static_cast<size_t>(stride) * s.height, stride,
                    oracle.data() + static_cast<size_t>(s.width) * s.height, s.width / 2, chromaRows, 2, angle);
    }
    return oracle;
}

TEST_P(KernelPathTest, YuvRotationMatchesReferenceAndOrientationTable) {
    const FrameSize s = Size();
    const int32_t stride = s.width + s.pad;
    const std::vector<uint8_t> src = YuvSource(s, 7u + s.width * 31u + s.height);
    const size_t outBytes = (static_cast<size_t>(s.width) * s.height * 3) / 2;
    for (RotateAngle angle :
         {ovra::ROTATE_ANGLE_0, ovra::ROTATE_ANGLE_90, ovra::ROTATE_ANGLE_180, ovra::ROTATE_ANGLE_270}) {
        const std::vector<uint8_t> oracle = OracleYuv(src, s, angle);
        std::vector<uint8_t> reference(outBytes, kSentinel);
        {
            ScopedPathMask scalar(ovra::TK_KERNEL_SCALAR);
            ASSERT_EQ(ovra::RotateUtils::YUVImgRotate(src.data(), reference.data(), s.width, s.height, angle, stride),
                      0);
        }
        EXPECT_EQ(reference, oracle) << "reference, angle " << angle;
        std::vector<uint8_t> out(outBytes, kSentinel);
        {
            ScopedPathMask path(Path());
            ASSERT_EQ(ovra::RotateUtils::YUVImgRotate(src.data(), out.data(), s.width, s.height, angle, stride), 0);
        }
        EXPECT_EQ(out, reference) << "angle " << angle;
    }
}

// There is no independent oracle here: the scalar result is the only reference, so this test shows
// agreement between paths, not correct colours.
TEST_P(KernelPathTest, Nv12ConversionMatchesReference) {
    const FrameSize s = Size();
    const int32_t stride = s.width + s.pad;
    const int32_t dstPitch = s.width + s.pad;
    std::vector<uint8_t> src =
        RandomBytes(static_cast<size_t>(stride) * (s.height + s.height / 2), 11u + s.width * 17u + s.height);
    // Dark and saturated luma exercise both clamps and the block rule's luma floor.
    for (size_t i = 0; i < src.size(); i += 7) {
        // Every seventh byte, chroma included, alternates between 0..15 and 250..255: index 0
        // gives 0, index 7 gives 251, index 14 gives 14.
        src[i] = static_cast<uint8_t>((i / 7) % 2 == 0 ? i % 16 : 250 + i % 6);
    }
    // dstPitch counts pixels, hence the factor 3, while the stride passed in size counts bytes of
    // the source.
    const size_t outBytes = static_cast<size_t>(3) * dstPitch * s.height;
    const ovra::ai::Size size{s.width, s.height, stride};
    std::vector<uint8_t> reference(outBytes, kSentinel);
    {
        ScopedPathMask scalar(ovra::TK_KERNEL_SCALAR);
        ASSERT_EQ(ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(src.data(), reference.data(), size, dstPitch), 0);
    }
    // Output rows at and off 32-byte boundaries: a vector path may store differently by alignment.
    constexpr size_t kAlign = 32;
    for (size_t offset : {size_t{0}, size_t{16}, size_t{8}}) {
        // The extra room covers the largest shift, 31 + offset, and leaves at least one sentinel
        // byte after the image.
        std::vector<uint8_t> buffer(outBytes + kAlign + offset, kSentinel);
        const size_t misalign = reinterpret_cast<uintptr_t>(buffer.data()) % kAlign;
        // Moves to the next 32-byte boundary, then adds the offset. With misalign 16 and offset 8,
        // start is 24 and the output address is 8 past a boundary.
        const size_t start = (misalign == 0 ? 0 : kAlign - misalign) + offset;
        {
            ScopedPathMask path(Path());
            ASSERT_EQ(ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(src.data(), buffer.data() + start, size, dstPitch),
                      0);
        }
        // Comparing the whole buffer also catches writes before or after the image, where the
        // sentinel must survive.
        std::vector<uint8_t> expected(buffer.size(), kSentinel);
        std::copy(reference.begin(), reference.end(), expected.begin() + static_cast<ptrdiff_t>(start));
        EXPECT_EQ(buffer, expected) << "output offset " << offset;
    }
}

// Every (U, V) pair once, under luma that runs through all 256 values in varied company: the block
// rule's clamps and the 16-bit ranges of a vector path meet their extremes here.
TEST(Nv12BlockRuleTest, EveryChromaPairMatchesReferenceOnEveryPath) {
    constexpr int32_t kWidth = 512;
    constexpr int32_t kHeight = 512;
    std::vector<uint8_t> src(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    for (int32_t r = 0; r < kHeight; ++r) {
        for (int32_t c = 0; c < kWidth; ++c) {
            src[static_cast<size_t>(r) * kWidth + c] = static_cast<uint8_t>(c * 37 + r * 101 + (c ^ r));
        }
    }
    uint8_t* chroma = src.data() + static_cast<size_t>(kWidth) * kHeight;
    for (int32_t k = 0; k < kHeight / 2; ++k) {
        for (int32_t p = 0; p < kWidth / 2; ++p) {
            chroma[static_cast<size_t>(k) * kWidth + 2 * p] = static_cast<uint8_t>(p);
            chroma[static_cast<size_t>(k) * kWidth + 2 * p + 1] = static_cast<uint8_t>(k);
        }
    }
    const ovra::ai::Size size{kWidth, kHeight, kWidth};
    std::vector<uint8_t> reference(static_cast<size_t>(kWidth) * kHeight * 3, kSentinel);
    {
        ScopedPathMask scalar(ovra::TK_KERNEL_SCALAR);
        ASSERT_EQ(ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(src.data(), reference.data(), size, kWidth), 0);
    }
    for (uint32_t path : tarvik_test::VectorPathMasks()) {
        std::vector<uint8_t> out(reference.size(), kSentinel);
        ScopedPathMask scoped(path);
        ASSERT_EQ(ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(src.data(), out.data(), size, kWidth), 0);
        EXPECT_EQ(out, reference) << tarvik_test::PathName(path);
    }
}

TEST_P(KernelPathTest, BgrToXbgrMatchesReference) {
    const FrameSize s = Size();
    const size_t pixels = static_cast<size_t>(s.width) * s.height;
    const std::vector<uint8_t> src = RandomBytes(pixels * 3, 5u + s.width + s.height * 3u);
    std::vector<uint8_t> expected(pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        // The expected pixel is a zero byte followed by the three source bytes in unchanged order.
        // It is built here rather than by a scalar run, so the scalar path is tested against it
        // too.
        expected[4 * i] = 0;
        expected[4 * i + 1] = src[3 * i];
        expected[4 * i + 2] = src[3 * i + 1];
        expected[4 * i + 3] = src[3 * i + 2];
    }
    std::vector<uint8_t> out(pixels * 4, kSentinel);
    ScopedPathMask path(Path());
    ASSERT_EQ(ovra::ConvertUtils::BGR2XBGR(src.data(), out.data(), s.width, s.height), 0);
    EXPECT_EQ(out, expected);
}

std::vector<uint32_t> AllPaths();

// Output starts on and off 64-byte boundaries (and off the 4-byte pixel grid), on a frame below and one
// above the 16 MiB of output from which the AVX-512 conversion streams its stores.
TEST(BgrToXbgrPathTest, EveryOutputOffsetAndBothSidesOfTheStreamingSize) {
    for (const int32_t height : {64, 1025}) {
        const int32_t width = 4096;
        const size_t pixels = static_cast<size_t>(width) * height;
        const std::vector<uint8_t> src = RandomBytes(pixels * 3, 3u + height);
        std::vector<uint8_t> reference(pixels * 4);
        for (size_t i = 0; i < pixels; ++i) {
            reference[4 * i] = 0;
            std::copy_n(&src[3 * i], 3, &reference[4 * i + 1]);
        }
        constexpr size_t kAlign = 64;
        for (uint32_t path : AllPaths()) {
            for (size_t offset : {size_t{0}, size_t{4}, size_t{60}, size_t{1}}) {
                std::vector<uint8_t> buffer(pixels * 4 + kAlign + offset + 8, kSentinel);
                const size_t misalign = reinterpret_cast<uintptr_t>(buffer.data()) % kAlign;
                const size_t start = (misalign == 0 ? 0 : kAlign - misalign) + offset;
                {
                    ScopedPathMask mask(path);
                    ASSERT_EQ(ovra::ConvertUtils::BGR2XBGR(src.data(), buffer.data() + start, width, height), 0);
                }
                std::vector<uint8_t> expected(buffer.size(), kSentinel);
                std::copy(reference.begin(), reference.end(), expected.begin() + static_cast<ptrdiff_t>(start));
                EXPECT_TRUE(buffer == expected)
                    << tarvik_test::PathName(path) << ", height " << height << ", output offset " << offset;
            }
        }
    }
}

std::vector<uint32_t> AllPaths() {
    std::vector<uint32_t> paths = {ovra::TK_KERNEL_SCALAR};
    for (uint32_t p : tarvik_test::VectorPathMasks()) {
        paths.push_back(p);
    }
    // Only the B,G,R row reversal and the B,G,R to X,B,G,R conversion have AVX-512 kernels.
    if ((ovra::TKKernelPathsAvailable() & ovra::TK_KERNEL_AVX512) != 0) {
        paths.push_back(ovra::TK_KERNEL_AVX512);
    }
    return paths;
}

// 19 x 549: the AVX2 B,G,R transpose takes bands of 544 rows, so a band boundary and a short band below it.
// 21, 22, 42, 43, 64 columns: the AVX-512 B,G,R reversal takes 21 pixels at a time while one more follows.
const FrameSize kSizes[] = {
    {1, 1, 0},   {1, 2, 3},    {2, 2, 0},    {3, 5, 1},   {7, 3, 0},    {8, 8, 0},   {9, 8, 2},    {15, 9, 0},
    {16, 16, 0}, {16, 2, 16},  {17, 2, 0},   {20, 4, 0},  {31, 7, 5},   {33, 18, 0}, {48, 10, 0},  {64, 1, 0},
    {96, 4, 0},  {100, 37, 3}, {129, 65, 0}, {250, 6, 6}, {24, 130, 0}, {1, 40, 0},  {19, 549, 0}, {6, 4, 0},
    {21, 3, 1},  {26, 2, 0},   {64, 3, 0},   {22, 3, 0},  {42, 2, 0},   {43, 5, 2},
};

std::string SizeAndPathName(const ::testing::TestParamInfo<KernelPathTest::ParamType>& info) {
    const FrameSize s = std::get<0>(info.param);
    return std::to_string(s.width) + "x" + std::to_string(s.height) + "p" + std::to_string(s.pad) + "_" +
           tarvik_test::PathName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(SizesByPaths, KernelPathTest,
                         ::testing::Combine(::testing::ValuesIn(kSizes), ::testing::ValuesIn(AllPaths())),
                         SizeAndPathName);

// Planes of any size through the streaming transpose of the paths that have one (its threshold lowered to
// nothing), into output buffers at every line phase: the bands are 512 bytes, 256 pairs and 256 pixels
// wide and the steps 256, 256 and 128 rows, so the sizes take partial bands and short last steps, steps
// that give an output row less than a line, output rows of one to three lines, a single column, and the
// sizes that cannot stream (output rows under two lines), which take the ordinary transpose.
class StreamedTransposeTest : public KernelPathTest {
protected:
    void SetUp() override { saved_ = ovra::image_kernels::SetTransposeStreamBytes(0); }
    void TearDown() override { ovra::image_kernels::SetTransposeStreamBytes(saved_); }

    // Runs `rotate` into a buffer `offset` bytes past a 64-byte boundary and checks that it wrote `expected`
    // there and nothing around it.
    template <typename Rotate>
    void ExpectAtEveryPhase(const std::vector<uint8_t>& expected, Rotate rotate, const char* what, RotateAngle angle) {
        constexpr size_t kLine = 64;
        for (size_t offset : {size_t{0}, size_t{1}, size_t{16}, size_t{33}, size_t{48}, size_t{63}}) {
            std::vector<uint8_t> buffer(expected.size() + 3 * kLine, kSentinel);
            const size_t misalign = reinterpret_cast<uintptr_t>(buffer.data()) % kLine;
            const size_t start = (kLine - misalign) % kLine + offset;
            {
                ScopedPathMask path(Path());
                rotate(buffer.data() + start);
            }
            std::vector<uint8_t> want(buffer.size(), kSentinel);
            std::copy(expected.begin(), expected.end(), want.begin() + static_cast<ptrdiff_t>(start));
            EXPECT_EQ(buffer, want) << what << ", angle " << angle << ", output offset " << offset;
        }
    }

private:
    size_t saved_ = 0;
};

TEST_P(StreamedTransposeTest, BgrQuarterTurnsMatchOrientationTable) {
    const FrameSize s = Size();
    const size_t bytes = static_cast<size_t>(s.width) * s.height * 3;
    const std::vector<uint8_t> src = RandomBytes(bytes, 3u + s.width * 7u + s.height);
    for (RotateAngle angle : {ovra::ROTATE_ANGLE_90, ovra::ROTATE_ANGLE_270}) {
        std::vector<uint8_t> oracle(bytes, kSentinel);
        OraclePlane(src.data(), s.width * 3, oracle.data(), s.width, s.height, 3, angle);
        ExpectAtEveryPhase(
            oracle,
            [&](uint8_t* dst) {
                ASSERT_EQ(ovra::RotateUtils::RGBImgRotate(src.data(), dst, s.width, s.height, angle), 0);
            },
            "bgr", angle);
    }
}

TEST_P(StreamedTransposeTest, YuvQuarterTurnsMatchOrientationTable) {
    const FrameSize s = Size();
    const std::vector<uint8_t> src = YuvSource(s, 9u + s.width * 5u + s.height);
    for (RotateAngle angle : {ovra::ROTATE_ANGLE_90, ovra::ROTATE_ANGLE_270}) {
        ExpectAtEveryPhase(
            OracleYuv(src, s, angle),
            [&](uint8_t* dst) {
                ASSERT_EQ(ovra::RotateUtils::YUVImgRotate(src.data(), dst, s.width, s.height, angle, s.width + s.pad),
                          0);
            },
            "yuv", angle);
    }
}

const FrameSize kStreamedSizes[] = {
    {600, 300, 0},   // partial luma band (512 + 88), last steps of 44 and 22 rows
    {1030, 522, 6},  // two whole luma bands and a 6-column one, odd chroma (515 x 261), padded rows
    {520, 266, 0},   // the last luma step gives 10 bytes an output row, less than a line
    {258, 43, 0},    // B,G,R output rows of 129 bytes: two lines at most
    {130, 128, 2},   // output rows of exactly two lines, luma and chroma
    {130, 126, 0},   // output rows of 126 bytes: under two lines, not streamed
    {2, 700, 0},     // one chroma column, output rows of 700 bytes
    {1, 700, 0},     // one column
    {700, 1, 0},     // one row: nothing to stream
    {514, 514, 0},   // chroma 257 x 257: one pair past the band and past the step
};

INSTANTIATE_TEST_SUITE_P(SizesByPaths, StreamedTransposeTest,
                         ::testing::Combine(::testing::ValuesIn(kStreamedSizes), ::testing::ValuesIn(AllPaths())),
                         SizeAndPathName);

}  // namespace
