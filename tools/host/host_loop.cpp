#include "tools/host/host_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/face_angle/face_angle.h"
#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/face_direction/face_direction.h"
#include "engine/tarvik/face_landmark/face_landmark.h"
#include "engine/tarvik/face_segmentation/face_segmentation.h"
#include "engine/tarvik/face_smooth_service.h"
#include "platform/ai_framework/ai_framework.h"

namespace tarvik_host {

namespace {

using Clock = std::chrono::steady_clock;

// The smoothing service's matching threshold: a box that overlaps a face's last box by no more
// than this does not continue it.
constexpr float kMatchIou = 0.2f;

// The verifier's crop: a square 1.4 times the box (face mesh's face flag is surest with that much of
// the head around the face), at the classifier's 224 x 224 input.
constexpr float kVerifyCropScale = 1.4f;
constexpr int kVerifyCropSide = 224;

// Times one stage into the frame's result.
class StageTimer {
public:
    StageTimer(HostFrameResult& result, int stage) : result_(result), stage_(stage), start_(Clock::now()) {}
    ~StageTimer() {
        result_.stageMs[static_cast<size_t>(stage_)] +=
            std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
        result_.stageCalls[static_cast<size_t>(stage_)] += 1;
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    HostFrameResult& result_;
    int stage_;
    Clock::time_point start_;
};

void Fail(HostFrameResult& result, int stage, int32_t status) {
    if (result.status == 0) {
        result.status = status != 0 ? status : 1;
        result.failedStage = stage;
    }
}

bool IsBgr(const ovra::AIImageInfo& image) { return image.format == ovra::TK_IMAGE_BGR888; }

// Bytes of a tightly packed frame of the image's size and format, or 0 when the size is not a
// usable whole number of pixels.
size_t FrameBytes(const ovra::AIImageInfo& image) {
    if (!(image.width >= 1.0f && image.height >= 1.0f && image.width <= 16384.0f && image.height <= 16384.0f)) {
        return 0;
    }
    const size_t w = static_cast<size_t>(image.width), h = static_cast<size_t>(image.height);
    if (static_cast<float>(w) != image.width || static_cast<float>(h) != image.height) {
        return 0;
    }
    return IsBgr(image) ? w * h * 3 : w * h * 3 / 2;
}

// Where a sample position (in cell units) falls on a plane of n cells: the cell at or before it and
// the weight of the next one. Far outside the plane every tap is outside: the position is held
// near it before it is cast.
Tap TapAt(float x, int n) {
    x = std::min(std::max(x, -2.0f), static_cast<float>(n) + 1.0f);
    const float f = std::floor(x);
    return Tap{static_cast<int>(f), x - f};
}

// Bilinear sample of channel c of a plane of w x h cells of `cells` bytes at `at`; the taps outside
// the plane count as 0.
uint8_t SampleTaps(const uint8_t* at, int w, int h, int cells, const Tap& column, const Tap& row, int c) {
    float sum = 0.0f;
    for (int dy = 0; dy < 2; ++dy) {
        const int py = row.cell + dy;
        if (py < 0 || py >= h) {
            continue;
        }
        const float wy = dy ? row.weight : 1.0f - row.weight;
        const uint8_t* line = at + static_cast<size_t>(py) * static_cast<size_t>(w) * static_cast<size_t>(cells);
        for (int dx = 0; dx < 2; ++dx) {
            const int px = column.cell + dx;
            if (px >= 0 && px < w) {
                const float wgt = (dx ? column.weight : 1.0f - column.weight) * wy;
                sum += wgt * line[static_cast<size_t>(px) * static_cast<size_t>(cells) + static_cast<size_t>(c)];
            }
        }
    }
    return static_cast<uint8_t>(std::min(255.0f, sum + 0.5f));
}

ovra::TKDegree UprightDegree(int32_t degree) { return static_cast<ovra::TKDegree>((360 - degree) % 360); }

}  // namespace

const char* HostStageName(int stage) {
    static const char* const names[kStageCount] = {"cut detection", "rotate upright", "detection",    "tracking",
                                                   "matching",      "box smoothing",  "landmarks",    "face angle",
                                                   "direction",     "attributes",     "segmentation", "face smoothing",
                                                   "history",       "face verdicts"};
    return stage >= 0 && stage < kStageCount ? names[stage] : "?";
}

HostLoop::HostLoop() = default;
HostLoop::~HostLoop() = default;

int32_t HostLoop::Init(const HostEngines& engines, const HostLoopSettings& settings) {
    if (engines.detector == nullptr || engines.tracking == nullptr || settings.detectEvery < 1) {
        return 1;
    }
    engines_ = engines;
    settings_ = settings;
    smoothing_.reset(new (std::nothrow) ovra::FaceSmoothService());
    if (smoothing_ == nullptr || smoothing_->Init() != 0) {
        smoothing_.reset();
        return 1;
    }
    return 0;
}

void HostLoop::Reset() {
    sinceDetection_ = settings_.detectEvery;
    if (smoothing_ != nullptr) {
        smoothing_->ResetHistoryInfos();
    }
    if (engines_.tracking != nullptr) {
        engines_.tracking->Init(ovra::AIImageInfo(), {}, {});
    }
    slotHeld_.clear();
    known_.clear();
}

bool HostLoop::DetectCut(const HostFrame& frame, HostFrameResult& result) {
    if (!settings_.detectCuts) {
        return false;
    }
    StageTimer timer(result, kStageCut);
    LumaSignature signature;
    ReadLumaSignature(frame.yuv, signature);
    const bool first = !lastSignature_.valid;
    result.cutDistance = CompareSignatures(lastSignature_, signature);
    lastSignature_ = signature;
    // The first frame, or one without a readable luma plane, is no cut: there is nothing to forget
    // that a cut would, and a frame that cannot be read is no evidence of one.
    if (first || !signature.valid) {
        return false;
    }
    return result.cutDistance.histogram >= settings_.cutHistogram && result.cutDistance.blocks >= settings_.cutBlocks;
}

bool HostLoop::TrackersCollapsed(const HostFrameResult& result) const {
    if (!settings_.detectCuts || result.tracked.empty() || !lastSignature_.valid) {
        return false;
    }
    // heldInput is index-parallel to the tracked boxes (Track writes both).
    for (size_t i = 0; i < result.tracked.size(); ++i) {
        const bool held = i < result.heldInput.size() && result.heldInput[i];
        // A held slot repeats its box whatever the picture: it says nothing about a cut.
        if (!held && !(result.tracked[i].faceConf < settings_.redetectBelowPeak)) {
            return false;
        }
    }
    const bool anyTracked =
        std::find(result.heldInput.begin(), result.heldInput.end(), false) != result.heldInput.end();
    return anyTracked && result.cutDistance.histogram >= settings_.cutWeakHistogram &&
           result.cutDistance.blocks >= settings_.cutWeakBlocks;
}

int32_t HostLoop::Upright(const HostFrame& frame, HostFrameResult& result, ovra::AIImageInfo& upright) {
    const int32_t degree = frame.image.degree;
    if (degree != 0 && degree != 90 && degree != 180 && degree != 270) {
        return 1;
    }
    upright = frame.image;
    if (degree == 0) {
        return 0;
    }
    if (uprightFrame_ == result.index && uprightImage_.imageTensor != nullptr) {
        upright = uprightImage_;
        return 0;
    }
    StageTimer timer(result, kStageRotate);
    // The rotation reads the semi-planar layout as format 0; both chroma orders move alike.
    ovra::AIImageInfo source = frame.image;
    if (!IsBgr(source)) {
        source.format = ovra::TK_IMAGE_YUV420SP_SWAP;
    }
    auto* tensor = dynamic_cast<ovra::AISimpleTensor*>(frame.image.imageTensor.get());
    const size_t bytes = FrameBytes(source);
    if (tensor == nullptr || tensor->GetBuffer() == nullptr || bytes == 0 || tensor->GetSize() < bytes) {
        return 1;
    }
    upright_.resize(bytes);
    if (ovra::FaceCVCommonUtils::RotateImageClockwise(source, upright, static_cast<uint8_t*>(tensor->GetBuffer()),
                                                      upright_.data(), UprightDegree(degree)) != 0) {
        return 1;
    }
    auto wrapped = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    if (wrapped == nullptr) {
        return 1;
    }
    wrapped->SetBuffer(upright_.data(), static_cast<int32_t>(bytes), false);
    upright.imageTensor = wrapped;
    upright.format = frame.image.format;
    upright.degree = 0;
    uprightImage_ = upright;
    uprightFrame_ = result.index;
    return 0;
}

// An object box of the upright frame (fractions) in pixels of the sensor frame.
static ovra::DetectionBox ObjectOnSensor(const ovra::AIImageInfo& sensor, const ovra::AIImageInfo& upright,
                                         const ovra::DetectionBox& box) {
    const ovra::TKFaceBBox pixels{
        box.score, box.x1 * upright.width, box.y1 * upright.height, box.x2 * upright.width, box.y2 * upright.height, 0};
    ovra::TKFaceBBox turned = pixels;
    if (sensor.degree != 0) {
        ovra::FaceCVCommonUtils::RotateFaceBboxClockwise(sensor, pixels, static_cast<ovra::TKDegree>(sensor.degree),
                                                         turned);
    }
    ovra::DetectionBox out = box;
    out.x1 = turned.left;
    out.y1 = turned.top;
    out.x2 = turned.right;
    out.y2 = turned.bottom;
    return out;
}

int32_t HostLoop::Detect(const HostFrame& frame, HostFrameResult& result) {
    const int32_t degree = frame.image.degree;
    ovra::AIImageInfo upright;
    if (Upright(frame, result, upright) != 0) {
        return 1;
    }
    ovra::DetectionResults detections;
    {
        StageTimer timer(result, kStageDetect);
        ovra::DetectionConfig config;
        config.faceDetection = true;
        config.objectDetection = settings_.detectObjects;
        const int32_t status = engines_.detector->Process(upright, detections, config);
        if (status != 0) {
            return status;
        }
    }
    std::vector<float> faceConf(detections.faceBboxes.size(), 1.0f);
    if (engines_.verifier != nullptr && !detections.faceBboxes.empty()) {
        StageTimer timer(result, kStageVerify);
        for (size_t i = 0; i < detections.faceBboxes.size(); ++i) {
            // A box that cannot be judged stays: the verifier only turns away what it calls non-face.
            if (!FaceConfidence(upright, detections.faceBboxes[i], faceConf[i])) {
                Fail(result, kStageVerify, 1);
                faceConf[i] = 1.0f;
            }
        }
    }
    for (size_t i = 0; i < detections.faceBboxes.size(); ++i) {
        const ovra::TKFaceBBox& box = detections.faceBboxes[i];
        ovra::TKFaceBBox sensor = box;
        if (degree != 0) {
            // Turning the upright boxes clockwise by the frame's degree puts them back on the sensor.
            ovra::FaceCVCommonUtils::RotateFaceBboxClockwise(frame.image, box, static_cast<ovra::TKDegree>(degree),
                                                             sensor);
        }
        if (faceConf[i] < settings_.verifyThreshold) {
            result.notFaces.push_back(sensor);
            result.notFaceConf.push_back(faceConf[i]);
        } else {
            result.detected.push_back(sensor);
        }
    }
    for (const ovra::DetectionBox& object : detections.objectBoxes) {
        result.objects.push_back(ObjectOnSensor(frame.image, upright, object));
    }
    return 0;
}

bool HostLoop::FaceConfidence(const ovra::AIImageInfo& upright, const ovra::TKFaceBBox& box, float& conf) {
    auto* tensor = dynamic_cast<ovra::AISimpleTensor*>(upright.imageTensor.get());
    const size_t bytes = FrameBytes(upright);
    const float bw = box.right - box.left, bh = box.bottom - box.top;
    if (tensor == nullptr || tensor->GetBuffer() == nullptr || bytes == 0 || tensor->GetSize() < bytes ||
        !std::isfinite(bw) || !std::isfinite(bh) || !(bw > 0.0f) || !(bh > 0.0f)) {
        return false;
    }
    const bool bgr = IsBgr(upright);
    const int width = static_cast<int>(upright.width), height = static_cast<int>(upright.height);
    const auto* src = static_cast<const uint8_t*>(tensor->GetBuffer());
    // The square around the box, resampled (bilinear, pixel centres) to the classifier's input
    // size so that its own resize leaves it as it is; outside the frame the crop is black.
    const float side = kVerifyCropScale * std::max(bw, bh);
    const float step = side / static_cast<float>(kVerifyCropSide);
    const float x0 = (box.left + box.right - side) / 2.0f, y0 = (box.top + box.bottom - side) / 2.0f;
    const size_t n = static_cast<size_t>(kVerifyCropSide);
    verifyCrop_.assign(bgr ? n * n * 3 : n * n * 3 / 2, 0);
    // The columns' taps are the same on every row: found once per crop.
    verifyColumns_.resize(n);
    for (size_t x = 0; x < n; ++x) {
        verifyColumns_[x] = TapAt(x0 + (static_cast<float>(x) + 0.5f) * step - 0.5f, width);
    }
    const int channels = bgr ? 3 : 1;
    for (size_t y = 0; y < n; ++y) {
        const Tap row = TapAt(y0 + (static_cast<float>(y) + 0.5f) * step - 0.5f, height);
        uint8_t* out = verifyCrop_.data() + y * n * static_cast<size_t>(channels);
        for (size_t x = 0; x < n; ++x) {
            for (int c = 0; c < channels; ++c) {
                *out++ = SampleTaps(src, width, height, channels, verifyColumns_[x], row, c);
            }
        }
    }
    if (!bgr) {
        // The interleaved chroma plane at half resolution, grey (128) outside the frame.
        uint8_t* uv = verifyCrop_.data() + n * n;
        const uint8_t* srcUv = src + static_cast<size_t>(width) * static_cast<size_t>(height);
        for (size_t y = 0; y < n / 2; ++y) {
            const float sy = (y0 + (2.0f * static_cast<float>(y) + 1.0f) * step) / 2.0f - 0.5f;
            const Tap row = TapAt(sy, height / 2);
            for (size_t x = 0; x < n / 2; ++x) {
                const float sx = (x0 + (2.0f * static_cast<float>(x) + 1.0f) * step) / 2.0f - 0.5f;
                const bool inside = sx > -1.0f && sy > -1.0f && sx < static_cast<float>(width / 2) &&
                                    sy < static_cast<float>(height / 2);
                const Tap column = TapAt(sx, width / 2);
                for (int c = 0; c < 2; ++c) {
                    uv[y * n + 2 * x + static_cast<size_t>(c)] =
                        inside ? SampleTaps(srcUv, width / 2, height / 2, 2, column, row, c)
                               : static_cast<uint8_t>(128);
                }
            }
        }
    }
    // One tensor for the loop's life, pointed at the crop each time.
    if (verifyTensor_ == nullptr) {
        verifyTensor_ = std::static_pointer_cast<ovra::AISimpleTensor>(
            ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
        if (verifyTensor_ == nullptr) {
            return false;
        }
    }
    verifyTensor_->SetBuffer(verifyCrop_.data(), static_cast<int32_t>(verifyCrop_.size()), false);
    ovra::AIImageInfo crop = upright;
    crop.width = static_cast<float>(kVerifyCropSide);
    crop.height = static_cast<float>(kVerifyCropSide);
    crop.stride = crop.width;
    crop.degree = 0;
    crop.imageTensor = verifyTensor_;
    return engines_.verifier->Process(crop, conf) == 0 && std::isfinite(conf);
}

void HostLoop::Track(const HostFrame& frame, HostFrameResult& result) {
    StageTimer timer(result, kStageTrack);
    engines_.tracking->GetActiveSlots(trackedSlots_);
    engines_.tracking->Update(frame.yuv, result.tracked);
    // One box per active slot, in slot order; anything else cannot be mapped back to the slots.
    if (result.tracked.size() != trackedSlots_.size()) {
        trackedSlots_.clear();
        for (size_t i = 0; i < result.tracked.size(); ++i) {
            trackedSlots_.push_back(static_cast<int32_t>(i));
        }
    }
    for (const int32_t slot : trackedSlots_) {
        result.heldInput.push_back(static_cast<size_t>(slot) < slotHeld_.size() &&
                                   slotHeld_[static_cast<size_t>(slot)]);
    }
}

void HostLoop::HoldMissing(HostFrameResult& result) {
    const size_t slots = engines_.tracking->SlotCount();
    for (const KnownFace& face : known_) {
        if (result.index - face.lastFound > settings_.holdMissingFrames ||
            result.detected.size() + result.held.size() >= slots) {
            continue;
        }
        bool found = false;
        for (const ovra::TKFaceBBox& box : result.detected) {
            found = found || ovra::FaceNNCommonUtils::GetBboxIOU(box, face.box) > kMatchIou;
        }
        if (!found) {
            ovra::TKFaceBBox held = face.box;
            held.faceConf = face.conf;
            result.held.push_back(held);
        }
    }
}

void HostLoop::LearnTrackers(const HostFrame& frame, HostFrameResult& result) {
    // The trackers learn the detected boxes themselves, not the smoothed ones: the smoothed box of a
    // moving face trails it. The held faces take the slots after them and repeat their boxes.
    StageTimer timer(result, kStageTrack);
    std::vector<ovra::TKFaceBBox> boxes = result.detected;
    boxes.insert(boxes.end(), result.held.begin(), result.held.end());
    std::vector<bool> hold(result.detected.size(), settings_.holdTracker);
    hold.resize(boxes.size(), true);
    engines_.tracking->Init(frame.yuv, boxes, hold);
    slotHeld_.assign(engines_.tracking->SlotCount(), false);
    for (size_t i = result.detected.size(); i < boxes.size() && i < slotHeld_.size(); ++i) {
        slotHeld_[i] = true;
    }
}

void HostLoop::MatchAndSmoothBoxes(const HostFrame& frame, HostFrameResult& result) {
    if (result.detection) {
        result.matched = result.detected;
        result.matched.insert(result.matched.end(), result.held.begin(), result.held.end());
        result.heldInput.assign(result.detected.size(), false);
        result.heldInput.resize(result.matched.size(), true);
    } else {
        result.matched = result.tracked;
        result.heldInput.resize(result.matched.size(), false);
    }
    {
        StageTimer timer(result, kStageMatch);
        smoothing_->IsImageSizeChanged(frame.image);
        std::vector<bool> highIou(result.matched.size(), false);
        if (smoothing_->MatchHistoryInfos(result.matched, highIou, false) != 0) {
            Fail(result, kStageMatch, 1);
        }
    }
    StageTimer timer(result, kStageSmoothBox);
    result.smoothed = result.matched;
    if (smoothing_->SmoothingFaceBbox(frame.image, settings_.enableSlowDown, result.smoothed) != 0) {
        Fail(result, kStageSmoothBox, 1);
    }
    // Rejected faces free their tracker slots. On a detection frame box i is slot i; on a tracking
    // frame box i came from the i-th active slot.
    std::vector<ovra::TKFaceBBox> bySlot(engines_.tracking->SlotCount());
    for (size_t i = 0; i < result.smoothed.size(); ++i) {
        const size_t slot = result.detection           ? i
                            : i < trackedSlots_.size() ? static_cast<size_t>(trackedSlots_[i])
                                                       : bySlot.size();
        if (slot < bySlot.size()) {
            bySlot[slot].faceID = result.smoothed[i].faceID < 0 ? -1 : 0;
        }
    }
    engines_.tracking->RefreshTrackingFlag(bySlot);
}

void HostLoop::RememberFaces(const HostFrameResult& result) {
    std::vector<KnownFace> known;
    for (size_t i = 0; i < result.smoothed.size() && i < result.matched.size(); ++i) {
        const ovra::TKFaceBBox& box = result.smoothed[i];
        if (box.faceID < 0) {
            continue;
        }
        KnownFace face;
        face.box = box;
        face.conf = result.matched[i].faceConf;
        face.lastFound = result.index;
        const bool held = i < result.heldInput.size() && result.heldInput[i];
        for (const KnownFace& before : known_) {
            // A held face keeps the frame it was last found on; a tracked face keeps the confidence
            // of its last detection (the tracker's peak is no confidence).
            if (before.box.faceID == box.faceID && (held || !result.detection)) {
                face.conf = before.conf;
                face.lastFound = held ? before.lastFound : result.index;
            }
        }
        known.push_back(face);
    }
    known_.swap(known);
}

void HostLoop::RunFaces(const HostFrame& frame, HostFrameResult& result) {
    std::vector<ovra::TKFaceBBox> kept;  // the faces the engines run on: kept and not held
    std::vector<size_t> live;            // their places in result.faces
    for (size_t i = 0; i < result.smoothed.size(); ++i) {
        const ovra::TKFaceBBox& box = result.smoothed[i];
        if (box.faceID < 0) {
            continue;
        }
        HostFace face;
        face.box = box;
        // A held face is not in the picture (occluded, or gone for a moment): nothing to measure.
        face.held = i < result.heldInput.size() && result.heldInput[i];
        if (!face.held) {
            live.push_back(result.faces.size());
            kept.push_back(box);
        }
        result.faces.push_back(face);
    }
    if (kept.empty()) {
        return;
    }
    std::vector<HostFace>& faces = result.faces;
    // On the CPU rotation path the engines read the upright frame and its boxes, with the frame's
    // degree, and their decorators turn points and masks back onto the sensor; on the NPU path they
    // read the sensor frame and turn each crop themselves.
    ovra::AIImageInfo faceImage = frame.image;
    std::vector<ovra::TKFaceBBox> faceBoxes = kept;
    if (settings_.facesOnUprightFrame && frame.image.degree != 0) {
        if (Upright(frame, result, faceImage) != 0) {
            Fail(result, kStageRotate, 1);
            return;
        }
        faceImage.degree = frame.image.degree;
        const ovra::TKDegree back = UprightDegree(frame.image.degree);
        for (ovra::TKFaceBBox& box : faceBoxes) {
            ovra::TKFaceBBox turned = box;
            ovra::FaceCVCommonUtils::RotateFaceBboxClockwise(faceImage, box, back, turned);
            box = turned;
        }
    }
    if (engines_.landmark != nullptr) {
        StageTimer timer(result, kStageLandmark);
        result.stageFaces[kStageLandmark] += static_cast<int>(faceBoxes.size());
        ovra::FaceDetailResults details;
        const int32_t status = engines_.landmark->Process(faceImage, faceBoxes, details);
        if (status != 0 || details.facePoints.size() != kept.size()) {
            Fail(result, kStageLandmark, status);
        } else {
            for (size_t i = 0; i < kept.size(); ++i) {
                // A face the engine refused has a record without points.
                faces[live[i]].hasPoints = details.facePoints[i].pointNum > 0;
                faces[live[i]].points = details.facePoints[i];
                if (details.faceAngles.size() == kept.size()) {
                    faces[live[i]].hasPose = faces[live[i]].hasPoints;
                    faces[live[i]].pose = details.faceAngles[i];
                }
                if (details.faceOcclusions.size() == kept.size()) {
                    faces[live[i]].hasOcclusion = faces[live[i]].hasPoints;
                    faces[live[i]].occlusion = details.faceOcclusions[i];
                }
            }
        }
    }
    // The faces with points, for the stages that read them.
    std::vector<size_t> withPoints;
    std::vector<ovra::TKFacePoints> points;
    std::vector<ovra::TKFaceBBox> pointBoxes;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (faces[live[i]].hasPoints) {
            withPoints.push_back(i);
            points.push_back(faces[live[i]].points);
            pointBoxes.push_back(kept[i]);
        }
    }
    std::vector<ovra::TKFaceEulerAngle> angles;
    if (engines_.angle != nullptr && !points.empty()) {
        StageTimer timer(result, kStageAngle);
        result.stageFaces[kStageAngle] += static_cast<int>(points.size());
        const int status = engines_.angle->Process(frame.image, points, angles);
        if (status != 0 || angles.size() != points.size()) {
            Fail(result, kStageAngle, status);
            angles.clear();
        }
    }
    // Each face's orientation: from its points where the direction engine has them, else the frame's.
    std::vector<ovra::TKDegree> degrees(kept.size(), static_cast<ovra::TKDegree>(frame.image.degree));
    if (engines_.direction != nullptr && !points.empty()) {
        StageTimer timer(result, kStageDirection);
        result.stageFaces[kStageDirection] += static_cast<int>(points.size());
        std::vector<ovra::TKDegree> found;
        const int32_t status = engines_.direction->Process(points, found);
        if (status != 0 || found.size() != points.size()) {
            Fail(result, kStageDirection, status);
        } else {
            for (size_t k = 0; k < withPoints.size(); ++k) {
                faces[live[withPoints[k]]].hasDirection = true;
                faces[live[withPoints[k]]].direction = found[k];
                degrees[withPoints[k]] = found[k];
            }
        }
    }
    std::vector<ovra::TKFaceAttr> attrs;
    if (engines_.attribute != nullptr) {
        StageTimer timer(result, kStageAttribute);
        result.stageFaces[kStageAttribute] += static_cast<int>(faceBoxes.size());
        const int32_t status = engines_.attribute->Process(faceImage, faceBoxes, degrees, attrs);
        if (status != 0 || attrs.size() != kept.size()) {
            Fail(result, kStageAttribute, status);
            attrs.clear();
        }
    }
    if (engines_.segmentation != nullptr) {
        StageTimer timer(result, kStageSegmentation);
        result.stageFaces[kStageSegmentation] += static_cast<int>(faceBoxes.size());
        std::vector<ovra::TKFaceMask> masks;
        const int32_t status = engines_.segmentation->Process(faceImage, faceBoxes, masks);
        if (status != 0 || masks.size() != kept.size()) {
            Fail(result, kStageSegmentation, status);
        } else {
            for (size_t i = 0; i < kept.size(); ++i) {
                faces[live[i]].hasMask = true;
                faces[live[i]].mask = masks[i];
            }
        }
    }
    StageTimer timer(result, kStageSmoothFaces);
    if (!points.empty()) {
        if (smoothing_->SmoothingFacePoints(pointBoxes, points) != 0) {
            Fail(result, kStageSmoothFaces, 1);
        }
        for (size_t k = 0; k < withPoints.size(); ++k) {
            faces[live[withPoints[k]]].points = points[k];
        }
    }
    if (!angles.empty()) {
        if (smoothing_->SmoothingFaceAngle(true, pointBoxes, angles) != 0) {
            Fail(result, kStageSmoothFaces, 1);
        }
        for (size_t k = 0; k < withPoints.size(); ++k) {
            faces[live[withPoints[k]]].hasAngle = true;
            faces[live[withPoints[k]]].angle = angles[k];
        }
    }
    // A face the attribute engine refused (every score NaN) is not fed to the smoother.
    std::vector<size_t> withAttr;
    std::vector<ovra::TKFaceBBox> attrBoxes;
    std::vector<ovra::TKFaceAttr> measured;
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (!std::isnan(attrs[i].age)) {
            withAttr.push_back(i);
            attrBoxes.push_back(kept[i]);
            measured.push_back(attrs[i]);
        }
    }
    if (!measured.empty()) {
        if (smoothing_->SmoothingFaceAttr(true, attrBoxes, measured) != 0) {
            Fail(result, kStageSmoothFaces, 1);
        }
        for (size_t k = 0; k < withAttr.size(); ++k) {
            faces[live[withAttr[k]]].hasAttr = true;
            faces[live[withAttr[k]]].attr = measured[k];
        }
    }
}

int32_t HostLoop::Process(int index, const HostFrame& frame, HostFrameResult& result) {
    result = HostFrameResult();
    result.index = index;
    uprightImage_ = ovra::AIImageInfo();
    if (smoothing_ == nullptr) {
        Fail(result, kStageDetect, 1);
        return result.status;
    }
    ++sinceDetection_;
    result.cut = DetectCut(frame, result);
    // A cut with no face to forget changes nothing here, and leaves the cadence as it was.
    bool forget = result.cut && !known_.empty();
    result.detection = index == 0 || forget || sinceDetection_ >= settings_.detectEvery;
    if (!result.detection) {
        Track(frame, result);
        for (const ovra::TKFaceBBox& box : result.tracked) {
            result.earlyDetection = result.earlyDetection || box.faceConf < settings_.redetectBelowPeak;
        }
        forget = TrackersCollapsed(result);
        result.cut = result.cut || forget;
        result.detection = result.earlyDetection || forget;
    }
    if (forget) {
        // Nothing of the last shot may reach this one: its faces, boxes and identifiers are gone,
        // and the cut frame is a detection frame whatever the cadence.
        Reset();
        result.tracked.clear();
        result.heldInput.clear();
        trackedSlots_.clear();
    }
    if (result.detection) {
        const int32_t status = Detect(frame, result);
        if (status != 0) {
            // A failed detection keeps the trackers' faces: the frame is a tracking frame, and the
            // detection is due again on the next one.
            Fail(result, kStageDetect, status);
            result.detected.clear();
            result.detection = false;
            if (!result.earlyDetection && !result.cut) {
                Track(frame, result);
            }
        } else {
            sinceDetection_ = 0;
            HoldMissing(result);
            LearnTrackers(frame, result);
        }
    }
    MatchAndSmoothBoxes(frame, result);
    RunFaces(frame, result);
    {
        StageTimer timer(result, kStageHistory);
        if (smoothing_->UpdateHistoryInfos() != 0) {
            Fail(result, kStageHistory, 1);
        }
    }
    RememberFaces(result);
    return result.status;
}

}  // namespace tarvik_host
