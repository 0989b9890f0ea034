// The host's entry point: one create operation per engine kind. Each looks the kind up in the
// registry, creates the engine, wraps landmark, attribute and segmentation engines in their
// CPU-rotation decorator when Options.aippRotate is 0, resolves the model file of the requested
// model name under the registry's model directories and initialises the engine. A failure gives an
// empty pointer and an error log line; an engine whose Init failed is never handed out.
#ifndef TARVIK_ENGINE_TARVIK_TARVIK_FACTORY_H
#define TARVIK_ENGINE_TARVIK_TARVIK_FACTORY_H

#include <memory>
#include <string>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

class TKFaceClassification;
class DetectionBase;
class TKFaceDirection;
class TKFaceLandmark;
class TKFaceAttribute;
class TKFaceSegmentation;
class TKFaceAngle;
class TKFaceTracking;
class TouchDetection;

class TarvikFactory {
public:
    std::shared_ptr<TKFaceClassification> CreateFaceClassification(const std::string& modelName,
                                                                   const Options& options);
    std::shared_ptr<DetectionBase> CreateDetection(const std::string& modelName, const Options& options);
    std::shared_ptr<TKFaceDirection> CreateFaceDirection(const std::string& modelName, const Options& options);
    std::shared_ptr<TKFaceLandmark> CreateFaceLandmark(const std::string& modelName, const Options& options);
    std::shared_ptr<TKFaceAttribute> CreateFaceAttribute(const std::string& modelName, const Options& options);
    std::shared_ptr<TKFaceSegmentation> CreateFaceSegmentation(const std::string& modelName, const Options& options);
    std::shared_ptr<TKFaceAngle> CreateFaceAngle();
    std::shared_ptr<TKFaceTracking> CreateFaceTracking();
    std::shared_ptr<TouchDetection> CreateTouchDetection(const std::string& modelName, const Options& options);
    // True when modelPath cannot be resolved to an existing file; modelName is not used.
    bool CheckModelParameter(const std::string& modelPath, const std::string& modelName);
};

}  // namespace ovra

#endif
