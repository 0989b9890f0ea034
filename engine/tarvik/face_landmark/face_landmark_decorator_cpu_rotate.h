// Landmark engine for frames the host has already turned upright on the CPU: the wrapped engine
// sees rotation 0 (so no crop is turned before the model) and its points are turned afterwards by
// the frame's degree, into the orientation the frame had before the host turned it.
#ifndef TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_LANDMARK_DECORATOR_CPU_ROTATE_H
#define TARVIK_ENGINE_TARVIK_FACE_LANDMARK_FACE_LANDMARK_DECORATOR_CPU_ROTATE_H

#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_landmark/face_landmark_variants.h"

namespace ovra {

class TKFaceLandmarkDecoratorCPURotate : public TKFaceLandmark19 {
public:
    explicit TKFaceLandmarkDecoratorCPURotate(std::shared_ptr<TKFaceLandmark> tkFaceLandmark)
        : tkFaceLandmark_(std::move(tkFaceLandmark)) {}

    int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options) override;
    int32_t Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                    FaceDetailResults& results) override;
    int32_t Deinit() override;

private:
    std::shared_ptr<TKFaceLandmark> tkFaceLandmark_;
};

}  // namespace ovra

#endif
