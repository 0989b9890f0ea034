// Frames and records for the pre-processing tests, made in the test.
#ifndef TARVIK_TESTS_SUPPORT_AIPP_TEST_UTIL_H
#define TARVIK_TESTS_SUPPORT_AIPP_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/common/tarvik_types.h"

namespace tarvik_test {

// A frame over a tensor holding a copy of bytes; width, height and stride in pixels.
inline ovra::AIImageInfo MakeFrame(const std::vector<uint8_t>& bytes, float width, float height, float stride,
                                   int32_t format = ovra::TK_IMAGE_BGR888) {
    ovra::AIImageInfo image;
    image.width = width;
    image.height = height;
    image.stride = stride;
    image.format = format;
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    const std::string size = std::to_string(bytes.size());
    // Type 4 takes one byte per element, so the byte count serves as both the size and the second
    // dimension. Empty input skips Init and the copy, and the frame then carries a tensor without
    // pixels.
    if (!bytes.empty() && tensor->Init(ovra::AITensorDescription{size, "4", "1", size, "1", "1"})) {
        std::memcpy(tensor->GetBuffer(), bytes.data(), bytes.size());
    }
    image.imageTensor = tensor;
    return image;
}

inline std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    // Drawn as int because the standard does not allow uint8_t as the distribution's type. The
    // same seed repeats the same bytes.
    std::uniform_int_distribution<int> dist(0, 255);
    std::vector<uint8_t> out(count);
    for (auto& b : out) {
        b = static_cast<uint8_t>(dist(rng));
    }
    return out;
}

inline ovra::EngineAippParam MakeParam(uint32_t cropX, uint32_t cropY, uint32_t inW, uint32_t inH, uint32_t outW,
                                       uint32_t outH) {
    ovra::EngineAippParam p;
    // The crop size is also the resize input, so the two stages always agree: cropping 64x48 for a
    // 32x24 output gives a resize from 64x48 to 32x24.
    p.crop = {cropX, cropY, inW, inH, true};
    p.resize = {inW, inH, outW, outH, true};
    p.var = {0x3C00, 0x3C00, 0x3C00, 0x3C00, true};
    return p;
}

// The cast is unchecked, so t must hold an AISimpleTensor, and the returned pointer is valid only
// while the tensor lives.
inline ovra::AISimpleTensor* Simple(const std::shared_ptr<ovra::IAITensor>& t) {
    return static_cast<ovra::AISimpleTensor*>(t.get());
}

// The count is in elements of T, not bytes, and the tensor must hold at least count * sizeof(T)
// bytes.
template <typename T>
std::vector<T> Contents(const std::shared_ptr<ovra::IAITensor>& t, size_t count) {
    std::vector<T> out(count);
    std::memcpy(out.data(), Simple(t)->GetBuffer(), count * sizeof(T));
    return out;
}

}  // namespace tarvik_test

#endif
