// The tool's loop on the demo video against a plain OpenCV DNN pipeline doing the same network work,
// timed by turns in one benchmark on one thread. Ours: the host loop of the tool on the first
// frames of Megamind.avi (device 1, packed BGR through the CPU pre-processing), as the tool runs it
// by default: the letterboxing BlazeFace detector every 5th frame and wherever a tracker peak falls
// below 0.7, the face verdicts on the detected boxes, correlation tracking in between, smoothing,
// and the landmark, face angle, direction, attribute and segmentation stages on the kept faces.
// Peer: the same network files read by OpenCV's DNN module, run on the frames ours ran its detector
// on (the frame letterboxed, the detector's outputs decoded and pruned with NMSBoxes, the face
// classifier on every box ours judged, on the same crop) and on the faces ours kept on every frame
// (each face cropped and resized, the landmark network on all of a frame's faces in one batch, the
// attribute and segmentation networks face by face, as their networks take one face), sampling
// nearest where the size shrinks and bilinear where it grows, as ours does. The peer does none of
// ours' own CPU work (tracking, smoothing, EPnP, direction, cut detection): that is ours' cost.
// Before timing, the peer's detector boxes must hold every box ours detected (IoU at least 0.9: the
// same network on the same frame, resampled alike), the peer's verdicts must be ours, and ours must
// run the same schedule on every pass. The turns are frames: each frame of a pass runs on both
// sides, the side that goes first swapped from frame to frame, so that a change of the host's load
// falls on both alike. The counter ours_per_peer is the RATIO; the counters "ours <stage>" and
// "peer <stage>" tell where each side's time goes, in ms per frame. Skipped without the models
// (`make models`) or the video (opencv-doc).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/log/ai_log.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tools/host/host_frames.h"
#include "tools/host/host_loop.h"

// Every block of 4 KiB or more on a cache line, for both sides alike. OpenCV's convolutions take
// their scratch tiles (tens of KiB) from malloc, which aligns to 16 bytes only, and where a tile
// falls on its 64-byte line changes GEAR's convolutions in the attribute network by up to 40 %
// from one network instance to the next (a new instance of the same network after another
// allocation is 34 or 47 ms a face, each run alike): the pair would draw that by luck on each
// side and read it as a difference of the two. Small blocks keep the allocator's own path.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* malloc(size_t size) { return size >= 4096 ? __libc_memalign(64, size) : __libc_malloc(size); }
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 40;
constexpr int kSide = 256;             // the detector's square input
constexpr float kDetectScore = 0.38f;  // the letterboxing detector's threshold and NMS overlap
constexpr float kDetectNms = 0.5f;
const char* const kDetectorModel = "TK_FACE_DETECTION_BLAZEFACE_LETTERBOX";
const char* const kDetectorOutputs[6] = {"scores_s0", "boxes_s0", "scores_s1", "boxes_s1", "scores_s2", "boxes_s2"};

std::string ModelsDir() {
    const char* dir = std::getenv("TARVIK_MODELS_DIR");
    return std::string(dir != nullptr ? dir : "models") + "/";
}

bool IsFile(const std::string& path) { return std::ifstream(path).good(); }

// The first frames of the video, cut as the tool cuts an upright frame, with their NV12 twins.
struct Clip {
    std::vector<cv::Mat> bgr;
    std::vector<std::vector<uint8_t>> nv12;
    std::vector<tarvik_host::HostFrame> frames;
};

bool LoadClip(Clip& clip) {
    cv::VideoCapture capture("/usr/share/doc/opencv-doc/examples/data/Megamind.avi");
    cv::Mat frame;
    while (static_cast<int>(clip.bgr.size()) < kFrames && capture.read(frame)) {
        clip.bgr.push_back(frame(cv::Rect(0, 0, frame.cols & ~15, frame.rows & ~1)).clone());
    }
    if (static_cast<int>(clip.bgr.size()) < kFrames) {
        return false;
    }
    clip.nv12.resize(clip.bgr.size());
    for (size_t i = 0; i < clip.bgr.size(); ++i) {
        clip.frames.push_back(tarvik_host::MakeHostFrame(clip.bgr[i], clip.nv12[i], 1));
    }
    return true;
}

// What ours did on one frame, for the peer to do the same.
struct FramePlan {
    bool detection = false;
    std::vector<ovra::TKFaceBBox> detected;
    std::vector<ovra::TKFaceBBox> judged;  // every detected box, face or not: the verifier judged them
    std::vector<ovra::TKFaceBBox> faces;   // the kept faces the per-face stages ran on
};

