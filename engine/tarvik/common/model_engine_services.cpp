#include "engine/tarvik/common/model_engine_services.h"

#include "engine/tarvik/common/tarvik_log.h"

namespace ovra {

int32_t CreateModelEngineServices(const std::string& modelPath, const std::string& modelName, const Options& options,
                                  std::shared_ptr<AippService>& aippService,
                                  std::shared_ptr<ModelService>& modelService) {
    modelService.reset();
    aippService = AippServiceFactory::CreateTKAippService(options);
    if (aippService == nullptr) {
        TK_LOGE("create AippService failed!");
        return 1;
    }
    modelService = ModelServiceFactory::CreateModelService(modelPath, modelName, options);
    if (modelService == nullptr) {
        TK_LOGE("create ModelService failed!");
        aippService.reset();
        return 1;
    }
    return 0;
}

int32_t InitModelEngine(const std::string& modelPath, const std::string& modelName, const Options& options,
                        std::shared_ptr<AippService>& aippService, std::shared_ptr<ModelService>& modelService,
                        const std::function<int32_t(const std::string&)>& initPreProcessParams) {
    if (CreateModelEngineServices(modelPath, modelName, options, aippService, modelService) != 0) {
        return 1;
    }
    if (initPreProcessParams(modelName) != 0) {
        TK_LOGE("InitPreProcessParams failed!");
        aippService.reset();
        modelService.reset();
        return 1;
    }
    return 0;
}

}  // namespace ovra
