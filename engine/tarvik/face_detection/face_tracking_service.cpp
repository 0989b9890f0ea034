#include "engine/tarvik/face_detection/face_tracking_service.h"

#include <algorithm>

#include "engine/tarvik/common/tarvik_log.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/ai_framework/ai_framework.h"

namespace ovra {

namespace {

constexpr size_t kMaxTrackedFaces = 10;

// The frame's pixels: the host's frame buffer when set, otherwise the image tensor.
uint8_t* ImagePixels(const AIImageInfo& image) {
    if (image.extraTensor1 != nullptr) {
        return static_cast<uint8_t*>(image.extraTensor1->GetVirtAddr());
    }
    if (image.imageTensor != nullptr) {
        return static_cast<uint8_t*>(std::static_pointer_cast<AISimpleTensor>(image.imageTensor)->GetBuffer());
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

RoIInfo DetectionRecord(const TKFaceBBox& box) {
    RoIInfo info;
    info.roi = {static_cast<int32_t>(box.left), static_cast<int32_t>(box.top),
                static_cast<int32_t>(box.right - box.left), static_cast<int32_t>(box.bottom - box.top)};
    info.conf = box.faceConf;
    info.status = 1;
    info.score = 0.0f;
    info.faceID = box.faceID;
    return info;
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
    const YUVBuffer frame = FrameRecord(image);
    if (frame.data == nullptr) {
        TK_LOGE("no image for tracker to init.");
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        const std::shared_ptr<CVTracker>& tracker = trackerAlgo_[i];
        if (tracker == nullptr) {
            continue;
        }
        tracker->mHasFace = true;
        tracker->mHoldDetection = i < holdFlags.size() && holdFlags[i];
        (void)tracker->UpdateDetectionInfo(frame, DetectionRecord(faces[i]));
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
    const YUVBuffer frame = FrameRecord(image);
    if (frame.data == nullptr) {
        return 0;
    }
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

std::shared_ptr<TKFaceTracking> CreateTKFaceTracking() { return make_shared_nothrow<TKFaceTracking>(); }

static TarvikRegister gTKFaceTrackingRegister("FaceTracking", TarvikCreateFuncPtr(&CreateTKFaceTracking), {}, {}, {});

}  // namespace ovra
