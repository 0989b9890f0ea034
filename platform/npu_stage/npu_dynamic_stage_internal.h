// Emulation of the NPU's dynamic pre-processing stage, for backends that run on the host a model
// whose inputs are (image tensor, parameter block) pairs.
//
// The block is read byte by byte at its wire offsets (little-endian): a 64-byte header
//   0 inputFormat (1 YUV 4:2:0 semi-planar, 2 X,B,G,R), 1 cscSwitch, 2 chromaSwapSwitch,
//   3 channelSwapSwitch, 4 batchNum (1..5), 8 srcImageW, 12 srcImageH (int32), 16 cscMatrix
//   (9 x int16, row-major, 256 = 1.0), 40 cscOutputBias (3 x uint8), 43 cscInputBias (3 x uint8);
// then batchNum 96-byte records, record k at byte 64 + 96 k:
//   0 cropSwitch, 1 resizeSwitch, 2 paddingSwitch, 3 rotateValue, 8 cropX, cropY, cropW, cropH,
//   24 resizeInputW, resizeInputH, resizeOutputW, resizeOutputH, 40 paddingTop, paddingBottom,
//   paddingLeft, paddingRight (int32 each), 56 mean (4 x int16), 64 min (4 x half),
//   72 varReciprocal (4 x half).
//
// The image is tightly packed, srcImageW pixels to the row: for YUV, srcImageW x srcImageH luma
// bytes and then srcImageH / 2 rows of srcImageW / 2 chroma pairs (1.5 bytes per pixel); for
// X,B,G,R, four bytes per pixel. A longer image or block is accepted, the extra bytes are not read.
//
// Per batch entry, in this order:
//  1. Colour: YUV pixels give (Y, U, V) with U the first byte of the chroma pair and V the second
//     (the NPU's native order, NV12); chromaSwapSwitch exchanges the two. X,B,G,R pixels give their
//     first three bytes (X, B, G), or with channelSwapSwitch the last three (B, G, R). With
//     cscSwitch the three values c go through the matrix:
//       out_i = clamp(((sum_j m_ij (c_j - inBias_j)) + 128) >> 8) + outBias_i, 0, 255)
//     (rounded to nearest, halves upward). The luminance matrix (256,0,0 / 0,0,0 / 0,0,0) with zero
//     biases therefore gives Y in channel 0 and zeros elsewhere.
//  2. Crop to (cropX, cropY, cropW, cropH) when cropSwitch is set, else the whole image.
//  3. Resize of that region from resizeInputW x resizeInputH (which must equal the region's size) to
//     resizeOutputW x resizeOutputH when resizeSwitch is set. The stage samples as the library's CPU
//     pre-processing does, so that a network sees the same pixels on either device; the choice is
//     made per record:
//     - Neither size grows: nearest pixel, taken at the pixel's corner. Source columns are
//       accumulated in single precision step by step, x_0 = float(cropX), x_{j+1} = x_j +
//       float(in) / float(out), and column j reads trunc(x_j); row i reads cropY +
//       trunc((float(inH) / float(outH)) * float(i)). (Without cropSwitch, cropX and cropY are 0.)
//     - Either size grows: bilinear in both directions with pixel centres at half-pixel positions
//       and 11-bit weights (2048 = 1.0). For column j, f = float((double(in) / double(out)) *
//       (j + 0.5) - 0.5); the left tap is column floor(f) of the region with weight
//       trunc((floor(f) - f + 1) * 2048) in single precision, the right tap the next column with
//       the rest of 2048; rows likewise. The pixel is (sum of weight products x pixels) >> 22,
//       i.e. truncated to 8 bits.
//     Taps that fall outside the region are moved to its nearest edge pixel, so the edge repeats and
//     nothing outside the crop is sampled (the CPU blend reads one pixel beyond the crop there).
//  4. Clockwise quarter turn by rotateValue (0 none, 1 = 90, 2 = 180, 3 = 270): resized pixel
//     (row i, column j) of an outH x outW image lands at (j, outH - 1 - i), (outH - 1 - i,
//     outW - 1 - j) or (outW - 1 - j, i).
//  5. Padding (top, bottom, left, right) around the turned image. Padded elements of the network
//     input are 0.0, written as they are and not normalised (as the CPU float service pads).
//  6. Channel k of every image pixel becomes (pixel_k - mean_k - min_k) * varReciprocal_k in
//     single precision; min and varReciprocal are IEEE 754 half-precision values, applied as decoded.
//
// Checks, all made before any pixel is read: the block holds its header and batchNum records; the
// image size is 1..4096 in both directions, the width a multiple of 16 and, for YUV, the height
// even; the image holds the bytes of that size; per record the crop lies inside the image and is
// not empty, the resize sizes are in the ranges the NPU accepts (input width 16..1920, input height
// >= 16, output width 16..768, output height >= 16, each direction scaled by 1/16..16), every
// padding is >= 0, each mean is 0..255, rotateValue < 4, and the padded, turned size equals the
// network input's height and width.
#ifndef TARVIK_PLATFORM_NPU_STAGE_NPU_DYNAMIC_STAGE_INTERNAL_H
#define TARVIK_PLATFORM_NPU_STAGE_NPU_DYNAMIC_STAGE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovra {

// What the network takes per batch entry.
struct NpuStageOutputShape {
    uint32_t channels = 3;  // 1 to 3: the first channels of the converted pixels
    uint32_t height = 0;
    uint32_t width = 0;
    bool nhwc = false;      // interleaved (h, w, c) per entry; otherwise planar (c, h, w)
    uint32_t maxBatch = 0;  // the network's batch size; 0 accepts any batchNum
};

// Fills out with batchNum x channels x height x width floats, entry by entry, and returns true. On
// failure returns false, leaves out empty and puts the reason into error (the caller logs it).
bool RunNpuDynamicStage(const void* image, size_t imageBytes, const void* block, size_t blockBytes,
                        const NpuStageOutputShape& shape, std::vector<float>& out, std::string& error);

// IEEE 754 binary16 bit pattern to single precision, exactly (subnormals, infinities, NaNs).
float NpuStageHalfToFloat(uint16_t value);

}  // namespace ovra

#endif
