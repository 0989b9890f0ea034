// In-process backend for tests: a model path or model name is bound to functions that see the
// configuration and description at load time and the context and tensors at every run.
// Bindings by path are tried before bindings by name.
#ifndef TARVIK_PLATFORM_AI_FRAMEWORK_PROGRAMMABLE_BACKEND_H
#define TARVIK_PLATFORM_AI_FRAMEWORK_PROGRAMMABLE_BACKEND_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ai_framework/ai_framework.h"

namespace ovra {

struct ProgrammableModelCall {
    const AIConfig& config;
    const AIModelDescription& model;
    const AIContext& context;
    const std::vector<std::shared_ptr<IAITensor>>& inputs;
    const std::vector<std::shared_ptr<IAITensor>>& outputs;
};

struct ProgrammableModel {
    // Called when a manager loads the model; non-zero makes the manager's Init fail. Optional.
    std::function<int32_t(const AIConfig& config, const AIModelDescription& model)> onLoad;
    // Called on every run; its result is the run's status. Optional (a run then succeeds untouched).
    std::function<int32_t(const ProgrammableModelCall& call)> onRun;
    // What the model declares about its tensors (shapes, 8-bit output scales), as a model file would.
    AIModelDeclaration declaration;
};

// The ways the framework fails on a phone, which the backend can inject into every bound model.
enum class ProgrammableFault : int32_t {
    kNone = 0,
    kRunError = 1,     // the run reports an error
    kShortOutput = 2,  // the run succeeds but one output tensor comes back with half its elements
    kNanOutput = 3,    // the run succeeds with every output full of NaN; an integer output has no NaN
                       // (every byte is a valid value), so a model with one fails the run instead
    kLoadFailure = 4,  // a load of a model that loaded before fails
};

constexpr uint32_t ProgrammableFaultBit(ProgrammableFault fault) { return 1u << static_cast<uint32_t>(fault); }
constexpr uint32_t kAllProgrammableFaults =
    ProgrammableFaultBit(ProgrammableFault::kRunError) | ProgrammableFaultBit(ProgrammableFault::kShortOutput) |
    ProgrammableFaultBit(ProgrammableFault::kNanOutput) | ProgrammableFaultBit(ProgrammableFault::kLoadFailure);

// Seeded injection: every run of a bound model fails with probability 1 / oneIn in one of the run
// faults of `kinds` (chosen at random among them), after the binding's own onRun; every load of a
// model (by path and name) that loaded successfully before fails with the same probability when
// `kinds` holds kLoadFailure. oneIn 0 switches injection off; oneIn 1 fails every run.
struct ProgrammableFaultPlan {
    uint64_t seed = 0;
    uint32_t oneIn = 0;
    uint32_t kinds = kAllProgrammableFaults;
};

struct ProgrammableFaultCounts {
    uint64_t runs = 0;
    uint64_t loads = 0;
    uint64_t runErrors = 0;
    uint64_t shortOutputs = 0;
    uint64_t nanOutputs = 0;
    uint64_t loadFailures = 0;
};

// Starts a plan (the random sequence restarts from its seed; counts and load history are cleared).
void SetProgrammableFaults(const ProgrammableFaultPlan& plan);
void ClearProgrammableFaults();
// The fault injected into the latest run or load (kNone when it went through untouched).
ProgrammableFault LastProgrammableFault();
ProgrammableFaultCounts GetProgrammableFaultCounts();

// Binds key (a model path or a model name), replacing an earlier binding of the same key.
void BindProgrammableModel(const std::string& key, ProgrammableModel model);
void UnbindProgrammableModel(const std::string& key);
void ClearProgrammableModels();

}  // namespace ovra

#endif
