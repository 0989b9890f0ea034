#include "engine/tarvik/face_angle/face_angle_variants.h"

#include <string>

#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"

namespace ovra {

// Correspondence k pairs landmark landmarkIndices_[k] with model row k; the centre landmark is paired
// with the model origin.

int TKFaceAngle19::InitPreProcessParams() {
    pointNum_ = 16;
    centerIndex_ = 18;
    landmarkIndices_ = {1, 2, 0, 3, 4, 5, 7, 6, 9, 10, 18, 12, 13, 14, 15, 16};
    return 0;
}

int TKFaceAngle71::InitPreProcessParams() {
    pointNum_ = 8;
    centerIndex_ = 26;
    landmarkIndices_ = {24, 26, 15, 12, 18, 21, 32, 38};
    modelPoints_ = {{0, -210, 100},   {0, 0, 0},        {-270, -200, 125}, {-100, -200, 125},
                    {100, -200, 125}, {270, -200, 125}, {-125, 150, 125},  {125, 150, 125}};
    return 0;
}

int TKFaceAngle106::InitPreProcessParams() {
    pointNum_ = 14;
    centerIndex_ = 86;
    landmarkIndices_ = {43, 48, 105, 101, 35, 39, 89, 93, 86, 52, 63, 67, 61, 53};
    // The 16-point model without its two inner brow points.
    modelPoints_ = {
        {-62.346189, -40.947061, 51.202482}, {-52.514371, -50.355254, 44.216207}, {49.964224, -50.887806, 42.297495},
        {58.827068, -41.775714, 48.563806},  {-47.274073, -29.05687, 43.986049},  {-20.875051, -28.340201, 36.836972},
        {18.039085, -28.617765, 36.282314},  {43.944022, -29.671974, 41.842223},  {0.0, 0.0, 0.0},
        {-30.14305, 37.027257, 34.70775},    {-7.911373, 27.443592, 14.336705},   {7.14866, 27.450001, 14.226065},
        {27.567629, 36.494465, 33.730667},   {-0.845234, 48.810188, 13.356434}};
    return 0;
}

int TKFaceAngle145::InitPreProcessParams() {
    pointNum_ = 16;
    centerIndex_ = 105;
    landmarkIndices_ = {33, 35, 41, 57, 51, 49, 65, 71, 90, 84, 105, 121, 123, 125, 127, 130};
    return 0;
}

std::shared_ptr<TKFaceAngle> CreateTKFaceAngle71() { return make_shared_nothrow<TKFaceAngle71>(); }

namespace {
const std::string gFaceAngleKind = "FaceAngle";
}  // namespace

static TarvikRegister gTKFaceAngle71Register(gFaceAngleKind, TarvikCreateFuncPtr(&CreateTKFaceAngle71), {}, {}, {});

}  // namespace ovra
