#include "tools/host/host_loop.h"

#include <chrono>
#include <cmath>

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "engine/tarvik/face_angle/face_angle.h"
#include "engine/tarvik/face_attribute/face_attribute.h"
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

constexpr size_t kTrackerSlots = 10;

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

ovra::TKDegree UprightDegree(int32_t degree) { return static_cast<ovra::TKDegree>((360 - degree) % 360); }

}  // namespace

const char* HostStageName(int stage) {
    static const char* const names[kStageCount] = {"rotate upright", "detection",    "tracking",       "matching",
                                                   "box smoothing",  "landmarks",    "face angle",     "direction",
                                                   "attributes",     "segmentation", "face smoothing", "history"};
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

int32_t HostLoop::Detect(const HostFrame& frame, HostFrameResult& result) {
    const int32_t degree = frame.image.degree;
    ovra::AIImageInfo upright;
    if (Upright(frame, result, upright) != 0) {
        return 1;
    }
    StageTimer timer(result, kStageDetect);
    ovra::DetectionResults detections;
    ovra::DetectionConfig config;
    config.faceDetection = true;
    config.objectDetection = false;
    const int32_t status = engines_.detector->Process(upright, detections, config);
    if (status != 0) {
        return status;
    }
    for (const ovra::TKFaceBBox& box : detections.faceBboxes) {
        ovra::TKFaceBBox sensor = box;
        if (degree != 0) {
            // Turning the upright boxes clockwise by the frame's degree puts them back on the sensor.
            ovra::FaceCVCommonUtils::RotateFaceBboxClockwise(frame.image, box, static_cast<ovra::TKDegree>(degree),
                                                             sensor);
        }
        result.detected.push_back(sensor);
    }
    return 0;
}

void HostLoop::Track(const HostFrame& frame, HostFrameResult& result) {
    StageTimer timer(result, kStageTrack);
    trackedSlots_.clear();
    const auto& slots = engines_.tracking->trackerAlgo_;
    for (size_t i = 0; i < slots.size() && i < kTrackerSlots; ++i) {
        if (slots[i] != nullptr && slots[i]->mHasFace) {
            trackedSlots_.push_back(static_cast<int>(i));
        }
    }
    engines_.tracking->Update(frame.yuv, result.tracked);
    // One box per active slot, in slot order; anything else cannot be mapped back to the slots.
    if (result.tracked.size() != trackedSlots_.size()) {
        trackedSlots_.clear();
        for (size_t i = 0; i < result.tracked.size(); ++i) {
            trackedSlots_.push_back(static_cast<int>(i));
        }
    }
}

void HostLoop::RunFaces(const HostFrame& frame, HostFrameResult& result) {
    std::vector<ovra::TKFaceBBox> kept;
    for (const ovra::TKFaceBBox& box : result.smoothed) {
        if (box.faceID >= 0) {
            kept.push_back(box);
            HostFace face;
            face.box = box;
            result.faces.push_back(face);
        }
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
            for (size_t i = 0; i < faces.size(); ++i) {
                // A face the engine refused has a record without points.
                faces[i].hasPoints = details.facePoints[i].pointNum > 0;
                faces[i].points = details.facePoints[i];
                if (details.faceAngles.size() == kept.size()) {
                    faces[i].hasPose = faces[i].hasPoints;
                    faces[i].pose = details.faceAngles[i];
                }
            }
        }
    }
    // The faces with points, for the stages that read them.
    std::vector<size_t> withPoints;
    std::vector<ovra::TKFacePoints> points;
    std::vector<ovra::TKFaceBBox> pointBoxes;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (faces[i].hasPoints) {
            withPoints.push_back(i);
            points.push_back(faces[i].points);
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
                faces[withPoints[k]].hasDirection = true;
                faces[withPoints[k]].direction = found[k];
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
            for (size_t i = 0; i < faces.size(); ++i) {
                faces[i].hasMask = true;
                faces[i].mask = masks[i];
            }
        }
    }
    StageTimer timer(result, kStageSmoothFaces);
    if (!points.empty()) {
        if (smoothing_->SmoothingFacePoints(pointBoxes, points) != 0) {
            Fail(result, kStageSmoothFaces, 1);
        }
        for (size_t k = 0; k < withPoints.size(); ++k) {
            faces[withPoints[k]].points = points[k];
        }
    }
    if (!angles.empty()) {
        if (smoothing_->SmoothingFaceAngle(true, pointBoxes, angles) != 0) {
            Fail(result, kStageSmoothFaces, 1);
        }
        for (size_t k = 0; k < withPoints.size(); ++k) {
            faces[withPoints[k]].hasAngle = true;
            faces[withPoints[k]].angle = angles[k];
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
            faces[withAttr[k]].hasAttr = true;
            faces[withAttr[k]].attr = measured[k];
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
    result.detection = index == 0 || sinceDetection_ >= settings_.detectEvery;
    if (!result.detection) {
        Track(frame, result);
        for (const ovra::TKFaceBBox& box : result.tracked) {
            result.earlyDetection = result.earlyDetection || box.faceConf < settings_.redetectBelowPeak;
        }
        result.detection = result.earlyDetection;
    }
    if (result.detection) {
        const int32_t status = Detect(frame, result);
        if (status != 0) {
            // A failed detection keeps the trackers' faces: the frame is a tracking frame, and the
            // detection is due again on the next one.
            Fail(result, kStageDetect, status);
            result.detected.clear();
            result.detection = false;
            if (!result.earlyDetection) {
                Track(frame, result);
            }
        } else {
            sinceDetection_ = 0;
            // The trackers learn the detected boxes themselves, not the smoothed ones: after a cut
            // the smoothed box still leans toward the old face.
            StageTimer timer(result, kStageTrack);
            std::vector<bool> hold(result.detected.size(), settings_.holdTracker);
            engines_.tracking->Init(frame.yuv, result.detected, hold);
        }
    }
    result.matched = result.detection ? result.detected : result.tracked;
    {
        StageTimer timer(result, kStageMatch);
        smoothing_->IsImageSizeChanged(frame.image);
        std::vector<bool> highIou(result.matched.size(), false);
        if (smoothing_->MatchHistoryInfos(result.matched, highIou, false) != 0) {
            Fail(result, kStageMatch, 1);
        }
    }
    {
        StageTimer timer(result, kStageSmoothBox);
        result.smoothed = result.matched;
        if (smoothing_->SmoothingFaceBbox(frame.image, settings_.enableSlowDown, result.smoothed) != 0) {
            Fail(result, kStageSmoothBox, 1);
        }
        // Rejected faces free their tracker slots. On a detection frame box i is slot i; on a
        // tracking frame box i came from the i-th active slot.
        std::vector<ovra::TKFaceBBox> bySlot(kTrackerSlots);
        for (size_t i = 0; i < result.smoothed.size(); ++i) {
            const size_t slot = result.detection ? i : static_cast<size_t>(trackedSlots_[i]);
            if (slot < kTrackerSlots) {
                bySlot[slot].faceID = result.smoothed[i].faceID < 0 ? -1 : 0;
            }
        }
        engines_.tracking->RefreshTrackingFlag(bySlot);
    }
    RunFaces(frame, result);
    {
        StageTimer timer(result, kStageHistory);
        if (smoothing_->UpdateHistoryInfos() != 0) {
            Fail(result, kStageHistory, 1);
        }
    }
    return result.status;
}

}  // namespace tarvik_host
