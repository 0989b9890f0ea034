// A pair timed by turns: our kernel and its peer in one benchmark "<name>/pair", each call of one
// followed by a call of the other (the order swapped every iteration), so both see the same load of a
// shared host. ratios.py prints RATIO <name> <ours/peer> from the counter "ours_per_peer", the
// quotient of the two summed times; "ours_us" and "peer_us" are the mean times of one call. The
// benchmark's own time is a turn's (both calls), so that a side much slower than the other does not
// stretch the run.
//
// Before anything is timed the pair's check compares what the two sides wrote for the first input;
// a difference ends the benchmark with the error "output differs: ...", which ratios.py reports as a
// failed pair instead of a ratio.
//
// Inputs of pixel kernels are cold: a side is handed the index of the frame to read, and the frames
// cycled through outnumber the last-level cache (ColdFrames), as camera frames arrive from DMA.
#ifndef TARVIK_BENCH_BENCH_PAIR_H
#define TARVIK_BENCH_BENCH_PAIR_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvik_test {

struct Pair {
    std::function<void(size_t input)> ours;
    std::function<void(size_t input)> peer;
    // Empty when both sides' outputs for input 0 are equal (as far as the pair states), else why not.
    std::function<std::string()> check;
    size_t inputs = 1;  // distinct inputs the sides cycle through
};

// Last-level cache of this machine (32 MiB when the system does not say).
inline size_t LastLevelCacheBytes() {
    long bytes = -1;
#ifdef _SC_LEVEL3_CACHE_SIZE
    bytes = sysconf(_SC_LEVEL3_CACHE_SIZE);
#endif
    return bytes > 0 ? static_cast<size_t>(bytes) : size_t{32} << 20;
}

// Frames of `bytes` to cycle through so that together they hold twice the last-level cache (at least 2).
inline size_t ColdFrames(size_t bytes) {
    const size_t want = 2 * LastLevelCacheBytes();
    const size_t frames = bytes > 0 ? (want + bytes - 1) / bytes : 2;
    return frames < 2 ? 2 : frames;
}

// `count` frames of `bytes` random bytes each (one seed, so both sides read the same frames).
inline std::vector<std::vector<uint8_t>> RandomFrames(size_t bytes, size_t count, uint64_t seed = 42) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::vector<std::vector<uint8_t>> frames(count, std::vector<uint8_t>(bytes));
    for (std::vector<uint8_t>& f : frames) {
        for (size_t i = 0; i < bytes; i += 8) {
            x ^= x << 13;  // xorshift64: fast enough to fill gigabytes between benchmarks
            x ^= x >> 7;
            x ^= x << 17;
            for (size_t k = 0; k < 8 && i + k < bytes; ++k) {
                f[i + k] = static_cast<uint8_t>(x >> (8 * k));
            }
        }
    }
    return frames;
}

// The cold frames of `bytes` for every pair that reads frames of that size: made once and kept while
// pairs of the two latest sizes run.
inline std::shared_ptr<const std::vector<std::vector<uint8_t>>> SharedColdFrames(size_t bytes) {
    using Frames = std::vector<std::vector<uint8_t>>;
    static std::pair<size_t, std::shared_ptr<const Frames>> kept[2];
    for (const auto& k : kept) {
        if (k.second != nullptr && k.first == bytes) {
            return k.second;
        }
    }
    kept[1] = std::move(kept[0]);
    kept[0] = {bytes, std::make_shared<const Frames>(RandomFrames(bytes, ColdFrames(bytes)))};
    return kept[0].second;
}

// Empty when a and b hold the same bytes, else where they first differ.
inline std::string SameBytes(const uint8_t* a, const uint8_t* b, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        if (a[i] != b[i]) {
            return "byte " + std::to_string(i) + ": ours " + std::to_string(a[i]) + ", peer " + std::to_string(b[i]);
        }
    }
    return std::string();
}

// Empty when every float of a is within `tolerance` of b (a tolerance of 0 asks for equal values).
inline std::string SameFloats(const float* a, const float* b, size_t count, float tolerance = 0.0f) {
    for (size_t i = 0; i < count; ++i) {
        const float d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
        if (!(d <= tolerance)) {
            return "value " + std::to_string(i) + ": ours " + std::to_string(a[i]) + ", peer " + std::to_string(b[i]);
        }
    }
    return std::string();
}

inline void RunPair(benchmark::State& state, const Pair& pair) {
    using Clock = std::chrono::steady_clock;
    pair.ours(0);
    pair.peer(0);
    const std::string differs = pair.check ? pair.check() : std::string("the pair has no output check");
    if (!differs.empty()) {
        state.SkipWithError(("output differs: " + differs).c_str());
        for (auto _ : state) {
        }
        return;
    }
    double oursSeconds = 0.0;
    double peerSeconds = 0.0;
    size_t turn = 0;
    for (auto _ : state) {
        const size_t input = turn % pair.inputs;
        const bool oursFirst = (turn & 1) == 0;
        ++turn;
        double times[2] = {0.0, 0.0};
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == oursFirst;
            const Clock::time_point t0 = Clock::now();
            (ours ? pair.ours : pair.peer)(input);
            benchmark::ClobberMemory();
            const Clock::time_point t1 = Clock::now();
            times[ours ? 0 : 1] = std::chrono::duration<double>(t1 - t0).count();
        }
        oursSeconds += times[0];
        peerSeconds += times[1];
        state.SetIterationTime(times[0] + times[1]);
    }
    if (peerSeconds > 0.0 && state.iterations() > 0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["ours_per_peer"] = oursSeconds / peerSeconds;
        state.counters["ours_us"] = oursSeconds * 1e6 / n;
        state.counters["peer_us"] = peerSeconds * 1e6 / n;
    }
}

// Registers "<name>/pair"; `make()` builds the pair (inputs, outputs and the two sides) when the
// benchmark first runs, so that the frames of pairs not selected are never allocated.
template <typename Make>
void RegisterPair(const std::string& name, Make make) {
    benchmark::RegisterBenchmark((name + "/pair").c_str(),
                                 [make](benchmark::State& s) {
                                     const Pair pair = make();
                                     RunPair(s, pair);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace tarvik_test

#endif