bool SamePlan(const std::vector<FramePlan>& a, const std::vector<FramePlan>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].detection != b[i].detection || a[i].judged.size() != b[i].judged.size() ||
            a[i].faces.size() != b[i].faces.size()) {
            return false;
        }
    }
    return true;
}

// Ours: the tool's host loop with the real networks.
class Ours {
public:
    bool Init() {
        ovra::Options options;
        options.device = 1;
        options.dimOrder = 0;
        options.modelType = 0;
        options.imgFormat = ovra::TK_IMAGE_BGR888;
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "BenchFaceDetectionLetterbox", nullptr, {kDetectorModel, "blazeface_letterbox.omc"}, {{{1, 3, 256, 256}}},
            {{{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}}});
        auto detector = std::make_shared<ovra::TKFaceSCRFDDetectionUNI>();
        if (detector->Init(ModelsDir() + "blazeface_letterbox.omc", kDetectorModel, options) != 0) {
            return false;
        }
        const std::vector<std::string> saved = ovra::FaceEngineMgr::GetInstance().GetModelDirs();
        ovra::FaceEngineMgr::GetInstance().SetModelDirs(ModelsDir(), ModelsDir());
        options.aippRotate = true;
        ovra::TarvikFactory factory;
        engines_.detector = detector;
        engines_.tracking = factory.CreateFaceTracking();
        engines_.landmark = factory.CreateFaceLandmark("TK_FACE_LANDMARK", options);
        engines_.angle = factory.CreateFaceAngle();
        engines_.direction = factory.CreateFaceDirection("TK_FACE_DIRECTION", options);
        engines_.attribute = factory.CreateFaceAttribute("TK_FACE_ATTRIBUTE", options);
        engines_.segmentation = factory.CreateFaceSegmentation("TK_FACE_SEGMENTATION", options);
        // The face verdicts as the tool makes them: the classifier reads the loop's own crop.
        engines_.verifier = factory.CreateFaceClassification("TK_FACE_CLASSIFICATION", tarvik_host::DeviceOptions(1));
        ovra::FaceEngineMgr::GetInstance().SetModelDirs(saved[0], saved[1]);
        return engines_.tracking != nullptr && engines_.landmark != nullptr && engines_.angle != nullptr &&
               engines_.direction != nullptr && engines_.attribute != nullptr && engines_.segmentation != nullptr &&
               engines_.verifier != nullptr && loop_.Init(engines_, tarvik_host::HostLoopSettings()) == 0;
    }

    // A fresh start at the clip's first frame.
    void Start() { loop_.Reset(); }

    // Frame i of the clip; what was run goes to plan, each stage's time to stageMs.
    void Step(const Clip& clip, size_t i, FramePlan& plan) {
        loop_.Process(static_cast<int>(i), clip.frames[i], result_);
        plan.detection = result_.detection;
        plan.detected = result_.detected;
        plan.judged = result_.detected;
        plan.judged.insert(plan.judged.end(), result_.notFaces.begin(), result_.notFaces.end());
        plan.faces.clear();
        for (const tarvik_host::HostFace& face : result_.faces) {
            plan.faces.push_back(face.box);
        }
        for (int s = 0; s < tarvik_host::kStageCount; ++s) {
            stageMs_[static_cast<size_t>(s)] += result_.stageMs[static_cast<size_t>(s)];
        }
    }

    // The clip from its first frame, untimed; the plan of what was run.
    void Run(const Clip& clip, std::vector<FramePlan>& plan) {
        Start();
        plan.assign(clip.frames.size(), FramePlan());
        for (size_t i = 0; i < clip.frames.size(); ++i) {
            Step(clip, i, plan[i]);
        }
    }

    // Summed ms of each stage of the loop since the last call; cleared.
    std::array<double, tarvik_host::kStageCount> TakeStageMs() {
        const std::array<double, tarvik_host::kStageCount> taken = stageMs_;
        stageMs_.fill(0.0);
        return taken;
    }

private:
    tarvik_host::HostEngines engines_;
    tarvik_host::HostLoop loop_;
    tarvik_host::HostFrameResult result_;
    std::array<double, tarvik_host::kStageCount> stageMs_{};
};

