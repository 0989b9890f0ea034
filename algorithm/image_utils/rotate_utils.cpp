#define TK_LOG_TAG "RotateUtils"
#include "algorithm/image_utils/rotate_utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "algorithm/image_utils/image_kernels_internal.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace image_kernels {

namespace {

template <size_t E>
void TransposeC(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                int32_t height) {
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* row = src + srcStride * r;
        for (int32_t c = 0; c < width; ++c) {
            std::memcpy(dst + dstStride * c + static_cast<ptrdiff_t>(E) * r, row + E * c, E);
        }
    }
}

template <size_t E>
void ReverseRowC(const uint8_t* src, uint8_t* dst, int32_t width) {
    for (int32_t c = 0; c < width; ++c) {
        std::memcpy(dst + E * c, src + E * (width - 1 - c), E);
    }
}

}  // namespace

void Transpose1C(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                 int32_t height) {
    TransposeC<1>(src, srcStride, dst, dstStride, width, height);
}
void Transpose2C(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                 int32_t height) {
    TransposeC<2>(src, srcStride, dst, dstStride, width, height);
}
void Transpose3C(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int32_t width,
                 int32_t height) {
    TransposeC<3>(src, srcStride, dst, dstStride, width, height);
}
void ReverseRow1C(const uint8_t* src, uint8_t* dst, int32_t width) { ReverseRowC<1>(src, dst, width); }
void ReverseRow2C(const uint8_t* src, uint8_t* dst, int32_t width) { ReverseRowC<2>(src, dst, width); }
void ReverseRow3C(const uint8_t* src, uint8_t* dst, int32_t width) { ReverseRowC<3>(src, dst, width); }

}  // namespace image_kernels

