#include "engine/tarvik/face_landmark/face_landmark_decorator_cpu_rotate.h"

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

int32_t TKFaceLandmarkDecoratorCPURotate::Init(const std::string& modelPath, const std::string& modelName,
                                               const Options& options) {
    TK_LOGD("TKFaceLandmarkDecoratorCPURotate enter.");
    if (tkFaceLandmark_ == nullptr) {
        TK_LOGE("tkFaceLandmark_ is nullptr!");
        return 1;
    }
    return tkFaceLandmark_->Init(modelPath, modelName, options);
}

int32_t TKFaceLandmarkDecoratorCPURotate::Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                                                  FaceDetailResults& results) {
    if (tkFaceLandmark_ == nullptr) {
        TK_LOGE("tkFaceLandmark_ is nullptr!");
        return 1;
    }
    AIImageInfo upright = image;
    upright.degree = 0;
    const size_t first = results.facePoints.size();
    if (tkFaceLandmark_->Process(upright, faces, results) != 0 || results.facePoints.size() <= first) {
        TK_LOGE("Process failed!");
        return 1;
    }
    for (size_t i = first; i < results.facePoints.size(); ++i) {
        const int32_t ret = FaceCVCommonUtils::RotateFaceLandmarkClockwise(image, results.facePoints[i],
                                                                           static_cast<TKDegree>(image.degree));
        if (ret != 0) {
            TK_LOGE("RotateFaceLandmark failed");
            return ret;
        }
    }
    return 0;
}

int32_t TKFaceLandmarkDecoratorCPURotate::Deinit() {
    aippService_.reset();
    modelService_.reset();
    tkFaceLandmark_.reset();
    return 0;
}

}  // namespace ovra
