// NPU pre-processing of packed BGR frames: the frame is handed over as X,B,G,R pixels, one face per run.
#ifndef TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_NPU_BGR_H
#define TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_NPU_BGR_H

#include "engine/tarvik/aipp_service/tk_aipp_service_npu.h"

namespace ovra {

class TKAippServiceNPU_BGR : public TKAippServiceNPU {
public:
    TKAippServiceNPU_BGR() = default;
    ~TKAippServiceNPU_BGR() override = default;

    int32_t CreateImageAndAippTensor(const AIImageInfo& image, uint32_t faceNum) override;
    int32_t SetImageParam(const AIImageInfo& image, const Options& options, EngineAippParam& param,
                          AippDynParam& dyn) override;
    // The model receives B, G, R as they are: no colour conversion.
    int32_t SetCscMatrix(AippDynParam& dyn, TKImageFormat format) override;
};

}  // namespace ovra

#endif
