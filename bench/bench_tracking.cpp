// Tracking module beside its peers, by turns in one benchmark each after a check of both sides'
// results (bench_pair.h): the 24 x 24 FFT beside FFTW's measured plan, and one tracking step beside
// OpenCV's KCF tracker update on the same frames.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>

#include "bench/bench_pair.h"
#include "engine/tarvik/common/kernel_paths_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/algo/cv_tracker.h"
#include "engine/tarvik/face_detection/ZuTracking/algo/tracker_kernels_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_api.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_kernels_internal.h"
#include "tests/support/synthetic_scene.h"

namespace {

std::vector<float> RandomGrid(int n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> g(2 * n * n);
    for (float& v : g) {
        v = dist(rng);
    }
    return g;
}

// The 24 x 24 forward transform of one random grid: ours against FFTW's measured plan, the two
// spectra equal within 1e-4 of the largest magnitude (float sums in another order).
tarvik_test::Pair MakeFft24Pair() {
    struct State {
        std::vector<float> src = RandomGrid(24);
        std::vector<float> dst = std::vector<float>(2 * 576);
        fftwf_complex* in = fftwf_alloc_complex(576);
        fftwf_complex* out = fftwf_alloc_complex(576);
        fftwf_plan plan = fftwf_plan_dft_2d(24, 24, in, out, FFTW_FORWARD, FFTW_MEASURE);
        ~State() {
            fftwf_destroy_plan(plan);
            fftwf_free(in);
            fftwf_free(out);
        }
    };
    auto st = std::make_shared<State>();
    std::memcpy(st->in, st->src.data(), st->src.size() * sizeof(float));  // after planning, which clobbers it
    tarvik_test::Pair pair;
    pair.ours = [st](size_t) {
        FftApply2d(st->src.data(), st->src.data() + 1, st->dst.data(), st->dst.data() + 1, 24, -1);
        benchmark::DoNotOptimize(st->dst.data());
    };
    pair.peer = [st](size_t) {
        fftwf_execute(st->plan);
        benchmark::DoNotOptimize(st->out);
    };
    pair.check = [st] {
        const float* peer = reinterpret_cast<const float*>(st->out);
        float largest = 0.0f;
        for (size_t i = 0; i < st->dst.size(); ++i) {
            largest = std::max(largest, std::fabs(peer[i]));
        }
        return tarvik_test::SameFloats(st->dst.data(), peer, st->dst.size(), 1e-4f * largest);
    };
    return pair;
}

// Two 1920 x 1080 NV12 frames of a textured 200 x 200 face over a textured background, the face
// 4 pixels apart between them; the trackers alternate between the two.
struct TrackFrames {
    static constexpr int kW = 1920, kH = 1080, kFace = 200, kX = 860, kY = 440;
    std::vector<uint8_t> frames[2];

    TrackFrames() {
        const std::vector<uint8_t> bg = tarvik_test::Texture(kW, kH, 16, 60, 140, 1);
        const std::vector<uint8_t> face = tarvik_test::Texture(kFace, kFace, 25, 20, 235, 2);
        for (int i = 0; i < 2; ++i) {
            frames[i].assign(static_cast<size_t>(kW) * kH * 3 / 2, 128);
            std::copy(bg.begin(), bg.end(), frames[i].begin());
            for (int r = 0; r < kFace; ++r) {
                std::copy(face.begin() + r * kFace, face.begin() + (r + 1) * kFace,
                          frames[i].begin() + static_cast<size_t>(kY + r) * kW + kX + 4 * i);
            }
        }
    }

    ovra::YUVBuffer Buffer(int i) {
        ovra::YUVBuffer b;
        b.width = kW;
        b.height = kH;
        b.stride = kW;
        b.dataSize = static_cast<int32_t>(frames[i].size());
        b.data = frames[i].data();
        return b;
    }

