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

// Each of our kernels as a callable that runs the kernel once per call into the output it is given
// (allocated by the caller, as many bytes as the kernel writes), so the same kernel is timed alone
// ("/ours") and by turns with memcpy into the same output ("/copy").
template <typename Make>
void RunKernel(benchmark::State& state, size_t bytes, Make make) {
    std::vector<uint8_t> dst(bytes);
    auto kernel = make(dst.data());
    for (auto _ : state) {
        kernel();
        benchmark::ClobberMemory();
    }
}

auto Nv12BgrKernel(uint8_t* dst) {
    return [src = Nv12Frame(), dst]() mutable {
        ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(src.data(), dst, {kWidth, kHeight, kWidth}, kWidth);
        benchmark::DoNotOptimize(dst);
    };
}

auto RotateBgrKernel(ovra::RotateAngle angle, uint8_t* dst) {
    const std::vector<uint8_t>& src = BgrFrame();
    return [&src, angle, dst] {
        ovra::RotateUtils::RGBImgRotate(src.data(), dst, kWidth, kHeight, angle);
        benchmark::DoNotOptimize(dst);
    };
}

auto RotateNv12Kernel(ovra::RotateAngle angle, uint8_t* dst) {
    const std::vector<uint8_t>& src = Nv12Frame();
    return [&src, angle, dst] {
        ovra::RotateUtils::YUVImgRotate(src.data(), dst, kWidth, kHeight, angle, kWidth);
        benchmark::DoNotOptimize(dst);
    };
}

auto BgrXbgrKernel(uint8_t* dst) {
    const std::vector<uint8_t>& src = BgrFrame();
    return [&src, dst] {
        ovra::ConvertUtils::BGR2XBGR(src.data(), dst, kWidth, kHeight);
        benchmark::DoNotOptimize(dst);
    };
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

void RotateNv12Libyuv(benchmark::State& state, libyuv::RotationMode mode) {
    const std::vector<uint8_t>& src = Nv12Frame();
    // Rotated by 90 or 270: kHeight wide, kWidth high; I420 output with separate U and V planes.
    std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight);
    std::vector<uint8_t> u(static_cast<size_t>(kWidth / 2) * (kHeight / 2));
    std::vector<uint8_t> v(u.size());
    for (auto _ : state) {
        libyuv::NV12ToI420Rotate(src.data(), kWidth, src.data() + kWidth * kHeight, kWidth, y.data(), kHeight, u.data(),
                                 kHeight / 2, v.data(), kHeight / 2, kWidth, kHeight, mode);
        benchmark::DoNotOptimize(y.data());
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

// "<name>/ours" alone and "<name>/copy", the same kernel by turns with memcpy of the `bytes` it writes.
template <typename Make>
void RegisterOurs(const std::string& name, size_t bytes, Make make) {
    benchmark::RegisterBenchmark((name + "/ours").c_str(), [bytes, make](benchmark::State& s) {
        RunKernel(s, bytes, make);
    })->Unit(benchmark::kMicrosecond);
    bench_copy::RegisterInterleaved(name, bytes, make);
}

template <typename Peer>
void RegisterPeer(const std::string& name, Peer peer) {
    benchmark::RegisterBenchmark((name + "/peer").c_str(), peer)->Unit(benchmark::kMicrosecond);
}

int RegisterAll() {
    cv::setNumThreads(1);
    const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
    RegisterOurs("nv12_bgr", pixels * 3, Nv12BgrKernel);
    RegisterPeer("nv12_bgr", Nv12BgrLibyuv);
    benchmark::RegisterBenchmark("nv12_bgr_opencv/ours", [pixels](benchmark::State& s) {
        RunKernel(s, pixels * 3, Nv12BgrKernel);
    })->Unit(benchmark::kMicrosecond);
    RegisterPeer("nv12_bgr_opencv", Nv12BgrOpenCv);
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
        RegisterOurs(t.name, pixels * 3, [angle](uint8_t* dst) { return RotateBgrKernel(angle, dst); });
        RegisterPeer(t.name, [flag](benchmark::State& s) { RotateBgrOpenCv(s, flag); });
    }
    // libyuv has no NV12 to NV12 rotation by 180, so that turn has no peer.
    const struct {
        const char* name;
        ovra::RotateAngle angle;
        libyuv::RotationMode mode;
    } nv12Turns[] = {{"rotate90_nv12", ovra::ROTATE_ANGLE_90, libyuv::kRotate90},
                     {"rotate180_nv12", ovra::ROTATE_ANGLE_180, libyuv::kRotate0},
                     {"rotate270_nv12", ovra::ROTATE_ANGLE_270, libyuv::kRotate270}};
    for (const auto& t : nv12Turns) {
        const ovra::RotateAngle angle = t.angle;
        const libyuv::RotationMode mode = t.mode;
        RegisterOurs(t.name, pixels * 3 / 2, [angle](uint8_t* dst) { return RotateNv12Kernel(angle, dst); });
        if (angle != ovra::ROTATE_ANGLE_180) {
            RegisterPeer(t.name, [mode](benchmark::State& s) { RotateNv12Libyuv(s, mode); });
        }
    }
    RegisterOurs("bgr_xbgr", pixels * 4, BgrXbgrKernel);
    RegisterPeer("bgr_xbgr", BgrXbgrLibyuv);
    return 0;
}

const int kRegistered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
