/*
 * Passes the constructor's arguments straight on to the process-wide registry; the object keeps
 * nothing itself, so constructing it is its whole work.
 */
#include "engine/tarvik/tarvik_register/tarvik_register.h"

#include "engine/tarvik/tarvik_register/face_engine_mgr.h"

namespace ovra {

TarvikRegister::TarvikRegister(std::string name, void* createFunc, std::vector<std::string> modelNamePath,
                               std::vector<std::vector<Dims>> inputDims, std::vector<std::vector<Dims>> outputDims) {
    FaceEngineMgr::GetInstance().RegEngineCreateFunc(name, createFunc, modelNamePath, inputDims, outputDims);
}

}  // namespace ovra
