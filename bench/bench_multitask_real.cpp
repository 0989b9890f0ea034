// The multitask detector with its real network (NanoDet-m and BlazeFace in multitask_tiny.omc), on
// one core:
//   "multitask_frame/device:N"  an absolute figure: the engine's whole Process (pre-processing of a
//                               1920 x 1080 photograph, the network, both heads decoded) as the
//                               factory's "Detection" gives it, device 1 (BGR) and 0 (NV12);
//   "network_multitask/pair"    the model service's run of the container (input binding, network,
//                               outputs bound to the registered tensors) and OpenCV's DNN module
//                               running the same ONNX file directly, by turns in one benchmark on the
//                               same input (bench_pair.h); RATIO network_multitask. Both runs'
//                               outputs are checked equal first.
// Left out when the container is absent (no `make models`).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "bench/bench_pair.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/model_service/model_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/log/ai_log.h"
#include "platform/model_container/model_container_internal.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tools/host/host_frames.h"

namespace {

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

// The container through the model service (ours) and the same ONNX file through OpenCV's DNN module
// (peer), on the same input; the outputs are checked equal, output by output in registry order.
tarvik_test::Pair MakeNetworkPair() {
    struct State {
        std::shared_ptr<ovra::ModelService> service;
        cv::dnn::Net dnn;
        cv::Mat nhwc, nchw;
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        std::vector<float*> outputs;
        std::vector<std::string> names;  // the outputs in the container's (the registry's) order
        std::vector<cv::Mat> peer;
        bool ranOurs = false;
    };
    cv::setNumThreads(1);
    auto st = std::make_shared<State>();
    st->service = ovra::ModelServiceFactory::CreateModelService(ModelsDir() + "multitask_tiny.omc", "DETECTION",
                                                                tarvik_host::DeviceOptions(1));
    st->dnn = cv::dnn::readNetFromONNX(ModelsDir() + "multitask_tiny.onnx");
    Inputs(st->nhwc, st->nchw);
    std::shared_ptr<ovra::IAITensor> input;
    ovra::FaceAICommonUtils::CreateTensor({1, 3, 576, 768, 0, 0, ""}, input, 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    std::memcpy(data, st->nhwc.ptr<float>(), 576 * 768 * 3 * sizeof(float));
    st->inputs = {input};
    ovra::ModelContainer container;
    std::string error;
    ovra::ParseModelContainer(ModelsDir() + "multitask_tiny.omc", container, error);
    for (const ovra::ContainerOutput& o : container.outputs) {
        st->names.push_back(o.name);
    }
    tarvik_test::Pair pair;
    pair.ours = [st](size_t) {
        st->ranOurs = st->service != nullptr && st->service->Process(st->inputs, st->outputs) == 0;
        benchmark::DoNotOptimize(st->outputs.data());
    };
    pair.peer = [st](size_t) {
        st->dnn.setInput(st->nchw);
        st->dnn.forward(st->peer, st->names);
        benchmark::DoNotOptimize(st->peer.data());
    };
    pair.check = [st]() -> std::string {
        if (!st->ranOurs) {
            return "the model service's run failed";
        }
        const std::vector<ovra::TensorDimension> dims =
            ovra::FaceEngineMgr::GetInstance().GetEngineOutputDims("DETECTION");
        if (st->peer.size() != st->outputs.size() || dims.size() != st->outputs.size()) {
            return "the two runs give different numbers of outputs";
        }
        for (size_t i = 0; i < st->outputs.size(); ++i) {
            const size_t count = static_cast<size_t>(dims[i].n) * dims[i].c * dims[i].h * dims[i].w;
            const float* p = st->peer[i].ptr<float>();
            for (size_t k = 0; k < count && k < st->peer[i].total(); ++k) {
                if (std::fabs(st->outputs[i][k] - p[k]) > 1e-5f * std::max(1.0f, std::fabs(p[k]))) {
                    return "output " + st->names[i] + " value " + std::to_string(k) + ": ours " +
                           std::to_string(st->outputs[i][k]) + ", peer " + std::to_string(p[k]);
                }
            }
        }
        return std::string();
    };
    return pair;
}

int Register() {
    ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
    ovra::RegisterOnnxBackend();
    if (access((ModelsDir() + "multitask_tiny.omc").c_str(), R_OK) != 0) {
        return 0;
    }
    tarvik_test::RegisterPair("network_multitask", MakeNetworkPair);
    for (const int device : {1, 0}) {
        benchmark::RegisterBenchmark(("multitask_frame/device:" + std::to_string(device)).c_str(), Frame, device)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int g_registered = Register();

}  // namespace
BENCHMARK_MAIN();
