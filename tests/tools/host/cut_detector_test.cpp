// The luma signature of the cut detector: what it refuses to read, and the distances it gives.
#include "tools/host/cut_detector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/host_loop_fixture.h"

namespace {

using tarvik_host::CompareSignatures;
using tarvik_host::CutDistance;
using tarvik_host::LumaSignature;
using tarvik_host::ReadLumaSignature;

ovra::AIImageInfo Describe(std::vector<uint8_t>& bytes, float width, float height, float stride) {
    ovra::AIImageInfo image;
    image.width = width;
    image.height = height;
    image.stride = stride;
    image.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
    image.imageTensor = tarvik_test::WrapBytes(bytes);
    return image;
}

// Left half dark, right half light, rows width + pad bytes apart.
std::vector<uint8_t> Halves(int width, int height, int pad, uint8_t dark, uint8_t light) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width + pad) * height * 3 / 2, 128);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bytes[static_cast<size_t>(y) * (width + pad) + x] = x < width / 2 ? dark : light;
        }
    }
    return bytes;
}

TEST(CutDetector, RefusesWhatIsNotAWholeLumaPlane) {
    std::vector<uint8_t> bytes = Halves(64, 48, 0, 20, 220);
    struct Case {
        float width, height, stride;
        size_t bytes;
        int32_t format;
        int32_t status;
    };
    const Case cases[] = {
        {64, 48, 64, 64 * 48, ovra::TK_IMAGE_YUV420SP_NATIVE, 0},  // the luma plane alone is enough
        {64, 48, 0, 64 * 48, ovra::TK_IMAGE_YUV420SP_SWAP, 0},     // stride 0: tightly packed
        {64, 48, 64, 64 * 48 - 1, ovra::TK_IMAGE_YUV420SP_NATIVE, 1},
        {64, 48, 63, 64 * 48, ovra::TK_IMAGE_YUV420SP_NATIVE, 1},      // rows shorter than the width
        {64, 48, 96, 96 * 48 - 1, ovra::TK_IMAGE_YUV420SP_NATIVE, 1},  // a wider stride needs more rows
        {64.5f, 48, 64, 64 * 48, ovra::TK_IMAGE_YUV420SP_NATIVE, 1},
        {0, 48, 64, 64 * 48, ovra::TK_IMAGE_YUV420SP_NATIVE, 1},
        {64, -48, 64, 64 * 48, ovra::TK_IMAGE_YUV420SP_NATIVE, 1},
        {64, 48, 64, 64 * 48, ovra::TK_IMAGE_BGR888, 1},  // packed BGR has no luma plane
    };
    for (const Case& c : cases) {
        ovra::AIImageInfo image = Describe(bytes, c.width, c.height, c.stride);
        image.format = c.format;
        std::static_pointer_cast<ovra::AISimpleTensor>(image.imageTensor)
            ->SetBuffer(bytes.data(), static_cast<int32_t>(c.bytes), false);
        LumaSignature s;
        EXPECT_EQ(ReadLumaSignature(image, s), c.status) << c.width << " x " << c.height << " stride " << c.stride;
        EXPECT_EQ(s.valid, c.status == 0);
    }
    ovra::AIImageInfo empty;
    LumaSignature s;
    EXPECT_EQ(ReadLumaSignature(empty, s), 1);
}

TEST(CutDetector, DistancesOfTheHistogramAndTheBlocks) {
    // The same picture (padded rows or not), the halves swapped (same histogram, other blocks), a
    // uniform shift of light (other histogram, blocks moved by the shift), a frame of another size.
    std::vector<uint8_t> a = Halves(130, 75, 0, 20, 220);
    std::vector<uint8_t> padded = Halves(130, 75, 6, 20, 220);
    std::vector<uint8_t> swapped = Halves(130, 75, 0, 220, 20);
    std::vector<uint8_t> brighter = Halves(130, 75, 0, 71, 220);
    std::vector<uint8_t> other = Halves(132, 75, 0, 20, 220);
    LumaSignature sa, sp, ss, sb, so;
    ASSERT_EQ(ReadLumaSignature(Describe(a, 130, 75, 130), sa), 0);
    ASSERT_EQ(ReadLumaSignature(Describe(padded, 130, 75, 136), sp), 0);
    ASSERT_EQ(ReadLumaSignature(Describe(swapped, 130, 75, 130), ss), 0);
    ASSERT_EQ(ReadLumaSignature(Describe(brighter, 130, 75, 130), sb), 0);
    ASSERT_EQ(ReadLumaSignature(Describe(other, 132, 75, 132), so), 0);
    const CutDistance same = CompareSignatures(sa, sp);
    EXPECT_EQ(same.histogram, 0.0f);
    EXPECT_EQ(same.blocks, 0.0f);
    const CutDistance turned = CompareSignatures(sa, ss);
    EXPECT_NEAR(turned.histogram, 0.0f, 0.02f);  // 64 of 128 sample columns on either side
    EXPECT_NEAR(turned.blocks, 200.0f / 255.0f, 1e-4f);
    // The dark half (every other block) moves by 51 levels, from bin 2 to bin 8.
    const CutDistance lit = CompareSignatures(sa, sb);
    EXPECT_NEAR(lit.histogram, 0.5f, 0.02f);
    EXPECT_NEAR(lit.blocks, 0.5f * 51.0f / 255.0f, 1e-3f);
    const CutDistance resized = CompareSignatures(sa, so);
    EXPECT_EQ(resized.histogram, 1.0f);
    EXPECT_EQ(resized.blocks, 1.0f);
    EXPECT_EQ(CompareSignatures(sa, LumaSignature()).histogram, 1.0f);
}

}  // namespace
