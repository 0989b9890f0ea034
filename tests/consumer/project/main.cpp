// A host program built against the installed library.
#include <tarvik/tarvik.h>

#include <cstdio>

int main() {
#ifdef TARVIK_CONSUMER_ONNX
    ovra::RegisterOnnxBackend();
#endif
    ovra::Options options;
    ovra::TensorDimension dim{1, 3, 2, 2, 0, 0, ""};
    std::shared_ptr<ovra::IAITensor> tensor;
    if (ovra::FaceAICommonUtils::CreateTensor(dim, tensor, 0) != 0) {
        return 1;
    }
    // No model is bound, so the model service must refuse to load, and so must the factory.
    ovra::SetLogMinLevel(4);
    auto service = ovra::ModelServiceFactory::CreateModelService("/none.omc", "NONE", options);
    if (service != nullptr) {
        return 1;
    }
    if (ovra::TarvikFactory().CreateFaceClassification("TK_FACE_CLASSIFICATION", options) != nullptr ||
        ovra::TarvikFactory().CreateFaceAngle() == nullptr) {
        return 1;
    }
    std::printf("consumer ok\n");
    return 0;
}