namespace {

using image_kernels::ReverseRowFn;
using image_kernels::TransposeFn;

using image_kernels::TransposeBlock;
using image_kernels::TransposeStreamFn;

// Source blocks a transpose takes at a time: the block's output rows (one per column) stay in the
// cache while its rows stream through them, where one pass over the full width would evict each output
// line before its next bytes arrive. Bytes and chroma pairs run fastest in bands of 64 columns over the
// whole height; B,G,R pixels in blocks of 64 rows of 128 columns (measured on a 1920 x 1080 frame).
using TransposeBlocks = std::array<TransposeBlock, 3>;

constexpr TransposeBlocks kTransposeBlocks = {{{64, INT32_MAX}, {64, INT32_MAX}, {128, 64}}};
// The AVX2 B,G,R tile runs fastest in bands of 8 columns and 544 rows: 8 output rows written from start
// to end at a time, and the source lines of a band still cached for the next band (1920 x 1080 frame:
// 16 to 64 columns wide bands and the blocks above were 30 to 50% slower).
constexpr TransposeBlocks kTransposeBlocksAvx2 = {{{64, INT32_MAX}, {64, INT32_MAX}, {8, 544}}};

// Blocks of the streaming transpose, measured on 3840 x 2160 frames (kernel by turns with memcpy of its
// output). A block is read as `rows` runs of columns x E bytes and written as `columns` runs of rows x E
// bytes. The reads cost most: a band of 256-byte runs read row after row went at a third of the speed of
// one sequential pass, at 60% with the next block prefetched, and 512- to 1024-byte runs or deeper
// prefetch gained nothing more; streamed whole lines are written at full speed in any order. So the bands
// are wide, the steps give each output row several lines, and the staging block (112 to 160 KiB) stays
// in the L2. Blocks of 128 x 128 were 15 to 25% slower, full-width strips (sequential reads, one line an
// output row a step) two to three times slower, and two staging blocks taking turns (the next step turned
// while the lines of this one go out) gained 5% on B,G,R and lost 5% on NV12.
constexpr TransposeBlocks kStreamBlocksAvx2 = {{{512, 256}, {256, 256}, {256, 128}}};

// Output planes from this size on are streamed: beyond the cache an ordinary store first reads the line it
// writes, half as much memory traffic again as reading and writing the plane, and the output evicts the
// source. Measured: 1280 x 720 B,G,R (2.6 MiB) ran 30% and 1920 x 1080 luma (2 MiB) twice as slow
// streamed, 1920 x 1080 B,G,R (5.9 MiB) 10% and a 3840 x 2160 chroma plane (4 MiB) 25% faster.
constexpr size_t kTransposeStreamBytes = size_t{3} << 20;

std::atomic<size_t>& TransposeStreamBytes() {
    static std::atomic<size_t> bytes{kTransposeStreamBytes};
    return bytes;
}

// One set of rotation kernels per path, indexed by element size - 1 (luma byte, chroma pair, B,G,R pixel).
struct RotateKernels {
    TKKernelPath path;
    TransposeFn transpose[3];
    ReverseRowFn reverseRow[3];
    TransposeBlocks blocks;
    TransposeStreamFn stream;  // nullptr: this path does not stream
    TransposeBlocks streamBlocks;
};

#if defined(__x86_64__)
// The AVX2 row keeps the SSE4.1 B,G,R reversal: its 16-byte loads and stores already keep up with memory.
constexpr RotateKernels kRotateAvx2 = {
    TK_KERNEL_AVX2,
    {image_kernels::Transpose1Avx2, image_kernels::Transpose2Avx2, image_kernels::Transpose3Avx2},
    {image_kernels::ReverseRow1Avx2, image_kernels::ReverseRow2Avx2, image_kernels::ReverseRow3Sse41},
    kTransposeBlocksAvx2,
    image_kernels::TransposeStreamAvx2,
    kStreamBlocksAvx2};

// A set of kernels with another B,G,R row reversal, under the path that reversal needs.
constexpr RotateKernels WithReverseRow3(RotateKernels kernels, TKKernelPath path, ReverseRowFn reverse) {
    kernels.path = path;
    kernels.reverseRow[2] = reverse;
    return kernels;
}
#endif

const RotateKernels kRotatePaths[] = {
#if defined(__x86_64__)
    // Every AVX-512 CPU has AVX2: the AVX2 kernels, but the 64-byte B,G,R reversal.
    WithReverseRow3(kRotateAvx2, TK_KERNEL_AVX512, image_kernels::ReverseRow3Avx512),
    kRotateAvx2,
    {TK_KERNEL_SSE41,
     {image_kernels::Transpose1Sse41, image_kernels::Transpose2Sse41, image_kernels::Transpose3Sse41},
     {image_kernels::ReverseRow1Sse41, image_kernels::ReverseRow2Sse41, image_kernels::ReverseRow3Sse41},
     kTransposeBlocks,
     nullptr,
     kTransposeBlocks},
#endif
    {TK_KERNEL_NEON,
     {image_kernels::Transpose1Neon, image_kernels::Transpose2Neon, image_kernels::Transpose3Neon},
     {image_kernels::ReverseRow1Neon, image_kernels::ReverseRow2Neon, image_kernels::ReverseRow3Neon},
     kTransposeBlocks,
     nullptr,
     kTransposeBlocks},
};

const RotateKernels kRotateReference = {
    TK_KERNEL_SCALAR,
    {image_kernels::Transpose1C, image_kernels::Transpose2C, image_kernels::Transpose3C},
    {image_kernels::ReverseRow1C, image_kernels::ReverseRow2C, image_kernels::ReverseRow3C},
    kTransposeBlocks,
    nullptr,
    kTransposeBlocks};

const RotateKernels& PickRotateKernels() {
    for (const RotateKernels& kernels : kRotatePaths) {
        if (TKKernelPathEnabled(kernels.path)) {
            return kernels;
        }
    }
    return kRotateReference;
}

void TransposeInBlocks(const RotateKernels& kernels, const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                       ptrdiff_t dstStride, int32_t width, int32_t height, ptrdiff_t e) {
    const TransposeFn transpose = kernels.transpose[e - 1];
    const size_t outBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(e);
    if (kernels.stream != nullptr && outBytes >= TransposeStreamBytes().load(std::memory_order_relaxed) &&
        kernels.stream(transpose, e, src, srcStride, dst, dstStride, width, height, kernels.streamBlocks[e - 1])) {
        return;
    }
    const TransposeBlock block = kernels.blocks[e - 1];
    for (int32_t r = 0; r < height;) {
        const int32_t rows = std::min(block.rows, height - r);
        for (int32_t c = 0; c < width; c += block.columns) {
            transpose(src + srcStride * r + e * c, srcStride, dst + dstStride * c + e * r, dstStride,
                      std::min(block.columns, width - c), rows);
        }
        r += rows;
    }
}

// A plane of `height` rows of `width` elements, rows srcStride bytes apart, written tightly packed.
// 90: output row c is source column c from the bottom row upwards; 270: output row r is source column
// width - 1 - r from the top row downwards; 180: rows and elements in reverse order.
void RotatePlane(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, int32_t width, int32_t height,
                 int32_t elementSize, RotateAngle angle) {
    if (width < 1 || height < 1) {
        return;
    }
    const ptrdiff_t e = elementSize;
    const RotateKernels& kernels = PickRotateKernels();
    switch (angle) {
        case ROTATE_ANGLE_90:
            TransposeInBlocks(kernels, src + srcStride * (height - 1), -srcStride, dst, e * height, width, height, e);
            break;
        case ROTATE_ANGLE_270:
            TransposeInBlocks(kernels, src, srcStride, dst + e * height * (width - 1), -e * height, width, height, e);
            break;
        case ROTATE_ANGLE_180: {
            const ReverseRowFn reverse = kernels.reverseRow[elementSize - 1];
            for (int32_t r = 0; r < height; ++r) {
                reverse(src + srcStride * (height - 1 - r), dst + e * width * r, width);
            }
            break;
        }
        default:
            break;
    }
}

void YUVImgRotate0Degree(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t stride) {
    if (src == nullptr || dst == nullptr) {
        TK_LOGE("Image buffer is nullptr!");
        return;
    }
    // H luma rows and H / 2 chroma rows: for an odd height this is less than (H * W * 3) / 2, which would
    // read past the chroma plane.
    const int64_t rows = static_cast<int64_t>(height) + height / 2;
    if (stride == width) {
        const int64_t bytes = rows * stride;
        const size_t count = bytes > 0 ? static_cast<size_t>(bytes) : 0;
        const int err = memcpy_s(dst, count, src, count);
        if (err != EOK) {
            TK_LOGE("memcpy_s failed, err = %d!", err);
        }
        return;
    }
    for (int64_t i = 0; i < rows; ++i) {
        const int err =
            memcpy_s(dst + i * width, static_cast<size_t>(width), src + i * stride, static_cast<size_t>(width));
        if (err != EOK) {
            TK_LOGE("memcpy_s failed, err = %d!", err);
            return;
        }
    }
}

void YUVImgRotateTurn(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t stride,
                      RotateAngle angle) {
    if (src == nullptr || dst == nullptr) {
        TK_LOGE("Image buffer is nullptr!");
        return;
    }
    if (width < 1 || height < 1) {
        return;
    }
    RotatePlane(src, stride, dst, width, height, 1, angle);
    const uint8_t* chroma = src + static_cast<ptrdiff_t>(stride) * height;
    uint8_t* dstChroma = dst + static_cast<ptrdiff_t>(width) * height;
    RotatePlane(chroma, stride, dstChroma, width / 2, height / 2, 2, angle);
}

void YUVImgRotate90Degree(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t stride) {
    YUVImgRotateTurn(src, dst, width, height, stride, ROTATE_ANGLE_90);
}

void YUVImgRotate180Degree(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t stride) {
    YUVImgRotateTurn(src, dst, width, height, stride, ROTATE_ANGLE_180);
}

void YUVImgRotate270Degree(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t stride) {
    YUVImgRotateTurn(src, dst, width, height, stride, ROTATE_ANGLE_270);
}

}  // namespace

