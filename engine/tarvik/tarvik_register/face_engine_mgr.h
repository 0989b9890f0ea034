// Process-wide registry: engine kind -> create function, model name -> model file and the shapes of
// its input and output tensors. Filled by static registration objects while the library loads;
// nothing is ever removed. Every operation holds the one mutex for its whole duration.
#ifndef TARVIK_ENGINE_TARVIK_TARVIK_REGISTER_FACE_ENGINE_MGR_H
#define TARVIK_ENGINE_TARVIK_TARVIK_REGISTER_FACE_ENGINE_MGR_H

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

class FaceEngineMgr {
public:
    static FaceEngineMgr& GetInstance();

    void RegEngineCreateFunc(std::string name, void* createFunc, std::vector<std::string> modelNamePath,
                             std::vector<std::vector<Dims>> inputDims, std::vector<std::vector<Dims>> outputDims);
    void* GetEngineCreateFunc(std::string name);
    std::vector<TensorDimension> GetEngineInputDims(std::string modelName);
    std::vector<TensorDimension> GetEngineOutputDims(std::string modelName);
    std::string GetModelPath(std::string modelName);
    // The engine kind that registered the model name first with a create function; "" (no message)
    // when none did (a host may register its own models under a kind name without one).
    std::string GetModelKind(std::string modelName);
    // Points the two model directories somewhere else (a host's folder of model files, a test's
    // fixture folder): every registered model path and every later registration uses them. A
    // directory gets a trailing "/" when it has none. 1 (nothing changed) when a directory is empty.
    int32_t SetModelDirs(std::string omcDir, std::string msDir);
    std::vector<std::string> GetModelDirs();
    // The registered engine kinds and model names (those with a path), in map order.
    std::vector<std::string> GetEngineNames();
    std::vector<std::string> GetModelNames();

    FaceEngineMgr(const FaceEngineMgr&) = delete;
    FaceEngineMgr& operator=(const FaceEngineMgr&) = delete;

private:
    FaceEngineMgr() = default;
    ~FaceEngineMgr() = default;

    std::map<std::string, void*> engineCreateFuncs_;
    std::map<std::string, std::vector<TensorDimension>> engineInputDims_;
    std::map<std::string, std::vector<TensorDimension>> engineOutputDims_;
    std::map<std::string, std::string> modelPaths_;
    std::map<std::string, std::string> modelKinds_;
    // model name -> (index into modelDirs_, file name), to place the paths anew when the directories move
    std::map<std::string, std::pair<size_t, std::string>> modelFiles_;
    std::mutex mutex_;
    std::vector<std::string> modelDirs_{"/vendor/etc/models/Tarvik/build/",
                                        "/vendor/etc/camera/semantic/model/CVEngine/"};
};

}  // namespace ovra

#endif
