// CPU pre-processing of packed BGR frames: crop, scale (nearest when no size grows, bilinear with
// 11-bit weights otherwise), rotate by a multiple of 90 degrees, pad and normalise into 32-bit floats.
// The output is interleaved: height x width x 3, whatever the tensor's description says.
#ifndef TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_CPU_H
#define TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_CPU_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_service.h"

namespace ovra {

class TKAippServiceCPU : public AippService {
public:
    TKAippServiceCPU() = default;
    ~TKAippServiceCPU() override = default;

    // Uses params[0] only and appends one tensor (dstTensor_); an empty params appends nothing.
    int32_t Process(const AIImageInfo& image, const Options& options, std::vector<EngineAippParam>& params,
                    std::vector<std::shared_ptr<IAITensor>>& inputs) override;
    virtual int32_t CropBilinearResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                                    std::vector<std::shared_ptr<IAITensor>>& inputs);
    virtual int32_t CropDownSampleResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                                      std::vector<std::shared_ptr<IAITensor>>& inputs);

    // Output size: the resized size, plus the padding (around the turned image for 90 and 270).
    void ComputeDstSize(EngineAippParam& param, uint32_t& dstH, uint32_t& dstW);
    // Destination of pixel (row, col) of the resized image; 1 for an unsupported rotateParam.
    int32_t GetRotIdFromParam(const EngineAippParam& param, uint32_t& dstRow, uint32_t& dstCol, uint32_t row,
                              uint32_t col);

protected:
    // Makes dstTensor_ an owned buffer of at least size bytes, created with the given shape if needed.
    int32_t EnsureDstTensor(const TensorDimension& dim);

    std::shared_ptr<IAITensor> dstTensor_;
    // Set while dstTensor_ refers to a caller's frame (8-bit direct path): it must not be written.
    bool dstShared_ = false;

    // The common body of both resamplers for either output kind.
    int32_t Resample(const AIImageInfo& image, EngineAippParam& param, std::vector<std::shared_ptr<IAITensor>>& inputs,
                     bool bilinear, bool uint8Output);
    // dstTensor_ large enough for the output, its border filled with the padding byte.
    int32_t PrepareDst(const EngineAippParam& param, uint32_t dstW, uint32_t dstH, uint32_t elementSize,
                       uint64_t placedW, uint64_t placedH, bool uint8Output, uint8_t*& dstBytes);
};

}  // namespace ovra

#endif
