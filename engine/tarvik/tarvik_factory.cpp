#include "engine/tarvik/tarvik_factory.h"

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/face_angle/face_angle.h"
#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_attribute/face_attribute_decorator.h"
#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/face_direction/face_direction.h"
#include "engine/tarvik/face_landmark/face_landmark.h"
#include "engine/tarvik/face_landmark/face_landmark_decorator_cpu_rotate.h"
#include "engine/tarvik/face_segmentation/face_segmentation.h"
#include "engine/tarvik/face_segmentation/face_segmentation_decorator.h"
#include "engine/tarvik/tarvik_factory_internal.h"
#include "engine/tarvik/touch_detection/touch_detection.h"

namespace ovra {

namespace {

std::shared_ptr<TKFaceLandmark> DecorateLandmark(std::shared_ptr<TKFaceLandmark> engine) {
    return make_shared_nothrow<TKFaceLandmarkDecoratorCPURotate>(engine);
}
std::shared_ptr<TKFaceAttribute> DecorateAttribute(std::shared_ptr<TKFaceAttribute> engine) {
    return make_shared_nothrow<TKFaceAttributeDecoratorCPURotate>(engine);
}
std::shared_ptr<TKFaceSegmentation> DecorateSegmentation(std::shared_ptr<TKFaceSegmentation> engine) {
    return make_shared_nothrow<TKFaceSegmentationDecoratorCPURotate>(engine);
}

}  // namespace

// Logs the outcome of one create operation with the messages of its kind; modelMissing is the
// statement that reports a model path that does not resolve.
#define TK_FACTORY_REPORT(outcome, kind, modelMissing) \
    switch (outcome) {                                 \
        case FactoryOutcome::kNotSupported:            \
            TK_LOGE(kind " is not supported.");        \
            break;                                     \
        case FactoryOutcome::kCreateFailed:            \
            TK_LOGE("create " kind " failed!");        \
            break;                                     \
        case FactoryOutcome::kModelMissing:            \
            modelMissing;                              \
            break;                                     \
        case FactoryOutcome::kInitFailed:              \
            TK_LOGE("init " kind " failed!");          \
            break;                                     \
        case FactoryOutcome::kWrongKind:               \
        case FactoryOutcome::kOk:                      \
            break;                                     \
    }

#define TK_FACTORY_CHECK_FAILED TK_LOGE("CheckModelParameter failed!")

// The body of a model-backed create operation: the shared steps, then the kind's messages.
#define TK_FACTORY_CREATE(Engine, key, kind, decorate, check, modelMissing)                       \
    std::shared_ptr<Engine> engine;                                                               \
    std::string path;                                                                             \
    const FactoryOutcome outcome =                                                                \
        FactoryCreateModelEngine<Engine>(key, modelName, options, decorate, check, engine, path); \
    TK_FACTORY_REPORT(outcome, kind, modelMissing);                                               \
    return engine

std::shared_ptr<TKFaceClassification> TarvikFactory::CreateFaceClassification(const std::string& modelName,
                                                                              const Options& options) {
    TK_FACTORY_CREATE(TKFaceClassification, "FaceClassification", "FaceClassification", nullptr,
                      FactoryPathCheck::kAlways, TK_FACTORY_CHECK_FAILED);
}

std::shared_ptr<DetectionBase> TarvikFactory::CreateDetection(const std::string& modelName, const Options& options) {
    // The detection messages name the kind "FaceDetection" although its registry key is "Detection".
    TK_FACTORY_CREATE(DetectionBase, "Detection", "FaceDetection", nullptr, FactoryPathCheck::kAlways,
                      TK_FACTORY_CHECK_FAILED);
}

std::shared_ptr<TKFaceDirection> TarvikFactory::CreateFaceDirection(const std::string& modelName,
                                                                    const Options& options) {
    // The registered direction engine needs no model file: only a registered path is checked.
    TK_FACTORY_CREATE(TKFaceDirection, "FaceDirection", "FaceDirection", nullptr, FactoryPathCheck::kWhenRegistered,
                      TK_FACTORY_CHECK_FAILED);
}

std::shared_ptr<TKFaceLandmark> TarvikFactory::CreateFaceLandmark(const std::string& modelName,
                                                                  const Options& options) {
    TK_FACTORY_CREATE(TKFaceLandmark, "FaceLandmark", "FaceLandmark", &DecorateLandmark, FactoryPathCheck::kAlways,
                      TK_LOGW("%s don't exist!", path.c_str()));
}

std::shared_ptr<TKFaceAttribute> TarvikFactory::CreateFaceAttribute(const std::string& modelName,
                                                                    const Options& options) {
    TK_FACTORY_CREATE(TKFaceAttribute, "FaceAttribute", "FaceAttribute", &DecorateAttribute, FactoryPathCheck::kAlways,
                      TK_FACTORY_CHECK_FAILED);
}

std::shared_ptr<TKFaceSegmentation> TarvikFactory::CreateFaceSegmentation(const std::string& modelName,
                                                                          const Options& options) {
    TK_FACTORY_CREATE(TKFaceSegmentation, "FaceSegmentation", "FaceSegmentation", &DecorateSegmentation,
                      FactoryPathCheck::kAlways, TK_FACTORY_CHECK_FAILED);
}

std::shared_ptr<TouchDetection> TarvikFactory::CreateTouchDetection(const std::string& modelName,
                                                                    const Options& options) {
    TK_FACTORY_CREATE(TouchDetection, "TouchDetection", "TouchDetection", nullptr, FactoryPathCheck::kAlways,
                      TK_FACTORY_CHECK_FAILED);
}

std::shared_ptr<TKFaceAngle> TarvikFactory::CreateFaceAngle() {
    void* func = FaceEngineMgr::GetInstance().GetEngineCreateFunc("FaceAngle");
    if (func == nullptr) {
        TK_LOGE("FaceAngle is not supported.");
        return nullptr;
    }
    std::shared_ptr<TKFaceAngle> engine = reinterpret_cast<FactoryCreateFunc<TKFaceAngle>>(func)();
    if (engine == nullptr) {
        TK_LOGE("create FaceAngle failed!");
        return nullptr;
    }
    if (engine->Init() != 0) {
        TK_LOGE("init FaceAngle failed!");
        return nullptr;
    }
    return engine;
}

std::shared_ptr<TKFaceTracking> TarvikFactory::CreateFaceTracking() {
    std::shared_ptr<TKFaceTracking> engine = make_shared_nothrow<TKFaceTracking>();
    if (engine == nullptr) {
        TK_LOGE("create TKFaceTracking failed!");
        return nullptr;
    }
    if (engine->Start() != 0) {
        TK_LOGE("init TKFaceTracking failed!");
        return nullptr;
    }
    return engine;
}

bool TarvikFactory::CheckModelParameter(const std::string& modelPath, const std::string& modelName) {
    (void)modelName;
    return !FactoryModelPathResolves(modelPath);
}

}  // namespace ovra
