/*
 * Finds the one object a user touched in a frame. Process turns the touch region into a frame
 * pixel, cuts a model-sized window around it, runs the model and decodes the grid outputs into
 * boxes in frame pixels. After suppression, SelectTouchBox and SelectTouchSmallBox reduce these to
 * a single box, which is appended to the result as fractions of the frame size. Init must succeed
 * first, because it provides the two services and the normalisation values. The crop origin
 * computed before the run is needed again afterwards to place the boxes.
 */
#include "engine/tarvik/touch_detection/touch_detection.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "engine/detection/object_detection/nms_algo.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/model_engine/face_crop_internal.h"
#include "engine/tarvik/model_engine/per_face_run_internal.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"

namespace ovra {

namespace {

constexpr float kScoreThreshold = 0.3f;
constexpr float kNmsThreshold = 0.5f;
constexpr int32_t kNmsKeep = 300;
constexpr int32_t kLabel = 9;
// Share of the frame width a box may span: in a frame 1920 wide, boxes wider than 1536 are passed
// over.
constexpr float kMaxWidthRatio = 0.8f;
constexpr float kMinArea = 2304.0f;      // 48 x 48
constexpr float kLargeArea = 160000.0f;  // 400 x 400
constexpr float kLargeMinScore = 0.55f;
// Compared with a distance rounded down to whole pixels, so a box 19.9 pixels away still counts.
constexpr int32_t kMaxOutsideDist = 19;
constexpr float kNestMargin = 20.0f;
constexpr float kFallbackScore = 0.9f;
constexpr float kWindowSide = 480.0f;
// Largest frame side the point arithmetic accepts (far above any camera frame).
constexpr float kMaxFrameSide = 16384.0f;

struct Level {
    uint32_t stride;
    uint32_t cells;  // per side
};
// Each level covers the same 480-pixel window: 8 * 60 = 16 * 30 = 32 * 15 = 480. The order is the
// order of the candidates in the model's outputs, and the cell counts add up to 3600 + 900 + 225 =
// 4725.
constexpr Level kLevels[3] = {{8, 60}, {16, 30}, {32, 15}};
constexpr uint32_t kCandidates = 60 * 60 + 30 * 30 + 15 * 15;

// A coordinate as an int32 (toward zero), bounded so that no conversion overflows.
inline int32_t ToInt(float v) {
    // Written as a negated comparison so that NaN also enters this branch, where v != v detects it
    // and gives 0. Converting NaN or an out-of-range float directly would be undefined behaviour.
    if (!(v > -1e9f)) {
        return v != v ? 0 : -1000000000;
    }
    return v < 1e9f ? static_cast<int32_t>(v) : 1000000000;
}

inline float Area(const DetectionBox& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

// The range of a frame or window side after clamping to [lo, hi].
inline float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

std::shared_ptr<DetectionBox> FallbackBox() {
    std::shared_ptr<DetectionBox> box = make_shared_nothrow<DetectionBox>();
    // Only score and label are set; the coordinates stay as a new DetectionBox holds them. The
    // result is null when the allocation fails.
    if (box != nullptr) {
        box->score = kFallbackScore;
        box->label = kLabel;
    }
    return box;
}

// One box: the given one, or the fallback when there is none.
void KeepOnly(std::vector<std::shared_ptr<DetectionBox>>& list, const std::shared_ptr<DetectionBox>& box) {
    // The copy is taken before clear(), so a caller may pass a reference to an element of the same
    // list.
    std::shared_ptr<DetectionBox> kept = box != nullptr ? box : FallbackBox();
    list.clear();
    // The list ends up empty only when no box was given and the fallback could not be allocated.
    // PostProcess reports that case as an error.
    if (kept != nullptr) {
        list.push_back(kept);
    }
}

}  // namespace

// Gives the centre of the touch region in frame pixels. Both coordinates can equal the frame size
// itself, for example when left and right both lie on coordWidth, so they are positions on the
// frame and not valid pixel indices in every case.
bool TouchDetection::TouchedPoint(const AIImageInfo& image, const vq::Controls3ARegion& region, int32_t& x,
                                  int32_t& y) {
    // The negated form also rejects NaN, and it has to come before the conversions to integers
    // below.
    if (!(image.width >= 1.0f && image.width <= kMaxFrameSide && image.height >= 1.0f &&
          image.height <= kMaxFrameSide)) {
        TK_LOGE("image size err: width = %f, height = %f", static_cast<double>(image.width),
                static_cast<double>(image.height));
        return false;
    }
    if (region.coordWidth <= 0 || region.coordHeight <= 0) {
        TK_LOGE("region coordinate space %d x %d is invalid.", region.coordWidth, region.coordHeight);
        return false;
    }
    // A region that overhangs its coordinate space (a touch at the preview's edge) still names the
    // point of its part inside: each edge is clamped to the space. Only a region with no part
    // inside on an axis names no point.
    const auto misses = [](int32_t a, int32_t b, int32_t size) { return std::max(a, b) < 0 || std::min(a, b) > size; };
    // The edges may come in either order, since misses looks at their maximum and minimum. A
    // region that only touches the border still passes: left = -5 and right = 0 give a maximum of
    // 0, which is not below 0.
    if (misses(region.left, region.right, region.coordWidth) || misses(region.top, region.bottom, region.coordHeight)) {
        TK_LOGE("touch region LTRB[%d %d %d %d] is outside the coordinate space %d x %d.", region.left, region.top,
                region.right, region.bottom, region.coordWidth, region.coordHeight);
        return false;
    }
    const auto clamp = [](int32_t v, int32_t size) { return std::min(std::max(v, 0), size); };
    const int64_t left = clamp(region.left, region.coordWidth);
    const int64_t right = clamp(region.right, region.coordWidth);
    const int64_t top = clamp(region.top, region.coordHeight);
    const int64_t bottom = clamp(region.bottom, region.coordHeight);
    // Within these bounds the products stay far below the 32-bit range only for small spaces, so
    // they are formed in 64 bits; the result is the same as the 32-bit arithmetic wherever that
    // does not overflow.
    const int64_t w = static_cast<int64_t>(image.width);
    const int64_t h = static_cast<int64_t>(image.height);
    // Multiplying before dividing keeps the precision. With a frame 1920 wide, a space 1000 wide
    // and edges 400 and 600, this is 1000 * 1920 / 1000 / 2 = 960. For edges -100 and 100 the
    // clamped sum is 100, and x is 96.
    x = static_cast<int32_t>((left + right) * w / region.coordWidth / 2);
    y = static_cast<int32_t>((top + bottom) * h / region.coordHeight / 2);
    return true;
}

int32_t TouchDetection::Init(const std::string& modelPath, const std::string& modelName, const Options& options) {
    // The callback lets the shared initialisation fill this engine's normalisation values;
    // PreProcess later reads the services, options and values set up here.
    return InitModelEngine(modelPath, modelName, options, {{&aippService_}, &modelService_, &options_},
                           [this](const std::string& name) { return InitPreProcessParams(name); });
}

// The values are the same for every model name. SetAippParams reads them for each frame, so they
// must be in place before the first Process call.
int32_t TouchDetection::InitPreProcessParams(const std::string& /*modelName*/) {
    const uint16_t mean[4] = {104, 117, 123, 0};
    const uint16_t var[4] = {0x2476, 0x247B, 0x2462, 0x2000};
    std::copy(mean, mean + 4, meanValues_);
    std::copy(var, var + 4, varValues_);
    return 0;
}

// Lists the same members as Init, so a service added there has to be added here as well.
int32_t TouchDetection::Deinit() { return DeinitModelEngine({{&aippService_}, &modelService_, &options_}); }

int32_t TouchDetection::Process(const AIImageInfo& image, const vq::Controls3ARegion& region,
                                std::vector<DetectionBox>& boxes) {
    if (aippService_ == nullptr || modelService_ == nullptr) {
        TK_LOGE("aippService_ or modelService_ is nullptr!");
        return 1;
    }
    int32_t px = 0;
    int32_t py = 0;
    // Rejects an unusable touch before any image work is done. The point itself is not passed on:
    // each later stage computes it again from the same image and region and so gets the same
    // pixel.
    if (!TouchedPoint(image, region, px, py)) {
        return 1;
    }
    // Lives here because PreProcess fills it and PostProcess needs its crop origin.
    std::vector<EngineAippParam> params;
    std::vector<std::shared_ptr<IAITensor>> inputs;
    int32_t ret = PreProcess(image, params, region, inputs);
    if (ret != 0) {
        TK_LOGE("PreProcess failed!");
        return ret;
    }
    std::vector<float*> outputs;
    ret = modelService_->Process(inputs, outputs);
    if (ret != 0) {
        TK_LOGE("modelService_ process failed!");
        return ret;
    }
    // The result is appended to boxes, so entries the caller already had there stay in front.
    ret = PostProcess(image, params, region, outputs, boxes);
    if (ret != 0) {
        TK_LOGE("PostProcess failed!");
    }
    return ret;
}

int32_t TouchDetection::PreProcess(const AIImageInfo& image, std::vector<EngineAippParam>& params,
                                   const vq::Controls3ARegion& region,
                                   std::vector<std::shared_ptr<IAITensor>>& inputs) {
    // The window size comes from the registry under the model's name, so a model without
    // registered input shapes cannot be run.
    const std::vector<TensorDimension> inputDims =
        FaceEngineMgr::GetInstance().GetEngineInputDims(modelService_->GetModelName());
    if (inputDims.empty()) {
        TK_LOGE("inputDims is empty!");
        return 1;
    }
    EngineAippParam param;
    param.imageFormat = TK_IMAGE_BGR888;
    const int32_t ret = SetAippParams(image, inputDims[0], param, region);
    if (ret != 0) {
        TK_LOGE("SetAippParams failed!");
        return ret;
    }
    params.push_back(param);
    // A copy, so that swapping in the second tensor below leaves the caller's image as it was.
    AIImageInfo frame = image;
    if (image.imageTensorPlus != nullptr) {
        frame.imageTensor = image.imageTensorPlus;
    }
    const int32_t status = aippService_->Process(frame, options_, params, inputs);
    if (status != 0) {
        TK_LOGE("aippService process failed!");
        return status;
    }
    return 0;
}

int32_t TouchDetection::SetAippParams(const AIImageInfo& image, const TensorDimension& dim, EngineAippParam& param,
                                      const vq::Controls3ARegion& region) {
    int32_t px = 0;
    int32_t py = 0;
    if (!TouchedPoint(image, region, px, py)) {
        return 1;
    }
    const int32_t w = static_cast<int32_t>(image.width);
    const int32_t h = static_cast<int32_t>(image.height);
    // The origin of a window of side `side` centred on p: even, inside the frame where it fits.
    const auto origin = [](int32_t p, int32_t side, int32_t frame) {
        // With side 480 and frame 1920, p = 100 gives 0; p = 961 gives 721, made even as 720; p =
        // 1900 would end at 2140, so the window is moved back to 1920 - 480 = 1440. Rounding down
        // moves the window only towards 0, so it still fits.
        const int32_t half = side / 2;
        if (p - half <= 0) {
            return 0;
        }
        if (p + half <= frame) {
            return (p - half) & ~1;
        }
        return frame < side ? 0 : frame - side;
    };
    const int32_t dw = static_cast<int32_t>(dim.w);
    const int32_t dh = static_cast<int32_t>(dim.h);
    int32_t x0 = origin(px, dw, w);
    int32_t y0 = origin(py, dh, h);
    uint32_t winW = dim.w;
    uint32_t winH = dim.h;
    uint32_t padRight = 0;
    uint32_t padBottom = 0;
    // A frame narrower than the window is taken whole and filled up on the right: a width of 320
    // with dim.w = 480 gives winW = 320 and padRight = 160. Padding only on the right and bottom
    // keeps the window's top-left corner on the frame's, so PostProcess needs no offset besides
    // the crop origin.
    if (dw > w) {
        x0 = 0;
        winW = static_cast<uint32_t>(w);
        padRight = dim.w - winW;
    }
    if (dh > h) {
        y0 = 0;
        winH = static_cast<uint32_t>(h);
        padBottom = dim.h - winH;
    }
    param.crop.cropXmin = static_cast<uint32_t>(x0);
    param.crop.cropYmin = static_cast<uint32_t>(y0);
    param.crop.cropW = winW;
    param.crop.cropH = winH;
    param.crop.cropSwitch = true;
    param.resize = EngineResizeParam{};
    if (options_.device == 1) {
        // The CPU service resamples only through a resize part: the window at its own size.
        param.resize.inputW = winW;
        param.resize.inputH = winH;
        param.resize.outputW = winW;
        param.resize.outputH = winH;
        param.resize.resizeSwitch = true;
    }
    param.padding = EnginePaddingParam{};
    param.padding.paddingRight = padRight;
    param.padding.paddingBottom = padBottom;
    param.padding.paddingSwitch = padRight != 0 || padBottom != 0;
    SetFaceNormalisation(meanValues_, varValues_, param);
    param.rotate.rotateParam = 0;
    param.imageFormat = TK_IMAGE_BGR888;
    return 0;
}

int32_t TouchDetection::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                    const vq::Controls3ARegion& region, std::vector<float*> outputs,
                                    std::vector<DetectionBox>& boxes) {
    if (outputs.empty()) {
        TK_LOGE("outputs is nullptr!");
        return 1;
    }
    // The loop below reads up to scores[4724] and dists[4 * 4724 + 3], that is dists[18899], so
    // both buffers are measured before any access.
    if (outputs.size() < 2 || outputs[0] == nullptr || outputs[1] == nullptr || params.empty() ||
        modelService_ == nullptr || modelService_->GetOutputElementCount(0) < kCandidates ||
        modelService_->GetOutputElementCount(1) < 4 * kCandidates) {
        TK_LOGE("outputs do not hold %u candidates!", kCandidates);
        return 1;
    }
    if (!(image.width >= 1.0f && image.width <= kMaxFrameSide && image.height >= 1.0f &&
          image.height <= kMaxFrameSide)) {
        TK_LOGE("image size err: width = %f, height = %f", static_cast<double>(image.width),
                static_cast<double>(image.height));
        return 1;
    }
    // Matches the whole-pixel frame size that SetAippParams used to place the window.
    const float w = std::trunc(image.width);
    const float h = std::trunc(image.height);
    const double x0 = params[0].crop.cropXmin;
    const double y0 = params[0].crop.cropYmin;
    const float* scores = outputs[0];
    const float* dists = outputs[1];
    std::vector<std::shared_ptr<DetectionBox>> list;
    uint32_t first = 0;
    // The levels lie one after another in the outputs, so first runs through 0, 3600 and 4500.
    for (const Level& level : kLevels) {
        const uint32_t count = level.cells * level.cells;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t c = first + i;
            const float* d = dists + 4 * static_cast<size_t>(c);
            // The negated comparison drops a NaN score, and the finite checks keep infinite values
            // out of the box arithmetic and the sorting out of boxes that follows.
            if (!(scores[c] > kScoreThreshold) || !std::isfinite(scores[c]) || !std::isfinite(d[0]) ||
                !std::isfinite(d[1]) || !std::isfinite(d[2]) || !std::isfinite(d[3])) {
                continue;
            }
            const double s = level.stride;
            const double col = i % level.cells;
            const double row = i / level.cells;
            std::shared_ptr<DetectionBox> box = make_shared_nothrow<DetectionBox>();
            if (box == nullptr) {
                TK_LOGE("create DetectionBox failed!");
                return 1;
            }
            // The four distances run left, top, right and bottom from the cell's corner, in units
            // of the stride. On the first level i = 125 is column 5, row 2; with distances 1, 1,
            // 3, 4 and a crop origin of (720, 100) the box is (752, 108) to (784, 148). Clamping
            // cuts off what reaches past the frame.
            box->x1 = Clamp(static_cast<float>((col - d[0]) * s + x0), 0.0f, w);
            box->y1 = Clamp(static_cast<float>((row - d[1]) * s + y0), 0.0f, h);
            box->x2 = Clamp(static_cast<float>((col + d[2]) * s + x0), 0.0f, w);
            box->y2 = Clamp(static_cast<float>((row + d[3]) * s + y0), 0.0f, h);
            box->score = scores[c];
            box->label = kLabel;
            list.push_back(box);
        }
        first += count;
    }
    // Suppression must run before the selection, which leaves just one box and so nothing to
    // compare.
    NMSAlgo::NMS(list, kNmsThreshold, kNmsKeep, true);
    SelectTouchBox(image, region, list);
    if (list.empty()) {
        TK_LOGE("create DetectionBox failed!");
        return 1;
    }
    // When no box suits the touch, this is the fallback with score 0.9, and the call still
    // succeeds. A caller cannot tell from the return value that nothing was found.
    DetectionBox out = *list[0];
    out.x1 /= image.width;
    out.x2 /= image.width;
    out.y1 /= image.height;
    out.y2 /= image.height;
    boxes.push_back(out);
    return 0;
}

