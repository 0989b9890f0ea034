#include "engine/tarvik/face_detection/face_tracking_service.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/ai_framework/ai_framework.h"

namespace ovra {

namespace {

constexpr size_t kMaxTrackedFaces = 10;
// The largest frame side the tracker takes, as the pre-processing services do.
constexpr float kMaxFrameSide = 65536.0f;

// The frame's pixels: the host's frame buffer when set, otherwise the image tensor.
uint8_t* ImagePixels(const AIImageInfo& image) {
    if (image.extraTensor1 != nullptr) {
        return static_cast<uint8_t*>(image.extraTensor1->GetVirtAddr());
    }
    if (image.imageTensor != nullptr) {
        const auto* simple = dynamic_cast<const AISimpleTensor*>(image.imageTensor.get());
        return simple == nullptr ? nullptr : static_cast<uint8_t*>(simple->GetBuffer());
    }
    return nullptr;
}

YUVBuffer FrameRecord(const AIImageInfo& image) {
    YUVBuffer frame;
    frame.format = 0;
    frame.width = static_cast<int32_t>(image.width);
    frame.height = static_cast<int32_t>(image.height);
    frame.stride = static_cast<int32_t>(image.stride);
    frame.dataSize = static_cast<int32_t>(image.width * image.height * 3.0f * 0.5f);
    frame.planeSize = 0;
    frame.data = ImagePixels(image);
    return frame;
}

// The frame must describe pixels that exist before its record is built: a sane size, a stride of
// at least the width (0 means the width), and an image tensor that holds every luma row the
// trackers may read. A host frame buffer carries no size; only its description is checked.
bool CheckFrame(const AIImageInfo& image) {
    if (!(image.width >= 1.0f && image.width < kMaxFrameSide && image.height >= 1.0f && image.height < kMaxFrameSide &&
          image.stride >= 0.0f && image.stride < kMaxFrameSide &&
          (image.stride == 0.0f || std::trunc(image.stride) >= std::trunc(image.width)))) {
        TK_LOGE("image size err: width = %f, height = %f, stride = %f", image.width, image.height, image.stride);
        return false;
    }
    if (image.extraTensor1 != nullptr || image.imageTensor == nullptr) {
        return true;
    }
    const uint64_t width = static_cast<uint64_t>(image.width);
    const uint64_t height = static_cast<uint64_t>(image.height);
    const uint64_t stride = image.stride == 0.0f ? width : static_cast<uint64_t>(image.stride);
    const uint64_t need = (height - 1) * stride + width;
    // A host's own IAITensor carries no size of ours: it holds nothing the trackers may read.
    const auto* simple = dynamic_cast<const AISimpleTensor*>(image.imageTensor.get());
    const uint64_t held = simple == nullptr ? 0 : simple->GetSize();
    if (held < need) {
        TK_LOGE("image buffer err: need %llu bytes, imageTensor holds %llu", static_cast<unsigned long long>(need),
                static_cast<unsigned long long>(held));
        return false;
    }
    return true;
}

// A detection the trackers can learn: finite edges whose padded window stays inside the range
// the trackers' 32-bit window arithmetic takes (a host may hand over boxes far outside the frame).
bool DetectionRecord(const TKFaceBBox& box, RoIInfo& info) {
    const float edges[4] = {box.left, box.top, box.right, box.bottom};
    for (const float e : edges) {
        if (!(std::fabs(e) <= kMaxTrackedCoordinate)) {
            return false;
        }
    }
    const float width = box.right - box.left;
    const float height = box.bottom - box.top;
    if (!(std::fabs(width) * kTrackerPadding <= kMaxTrackedCoordinate &&
          std::fabs(height) * kTrackerPadding <= kMaxTrackedCoordinate)) {
        return false;
    }
    info.roi = {static_cast<int32_t>(box.left), static_cast<int32_t>(box.top), static_cast<int32_t>(width),
                static_cast<int32_t>(height)};
    info.conf = box.faceConf;
    info.status = 1;
    info.score = 0.0f;
    info.faceID = box.faceID;
    return true;
}

float ClampTo(int32_t v, float limit) { return v < 0 ? 0.0f : std::min(static_cast<float>(v), limit); }

}  // namespace

TKFaceTracking::TKFaceTracking() : trackerAlgo_(kMaxTrackedFaces) {}

TKFaceTracking::~TKFaceTracking() { Stop(); }

int32_t TKFaceTracking::Start() {
    for (size_t i = 0; i < kMaxTrackedFaces; ++i) {
        trackerAlgo_[i] = make_shared_nothrow<CVTracker>(static_cast<int>(i));
        if (trackerAlgo_[i] == nullptr) {
            TK_LOGE("create trackerAlgo_ failed!");
            Stop();
            return 1;
        }
        // A tracker without its arrays must never track: the service refuses to start.
        if (trackerAlgo_[i]->Init() != 0) {
            TK_LOGE("init trackerAlgo_ %zu failed!", i);
            Stop();
            return 1;
        }
    }
    return 0;
}

int32_t TKFaceTracking::Stop() {
    for (auto& tracker : trackerAlgo_) {
        if (tracker != nullptr) {
            tracker->DeInit();
            tracker.reset();
        }
    }
    return 0;
}

int32_t TKFaceTracking::Init(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                             const std::vector<bool>& holdFlags) {
    for (auto& tracker : trackerAlgo_) {
        if (tracker != nullptr) {
            tracker->mHasFace = false;
            tracker->mHoldDetection = false;
        }
    }
    if (faces.empty() || ImagePixels(image) == nullptr) {
        TK_LOGI("no face for tracker to init.");
        return 0;
    }
    InitTracker(image, faces, holdFlags);
    return 0;
}

int32_t TKFaceTracking::InitTracker(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                                    const std::vector<bool>& holdFlags) {
    const size_t n = std::min(faces.size(), kMaxTrackedFaces);
    if (ImagePixels(image) == nullptr) {
        TK_LOGE("no image for tracker to init.");
        return 0;
    }
    if (!CheckFrame(image)) {
        return 0;
    }
    const YUVBuffer frame = FrameRecord(image);
    for (size_t i = 0; i < n; ++i) {
        const std::shared_ptr<CVTracker>& tracker = trackerAlgo_[i];
        if (tracker == nullptr) {
            continue;
        }
        RoIInfo detection;
        if (!DetectionRecord(faces[i], detection)) {
            TK_LOGE("tracking box %zu refused: LTRB[%.2f %.2f %.2f %.2f]", i, static_cast<double>(faces[i].left),
                    static_cast<double>(faces[i].top), static_cast<double>(faces[i].right),
                    static_cast<double>(faces[i].bottom));
            tracker->mHasFace = false;
            tracker->mHoldDetection = false;
            continue;
        }
        tracker->mHasFace = true;
        tracker->mHoldDetection = i < holdFlags.size() && holdFlags[i];
        // A box the tracker cannot place leaves its slot empty rather than tracking a stale window.
        if (tracker->UpdateDetectionInfo(frame, detection) != 0) {
            tracker->mHasFace = false;
            tracker->mHoldDetection = false;
        }
    }
    return 0;
}

int32_t TKFaceTracking::Update(const AIImageInfo& image, std::vector<TKFaceBBox>& faces) {
    TK_LOGD("TKFaceTracking enter.");
    if (ImagePixels(image) == nullptr) {
        TK_LOGE("no image for tracker to update.");
        return 0;
    }
    const bool anyFace = std::any_of(trackerAlgo_.begin(), trackerAlgo_.end(),
                                     [](const std::shared_ptr<CVTracker>& t) { return t != nullptr && t->mHasFace; });
    if (!anyFace) {
        TK_LOGI("no face for tracker to update, do detection first.");
        return 0;
    }
    UpdateTracker(image, faces);
    return 0;
}

int32_t TKFaceTracking::UpdateTracker(const AIImageInfo& image, std::vector<TKFaceBBox>& faces) {
    if (ImagePixels(image) == nullptr || !CheckFrame(image)) {
        return 0;
    }
    const YUVBuffer frame = FrameRecord(image);
    for (const auto& tracker : trackerAlgo_) {
        if (tracker == nullptr || !tracker->mHasFace) {
            continue;
        }
        RoIInfo result;
        tracker->DoTracking(frame, result);
        TKFaceBBox box;
        box.faceConf = result.score;
        box.left = ClampTo(result.roi.x, image.width);
        box.top = ClampTo(result.roi.y, image.height);
        box.right = ClampTo(result.roi.x + result.roi.width, image.width);
        box.bottom = ClampTo(result.roi.y + result.roi.height, image.height);
        box.faceID = result.faceID;
        faces.push_back(box);
    }
    return 0;
}

void TKFaceTracking::RefreshTrackingFlag(const std::vector<TKFaceBBox>& faces) {
    const size_t n = std::min(faces.size(), kMaxTrackedFaces);
    for (size_t i = 0; i < n; ++i) {
        if (faces[i].faceID == -1 && trackerAlgo_[i] != nullptr) {
            trackerAlgo_[i]->mHasFace = false;
            trackerAlgo_[i]->mHoldDetection = false;
        }
    }
}

size_t TKFaceTracking::SlotCount() const { return kMaxTrackedFaces; }

void TKFaceTracking::GetActiveSlots(std::vector<int32_t>& slots) const {
    slots.clear();
    for (size_t i = 0; i < trackerAlgo_.size() && i < kMaxTrackedFaces; ++i) {
        if (trackerAlgo_[i] != nullptr && trackerAlgo_[i]->mHasFace) {
            slots.push_back(static_cast<int32_t>(i));
        }
    }
}

std::shared_ptr<TKFaceTracking> CreateTKFaceTracking() { return make_shared_nothrow<TKFaceTracking>(); }

static TarvikRegister gTKFaceTrackingRegister("FaceTracking", TarvikCreateFuncPtr(&CreateTKFaceTracking), {}, {}, {});

}  // namespace ovra