    // The whole NV12 frame as OpenCV's one-channel 3/2-height image, without copying.
    cv::Mat Nv12(int i) { return cv::Mat(kH * 3 / 2, kW, CV_8UC1, frames[i].data()); }
};

void TrackUpdateOurs(benchmark::State& state) {
    TrackFrames frames;
    ovra::CVTracker tracker(0);
    tracker.Init();
    ovra::RoIInfo detection;
    detection.roi = {TrackFrames::kX, TrackFrames::kY, TrackFrames::kFace, TrackFrames::kFace};
    detection.conf = 0.9f;
    tracker.UpdateDetectionInfo(frames.Buffer(0), detection);
    const ovra::YUVBuffer buffers[2] = {frames.Buffer(0), frames.Buffer(1)};
    int i = 1;
    for (auto _ : state) {
        ovra::RoIInfo result;
        tracker.DoTracking(buffers[i], result);
        benchmark::DoNotOptimize(result);
        i ^= 1;
    }
}

// One tracking step, ours on the NV12 frames and OpenCV's KCF on the same frames converted to BGR
// before timing (its default features), each alternating between the two frames. Not the same
// algorithm, so the check is the job: after a step on the second frame each side's box lies within
// 3 pixels of where the face is.
tarvik_test::Pair MakeTrackUpdatePair() {
    struct State {
        TrackFrames frames;
        ovra::CVTracker ours{0};
        cv::Ptr<cv::TrackerKCF> kcf = cv::TrackerKCF::create();
        cv::Mat bgr[2];
        ovra::RoIInfo oursBox;
        cv::Rect kcfBox;
    };
    cv::setNumThreads(1);
    auto st = std::make_shared<State>();
    st->ours.Init();
    ovra::RoIInfo detection;
    detection.roi = {TrackFrames::kX, TrackFrames::kY, TrackFrames::kFace, TrackFrames::kFace};
    detection.conf = 0.9f;
    st->ours.UpdateDetectionInfo(st->frames.Buffer(0), detection);
    for (int k = 0; k < 2; ++k) {
        cv::cvtColor(st->frames.Nv12(k), st->bgr[k], cv::COLOR_YUV2BGR_NV12);
    }
    st->kcf->init(st->bgr[0], cv::Rect(TrackFrames::kX, TrackFrames::kY, TrackFrames::kFace, TrackFrames::kFace));
    st->kcf->update(st->bgr[0], st->kcfBox);  // KCF trains on its first update after init
    tarvik_test::Pair pair;
    pair.inputs = 2;
    // Input 0 of the pair is the second frame (the one the face moved on), then the two alternate.
    pair.ours = [st](size_t input) {
        st->ours.DoTracking(st->frames.Buffer(static_cast<int>(1 - input)), st->oursBox);
        benchmark::DoNotOptimize(st->oursBox);
    };
    pair.peer = [st](size_t input) {
        st->kcf->update(st->bgr[1 - input], st->kcfBox);
        benchmark::DoNotOptimize(st->kcfBox);
    };
    pair.check = [st] {
        const int x = TrackFrames::kX + 4, y = TrackFrames::kY;
        const ovra::RoI& o = st->oursBox.roi;
        const cv::Rect& k = st->kcfBox;
        if (std::abs(o.x - x) > 3 || std::abs(o.y - y) > 3) {
            return "ours tracked to (" + std::to_string(o.x) + ", " + std::to_string(o.y) + "), the face is at (" +
                   std::to_string(x) + ", " + std::to_string(y) + ")";
        }
        if (std::abs(k.x - x) > 3 || std::abs(k.y - y) > 3) {
            return "KCF tracked to (" + std::to_string(k.x) + ", " + std::to_string(k.y) + "), the face is at (" +
                   std::to_string(x) + ", " + std::to_string(y) + ")";
        }
        return std::string();
    };
    return pair;
}

// One tracking step with only the scalar references enabled: how much the vector twins give.
void TrackUpdateScalar(benchmark::State& state) {
    ovra::TKSetKernelPathMask(ovra::TK_KERNEL_SCALAR);
    TrackUpdateOurs(state);
    ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable());
}

