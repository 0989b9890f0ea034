#include "engine/tarvik/tarvik_register/face_engine_mgr.h"

#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

void AppendDims(std::vector<TensorDimension>& target, const std::vector<Dims>& dims) {
    for (const Dims& d : dims) {
        TensorDimension t;
        t.n = d.n;
        t.c = d.c;
        t.h = d.h;
        t.w = d.w;
        target.push_back(t);
    }
}

template <typename Map>
std::vector<std::string> Keys(const Map& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map) {
        keys.push_back(entry.first);
    }
    return keys;
}

}  // namespace

FaceEngineMgr& FaceEngineMgr::GetInstance() {
    static FaceEngineMgr instance;
    return instance;
}

void FaceEngineMgr::RegEngineCreateFunc(std::string name, void* createFunc, std::vector<std::string> modelNamePath,
                                        std::vector<std::vector<Dims>> inputDims,
                                        std::vector<std::vector<Dims>> outputDims) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (engineCreateFuncs_.find(name) == engineCreateFuncs_.end()) {
        engineCreateFuncs_[name] = createFunc;
        TK_LOGI("%s register success!", name.c_str());
    }
    if (modelNamePath.size() != 2 * inputDims.size()) {
        TK_LOGE("modelNamePath.size() != inputDims.size() * 2!");
        return;
    }
    for (size_t i = 0; i < inputDims.size(); ++i) {
        const std::string& model = modelNamePath[2 * i];
        const std::string& file = modelNamePath[2 * i + 1];
        // A registration without a create function (a host's own models) ties them to no kind.
        if (createFunc != nullptr) {
            modelKinds_.emplace(model, name);
        }
        if (engineInputDims_.find(model) == engineInputDims_.end()) {
            if (!inputDims[i].empty()) {
                AppendDims(engineInputDims_[model], inputDims[i]);
            }
            TK_LOGI("%s register Model inputTensorDims success!", model.c_str());
        }
        if (engineOutputDims_.find(model) == engineOutputDims_.end()) {
            // A registration with fewer output lists than models registers no outputs for the rest
            // rather than reading past the list.
            if (i >= outputDims.size()) {
                TK_LOGE("outputDims.size() < inputDims.size()!");
            } else if (!outputDims[i].empty()) {
                AppendDims(engineOutputDims_[model], outputDims[i]);
            }
            TK_LOGI("%s register Model outputTensorDims success!", model.c_str());
        }
        if (modelPaths_.find(model) == modelPaths_.end()) {
            const size_t dir = file.find(".ms") != std::string::npos ? 1 : 0;
            modelPaths_[model] = modelDirs_[dir] + file;
            modelFiles_[model] = std::make_pair(dir, file);
            TK_LOGI("%s register Model path success!", model.c_str());
        }
    }
}

void* FaceEngineMgr::GetEngineCreateFunc(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = engineCreateFuncs_.find(name);
    if (it == engineCreateFuncs_.end()) {
        TK_LOGE("%s not registed!", name.c_str());
        return nullptr;
    }
    return it->second;
}

std::vector<TensorDimension> FaceEngineMgr::GetEngineInputDims(std::string modelName) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = engineInputDims_.find(modelName);
    if (it == engineInputDims_.end()) {
        TK_LOGE("%s InputTensorDims not registed!", modelName.c_str());
        return {};
    }
    return it->second;
}

std::vector<TensorDimension> FaceEngineMgr::GetEngineOutputDims(std::string modelName) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = engineOutputDims_.find(modelName);
    if (it == engineOutputDims_.end()) {
        TK_LOGE("%s OutputTensorDims not registed!", modelName.c_str());
        return {};
    }
    return it->second;
}

std::string FaceEngineMgr::GetModelPath(std::string modelName) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = modelPaths_.find(modelName);
    if (it == modelPaths_.end()) {
        TK_LOGW("%s path not registed!", modelName.c_str());
        return std::string();
    }
    return it->second;
}

std::string FaceEngineMgr::GetModelKind(std::string modelName) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = modelKinds_.find(modelName);
    return it == modelKinds_.end() ? std::string() : it->second;
}

int32_t FaceEngineMgr::SetModelDirs(std::string omcDir, std::string msDir) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (omcDir.empty() || msDir.empty()) {
        TK_LOGE("model directory is empty!");
        return 1;
    }
    modelDirs_ = {omcDir, msDir};
    for (std::string& dir : modelDirs_) {
        if (dir.back() != '/') {
            dir += '/';
        }
    }
    for (const auto& entry : modelFiles_) {
        modelPaths_[entry.first] = modelDirs_[entry.second.first] + entry.second.second;
    }
    return 0;
}

std::vector<std::string> FaceEngineMgr::GetEngineNames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Keys(engineCreateFuncs_);
}

std::vector<std::string> FaceEngineMgr::GetModelNames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Keys(modelPaths_);
}

std::vector<std::string> FaceEngineMgr::GetModelDirs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return modelDirs_;
}

}  // namespace ovra
