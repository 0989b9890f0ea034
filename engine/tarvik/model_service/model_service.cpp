#include "engine/tarvik/model_service/model_service.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"

namespace ovra {

namespace {

float HalfToFloat(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    uint32_t bits = 0;
    if (exponent == 0x1Fu) {
        bits = sign | 0x7F800000u | (mantissa << 13);  // infinity or NaN, as the half was
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
        // Subnormal half: normalise into the float's wider exponent range.
        uint32_t e = 113u;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    } else {
        bits = sign;
    }
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The scale of an 8-bit output a model declares nothing about: outputs on [0, 1].
constexpr float kDefaultScale = 1.0f / 255.0f;

// The product of a shape's four sides, kept within 32 bits at every step (0 when it does not fit).
uint64_t ShapeElementCount(const TensorDimension& shape) {
    uint64_t count = 1;
    for (const uint32_t side : {shape.n, shape.c, shape.h, shape.w}) {
        count *= side;
        if (count > UINT32_MAX) {
            return 0;
        }
    }
    return count;
}

}  // namespace

uint64_t ModelService::GetOutputElementCount(size_t index) const {
    const std::vector<TensorDimension> shapes = FaceEngineMgr::GetInstance().GetEngineOutputDims(modelName_);
    return index < shapes.size() ? ShapeElementCount(shapes[index]) : 0;
}

bool ModelService::WidenOutput(const void* src, int32_t dataType, uint64_t count, float* dst) {
    return WidenOutput(src, dataType, count, dst, kDefaultScale, 0);
}

bool ModelService::WidenOutput(const void* src, int32_t dataType, uint64_t count, float* dst, float scale,
                               int32_t zeroPoint) {
    if (src == nullptr || dst == nullptr) {
        return false;
    }
    if (dataType == TK_DATA_FLOAT32) {
        std::memcpy(dst, src, count * sizeof(float));
        return true;
    }
    if (dataType == TK_DATA_FLOAT16) {
        const auto* halves = static_cast<const uint8_t*>(src);
        for (uint64_t i = 0; i < count; ++i) {
            uint16_t half = 0;
            std::memcpy(&half, halves + 2 * i, sizeof(half));
            dst[i] = HalfToFloat(half);
        }
        return true;
    }
    if (dataType == TK_DATA_UINT8) {
        const auto* bytes = static_cast<const uint8_t*>(src);
        for (uint64_t i = 0; i < count; ++i) {
            dst[i] = static_cast<float>(static_cast<int32_t>(bytes[i]) - zeroPoint) * scale;
        }
        return true;
    }
    return false;
}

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
    floatOutputs_.clear();
    inputDims_ = FaceEngineMgr::GetInstance().GetEngineInputDims(modelName_);
    outputDims_ = FaceEngineMgr::GetInstance().GetEngineOutputDims(modelName_);
    if (inputDims_.empty() || outputDims_.empty()) {
        TK_LOGE("query input/output dims failed!");
        return 1;
    }
    if (ReadModelDeclaration() != 0) {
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
        std::unique_ptr<float[]> view;
        if (shape.dataType != TK_DATA_FLOAT32) {
            const uint64_t count = ShapeElementCount(shape);
            view.reset(new (std::nothrow) float[count > 0 ? count : 1]);
            if (view == nullptr) {
                TK_LOGE("create output tensor failed!");
                return 1;
            }
        }
        floatOutputs_.push_back(std::move(view));
    }
    return 0;
}

// A model whose outputs do not fill the registered shapes is refused when it loads, naming the
// output, instead of failing (or being read short) on every frame.
int32_t TKModelServiceBase::CheckModelOutputs(const AIModelDeclaration& declaration) const {
    const std::vector<AITensorDeclaration>& outputs = declaration.outputs;
    if (std::none_of(outputs.begin(), outputs.end(), [](const AITensorDeclaration& d) { return d.count != 0; })) {
        return 0;  // the runtime cannot tell before a run
    }
    if (outputs.size() != outputDims_.size()) {
        TK_LOGE("%s gives %zu outputs, %zu are registered!", modelName_.c_str(), outputs.size(), outputDims_.size());
        return 1;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        const TensorDimension& d = outputDims_[i];
        const uint64_t need = ShapeElementCount(d);
        if (outputs[i].count != need) {
            TK_LOGE("%s output %zu (%s) gives %llu values, its registered shape %u x %u x %u x %u holds %llu!",
                    modelName_.c_str(), i, outputs[i].name.c_str(), static_cast<unsigned long long>(outputs[i].count),
                    d.n, d.c, d.h, d.w, static_cast<unsigned long long>(need));
            return 1;
        }
    }
    return 0;
}

int32_t TKModelServiceBase::Process(std::vector<std::shared_ptr<IAITensor>>& inputs, std::vector<float*>& outputs) {
    const uint32_t filled = filledBatch_;
    filledBatch_ = 0;
    if (modelManager_ == nullptr) {
        TK_LOGE("modelManager_ is nullptr!");
        return 1;
    }
    AIContext context;
    context.AddPara("model_name", modelName_);
    if (AddFilledBatch(filled, context) != 0) {
        return 1;
    }
    // The framework's "no timeout": all bits set.
    const uint32_t noTimeout = static_cast<uint32_t>(-1);
    if (modelManager_->Process(context, inputs, outputTensors_, noTimeout) != 0) {
        TK_LOGE("%s model process failed!", modelName_.c_str());
        return 1;
    }
    for (size_t i = 0; i < outputTensors_.size(); ++i) {
        auto simple = std::static_pointer_cast<AISimpleTensor>(outputTensors_[i]);
        void* buffer = simple != nullptr ? simple->GetBuffer() : nullptr;
        if (buffer == nullptr) {
            TK_LOGE("outpurBuffer is nullptr!");
            RestoreOutputTensor(i);
            return 1;
        }
        // The element count comes from the shape the tensor was allocated with, never from the run:
        // a framework that hands back a shorter buffer fails the run, and the tensor is allocated
        // anew so that the next run has its whole buffer again.
        const TensorDimension& shape = outputDims_[i];
        const uint64_t count = ShapeElementCount(shape);
        uint32_t elementSize = 0;
        (void)FaceAICommonUtils::GetDataTypeSize(shape.dataType, elementSize);
        if (static_cast<uint64_t>(simple->GetSize()) < count * elementSize) {
            TK_LOGE("output %zu holds %u bytes, its shape needs %llu!", i, simple->GetSize(),
                    static_cast<unsigned long long>(count * elementSize));
            RestoreOutputTensor(i);
            return 1;
        }
        float* view = i < floatOutputs_.size() ? floatOutputs_[i].get() : nullptr;
        const float scale = i < outputScales_.size() ? outputScales_[i] : kDefaultScale;
        const int32_t zeroPoint = i < outputZeroPoints_.size() ? outputZeroPoints_[i] : 0;
        if (view != nullptr && !WidenOutput(buffer, shape.dataType, count, view, scale, zeroPoint)) {
            TK_LOGE("outpurBuffer is nullptr!");
            return 1;
        }
        float* values = view != nullptr ? view : static_cast<float*>(buffer);
        // A network output with no finite value at all is a failed run, not an empty result; single
        // values that are not finite are left to the decoders, which drop what they build from them.
        // An output the model marks absent throughout is no fault: its values are not measured.
        if (count > 0 && std::none_of(values, values + count, [](float v) { return std::isfinite(v); }) &&
            !std::all_of(values, values + count, [](float v) { return AIIsAbsentValue(v); })) {
            TK_LOGE("%s output %zu holds no finite value!", modelName_.c_str(), i);
            return 1;
        }
        outputs.push_back(values);
    }
    return 0;
}

int32_t TKModelServiceBase::ReadModelDeclaration() {
    outputScales_.assign(outputDims_.size(), kDefaultScale);
    outputZeroPoints_.assign(outputDims_.size(), 0);
    AIModelDeclaration declaration;
    if (modelManager_ == nullptr || modelManager_->GetModelDeclaration(declaration) != 0) {
        TK_LOGE("%s model declaration unavailable!", modelName_.c_str());
        return 1;
    }
    // Declared input shapes are what the network takes; the engine hands over the registered batch
    // and size. The channel count is not compared: a registered 1 names a grey model colour format,
    // which the network's input adapter may take as three channels.
    if (!declaration.inputs.empty() && declaration.inputs.size() != inputDims_.size()) {
        TK_LOGE("%s model file declares %zu inputs, %zu are registered!", modelName_.c_str(), declaration.inputs.size(),
                inputDims_.size());
        return 1;
    }
    for (size_t i = 0; i < declaration.inputs.size(); ++i) {
        const AITensorDeclaration& d = declaration.inputs[i];
        const TensorDimension& r = inputDims_[i];
        const bool declared = d.n != 0 || d.c != 0 || d.h != 0 || d.w != 0;
        if (declared && (d.n != r.n || d.h != r.h || d.w != r.w)) {
            TK_LOGE("%s input %zu is %ux%ux%ux%u in the model file, registered %ux%ux%ux%u!", modelName_.c_str(), i,
                    d.n, d.c, d.h, d.w, r.n, r.c, r.h, r.w);
            return 1;
        }
    }
    for (size_t i = 0; i < declaration.outputs.size() && i < outputDims_.size(); ++i) {
        const AITensorDeclaration& d = declaration.outputs[i];
        if (!std::isfinite(d.scale) || d.scale == 0.0f || d.zeroPoint < 0 || d.zeroPoint > 255) {
            TK_LOGE("%s output %zu declares scale %g and zero point %d!", modelName_.c_str(), i,
                    static_cast<double>(d.scale), d.zeroPoint);
            return 1;
        }
        outputScales_[i] = d.scale;
        outputZeroPoints_[i] = d.zeroPoint;
    }
    return CheckModelOutputs(declaration);
}

int32_t TKModelServiceBase::AddFilledBatch(uint32_t places, AIContext& context) const {
    // The batch is the first input's: every input of a batched model carries the same batch.
    const uint32_t batch = inputDims_.empty() ? 0 : inputDims_[0].n;
    if (places > batch) {
        TK_LOGE("%s: %u filled places, the model's batch is %u!", modelName_.c_str(), places, batch);
        return 1;
    }
    if (places > 0 && places < batch) {
        context.AddPara(kAIContextFilledBatch, std::to_string(places));
    }
    return 0;
}

void TKModelServiceBase::RestoreOutputTensor(size_t index) {
    std::shared_ptr<IAITensor> tensor;
    if (index < outputDims_.size() && FaceAICommonUtils::CreateTensor(outputDims_[index], tensor, 0) == 0) {
        outputTensors_[index] = tensor;
    } else {
        TK_LOGE("create output tensor failed!");
    }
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
    const uint32_t filled = filledBatch_;
    filledBatch_ = 0;
    if (modelService_ == nullptr) {
        TK_LOGE("modelService_ is nullptr!");
        return 1;
    }
    modelService_->SetFilledBatch(filled);
    return modelService_->Process(inputs, outputs);
}

}  // namespace ovra
