// The road of one frame through the library, as a camera service drives it: face detection every
// Nth frame (on the frame turned upright, the boxes turned back into the sensor frame), correlation
// tracking in between with the trackers learnt from the detected boxes, the smoothing service's
// matching, identifiers and box smoothing, the per-face engines on the kept faces, the smoothing of
// their results and the history update. Written once for the tool, the integration tests, the fuzz
// target and the benchmark. No OpenCV: frames come in as the library's own records.
//
// Identity over time: a scene cut restarts the smoothing histories and the trackers, so that no
// identifier, box, point set or attribute crosses it, and the cut frame runs the detector. A face
// the detector misses for a few frames is carried at its last smoothed box by a held tracker slot
// (the slot reports that box with the face's last detection confidence), so that its history and
// identifier live on until it is found again where it was.
#ifndef TARVIK_TOOLS_HOST_HOST_LOOP_H
#define TARVIK_TOOLS_HOST_HOST_LOOP_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "tools/host/cut_detector.h"

namespace ovra {
class DetectionBase;
class TKFaceTracking;
class TKFaceAngle;
class TKFaceLandmark;
class TKFaceDirection;
class TKFaceAttribute;
class TKFaceSegmentation;
class FaceSmoothService;
class TKFaceClassification;
}  // namespace ovra

namespace tarvik_host {

// A sample position on a plane: the cell at or before it and the weight of the next cell.
struct Tap {
    int cell = 0;
    float weight = 0.0f;
};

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
    // Face/non-face score of each detected box; a box it calls non-face goes neither to the trackers
    // nor to the smoother. Empty: every detected box is taken.
    std::shared_ptr<ovra::TKFaceClassification> verifier;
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
    // Scene cuts: both the luma histogram and the block means of the frame moved at least this far
    // from the previous frame's (Megamind.avi: 0.13 to 0.16 and 0.11 to 0.13 at its cuts, at most
    // 0.026 and 0.009 inside a shot)...
    bool detectCuts = true;
    float cutHistogram = 0.08f;
    float cutBlocks = 0.05f;
    // ...or, on a tracking frame where every tracker's peak fell below redetectBelowPeak at once,
    // both moved at least half as far (a face leaving the picture alone collapses its tracker and
    // moves the histogram as much, but the block means far less: about 0.07 and 0.01 for a face of a
    // tenth of the frame).
    float cutWeakHistogram = 0.04f;
    float cutWeakBlocks = 0.025f;
    // A face kept on the frame before that the detector does not find again is held at its last
    // smoothed box for up to this many frames since it was last found (0: it is dropped at once).
    int holdMissingFrames = 12;
    // The detector's object head too (the multitask engine of "Detection"); its boxes in objects.
    bool detectObjects = false;
    // A detected box whose face confidence from the verifier is below this is not a face.
    float verifyThreshold = 0.02f;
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
    kStageCut = 0,       // the frame's luma signature against the previous frame's
    kStageRotate,        // the frame turned upright for the detector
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
    kStageVerify,        // face/non-face verdicts on the detected boxes
    kStageCount
};

const char* HostStageName(int stage);

// What one face of the frame came out with; the per-face fields are valid when their has* flag is.
struct HostFace {
    ovra::TKFaceBBox box;  // smoothed, sensor frame, persistent faceID
    bool held = false;     // the detector missed the face: its last box, and no per-face results
    bool hasPoints = false;
    ovra::TKFacePoints points;  // smoothed
    bool hasPose = false;
    ovra::TKFaceEulerAngle pose;  // the landmark model's own head pose
    bool hasOcclusion = false;
    ovra::TKFaceOcclusion occlusion;  // the landmark model's four occlusion scores (NaN: not measured)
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
    bool cut = false;                        // a scene cut: every face before it was forgotten
    CutDistance cutDistance;                 // how far the frame's luma moved from the previous frame's
    int32_t status = 0;                      // 0, or the status of the first stage that failed
    int failedStage = -1;                    // that stage, or -1
    std::vector<ovra::TKFaceBBox> detected;  // detector boxes in the sensor frame (detection frames)
    // Detector boxes the verifier turned away (sensor frame), with its face confidence for each.
    std::vector<ovra::TKFaceBBox> notFaces;
    std::vector<float> notFaceConf;
    std::vector<ovra::TKFaceBBox> tracked;    // tracker boxes (tracking frames); faceConf is the peak score
    std::vector<ovra::TKFaceBBox> held;       // the faces the detector missed, at their last boxes (detection frames)
    std::vector<ovra::TKFaceBBox> matched;    // the boxes handed to the box smoother, with their identifiers
    std::vector<bool> heldInput;              // index-parallel to matched: the box is a held face
    std::vector<ovra::TKFaceBBox> smoothed;   // index-parallel to matched; faceID -1 where rejected
    std::vector<HostFace> faces;              // the kept faces, in the order of smoothed
    std::vector<ovra::DetectionBox> objects;  // detector objects in sensor-frame pixels (detection frames)
    std::vector<ovra::DetectionBox> touch;    // the object under a touched point, when the host asks (pixels)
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
    // Forgets every face (the smoothing histories, the tracker slots and the held faces).
    void Reset();

private:
    // A face kept on the last frame: where it was, the confidence of its last detection, and the
    // frame it was last found on (by the detector or a tracker that was not held).
    struct KnownFace {
        ovra::TKFaceBBox box;
        float conf = 0.0f;
        int lastFound = 0;
    };

    // Compares the frame's luma with the previous frame's; true on a cut by the luma alone.
    bool DetectCut(const HostFrame& frame, HostFrameResult& result);
    // The weaker rule of a tracking frame: every tracker's peak collapsed together with the luma.
    bool TrackersCollapsed(const HostFrameResult& result) const;
    // The faces of the last frame that no detected box would match, held at their last boxes.
    void HoldMissing(HostFrameResult& result);
    void LearnTrackers(const HostFrame& frame, HostFrameResult& result);
    void MatchAndSmoothBoxes(const HostFrame& frame, HostFrameResult& result);
    void RememberFaces(const HostFrameResult& result);
    // The frame turned upright (the frame itself at degree 0), made once per frame.
    int32_t Upright(const HostFrame& frame, HostFrameResult& result, ovra::AIImageInfo& upright);
    int32_t Detect(const HostFrame& frame, HostFrameResult& result);
    void Track(const HostFrame& frame, HostFrameResult& result);
    void RunFaces(const HostFrame& frame, HostFrameResult& result);
    // The verifier's face confidence of an upright box, on a square crop around the box cut from
    // the upright frame; false when it cannot be judged.
    bool FaceConfidence(const ovra::AIImageInfo& upright, const ovra::TKFaceBBox& box, float& conf);

    HostEngines engines_;
    HostLoopSettings settings_;
    std::unique_ptr<ovra::FaceSmoothService> smoothing_;
    std::vector<uint8_t> upright_;
    std::vector<uint8_t> verifyCrop_;
    std::vector<Tap> verifyColumns_;                      // the crop's column taps, reused from box to box
    std::shared_ptr<ovra::AISimpleTensor> verifyTensor_;  // wraps verifyCrop_ for the verifier
    ovra::AIImageInfo uprightImage_;
    int uprightFrame_ = -1;
    std::vector<int32_t> trackedSlots_;  // slot of each tracked box of the current frame
    std::vector<bool> slotHeld_;         // the slots that carry a held face
    int sinceDetection_ = 0;             // frames since the last detection
    LumaSignature lastSignature_;
    std::vector<KnownFace> known_;  // the faces kept on the last frame
};

}  // namespace tarvik_host

#endif
