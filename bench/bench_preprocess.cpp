// CPU pre-processing beside OpenCV doing the same job: a 1920 x 1080 BGR frame letterboxed into a
// 640 x 640 float tensor (scale to 640 x 360, pad 140 rows above and below, normalise). The service
// samples the nearest pixel when nothing grows, so the peer is OpenCV's nearest resize, its border
// rows zeroed and the scaled rows converted into one preallocated tensor; the two tensors are checked
// equal, value for value, and the pair is timed by turns on cold frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "bench/bench_copy.h"
#include "bench/bench_pair.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_cpu.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_cpu_uint8.h"

namespace {

constexpr int kFrameW = 1920;
constexpr int kFrameH = 1080;
constexpr int kSide = 640;
constexpr int kScaledH = 360;
constexpr int kPad = (kSide - kScaledH) / 2;
constexpr uint16_t kHalfReciprocal255 = 0x1C04;  // ~1/255 in half precision
constexpr float kReciprocal255 = 0.0039215087890625f;

struct Frame {
    std::vector<uint8_t> bytes;
    ovra::AIImageInfo image;
};

std::unique_ptr<Frame> MakeFrame(int w, int h, uint32_t seed = 7) {
    auto f = std::make_unique<Frame>();
    f->bytes.resize(static_cast<size_t>(w) * h * 3);
    std::mt19937 rng(seed);
    for (auto& b : f->bytes) {
        b = static_cast<uint8_t>(rng());
    }
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    tensor->SetBuffer(f->bytes.data(), static_cast<int32_t>(f->bytes.size()), false);
    f->image.width = static_cast<float>(w);
    f->image.height = static_cast<float>(h);
    f->image.stride = static_cast<float>(w);
    f->image.format = ovra::TK_IMAGE_BGR888;
    f->image.imageTensor = tensor;
    return f;
}

ovra::EngineAippParam Job(uint32_t inW, uint32_t inH, uint32_t outW, uint32_t outH, uint32_t padTop,
                          uint32_t padBottom) {
    ovra::EngineAippParam p;
    p.crop = {0, 0, inW, inH, true};
    p.resize = {inW, inH, outW, outH, true};
    p.padding = {0, padTop, 0, padBottom, padTop + padBottom > 0};
    p.var = {kHalfReciprocal255, kHalfReciprocal255, kHalfReciprocal255, kHalfReciprocal255, true};
    return p;
}

tarvik_test::Pair LetterboxPair() {
    struct Sides {
        std::vector<std::unique_ptr<Frame>> frames;
        ovra::TKAippServiceCPU service;
        std::vector<ovra::EngineAippParam> params{Job(kFrameW, kFrameH, kSide, kScaledH, kPad, kPad)};
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        cv::Mat scaled;
        cv::Mat out = cv::Mat(kSide, kSide, CV_32FC3);
    };
    auto sides = std::make_shared<Sides>();
    const size_t count = tarvik_test::ColdFrames(static_cast<size_t>(kFrameW) * kFrameH * 3);
    for (size_t i = 0; i < count; ++i) {
        sides->frames.push_back(MakeFrame(kFrameW, kFrameH, static_cast<uint32_t>(i)));
    }
    tarvik_test::Pair p;
    p.inputs = count;
    p.ours = [sides](size_t i) {
        sides->inputs.clear();
        sides->service.Process(sides->frames[i]->image, ovra::Options(), sides->params, sides->inputs);
        benchmark::DoNotOptimize(sides->inputs.data());
    };
    p.peer = [sides](size_t i) {
        const cv::Mat src(kFrameH, kFrameW, CV_8UC3, sides->frames[i]->bytes.data());
        cv::resize(src, sides->scaled, cv::Size(kSide, kScaledH), 0, 0, cv::INTER_NEAREST);
        sides->out.rowRange(0, kPad).setTo(cv::Scalar::all(0));
        sides->out.rowRange(kPad + kScaledH, kSide).setTo(cv::Scalar::all(0));
        cv::Mat middle = sides->out.rowRange(kPad, kPad + kScaledH);
        sides->scaled.convertTo(middle, CV_32FC3, kReciprocal255, 0.0);
        benchmark::DoNotOptimize(sides->out.data);
    };
    p.check = [sides]() -> std::string {
        if (sides->inputs.size() != 1) {
            return "the service gave no tensor";
        }
        const auto* ours =
            static_cast<const float*>(std::static_pointer_cast<ovra::AISimpleTensor>(sides->inputs[0])->GetBuffer());
        return tarvik_test::SameFloats(ours, sides->out.ptr<float>(), static_cast<size_t>(kSide) * kSide * 3);
    };
    return p;
}

// Absolute figures of the other kernels: bilinear enlargement into floats and bytes, and the
// nearest reduction into bytes.
template <bool kUint8>
void Resample(benchmark::State& state, int inW, int inH, int outW, int outH) {
    auto frame = MakeFrame(inW, inH);
    std::unique_ptr<ovra::TKAippServiceCPU> service;
    if (kUint8) {
        service = std::make_unique<ovra::TKAippServiceCPUUINT8>();
    } else {
        service = std::make_unique<ovra::TKAippServiceCPU>();
    }
    std::vector<ovra::EngineAippParam> params{Job(inW, inH, outW, outH, 0, 0)};
    params[0].imageFormat = ovra::TK_IMAGE_RGB888;  // keeps the 8-bit service off its direct path
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
    for (auto _ : state) {
        inputs.clear();
        if (service->Process(frame->image, ovra::Options(), params, inputs) != 0) {
            state.SkipWithError("Process failed");
            break;
        }
        benchmark::DoNotOptimize(inputs.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    tarvik_test::RegisterPair("letterbox_640", LetterboxPair);
    benchmark::RegisterBenchmark("preprocess_bilinear_f32_320x180_to_640x360", [](benchmark::State& s) {
        Resample<false>(s, 320, 180, 640, 360);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("preprocess_bilinear_u8_320x180_to_640x360", [](benchmark::State& s) {
        Resample<true>(s, 320, 180, 640, 360);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("preprocess_nearest_u8_1920x1080_to_640x360", [](benchmark::State& s) {
        Resample<true>(s, 1920, 1080, 640, 360);
    })->Unit(benchmark::kMicrosecond);
    // Each job against memcpy of the tensor it writes (floats 12 bytes a pixel, bytes 3).
    bench_copy::Register("letterbox_640", static_cast<size_t>(kSide) * kSide * 12);
    bench_copy::Register("preprocess_bilinear_f32_320x180_to_640x360", 640 * 360 * 12);
    bench_copy::Register("preprocess_bilinear_u8_320x180_to_640x360", 640 * 360 * 3);
    bench_copy::Register("preprocess_nearest_u8_1920x1080_to_640x360", 640 * 360 * 3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
