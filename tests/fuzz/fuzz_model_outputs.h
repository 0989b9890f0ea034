// Frames and model outputs for the engine targets. FillModelOutputs fills a programmable model's outputs from the fuzz
// input: a repeated 4-byte pattern, a few 4-byte writes at chosen places (a float32 element, two float16 ones or four
// bytes), and now and then a run that reports an error.
#ifndef TARVIK_TESTS_FUZZ_FUZZ_MODEL_OUTPUTS_H
#define TARVIK_TESTS_FUZZ_FUZZ_MODEL_OUTPUTS_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvik_fuzz {

inline int32_t FillModelOutputs(Reader& in, const ovra::ProgrammableModelCall& call) {
    const uint32_t base = in.U32();
    for (const auto& tensor : call.outputs) {
        const ovra::AITensorView view = ovra::ViewTensor(tensor);
        auto* bytes = static_cast<uint8_t*>(view.data);
        for (uint32_t i = 0; bytes != nullptr && i < view.size; ++i) {
            bytes[i] = static_cast<uint8_t>(base >> (8 * (i % 4)));
        }
    }
    const int writes = in.U8() % 40;
    for (int k = 0; k < writes && !call.outputs.empty(); ++k) {
        const ovra::AITensorView view = ovra::ViewTensor(call.outputs[in.U8() % call.outputs.size()]);
        const uint32_t at = in.U16();
        const uint32_t value = in.U32();
        if (view.data != nullptr && view.size >= 4) {
            std::memcpy(static_cast<uint8_t*>(view.data) + (at * 4u) % (view.size & ~3u), &value, 4);
        }
    }
    return static_cast<int32_t>(in.U8() == 0xFF);
}

// A frame the pre-processing takes, read from the fuzz input: packed BGR on the CPU (device 1), YUV
// 4:2:0 on the NPU; 16 to 16 * widthSteps pixels wide, 2 to 2 * heightSteps high, over pixels.
inline ovra::AIImageInfo ReadFrame(Reader& in, uint32_t device, uint32_t widthSteps, uint32_t heightSteps,
                                   std::vector<uint8_t>& pixels) {
    const uint32_t width = 16 * (1 + in.U8() % widthSteps);
    const uint32_t height = 2 * (1 + in.U8() % heightSteps);
    const size_t bytes = device == 1 ? size_t{width} * height * 3 : size_t{width} * height * 3 / 2;
    pixels.assign(bytes, 0);
    const uint8_t seed = in.U8();
    for (size_t i = 0; i < bytes; ++i) {
        pixels[i] = static_cast<uint8_t>(seed + i * 31);
    }
    ovra::AIImageInfo image;
    image.width = static_cast<float>(width);
    image.height = static_cast<float>(height);
    image.stride = image.width;
    image.format = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    tensor->SetBuffer(pixels.data(), static_cast<int32_t>(bytes), false);
    image.imageTensor = tensor;
    return image;
}

}  // namespace tarvik_fuzz

#endif
