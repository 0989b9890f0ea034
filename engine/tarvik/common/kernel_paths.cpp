#include "engine/tarvik/common/kernel_paths_internal.h"

#include <atomic>

namespace ovra {

namespace {

uint32_t DetectPaths() {
    uint32_t paths = TK_KERNEL_NEON;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.1")) {
        paths |= TK_KERNEL_SSE41;
    }
    if (__builtin_cpu_supports("avx2")) {
        paths |= TK_KERNEL_AVX2;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi")) {
        paths |= TK_KERNEL_AVX512;
    }
#endif
    return paths;
}

std::atomic<uint32_t>& Mask() {
    static std::atomic<uint32_t> mask{DetectPaths()};
    return mask;
}

}  // namespace

uint32_t TKKernelPathsAvailable() {
    static const uint32_t paths = DetectPaths();
    return paths;
}

void TKSetKernelPathMask(uint32_t mask) { Mask().store(mask & TKKernelPathsAvailable(), std::memory_order_relaxed); }

bool TKKernelPathEnabled(TKKernelPath path) {
    return (Mask().load(std::memory_order_relaxed) & static_cast<uint32_t>(path)) != 0;
}

}  // namespace ovra
