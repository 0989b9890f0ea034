// The physical limit of a pixel kernel on this machine: memcpy of as many bytes as the kernel writes,
// in the same run. A benchmark "<name>/copy" beside "<name>/ours" (or beside an absolute "<name>")
// gives the line RATIO_COPY <name> <ours / memcpy>.
//
// Register() times the memcpy on its own; ratios.py then divides two medians taken at different
// moments, and on a shared host the memcpy alone drifts by a third between runs. RegisterInterleaved()
// runs the kernel and the memcpy by turns in one benchmark, times each of them, and reports the
// quotient of the two sums as the counter "ours_per_copy", which ratios.py prefers: both sides then
// see the same load of the host.
#ifndef TARVIK_BENCH_BENCH_COPY_H
#define TARVIK_BENCH_BENCH_COPY_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bench_copy {

inline void Copy(benchmark::State& state, size_t bytes) {
    std::vector<uint8_t> src(bytes, 0x5A);
    std::vector<uint8_t> dst(bytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

inline void Register(const std::string& name, size_t bytes) {
    benchmark::RegisterBenchmark((name + "/copy").c_str(), [bytes](benchmark::State& s) {
        Copy(s, bytes);
    })->Unit(benchmark::kMicrosecond);
}

// Per iteration the kernel twice and the memcpy of `bytes` twice, both into one output buffer of `bytes`
// (the memcpy from one more buffer of that size), so the by-turns run touches little more memory than
// the kernel alone. Only the second call of each is timed: each timed call finds the caches as a loop of
// its own would leave them. The benchmark's own time is the memcpy's; "ours_us" is the kernel's mean time.
template <typename Make>
void Interleaved(benchmark::State& state, size_t bytes, Make& make) {
    using Clock = std::chrono::steady_clock;
    std::vector<uint8_t> src(bytes, 0x5A);
    std::vector<uint8_t> dst(bytes, 0);
    auto kernel = make(dst.data());
    const auto copy = [&] {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    };
    double kernelSeconds = 0.0;
    double copySeconds = 0.0;
    for (auto _ : state) {
        kernel();
        benchmark::ClobberMemory();
        const Clock::time_point t0 = Clock::now();
        kernel();
        benchmark::ClobberMemory();
        const Clock::time_point t1 = Clock::now();
        copy();
        const Clock::time_point t2 = Clock::now();
        copy();
        const Clock::time_point t3 = Clock::now();
        const double copyTime = std::chrono::duration<double>(t3 - t2).count();
        kernelSeconds += std::chrono::duration<double>(t1 - t0).count();
        copySeconds += copyTime;
        state.SetIterationTime(copyTime);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    if (copySeconds > 0.0 && state.iterations() > 0) {
        state.counters["ours_per_copy"] = kernelSeconds / copySeconds;
        state.counters["ours_us"] = kernelSeconds * 1e6 / static_cast<double>(state.iterations());
    }
}

// `make(dst)` builds the kernel: a callable that runs the kernel once per call, writing its `bytes`
// of output at dst.
template <typename Make>
void RegisterInterleaved(const std::string& name, size_t bytes, Make make) {
    benchmark::RegisterBenchmark((name + "/copy").c_str(),
                                 [bytes, make](benchmark::State& s) { Interleaved(s, bytes, make); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace bench_copy

#endif
