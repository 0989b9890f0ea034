#include "platform/ai_framework/programmable_backend.h"

#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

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

struct FaultState {
    ProgrammableFaultPlan plan;
    std::mt19937_64 rng;
    ProgrammableFaultCounts counts;
    ProgrammableFault last = ProgrammableFault::kNone;
    std::set<std::pair<std::string, std::string>> loaded;  // (path, name) of models loaded before
};

// Guarded by BindingMutex().
FaultState& Faults() {
    static FaultState state;
    return state;
}

bool Draw(FaultState& f) { return f.plan.oneIn != 0 && f.rng() % f.plan.oneIn == 0; }

// One of the run faults the plan allows, or kNone when it allows none.
ProgrammableFault DrawRunFault(FaultState& f) {
    const ProgrammableFault runFaults[] = {ProgrammableFault::kRunError, ProgrammableFault::kShortOutput,
                                           ProgrammableFault::kNanOutput};
    std::vector<ProgrammableFault> allowed;
    for (const ProgrammableFault kind : runFaults) {
        if ((f.plan.kinds & ProgrammableFaultBit(kind)) != 0) {
            allowed.push_back(kind);
        }
    }
    if (allowed.empty() || !Draw(f)) {
        return ProgrammableFault::kNone;
    }
    return allowed[f.rng() % allowed.size()];
}

// Re-describes one output with half its elements (none when it has one), as a framework that
// delivers a short result does.
void ShortenOutput(const std::shared_ptr<IAITensor>& tensor) {
    auto* simple = dynamic_cast<AISimpleTensor*>(tensor.get());
    if (simple == nullptr) {
        return;
    }
    const AITensorShape shape = simple->GetShape();
    const uint32_t elementSize = AIDataTypeSize(shape.valid ? shape.dataType : AI_DATA_FLOAT32);
    const uint32_t elements = elementSize == 0 ? 0 : simple->GetSize() / elementSize;
    if (elements < 2) {
        simple->SetBuffer(nullptr, 0, false);
        return;
    }
    const uint32_t half = elements / 2;
    const std::string type = std::to_string(shape.valid ? shape.dataType : AI_DATA_FLOAT32);
    if (!simple->Init(AINeuralNetworkBuffer::GetDescription(std::to_string(half * elementSize), type, "1", "1", "1",
                                                            std::to_string(half)))) {
        simple->SetBuffer(nullptr, 0, false);
    }
}

bool IsFloatTensor(const std::shared_ptr<IAITensor>& tensor) {
    const AITensorView view = ViewTensor(tensor);
    const int32_t type = view.shape.valid ? view.shape.dataType : AI_DATA_FLOAT32;
    return type == AI_DATA_FLOAT32 || type == AI_DATA_FLOAT16;
}

void FillWithNan(const std::shared_ptr<IAITensor>& tensor) {
    const AITensorView view = ViewTensor(tensor);
    if (view.data == nullptr) {
        return;
    }
    const int32_t type = view.shape.valid ? view.shape.dataType : AI_DATA_FLOAT32;
    auto* bytes = static_cast<uint8_t*>(view.data);
    if (type == AI_DATA_FLOAT32) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (uint32_t i = 0; i + sizeof(float) <= view.size; i += sizeof(float)) {
            std::memcpy(bytes + i, &nan, sizeof(float));
        }
    } else if (type == AI_DATA_FLOAT16) {
        const uint16_t nan = 0x7E00;
        for (uint32_t i = 0; i + sizeof(nan) <= view.size; i += sizeof(nan)) {
            std::memcpy(bytes + i, &nan, sizeof(nan));
        }
    }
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
        int32_t status = 0;
        if (binding_.onRun) {
            ProgrammableModelCall call{config_, model_, context, inputs, outputs};
            status = binding_.onRun(call);
        }
        ProgrammableFault fault = ProgrammableFault::kNone;
        size_t shortIndex = 0;
        {
            std::lock_guard<std::mutex> lock(BindingMutex());
            FaultState& f = Faults();
            ++f.counts.runs;
            fault = DrawRunFault(f);
            if (fault == ProgrammableFault::kShortOutput) {
                shortIndex = outputs.empty() ? 0 : static_cast<size_t>(f.rng() % outputs.size());
            }
            f.last = fault;
            f.counts.runErrors += fault == ProgrammableFault::kRunError ? 1 : 0;
            f.counts.shortOutputs += fault == ProgrammableFault::kShortOutput ? 1 : 0;
            f.counts.nanOutputs += fault == ProgrammableFault::kNanOutput ? 1 : 0;
        }
        switch (fault) {
            case ProgrammableFault::kRunError:
                return 1;
            case ProgrammableFault::kShortOutput:
                if (shortIndex < outputs.size()) {
                    ShortenOutput(outputs[shortIndex]);
                }
                return status;
            case ProgrammableFault::kNanOutput:
                // A broken 8-bit network cannot write a NaN; what its framework reports is a failed
                // run. Bytes that read as valid values would be a fault no framework produces.
                for (const auto& output : outputs) {
                    if (!IsFloatTensor(output)) {
                        return 1;
                    }
                }
                for (const auto& output : outputs) {
                    FillWithNan(output);
                }
                return status;
            default:
                return status;
        }
    }

    AIModelDeclaration Declaration() const override { return binding_.declaration; }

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
        const std::pair<std::string, std::string> key{model.path(), model.name()};
        {
            std::lock_guard<std::mutex> lock(BindingMutex());
            FaultState& f = Faults();
            ++f.counts.loads;
            f.last = ProgrammableFault::kNone;
            if ((f.plan.kinds & ProgrammableFaultBit(ProgrammableFault::kLoadFailure)) != 0 &&
                f.loaded.count(key) != 0 && Draw(f)) {
                f.last = ProgrammableFault::kLoadFailure;
                ++f.counts.loadFailures;
                return nullptr;
            }
        }
        if (binding.onLoad && binding.onLoad(config, model) != 0) {
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(BindingMutex());
            Faults().loaded.insert(key);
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

void SetProgrammableFaults(const ProgrammableFaultPlan& plan) {
    std::lock_guard<std::mutex> lock(BindingMutex());
    FaultState& f = Faults();
    f.plan = plan;
    f.rng.seed(plan.seed);
    f.counts = ProgrammableFaultCounts();
    f.last = ProgrammableFault::kNone;
    f.loaded.clear();
}

void ClearProgrammableFaults() { SetProgrammableFaults(ProgrammableFaultPlan()); }

ProgrammableFault LastProgrammableFault() {
    std::lock_guard<std::mutex> lock(BindingMutex());
    return Faults().last;
}

ProgrammableFaultCounts GetProgrammableFaultCounts() {
    std::lock_guard<std::mutex> lock(BindingMutex());
    return Faults().counts;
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
