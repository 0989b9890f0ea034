#include "platform/ai_framework/programmable_backend.h"

#include <map>
#include <mutex>

#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/backend_registry_internal.h"

namespace ovra {

namespace {

std::mutex& BindingMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, ProgrammableModel>& Bindings() {
    static std::map<std::string, ProgrammableModel> bindings;
    return bindings;
}

bool FindBinding(const AIModelDescription& model, ProgrammableModel& out) {
    std::lock_guard<std::mutex> lock(BindingMutex());
    auto it = Bindings().find(model.path());
    if (it == Bindings().end()) {
        it = Bindings().find(model.name());
    }
    if (it == Bindings().end()) {
        return false;
    }
    out = it->second;
    return true;
}

class ProgrammableBackend : public AIModelBackend {
public:
    ProgrammableBackend(const AIConfig& config, const AIModelDescription& model, ProgrammableModel binding)
        : config_(config), model_(model), binding_(std::move(binding)) {}

    int32_t Run(const AIContext& context, const std::vector<std::shared_ptr<IAITensor>>& inputs,
                const std::vector<std::shared_ptr<IAITensor>>& outputs) override {
        if (!binding_.onRun) {
            return 0;
        }
        ProgrammableModelCall call{config_, model_, context, inputs, outputs};
        return binding_.onRun(call);
    }

private:
    AIConfig config_;
    AIModelDescription model_;
    ProgrammableModel binding_;
};

class ProgrammableProvider : public AIModelBackendProvider {
public:
    std::string Name() const override { return "programmable"; }

    bool Accepts(const AIModelDescription& model) const override {
        ProgrammableModel unused;
        return FindBinding(model, unused);
    }

    std::shared_ptr<AIModelBackend> Load(const AIConfig& config, const AIModelDescription& model) override {
        ProgrammableModel binding;
        if (!FindBinding(model, binding)) {
            return nullptr;
        }
        if (binding.onLoad && binding.onLoad(config, model) != 0) {
            return nullptr;
        }
        return std::make_shared<ProgrammableBackend>(config, model, std::move(binding));
    }
};

struct ProviderRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<AIModelBackendProvider>> providers;
    // The programmable backend is always present and asked first: a test binding wins.
    ProviderRegistry() { providers.push_back(std::make_shared<ProgrammableProvider>()); }
};

ProviderRegistry& Providers() {
    static ProviderRegistry registry;
    return registry;
}

}  // namespace

void BindProgrammableModel(const std::string& key, ProgrammableModel model) {
    std::lock_guard<std::mutex> lock(BindingMutex());
    Bindings()[key] = std::move(model);
}

void UnbindProgrammableModel(const std::string& key) {
    std::lock_guard<std::mutex> lock(BindingMutex());
    Bindings().erase(key);
}

void ClearProgrammableModels() {
    std::lock_guard<std::mutex> lock(BindingMutex());
    Bindings().clear();
}

void RegisterModelBackendProvider(const std::shared_ptr<AIModelBackendProvider>& provider) {
    if (provider == nullptr) {
        return;
    }
    ProviderRegistry& registry = Providers();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.providers.push_back(provider);
}

std::shared_ptr<AIModelBackendProvider> FindModelBackendProvider(const AIModelDescription& model) {
    ProviderRegistry& registry = Providers();
    std::vector<std::shared_ptr<AIModelBackendProvider>> providers;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        providers = registry.providers;
    }
    for (const auto& provider : providers) {
        if (provider->Accepts(model)) {
            return provider;
        }
    }
    return nullptr;
}

}  // namespace ovra
