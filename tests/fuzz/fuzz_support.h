// Helpers shared by the fuzz targets: quiet logging, the values an outside source may hand over
// (non-finite, huge, negative zero, denormal) and a check that makes libFuzzer keep the input.
#ifndef TARVIK_TESTS_FUZZ_FUZZ_SUPPORT_H
#define TARVIK_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/log/ai_log.h"

namespace tarvik_fuzz {

// Error lines are still formatted (their arguments are part of what is tested) but go nowhere.
inline void QuietLogs() {
    ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
    ovra::SetLogSink([](int, const std::string&, const std::string&) {});
}

// A broken invariant: print it and abort, so that libFuzzer saves the input as a reproducer.
#define TARVIK_FUZZ_CHECK(cond, ...)                                                           \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "invariant broken: %s (%s:%d): ", #cond, __FILE__, __LINE__); \
            std::fprintf(stderr, __VA_ARGS__);                                                 \
            std::fprintf(stderr, "\n");                                                        \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// A float as a network or a host may deliver it: mostly ordinary values, often the edge ones.
inline float AnyFloat(FuzzedDataProvider& in) {
    static const float kEdges[] = {0.0f,
                                   -0.0f,
                                   1.0f,
                                   -1.0f,
                                   0.5f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::max(),
                                   -std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::denorm_min(),
                                   2147483648.0f,
                                   -2147483904.0f,
                                   4294967296.0f,
                                   1e20f,
                                   -1e20f,
                                   65536.0f,
                                   100.0f};
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind < 64) {
        return kEdges[kind % (sizeof(kEdges) / sizeof(kEdges[0]))];
    }
    if (kind < 128) {
        uint32_t bits = in.ConsumeIntegral<uint32_t>();
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        return f;
    }
    return in.ConsumeFloatingPointInRange<float>(-4096.0f, 4096.0f);
}

// A float that is finite and within +-limit.
inline float FiniteFloat(FuzzedDataProvider& in, float limit) {
    return in.ConsumeFloatingPointInRange<float>(-limit, limit);
}

inline bool Finite(float v) { return std::isfinite(v); }

}  // namespace tarvik_fuzz

#endif
