// In-process backend for tests: a model path or model name is bound to functions that see the
// configuration and description at load time and the context and tensors at every run.
// Bindings by path are tried before bindings by name.
#ifndef TARVIK_PLATFORM_AI_FRAMEWORK_PROGRAMMABLE_BACKEND_H
#define TARVIK_PLATFORM_AI_FRAMEWORK_PROGRAMMABLE_BACKEND_H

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
};

// Binds key (a model path or a model name), replacing an earlier binding of the same key.
void BindProgrammableModel(const std::string& key, ProgrammableModel model);
void UnbindProgrammableModel(const std::string& key);
void ClearProgrammableModels();

}  // namespace ovra

#endif
