// Kernels behind RotateUtils, ConvertUtils and the NV12 conversion: the scalar reference of each, its
// NEON twin (native on aarch64, SIMDe elsewhere) and, where SIMDe's translation is too slow, an x86 twin.
// Every path of a kernel gives the same bytes as its reference.
#ifndef TARVIK_ALGORITHM_IMAGE_UTILS_IMAGE_KERNELS_INTERNAL_H
#define TARVIK_ALGORITHM_IMAGE_UTILS_IMAGE_KERNELS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "engine/tarvik/common/kernel_paths_internal.h"

namespace ovra {
namespace image_kernels {

// Columns of one NV12 conversion block: the block rule covers whole blocks only.
constexpr int32_t kNv12BlockWidth = 16;

// One row pair of NV12 to B,G,R over `blocks` whole blocks of 16 columns (block rule: max(Y, 16), b0 17683).
using Nv12BlocksFn = void (*)(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1,
                              int32_t blocks);
void Nv12ToBgrBlocksC(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1,
                      int32_t blocks);
void Nv12ToBgrBlocksNeon(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1,
                         int32_t blocks);
void Nv12ToBgrBlocksAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1,
                         int32_t blocks);

// Converts NV12 rows as FaceCVCommonUtils::ConvertNV12ToFixedBGR documents it (sizes already checked).
void ConvertNv12ToFixedBgr(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t stride,
                           int32_t dstPitch);

// count pixels of B,G,R to 0,B,G,R.
using BgrToXbgrFn = void (*)(const uint8_t* src, uint8_t* dst, size_t count);
void BgrToXbgrC(const uint8_t* src, uint8_t* dst, size_t count);
void BgrToXbgrNeon(const uint8_t* src, uint8_t* dst, size_t count);
void BgrToXbgrSse41(const uint8_t* src, uint8_t* dst, size_t count);
void BgrToXbgrAvx2(const uint8_t* src, uint8_t* dst, size_t count);
void BgrToXbgrAvx512(const uint8_t* src, uint8_t* dst, size_t count);

// Transpose of a plane of `height` rows of `width` elements of E bytes (E = 1, 2, 3): output row c is source
// column c. Strides are signed byte distances, so a negative stride walks rows upwards; the 90 and 270
// rotations are transposes with the source or the output walked from its last row.
using TransposeFn = void (*)(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                             int32_t height);
// Source columns by source rows a transpose takes at a time.
struct TransposeBlock {
    int32_t columns;
    int32_t rows;
};

// A transpose through `transpose` (one of the TransposeFn above, E = `e`) that writes the output in whole
// 64-byte lines with streaming stores, for planes larger than the cache: each block of `block` elements
// is turned into a staging block that stays in the cache, and every output line is streamed once all of
// its bytes are there; the bytes of an output row before its first and after its last whole line are
// stored normally. Returns false, having written nothing, when the plane's output rows are shorter than
// two lines, a block gives less than one line per output row, or the staging block cannot be allocated.
using TransposeStreamFn = bool (*)(TransposeFn transpose, ptrdiff_t e, const uint8_t* src, ptrdiff_t srcStride,
                                   uint8_t* dst, ptrdiff_t dstStride, int32_t width, int32_t height,
                                   TransposeBlock block);
bool TransposeStreamAvx2(TransposeFn transpose, ptrdiff_t e, const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                         ptrdiff_t dstStride, int32_t width, int32_t height, TransposeBlock block);

// Output bytes of a plane from which the 90 and 270 rotations stream their output (on a path that can);
// returns the previous value. Tests lower it to take the streaming transpose on small planes.
size_t SetTransposeStreamBytes(size_t bytes);

// Output row r is source row r with its `width` elements of E bytes in reverse order.
using ReverseRowFn = void (*)(const uint8_t* src, uint8_t* dst, int32_t width);

void Transpose1C(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                 int32_t height);
void Transpose2C(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                 int32_t height);
void Transpose3C(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                 int32_t height);
void Transpose1Neon(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height);
void Transpose2Neon(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height);
void Transpose3Neon(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height);

void Transpose1Sse41(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                     int32_t height);
void Transpose2Sse41(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                     int32_t height);
void Transpose3Sse41(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                     int32_t height);

void Transpose1Avx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height);
void Transpose2Avx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height);
void Transpose3Avx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                    int32_t height);

void ReverseRow1C(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow2C(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow3C(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow1Neon(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow2Neon(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow3Neon(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow1Sse41(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow2Sse41(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow3Sse41(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow1Avx2(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow2Avx2(const uint8_t* src, uint8_t* dst, int32_t width);
void ReverseRow3Avx512(const uint8_t* src, uint8_t* dst, int32_t width);

// A vector twin of a kernel and the path that must be enabled for it.
template <typename Fn>
struct KernelChoice {
    TKKernelPath path;
    Fn fn;
};

// The first enabled twin of the table (best first), else the reference.
template <typename Fn, size_t N>
Fn PickKernel(const KernelChoice<Fn> (&table)[N], Fn reference) {
    for (const KernelChoice<Fn>& choice : table) {
        if (choice.fn != nullptr && TKKernelPathEnabled(choice.path)) {
            return choice.fn;
        }
    }
    return reference;
}

}  // namespace image_kernels
}  // namespace ovra

#endif
