#include "engine/tarvik/face_landmark/face_landmark_variants.h"

#include <algorithm>
#include <cmath>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"

namespace ovra {

namespace {

constexpr uint16_t kHalfOne128th = 0x2000;  // 1/128
constexpr float kPi = 3.1415927f;

// A face's height over its width lies between these two; a box outside is brought to the middle.
constexpr float kAspectLow = 1.2233f;
constexpr float kAspectMid = 1.3363f;
constexpr float kAspectHigh = 1.4493f;

// A score the model marks absent stays absent; any other value that is not finite reads 0.
float Clamp01(float v) {
    if (!std::isfinite(v)) {
        return AIIsAbsentValue(v) ? v : 0.0f;
    }
    return std::min(std::max(v, 0.0f), 1.0f);
}

}  // namespace

int32_t TKFaceLandmark19::InitPreProcessParams(const std::string& modelName) {
    return SetModelConstants(modelName, 19, {128, 128, 128, 0}, kHalfOne128th, 0.1f, 0.0f, 0.1f, 0.2f);
}

int32_t TKFaceLandmark145::InitPreProcessParams(const std::string& modelName) {
    return SetModelConstants(modelName, 145, {128, 128, 128, 0}, kHalfOne128th, 0.075f, 0.075f, 0.075f, 0.075f);
}

int32_t TKFaceLandmark145::PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                                      std::vector<EngineAippParam>& params) {
    for (const TKFaceBBox& face : faces) {
        TKFaceBBox fixedFace = face;
        (void)FixFaceBbox(image, face, fixedFace);
        const std::vector<float> faceExtRatios{extRatioLeft_, extRatioTop_, extRatioRight_, extRatioBottom_};
        EngineAippParam param;
        param.imageFormat = TK_IMAGE_BGR888;
        (void)SetAippParams(image, fixedFace, faceExtRatios, param);
        params.push_back(param);
    }
    return 0;
}

int32_t TKFaceLandmark145::FixFaceBbox(const AIImageInfo& image, TKFaceBBox face, TKFaceBBox& fixedFace) {
    const float w = face.right - face.left;
    const float h = face.bottom - face.top;
    const int64_t rot = (360 - static_cast<int64_t>(image.degree)) % 360;
    float targetW = w;
    float targetH = h;
    if (rot == 0 || rot == 180) {
        if (h / w < kAspectLow) {
            targetH = kAspectMid * w;
        } else if (h / w > kAspectHigh) {
            targetW = h / kAspectMid;
        }
    } else if (rot == 90 || rot == 270) {
        if (w / h < kAspectLow) {
            targetW = kAspectMid * h;
        } else if (w / h > kAspectHigh) {
            targetH = w / kAspectMid;
        }
    }
    // The growth is shared in proportion to the margin on the opposite side, so a face cut by a
    // border grows mostly across it.
    const float mL = std::max(face.left, 1.0f);
    const float mR = std::max(image.width - face.right, 1.0f);
    const float mT = std::max(face.top, 1.0f);
    const float mB = std::max(image.height - face.bottom, 1.0f);
    fixedFace.left = face.left - (targetW - w) * mR / (mL + mR);
    fixedFace.right = fixedFace.left + targetW;
    fixedFace.top = face.top - (targetH - h) * mB / (mT + mB);
    fixedFace.bottom = fixedFace.top + targetH;
    return 0;
}

int32_t TKFaceLandmark145::DecodeWithScores(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                            const std::vector<float*>& outputs, size_t pointsIndex, size_t scoresIndex,
                                            FaceDetailResults& results) {
    if (pointsIndex >= outputs.size() || outputs[pointsIndex] == nullptr) {
        TK_LOGE("outputs size() is 0 or outputs[0] is nullptr");
        return 1;
    }
    const uint64_t faces = params.size();
    if (!OutputHolds(outputs, pointsIndex, faces * 2 * landmarkNum_) ||
        !OutputHolds(outputs, scoresIndex, faces * landmarkNum_)) {
        TK_LOGE("outputs size() is %zu, the landmark and score outputs do not hold %llu faces", outputs.size(),
                static_cast<unsigned long long>(faces));
        return 1;
    }
    std::vector<TKFacePoints> points;
    const bool decoded = DecodePoints(image, params, outputs[pointsIndex], points);
    const float* scores = outputs[scoresIndex];
    const uint32_t num = std::min(landmarkNum_, TK_FACE_POINTS_CAPACITY);
    for (size_t i = 0; i < points.size(); ++i) {
        for (uint32_t j = 0; j < num && points[i].pointNum != 0; ++j) {
            points[i].score[j] = Clamp01(scores[static_cast<size_t>(landmarkNum_) * i + j]);
        }
    }
    results.facePoints.insert(results.facePoints.end(), points.begin(), points.end());
    return decoded ? 0 : 1;
}

int32_t TKFaceLandmark145::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                       std::vector<float*> outputs, FaceDetailResults& results) {
    return DecodeWithScores(image, params, outputs, 0, 1, results);
}

