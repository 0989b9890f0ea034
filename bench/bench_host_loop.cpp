// The whole host loop per frame on a 1920 x 1080 frame with three faces, as a camera service runs
// it: detection every 5th frame (pre-processing, the detector's decoding and pruning), tracking in
// between, matching, box smoothing, landmarks, face angle, direction, attributes, masks, their
// smoothing and the history update. The networks are left out: every model is a programmable one
// that answers at once (the detection table of the three faces, fixed per-face outputs), so the
// time is the library's own. Device 1 reads
// packed BGR through the CPU pre-processing, device 0 NV12 through the NPU parameter block. The
// counters give each stage's share in microseconds per frame.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "platform/log/ai_log.h"
#include "tools/host/host_frames.h"
#include "tools/host/host_loop.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 20;  // a short clip, played in a loop
const char* const kModel = "TK_FACE_DETECTION_BENCH";

struct Face {
    float x, y, side;  // upper left corner and side in pixels on frame 0; moves 3 px right per frame
};
const Face kFaces[3] = {{300, 300, 260}, {900, 250, 200}, {1450, 500, 160}};

struct Clip {
    std::vector<cv::Mat> bgr;
    std::vector<std::vector<uint8_t>> nv12;
    int current = 0;
};

Clip& TheClip() {
    static Clip clip;
    if (clip.bgr.empty()) {
        std::mt19937 rng(11);
        cv::Mat textures[3];
        for (int k = 0; k < 3; ++k) {
            textures[k] = cv::Mat(static_cast<int>(kFaces[k].side), static_cast<int>(kFaces[k].side), CV_8UC3);
            cv::randu(textures[k], cv::Scalar(40, 40, 40), cv::Scalar(230, 230, 230));
            cv::GaussianBlur(textures[k], textures[k], cv::Size(9, 9), 3);
        }
        for (int f = 0; f < kFrames; ++f) {
            cv::Mat frame(kHeight, kWidth, CV_8UC3, cv::Scalar(90, 100, 110));
            for (int k = 0; k < 3; ++k) {
                textures[k].copyTo(frame(cv::Rect(static_cast<int>(kFaces[k].x) + 3 * f, static_cast<int>(kFaces[k].y),
                                                  textures[k].cols, textures[k].rows)));
            }
            clip.bgr.push_back(frame);
            clip.nv12.emplace_back();
            tarvik_host::BgrToNv12(frame, clip.nv12.back());
        }
    }
    return clip;
}

// The detection table of the current frame: confidence at 2, corners as fractions at 3 to 6.
int32_t DetectionTable(const ovra::ProgrammableModelCall& call) {
    float* table = static_cast<float*>(ovra::ViewTensor(call.outputs[0]).data);
    std::memset(table, 0, 20 * 7 * sizeof(float));
    const int f = TheClip().current;
    for (int k = 0; k < 3; ++k) {
        float* r = table + 7 * k;
        r[2] = 0.95f;
        r[3] = (kFaces[k].x + 3.0f * static_cast<float>(f)) / kWidth;
        r[4] = kFaces[k].y / kHeight;
        r[5] = (kFaces[k].x + 3.0f * static_cast<float>(f) + kFaces[k].side) / kWidth;
        r[6] = (kFaces[k].y + kFaces[k].side) / kHeight;
    }
    return 0;
}

// Per-face model outputs: 71 landmark points on an oval of the crop, pose and occlusion 0; every
// attribute score 0.3; masks that are face everywhere.
int32_t PerFaceOutputs(const ovra::ProgrammableModelCall& call, int kind) {
    for (size_t k = 0; k < call.outputs.size(); ++k) {
        const ovra::AITensorView v = ovra::ViewTensor(call.outputs[k]);
        float* f = static_cast<float*>(v.data);
        const size_t n = v.size / sizeof(float);
        for (size_t i = 0; i < n; ++i) {
            if (kind == 0) {
                const size_t p = (i / 2) % 71;
                const double a = 6.283185307 * static_cast<double>(p) / 71.0;
                f[i] =
                    k != 0 ? 0.0f : static_cast<float>(i % 2 == 0 ? 0.5 + 0.3 * std::cos(a) : 0.5 + 0.35 * std::sin(a));
            } else {
                f[i] = kind == 1 ? 0.3f : 1.0f;
            }
        }
    }
    return 0;
}

// A folder with the per-face model files under their registered names (their content is never read:
// the programmable backend answers by model name).
class ModelFolder {
public:
    ModelFolder() {
        char pattern[] = "/tmp/tarvik_bench_models_XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
            for (const char* f : kFiles) {
                std::ofstream(dir_ + "/" + f) << "model";
            }
        }
    }
    ~ModelFolder() {
        for (const char* f : kFiles) {
            std::remove((dir_ + "/" + f).c_str());
        }
        rmdir(dir_.c_str());
    }
    const std::string& Dir() const { return dir_; }

