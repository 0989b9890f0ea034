#include "engine/tarvik/tarvik_factory.h"

#include "engine/tarvik/common/tarvik_log.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/face_angle/face_angle.h"
#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/tarvik_factory_internal.h"

// Engine kinds whose classes live in their own folders; a kind whose folder is not part of the
// build is not registered either, and its create operation reports it as not supported.
#if __has_include("engine/tarvik/face_direction/face_direction.h")
#include "engine/tarvik/face_direction/face_direction.h"
#define TK_FACTORY_HAS_DIRECTION 1
#endif
#if __has_include("engine/tarvik/face_landmark/face_landmark.h")
#include "engine/tarvik/face_landmark/face_landmark.h"
#define TK_FACTORY_HAS_LANDMARK 1
#endif
#if __has_include("engine/tarvik/face_landmark/face_landmark_decorator_cpu_rotate.h")
#include "engine/tarvik/face_landmark/face_landmark_decorator_cpu_rotate.h"
#define TK_FACTORY_HAS_LANDMARK_DECORATOR 1
#endif
#if __has_include("engine/tarvik/face_attribute/face_attribute.h")
#include "engine/tarvik/face_attribute/face_attribute.h"
#define TK_FACTORY_HAS_ATTRIBUTE 1
#endif
#if __has_include("engine/tarvik/face_attribute/face_attribute_decorator.h")
#include "engine/tarvik/face_attribute/face_attribute_decorator.h"
#define TK_FACTORY_HAS_ATTRIBUTE_DECORATOR 1
#endif
#if __has_include("engine/tarvik/face_segmentation/face_segmentation.h")
#include "engine/tarvik/face_segmentation/face_segmentation.h"
#define TK_FACTORY_HAS_SEGMENTATION 1
#endif
#if __has_include("engine/tarvik/face_segmentation/face_segmentation_decorator.h")
#include "engine/tarvik/face_segmentation/face_segmentation_decorator.h"
#define TK_FACTORY_HAS_SEGMENTATION_DECORATOR 1
#endif
#if __has_include("engine/tarvik/touch_detection/touch_detection.h")
#include "engine/tarvik/touch_detection/touch_detection.h"
#define TK_FACTORY_HAS_TOUCH 1
#endif