int32_t TKFaceLandmark145::DecodeAndClassify(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                             const std::vector<float*>& outputs, size_t pointsIndex, size_t scoresIndex,
                                             size_t confIndex, float threshold, bool logConf,
                                             FaceDetailResults& results) {
    if (!OutputHolds(outputs, confIndex, params.size())) {
        TK_LOGE("outputs size() is %zu, the confidence output does not hold %zu faces", outputs.size(), params.size());
        return 1;
    }
    const size_t first = results.facePoints.size();
    const int32_t ret = DecodeWithScores(image, params, outputs, pointsIndex, scoresIndex, results);
    if (ret != 0) {
        TK_LOGE("PostProcess failed!");
        return ret;
    }
    if (params.size() != results.facePoints.size() - first) {
        TK_LOGE("params.size() != landmarks.size()");
        return 1;
    }
    const float* conf = outputs[confIndex];
    for (size_t i = 0; i < params.size(); ++i) {
        // A confidence that is not a number is no face.
        results.facePoints[first + i].isFace = threshold < conf[i] ? 1 : 0;
        if (logConf) {
            TK_LOGD("face classification conf with landmark is %f .", static_cast<double>(conf[i]));
        }
    }
    return 0;
}

int32_t TKFaceLandmark145Classification::PostProcess(const AIImageInfo& image,
                                                     const std::vector<EngineAippParam>& params,
                                                     std::vector<float*> outputs, FaceDetailResults& results) {
    return DecodeAndClassify(image, params, outputs, 0, 1, 2, classificationThreshold_, true, results);
}

int32_t TKFaceLandmark145ClassificationUNI::PostProcess(const AIImageInfo& image,
                                                        const std::vector<EngineAippParam>& params,
                                                        std::vector<float*> outputs, FaceDetailResults& results) {
    return DecodeAndClassify(image, params, outputs, 2, 0, 1, classificationThreshold_, false, results);
}

TKFaceLandmark71Pose::TKFaceLandmark71Pose() { resultKinds_ = kResultAngles | kResultOcclusions; }

int32_t TKFaceLandmark71Pose::InitPreProcessParams(const std::string& modelName) {
    return SetModelConstants(modelName, 71, {0, 0, 0, 0}, kHalfOneBy255, 0.1f, 0.1f, 0.1f, 0.1f);
}

int32_t TKFaceLandmark71Pose::FixFaceBbox(const AIImageInfo& /*image*/, TKFaceBBox /*face*/,
                                          TKFaceBBox& /*fixedFace*/) {
    return 0;
}

int32_t TKFaceLandmark71Pose::SetAippParams(const AIImageInfo& image, const TKFaceBBox& face,
                                            const std::vector<float>& faceExtRatios, EngineAippParam& param) {
    TKFaceBBox ext = face;
    DynamicExtendFaceBox(image, ext, face);
    const int32_t ret = TKFaceLandmark::SetAippParams(image, ext, faceExtRatios, param);
    param.imageFormat = TK_IMAGE_YUV400;
    return ret;
}

void TKFaceLandmark71Pose::DynamicExtendFaceBox(const AIImageInfo& image, TKFaceBBox& ext, const TKFaceBBox& face) {
    const float x1 = face.left;
    const float y1 = face.top;
    const float x2 = face.right;
    const float y2 = face.bottom;
    if (!(x1 < x2) || !(y1 < y2)) {
        TK_LOGE("the W or H of faceBbox is invalid");
        return;
    }
    const float width = image.width;
    const float height = image.height;
    constexpr float kFar = 0.99f;
    constexpr float kNear = 0.0099999905f;
    constexpr float kShape = 1.6f;
    constexpr float kGrow = 0.3f;
    constexpr float kMaxRatio = 2.2f;
    constexpr float kMinRatio = 0.45454544f;
    const float w = x2 - x1;
    const float h = y2 - y1;
    if (w / h < 1.0f) {
        if (x2 > kFar * width) {
            ext.right = std::max(x2 + kGrow * h, x1 + h / kShape);
        }
        if (x1 < kNear * width) {
            ext.left = std::min(x2 - h / kShape, x1 - kGrow * h);
        }
        const float ew = ext.right - ext.left;
        const float eh = ext.bottom - ext.top;
        const float k = kGrow * std::max(kShape - eh / ew, 0.0f);
        const float n = ew / std::max(ew / (h * (1.0f + k)), kMinRatio);
        if (y2 > kFar * height) {
            ext.bottom = y1 + n;
        }
        if (y1 < kNear * height) {
            ext.top = y2 - n;
        }
    } else {
        if (y2 > kFar * height) {
            ext.bottom = std::max(y2 + kGrow * w, y1 + w / kShape);
        }
        if (y1 < kNear * height) {
            ext.top = std::min(y2 - w / kShape, y1 - kGrow * w);
        }
        const float ew = ext.right - ext.left;
        const float eh = ext.bottom - ext.top;
        const float k = kGrow * std::max(kShape - ew / eh, 0.0f);
        const float n = eh * std::min(w * (1.0f + k) / eh, kMaxRatio);
        if (x2 > kFar * width) {
            ext.right = x1 + n;
        }
        if (x1 < kNear * width) {
            ext.left = x2 - n;
        }
    }
    if (!(ext.left < ext.right) || !(ext.top < ext.bottom)) {
        ext = face;
        TK_LOGE("the W or H of faceBboxExt is invalid");
    }
}

