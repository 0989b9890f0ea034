// CPU pre-processing into 8-bit values: the float service's crop, scale, rotation and placement
// without normalisation, padding bytes 114, and a direct path that hands the frame itself to the
// model when it already has the model's input size.
#ifndef TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_CPU_UINT8_H
#define TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_CPU_UINT8_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tarvik/aipp_service/tk_aipp_service_cpu.h"

namespace ovra {

class TKAippServiceCPUUINT8 : public TKAippServiceCPU {
public:
    TKAippServiceCPUUINT8() = default;
    ~TKAippServiceCPUUINT8() override = default;

    int32_t Process(const AIImageInfo& image, const Options& options, std::vector<EngineAippParam>& params,
                    std::vector<std::shared_ptr<IAITensor>>& inputs) override;
    int32_t CropBilinearResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                            std::vector<std::shared_ptr<IAITensor>>& inputs) override;
    int32_t CropDownSampleResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                              std::vector<std::shared_ptr<IAITensor>>& inputs) override;

    // Points dstTensor_ at the frame's pixels (no copy): the frame must be the model's input image.
    int32_t DirectCreateInput(const AIImageInfo& image, EngineAippParam& param,
                              std::vector<std::shared_ptr<IAITensor>>& inputs);
};

}  // namespace ovra

#endif
