// Internal to the framework stand-in: provider lookup for the model manager.
#ifndef TARVIK_PLATFORM_AI_FRAMEWORK_BACKEND_REGISTRY_INTERNAL_H
#define TARVIK_PLATFORM_AI_FRAMEWORK_BACKEND_REGISTRY_INTERNAL_H

#include <memory>

#include "platform/ai_framework/ai_model_backend.h"

namespace ovra {

std::shared_ptr<AIModelBackendProvider> FindModelBackendProvider(const AIModelDescription& model);

}  // namespace ovra

#endif