namespace ovra {

namespace {

#ifdef TK_FACTORY_HAS_LANDMARK_DECORATOR
std::shared_ptr<TKFaceLandmark> DecorateLandmark(std::shared_ptr<TKFaceLandmark> engine) {
    return make_shared_nothrow<TKFaceLandmarkDecoratorCPURotate>(engine);
}
#endif
#ifdef TK_FACTORY_HAS_ATTRIBUTE_DECORATOR
std::shared_ptr<TKFaceAttribute> DecorateAttribute(std::shared_ptr<TKFaceAttribute> engine) {
    return make_shared_nothrow<TKFaceAttributeDecoratorCPURotate>(engine);
}
#endif
#ifdef TK_FACTORY_HAS_SEGMENTATION_DECORATOR
std::shared_ptr<TKFaceSegmentation> DecorateSegmentation(std::shared_ptr<TKFaceSegmentation> engine) {
    return make_shared_nothrow<TKFaceSegmentationDecoratorCPURotate>(engine);
}
#endif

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
        case FactoryOutcome::kOk:                      \
            break;                                     \
    }

#define TK_FACTORY_CHECK_FAILED TK_LOGE("CheckModelParameter failed!")

std::shared_ptr<TKFaceClassification> TarvikFactory::CreateFaceClassification(const std::string& modelName,
                                                                              const Options& options) {
    std::shared_ptr<TKFaceClassification> engine;
    std::string path;
    const FactoryOutcome outcome = FactoryCreateModelEngine<TKFaceClassification>(
        "FaceClassification", modelName, options, nullptr, FactoryPathCheck::kAlways, engine, path);
    TK_FACTORY_REPORT(outcome, "FaceClassification", TK_FACTORY_CHECK_FAILED);
    return engine;
}

std::shared_ptr<DetectionBase> TarvikFactory::CreateDetection(const std::string& modelName, const Options& options) {
    std::shared_ptr<DetectionBase> engine;
    std::string path;
    const FactoryOutcome outcome = FactoryCreateModelEngine<DetectionBase>("Detection", modelName, options, nullptr,
                                                                           FactoryPathCheck::kAlways, engine, path);
    // The detection messages name the kind "FaceDetection" although its registry key is "Detection".
    TK_FACTORY_REPORT(outcome, "FaceDetection", TK_FACTORY_CHECK_FAILED);
    return engine;
}

std::shared_ptr<TKFaceDirection> TarvikFactory::CreateFaceDirection(const std::string& modelName,
                                                                    const Options& options) {
    std::shared_ptr<TKFaceDirection> engine;
#ifdef TK_FACTORY_HAS_DIRECTION
    std::string path;
    const FactoryOutcome outcome = FactoryCreateModelEngine<TKFaceDirection>(
        "FaceDirection", modelName, options, nullptr, FactoryPathCheck::kWhenRegistered, engine, path);
#else
    (void)modelName;
    (void)options;
    const FactoryOutcome outcome = FactoryOutcome::kNotSupported;
#endif
    TK_FACTORY_REPORT(outcome, "FaceDirection", TK_FACTORY_CHECK_FAILED);
    return engine;
}

std::shared_ptr<TKFaceLandmark> TarvikFactory::CreateFaceLandmark(const std::string& modelName,
                                                                  const Options& options) {
    std::shared_ptr<TKFaceLandmark> engine;
    std::string path;
#ifdef TK_FACTORY_HAS_LANDMARK
#ifdef TK_FACTORY_HAS_LANDMARK_DECORATOR
    FactoryDecorate<TKFaceLandmark> decorate = &DecorateLandmark;
#else
    FactoryDecorate<TKFaceLandmark> decorate = nullptr;
#endif
    const FactoryOutcome outcome = FactoryCreateModelEngine<TKFaceLandmark>(
        "FaceLandmark", modelName, options, decorate, FactoryPathCheck::kAlways, engine, path);
#else
    (void)modelName;
    (void)options;
    const FactoryOutcome outcome = FactoryOutcome::kNotSupported;
#endif
    TK_FACTORY_REPORT(outcome, "FaceLandmark", TK_LOGW("%s don't exist!", path.c_str()));
    return engine;
}

std::shared_ptr<TKFaceAttribute> TarvikFactory::CreateFaceAttribute(const std::string& modelName,
                                                                    const Options& options) {
    std::shared_ptr<TKFaceAttribute> engine;
#ifdef TK_FACTORY_HAS_ATTRIBUTE
#ifdef TK_FACTORY_HAS_ATTRIBUTE_DECORATOR
    FactoryDecorate<TKFaceAttribute> decorate = &DecorateAttribute;
#else
    FactoryDecorate<TKFaceAttribute> decorate = nullptr;
#endif
    std::string path;
    const FactoryOutcome outcome = FactoryCreateModelEngine<TKFaceAttribute>(
        "FaceAttribute", modelName, options, decorate, FactoryPathCheck::kAlways, engine, path);
#else
    (void)modelName;
    (void)options;
    const FactoryOutcome outcome = FactoryOutcome::kNotSupported;
#endif
    TK_FACTORY_REPORT(outcome, "FaceAttribute", TK_FACTORY_CHECK_FAILED);
    return engine;
}

std::shared_ptr<TKFaceSegmentation> TarvikFactory::CreateFaceSegmentation(const std::string& modelName,
                                                                          const Options& options) {
    std::shared_ptr<TKFaceSegmentation> engine;
#ifdef TK_FACTORY_HAS_SEGMENTATION
#ifdef TK_FACTORY_HAS_SEGMENTATION_DECORATOR
    FactoryDecorate<TKFaceSegmentation> decorate = &DecorateSegmentation;
#else
    FactoryDecorate<TKFaceSegmentation> decorate = nullptr;
#endif
    std::string path;
    const FactoryOutcome outcome = FactoryCreateModelEngine<TKFaceSegmentation>(
        "FaceSegmentation", modelName, options, decorate, FactoryPathCheck::kAlways, engine, path);
#else
    (void)modelName;
    (void)options;
    const FactoryOutcome outcome = FactoryOutcome::kNotSupported;
#endif
    TK_FACTORY_REPORT(outcome, "FaceSegmentation", TK_FACTORY_CHECK_FAILED);
    return engine;
}

std::shared_ptr<TouchDetection> TarvikFactory::CreateTouchDetection(const std::string& modelName,
                                                                    const Options& options) {
    std::shared_ptr<TouchDetection> engine;
#ifdef TK_FACTORY_HAS_TOUCH
    std::string path;
    const FactoryOutcome outcome = FactoryCreateModelEngine<TouchDetection>(
        "TouchDetection", modelName, options, nullptr, FactoryPathCheck::kAlways, engine, path);
#else
    (void)modelName;
    (void)options;
    const FactoryOutcome outcome = FactoryOutcome::kNotSupported;
#endif
    TK_FACTORY_REPORT(outcome, "TouchDetection", TK_FACTORY_CHECK_FAILED);
    return engine;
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
