// Frames and parameter blocks for the NPU stage tests. The block is written byte by byte at its wire
// offsets, independently of any record type of the library.
#ifndef TARVIK_TESTS_SUPPORT_NPU_STAGE_TEST_UTIL_H
#define TARVIK_TESTS_SUPPORT_NPU_STAGE_TEST_UTIL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik_test {

// Builds a parameter block as raw bytes and makes uniform frames to go with it. The block is a
// 64-byte head shared by the batch, followed by one 96-byte record per image. The setters place
// little-endian values at fixed offsets in one byte vector, so the last write to a byte wins.
// Crop, Resize and Pad also set a flag byte in their record, which stays 0 until they are called.
constexpr uint16_t kHalfOne = 0x3C00;

class BlockWriter {
public:
    // Batch 2 gives 64 + 2 * 96 = 256 zeroed bytes. The count is stored in a single byte, so batch
    // must not exceed 255. The Var slots start at 1.0 rather than 0 in each record.
    explicit BlockWriter(uint32_t batch) : bytes_(64 + 96 * batch, 0) {
        bytes_[4] = static_cast<uint8_t>(batch);
        bytes_[5] = batch > 1 ? 1 : 0;
        for (uint32_t k = 0; k < batch; ++k) {
            Var(k, kHalfOne, kHalfOne, kHalfOne, kHalfOne);
        }
    }

    void U8(size_t offset, uint8_t v) { bytes_[offset] = v; }
    // Keeps the low 16 bits, so signed values and half-float bit patterns both pass through: -100
    // becomes 0xFF9C, stored as 9C FF.
    void I16(size_t offset, int32_t v) {
        const uint16_t u = static_cast<uint16_t>(v);
        bytes_[offset] = static_cast<uint8_t>(u & 0xFF);
        bytes_[offset + 1] = static_cast<uint8_t>(u >> 8);
    }
    void I32(size_t offset, int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) {
            bytes_[offset + i] = static_cast<uint8_t>((u >> (8 * i)) & 0xFF);
        }
    }

    // inputFormat 1 (YUV 4:2:0 semi-planar) or 2 (X,B,G,R).
    void Image(uint8_t format, int32_t width, int32_t height) {
        U8(0, format);
        // ChannelSwap writes this same byte, so it takes effect only when called after Image.
        U8(3, format == 2 ? 1 : 0);
        I32(8, width);
        I32(12, height);
    }
    void ChannelSwap(bool on) { U8(3, on ? 1 : 0); }
    void ChromaSwap(bool on) { U8(2, on ? 1 : 0); }
    void Csc(const std::array<int16_t, 9>& matrix, const std::array<uint8_t, 3>& inputBias) {
        U8(1, 1);
        for (int i = 0; i < 9; ++i) {
            I16(16 + 2 * i, matrix[i]);
        }
        for (int i = 0; i < 3; ++i) {
            U8(43 + i, inputBias[i]);
        }
    }
    // BT.601 limited range to B, G, R, as the YUV service writes it for BGR models.
    void CscBgr() { Csc({298, 516, 0, 298, -100, -208, 298, 0, 409}, {16, 128, 128}); }

    // Record 1 starts at 64 + 96 = 160, which puts its crop x at byte 168. The index is not
    // checked: k must be below the batch count.
    size_t Rec(uint32_t k) const { return 64 + 96 * k; }
    void Crop(uint32_t k, int32_t x, int32_t y, int32_t w, int32_t h) {
        U8(Rec(k) + 0, 1);
        I32(Rec(k) + 8, x);
        I32(Rec(k) + 12, y);
        I32(Rec(k) + 16, w);
        I32(Rec(k) + 20, h);
    }
    // The input size is written as given, not derived from an earlier Crop.
    void Resize(uint32_t k, int32_t inW, int32_t inH, int32_t outW, int32_t outH) {
        U8(Rec(k) + 1, 1);
        I32(Rec(k) + 24, inW);
        I32(Rec(k) + 28, inH);
        I32(Rec(k) + 32, outW);
        I32(Rec(k) + 36, outH);
    }
    void Pad(uint32_t k, int32_t top, int32_t bottom, int32_t left, int32_t right) {
        U8(Rec(k) + 2, 1);
        I32(Rec(k) + 40, top);
        I32(Rec(k) + 44, bottom);
        I32(Rec(k) + 48, left);
        I32(Rec(k) + 52, right);
    }
    void Rotate(uint32_t k, uint8_t value) { U8(Rec(k) + 3, value); }
    void Mean(uint32_t k, int32_t m0, int32_t m1, int32_t m2, int32_t m3) {
        const int32_t m[4] = {m0, m1, m2, m3};
        for (int c = 0; c < 4; ++c) {
            I16(Rec(k) + 56 + 2 * c, m[c]);
        }
    }
    void Min(uint32_t k, uint16_t m0, uint16_t m1, uint16_t m2, uint16_t m3) {
        const uint16_t m[4] = {m0, m1, m2, m3};
        for (int c = 0; c < 4; ++c) {
            I16(Rec(k) + 64 + 2 * c, m[c]);
        }
    }
    // Takes half-float bit patterns, not integers: kHalfOne is stored as 00 3C.
    void Var(uint32_t k, uint16_t v0, uint16_t v1, uint16_t v2, uint16_t v3) {
        const uint16_t v[4] = {v0, v1, v2, v3};
        for (int c = 0; c < 4; ++c) {
            I16(Rec(k) + 72 + 2 * c, v[c]);
        }
    }

    // Refers to the writer's own storage, so it must not outlive the writer; edits through it
    // change the block.
    std::vector<uint8_t>& Bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// X,B,G,R frame, every pixel (0, b, g, r).
inline std::vector<uint8_t> UniformXbgr(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < img.size(); i += 4) {
        img[i] = 0;
        img[i + 1] = b;
        img[i + 2] = g;
        img[i + 3] = r;
    }
    return img;
}

inline void SetXbgr(std::vector<uint8_t>& img, int w, int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    // With w = 4, pixel (1, 2) starts at byte (2 * 4 + 1) * 4 = 36. Byte 0 of the pixel keeps its
    // value, and the position is not checked.
    uint8_t* p = &img[(static_cast<size_t>(y) * w + x) * 4];
    p[1] = b;
    p[2] = g;
    p[3] = r;
}

// YUV 4:2:0 semi-planar frame of one colour; the chroma pair holds (first, second).
inline std::vector<uint8_t> UniformYuv(int w, int h, uint8_t y, uint8_t first, uint8_t second) {
    // The luma value fills the whole buffer first, then the loop overwrites the chroma part. A 4 x
    // 2 frame has 8 luma bytes and two chroma pairs; w and h must be even so that the pairs come
    // out whole.
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * 3 / 2, y);
    for (size_t i = static_cast<size_t>(w) * h; i < img.size(); i += 2) {
        img[i] = first;
        img[i + 1] = second;
    }
    return img;
}

}  // namespace tarvik_test

#endif