private:
    static constexpr const char* kFiles[] = {"face_landmark.omc", "face_attribute.omc", "face_segmentation.omc"};
    std::string dir_;
};

void BM_HostLoop1080p(benchmark::State& state) {
    const int device = static_cast<int>(state.range(0));
    ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("HostFaceDetection", nullptr, {kModel, "bench.omc"},
                                                           {{{1, 3, 256, 256}}}, {{{1, 1, 20, 7}}});
    ovra::ProgrammableModel model;
    model.onRun = DetectionTable;
    ovra::BindProgrammableModel(kModel, model);
    const ovra::Options options = tarvik_host::DeviceOptions(device);
    auto detector = std::make_shared<ovra::TKFaceDetection640>();
    ModelFolder folder;
    const std::vector<std::string> savedDirs = ovra::FaceEngineMgr::GetInstance().GetModelDirs();
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(folder.Dir(), folder.Dir());
    const char* const perFace[] = {"TK_FACE_LANDMARK", "TK_FACE_ATTRIBUTE", "TK_FACE_SEGMENTATION"};
    for (int kind = 0; kind < 3; ++kind) {
        ovra::ProgrammableModel m;
        m.onRun = [kind](const ovra::ProgrammableModelCall& call) { return PerFaceOutputs(call, kind); };
        ovra::BindProgrammableModel(perFace[kind], m);
    }
    // Device 0 turns the crops in the NPU stage, device 1 through the CPU-rotation decorators.
    ovra::Options faceOptions = options;
    faceOptions.aippRotate = device == 0;
    ovra::TarvikFactory factory;
    tarvik_host::HostEngines engines;
    engines.detector = detector;
    engines.tracking = factory.CreateFaceTracking();
    engines.landmark = factory.CreateFaceLandmark("TK_FACE_LANDMARK", faceOptions);
    engines.angle = factory.CreateFaceAngle();
    engines.direction = factory.CreateFaceDirection("TK_FACE_DIRECTION", faceOptions);
    engines.attribute = factory.CreateFaceAttribute("TK_FACE_ATTRIBUTE", faceOptions);
    engines.segmentation = factory.CreateFaceSegmentation("TK_FACE_SEGMENTATION", faceOptions);
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(savedDirs[0], savedDirs[1]);
    tarvik_host::HostLoopSettings settings;
    settings.facesOnUprightFrame = device == 1;
    tarvik_host::HostLoop loop;
    if (detector->Init("bench.omc", kModel, options) != 0 || engines.tracking == nullptr ||
        loop.Init(engines, settings) != 0) {
        state.SkipWithError("the host loop did not start");
        return;
    }
    Clip& clip = TheClip();
    std::vector<tarvik_host::HostFrame> frames(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        ovra::AIImageInfo& yuv = frames[static_cast<size_t>(f)].yuv;
        yuv.width = kWidth;
        yuv.height = kHeight;
        yuv.stride = kWidth;
        yuv.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
        yuv.imageTensor = tarvik_host::WrapBuffer(clip.nv12[static_cast<size_t>(f)].data(), clip.nv12[0].size());
        frames[static_cast<size_t>(f)].image = yuv;
        if (device == 1) {
            frames[static_cast<size_t>(f)].image.format = ovra::TK_IMAGE_BGR888;
            frames[static_cast<size_t>(f)].image.imageTensor =
                tarvik_host::WrapBuffer(clip.bgr[static_cast<size_t>(f)].data, clip.bgr[0].total() * 3);
        }
    }
    std::array<double, tarvik_host::kStageCount> stageMs{};
    int index = 0;
    size_t faces = 0;
    tarvik_host::HostFrameResult result;
    for (auto _ : state) {
        clip.current = index % kFrames;
        loop.Process(index, frames[static_cast<size_t>(clip.current)], result);
        for (size_t s = 0; s < stageMs.size(); ++s) {
            stageMs[s] += result.stageMs[s];
        }
        faces += result.faces.size();
        ++index;
    }
    for (int s = 0; s < tarvik_host::kStageCount; ++s) {
        if (stageMs[static_cast<size_t>(s)] > 0) {
            state.counters[std::string(tarvik_host::HostStageName(s)) + " us"] =
                1000.0 * stageMs[static_cast<size_t>(s)] / std::max(index, 1);
        }
    }
    state.counters["faces"] = static_cast<double>(faces) / std::max(index, 1);
    // The stages this build has engines for (a stage without its engine is left out).
    state.SetLabel(std::string(engines.landmark ? "landmarks " : "") + (engines.direction ? "direction " : "") +
                   (engines.attribute ? "attributes " : "") + (engines.segmentation ? "segmentation" : ""));
    ovra::ClearProgrammableModels();
}

BENCHMARK(BM_HostLoop1080p)->Name("host_loop_1080p")->ArgName("device")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
