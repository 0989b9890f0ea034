// Kernel path masks a test runs under: the scalar reference alone, then each vector path this CPU has.
#ifndef TARVIK_TESTS_SUPPORT_KERNEL_PATH_PARAMS_H
#define TARVIK_TESTS_SUPPORT_KERNEL_PATH_PARAMS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tarvik/common/kernel_paths_internal.h"

namespace tarvik_test {

inline std::vector<uint32_t> VectorPathMasks() {
    std::vector<uint32_t> masks;
    for (uint32_t path : {ovra::TK_KERNEL_NEON, ovra::TK_KERNEL_SSE41, ovra::TK_KERNEL_AVX2}) {
        if ((ovra::TKKernelPathsAvailable() & path) != 0) {
            masks.push_back(path);
        }
    }
    return masks;
}

inline std::string PathName(uint32_t mask) {
    switch (mask) {
        case ovra::TK_KERNEL_NEON:
            return "neon";
        case ovra::TK_KERNEL_SSE41:
            return "sse41";
        case ovra::TK_KERNEL_AVX2:
            return "avx2";
        case ovra::TK_KERNEL_AVX512:
            return "avx512";
        default:
            return "scalar";
    }
}

// Restores every path when a test ends.
class ScopedPathMask {
public:
    explicit ScopedPathMask(uint32_t mask) { ovra::TKSetKernelPathMask(mask); }
    ~ScopedPathMask() { ovra::TKSetKernelPathMask(ovra::TKKernelPathsAvailable()); }
    ScopedPathMask(const ScopedPathMask&) = delete;
    ScopedPathMask& operator=(const ScopedPathMask&) = delete;
};

}  // namespace tarvik_test

#endif