// Boxes that contain the point come first, the one with the nearest centre winning, and may then
// be replaced by a box nested in them. Failing that, the nearest box close enough to the point is
// taken, and last the fallback.
void TouchDetection::SelectTouchBox(const AIImageInfo& image, const vq::Controls3ARegion& region,
                                    std::vector<std::shared_ptr<DetectionBox>>& list) {
    int32_t px = 0;
    int32_t py = 0;
    if (!TouchedPoint(image, region, px, py)) {
        KeepOnly(list, nullptr);
        return;
    }
    const float w = std::trunc(image.width);
    const float h = std::trunc(image.height);
    // Frames smaller than the window: the large-box area shrinks with the part of the window the
    // frame fills, side by side.
    const float largeArea =
        kLargeArea * std::min(w, kWindowSide) / kWindowSide * std::min(h, kWindowSide) / kWindowSide;
    int32_t bestInside = INT32_MAX;
    int32_t bestOutside = INT32_MAX;
    int32_t inside = -1;
    int32_t outside = -1;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::shared_ptr<DetectionBox>& b = list[i];
        if (b == nullptr) {
            continue;
        }
        const float area = Area(*b);
        // In a 1920 x 1080 frame a 40 x 50 box is dropped because 2000 is below 2304, and a 500 x
        // 400 box needs a score of at least 0.55. In a 240 x 480 frame the large-box limit is
        // halved to 80000.
        if (b->x2 - b->x1 > kMaxWidthRatio * w || area < kMinArea || (area > largeArea && b->score < kLargeMinScore)) {
            continue;
        }
        if (PointInBox(b, px, py)) {
            const int32_t d = CalcPointDistToCenter(b, px, py);
            // The strict comparison keeps the earlier box in the list when two are equally near.
            if (d < bestInside) {
                bestInside = d;
                inside = static_cast<int32_t>(i);
            }
        } else {
            const int32_t d = CalcPointDistToBox(b, px, py);
            if (d < bestOutside) {
                bestOutside = d;
                outside = static_cast<int32_t>(i);
            }
        }
    }
    // A containing box wins however close a box outside the point may be.
    if (inside >= 0) {
        SelectTouchSmallBox(image, region, list, inside);
        return;
    }
    KeepOnly(list, outside >= 0 && bestOutside <= kMaxOutsideDist ? list[static_cast<size_t>(outside)] : nullptr);
}