// Crops the square around a box (its longer side times grow, about its centre, kept inside the
// frame) and resizes it into a side x side float image in [0, 1] at dst.
void CropInto(const cv::Mat& frame, const ovra::TKFaceBBox& box, float grow, int side, float* dst) {
    const float cx = 0.5f * (box.left + box.right), cy = 0.5f * (box.top + box.bottom);
    const float half = 0.5f * grow * std::max(box.right - box.left, box.bottom - box.top);
    cv::Rect r(static_cast<int>(cx - half), static_cast<int>(cy - half), static_cast<int>(2 * half),
               static_cast<int>(2 * half));
    r &= cv::Rect(0, 0, frame.cols, frame.rows);
    if (r.width < 1 || r.height < 1) {
        r = cv::Rect(0, 0, 1, 1);
    }
    cv::Mat resized;
    const int interpolation = r.width < side || r.height < side ? cv::INTER_LINEAR : cv::INTER_NEAREST;
    cv::resize(frame(r), resized, cv::Size(side, side), 0, 0, interpolation);
    resized.convertTo(cv::Mat(side, side, CV_32FC3, dst), CV_32F, 1.0 / 255.0);
}

// Adds the ms of its scope to a stage's sum.
class StageClock {
public:
    explicit StageClock(double& sum) : sum_(sum), start_(Clock::now()) {}
    ~StageClock() { sum_ += std::chrono::duration<double, std::milli>(Clock::now() - start_).count(); }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    double& sum_;
    Clock::time_point start_;
};

enum PeerStage : size_t { kPeerDetect = 0, kPeerVerify, kPeerLandmark, kPeerAttribute, kPeerSegmentation, kPeerStages };

// The peer: OpenCV DNN on the same network files, one network per batch size it meets (a network
// whose input shape changes from run to run allocates its layers anew).
class Peer {
public:
    bool Init() {
        detector_ = Read("blazeface_letterbox.onnx");
        for (int k = 1; k <= 5; ++k) {
            landmark_[static_cast<size_t>(k - 1)] = Read("face_landmark.onnx");
        }
        attribute_ = Read("face_attribute.onnx");
        segmentation_ = Read("face_segmentation.onnx");
        classifier_ = Read("face_classification.onnx");
        letterbox_ = cv::Mat(kSide, kSide, CV_32FC3, cv::Scalar::all(0));
        return !detector_.empty() && !segmentation_.empty() && !landmark_[0].empty() && !attribute_.empty() &&
               !classifier_.empty();
    }

