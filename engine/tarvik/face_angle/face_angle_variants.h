// The face angle variants, one per landmark layout: 19, 71, 106 and 145 points. The 71-point
// variant is the engine registered as "FaceAngle".
#ifndef TARVIK_ENGINE_TARVIK_FACE_ANGLE_FACE_ANGLE_VARIANTS_H
#define TARVIK_ENGINE_TARVIK_FACE_ANGLE_FACE_ANGLE_VARIANTS_H

#include <memory>

#include "engine/tarvik/face_angle/face_angle.h"

namespace ovra {

class TKFaceAngle19 : public TKFaceAngle {
public:
    int InitPreProcessParams() override;
};

class TKFaceAngle71 : public TKFaceAngle {
public:
    int InitPreProcessParams() override;
};

class TKFaceAngle106 : public TKFaceAngle {
public:
    int InitPreProcessParams() override;
};

class TKFaceAngle145 : public TKFaceAngle {
public:
    int InitPreProcessParams() override;
};

// Empty when the allocation fails.
std::shared_ptr<TKFaceAngle> CreateTKFaceAngle71();

}  // namespace ovra

#endif
