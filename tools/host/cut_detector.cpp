#include "tools/host/cut_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/ai_framework/ai_framework.h"

namespace tarvik_host {

namespace {

// At most this many samples across and down: 5184 reads per frame whatever its size (each one a
// cache line of its own on a large frame, which is what the signature costs).
constexpr int kSamplesX = 96;
constexpr int kSamplesY = 54;

bool WholeNumber(float v, int limit, int& out) {
    if (!(v >= 1.0f && v <= static_cast<float>(limit))) {
        return false;
    }
    out = static_cast<int>(v);
    return static_cast<float>(out) == v;
}

}  // namespace

int32_t ReadLumaSignature(const ovra::AIImageInfo& yuv, LumaSignature& out) {
    out = LumaSignature();
    int width = 0, height = 0, stride = 0;
    if (!WholeNumber(yuv.width, 16384, width) || !WholeNumber(yuv.height, 16384, height)) {
        return 1;
    }
    // A stride of 0 means tightly packed rows.
    if (yuv.stride == 0.0f) {
        stride = width;
    } else if (!WholeNumber(yuv.stride, 16384, stride) || stride < width) {
        return 1;
    }
    const bool luma = yuv.format == ovra::TK_IMAGE_YUV420SP_NATIVE || yuv.format == ovra::TK_IMAGE_YUV420SP_SWAP ||
                      yuv.format == ovra::TK_IMAGE_YUV400;
    const auto* tensor = dynamic_cast<const ovra::AISimpleTensor*>(yuv.imageTensor.get());
    if (!luma || tensor == nullptr || tensor->GetBuffer() == nullptr ||
        static_cast<size_t>(tensor->GetSize()) < static_cast<size_t>(stride) * static_cast<size_t>(height)) {
        return 1;
    }
    const auto* plane = static_cast<const uint8_t*>(tensor->GetBuffer());
    const int nx = std::min(width, kSamplesX), ny = std::min(height, kSamplesY);
    std::array<uint32_t, kSignatureBins> counts{};
    std::array<uint32_t, kSignatureBlocksX * kSignatureBlocksY> sums{}, blockCounts{};
    // Sample centres spread evenly over the frame; the columns and their blocks are worked out once.
    std::array<int, kSamplesX> xs{}, bxs{};
    for (int sx = 0; sx < nx; ++sx) {
        xs[static_cast<size_t>(sx)] = static_cast<int>((2 * static_cast<int64_t>(sx) + 1) * width / (2 * nx));
        bxs[static_cast<size_t>(sx)] = sx * kSignatureBlocksX / nx;
    }
    for (int sy = 0; sy < ny; ++sy) {
        const int y = static_cast<int>((2 * static_cast<int64_t>(sy) + 1) * height / (2 * ny));
        const uint8_t* row = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
        const int by = sy * kSignatureBlocksY / ny;
        for (int sx = 0; sx < nx; ++sx) {
            const uint8_t v = row[xs[static_cast<size_t>(sx)]];
            counts[v >> 3] += 1;
            const size_t block = static_cast<size_t>(by * kSignatureBlocksX + bxs[static_cast<size_t>(sx)]);
            sums[block] += v;
            blockCounts[block] += 1;
        }
    }
    const float samples = static_cast<float>(nx * ny);
    for (size_t i = 0; i < counts.size(); ++i) {
        out.histogram[i] = static_cast<float>(counts[i]) / samples;
    }
    for (size_t i = 0; i < sums.size(); ++i) {
        // A frame narrower or lower than the grid leaves some blocks without samples: they read 0 in
        // both frames of a pair and add nothing.
        out.blocks[i] = blockCounts[i] > 0 ? static_cast<float>(sums[i]) / static_cast<float>(blockCounts[i]) : 0.0f;
    }
    out.width = width;
    out.height = height;
    out.valid = true;
    return 0;
}

CutDistance CompareSignatures(const LumaSignature& a, const LumaSignature& b) {
    CutDistance d;
    if (!a.valid || !b.valid || a.width != b.width || a.height != b.height) {
        d.histogram = 1.0f;
        d.blocks = 1.0f;
        return d;
    }
    float h = 0.0f;
    for (size_t i = 0; i < a.histogram.size(); ++i) {
        h += std::fabs(a.histogram[i] - b.histogram[i]);
    }
    float m = 0.0f;
    for (size_t i = 0; i < a.blocks.size(); ++i) {
        m += std::fabs(a.blocks[i] - b.blocks[i]);
    }
    d.histogram = std::min(1.0f, 0.5f * h);
    d.blocks = m / (255.0f * static_cast<float>(a.blocks.size()));
    return d;
}

}  // namespace tarvik_host