    // The detector on a frame: letterboxed into the square (aspect kept, padded at the right and
    // bottom with mid grey), channels as (p - 128) / 128, the six score and distance tensors decoded
    // and pruned; boxes in frame pixels.
    std::vector<cv::Rect2f> Detect(const cv::Mat& frame) {
        const float r = static_cast<float>(frame.rows) / static_cast<float>(frame.cols);
        const int w = r > 1.0f ? static_cast<int>(std::floor(kSide / r)) : kSide;
        const int h = r > 1.0f ? kSide : static_cast<int>(std::floor(r * kSide));
        cv::Mat small;
        cv::resize(frame, small, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
        small.convertTo(letterbox_(cv::Rect(0, 0, w, h)), CV_32F, 1.0 / 128.0, -1.0);
        const int shape[4] = {1, kSide, kSide, 3};
        detector_.setInput(cv::Mat(4, shape, CV_32F, letterbox_.data));
        std::vector<cv::Mat> outs;
        detector_.forward(outs, std::vector<std::string>(std::begin(kDetectorOutputs), std::end(kDetectorOutputs)));
        std::vector<cv::Rect2d> boxes;
        std::vector<float> scores;
        const float logit = std::log(kDetectScore / (1.0f - kDetectScore));
        const float scaleX = static_cast<float>(frame.cols) / static_cast<float>(w);
        const float scaleY = static_cast<float>(frame.rows) / static_cast<float>(h);
        for (size_t s = 0; s + 1 < outs.size(); s += 2) {
            const int gh = outs[s].size[2], gw = outs[s].size[3], area = gh * gw;
            const float sx = static_cast<float>(kSide) / static_cast<float>(gw);
            const float sy = static_cast<float>(kSide) / static_cast<float>(gh);
            const float* score = outs[s].ptr<float>();
            const float* dist = outs[s + 1].ptr<float>();
            for (int u = 0; u < area; ++u) {
                for (int a = 0; a < 2; ++a) {
                    const float v = score[a * area + u];
                    if (!(v >= logit)) {
                        continue;
                    }
                    const float* d = dist + 4 * a * area + u;
                    const float x = sx * static_cast<float>(u % gw), y = sy * static_cast<float>(u / gw);
                    const float left = scaleX * (x - sx * d[0]), top = scaleY * (y - sy * d[area]);
                    const float right = scaleX * (x + sx * d[2 * area]), bottom = scaleY * (y + sy * d[3 * area]);
                    // Kept inside the frame, as the detector keeps its boxes.
                    const float l = std::clamp(left, 0.0f, static_cast<float>(frame.cols));
                    const float t = std::clamp(top, 0.0f, static_cast<float>(frame.rows));
                    const float rr = std::clamp(right, 0.0f, static_cast<float>(frame.cols));
                    const float b = std::clamp(bottom, 0.0f, static_cast<float>(frame.rows));
                    boxes.emplace_back(l, t, rr - l, b - t);
                    // The detector's confidence: 1.66 times the probability, at most 0.99; among
                    // equal scores NMS keeps the first candidate, in this order.
                    scores.push_back(std::fmin(1.66f / (1.0f + std::exp(-v)), 0.99f));
                }
            }
        }
        std::vector<int> kept;
        cv::dnn::NMSBoxes(boxes, scores, 0.0f, kDetectNms, kept);
        std::vector<cv::Rect2f> found;
        for (const int k : kept) {
            found.emplace_back(boxes[static_cast<size_t>(k)]);
        }
        return found;
    }

    // The per-face networks on a frame's faces: landmarks in batches of up to five, attributes and
    // masks face by face (their networks take one face).
    void Faces(const cv::Mat& frame, const std::vector<ovra::TKFaceBBox>& faces) {
        if (faces.empty()) {
            return;
        }
        {
            StageClock clock(stageMs_[kPeerLandmark]);
            for (size_t first = 0; first < faces.size(); first += 5) {
                const size_t k = std::min<size_t>(5, faces.size() - first);
                RunBatch(landmark_[k - 1], frame, faces, first, k, 1.5f, 128);
            }
        }
        {
            StageClock clock(stageMs_[kPeerAttribute]);
            for (size_t i = 0; i < faces.size(); ++i) {
                RunBatch(attribute_, frame, faces, i, 1, 1.3f, 128);
            }
        }
        StageClock clock(stageMs_[kPeerSegmentation]);
        for (size_t i = 0; i < faces.size(); ++i) {
            RunBatch(segmentation_, frame, faces, i, 1, 1.4f, 256);
        }
    }

    // The face classifier on a detected box: the square 1.4 times the box about its centre,
    // sampled bilinearly at pixel centres into 224 x 224 (black outside the frame), less the
    // channel means 104, 117, 123; its face confidence.
    float Verify(const cv::Mat& frame, const ovra::TKFaceBBox& box) {
        const float side = 1.4f * std::max(box.right - box.left, box.bottom - box.top);
        const double step = side / 224.0;
        const double x0 = (box.left + box.right - side) / 2.0, y0 = (box.top + box.bottom - side) / 2.0;
        const cv::Matx23d toFrame(step, 0, x0 + 0.5 * step - 0.5, 0, step, y0 + 0.5 * step - 0.5);
        cv::warpAffine(frame, verifyCrop_, toFrame, cv::Size(224, 224), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
        const int shape[4] = {1, 224, 224, 3};
        verifyBlob_.create(4, shape, CV_32F);
        cv::Mat pixels(224, 224, CV_32FC3, verifyBlob_.ptr<float>());
        verifyCrop_.convertTo(pixels, CV_32F);
        pixels -= cv::Scalar(104, 117, 123);
        classifier_.setInput(verifyBlob_);
        classifier_.forward(outs_, classifier_.getUnconnectedOutLayersNames());
        return outs_.empty() || outs_[0].total() < 2 ? 0.0f : outs_[0].ptr<float>()[1];
    }

    // Frame i of the plan: the detector and the verdicts on its boxes where ours ran them, the
    // per-face networks on ours' faces.
    void Step(const Clip& clip, size_t i, const FramePlan& plan) {
        if (plan.detection) {
            {
                StageClock clock(stageMs_[kPeerDetect]);
                benchmark::DoNotOptimize(Detect(clip.bgr[i]).data());
            }
            StageClock clock(stageMs_[kPeerVerify]);
            for (const ovra::TKFaceBBox& box : plan.judged) {
                benchmark::DoNotOptimize(Verify(clip.bgr[i], box));
            }
        }
        Faces(clip.bgr[i], plan.faces);
    }

    // Every frame of the plan, untimed.
    void Run(const Clip& clip, const std::vector<FramePlan>& plan) {
        for (size_t i = 0; i < plan.size(); ++i) {
            Step(clip, i, plan[i]);
        }
    }

    // Summed ms of each of the peer's stages since the last call; cleared.
    std::array<double, kPeerStages> TakeStageMs() {
        const std::array<double, kPeerStages> taken = stageMs_;
        stageMs_.fill(0.0);
        return taken;
    }

private:
    static cv::dnn::Net Read(const std::string& file) {
        if (!IsFile(ModelsDir() + file)) {
            return cv::dnn::Net();
        }
        cv::dnn::Net net = cv::dnn::readNetFromONNX(ModelsDir() + file);
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        return net;
    }

    void RunBatch(cv::dnn::Net& net, const cv::Mat& frame, const std::vector<ovra::TKFaceBBox>& faces, size_t first,
                  size_t k, float grow, int side) {
        const int shape[4] = {static_cast<int>(k), side, side, 3};
        cv::Mat blob(4, shape, CV_32F);
        const size_t one = static_cast<size_t>(side) * side * 3;
        for (size_t j = 0; j < k; ++j) {
            CropInto(frame, faces[first + j], grow, side, blob.ptr<float>() + j * one);
        }
        net.setInput(blob);
        net.forward(outs_, net.getUnconnectedOutLayersNames());
        benchmark::DoNotOptimize(outs_.data());
    }

    cv::dnn::Net detector_;
    std::array<cv::dnn::Net, 5> landmark_;
    cv::dnn::Net attribute_;
    cv::dnn::Net segmentation_;
    cv::dnn::Net classifier_;
    cv::Mat letterbox_;
    cv::Mat verifyCrop_;
    cv::Mat verifyBlob_;
    std::vector<cv::Mat> outs_;
    std::array<double, kPeerStages> stageMs_{};
};

// Every box ours detected has a peer box over it (IoU at least 0.9); the count of boxes compared.
bool PeerHoldsOurBoxes(Peer& peer, const Clip& clip, const std::vector<FramePlan>& plan, std::string& why) {
    int compared = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (!plan[i].detection) {
            continue;
        }
        const std::vector<cv::Rect2f> found = peer.Detect(clip.bgr[i]);
        for (const ovra::TKFaceBBox& box : plan[i].detected) {
            float best = 0.0f;
            for (const cv::Rect2f& r : found) {
                ovra::TKFaceBBox b;
                b.left = r.x;
                b.top = r.y;
                b.right = r.x + r.width;
                b.bottom = r.y + r.height;
                best = std::max(best, ovra::FaceNNCommonUtils::GetBboxIOU(box, b));
            }
            if (best < 0.9f) {
                why = "frame " + std::to_string(i) + ": the peer's best box over ours [" + std::to_string(box.left) +
                      " " + std::to_string(box.top) + " " + std::to_string(box.right) + " " +
                      std::to_string(box.bottom) + "] has IoU " + std::to_string(best) + " (" +
                      std::to_string(found.size()) + " peer boxes)";
                return false;
            }
            ++compared;
        }
    }
    if (compared == 0) {
        why = "ours detected no face to compare";
        return false;
    }
    return true;
}

// The peer's verdict on every box ours judged is ours: a face confidence at or above the loop's
// threshold exactly where ours kept the box.
bool PeerJudgesAlike(Peer& peer, const Clip& clip, const std::vector<FramePlan>& plan, std::string& why) {
    const float threshold = tarvik_host::HostLoopSettings().verifyThreshold;
    for (size_t i = 0; i < plan.size(); ++i) {
        for (size_t k = 0; k < plan[i].judged.size(); ++k) {
            const bool oursKept = k < plan[i].detected.size();
            const float conf = peer.Verify(clip.bgr[i], plan[i].judged[k]);
            if ((conf >= threshold) != oursKept) {
                why = "frame " + std::to_string(i) + ": the peer's face confidence " + std::to_string(conf) +
                      (oursKept ? " turns away a box ours kept" : " keeps a box ours turned away");
                return false;
            }
        }
    }
    return true;
}

void BM_DemoLoop(benchmark::State& state) {
    cv::setNumThreads(1);
    ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
    ovra::RegisterOnnxBackend();
    for (const char* f : {"blazeface_letterbox.omc", "face_landmark.omc", "face_attribute.omc", "face_segmentation.omc",
                          "face_classification.omc"}) {
        if (!IsFile(ModelsDir() + f)) {
            state.SkipWithError((std::string("no ") + f + " in the models folder (make models)").c_str());
            return;
        }
    }
    static Clip clip;
    if (clip.frames.empty() && !LoadClip(clip)) {
        state.SkipWithError("the demo video (opencv-doc) is missing or short");
        return;
    }
    Ours ours;
    Peer peer;
    if (!ours.Init() || !peer.Init()) {
        state.SkipWithError("an engine or network did not load");
        return;
    }
    // The untimed first turn of each side: the plan, and the check of the peer's work.
    std::vector<FramePlan> plan, again;
    ours.Run(clip, plan);
    std::string why;
    if (!PeerHoldsOurBoxes(peer, clip, plan, why)) {
        state.SkipWithError(("the peer's detector disagrees: " + why).c_str());
        return;
    }
    if (!PeerJudgesAlike(peer, clip, plan, why)) {
        state.SkipWithError(("the peer's face verdicts disagree: " + why).c_str());
        return;
    }
    peer.Run(clip, plan);
    ours.TakeStageMs();
    peer.TakeStageMs();
    // By turns frame by frame, each side first on every other frame (and the other way round on
    // the next pass), so that a change of the host's load within a pass falls on both alike.
    double oursMs = 0, peerMs = 0;
    bool same = true;
    size_t pass = 0;
    for (auto _ : state) {
        ours.Start();
        again.assign(plan.size(), FramePlan());
        double passMs[2] = {0, 0};  // ours, peer
        for (size_t i = 0; i < plan.size(); ++i) {
            for (int side = 0; side < 2; ++side) {
                const bool runOurs = (side == 0) == ((i + pass) % 2 == 0);
                const auto t0 = Clock::now();
                if (runOurs) {
                    ours.Step(clip, i, again[i]);
                } else {
                    peer.Step(clip, i, plan[i]);
                }
                passMs[runOurs ? 0 : 1] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            }
        }
        ++pass;
        oursMs += passMs[0];
        peerMs += passMs[1];
        state.SetIterationTime((passMs[0] + passMs[1]) * 1e-3);
        same = same && SamePlan(plan, again);
    }
    if (!same) {
        state.SkipWithError("ours ran another schedule on a later pass");
        return;
    }
    size_t faces = 0, detections = 0;
    for (const FramePlan& p : plan) {
        faces += p.faces.size();
        detections += p.detection ? 1 : 0;
    }
    const double frames = static_cast<double>(state.iterations()) * static_cast<double>(plan.size());
    state.counters["ours_ms_per_frame"] = oursMs / frames;
    state.counters["peer_ms_per_frame"] = peerMs / frames;
    state.counters["ours_per_peer"] = oursMs / peerMs;
    state.counters["faces_per_frame"] = static_cast<double>(faces) / static_cast<double>(plan.size());
    state.counters["detection_frames"] = static_cast<double>(detections);
    // Where each side's time goes, ms per frame: ours by the loop's stages (the rest is the loop's
    // own bookkeeping), the peer by its networks with their crops.
    const std::array<double, tarvik_host::kStageCount> oursStages = ours.TakeStageMs();
    double staged = 0;
    for (int s = 0; s < tarvik_host::kStageCount; ++s) {
        const double ms = oursStages[static_cast<size_t>(s)];
        staged += ms;
        if (ms > 0) {
            state.counters[std::string("ours ") + tarvik_host::HostStageName(s)] = ms / frames;
        }
    }
    state.counters["ours other"] = (oursMs - staged) / frames;
    const std::array<double, kPeerStages> peerStages = peer.TakeStageMs();
    const char* const peerNames[kPeerStages] = {"peer detection", "peer face verdicts", "peer landmarks",
                                                "peer attributes", "peer segmentation"};
    for (size_t s = 0; s < kPeerStages; ++s) {
        state.counters[peerNames[s]] = peerStages[s] / frames;
    }
}

BENCHMARK(BM_DemoLoop)->Name("demo_loop")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
