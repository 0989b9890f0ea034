// The physical limit of a pixel kernel on this machine: memcpy of as many bytes as the kernel writes,
// in the same run. A benchmark "<name>/copy" beside "<name>/ours" (or beside an absolute "<name>")
// gives the line RATIO_COPY <name> <ours / memcpy>.
#ifndef TARVIK_BENCH_BENCH_COPY_H
#define TARVIK_BENCH_BENCH_COPY_H

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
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

}  // namespace bench_copy

#endif
