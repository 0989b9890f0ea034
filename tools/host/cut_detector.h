// Scene cuts from the frame's luma alone: a coarse signature of each frame (a histogram and the mean
// of a grid of blocks, both from a sparse grid of samples) compared with the previous frame's. A
// hard cut changes both at once; a pan, a zoom or a face moving across the picture changes the block
// means but leaves most of the histogram, and a change of light moves the histogram but keeps the
// block pattern. What goes in: the 4:2:0 frame (only its luma plane is read). What comes out: the
// two distances, each from 0 (the same picture) to 1.
#ifndef TARVIK_TOOLS_HOST_CUT_DETECTOR_H
#define TARVIK_TOOLS_HOST_CUT_DETECTOR_H

#include <array>
#include <cstdint>

#include "engine/tarvik/common/tarvik_types.h"

namespace tarvik_host {

constexpr int kSignatureBins = 32;
constexpr int kSignatureBlocksX = 8;
constexpr int kSignatureBlocksY = 6;

struct LumaSignature {
    bool valid = false;
    int width = 0;
    int height = 0;
    std::array<float, kSignatureBins> histogram{};                      // fractions of the samples
    std::array<float, kSignatureBlocksX * kSignatureBlocksY> blocks{};  // mean luma per block, 0 ... 255
};

struct CutDistance {
    float histogram = 0.0f;  // half the L1 distance of the histograms: the share of samples that moved bin
    float blocks = 0.0f;     // mean absolute change of the block means, over 255
};

// Reads the signature of a 4:2:0 (or luma-only) frame: 0, or 1 when the record does not describe a
// whole luma plane inside its buffer (out is then invalid).
int32_t ReadLumaSignature(const ovra::AIImageInfo& yuv, LumaSignature& out);

// The distances of two signatures; a pair of different sizes, or with an invalid one, is as far
// apart as can be (1, 1).
CutDistance CompareSignatures(const LumaSignature& a, const LumaSignature& b);

}  // namespace tarvik_host

#endif
