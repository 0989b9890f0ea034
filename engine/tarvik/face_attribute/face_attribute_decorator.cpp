#include "engine/tarvik/face_attribute/face_attribute_decorator.h"

#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

int32_t TKFaceAttributeDecoratorCPURotate::Init(const std::string& modelPath, const std::string& modelName,
                                                const Options& options) {
    TK_LOGD("TKFaceAttributeDecoratorCPURotate enter.");
    if (tkFaceAttribute_ == nullptr) {
        TK_LOGE("tkFaceAttribute_ is nullptr!");
        return 1;
    }
    return tkFaceAttribute_->Init(modelPath, modelName, options);
}

int32_t TKFaceAttributeDecoratorCPURotate::Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faceBboxes,
                                                   const std::vector<TKDegree>& faceDegrees,
                                                   std::vector<TKFaceAttr>& attrs) {
    if (tkFaceAttribute_ == nullptr) {
        TK_LOGE("tkFaceAttribute_ is nullptr!");
        return 1;
    }
    const std::vector<TKDegree> zeroDegrees(faceDegrees.size(), TK_DEGREE_0);
    return tkFaceAttribute_->Process(image, faceBboxes, zeroDegrees, attrs);
}

int32_t TKFaceAttributeDecoratorCPURotate::Deinit() {
    aippService_.reset();
    modelService_.reset();
    tkFaceAttribute_.reset();
    return 0;
}

}  // namespace ovra
