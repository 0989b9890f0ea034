/*
 * Turns a face box in frame pixels into the crop, resize, padding and turn settings of a
 * pre-processing record. The stretched variant scales whatever part of the extended box lies
 * inside the frame to the model size. The square variant cuts a square around the box and makes up
 * for parts outside the frame with padding. Both round and clip through EvenClippedCrop and refuse
 * a crop without pixels. The remaining functions filter faces before a record is built, ask
 * whether a finished record is accepted, and fill in the normalisation values.
 */
#include "engine/tarvik/model_engine/face_crop_internal.h"

#include <cmath>
#include <string>

#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr uint32_t kMaxPadding = 63;  // the NPU stage pads at most 63 model pixels per side

float Max(float a, float b) { return a < b ? b : a; }
float Min(float a, float b) { return b < a ? b : a; }

// Finite edges, right > left, bottom > top.
bool FiniteOrderedBox(const TKFaceBBox& box) {
    return std::isfinite(box.left) && std::isfinite(box.top) && std::isfinite(box.right) && std::isfinite(box.bottom) &&
           box.right > box.left && box.bottom > box.top;
}

bool FrameUsable(const AIImageInfo& image) {
    return std::isfinite(image.width) && std::isfinite(image.height) && image.width > 0.0f && image.height > 0.0f;
}

}  // namespace

// Rounds down to an even whole number: 7.9 becomes 7 and then 6, and 1.5 becomes 0.
uint32_t EvenFloor(float v) {
    // Written as a negated comparison so that NaN also ends up here, since converting NaN to an
    // integer is undefined.
    if (!(v > 0.0f)) {
        return 0;
    }
    // As a float this limit is 2^32, the first value that no longer fits uint32_t. Larger values
    // and infinity give the largest even number instead of an undefined conversion.
    if (v >= 4294967295.0f) {
        return 0xFFFFFFFEu;
    }
    return static_cast<uint32_t>(v) & ~1u;
}

// A box partly outside the frame is usable, but one that merely touches an edge, such as right
// equal to 0, is not. Passing here does not guarantee a crop: a box from 0 to 1.5 passes, yet
// without an extension its even edges are both 0.
bool IsUsableFaceBox(const AIImageInfo& image, const TKFaceBBox& face) {
    const float w = image.width;
    const float h = image.height;
    if (!std::isfinite(face.left) || !std::isfinite(face.top) || !std::isfinite(face.right) ||
        !std::isfinite(face.bottom) || !std::isfinite(w) || !std::isfinite(h)) {
        return false;
    }
    return face.right > face.left && face.bottom > face.top && face.right > 0.0f && face.left < w &&
           face.bottom > 0.0f && face.top < h;
}

// The turn that brings a frame of this degree back upright: 90 gives 270, and 0 gives 0 through
// the modulo. The 64-bit subtraction keeps extreme negative degrees from overflowing.
int32_t UprightTurn(int32_t degree) {
    const int64_t turn = (360 - static_cast<int64_t>(degree)) % 360;
    return static_cast<int32_t>(turn);
}

// Cuts the edges to the frame before rounding them down, so the crop cannot reach past the right
// or bottom border. In a frame 640 wide, edges -10.5 and 101.7 become 0 and 100, a crop 100 wide.
EngineCropParam EvenClippedCrop(const AIImageInfo& image, float x0, float y0, float x1, float y1) {
    const uint32_t cx0 = EvenFloor(Max(x0, 0.0f));
    const uint32_t cy0 = EvenFloor(Max(y0, 0.0f));
    const uint32_t cx1 = EvenFloor(Min(x1, image.width));
    const uint32_t cy1 = EvenFloor(Min(y1, image.height));
    EngineCropParam crop;
    crop.cropXmin = cx0;
    crop.cropYmin = cy0;
    // When nothing is left between the edges the size becomes 0. A plain unsigned subtraction
    // would wrap to a huge value.
    crop.cropW = cx1 > cx0 ? cx1 - cx0 : 0;
    crop.cropH = cy1 > cy0 ? cy1 - cy0 : 0;
    crop.cropSwitch = true;
    return crop;
}

