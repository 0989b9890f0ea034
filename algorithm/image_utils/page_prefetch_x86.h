// Prefetch of a streamed source across 4 KiB pages, for the row kernels of the x86 twins. The hardware
// prefetchers follow a stream only within its page: each time a cold frame's read enters the next page,
// the first lines there come at the memory's full latency. A row loop that moves at most one line per
// pass calls one of these each pass; it issues one prefetch per page, when the address `ahead` bytes
// further on lies on the first line the walk will read in its page, so the prefetchers find that page
// already under way. A prefetch is a hint: one that reaches past the frame does nothing but fetch a line.
#ifndef TARVIK_ALGORITHM_IMAGE_UTILS_PAGE_PREFETCH_X86_H
#define TARVIK_ALGORITHM_IMAGE_UTILS_PAGE_PREFETCH_X86_H

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace ovra {
namespace image_kernels {

constexpr uintptr_t kPageBytes = 4096;
constexpr uintptr_t kPrefetchLine = 64;

// How far ahead of the loads the next page is touched. By turns against libyuv on cold 720p to 4K frames,
// 1 to 4 KiB ahead all gained; 2 KiB was among the best at every size. The non-temporal hint kept the
// output's lines in the cache better than a prefetch into all levels (T0) or into the L2 (T1) at 4K.
constexpr uintptr_t kPageAheadBytes = 2048;

// A walk towards lower addresses (a reversed row whose source is read from its end): it enters a page at
// the page's last line.
__attribute__((always_inline)) inline void PrefetchPageDown(const uint8_t* p) {
    const uintptr_t q = reinterpret_cast<uintptr_t>(p) - kPageAheadBytes;
    if ((q & (kPageBytes - 1)) >= kPageBytes - kPrefetchLine) {
        _mm_prefetch(reinterpret_cast<const char*>(q), _MM_HINT_NTA);
    }
}

// A walk towards higher addresses: it enters a page at the page's first line.
__attribute__((always_inline)) inline void PrefetchPageUp(const uint8_t* p) {
    const uintptr_t q = reinterpret_cast<uintptr_t>(p) + kPageAheadBytes;
    if ((q & (kPageBytes - 1)) < kPrefetchLine) {
        _mm_prefetch(reinterpret_cast<const char*>(q), _MM_HINT_NTA);
    }
}

}  // namespace image_kernels
}  // namespace ovra

#endif

#endif