void TouchDetection::SelectTouchSmallBox(const AIImageInfo& image, const vq::Controls3ARegion& region,
                                         std::vector<std::shared_ptr<DetectionBox>>& list, int32_t index) {
    // CalcPointInBoxToCenter compares with this member and lowers it. Without the reset, the
    // minimum left by an earlier touch could keep every nested box from being chosen.
    minCenterDist_ = INT32_MAX;
    int32_t px = 0;
    int32_t py = 0;
    if (index < 0 || static_cast<size_t>(index) >= list.size() || list[static_cast<size_t>(index)] == nullptr ||
        !TouchedPoint(image, region, px, py)) {
        KeepOnly(list, nullptr);
        return;
    }
    const std::shared_ptr<DetectionBox> outer = list[static_cast<size_t>(index)];
    std::shared_ptr<DetectionBox> inner;
    std::shared_ptr<DetectionBox> near;
    int32_t bestNear = INT32_MAX;
    int32_t nested = 0;
    // The list still holds the boxes that SelectTouchBox passed over for size or score, so one of
    // those can be chosen here as a nested box.
    for (size_t i = 0; i < list.size(); ++i) {
        const std::shared_ptr<DetectionBox>& s = list[i];
        if (static_cast<int32_t>(i) == index || s == nullptr) {
            continue;
        }
        // Nested allows 20 pixels of overhang on each side: for an outer box from x = 100 to 300,
        // the inner one needs x1 above 80 and x2 below 320.
        if (!(s->x1 > outer->x1 - kNestMargin && s->x2 < outer->x2 + kNestMargin && s->y1 > outer->y1 - kNestMargin &&
              s->y2 < outer->y2 + kNestMargin)) {
            continue;
        }
        ++nested;
        const int32_t d = CalcPointDistToBox(s, px, py);
        if (d < bestNear) {
            bestNear = d;
            near = s;
        }
        // A result of 0 means the point is inside and nearer to this centre than to all earlier
        // ones, so the last assignment leaves the nearest.
        if (CalcPointInBoxToCenter(s, px, py) == 0) {
            inner = s;
        }
    }
    // Even a nested box that misses the point by up to 19 pixels is preferred to the outer box
    // that contains it.
    if (inner != nullptr) {
        KeepOnly(list, inner);
    } else if (nested > 0 && bestNear <= kMaxOutsideDist) {
        KeepOnly(list, near);
    } else {
        KeepOnly(list, outer);
    }
}

