// Small fixtures for the per-face engine tests: frames that own their pixels, the NPU parameter
// block's batch records as the model sees them, and outputs written in their registered type.
#ifndef TARVIK_TESTS_SUPPORT_FACE_ENGINE_FIXTURE_H
#define TARVIK_TESTS_SUPPORT_FACE_ENGINE_FIXTURE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "platform/ai_framework/ai_framework.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"

namespace tarvik_test {

inline ovra::Options NpuYuvOptions(uint32_t modelType = 0) {
    ovra::Options o;
    o.device = 0;
    o.imgFormat = ovra::TK_IMAGE_YUV420SP_NATIVE;
    o.modelType = modelType;
    return o;
}

inline ovra::Options NpuBgrOptions(uint32_t modelType = 0) {
    ovra::Options o = NpuYuvOptions(modelType);
    o.imgFormat = ovra::TK_IMAGE_BGR888;
    return o;
}

inline ovra::Options CpuOptions(uint32_t modelType = 0) {
    ovra::Options o;
    o.device = 1;
    o.dimOrder = 0;
    o.modelType = modelType;
    return o;
}

inline ovra::TKFaceBBox Box(float l, float t, float r, float b) {
    ovra::TKFaceBBox box;
    box.left = l;
    box.top = t;
    box.right = r;
    box.bottom = b;
    return box;
}

// Indices of the mask cells that are set.
inline std::vector<size_t> SetCells(const ovra::TKFaceMask& mask) {
    std::vector<size_t> cells;
    for (size_t j = 0; j < sizeof(mask.mask); ++j) {
        if (mask.mask[j] != 0) {
            cells.push_back(j);
        }
    }
    return cells;
}

// A frame over pixels the fixture owns (format 11: B,G,R rows; format 0/1: NV12).
struct OwnedFrame {
    std::vector<uint8_t> pixels;
    ovra::AIImageInfo image;
};

inline OwnedFrame MakeOwnedFrame(uint32_t width, uint32_t height, int32_t format, uint8_t fill = 0) {
    OwnedFrame frame;
    const size_t bytes = format == ovra::TK_IMAGE_BGR888 ? static_cast<size_t>(width) * height * 3
                                                         : static_cast<size_t>(width) * height * 3 / 2;
    frame.pixels.assign(bytes, fill);
    frame.image.width = static_cast<float>(width);
    frame.image.height = static_cast<float>(height);
    frame.image.stride = static_cast<float>(width);
    frame.image.format = format;
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    tensor->SetBuffer(frame.pixels.data(), static_cast<int32_t>(frame.pixels.size()), false);
    frame.image.imageTensor = tensor;
    return frame;
}

// The batch records of the NPU parameter block (the model's second input).
inline std::vector<ovra::AippDynBatchParam> BlockRecords(const std::vector<std::shared_ptr<ovra::IAITensor>>& inputs) {
    std::vector<ovra::AippDynBatchParam> records;
    if (inputs.size() != 2) {
        return records;
    }
    const ovra::AITensorView block = ovra::ViewTensor(inputs[1]);
    if (block.data == nullptr || block.size < ovra::AIPP_DYN_PARAM_SIZE) {
        return records;
    }
    const auto* bytes = static_cast<const uint8_t*>(block.data);
    const uint8_t count = bytes[4];
    for (uint8_t k = 0; k < count; ++k) {
        const size_t at = ovra::AIPP_DYN_PARAM_SIZE + static_cast<size_t>(k) * ovra::AIPP_DYN_BATCH_PARAM_SIZE;
        if (at + ovra::AIPP_DYN_BATCH_PARAM_SIZE > block.size) {
            break;
        }
        ovra::AippDynBatchParam record;
        std::memcpy(&record, bytes + at, sizeof(record));
        records.push_back(record);
    }
    return records;
}

inline uint16_t HalfOf(float value) {
    // Exact for the small, normal values the tests write (10 mantissa bits, round to nearest).
    if (value == 0.0f) {
        return 0;
    }
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    if ((bits & 0x7F800000u) == 0x7F800000u) {
        return static_cast<uint16_t>(((bits >> 16) & 0x8000u) | 0x7C00u | ((bits & 0x7FFFFFu) != 0 ? 0x200u : 0));
    }
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
    const uint32_t mantissa = (bits & 0x7FFFFFu) + 0x1000u;
    return static_cast<uint16_t>(sign | ((static_cast<uint32_t>(exponent) << 10) + (mantissa >> 13)));
}

// Writes values (as floats) into an output tensor in its registered element type: float32,
// float16, or uint8 as round(v * 255). Values past the tensor are dropped.
inline void WriteOutput(const std::shared_ptr<ovra::IAITensor>& tensor, const std::vector<float>& values,
                        size_t offset = 0) {
    const ovra::AITensorView view = ovra::ViewTensor(tensor);
    if (view.data == nullptr) {
        return;
    }
    const int32_t type = view.shape.valid ? view.shape.dataType : ovra::TK_DATA_FLOAT32;
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t at = offset + i;
        if (type == ovra::TK_DATA_FLOAT16 && (at + 1) * 2 <= view.size) {
            static_cast<uint16_t*>(view.data)[at] = HalfOf(values[i]);
        } else if (type == ovra::TK_DATA_UINT8 && at < view.size) {
            const float q = std::isfinite(values[i]) ? std::round(values[i] * 255.0f) : 0.0f;
            static_cast<uint8_t*>(view.data)[at] = static_cast<uint8_t>(q < 0.0f ? 0.0f : (q > 255.0f ? 255.0f : q));
        } else if (type == ovra::TK_DATA_FLOAT32 && (at + 1) * 4 <= view.size) {
            static_cast<float*>(view.data)[at] = values[i];
        }
    }
}

// A programmable model that records, run by run, the filled places the framework was told of
// ("whole" for a run without the key) into seen, which must outlive it.
inline ovra::ProgrammableModel FilledBatchRecorder(std::vector<std::string>& seen) {
    ovra::ProgrammableModel model;
    model.onRun = [&seen](const ovra::ProgrammableModelCall& call) {
        seen.push_back(call.context.HasPara(ovra::kAIContextFilledBatch)
                           ? call.context.GetPara(ovra::kAIContextFilledBatch)
                           : "whole");
        return 0;
    };
    return model;
}

}  // namespace tarvik_test

#endif
