#include "engine/tarvik/face_segmentation/face_segmentation_decorator.h"

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

int32_t TKFaceSegmentationDecoratorCPURotate::Init(const std::string& modelPath, const std::string& modelName,
                                                   const Options& options) {
    TK_LOGD("TKFaceSegmentationDecoratorCPURotate enter.");
    if (tkFaceSegmentation_ == nullptr) {
        TK_LOGE("tkFaceSegmentation_ is nullptr!");
        return 1;
    }
    return tkFaceSegmentation_->Init(modelPath, modelName, options);
}

int32_t TKFaceSegmentationDecoratorCPURotate::Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                                                      std::vector<TKFaceMask>& masks) {
    if (tkFaceSegmentation_ == nullptr) {
        TK_LOGE("tkFaceSegmentation_ is nullptr!");
        return 1;
    }
    AIImageInfo unturned = image;  // shares the frame's buffers
    unturned.degree = 0;
    const size_t before = masks.size();
    // A call that appended no mask failed, whatever the caller's vector held before (as in the
    // landmark decorator).
    if (tkFaceSegmentation_->Process(unturned, faces, masks) != 0 || masks.size() <= before) {
        TK_LOGE("Process failed!");
        return 1;
    }
    for (size_t i = before; i < masks.size(); ++i) {
        const int32_t ret = FaceCVCommonUtils::RotateFaceMaskClockwise(masks[i], static_cast<TKDegree>(image.degree));
        if (ret != 0) {
            TK_LOGE("RotateFaceMaskClockwise failed");
            return ret;
        }
    }
    return 0;
}

int32_t TKFaceSegmentationDecoratorCPURotate::Deinit() {
    aippService_.reset();
    modelService_.reset();
    return 0;
}

}  // namespace ovra
