// The one place that chooses between the scalar reference of a kernel and its vector twins.
// Tests mask paths off to compare every path with the reference on the same input.
#ifndef TARVIK_ENGINE_TARVIK_COMMON_KERNEL_PATHS_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_COMMON_KERNEL_PATHS_INTERNAL_H

#include <cstdint>

namespace ovra {

enum TKKernelPath : uint32_t {
    TK_KERNEL_SCALAR = 0,
    TK_KERNEL_NEON = 1u << 0,  // native on aarch64, through SIMDe elsewhere
    TK_KERNEL_SSE41 = 1u << 1,
    TK_KERNEL_AVX2 = 1u << 2,
    TK_KERNEL_AVX512 = 1u << 3,  // AVX-512 with the byte permutes (F, BW, VBMI)
};

// Paths this build and this CPU can run (the scalar reference is always available).
uint32_t TKKernelPathsAvailable();

// Restricts the paths kernels may use; TKKernelPathsAvailable() restores all. Not for use while
// kernels run on other threads.
void TKSetKernelPathMask(uint32_t mask);

// Whether kernels may use the path: available and not masked off.
bool TKKernelPathEnabled(TKKernelPath path);

}  // namespace ovra

#endif
