// The seam between the model manager and whatever executes a network. A provider recognises the
// model files it can load; the manager asks the providers in registration order and keeps the
// first that accepts the model. Engines never see this layer.
#ifndef TARVIK_PLATFORM_AI_FRAMEWORK_AI_MODEL_BACKEND_H
#define TARVIK_PLATFORM_AI_FRAMEWORK_AI_MODEL_BACKEND_H

#include <memory>
#include <string>
#include <vector>

#include "platform/ai_framework/ai_framework.h"

namespace ovra {

// One loaded model.
class AIModelBackend {
public:
    virtual ~AIModelBackend() = default;
    // Reads the inputs (bound by position) and fills the outputs' buffers; 0 on success.
    virtual int32_t Run(const AIContext& context, const std::vector<std::shared_ptr<IAITensor>>& inputs,
                        const std::vector<std::shared_ptr<IAITensor>>& outputs) = 0;
    // What the model file declares about its tensors; nothing by default.
    virtual AIModelDeclaration Declaration() const { return AIModelDeclaration(); }
};

class AIModelBackendProvider {
public:
    virtual ~AIModelBackendProvider() = default;
    virtual std::string Name() const = 0;
    // Whether this provider recognises the model (from its path, name or file content).
    virtual bool Accepts(const AIModelDescription& model) const = 0;
    // Loads the model; null (after logging why) when it cannot.
    virtual std::shared_ptr<AIModelBackend> Load(const AIConfig& config, const AIModelDescription& model) = 0;
};

// Adds a provider after those already registered. Thread-safe.
void RegisterModelBackendProvider(const std::shared_ptr<AIModelBackendProvider>& provider);

// Byte view of a tensor handed to a backend: null data for a tensor that is not a simple tensor.
struct AITensorView {
    void* data = nullptr;
    uint32_t size = 0;
    AITensorShape shape;
};
AITensorView ViewTensor(const std::shared_ptr<IAITensor>& tensor);

}  // namespace ovra

#endif
