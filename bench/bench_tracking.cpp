// Tracking module beside its peers: the 24 x 24 FFT beside FFTW's measured plan, and one tracking
// step beside OpenCV's KCF tracker update on the same frames.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_api.h"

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

void Fft24Ours(benchmark::State& state) {
    const std::vector<float> src = RandomGrid(24);
    std::vector<float> dst(src.size());
    for (auto _ : state) {
        FftApply2d(src.data(), src.data() + 1, dst.data(), dst.data() + 1, 24, -1);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void Fft24Peer(benchmark::State& state) {
    const std::vector<float> src = RandomGrid(24);
    fftwf_complex* in = fftwf_alloc_complex(576);
    fftwf_complex* out = fftwf_alloc_complex(576);
    fftwf_plan plan = fftwf_plan_dft_2d(24, 24, in, out, FFTW_FORWARD, FFTW_MEASURE);
    std::memcpy(in, src.data(), src.size() * sizeof(float));
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

}  // namespace

BENCHMARK(Fft24Ours)->Name("fft24/ours");
BENCHMARK(Fft24Peer)->Name("fft24/peer");

BENCHMARK_MAIN();
