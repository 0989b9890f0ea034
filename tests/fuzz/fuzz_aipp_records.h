// Pre-processing records and frame descriptions as a host or an engine may hand them to a
// pre-processing service: every field any value, and a pixel buffer that may be shorter or longer
// than the frame it is said to hold.
#ifndef TARVIK_TESTS_FUZZ_FUZZ_AIPP_RECORDS_H
#define TARVIK_TESTS_FUZZ_FUZZ_AIPP_RECORDS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvik_fuzz {

constexpr int64_t kMaxFrameBytes = 1 << 20;

inline ovra::EngineAippParam ReadRecord(Reader& in) {
    ovra::EngineAippParam p;
    p.crop.cropXmin = in.U32();
    p.crop.cropYmin = in.U32();
    p.crop.cropW = in.U32();
    p.crop.cropH = in.U32();
    p.crop.cropSwitch = in.Bool();
    p.resize.inputW = in.U32();
    p.resize.inputH = in.U32();
    p.resize.outputW = in.U32();
    p.resize.outputH = in.U32();
    p.resize.resizeSwitch = in.Bool();
    p.padding.paddingLeft = in.U32();
    p.padding.paddingTop = in.U32();
    p.padding.paddingRight = in.U32();
    p.padding.paddingBottom = in.U32();
    p.padding.paddingSwitch = in.Bool();
    p.mean.mean0 = in.U16();
    p.mean.mean1 = in.U16();
    p.mean.mean2 = in.U16();
    p.mean.mean3 = in.U16();
    p.mean.meanSwitch = in.Bool();
    p.var.varReci0 = in.U16();
    p.var.varReci1 = in.U16();
    p.var.varReci2 = in.U16();
    p.var.varReci3 = in.U16();
    p.var.varSwitch = in.Bool();
    p.rotate.rotateParam = in.U8();
    p.imageFormat = static_cast<int8_t>(in.U8());
    return p;
}

// A frame description with the pixels it points to. The buffer's size is what the description
// needs (rows of max(width, stride) packed BGR pixels) plus or minus a fuzzed amount.
struct Frame {
    ovra::AIImageInfo image;
    std::shared_ptr<uint8_t> pixels;
    size_t bytes = 0;
};

inline Frame ReadFrame(Reader& in) {
    Frame f;
    f.image.width = in.F32();
    f.image.height = in.F32();
    f.image.stride = in.F32();
    f.image.degree = in.I32();
    f.image.format = static_cast<int8_t>(in.U8());
    const uint8_t kind = in.U8();
    const int32_t delta = in.I32();
    const uint8_t seed = in.U8();
    if (kind % 4 == 0) {
        return f;  // no image tensor at all
    }
    const double w = f.image.width, h = f.image.height, s = f.image.stride;
    double need = 0.0;
    if (std::isfinite(w) && std::isfinite(h) && std::isfinite(s) && w > 0.0 && h > 0.0) {
        need = std::floor(h) * std::floor(w > s ? w : s) * 3.0;
    }
    int64_t bytes = need > static_cast<double>(kMaxFrameBytes) ? kMaxFrameBytes : static_cast<int64_t>(need);
    bytes += delta % 8192;
    bytes = bytes < 0 ? 0 : (bytes > kMaxFrameBytes ? kMaxFrameBytes : bytes);
    f.bytes = static_cast<size_t>(bytes);
    f.pixels.reset(new uint8_t[f.bytes], std::default_delete<uint8_t[]>());
    uint8_t pattern[4099];
    for (size_t i = 0; i < sizeof(pattern); ++i) {
        pattern[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 7));
    }
    for (size_t i = 0; i < f.bytes; i += sizeof(pattern)) {
        std::memcpy(f.pixels.get() + i, pattern, std::min(sizeof(pattern), f.bytes - i));
    }
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    // kind 3: a tensor that owns nothing (no buffer)
    if (kind % 4 != 3) {
        tensor->SetBuffer(f.pixels.get(), static_cast<int32_t>(f.bytes), false);
    }
    f.image.imageTensor = tensor;
    return f;
}

}  // namespace tarvik_fuzz

#endif