int32_t TKFaceLandmark71Pose::ParsePose(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& params,
                                        std::vector<float*> outputs, std::vector<TKFaceEulerAngle>& angles) {
    if (outputs.size() != outputNum_ || outputs[1] == nullptr) {
        TK_LOGE("outputs size() is not %d or outputs[1] is nullptr", outputNum_);
        return 1;
    }
    if (!OutputHolds(outputs, 1, 3 * static_cast<uint64_t>(params.size()))) {
        return 1;
    }
    const float* pose = outputs[1];
    for (size_t i = 0; i < params.size(); ++i) {
        const float p0 = pose[3 * i];
        const float p1 = pose[3 * i + 1];
        const float p2 = pose[3 * i + 2];
        TKFaceEulerAngle angle;
        TKFaceEulerAngle degrees;
        degrees.yaw = p1 / (-kPi) * 180.0f;
        degrees.pitch = p0 / (-kPi) * 180.0f;
        degrees.roll = p2 / (-kPi) * 180.0f;
        // A finite output near the float range overflows in the conversion to degrees: it is no
        // more an angle than a non-finite one.
        if (std::isfinite(degrees.yaw) && std::isfinite(degrees.pitch) && std::isfinite(degrees.roll)) {
            angle = degrees;
            if (angle.roll > 180.0f) {
                angle.roll -= 360.0f;
            }
            if (angle.roll < -180.0f) {
                angle.roll += 360.0f;
            }
        } else {
            TK_LOGE("pose output of face %zu is not finite", i);
        }
        angles.push_back(angle);
    }
    return 0;
}

int32_t TKFaceLandmark71Pose::ParseOcclusion(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& params,
                                             std::vector<float*> outputs, FaceDetailResults& results) {
    if (outputs.size() != outputNum_ || outputs[2] == nullptr) {
        TK_LOGE("outputs size() is not %d or outputs[2] is nullptr", outputNum_);
        return 1;
    }
    if (!OutputHolds(outputs, 2, 4 * static_cast<uint64_t>(params.size()))) {
        return 1;
    }
    const float* occlusion = outputs[2];
    for (size_t i = 0; i < params.size(); ++i) {
        TKFaceOcclusion record;
        for (size_t k = 0; k < 4; ++k) {
            const float v = occlusion[4 * i + k];
            // A value the model marks absent stays absent: no occlusion network, not "unoccluded".
            record.occlusion[k] = std::isfinite(v) || AIIsAbsentValue(v) ? v : 0.0f;
        }
        results.faceOcclusions.push_back(record);
    }
    return 0;
}

int32_t TKFaceLandmark71Pose::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                          std::vector<float*> outputs, FaceDetailResults& results) {
    // A model that returns fewer outputs than the engine reads is refused before anything is decoded.
    if (outputs.size() != outputNum_ || outputs[1] == nullptr || outputs[2] == nullptr) {
        TK_LOGE("outputs size() is not %d or outputs[1] is nullptr", outputNum_);
        TK_LOGE("parse pose result failed!");
        return 1;
    }
    if (TKFaceLandmark::PostProcess(image, params, outputs, results) != 0) {
        TK_LOGE("parse landmark result failed!");
        return 1;
    }
    if (ParsePose(image, params, outputs, results.faceAngles) != 0) {
        TK_LOGE("parse pose result failed!");
        return 1;
    }
    const int32_t ret = ParseOcclusion(image, params, outputs, results);
    if (ret != 0) {
        TK_LOGE("parse occlusion result failed!");
        return ret;
    }
    return 0;
}

std::shared_ptr<TKFaceLandmark> CreateTKFaceLandmark71Pose() { return make_shared_nothrow<TKFaceLandmark71Pose>(); }

namespace {

const std::string gFaceLandmarkName = "FaceLandmark";

}  // namespace

static TarvikRegister gTKFaceLandmark71PoseRegister(gFaceLandmarkName, TarvikCreateFuncPtr(&CreateTKFaceLandmark71Pose),
                                                    {"TK_FACE_LANDMARK_BASE", "face_landmark_base.omc",
                                                     "TK_FACE_LANDMARK", "face_landmark.omc"},
                                                    {{Dims(1, 1, 128, 128)}, {Dims(5, 1, 128, 128)}},
                                                    {{Dims(1, 142, 1, 1), Dims(1, 3, 1, 1), Dims(1, 4, 1, 1)},
                                                     {Dims(5, 142, 1, 1), Dims(5, 3, 1, 1), Dims(5, 4, 1, 1)}});

}  // namespace ovra
