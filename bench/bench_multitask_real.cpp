// The multitask detector with its real network (NanoDet-m and BlazeFace in multitask_tiny.omc), on
// one core:
//   "multitask_frame/device:N"  an absolute figure: the engine's whole Process (pre-processing of a
//                               1920 x 1080 photograph, the network, both heads decoded) as the
//                               factory's "Detection" gives it, device 1 (BGR) and 0 (NV12);
//   "network_multitask/turns"   the model service's run of the container (input binding, network,
//                               outputs bound to the registered tensors) and OpenCV's DNN module
//                               running the same ONNX file directly, by turns in one benchmark on the
//                               same input; the counter ours_per_peer gives RATIO network_multitask.
//                               Both runs' outputs are checked equal first.
// Left out when the container is absent (no `make models`).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/model_service/model_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/log/ai_log.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tools/host/host_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ModelsDir() {
    const char* dir = std::getenv("TARVIK_MODELS_DIR");
    return std::string(dir != nullptr ? dir : "models") + "/";
}

// A folder with the device's container under the registered name (device 0: the "_aipp" twin).
std::string DeviceFolder(int device) {
    if (device == 1) {
        return ModelsDir();
    }
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/tarvik_bench_multitask_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return "";
        }
        dir = pattern;
        for (const char* f : {"multitask_tiny.onnx", "multitask_tiny.ref_in.bin", "multitask_tiny.ref_out.bin"}) {
            if (link((ModelsDir() + f).c_str(), (dir + "/" + f).c_str()) != 0) {
                return "";
            }
        }
        if (link((ModelsDir() + "multitask_tiny_aipp.omc").c_str(), (dir + "/multitask_tiny.omc").c_str()) != 0) {
            return "";
        }
    }
    return dir + "/";
}

void Frame(benchmark::State& state, int device) {
    cv::setNumThreads(1);
    const std::string folder = DeviceFolder(device);
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(folder, folder);
    auto detector = ovra::TarvikFactory().CreateDetection("DETECTION", tarvik_host::DeviceOptions(device));
    const cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
    if (detector == nullptr || photo.empty()) {
        state.SkipWithError("the detector or the photograph is missing");
        return;
    }
    cv::Mat bgr;
    cv::resize(photo, bgr, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    std::vector<uint8_t> nv12;
    tarvik_host::BgrToNv12(bgr, nv12);
    ovra::AIImageInfo image;
    image.width = 1920.0f;
    image.height = 1080.0f;
    image.stride = 1920.0f;
    image.format = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    image.imageTensor = device == 1 ? tarvik_host::WrapBuffer(bgr.data, bgr.total() * 3)
                                    : tarvik_host::WrapBuffer(nv12.data(), nv12.size());
    size_t objects = 0;
    for (auto _ : state) {
        ovra::DetectionResults results;
        if (detector->Process(image, results, ovra::DetectionConfig{true, true}) != 0) {
            state.SkipWithError("Process failed");
            return;
        }
        objects = results.objectBoxes.size();
        benchmark::DoNotOptimize(results.faceBboxes.data());
    }
    state.counters["objects"] = static_cast<double>(objects);
}

// The container's input: the letterboxed photograph as the CPU pre-processing leaves it (NHWC),
// and the same values in the network's NCHW layout for OpenCV.
void Inputs(cv::Mat& nhwc, cv::Mat& nchw) {
    const cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
    cv::Mat canvas(576, 768, CV_8UC3, cv::Scalar(0, 0, 0));
    if (!photo.empty()) {
        const double s = std::min(768.0 / photo.cols, 576.0 / photo.rows);
        cv::Mat small;
        cv::resize(photo, small, cv::Size(int(photo.cols * s), int(photo.rows * s)));
        small.copyTo(canvas(cv::Rect(0, 0, small.cols, small.rows)));
    }
    canvas.convertTo(nhwc, CV_32F);
    nchw = cv::dnn::blobFromImage(nhwc);
}

void Turns(benchmark::State& state) {
    cv::setNumThreads(1);
    ovra::Options options = tarvik_host::DeviceOptions(1);
    auto service =
        ovra::ModelServiceFactory::CreateModelService(ModelsDir() + "multitask_tiny.omc", "DETECTION", options);
    cv::dnn::Net dnn = cv::dnn::readNetFromONNX(ModelsDir() + "multitask_tiny.onnx");
    if (service == nullptr || dnn.empty()) {
        state.SkipWithError("the container did not load");
        return;
    }
    cv::Mat nhwc, nchw;
    Inputs(nhwc, nchw);
    std::shared_ptr<ovra::IAITensor> input;
    ovra::FaceAICommonUtils::CreateTensor({1, 3, 576, 768, 0, 0, ""}, input, 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    std::memcpy(data, nhwc.ptr<float>(), 576 * 768 * 3 * sizeof(float));
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    std::vector<float*> outputs;
    // The outputs in the container's (the registry's) order, as its manifest lists them.
    std::vector<std::string> names;
    std::ifstream manifest(ModelsDir() + "multitask_tiny.omc");
    for (std::string line; std::getline(manifest, line);) {
        if (line.rfind("output ", 0) == 0) {
            names.push_back(line.substr(7));
        }
    }
    std::vector<cv::Mat> peer;
    const auto runOurs = [&] { return service->Process(inputs, outputs) == 0; };
    const auto runPeer = [&] {
        dnn.setInput(nchw);
        dnn.forward(peer, names);
    };
    // The same values both ways, output by output in registry order.
    if (!runOurs()) {
        state.SkipWithError("the run failed");
        return;
    }
    runPeer();
    const std::vector<ovra::TensorDimension> dims = ovra::FaceEngineMgr::GetInstance().GetEngineOutputDims("DETECTION");
    if (peer.size() != outputs.size() || dims.size() != outputs.size()) {
        state.SkipWithError("the two runs give different numbers of outputs");
        return;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        const size_t count = static_cast<size_t>(dims[i].n) * dims[i].c * dims[i].h * dims[i].w;
        const float* p = peer[i].ptr<float>();
        for (size_t k = 0; k < count && k < peer[i].total(); ++k) {
            if (std::fabs(outputs[i][k] - p[k]) > 1e-5f * std::max(1.0f, std::fabs(p[k]))) {
                state.SkipWithError("the model service's outputs differ from OpenCV's");
                return;
            }
        }
    }
    double oursSeconds = 0.0;
    double peerSeconds = 0.0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        if (!runOurs()) {
            state.SkipWithError("the run failed");
            return;
        }
        const Clock::time_point t1 = Clock::now();
        runPeer();
        const Clock::time_point t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        peerSeconds += std::chrono::duration<double>(t2 - t1).count();
        benchmark::DoNotOptimize(outputs.data());
        benchmark::DoNotOptimize(peer.data());
    }
    state.counters["ours_ms"] = oursSeconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["peer_ms"] = peerSeconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["ours_per_peer"] = peerSeconds > 0.0 ? oursSeconds / peerSeconds : 0.0;
}

int Register() {
    ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
    ovra::RegisterOnnxBackend();
    if (access((ModelsDir() + "multitask_tiny.omc").c_str(), R_OK) != 0) {
        return 0;
    }
    benchmark::RegisterBenchmark("network_multitask/turns", Turns)->Unit(benchmark::kMillisecond);
    for (const int device : {1, 0}) {
        benchmark::RegisterBenchmark(("multitask_frame/device:" + std::to_string(device)).c_str(), Frame, device)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int g_registered = Register();

}  // namespace
BENCHMARK_MAIN();