// The tracker's kernels on one 24 x 24 patch, each path: the reference (scalar) and the NEON twin
// (through SIMDe on x86), for choosing the x86 path by measurement.
void TrackerKernel(benchmark::State& state, const ovra::TrkKernels& k, int which) {
    const int n = 576;
    std::vector<uint8_t> plane(500 * 500);
    for (size_t i = 0; i < plane.size(); ++i) {
        plane[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    }
    std::vector<int32_t> taps(24), cols(24);
    std::vector<uint16_t> wx(24);
    for (int j = 0; j < 24; ++j) {
        taps[j] = j * 20 / 24;
        wx[j] = static_cast<uint16_t>(j * 77 % 2048);
        cols[j] = j * 500 / 24;
    }
    std::vector<float> window(n, 0.5f), spec(2 * n), out(2 * n);
    for (int i = 0; i < 2 * n; ++i) {
        spec[i] = static_cast<float>(i % 97) * 3.0f;
    }
    std::vector<uint8_t> patch(plane.begin(), plane.begin() + n);
    for (auto _ : state) {
        switch (which) {
            case 0:
                for (int y = 0; y < 24; ++y) {
                    k.bilinearRow(&plane[y * 20 / 24 * 500], &plane[(y * 20 / 24 + 1) * 500], taps.data(), wx.data(),
                                  24, y * 85 % 2048, &patch[y * 24]);
                }
                break;
            case 1:
                for (int y = 0; y < 24; ++y) {
                    k.nearestRow(&plane[y * 500 / 24 * 500], cols.data(), 24, &patch[y * 24]);
                }
                break;
            case 2: {
                uint32_t sum;
                uint8_t lo, hi;
                k.patchStats(patch.data(), n, &sum, &lo, &hi);
                benchmark::DoNotOptimize(sum);
                break;
            }
            case 3:
                benchmark::DoNotOptimize(k.patchFeatures(patch.data(), window.data(), n, 117.0f, 0.01f, out.data()));
                break;
            default:
                k.gaussianKernel(spec.data(), n, 300.0f, 576.0f, 0.36f, out.data());
                break;
        }
        benchmark::DoNotOptimize(patch.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void SpectrumProduct(benchmark::State& state, ovra::ZRSpectrumMulFn mul) {
    const std::vector<float> a = RandomGrid(24), b = RandomGrid(24);
    std::vector<float> out(a.size());
    for (auto _ : state) {
        mul(a.data(), b.data(), out.data(), 576, true);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void RegisterTrackerKernels() {
    benchmark::RegisterBenchmark("trk_mulspectrums/neon",
                                 [](benchmark::State& st) { SpectrumProduct(st, &ovra::ZRSpectrumMul_NEON); });
    benchmark::RegisterBenchmark("trk_mulspectrums/scalar",
                                 [](benchmark::State& st) { SpectrumProduct(st, &ovra::ZRSpectrumMul_C); });
    static const char* const kNames[] = {"luma_bilinear", "luma_nearest", "features_stats", "features_norm",
                                         "kernel_exp"};
    static const ovra::TrkKernels kRef = ovra::TrkReferenceKernels();
    static const ovra::TrkKernels kNeon{&ovra::TrkBilinearRow_NEON, &ovra::TrkNearestRow_NEON,
                                        &ovra::TrkPatchStats_NEON, &ovra::TrkPatchFeatures_NEON,
                                        &ovra::TrkGaussianKernel_NEON};
    for (int i = 0; i < 5; ++i) {
        benchmark::RegisterBenchmark((std::string("trk_") + kNames[i] + "/neon").c_str(),
                                     [i](benchmark::State& st) { TrackerKernel(st, kNeon, i); });
        benchmark::RegisterBenchmark((std::string("trk_") + kNames[i] + "/scalar").c_str(),
                                     [i](benchmark::State& st) { TrackerKernel(st, kRef, i); });
    }
}

}  // namespace

BENCHMARK(TrackUpdateScalar)->Name("track_update/scalar");

int main(int argc, char** argv) {
    tarvik_test::RegisterPair("track_update", MakeTrackUpdatePair);
    tarvik_test::RegisterPair("fft24", MakeFft24Pair);
    RegisterTrackerKernels();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
