// Frame rotation and NV12 conversion of a 1920 x 1080 frame beside libyuv and OpenCV, one thread.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/rotate.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "algorithm/image_utils/convert_utils.h"
#include "algorithm/image_utils/rotate_utils.h"
#include "bench/bench_copy.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::vector<uint8_t> RandomFrame(size_t bytes) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> v(bytes);
    for (uint8_t& b : v) {
        b = static_cast<uint8_t>(byte(rng));
    }
    return v;
}

const std::vector<uint8_t>& Nv12Frame() {
    static const std::vector<uint8_t> frame = RandomFrame(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    return frame;
}

const std::vector<uint8_t>& BgrFrame() {
    static const std::vector<uint8_t> frame = RandomFrame(static_cast<size_t>(kWidth) * kHeight * 3);
    return frame;
}

void Nv12BgrOurs(benchmark::State& state) {
    std::vector<uint8_t> src = Nv12Frame();
    std::vector<uint8_t> dst(static_cast<size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(src.data(), dst.data(), {kWidth, kHeight, kWidth}, kWidth);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void Nv12BgrLibyuv(benchmark::State& state) {
    const std::vector<uint8_t>& src = Nv12Frame();
    std::vector<uint8_t> dst(static_cast<size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        libyuv::NV12ToRGB24(src.data(), kWidth, src.data() + kWidth * kHeight, kWidth, dst.data(), kWidth * 3, kWidth,
                            kHeight);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void Nv12BgrOpenCv(benchmark::State& state) {
    std::vector<uint8_t> src = Nv12Frame();
    const cv::Mat nv12(kHeight * 3 / 2, kWidth, CV_8UC1, src.data());
    cv::Mat bgr(kHeight, kWidth, CV_8UC3);
    for (auto _ : state) {
        cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
        benchmark::DoNotOptimize(bgr.data);
        benchmark::ClobberMemory();
    }
}

void RotateBgrOurs(benchmark::State& state, ovra::RotateAngle angle) {
    const std::vector<uint8_t>& src = BgrFrame();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        ovra::RotateUtils::RGBImgRotate(src.data(), dst.data(), kWidth, kHeight, angle);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void RotateBgrOpenCv(benchmark::State& state, cv::RotateFlags flag) {
    std::vector<uint8_t> bytes = BgrFrame();
    const cv::Mat src(kHeight, kWidth, CV_8UC3, bytes.data());
    const bool turn = flag != cv::ROTATE_180;
    cv::Mat dst(turn ? kWidth : kHeight, turn ? kHeight : kWidth, CV_8UC3);
    for (auto _ : state) {
        cv::rotate(src, dst, flag);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
}

void RotateNv12Ours(benchmark::State& state, ovra::RotateAngle angle) {
    const std::vector<uint8_t>& src = Nv12Frame();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        ovra::RotateUtils::YUVImgRotate(src.data(), dst.data(), kWidth, kHeight, angle, kWidth);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void Rotate90Nv12Libyuv(benchmark::State& state) {
    const std::vector<uint8_t>& src = Nv12Frame();
    // Rotated by 90: kHeight wide, kWidth high; I420 output with separate U and V planes.
    std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight);
    std::vector<uint8_t> u(static_cast<size_t>(kWidth / 2) * (kHeight / 2));
    std::vector<uint8_t> v(u.size());
    for (auto _ : state) {
        libyuv::NV12ToI420Rotate(src.data(), kWidth, src.data() + kWidth * kHeight, kWidth, y.data(), kHeight, u.data(),
                                 kHeight / 2, v.data(), kHeight / 2, kWidth, kHeight, libyuv::kRotate90);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}

void BgrXbgrOurs(benchmark::State& state) {
    const std::vector<uint8_t>& src = BgrFrame();
    std::vector<uint8_t> dst(static_cast<size_t>(kWidth) * kHeight * 4);
    for (auto _ : state) {
        ovra::ConvertUtils::BGR2XBGR(src.data(), dst.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

// The closest libyuv call: B,G,R to B,G,R,A (the fourth byte last instead of first).
void BgrXbgrLibyuv(benchmark::State& state) {
    const std::vector<uint8_t>& src = BgrFrame();
    std::vector<uint8_t> dst(static_cast<size_t>(kWidth) * kHeight * 4);
    for (auto _ : state) {
        libyuv::RGB24ToARGB(src.data(), kWidth * 3, dst.data(), kWidth * 4, kWidth, kHeight);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

int RegisterAll() {
    cv::setNumThreads(1);
    benchmark::RegisterBenchmark("nv12_bgr/ours", Nv12BgrOurs)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("nv12_bgr/peer", Nv12BgrLibyuv)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("nv12_bgr_opencv/ours", Nv12BgrOurs)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("nv12_bgr_opencv/peer", Nv12BgrOpenCv)->Unit(benchmark::kMicrosecond);
    const struct {
        const char* name;
        ovra::RotateAngle angle;
        cv::RotateFlags flag;
    } turns[] = {{"rotate90_bgr", ovra::ROTATE_ANGLE_90, cv::ROTATE_90_CLOCKWISE},
                 {"rotate180_bgr", ovra::ROTATE_ANGLE_180, cv::ROTATE_180},
                 {"rotate270_bgr", ovra::ROTATE_ANGLE_270, cv::ROTATE_90_COUNTERCLOCKWISE}};
    for (const auto& t : turns) {
        const ovra::RotateAngle angle = t.angle;
        const cv::RotateFlags flag = t.flag;
        benchmark::RegisterBenchmark((std::string(t.name) + "/ours").c_str(), [angle](benchmark::State& s) {
            RotateBgrOurs(s, angle);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string(t.name) + "/peer").c_str(), [flag](benchmark::State& s) {
            RotateBgrOpenCv(s, flag);
        })->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("rotate90_nv12/ours", [](benchmark::State& s) {
        RotateNv12Ours(s, ovra::ROTATE_ANGLE_90);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("rotate90_nv12/peer", Rotate90Nv12Libyuv)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("bgr_xbgr/ours", BgrXbgrOurs)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("bgr_xbgr/peer", BgrXbgrLibyuv)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("rotate180_nv12/ours", [](benchmark::State& s) {
        RotateNv12Ours(s, ovra::ROTATE_ANGLE_180);
    })->Unit(benchmark::kMicrosecond);
    // Each kernel against memcpy of the bytes it writes.
    const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
    bench_copy::Register("nv12_bgr", pixels * 3);
    bench_copy::Register("bgr_xbgr", pixels * 4);
    bench_copy::Register("rotate90_bgr", pixels * 3);
    bench_copy::Register("rotate180_bgr", pixels * 3);
    bench_copy::Register("rotate270_bgr", pixels * 3);
    bench_copy::Register("rotate90_nv12", pixels * 3 / 2);
    bench_copy::Register("rotate180_nv12", pixels * 3 / 2);
    return 0;
}

const int kRegistered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
