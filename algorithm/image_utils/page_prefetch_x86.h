// Prefetch of a cold source across 4 KiB pages, for the row kernels of the x86 twins. The hardware
// prefetchers follow a stream only within its page: each time the read of a frame that comes from memory
// enters the next page, its first lines there arrive at the memory's full latency. These touch the first
// line the walk will read in each page a little ahead of the walk, so that page is already under way when
// the walk gets there. A prefetch is only a hint: one that reaches past the frame fetches a line and
// changes nothing.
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

// How far ahead of the loads a page is touched. On the B,G,R half turn by turns against libyuv on cold
// frames, 512 bytes to 4 KiB ahead all gained, within a few percent of each other (8 KiB less at 1080p).
// The non-temporal hint beat a prefetch into every level (T0): 0.81 against 0.90 of libyuv on the 720p
// X,B,G,R conversion and 0.88 against 0.92 on the 4K B,G,R half turn; the prefetched source then leaves
// the cached output in place.
constexpr uintptr_t kPageAheadBytes = 2048;

// A run of `bytes` from `first` read from its end downwards (a reversed row), prefetched before the walk:
// the last line of every page that the walk's address kPageAheadBytes further on enters. Issued once a
// row, not from the row's loop: a check in every pass measured the same.
inline void PrefetchPagesDown(const uint8_t* first, size_t bytes) {
    const uintptr_t low = reinterpret_cast<uintptr_t>(first) - kPageAheadBytes;
    const uintptr_t high = low + bytes;
    uintptr_t line = (high & ~(kPageBytes - 1)) + kPageBytes - kPrefetchLine;
    if (line >= high) {
        line -= kPageBytes;
    }
    // `line < high` ends the walk when it wraps below address 0.
    for (; line >= low && line < high; line -= kPageBytes) {
        _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_NTA);
    }
}

// For a loop that walks a long run upwards at most one line a pass: called every pass with the pass's
// address, it prefetches the first line of a page when the address kPageAheadBytes further on lies on it.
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
