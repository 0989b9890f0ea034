// NPU pre-processing of YUV 4:2:0 semi-planar frames: the frame's own tensor goes to the model, and
// the NPU stage converts to the model's colour order with BT.601 limited-range coefficients.
#ifndef TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_NPU_YUV_H
#define TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_NPU_YUV_H

#include "engine/tarvik/aipp_service/tk_aipp_service_npu.h"

namespace ovra {

class TKAippServiceNPU_YUV : public TKAippServiceNPU {
public:
    TKAippServiceNPU_YUV() = default;
    ~TKAippServiceNPU_YUV() override = default;

    int32_t CreateImageAndAippTensor(const AIImageInfo& image, uint32_t faceNum) override;
    int32_t SetImageParam(const AIImageInfo& image, const Options& options, EngineAippParam& param,
                          AippDynParam& dyn) override;
    int32_t SetCscMatrix(AippDynParam& dyn, TKImageFormat format) override;
};

}  // namespace ovra

#endif
