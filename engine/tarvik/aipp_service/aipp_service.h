// Pre-processing service interface: turns a frame and one record per model input image into the
// model's input tensors, on the NPU (by filling the dynamic pre-processing block) or on the CPU.
#ifndef TARVIK_ENGINE_TARVIK_AIPP_SERVICE_AIPP_SERVICE_H
#define TARVIK_ENGINE_TARVIK_AIPP_SERVICE_AIPP_SERVICE_H

#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

class AippService {
public:
    virtual ~AippService() = default;
    // Appends the model input tensor(s) for params to inputs; the tensors belong to the service and
    // are reused on the next call. 0 on success, 1 on failure (logged, inputs unchanged).
    virtual int32_t Process(const AIImageInfo& image, const Options& options, std::vector<EngineAippParam>& params,
                            std::vector<std::shared_ptr<IAITensor>>& inputs) = 0;
};

class AippServiceFactory {
public:
    // device 0: NPU service for imgFormat 11 (BGR) or 0/1 (YUV); device 1: CPU service (8-bit output
    // when uint8Input is set). Empty on any other choice.
    static std::shared_ptr<AippService> CreateTKAippService(const Options& options);
    // Model input images one Process call of the service these options create builds: the CPU
    // services and the NPU service of packed BGR frames one, the NPU service of YUV frames up to 5.
    static uint32_t MaxImagesPerRun(const Options& options);
    // Whether the service these options create takes the record for image: the NPU services refuse
    // what the NPU stage refuses (TKAippServiceNPU::StageAccepts, rule as there); the CPU services
    // take every record.
    static bool AcceptsRecord(const Options& options, const AIImageInfo& image, const EngineAippParam& param,
                              std::string& rule);
};

}  // namespace ovra

#endif
