// Crop geometry shared by the per-face engines: the rectangle of the frame around a face box that
// a model sees, its resize to the model input, the padding where the crop leaves the frame, and the
// quarter turns that make the face upright.
#ifndef TARVIK_ENGINE_TARVIK_MODEL_ENGINE_FACE_CROP_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_MODEL_ENGINE_FACE_CROP_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

// v truncated toward zero to an unsigned integer (negative and non-finite values give 0, values
// beyond the range the largest one), lowered to the even number at or below it.
uint32_t EvenFloor(float v);

// A box the landmark engines can crop: finite, not empty or inverted, and overlapping the frame.
bool IsUsableFaceBox(const AIImageInfo& image, const TKFaceBBox& face);

// (360 - degree) remainder 360 with the sign of the dividend, without overflow for any degree.
int32_t UprightTurn(int32_t degree);

// The rectangle (x0, y0)-(x1, y1) clipped to the frame on even pixels (EvenFloor), with cropSwitch
// set; a side that ends before it starts inside the frame keeps no pixel (a size of 0, not a
// wrapped one).
EngineCropParam EvenClippedCrop(const AIImageInfo& image, float x0, float y0, float x1, float y1);

struct FaceCropExtension {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
};

// Stretched crop: the box widened by the ratios of its own size, clipped to the frame, resized to
// the whole model input (the aspect ratio is not kept), no padding. Sets the crop and resize parts
// and rotateParam = UprightTurn(degree) / 90 without any check. false (logged) when the box is not
// usable or no pixel of the crop lies inside the frame; param is then untouched.
bool SetStretchedFaceCrop(const AIImageInfo& image, const TKFaceBBox& box, const FaceCropExtension& ext, int32_t degree,
                          uint32_t modelWidth, uint32_t modelHeight, EngineAippParam& param);

// Square crop centred on the box (the side from the widened width or height, whichever is larger),
// clipped to the frame, with the part outside the frame restored as padding of at most 63 model
// pixels per side, turned by UprightTurn(degree). Returns 1 with "the rotateParam is error" for a
// turn that is not a quarter turn, and 1 (logged) for a box without any pixel inside the frame or
// paddings that leave no room in the model input; param is then untouched. Sets crop, resize,
// padding and rotateParam only.
int32_t SetSquareFaceCrop(const AIImageInfo& image, const TKFaceBBox& box, const FaceCropExtension& ext, int32_t degree,
                          uint32_t modelWidth, uint32_t modelHeight, EngineAippParam& param);

enum class SquareFaceCropResult { kDone, kNoSide, kNotQuarterTurn };

// The geometry of the square crop for the turn rot (an UprightTurn), without judging what is left:
// sets crop (clipped to the frame on even pixels, a size of 0 where no pixel of the frame is left),
// resize (to the model input less the paddings, 0 where they fill it), the turned padding and
// rotateParam. kNoSide when the side is not a positive finite number, kNotQuarterTurn for a turn
// that is not a quarter turn; param is then untouched. Nothing is logged.
SquareFaceCropResult ComputeSquareFaceCrop(const AIImageInfo& image, const TKFaceBBox& box,
                                           const FaceCropExtension& ext, int32_t rot, uint32_t modelWidth,
                                           uint32_t modelHeight, EngineAippParam& param);

// Which faces of faces[first, last) have a usable box (finite, not empty or inverted, meeting the
// frame); each refused face is logged. A refused face keeps its place with a record that says so.
std::vector<bool> SelectUsableFaces(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces, size_t first,
                                    size_t last);

// Whether the pre-processing service of options takes param, the record built for face; a refused
// face is logged with its box and the rule its record breaks, and is to keep its place with an
// empty record like a face whose box is not usable.
bool IsRecordAccepted(const AIImageInfo& image, const Options& options, const TKFaceBBox& face,
                      const EngineAippParam& param);

// Copies the four means and half-precision factors into the record and sets both switches.
void SetFaceNormalisation(const uint16_t (&mean)[4], const uint16_t (&var)[4], EngineAippParam& param);

}  // namespace ovra

#endif