namespace image_kernels {

size_t SetTransposeStreamBytes(size_t bytes) { return TransposeStreamBytes().exchange(bytes); }

}  // namespace image_kernels

int32_t RotateUtils::RGBImgRotate(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, RotateAngle angle) {
    if (angle == ROTATE_ANGLE_90 || angle == ROTATE_ANGLE_180 || angle == ROTATE_ANGLE_270) {
        if (src == nullptr || dst == nullptr) {
            TK_LOGE("Image buffer is nullptr!");
            return 1;
        }
        RotatePlane(src, static_cast<ptrdiff_t>(width) * 3, dst, width, height, 3, angle);
        return 0;
    }
    const int64_t bytes = static_cast<int64_t>(width) * height * 3;
    const size_t count = bytes > 0 ? static_cast<size_t>(bytes) : 0;
    if (memcpy_s(dst, count, src, count) != EOK) {
        TK_LOGE("equal memcpy_s err.");
        return 1;
    }
    return 0;
}

int32_t RotateUtils::YUVImgRotate(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, RotateAngle angle,
                                  int32_t stride) {
    if (stride == 0) {
        stride = width;
    }
    if (stride < width) {
        TK_LOGE("WidthStride is invalid! Width %d, stride %d.", width, stride);
        return -1;
    }
    switch (angle) {
        case ROTATE_ANGLE_0:
            YUVImgRotate0Degree(src, dst, width, height, stride);
            return 0;
        case ROTATE_ANGLE_90:
            YUVImgRotate90Degree(src, dst, width, height, stride);
            return 0;
        case ROTATE_ANGLE_180:
            YUVImgRotate180Degree(src, dst, width, height, stride);
            return 0;
        case ROTATE_ANGLE_270:
            YUVImgRotate270Degree(src, dst, width, height, stride);
            return 0;
        default:
            TK_LOGE("Image angle is not supported! Angle is %d .", static_cast<int32_t>(angle));
            return -1;
    }
}

}  // namespace ovra
