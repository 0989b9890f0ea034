// The steps every model-backed create operation of the factory shares, written once for any engine
// type. The factory's operations report the outcome with their own messages.
#ifndef TARVIK_ENGINE_TARVIK_TARVIK_FACTORY_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_TARVIK_FACTORY_INTERNAL_H

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"

namespace ovra {

enum class FactoryOutcome { kOk, kNotSupported, kCreateFailed, kModelMissing, kInitFailed, kWrongKind };

// How the model path is checked before Init: always, or only when the registry gave a path (the
// registered direction engine needs no model file).
enum class FactoryPathCheck { kAlways, kWhenRegistered };

// True when path resolves to an existing file (realpath into a 4096-byte buffer).
inline bool FactoryModelPathResolves(const std::string& path) {
    char resolved[4096];
    return !path.empty() && path.size() < sizeof(resolved) && realpath(path.c_str(), resolved) != nullptr;
}

template <typename Engine>
using FactoryCreateFunc = std::shared_ptr<Engine> (*)();

// Builds the decorator around engine (which may be empty); empty on allocation failure.
template <typename Engine>
using FactoryDecorate = std::shared_ptr<Engine> (*)(std::shared_ptr<Engine> engine);

// Lookup, creation, the optional decorator (when options.aippRotate is 0), the model path check and
// Init. engine holds the initialised engine on kOk and is empty otherwise; path is the model path
// the registry gave.
template <typename Engine>
FactoryOutcome FactoryCreateModelEngine(const std::string& key, const std::string& modelName, const Options& options,
                                        FactoryDecorate<Engine> decorate, FactoryPathCheck check,
                                        std::shared_ptr<Engine>& engine, std::string& path) {
    engine.reset();
    path.clear();
    void* func = FaceEngineMgr::GetInstance().GetEngineCreateFunc(key);
    if (func == nullptr) {
        return FactoryOutcome::kNotSupported;
    }
    // A model registered for another kind is another network: the engine would decode its outputs
    // as its own. A name no kind registered keeps the path rules below.
    const std::string kind = FaceEngineMgr::GetInstance().GetModelKind(modelName);
    if (!kind.empty() && kind != key) {
        TK_LOGE("model %s is registered for %s, not %s!", modelName.c_str(), kind.c_str(), key.c_str());
        return FactoryOutcome::kWrongKind;
    }
    std::shared_ptr<Engine> created = reinterpret_cast<FactoryCreateFunc<Engine>>(func)();
    if (decorate != nullptr && !options.aippRotate) {
        created = decorate(created);
    }
    if (created == nullptr) {
        return FactoryOutcome::kCreateFailed;
    }
    path = FaceEngineMgr::GetInstance().GetModelPath(modelName);
    if ((check == FactoryPathCheck::kAlways || !path.empty()) && !FactoryModelPathResolves(path)) {
        return FactoryOutcome::kModelMissing;
    }
    if (created->Init(path, modelName, options) != 0) {
        return FactoryOutcome::kInitFailed;
    }
    engine = created;
    return FactoryOutcome::kOk;
}

}  // namespace ovra

#endif
