// A host program built against the installed library.
#include <tarvik/tarvik.h>

#include <cstdio>

int main() {
    ovra::Options options;
    ovra::TensorDimension dim{1, 3, 2, 2, 0, 0, ""};
    std::shared_ptr<ovra::IAITensor> tensor;
    if (ovra::FaceAICommonUtils::CreateTensor(dim, tensor, 0) != 0) {
        return 1;
    }
    // No model is bound, so the model service must refuse to load.
    ovra::SetLogMinLevel(4);
    auto service = ovra::ModelServiceFactory::CreateModelService("/none.omc", "NONE", options);
    if (service != nullptr) {
        return 1;
    }
    std::printf("consumer ok\n");
    return 0;
}
