// Head pose from landmark points: a fixed set of landmarks is paired with points of a rigid 3-D face
// model, the camera pose is solved with EPnP under a pinhole camera derived from the image size, and
// the rotation is decomposed into yaw, pitch and roll in degrees. The variants differ only in which
// landmarks they use and in their model.
#ifndef TARVIK_ENGINE_TARVIK_FACE_ANGLE_FACE_ANGLE_H
#define TARVIK_ENGINE_TARVIK_FACE_ANGLE_FACE_ANGLE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/face_angle/epnp.h"

namespace ovra {

class TKFaceAngle {
public:
    TKFaceAngle();
    virtual ~TKFaceAngle() = default;

    virtual int Init();
    // Appends one angle record per points record, in order. Refused (1) before a successful Init.
    // A record without the landmarks the pose reads (fewer points than the layout uses, as the
    // landmark engine marks a face it refused, or a non-finite point) gets NaN yaw, pitch and roll
    // and makes the call return 1; the other faces are still solved.
    virtual int Process(const AIImageInfo& image, const std::vector<TKFacePoints>& points,
                        std::vector<TKFaceEulerAngle>& angles);
    virtual int Deinit();
    virtual int InitPreProcessParams() = 0;
    virtual int PostProcess(const AIImageInfo& image, const std::vector<TKFacePoints>& points,
                            std::vector<TKFaceEulerAngle>& angles);

protected:
    std::shared_ptr<Epnp> epnp_;
    uint32_t pointNum_ = 0;
    uint32_t centerIndex_ = 0;
    std::vector<int32_t> landmarkIndices_;
    std::vector<std::vector<double>> modelPoints_;
};

}  // namespace ovra

#endif
