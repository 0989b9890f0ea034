// Pre-processing records: one EngineAippParam per model input image, and the NPU's dynamic
// pre-processing parameter block (a 64-byte header, then one 96-byte record per batch entry).
#ifndef TARVIK_ENGINE_TARVIK_AIPP_SERVICE_AIPP_PARAM_H
#define TARVIK_ENGINE_TARVIK_AIPP_SERVICE_AIPP_PARAM_H

#include <cstddef>
#include <cstdint>

namespace ovra {

struct EngineCropParam {
    uint32_t cropXmin = 0;
    uint32_t cropYmin = 0;
    uint32_t cropW = 0;
    uint32_t cropH = 0;
    bool cropSwitch = false;
};

struct EngineResizeParam {
    uint32_t inputW = 0;
    uint32_t inputH = 0;
    uint32_t outputW = 0;
    uint32_t outputH = 0;
    bool resizeSwitch = false;
};

struct EnginePaddingParam {
    uint32_t paddingLeft = 0;
    uint32_t paddingTop = 0;
    uint32_t paddingRight = 0;
    uint32_t paddingBottom = 0;
    bool paddingSwitch = false;
};

struct EngineMeanParam {
    uint16_t mean0 = 0;
    uint16_t mean1 = 0;
    uint16_t mean2 = 0;
    uint16_t mean3 = 0;
    bool meanSwitch = false;
};

// Per-channel factors as IEEE 754 half-precision bit patterns (0x3C00 = 1.0).
constexpr uint16_t kHalfOne = 0x3C00;
constexpr uint16_t kHalfOneBy255 = 0x1C04;  // about 1/255

struct EngineVarParam {
    uint16_t varReci0 = 0;
    uint16_t varReci1 = 0;
    uint16_t varReci2 = 0;
    uint16_t varReci3 = 0;
    bool varSwitch = false;
};

// Clockwise rotation of the result: 0 none, 1 = 90, 2 = 180, 3 = 270.
struct EngineRotateParam {
    uint8_t rotateParam = 0;
};

struct EngineAippParam {
    EngineCropParam crop;
    EngineResizeParam resize;
    EnginePaddingParam padding;
    EngineMeanParam mean;
    EngineVarParam var;
    EngineRotateParam rotate;
    int32_t imageFormat = 11;  // colour order the model expects (TKImageFormat)
};

constexpr uint32_t AIPP_DYN_PARAM_SIZE = 64;
constexpr uint32_t AIPP_DYN_BATCH_PARAM_SIZE = 96;
constexpr uint32_t AIPP_DYN_MAX_BATCH = 5;

#pragma pack(push, 1)
// Header of the block, little-endian, every unlisted byte 0.
struct AippDynParam {
    uint8_t inputFormat;        // 1 YUV 4:2:0 semi-planar 8-bit, 2 X,B,G,R 32-bit pixels
    uint8_t cscSwitch;          // 1 when a colour-space matrix is given
    uint8_t chromaSwapSwitch;   // 1 to swap the two chroma bytes
    uint8_t channelSwapSwitch;  // 1 for X,B,G,R input
    uint8_t batchNum;           // records that follow, 1 to 5
    uint8_t multiBatch;         // 1 when batchNum > 1
    uint8_t reserved0[2];
    int32_t srcImageW;
    int32_t srcImageH;
    int16_t cscMatrix[9];  // row-major, 256 = 1.0
    uint8_t reserved1[6];
    uint8_t cscOutputBias[3];  // at byte 40
    uint8_t cscInputBias[3];   // at byte 43
    uint8_t reserved2[18];
};

// One record per batch entry, at byte 64 + 96 * k.
struct AippDynBatchParam {
    uint8_t cropSwitch;
    uint8_t resizeSwitch;
    uint8_t paddingSwitch;
    uint8_t rotateValue;
    uint8_t reserved0[4];
    int32_t cropX;
    int32_t cropY;
    int32_t cropW;
    int32_t cropH;
    int32_t resizeInputW;
    int32_t resizeInputH;
    int32_t resizeOutputW;
    int32_t resizeOutputH;
    int32_t paddingTop;
    int32_t paddingBottom;
    int32_t paddingLeft;
    int32_t paddingRight;
    int16_t mean[4];
    uint16_t min[4];
    uint16_t varReciprocal[4];
    uint8_t reserved1[16];
};
#pragma pack(pop)

static_assert(sizeof(AippDynParam) == AIPP_DYN_PARAM_SIZE, "block header is 64 bytes");
static_assert(sizeof(AippDynBatchParam) == AIPP_DYN_BATCH_PARAM_SIZE, "batch record is 96 bytes");
static_assert(offsetof(AippDynParam, cscOutputBias) == 40 && offsetof(AippDynParam, cscInputBias) == 43,
              "bias offsets of the block header");
static_assert(offsetof(AippDynBatchParam, mean) == 56 && offsetof(AippDynBatchParam, varReciprocal) == 72,
              "mean and variance offsets of the batch record");

}  // namespace ovra

#endif
