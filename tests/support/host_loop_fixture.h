// What the host loop tests share: a framework tensor over a test's bytes, the base of the test
// detectors, which answer Process themselves, and the folder of the real networks.
#ifndef TARVIK_TESTS_SUPPORT_HOST_LOOP_FIXTURE_H
#define TARVIK_TESTS_SUPPORT_HOST_LOOP_FIXTURE_H

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "platform/ai_framework/ai_framework.h"

namespace tarvik_test {

// The folder the set-up fetched the real networks into (TARVIK_MODELS_DIR), else models/.
inline std::string ModelsDir() {
    const char* dir = std::getenv("TARVIK_MODELS_DIR");
    return dir != nullptr ? std::string(dir) : std::string("models");
}

inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }

inline std::shared_ptr<ovra::IAITensor> WrapBytes(std::vector<uint8_t>& bytes) {
    auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    t->SetBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), false);
    return t;
}

class TestDetector : public ovra::DetectionBase {
public:
    int32_t InitPreProcessParams(const std::string&) override { return 0; }
    int32_t PostProcess(const ovra::AIImageInfo&, const std::vector<ovra::EngineAippParam>&, std::vector<float*>,
                        ovra::DetectionResults&, ovra::DetectionConfig) override {
        return 0;
    }
};

}  // namespace tarvik_test

#endif
