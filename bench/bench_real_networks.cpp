// The real networks behind the engines, one run each on one core: through the model service
// (ours: the container's input binding, the network, the outputs bound to the registered tensors)
// beside OpenCV's DNN module running the same ONNX file directly (peer), by turns in one benchmark
// "network_<label>/pair" (bench_pair.h) after both sides' values are checked equal; a network its
// container runs once per face ("per_place") the peer runs once per face too. Networks whose
// containers are absent (no `make models`) are left out. The per-face stages with the real networks follow as absolute
// figures
// ("face_stage_<stage>"): each registered engine from the factory on the face of messi5.jpg (one
// face, device 1), pre-processing, network and decoding together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "bench/bench_pair.h"
#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/face_landmark/face_landmark.h"
#include "engine/tarvik/face_segmentation/face_segmentation.h"
#include "engine/tarvik/model_service/model_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/log/ai_log.h"
#include "platform/model_container/model_container_internal.h"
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

// One network through the model service (ours) and through OpenCV's DNN module (peer), on the same
// input of 0.25 everywhere.
struct NetworkPair {
    std::shared_ptr<ovra::ModelService> service;
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
    std::vector<float*> outputs;
    cv::dnn::Net dnn;
    cv::Mat blob;
    std::vector<std::string> names;
    std::vector<cv::Mat> outs;
    int peerRuns = 1;  // the places a per-place network runs once each
    bool ranOurs = false;
};

// Every finite value of ours (absent outputs left out) against every value of the peer, both sorted:
// the container may lay an output out otherwise than the network does, never change a value.
std::string SameValues(const NetworkPair& p, const Network* net) {
    if (!p.ranOurs) {
        return "the model service's run failed";
    }
    std::vector<float> ours, peer;
    for (size_t k = 0; k < net->outputs.size() && k < p.outputs.size(); ++k) {
        const ovra::Dims& d = net->outputs[k];
        for (size_t i = 0; i < static_cast<size_t>(d.n) * d.c * d.h * d.w; ++i) {
            if (std::isfinite(p.outputs[k][i])) {
                ours.push_back(p.outputs[k][i]);
            }
        }
    }
    for (int run = 0; run < p.peerRuns; ++run) {
        for (const cv::Mat& m : p.outs) {
            peer.insert(peer.end(), m.ptr<float>(), m.ptr<float>() + m.total());
        }
    }
    if (ours.size() != peer.size()) {
        return "ours gives " + std::to_string(ours.size()) + " values, the peer " + std::to_string(peer.size());
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    return tarvik_test::SameFloats(ours.data(), peer.data(), ours.size(), 1e-4f);
}

tarvik_test::Pair MakeNetworkPair(const Network* net) {
    cv::setNumThreads(1);
    auto p = std::make_shared<NetworkPair>();
    ovra::Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    p->service = ovra::ModelServiceFactory::CreateModelService(ModelsDir() + net->file + ".omc", net->name, options);
    const ovra::Dims& d = net->input[0];
    std::shared_ptr<ovra::IAITensor> input;
    ovra::FaceAICommonUtils::CreateTensor({d.n, d.c, d.h, d.w, 0, 0, ""}, input, 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    cv::Mat(1, static_cast<int>(d.n * d.c * d.h * d.w), CV_32F, data).setTo(0.25);
    p->inputs = {input};
    p->dnn = cv::dnn::readNetFromONNX(ModelsDir() + net->file + ".onnx");
    // The manifest says whether the network takes one face at a time and which outputs it passes on.
    ovra::ModelContainer container;
    std::string error;
    ovra::ParseModelContainer(ModelsDir() + net->file + ".omc", container, error);
    const bool perPlace = container.perPlace;
    const int n = perPlace ? 1 : static_cast<int>(d.n);
    p->peerRuns = perPlace ? static_cast<int>(d.n) : 1;
    const int nhwc[4] = {n, static_cast<int>(d.h), static_cast<int>(d.w), static_cast<int>(d.c)};
    const int nchw[4] = {n, static_cast<int>(d.c), static_cast<int>(d.h), static_cast<int>(d.w)};
    p->blob = cv::Mat(4, net->nhwc ? nhwc : nchw, CV_32F, cv::Scalar(0.25));
    for (const ovra::ContainerOutput& o : container.outputs) {
        if (!o.absent) {
            p->names.push_back(o.name);
        }
    }
    tarvik_test::Pair pair;
    pair.ours = [p](size_t) {
        p->ranOurs = p->service != nullptr && p->service->Process(p->inputs, p->outputs) == 0;
        benchmark::DoNotOptimize(p->outputs.data());
    };
    pair.peer = [p](size_t) {
        for (int run = 0; run < p->peerRuns; ++run) {
            p->dnn.setInput(p->blob);
            p->dnn.forward(p->outs, p->names);
            benchmark::DoNotOptimize(p->outs.data());
        }
    };
    pair.check = [p, net] { return SameValues(*p, net); };
    return pair;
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
        const Network* net = &n;
        tarvik_test::RegisterPair(std::string("network_") + n.label, [net] { return MakeNetworkPair(net); });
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
