// The two services every model engine owns: pre-processing and model.
#ifndef TARVIK_ENGINE_TARVIK_COMMON_MODEL_ENGINE_SERVICES_H
#define TARVIK_ENGINE_TARVIK_COMMON_MODEL_ENGINE_SERVICES_H

#include <functional>
#include <memory>
#include <string>

#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/model_service/model_service.h"

namespace ovra {

// The pre-processing service the options ask for, then the model service of the model file; 1 with
// "create AippService failed!" or "create ModelService failed!" and both left empty otherwise.
int32_t CreateModelEngineServices(const std::string& modelPath, const std::string& modelName, const Options& options,
                                  std::shared_ptr<AippService>& aippService,
                                  std::shared_ptr<ModelService>& modelService);

// The Init of a model engine: both services, then the engine's model constants through
// initPreProcessParams(modelName); 1 after any failure, with the step's message logged ("create
// AippService failed!", "create ModelService failed!", "InitPreProcessParams failed!") and both
// services released.
int32_t InitModelEngine(const std::string& modelPath, const std::string& modelName, const Options& options,
                        std::shared_ptr<AippService>& aippService, std::shared_ptr<ModelService>& modelService,
                        const std::function<int32_t(const std::string&)>& initPreProcessParams);

}  // namespace ovra

#endif
