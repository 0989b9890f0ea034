// Helpers shared by the fuzz targets: quiet logging, the values an outside source may hand over
// (non-finite, huge, negative zero, denormal) and a check that makes libFuzzer keep the input.
#ifndef TARVIK_TESTS_FUZZ_FUZZ_SUPPORT_H
#define TARVIK_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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

// With TARVIK_FUZZ_VERBOSE set, a harness tells what became of each input (for writing seeds).
inline bool Verbose() {
    static const bool verbose = std::getenv("TARVIK_FUZZ_VERBOSE") != nullptr;
    return verbose;
}
#define TARVIK_FUZZ_NOTE(...)                  \
    do {                                       \
        if (tarvik_fuzz::Verbose()) {          \
            std::fprintf(stderr, __VA_ARGS__); \
            std::fprintf(stderr, "\n");        \
        }                                      \
    } while (0)

// Reads little-endian fields from the front of a fuzz input, zeros once it is used up, so that
// seeds are plain packed records (tests/fuzz/make_seeds.py writes them).
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t Remaining() const { return size_ - pos_; }
    uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    bool Bool() { return (U8() & 1) != 0; }
    // Any bit pattern: NaN, infinities, denormals and huge values included.
    float F32() {
        const uint32_t bits = U32();
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        return f;
    }
    // The next n bytes (fewer when the input ends).
    std::string Bytes(size_t n) {
        n = n < Remaining() ? n : Remaining();
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }
    std::string Rest() { return Bytes(Remaining()); }

private:
    uint64_t Take(size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n && pos_ < size_; ++i, ++pos_) {
            v |= static_cast<uint64_t>(data_[pos_]) << (8 * i);
        }
        return v;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

inline bool Finite(float v) { return std::isfinite(v); }

// Network outputs: buffers of exactly count floats (a buffer of none is still a distinct
// allocation, so any read of it is seen), or none at all.
struct FloatBuffers {
    std::vector<std::unique_ptr<float[]>> owned;
    std::vector<size_t> counts;
    std::vector<float*> pointers;

    void Add(size_t count, bool null) {
        owned.emplace_back(null ? nullptr : new float[count]);
        counts.push_back(null ? 0 : count);
        pointers.push_back(owned.back().get());
    }

    // One value everywhere, then a few cells set one by one.
    void Fill(Reader& in) {
        const float base = in.F32();
        for (size_t i = 0; i < owned.size(); ++i) {
            for (size_t k = 0; k < counts[i]; ++k) {
                owned[i][k] = base;
            }
        }
        const int writes = in.U8() % 48;
        for (int k = 0; k < writes && !owned.empty(); ++k) {
            const size_t i = in.U8() % owned.size();
            const size_t at = in.U16();
            const float v = in.F32();
            if (counts[i] != 0) {
                owned[i][at % counts[i]] = v;
            }
        }
    }
};

}  // namespace tarvik_fuzz

#endif
