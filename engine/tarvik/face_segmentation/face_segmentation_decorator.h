// The segmentation engine for frames whose crops must not be turned by the pre-processing: the
// wrapped engine sees the frame at degree 0, and each mask it returns is turned clockwise by the
// frame's degree afterwards.
#ifndef TARVIK_ENGINE_TARVIK_FACE_SEGMENTATION_FACE_SEGMENTATION_DECORATOR_H
#define TARVIK_ENGINE_TARVIK_FACE_SEGMENTATION_FACE_SEGMENTATION_DECORATOR_H

#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_segmentation/face_segmentation.h"

namespace ovra {

class TKFaceSegmentationDecoratorCPURotate : public TKFaceSegmentation16 {
public:
    // engine may be empty; Init and Process then fail.
    explicit TKFaceSegmentationDecoratorCPURotate(std::shared_ptr<TKFaceSegmentation> engine)
        : tkFaceSegmentation_(std::move(engine)) {}

    int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options) override;
    int32_t Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                    std::vector<TKFaceMask>& masks) override;
    // Releases only the decorator's own (empty) services; the wrapped engine stays.
    int32_t Deinit() override;

private:
    std::shared_ptr<TKFaceSegmentation> tkFaceSegmentation_;
};

}  // namespace ovra

#endif