namespace {

// Checks only that the numbers can be computed with. A box lying wholly outside the frame passes
// and is caught later by its empty crop.
bool CheckFaceBox(const AIImageInfo& image, const TKFaceBBox& box) {
    if (FiniteOrderedBox(box) && FrameUsable(image)) {
        return true;
    }
    TK_LOGE("face box [%f %f %f %f] is not usable in a %f x %f image.", static_cast<double>(box.left),
            static_cast<double>(box.top), static_cast<double>(box.right), static_cast<double>(box.bottom),
            static_cast<double>(image.width), static_cast<double>(image.height));
    return false;
}

void LogNoPixelInside(const TKFaceBBox& box) {
    TK_LOGE("face box [%f %f %f %f] has no pixel inside the image.", static_cast<double>(box.left),
            static_cast<double>(box.top), static_cast<double>(box.right), static_cast<double>(box.bottom));
}

// As EvenClippedCrop; false when nothing is left (the pre-processing would read outside the
// frame's pixels), crop is then untouched.
bool ClipCrop(const AIImageInfo& image, float x0, float y0, float x1, float y1, EngineCropParam& crop) {
    const EngineCropParam clipped = EvenClippedCrop(image, x0, y0, x1, y1);
    if (clipped.cropW == 0 || clipped.cropH == 0) {
        return false;
    }
    crop = clipped;
    return true;
}

// The resize input must equal the crop size, so both are set together here.
void SetResize(const EngineCropParam& crop, uint32_t outputW, uint32_t outputH, EngineAippParam& param) {
    param.crop = crop;
    param.resize.inputW = crop.cropW;
    param.resize.inputH = crop.cropH;
    param.resize.outputW = outputW;
    param.resize.outputH = outputH;
    param.resize.resizeSwitch = true;
}

}  // namespace

// The extensions are fractions of the box size: a box 100 wide with ext.left 0.2 starts 20 pixels
// further left. Width and height are scaled independently, so the face's proportions may change.
// On failure param is left unchanged.
bool SetStretchedFaceCrop(const AIImageInfo& image, const TKFaceBBox& box, const FaceCropExtension& ext, int32_t degree,
                          uint32_t modelWidth, uint32_t modelHeight, EngineAippParam& param) {
    if (!CheckFaceBox(image, box)) {
        return false;
    }
    const float bw = box.right - box.left;
    const float bh = box.bottom - box.top;
    EngineCropParam crop;
    if (!ClipCrop(image, box.left - ext.left * bw, box.top - ext.top * bh, box.right + ext.right * bw,
                  box.bottom + ext.bottom * bh, crop)) {
        LogNoPixelInside(box);
        return false;
    }
    SetResize(crop, modelWidth, modelHeight, param);
    // Clears paddings that a reused record may still carry, because this crop fills the whole
    // model input.
    param.padding = EnginePaddingParam();
    param.rotate.rotateParam = static_cast<uint8_t>(UprightTurn(degree) / 90);
    return true;
}

// Does the arithmetic without checking box or frame, which SetSquareFaceCrop does before calling.
// A result of kDone can still come with an empty crop or resize, so the caller has to test those
// sizes.
SquareFaceCropResult ComputeSquareFaceCrop(const AIImageInfo& image, const TKFaceBBox& box,
                                           const FaceCropExtension& ext, int32_t rot, uint32_t modelWidth,
                                           uint32_t modelHeight, EngineAippParam& param) {
    const float bw = box.right - box.left;
    const float bh = box.bottom - box.top;
    // The side is the larger of the extended width and height. A 100 x 100 box extended by 0.25 at
    // left and right only gives 150 against 100, so 150.
    float side = bw * (1.0f + ext.left + ext.right);
    const float sideByHeight = bh * (1.0f + ext.top + ext.bottom);
    if (side < sideByHeight) {
        side = sideByHeight;
    }
    // Finite edges can still lie so far apart that their difference overflows to infinity. The
    // scales below divide by side, so zero is refused too.
    if (!std::isfinite(side) || !(side > 0.0f)) {
        return SquareFaceCropResult::kNoSide;
    }
    // A quarter turn swaps the axes: what is horizontal in the frame ends up along the model's
    // height. The scales are model pixels per frame pixel.
    const bool quarter = rot == 90 || rot == 270;
    const float hs = static_cast<float>(quarter ? modelHeight : modelWidth) / side;
    const float vs = static_cast<float>(quarter ? modelWidth : modelHeight) / side;
    // The square is centred on the box itself, so unequal extensions enlarge it without shifting
    // it.
    const float cl = box.left - (side - bw) / 2.0f;
    const float ct = box.top - (side - bh) / 2.0f;
    const float cr = cl + side;
    const float cb = ct + side;
    auto pad = [](float v) {
        const uint32_t p = EvenFloor(v);
        return p > kMaxPadding ? kMaxPadding : p;
    };
    // What sticks out of the frame is converted to model pixels. With a side of 224 on a 112 wide
    // model the scale is 0.5, so a square starting at -20 gets a left padding of 10, and the
    // resize below gets 102.
    const uint32_t pL = pad(Max(-cl, 0.0f) * hs);
    const uint32_t pT = pad(Max(-ct, 0.0f) * vs);
    const uint32_t pR = pad(Max(cr - image.width, 0.0f) * hs);
    const uint32_t pB = pad(Max(cb - image.height, 0.0f) * vs);
    // This must come before the table lookup: -90 would index outside byTurn, and 45 would
    // silently count as no turn.
    if (rot != 0 && rot != 90 && rot != 180 && rot != 270) {
        return SquareFaceCropResult::kNotQuarterTurn;
    }
    // Paddings as wide as the model input give a resize of 0 instead of wrapping around. Two
    // capped paddings add up to at most 126, so this concerns small inputs only.
    SetResize(EvenClippedCrop(image, cl, ct, cr, cb), modelWidth > pL + pR ? modelWidth - pL - pR : 0,
              modelHeight > pT + pB ? modelHeight - pT - pB : 0, param);
    // The image is turned before it is padded, so the paddings turn with it.
    const uint32_t byTurn[4][4] = {{pL, pT, pR, pB}, {pB, pL, pT, pR}, {pR, pB, pL, pT}, {pT, pR, pB, pL}};
    // The rows follow a clockwise turn. At 90 the left edge becomes the top, so the top padding is
    // pL and the left one is pB.
    const uint32_t* p = byTurn[rot / 90];
    param.padding.paddingLeft = p[0];
    param.padding.paddingTop = p[1];
    param.padding.paddingRight = p[2];
    param.padding.paddingBottom = p[3];
    param.padding.paddingSwitch = true;
    param.rotate.rotateParam = static_cast<uint8_t>(rot / 90);
    return SquareFaceCropResult::kDone;
}