bool TouchDetection::PointInBox(const std::shared_ptr<DetectionBox>& box, int32_t x, int32_t y) {
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    return box != nullptr && box->x1 <= fx && fx <= box->x2 && box->y1 <= fy && fy <= box->y2;
}

int32_t TouchDetection::CalcPointDistToCenter(const std::shared_ptr<DetectionBox>& box, int32_t x, int32_t y) {
    if (box == nullptr) {
        return INT32_MAX;
    }
    // The centre is cut to whole pixels. For a box from (100, 50) to (201, 150) it is (150, 100),
    // and the point (153, 104) lies at distance 5.
    const int64_t cx = ToInt(box->x1 + box->x2) / 2;
    const int64_t cy = ToInt(box->y1 + box->y2) / 2;
    const int64_t dx = cx - x;
    const int64_t dy = cy - y;
    return static_cast<int32_t>(std::floor(std::sqrt(static_cast<double>(dx * dx + dy * dy))));
}

int32_t TouchDetection::CalcPointDistToBox(const std::shared_ptr<DetectionBox>& box, int32_t x, int32_t y) {
    if (box == nullptr) {
        return INT32_MAX;
    }
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    int64_t dx = 0;
    int64_t dy = 0;
    // An axis on which the point lies within the box adds nothing. For a box from (100, 50) to
    // (200, 150), the point (212, 155) gives 12 and 5, so 13. Because edges are rounded down, a
    // point at x = 100 left of an edge at 100.7 has distance 0 although PointInBox says it is
    // outside.
    if (box->x1 > fx) {
        dx = static_cast<int64_t>(ToInt(std::floor(box->x1))) - x;
    } else if (box->x2 < fx) {
        dx = x - static_cast<int64_t>(ToInt(std::floor(box->x2)));
    }
    if (box->y1 > fy) {
        dy = static_cast<int64_t>(ToInt(std::floor(box->y1))) - y;
    } else if (box->y2 < fy) {
        dy = y - static_cast<int64_t>(ToInt(std::floor(box->y2)));
    }
    return static_cast<int32_t>(std::floor(std::sqrt(static_cast<double>(dx * dx + dy * dy))));
}

