// Static registration object: each engine source file defines one, whose constructor hands the
// engine's entry to the registry while the library loads.
#ifndef TARVIK_ENGINE_TARVIK_TARVIK_REGISTER_TARVIK_REGISTER_H
#define TARVIK_ENGINE_TARVIK_TARVIK_REGISTER_TARVIK_REGISTER_H

#include <string>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

class TarvikRegister {
public:
    TarvikRegister(std::string name, void* createFunc, std::vector<std::string> modelNamePath,
                   std::vector<std::vector<Dims>> inputDims, std::vector<std::vector<Dims>> outputDims);
};

// A create function stored untyped; the factory converts it back to the signature of its kind.
template <typename Func>
void* TarvikCreateFuncPtr(Func* func) {
    return reinterpret_cast<void*>(func);
}

}  // namespace ovra

#endif