int32_t SetSquareFaceCrop(const AIImageInfo& image, const TKFaceBBox& box, const FaceCropExtension& ext, int32_t degree,
                          uint32_t modelWidth, uint32_t modelHeight, EngineAippParam& param) {
    const int32_t rot = UprightTurn(degree);
    if (!CheckFaceBox(image, box)) {
        return 1;
    }
    // Building in a separate record keeps param untouched when one of the checks below fails.
    EngineAippParam square;
    const SquareFaceCropResult result = ComputeSquareFaceCrop(image, box, ext, rot, modelWidth, modelHeight, square);
    if (result == SquareFaceCropResult::kNotQuarterTurn) {
        TK_LOGE("the rotateParam is error");
        return 1;
    }
    // Paddings filling the whole input would leave a resize to nothing.
    if (result != SquareFaceCropResult::kDone || square.crop.cropW == 0 || square.crop.cropH == 0 ||
        square.resize.outputW == 0 || square.resize.outputH == 0) {
        LogNoPixelInside(box);
        return 1;
    }
    // Only the geometry is copied. Assigning the whole record would also overwrite mean and
    // variance values that the caller may have set already.
    param.crop = square.crop;
    param.resize = square.resize;
    param.padding = square.padding;
    param.rotate.rotateParam = square.rotate.rotateParam;
    return 0;
}

// The result counts from first, so kept[0] belongs to faces[first]. With first 4, last 8 and 6
// faces it holds 2 entries, and it is empty when first lies past the end.
std::vector<bool> SelectUsableFaces(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces, size_t first,
                                    size_t last) {
    std::vector<bool> kept;
    for (size_t i = first; i < last && i < faces.size(); ++i) {
        kept.push_back(IsUsableFaceBox(image, faces[i]));
        if (!kept.back()) {
            TK_LOGE("faceBbox is invalid: [%f %f %f %f]", static_cast<double>(faces[i].left),
                    static_cast<double>(faces[i].top), static_cast<double>(faces[i].right),
                    static_cast<double>(faces[i].bottom));
        }
    }
    return kept;
}

// A second gate after the crop is computed: a record that the functions above completed can still
// be refused for the given options. The text in rule is used only for the log.
bool IsRecordAccepted(const AIImageInfo& image, const Options& options, const TKFaceBBox& face,
                      const EngineAippParam& param) {
    std::string rule;
    if (AippServiceFactory::AcceptsRecord(options, image, param, rule)) {
        return true;
    }
    TK_LOGE("faceBbox is invalid: [%f %f %f %f], the NPU stage refuses its crop: %s", static_cast<double>(face.left),
            static_cast<double>(face.top), static_cast<double>(face.right), static_cast<double>(face.bottom),
            rule.c_str());
    return false;
}

// The array references accept exactly four values each, so a wrong count does not compile. The
// values are copied as given, without inverting or scaling, and both switches are turned on.
void SetFaceNormalisation(const uint16_t (&mean)[4], const uint16_t (&var)[4], EngineAippParam& param) {
    param.mean.mean0 = mean[0];
    param.mean.mean1 = mean[1];
    param.mean.mean2 = mean[2];
    param.mean.mean3 = mean[3];
    param.mean.meanSwitch = true;
    param.var.varReci0 = var[0];
    param.var.varReci1 = var[1];
    param.var.varReci2 = var[2];
    param.var.varReci3 = var[3];
    param.var.varSwitch = true;
}

}  // namespace ovra
