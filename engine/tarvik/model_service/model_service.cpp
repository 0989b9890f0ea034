#include "engine/tarvik/model_service/model_service.h"

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/common/tarvik_log.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"

namespace ovra {

int32_t ModelServiceFactory::CheckOptions(const Options& options) {
    if (options.device > 1) {
        TK_LOGE("device not support, device = %d.", options.device);
        return 1;
    }
    if (options.dimOrder > 1) {
        TK_LOGE("dimOrder not support, dimOrder = %d.", options.dimOrder);
        return 1;
    }
    if (options.modelType != TK_DATA_FLOAT32 && options.modelType != TK_DATA_FLOAT16 &&
        options.modelType != TK_DATA_UINT8) {
        TK_LOGE("modelType not support, modelType = %d.", options.modelType);
        return 1;
    }
    return 0;
}

std::shared_ptr<ModelService> ModelServiceFactory::CreateModelService(const std::string& modelPath,
                                                                      const std::string& modelName,
                                                                      const Options& options) {
    if (CheckOptions(options) != 0) {
        TK_LOGE("CheckOptions failed!");
        return nullptr;
    }
    std::shared_ptr<ModelService> base = make_shared_nothrow<TKModelServiceBase>();
    if (base == nullptr) {
        TK_LOGE("create ModelServiceBase failed!");
    }
    std::shared_ptr<ModelService> service = base;
    if (options.device == 1) {
        if (options.dimOrder == 0 && base != nullptr) {
            service = make_shared_nothrow<UNITKModelServiceNHWC>(base);
        } else {
            TK_LOGE("unsupport ModelService, dimOrder = %d, device = %d.", options.dimOrder, 1);
            return nullptr;
        }
    }
    if (service == nullptr) {
        TK_LOGE("create ModelService failed, dimOrder = %d, modelType = %d.", options.dimOrder, options.modelType);
        return nullptr;
    }
    if (service->Init(modelPath, modelName, options) != 0) {
        TK_LOGE("Init ModelService failed!");
        return nullptr;
    }
    return service;
}

int32_t TKModelServiceBase::Init(const std::string& modelPath, const std::string& modelName, const Options& options) {
    modelManager_ = AIModelManagerFactory::Instance()->createModelManager();
    if (modelManager_ == nullptr) {
        TK_LOGE("createModelManager failed!");
        return 1;
    }
    modelName_ = modelName;
    options_ = options;

    AIConfig config = AIConfig::default_instance();
    AIConfigItem* item = config.add_items();
    item->set_name("priority");
    item->set_value(std::to_string(options.priority));
    item = config.add_items();
    item->set_name("isCheckInputTensor");
    item->set_value("0");
    if (modelPath.find(".ms") != std::string::npos) {
        item = config.add_items();
        item->set_name("runtime");
        item->set_value("QNNDSP");
    }

    std::shared_ptr<AIModelDescription> description = make_shared_nothrow<AIModelDescription>();
    if (description == nullptr) {
        TK_LOGE("init modelManager failed!");
        modelManager_.reset();
        return 1;
    }
    description->set_name(modelName);
    description->set_path(modelPath);
    description->set_frequency(1);
    std::vector<std::shared_ptr<AIModelDescription>> descriptions{description};

    const int32_t ret = modelManager_->Init(config, descriptions);
    config.clear_items();
    if (ret != 0) {
        TK_LOGE("init modelManager failed!");
        modelManager_.reset();
        return 1;
    }
    if (InitModelIOTensors() != 0) {
        modelManager_.reset();
        return 1;
    }
    return 0;
}

int32_t TKModelServiceBase::InitModelIOTensors() {
    inputDims_.clear();
    outputDims_.clear();
    outputTensors_.clear();
    inputDims_ = FaceEngineMgr::GetInstance().GetEngineInputDims(modelName_);
    outputDims_ = FaceEngineMgr::GetInstance().GetEngineOutputDims(modelName_);
    if (inputDims_.empty() || outputDims_.empty()) {
        TK_LOGE("query input/output dims failed!");
        return 1;
    }
    for (TensorDimension& shape : outputDims_) {
        shape.dataType = static_cast<int32_t>(options_.modelType);
        std::shared_ptr<IAITensor> tensor;
        if (FaceAICommonUtils::CreateTensor(shape, tensor, 0) != 0) {
            TK_LOGE("create output tensor failed!");
            return 1;
        }
        outputTensors_.push_back(tensor);
    }
    return 0;
}

int32_t TKModelServiceBase::Process(std::vector<std::shared_ptr<IAITensor>>& inputs, std::vector<float*>& outputs) {
    if (modelManager_ == nullptr) {
        TK_LOGE("modelManager_ is nullptr!");
        return 1;
    }
    AIContext context;
    context.AddPara("model_name", modelName_);
    // The framework's "no timeout": all bits set.
    const uint32_t noTimeout = static_cast<uint32_t>(-1);
    if (modelManager_->Process(context, inputs, outputTensors_, noTimeout) != 0) {
        TK_LOGE("%s model process failed!", modelName_.c_str());
        return 1;
    }
    for (const std::shared_ptr<IAITensor>& tensor : outputTensors_) {
        auto simple = std::static_pointer_cast<AISimpleTensor>(tensor);
        void* buffer = simple != nullptr ? simple->GetBuffer() : nullptr;
        if (buffer == nullptr) {
            TK_LOGE("outpurBuffer is nullptr!");
            return 1;
        }
        outputs.push_back(static_cast<float*>(buffer));
    }
    return 0;
}

int32_t TKModelServiceBase::ProcessDirect(const Context& /*context*/,
                                          const std::vector<std::shared_ptr<INDTensorBuffer>>& /*inputs*/,
                                          const std::vector<std::shared_ptr<IAIPPPara>>& /*aippParas*/,
                                          std::vector<float*>& /*outputs*/) {
    return 0;
}

int32_t TKModelServiceDecorator::Init(const std::string& modelPath, const std::string& modelName,
                                      const Options& options) {
    modelName_ = modelName;
    options_ = options;
    if (modelService_ == nullptr) {
        TK_LOGE("modelService_ is nullptr!");
        return 1;
    }
    return modelService_->Init(modelPath, modelName, options);
}

int32_t TKModelServiceDecorator::Process(std::vector<std::shared_ptr<IAITensor>>& /*inputs*/,
                                         std::vector<float*>& /*outputs*/) {
    return 0;
}

int32_t TKModelServiceDecorator::ProcessDirect(const Context& /*context*/,
                                               const std::vector<std::shared_ptr<INDTensorBuffer>>& /*inputs*/,
                                               const std::vector<std::shared_ptr<IAIPPPara>>& /*aippParas*/,
                                               std::vector<float*>& /*outputs*/) {
    return 0;
}

int32_t TKModelServiceDecorator::InitModelIOTensors() { return 0; }

int32_t UNITKModelServiceNHWC::Process(std::vector<std::shared_ptr<IAITensor>>& inputs, std::vector<float*>& outputs) {
    if (modelService_ == nullptr) {
        TK_LOGE("modelService_ is nullptr!");
        return 1;
    }
    return modelService_->Process(inputs, outputs);
}

}  // namespace ovra
