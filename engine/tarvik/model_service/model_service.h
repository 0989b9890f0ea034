// One loaded model: the framework's manager, the registered shapes and one output tensor per
// registered output shape. Output pointers stay valid until the service's next run.
//
// Whatever element type Options.modelType gives the outputs, the pointers a run hands out always
// point to 32-bit floats, so every engine's post-processing reads one representation:
//   0 (float32)  the framework's buffer itself;
//   1 (float16)  widened exactly into a float buffer the service owns;
//   4 (uint8)    q read as (q - zeroPoint) * scale with the output's scale and zero point as the
//                loaded model declares them (a container's "quant" on its output line); a model
//                that declares none has scale 1/255 and zero point 0, outputs on [0, 1].
// The number of floats behind output i is its registered shape's product, GetOutputElementCount(i).
// Init fails when the model declares input shapes whose batch, height or width differ from the
// registered ones (every run would fail), or an 8-bit scale that is not a finite non-zero number or a zero point
// outside 0..255. A run fails (status 1, logged) when the framework reports a failure, when an output comes back empty
// or shorter than its shape, or holds no finite value at all.
//
// What the engines can and cannot tell about an 8-bit output: every byte is a valid value, so a
// byte has no NaN and no infinity, and a corrupted byte reads as some in-range value. What is seen
// is a failed run, a missing or short output, and values a decoder refuses by its own rules (a
// score below its threshold, a box outside the frame, a point count out of range). A byte that
// is wrong but in range (a saturated 255 read as a confident score) cannot be told from a measured
// one.
//
// SetFilledBatch(k) before a run tells the framework that only the first k places of the model's
// batch hold real inputs (a per-face engine with fewer faces than the batch). The inputs and outputs
// keep their registered shapes; a backend that can may compute only those k places and leave the
// outputs of the others zero, a device framework runs the whole batch as before. It holds for the
// next Process only; 0 (or the whole batch) asks for no such saving. A run with k beyond the
// registered batch fails, logged, without running.
#ifndef TARVIK_ENGINE_TARVIK_MODEL_SERVICE_MODEL_SERVICE_H
#define TARVIK_ENGINE_TARVIK_MODEL_SERVICE_MODEL_SERVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "platform/ai_framework/ai_framework.h"

namespace ovra {

// Framework types of the direct-run entry, which the face library never uses.
class Context;
class INDTensorBuffer;
class IAIPPPara;

class ModelService {
public:
    virtual ~ModelService() = default;
    virtual int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options) = 0;
    virtual int32_t Process(std::vector<std::shared_ptr<IAITensor>>& inputs, std::vector<float*>& outputs) = 0;
    virtual int32_t ProcessDirect(const Context& context, const std::vector<std::shared_ptr<INDTensorBuffer>>& inputs,
                                  const std::vector<std::shared_ptr<IAIPPPara>>& aippParas,
                                  std::vector<float*>& outputs) = 0;
    virtual int32_t InitModelIOTensors() = 0;

    std::string GetModelName() const { return modelName_; }
    // Places of the batch the next run's inputs fill (see above); 0 for the whole batch.
    void SetFilledBatch(uint32_t places) { filledBatch_ = places; }
    // Floats behind output `index` of a run, from the registered shape; 0 when the model has no
    // such output (or its shape's product does not fit in 32 bits).
    uint64_t GetOutputElementCount(size_t index) const;

    // Reads count elements of dataType (0, 1 or 4) from src as floats into dst; false for another type.
    // An 8-bit byte q becomes (q - zeroPoint) * scale (by default q / 255).
    static bool WidenOutput(const void* src, int32_t dataType, uint64_t count, float* dst);
    static bool WidenOutput(const void* src, int32_t dataType, uint64_t count, float* dst, float scale,
                            int32_t zeroPoint);

protected:
    std::string modelName_;
    Options options_;
    std::shared_ptr<IAIModelManager> modelManager_;
    std::vector<TensorDimension> inputDims_;
    std::vector<TensorDimension> outputDims_;
    std::vector<std::shared_ptr<IAITensor>> outputTensors_;
    // Set by SetFilledBatch, cleared by the run it applies to.
    uint32_t filledBatch_ = 0;
};

class TKModelServiceBase : public ModelService {
public:
    int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options) override;
    int32_t Process(std::vector<std::shared_ptr<IAITensor>>& inputs, std::vector<float*>& outputs) override;
    int32_t ProcessDirect(const Context& context, const std::vector<std::shared_ptr<INDTensorBuffer>>& inputs,
                          const std::vector<std::shared_ptr<IAIPPPara>>& aippParas,
                          std::vector<float*>& outputs) override;
    int32_t InitModelIOTensors() override;

private:
    // Allocates output `index` anew from its registered shape (after a run left it short or empty).
    void RestoreOutputTensor(size_t index);
    // 1 (logged) when the loaded model's outputs, as far as the runtime knows them, do not fill the
    // registered output shapes.
    int32_t CheckModelOutputs(const AIModelDeclaration& declaration) const;

    // Reads what the loaded model declares: its input shapes against the registered ones, and the
    // scale, zero point and element count of each output. 1 (logged) when they do not agree or are
    // out of range.
    int32_t ReadModelDeclaration();
    // Adds the filled-batch key for places short of the registered batch; 1 (logged) beyond it.
    int32_t AddFilledBatch(uint32_t places, AIContext& context) const;

    // Float views of outputs whose element type is not float32, one per output (empty for float32).
    std::vector<std::unique_ptr<float[]>> floatOutputs_;
    // Scale and zero point of each 8-bit output, one per output.
    std::vector<float> outputScales_;
    std::vector<int32_t> outputZeroPoints_;
};

class TKModelServiceDecorator : public ModelService {
public:
    explicit TKModelServiceDecorator(std::shared_ptr<ModelService> modelService)
        : modelService_(std::move(modelService)) {}
    int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options) override;
    int32_t Process(std::vector<std::shared_ptr<IAITensor>>& inputs, std::vector<float*>& outputs) override;
    int32_t ProcessDirect(const Context& context, const std::vector<std::shared_ptr<INDTensorBuffer>>& inputs,
                          const std::vector<std::shared_ptr<IAIPPPara>>& aippParas,
                          std::vector<float*>& outputs) override;
    int32_t InitModelIOTensors() override;

protected:
    std::shared_ptr<ModelService> modelService_;

private:
    std::vector<std::shared_ptr<IAITensor>> decoratorTensors_;
};

// The arrangement of CPU models: inputs arrive interleaved height x width x channel.
class UNITKModelServiceNHWC : public TKModelServiceDecorator {
public:
    using TKModelServiceDecorator::TKModelServiceDecorator;
    int32_t Process(std::vector<std::shared_ptr<IAITensor>>& inputs, std::vector<float*>& outputs) override;
};

class ModelServiceFactory {
public:
    static std::shared_ptr<ModelService> CreateModelService(const std::string& modelPath, const std::string& modelName,
                                                            const Options& options);
    static int32_t CheckOptions(const Options& options);
};

}  // namespace ovra

#endif
