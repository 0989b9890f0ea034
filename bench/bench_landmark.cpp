// Landmark engine figures: Process of ten faces on a 1920 x 1080 frame through the programmable
// backend (pre-processing and decoding; the network itself does nothing), and the CPU path's crop,
// resize to 128 x 128 and quarter turn of one face beside OpenCV doing the same job with the same
// interpolation (nearest when the crop shrinks, bilinear when it grows), timed by turns. The shrunk
// tensors are checked equal value for value; the enlarged ones within one level (1/255: the service
// truncates its 22-bit blend where OpenCV rounds it) away from the ring of border pixels, where the
// service blends the frame pixels just outside the crop and OpenCV repeats the crop's edge.
#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "bench/bench_pair.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_cpu.h"
#include "engine/tarvik/face_landmark/face_landmark_variants.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"

namespace {

constexpr int kFrameW = 1920;
constexpr int kFrameH = 1080;
constexpr uint16_t kHalfReciprocal255 = 0x1C04;
constexpr float kReciprocal255 = 0.0039215087890625f;

struct Frame {
    std::vector<uint8_t> bytes;
    ovra::AIImageInfo image;
};

// BGR (bytesPerPixel 3) or NV12 (1.5 bytes per pixel, given as 0) noise.
std::unique_ptr<Frame> MakeFrame(bool nv12) {
    auto f = std::make_unique<Frame>();
    f->bytes.resize(static_cast<size_t>(kFrameW) * kFrameH * (nv12 ? 3 : 6) / 2);
    std::mt19937 rng(7);
    for (auto& b : f->bytes) {
        b = static_cast<uint8_t>(rng());
    }
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    tensor->SetBuffer(f->bytes.data(), static_cast<int32_t>(f->bytes.size()), false);
    f->image.width = kFrameW;
    f->image.height = kFrameH;
    f->image.stride = kFrameW;
    f->image.format = nv12 ? ovra::TK_IMAGE_YUV420SP_NATIVE : ovra::TK_IMAGE_BGR888;
    f->image.imageTensor = tensor;
    return f;
}

void Landmark71TenFaces(benchmark::State& state, int device) {
    ovra::ProgrammableModel model;
    model.onRun = [](const ovra::ProgrammableModelCall&) { return 0; };
    ovra::BindProgrammableModel("TK_FACE_LANDMARK", model);
    ovra::Options options;
    options.device = static_cast<uint32_t>(device);
    options.dimOrder = device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    options.aippRotate = true;
    ovra::TKFaceLandmark71Pose engine;
    if (engine.Init(ovra::FaceEngineMgr::GetInstance().GetModelPath("TK_FACE_LANDMARK"), "TK_FACE_LANDMARK", options) !=
        0) {
        state.SkipWithError("Init failed");
        return;
    }
    // The CPU service reads packed BGR frames; the NPU path hands the NV12 frame to the stage.
    auto frame = MakeFrame(device == 0);
    std::vector<ovra::TKFaceBBox> faces(10);
    for (size_t i = 0; i < faces.size(); ++i) {
        faces[i].left = 80.0f + 180.0f * static_cast<float>(i);
        faces[i].top = 300.0f + 20.0f * static_cast<float>(i);
        faces[i].right = faces[i].left + 150.0f;
        faces[i].bottom = faces[i].top + 180.0f;
    }
    for (auto _ : state) {
        ovra::FaceDetailResults results;
        if (engine.Process(frame->image, faces, results) != 0) {
            state.SkipWithError("Process failed");
            break;
        }
        benchmark::DoNotOptimize(results.facePoints.data());
        benchmark::ClobberMemory();
    }
    ovra::ClearProgrammableModels();
}

// One face's crop of side `side` at (700, 300), resized to 128 x 128 and turned 90 degrees clockwise
// into normalised floats.
ovra::EngineAippParam CropJob(uint32_t side) {
    ovra::EngineAippParam p;
    p.crop = {700, 300, side, side, true};
    p.resize = {side, side, 128, 128, true};
    p.mean = {0, 0, 0, 0, true};
    p.var = {kHalfReciprocal255, kHalfReciprocal255, kHalfReciprocal255, kHalfReciprocal255, true};
    p.rotate.rotateParam = 1;
    return p;
}

tarvik_test::Pair CropRotatePair(uint32_t side) {
    struct Sides {
        std::unique_ptr<Frame> frame = MakeFrame(false);
        ovra::TKAippServiceCPU service;
        std::vector<ovra::EngineAippParam> params;
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        cv::Mat scaled;
        cv::Mat turned;
        cv::Mat out = cv::Mat(128, 128, CV_32FC3);
    };
    auto sides = std::make_shared<Sides>();
    sides->params = {CropJob(side)};
    const bool grows = side < 128;
    tarvik_test::Pair p;
    p.ours = [sides](size_t) {
        sides->inputs.clear();
        sides->service.Process(sides->frame->image, ovra::Options(), sides->params, sides->inputs);
        benchmark::DoNotOptimize(sides->inputs.data());
    };
    p.peer = [sides, side, grows](size_t) {
        const cv::Mat src(kFrameH, kFrameW, CV_8UC3, sides->frame->bytes.data());
        const int s = static_cast<int>(side);
        cv::resize(src(cv::Rect(700, 300, s, s)), sides->scaled, cv::Size(128, 128), 0, 0,
                   grows ? cv::INTER_LINEAR : cv::INTER_NEAREST);
        cv::rotate(sides->scaled, sides->turned, cv::ROTATE_90_CLOCKWISE);
        sides->turned.convertTo(sides->out, CV_32FC3, kReciprocal255, 0.0);
        benchmark::DoNotOptimize(sides->out.data);
    };
    p.check = [sides, grows]() -> std::string {
        if (sides->inputs.size() != 1) {
            return "the service gave no tensor";
        }
        const auto* ours =
            static_cast<const float*>(std::static_pointer_cast<ovra::AISimpleTensor>(sides->inputs[0])->GetBuffer());
        const float* peer = sides->out.ptr<float>();
        if (!grows) {
            return tarvik_test::SameFloats(ours, peer, 128 * 128 * 3);
        }
        for (int r = 1; r < 127; ++r) {
            const std::string row = tarvik_test::SameFloats(ours + (r * 128 + 1) * 3, peer + (r * 128 + 1) * 3, 126 * 3,
                                                            kReciprocal255 * 1.001f);
            if (!row.empty()) {
                return "row " + std::to_string(r) + ", " + row;
            }
        }
        return std::string();
    };
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    benchmark::RegisterBenchmark("landmark71_10_faces/device0", [](benchmark::State& s) {
        Landmark71TenFaces(s, 0);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("landmark71_10_faces/device1", [](benchmark::State& s) {
        Landmark71TenFaces(s, 1);
    })->Unit(benchmark::kMicrosecond);
    // A 200-pixel face crop shrinks (the service samples the nearest pixel); a 96-pixel one grows
    // (bilinear).
    tarvik_test::RegisterPair("crop_rotate_128", [] { return CropRotatePair(200); });
    tarvik_test::RegisterPair("crop_rotate_128_enlarged", [] { return CropRotatePair(96); });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
