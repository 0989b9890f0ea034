// The attribute engine for frames whose crops must not be turned by the pre-processing: the wrapped
// engine sees every face at degree 0. Attributes need no turning back.
#ifndef TARVIK_ENGINE_TARVIK_FACE_ATTRIBUTE_FACE_ATTRIBUTE_DECORATOR_H
#define TARVIK_ENGINE_TARVIK_FACE_ATTRIBUTE_FACE_ATTRIBUTE_DECORATOR_H

#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_attribute/face_attribute.h"

namespace ovra {

class TKFaceAttributeDecoratorCPURotate : public TKFaceAttribute {
public:
    // engine may be empty; Init and Process then fail.
    explicit TKFaceAttributeDecoratorCPURotate(std::shared_ptr<TKFaceAttribute> engine)
        : tkFaceAttribute_(std::move(engine)) {}

    int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options) override;
    int32_t Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                    const std::vector<TKDegree>& faceDegrees, std::vector<TKFaceAttr>& attrs) override;
    // Releases the reference to the wrapped engine (whose own services go with its last reference).
    int32_t Deinit() override;

private:
    std::shared_ptr<TKFaceAttribute> tkFaceAttribute_;
};

}  // namespace ovra

#endif
