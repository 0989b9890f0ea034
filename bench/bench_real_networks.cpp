// The real networks behind the engines, one run each on one core: through the model service
// ("<network>/ours": the container's input binding, the network, the outputs bound to the
// registered tensors) beside OpenCV's DNN module running the same ONNX file directly
// ("<network>/peer"). The counter per_face_ms divides a run by the faces it holds (5 for the
// batched landmark and attribute models). Networks whose containers are absent (no `make models`)
// are left out. The per-face stages with the real networks follow as absolute figures
// ("face_stage_<stage>"): each registered engine from the factory on the face of messi5.jpg (one
// face, device 1), pre-processing, network and decoding together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/face_landmark/face_landmark.h"
#include "engine/tarvik/face_segmentation/face_segmentation.h"
#include "engine/tarvik/model_service/model_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/log/ai_log.h"
#include "platform/onnx_backend/onnx_backend.h"

namespace {

struct Network {
    const char* label;
    const char* name;
    const char* file;  // without ".omc"
    std::vector<ovra::Dims> input;
    std::vector<ovra::Dims> outputs;
    bool nhwc;  // the network's own input layout
};

const Network kNetworks[] = {
    {"blazeface_letterbox",
     "BENCH_BLAZEFACE_LETTERBOX",
     "blazeface_letterbox",
     {{1, 3, 256, 256}},
     {{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}},
     true},
    {"face_landmark_base",
     "TK_FACE_LANDMARK_BASE",
     "face_landmark_base",
     {{1, 3, 128, 128}},
     {{1, 142, 1, 1}, {1, 3, 1, 1}, {1, 4, 1, 1}},
     true},
    {"face_landmark",
     "TK_FACE_LANDMARK",
     "face_landmark",
     {{5, 3, 128, 128}},
     {{5, 142, 1, 1}, {5, 3, 1, 1}, {5, 4, 1, 1}},
     true},
    {"face_attribute",
     "TK_FACE_ATTRIBUTE",
     "face_attribute",
     {{5, 3, 128, 128}},
     {{5, 5, 1, 1}, {5, 2, 1, 1}, {5, 3, 1, 1}, {5, 4, 1, 1}, {5, 2, 1, 1}},
     true},
    {"face_classification", "TK_FACE_CLASSIFICATION", "face_classification", {{1, 3, 224, 224}}, {{1, 2, 1, 1}}, true},
    {"face_segmentation", "TK_FACE_SEGMENTATION", "face_segmentation", {{1, 3, 256, 256}}, {{1, 1, 16, 16}}, true},
};

std::string ModelsDir() {
    const char* dir = std::getenv("TARVIK_MODELS_DIR");
    return std::string(dir != nullptr ? dir : "models") + "/";
}

void Ours(benchmark::State& state, const Network* net) {
    cv::setNumThreads(1);
    ovra::Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    auto service = ovra::ModelServiceFactory::CreateModelService(ModelsDir() + net->file + ".omc", net->name, options);
    if (service == nullptr) {
        state.SkipWithError("the container did not load");
        return;
    }
    const ovra::Dims& d = net->input[0];
    std::shared_ptr<ovra::IAITensor> input;
    ovra::FaceAICommonUtils::CreateTensor({d.n, d.c, d.h, d.w, 0, 0, ""}, input, 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    cv::Mat(1, static_cast<int>(d.n * d.c * d.h * d.w), CV_32F, data).setTo(0.25);
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    std::vector<float*> outputs;
    for (auto _ : state) {
        if (service->Process(inputs, outputs) != 0) {
            state.SkipWithError("the run failed");
            return;
        }
        benchmark::DoNotOptimize(outputs.data());
    }
    state.counters["per_face_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * d.n * 1e-3,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Peer(benchmark::State& state, const Network* net) {
    cv::setNumThreads(1);
    cv::dnn::Net dnn = cv::dnn::readNetFromONNX(ModelsDir() + net->file + ".onnx");
    const ovra::Dims& d = net->input[0];
    const int nhwc[4] = {static_cast<int>(d.n), static_cast<int>(d.h), static_cast<int>(d.w), static_cast<int>(d.c)};
    const int nchw[4] = {static_cast<int>(d.n), static_cast<int>(d.c), static_cast<int>(d.h), static_cast<int>(d.w)};
    cv::Mat blob(4, net->nhwc ? nhwc : nchw, CV_32F, cv::Scalar(0.25));
    std::vector<cv::Mat> outs;
    const std::vector<std::string> names = dnn.getUnconnectedOutLayersNames();
    for (auto _ : state) {
        dnn.setInput(blob);
        dnn.forward(outs, names);
        benchmark::DoNotOptimize(outs.data());
    }
    state.counters["per_face_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * d.n * 1e-3,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The face of messi5.jpg as the host hands it over: the frame (BGR) and the detector's box.
struct StageFrame {
    cv::Mat bgr;
    ovra::AIImageInfo image;
    ovra::TKFaceBBox box{0.99f, 223.5f, 99.1f, 257.8f, 133.6f, 0};
    ovra::AIImageInfo crop;  // the verifier's 224 x 224 crop of the box, 1.4 times its side
    cv::Mat cropBgr;
    bool Load() {
        bgr = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
        if (bgr.empty()) {
            return false;
        }
        image = Wrap(bgr);
        const float side = 1.4f * std::max(box.right - box.left, box.bottom - box.top);
        const float x0 = (box.left + box.right - side) / 2, y0 = (box.top + box.bottom - side) / 2;
        const cv::Mat warp =
            (cv::Mat_<double>(2, 3) << 224.0 / side, 0, -x0 * 224.0 / side, 0, 224.0 / side, -y0 * 224.0 / side);
        cv::warpAffine(bgr, cropBgr, warp, cv::Size(224, 224), cv::INTER_LINEAR);
        crop = Wrap(cropBgr);
        return true;
    }
    static ovra::AIImageInfo Wrap(cv::Mat& m) {
        ovra::AIImageInfo info;
        info.width = static_cast<float>(m.cols);
        info.height = static_cast<float>(m.rows);
        info.stride = info.width;
        info.format = ovra::TK_IMAGE_BGR888;
        auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
            ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
        t->SetBuffer(m.data, static_cast<int32_t>(m.total() * 3), false);
        info.imageTensor = t;
        return info;
    }
};

StageFrame& Frame() {
    static StageFrame frame;
    return frame;
}

ovra::Options CpuOptions() {
    ovra::Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    options.imgFormat = ovra::TK_IMAGE_BGR888;
    options.aippRotate = 1;  // the frame is upright: no decorator
    return options;
}

void StageLandmark(benchmark::State& state) {
    cv::setNumThreads(1);
    auto engine = ovra::TarvikFactory().CreateFaceLandmark("TK_FACE_LANDMARK", CpuOptions());
    if (engine == nullptr) {
        state.SkipWithError("no landmark engine");
        return;
    }
    for (auto _ : state) {
        ovra::FaceDetailResults results;
        engine->Process(Frame().image, {Frame().box}, results);
        benchmark::DoNotOptimize(results.facePoints.data());
    }
}

void StageAttribute(benchmark::State& state) {
    cv::setNumThreads(1);
    auto engine = ovra::TarvikFactory().CreateFaceAttribute("TK_FACE_ATTRIBUTE", CpuOptions());
    if (engine == nullptr) {
        state.SkipWithError("no attribute engine");
        return;
    }
    for (auto _ : state) {
        std::vector<ovra::TKFaceAttr> attrs;
        engine->Process(Frame().image, {Frame().box}, {ovra::TKDegree{}}, attrs);
        benchmark::DoNotOptimize(attrs.data());
    }
}

void StageSegmentation(benchmark::State& state) {
    cv::setNumThreads(1);
    auto engine = ovra::TarvikFactory().CreateFaceSegmentation("TK_FACE_SEGMENTATION", CpuOptions());
    if (engine == nullptr) {
        state.SkipWithError("no segmentation engine");
        return;
    }
    for (auto _ : state) {
        std::vector<ovra::TKFaceMask> masks;
        engine->Process(Frame().image, {Frame().box}, masks);
        benchmark::DoNotOptimize(masks.data());
    }
}

void StageVerdict(benchmark::State& state) {
    cv::setNumThreads(1);
    auto engine = ovra::TarvikFactory().CreateFaceClassification("TK_FACE_CLASSIFICATION", CpuOptions());
    if (engine == nullptr) {
        state.SkipWithError("no face/non-face engine");
        return;
    }
    for (auto _ : state) {
        float conf = 0.0f;
        engine->Process(Frame().crop, conf);
        benchmark::DoNotOptimize(conf);
    }
}

int Register() {
    ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
    ovra::RegisterOnnxBackend();
    for (const Network& n : kNetworks) {
        if (!std::ifstream(ModelsDir() + n.file + ".omc").good()) {
            continue;
        }
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            std::string("Bench") + n.label, nullptr, {n.name, std::string(n.file) + ".omc"}, {n.input}, {n.outputs});
        benchmark::RegisterBenchmark((std::string("network_") + n.label + "/ours").c_str(), Ours, &n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("network_") + n.label + "/peer").c_str(), Peer, &n)
            ->Unit(benchmark::kMillisecond);
    }
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(ModelsDir(), ModelsDir());
    if (Frame().Load()) {
        const struct {
            const char* name;
            const char* file;
            void (*run)(benchmark::State&);
        } stages[] = {{"face_stage_landmarks", "face_landmark.omc", StageLandmark},
                      {"face_stage_attributes", "face_attribute.omc", StageAttribute},
                      {"face_stage_segmentation", "face_segmentation.omc", StageSegmentation},
                      {"face_stage_verdict", "face_classification.omc", StageVerdict}};
        for (const auto& s : stages) {
            if (std::ifstream(ModelsDir() + s.file).good()) {
                benchmark::RegisterBenchmark(s.name, s.run)->Unit(benchmark::kMillisecond);
            }
        }
    }
    return 0;
}

const int g_registered = Register();

}  // namespace
BENCHMARK_MAIN();