// Returns 0 for a new nearest box and 1 otherwise, and changes minCenterDist_ in the first case,
// so the order and number of calls matter.
int32_t TouchDetection::CalcPointInBoxToCenter(const std::shared_ptr<DetectionBox>& box, int32_t x, int32_t y) {
    if (!PointInBox(box, x, y)) {
        return 1;
    }
    const int32_t d = CalcPointDistToCenter(box, x, y);
    if (d < minCenterDist_) {
        minCenterDist_ = d;
        return 0;
    }
    return 1;
}

// The signature must stay as it is, because the factory casts the stored pointer back to it
// unchecked.
std::shared_ptr<TouchDetection> CreateTouchDetection() { return make_shared_nothrow<TouchDetection>(); }

namespace {

// Must equal the key used by TarvikFactory::CreateTouchDetection, and must be defined before the
// registration object that reads it, since both are initialised in source order.
const std::string gTouchDetectionName = "TouchDetection";

}  // namespace

// PostProcess expects the outputs in this order, scores and then four distances per candidate. The
// count 4725 follows from kLevels, so another input size or grid means changing both places.
static TarvikRegister gTouchDetectionRegister(gTouchDetectionName, TarvikCreateFuncPtr(&CreateTouchDetection),
                                              {"TouchDetection", "touchDetection.omc"}, {{Dims(1, 3, 480, 480)}},
                                              {{Dims(4725, 1, 1, 1), Dims(4725, 4, 1, 1)}});

}  // namespace ovra
