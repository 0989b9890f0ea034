// The road of one frame through the library, as a camera service drives it: face detection every
// Nth frame (on the frame turned upright, the boxes turned back into the sensor frame), correlation
// tracking in between with the trackers learnt from the detected boxes, the smoothing service's
// matching, identifiers and box smoothing, the per-face engines on the kept faces, the smoothing of
// their results and the history update. Written once for the tool, the integration tests and the
// benchmark. No OpenCV: frames come in as the library's own records.
#ifndef TARVIK_TOOLS_HOST_HOST_LOOP_H
#define TARVIK_TOOLS_HOST_HOST_LOOP_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {
class DetectionBase;
class TKFaceTracking;
class TKFaceAngle;
class TKFaceLandmark;
class TKFaceDirection;
class TKFaceAttribute;
class TKFaceSegmentation;
class FaceSmoothService;
}  // namespace ovra

namespace tarvik_host {

// The engines of the loop. detector and tracking are required; a per-face engine that is empty
// leaves its stage out.
struct HostEngines {
    std::shared_ptr<ovra::DetectionBase> detector;
    std::shared_ptr<ovra::TKFaceTracking> tracking;
    std::shared_ptr<ovra::TKFaceLandmark> landmark;          // points, pose and occlusion per face
    std::shared_ptr<ovra::TKFaceAngle> angle;                // EPnP from the landmark points
    std::shared_ptr<ovra::TKFaceDirection> direction;        // each face's orientation from its points
    std::shared_ptr<ovra::TKFaceAttribute> attribute;        // age, gender, race, expression, eyes
    std::shared_ptr<ovra::TKFaceSegmentation> segmentation;  // 16 x 16 mask per face
};

struct HostLoopSettings {
    int detectEvery = 5;         // a detection every Nth frame (and on frame 0)
    bool enableSlowDown = true;  // the box smoother's slow-down of small moves
    bool holdTracker = false;    // slots report their detection box instead of tracking
    // A tracking frame whose tracker peak falls below this runs the detector instead, before the
    // box smoother would reject the face and drop its history (its weak confidence threshold is
    // 0.7 for every face size). 0 keeps the fixed cadence.
    float redetectBelowPeak = 0.7f;
    // The per-face engines are wrapped in the CPU-rotation decorators (Options.aippRotate 0): they
    // read the frame turned upright, with its degree, and turn their results back. Otherwise they
    // read the sensor frame and turn each crop in their pre-processing.
    bool facesOnUprightFrame = false;
};

// One frame as the camera delivers it, with its content turned by image.degree. image is what the
// detector and the per-face engines read (packed BGR for device 1, 4:2:0 for device 0); yuv is the
// 4:2:0 twin the tracker reads (it may be image itself). Both describe the same sensor frame, with
// tightly packed rows.
struct HostFrame {
    ovra::AIImageInfo image;
    ovra::AIImageInfo yuv;
};

enum HostStage : int {
    kStageRotate = 0,    // the frame turned upright for the detector
    kStageDetect,        // detector, and its boxes turned back
    kStageTrack,         // tracker update (tracking frames) or learning (detection frames)
    kStageMatch,         // history matching and identifiers
    kStageSmoothBox,     // box smoothing, freeing the slots of rejected faces
    kStageLandmark,      // landmark points, pose and occlusion
    kStageAngle,         // EPnP head pose from the landmark points
    kStageDirection,     // each face's orientation from its points
    kStageAttribute,     // attributes
    kStageSegmentation,  // masks
    kStageSmoothFaces,   // smoothing of points, attributes and angles
    kStageHistory,       // history update
    kStageCount
};

const char* HostStageName(int stage);

// What one face of the frame came out with; the per-face fields are valid when their has* flag is.
struct HostFace {
    ovra::TKFaceBBox box;  // smoothed, sensor frame, persistent faceID
    bool hasPoints = false;
    ovra::TKFacePoints points;  // smoothed
    bool hasPose = false;
    ovra::TKFaceEulerAngle pose;  // the landmark model's own head pose
    bool hasAngle = false;
    ovra::TKFaceEulerAngle angle;  // EPnP from the points, smoothed
    bool hasDirection = false;
    ovra::TKDegree direction = ovra::TK_DEGREE_0;  // rotation that brings the face upright
    bool hasAttr = false;
    ovra::TKFaceAttr attr;  // smoothed
    bool hasMask = false;
    ovra::TKFaceMask mask;
};

struct HostFrameResult {
    int index = 0;
    bool detection = false;
    bool earlyDetection = false;             // a detection because a tracker peak was too low (tracked holds the peaks)
    int32_t status = 0;                      // 0, or the status of the first stage that failed
    int failedStage = -1;                    // that stage, or -1
    std::vector<ovra::TKFaceBBox> detected;  // detector boxes in the sensor frame (detection frames)
    std::vector<ovra::TKFaceBBox> tracked;   // tracker boxes (tracking frames); faceConf is the peak score
    std::vector<ovra::TKFaceBBox> matched;   // the boxes handed to the box smoother, with their identifiers
    std::vector<ovra::TKFaceBBox> smoothed;  // index-parallel to matched; faceID -1 where rejected
    std::vector<HostFace> faces;             // the kept faces, in the order of smoothed
    std::array<double, kStageCount> stageMs{};
    std::array<int, kStageCount> stageCalls{};
    std::array<int, kStageCount> stageFaces{};  // faces handed to the per-face stages (0 for the others)
};

class HostLoop {
public:
    HostLoop();
    ~HostLoop();
    HostLoop(const HostLoop&) = delete;
    HostLoop& operator=(const HostLoop&) = delete;

    // 1 when a required engine is missing or the smoothing service does not start.
    int32_t Init(const HostEngines& engines, const HostLoopSettings& settings);
    // Runs frame number index (frames are numbered by the caller, from 0). A failing stage is
    // reported in the result; the road goes on with what it has, so the loop never stops on a fault
    // (a failed detection leaves the frame to the trackers).
    int32_t Process(int index, const HostFrame& frame, HostFrameResult& result);
    // Forgets every face (the smoothing histories and the tracker slots).
    void Reset();

private:
    // The frame turned upright (the frame itself at degree 0), made once per frame.
    int32_t Upright(const HostFrame& frame, HostFrameResult& result, ovra::AIImageInfo& upright);
    int32_t Detect(const HostFrame& frame, HostFrameResult& result);
    void Track(const HostFrame& frame, HostFrameResult& result);
    void RunFaces(const HostFrame& frame, HostFrameResult& result);

    HostEngines engines_;
    HostLoopSettings settings_;
    std::unique_ptr<ovra::FaceSmoothService> smoothing_;
    std::vector<uint8_t> upright_;
    ovra::AIImageInfo uprightImage_;
    int uprightFrame_ = -1;
    std::vector<int> trackedSlots_;  // slot of each tracked box of the current frame
    int sinceDetection_ = 0;         // frames since the last detection
};

}  // namespace tarvik_host

#endif
