// The NPU's dynamic pre-processing stage as the backends emulate it: a parameter block and an
// image of any size into a network input of a chosen shape. On success the output holds exactly
// one network input per batch entry; on failure it is empty and the reason is given.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/npu_stage/npu_dynamic_stage_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int64_t kMaxImageBytes = 8 << 20;

int32_t HeaderInt(const std::string& block, size_t offset) {
    if (block.size() < offset + 4) {
        return 0;
    }
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(block[offset + static_cast<size_t>(i)]);
    }
    return static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik_fuzz::Reader in(data, size);
    ovra::NpuStageOutputShape shape;
    shape.channels = in.U8() % 5;
    shape.height = in.U16() % 257;
    shape.width = in.U16() % 257;
    shape.nhwc = in.Bool();
    shape.maxBatch = in.U8() % 7;
    const std::string block = in.Bytes(in.U16() % 700);
    const int32_t delta = in.I32();
    const std::string pattern = in.Rest();

    // The image the header describes, shortened or lengthened by delta.
    const int64_t w = HeaderInt(block, 8);
    const int64_t h = HeaderInt(block, 12);
    const bool yuv = !block.empty() && block[0] == 1;
    int64_t need = (w > 0 && h > 0 && w <= 4096 && h <= 4096) ? (yuv ? w * h * 3 / 2 : w * h * 4) : 0;
    int64_t imageBytes = need + delta % 4096;
    imageBytes = imageBytes < 0 ? 0 : (imageBytes > kMaxImageBytes ? kMaxImageBytes : imageBytes);
    std::unique_ptr<uint8_t[]> image(new uint8_t[static_cast<size_t>(imageBytes)]);
    for (int64_t i = 0; i < imageBytes; ++i) {
        image[static_cast<size_t>(i)] =
            pattern.empty() ? static_cast<uint8_t>(i * 7) : static_cast<uint8_t>(pattern[i % pattern.size()]);
    }
    // Exactly as long as it is, so that any read past it is seen.
    std::unique_ptr<uint8_t[]> blockBytes(new uint8_t[block.size()]);
    std::copy(block.begin(), block.end(), blockBytes.get());

    std::vector<float> out;
    std::string error;
    const bool ok = ovra::RunNpuDynamicStage(image.get(), static_cast<size_t>(imageBytes), blockBytes.get(),
                                             block.size(), shape, out, error);
    TARVIK_FUZZ_NOTE("stage: %s", ok ? "accepted" : error.c_str());
    if (ok) {
        const size_t batch = static_cast<uint8_t>(block[4]);
        TARVIK_FUZZ_CHECK(error.empty(), "success with a reason");
        TARVIK_FUZZ_CHECK(out.size() == batch * shape.channels * shape.height * shape.width,
                          "%zu values for %zu entries of %ux%ux%u", out.size(), batch, shape.channels, shape.height,
                          shape.width);
    } else {
        TARVIK_FUZZ_CHECK(out.empty() && !error.empty(), "failure without a reason or with output");
    }
    return 0;
}
