// Crop, scale and colour conversion of a region of a 4:2:0 semi-planar camera frame (luma plane,
// then interleaved chroma with V first) into planar R, G, B or one luma channel. The part of the
// region outside the frame stays 0; every output pixel is the rounded average of a 2 x 2 block.
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_PRE_PREPROCESS_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_PRE_PREPROCESS_H

#include <cstdint>

namespace ovra {

// Requested region in frame pixels (truncated to int where used).
struct ZUTrackingRoi {
    float x;
    float y;
    float width;
    float height;
};

// Integer rectangle, right and bottom exclusive.
struct ZUCropRoi {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// frameWidth is also the row pitch. Output: dstWidth x dstHeight bytes per channel, planes R, G, B
// when channels is 3, otherwise one luma plane. 1 when dstWidth is 0, else 0.
int32_t CropResizeYuv2rgbAcc(const uint8_t* frame, int32_t frameWidth, int32_t frameHeight, uint8_t* output,
                             ZUTrackingRoi region, int32_t dstWidth, int32_t dstHeight, int channels);
int32_t InitYuv2rgb(ZUTrackingRoi region, int32_t frameWidth, int32_t frameHeight, ZUCropRoi* srcCrop,
                    ZUCropRoi* dstCrop, int32_t dstWidth, int32_t dstHeight, int channels, uint8_t** output);
// Source crop in frame coordinates (start rounded down to even), destination crop in region coordinates.
void ComputeCropRoi(ZUTrackingRoi region, int32_t frameWidth, int32_t frameHeight, ZUCropRoi* srcCrop,
                    ZUCropRoi* dstCrop, int32_t* validWidth, int32_t* validHeight);
void LimitCropRoiX(ZUTrackingRoi region, int32_t frameWidth, ZUCropRoi** srcCrop, ZUCropRoi** dstCrop,
                   int32_t* validLength);
void LimitCropRoiY(ZUTrackingRoi region, int32_t frameHeight, ZUCropRoi** srcCrop, ZUCropRoi** dstCrop,
                   int32_t* validLength);
void CoordEven(ZUCropRoi** crop);
void ProcThreeChannelData(const uint8_t* frame, int32_t frameWidth, int32_t frameHeight, uint8_t* output,
                          int32_t dstWidth, int32_t dstHeight, const ZUCropRoi* srcCrop, const ZUCropRoi* dstCrop,
                          float scale);
void ProcOneChannelData(const uint8_t* frame, int32_t frameWidth, uint8_t* output, int32_t dstWidth, int32_t dstHeight,
                        const ZUCropRoi* srcCrop, const ZUCropRoi* dstCrop, float scale);

}  // namespace ovra

#endif
