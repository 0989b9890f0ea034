#include "engine/tarvik/face_angle/face_angle.h"

#include <cmath>
#include <limits>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"

namespace ovra {

namespace {

// The 16-point face model shared by the 19- and 145-point layouts; row 10 is the origin.
const std::vector<std::vector<double>>& DefaultModelPoints() {
    static const std::vector<std::vector<double>> kModel = {
        {-62.346189, -40.947061, 51.202482},
        {-52.514371, -50.355254, 44.216207},
        {-12.862496, -48.272218, 24.980662},
        {10.829853, -48.976492, 24.896856},
        {49.964224, -50.887806, 42.297495},
        {58.827068, -41.775714, 48.563806},
        {-47.274073, -29.05687, 43.986049},
        {-20.875051, -28.340201, 36.836972},
        {18.039085, -28.617765, 36.282314},
        {43.944022, -29.671974, 41.842223},
        {0.0, 0.0, 0.0},
        {-30.14305, 37.027257, 34.70775},
        {-7.911373, 27.443592, 14.336705},
        {7.14866, 27.450001, 14.226065},
        {27.567629, 36.494465, 33.730667},
        {-0.845234, 48.810188, 13.356434},
    };
    return kModel;
}

}  // namespace

TKFaceAngle::TKFaceAngle() : modelPoints_(DefaultModelPoints()) {}

int TKFaceAngle::Init() {
    if (InitPreProcessParams() != 0) {
        TK_LOGE("InitPreProcessParams failed!");
        return 1;
    }
    if (epnp_ != nullptr) {
        return 0;
    }
    epnp_ = make_shared_nothrow<Epnp>(pointNum_);
    if (epnp_ == nullptr) {
        TK_LOGE("create Epnp failed!");
        return 1;
    }
    if (epnp_->Init() != 0) {
        TK_LOGE("Init Epnp failed!");
        epnp_.reset();
        return 1;
    }
    return 0;
}

int TKFaceAngle::Process(const AIImageInfo& image, const std::vector<TKFacePoints>& points,
                         std::vector<TKFaceEulerAngle>& angles) {
    TK_LOGD("TKFaceAngle enter.");
    int ret = PostProcess(image, points, angles);
    if (ret != 0) {
        TK_LOGE("PostProcess failed!");
    }
    return ret;
}

int TKFaceAngle::Deinit() {
    epnp_.reset();
    return 0;
}

int TKFaceAngle::PostProcess(const AIImageInfo& image, const std::vector<TKFacePoints>& points,
                             std::vector<TKFaceEulerAngle>& angles) {
    // Without the solver of a successful Init there is nothing to solve with.
    if (epnp_ == nullptr) {
        TK_LOGE("TKFaceAngle is not initialized!");
        return 1;
    }
    const double width = static_cast<double>(image.width);
    const double height = static_cast<double>(image.height);
    // The focal length is the image width on both axes.
    epnp_->SetInternalParameters(width / 2.0, height / 2.0, width, width);
    const uint32_t count = pointNum_ < landmarkIndices_.size() ? pointNum_ : landmarkIndices_.size();
    // A record must hold every landmark the pairing reads: the landmark engine marks a face it
    // refused with 0 points, and such a record carries no pose.
    uint32_t needed = centerIndex_ + 1;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t j = static_cast<uint32_t>(landmarkIndices_[k]) + 1;
        needed = j > needed ? j : needed;
    }
    int ret = 0;
    for (size_t f = 0; f < points.size(); ++f) {
        const TKFacePoints& face = points[f];
        const uint32_t c = centerIndex_;
        bool usable = face.pointNum >= needed && face.pointNum <= TK_FACE_POINTS_CAPACITY && std::isfinite(face.x[c]) &&
                      std::isfinite(face.y[c]);
        for (uint32_t k = 0; usable && k < count; ++k) {
            const int32_t j = landmarkIndices_[k];
            usable = std::isfinite(face.x[j]) && std::isfinite(face.y[j]);
        }
        if (!usable) {
            // The refused face keeps its place with a pose marked absent; the others are solved.
            TK_LOGE("face %zu has %u points, the pose needs %u finite ones!", f, face.pointNum, needed);
            TKFaceEulerAngle absent;
            absent.yaw = std::numeric_limits<float>::quiet_NaN();
            absent.pitch = absent.yaw;
            absent.roll = absent.yaw;
            angles.push_back(absent);
            ret = 1;
            continue;
        }
        epnp_->ResetCorrespondences();
        // The centre landmark sits at the principal point, so the translation runs along the optical
        // axis and the rotation alone carries the head orientation.
        for (uint32_t k = 0; k < count && k < modelPoints_.size(); ++k) {
            const int32_t j = landmarkIndices_[k];
            const float dx = face.x[j] - face.x[c];
            const float dy = face.y[j] - face.y[c];
            const std::vector<double>& p = modelPoints_[k];
            epnp_->AddCorrespondence(p[0], p[1], p[2], width / 2.0 + dx, height / 2.0 + dy);
        }
        double r[3][3] = {};
        double t[3] = {};
        epnp_->ComputePose(r, t, 3);
        double a[3] = {};
        Epnp::DecomposeRotation(r, a, 3);
        TKFaceEulerAngle angle;
        angle.yaw = static_cast<float>(a[1]);
        angle.pitch = static_cast<float>(a[0]);
        angle.roll = static_cast<float>(a[2]);
        angles.push_back(angle);
        TK_LOGI("angle: PYR[%.2f %.2f %.2f]", a[0], a[1], a[2]);
    }
    return ret;
}

}  // namespace ovra
