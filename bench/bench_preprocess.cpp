// CPU pre-processing beside OpenCV doing the same job: a 1920 x 1080 BGR frame letterboxed into a
// 640 x 640 float tensor (scale to 640 x 360, pad 140 rows above and below, normalise).
#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "bench/bench_copy.h"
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

std::unique_ptr<Frame> MakeFrame(int w, int h) {
    auto f = std::make_unique<Frame>();
    f->bytes.resize(static_cast<size_t>(w) * h * 3);
    std::mt19937 rng(7);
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

void LetterboxOurs(benchmark::State& state) {
    auto frame = MakeFrame(kFrameW, kFrameH);
    ovra::TKAippServiceCPU service;
    std::vector<ovra::EngineAippParam> params{Job(kFrameW, kFrameH, kSide, kScaledH, kPad, kPad)};
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
    for (auto _ : state) {
        inputs.clear();
        if (service.Process(frame->image, ovra::Options(), params, inputs) != 0) {
            state.SkipWithError("Process failed");
            break;
        }
        benchmark::DoNotOptimize(inputs.data());
        benchmark::ClobberMemory();
    }
}

void LetterboxPeer(benchmark::State& state) {
    auto frame = MakeFrame(kFrameW, kFrameH);
    const cv::Mat src(kFrameH, kFrameW, CV_8UC3, frame->bytes.data());
    cv::Mat scaled;
    cv::Mat padded;
    cv::Mat out;
    for (auto _ : state) {
        cv::resize(src, scaled, cv::Size(kSide, kScaledH), 0, 0, cv::INTER_LINEAR);
        cv::copyMakeBorder(scaled, padded, kPad, kPad, 0, 0, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        padded.convertTo(out, CV_32FC3, kReciprocal255, 0.0);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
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
    benchmark::RegisterBenchmark("letterbox_640/ours", LetterboxOurs)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("letterbox_640/peer", LetterboxPeer)->Unit(benchmark::kMicrosecond);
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
