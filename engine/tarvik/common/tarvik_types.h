// Plain records that cross subsystem borders: the frame description, the options, tensor shapes
// and the per-face result records. Result records have fixed sizes (no heap members) so engines
// build them on the stack and copy them as blocks.
#ifndef TARVIK_ENGINE_TARVIK_COMMON_TARVIK_TYPES_H
#define TARVIK_ENGINE_TARVIK_COMMON_TARVIK_TYPES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ai_framework/ai_framework.h"

namespace ovra {

enum TKImageFormat : int32_t {
    TK_IMAGE_YUV420SP_SWAP = 0,    // 4:2:0 semi-planar, chroma order the NPU stage must swap
    TK_IMAGE_YUV420SP_NATIVE = 1,  // 4:2:0 semi-planar, the NPU's native chroma order
    TK_IMAGE_YUV400 = 3,           // luminance only (model colour format)
    TK_IMAGE_RGB888 = 10,
    TK_IMAGE_BGR888 = 11,
};

enum TKDegree : int32_t {
    TK_DEGREE_0 = 0,
    TK_DEGREE_90 = 90,
    TK_DEGREE_180 = 180,
    TK_DEGREE_270 = 270,
};

// Element type codes of tensors (TensorDimension::dataType).
enum TKDataType : int32_t {
    TK_DATA_FLOAT32 = 0,
    TK_DATA_FLOAT16 = 1,
    TK_DATA_INT8 = 2,
    TK_DATA_INT32 = 3,
    TK_DATA_UINT8 = 4,
};

struct AIImageInfo {
    uint32_t tag = 0;
    float height = 0.0f;
    float width = 0.0f;
    float stride = 0.0f;
    int32_t degree = 0;
    int32_t format = 0;
    std::shared_ptr<IAITensor> imageTensor;
    std::shared_ptr<IAITensor> imageTensorPlus;
    std::shared_ptr<AIFrameBuffer> extraTensor1;
    std::shared_ptr<AIFrameBuffer> extraTensor2;
};

struct Options {
    uint32_t device = 0;
    uint32_t imgFormat = 0;
    uint32_t dimOrder = 1;
    uint32_t modelType = 4;
    int32_t priority = 3;
    bool aippRotate = false;
    bool uint8Input = false;
    bool reservedFlag = false;
};

struct TensorDimension {
    uint32_t n = 0;
    uint32_t c = 0;
    uint32_t h = 0;
    uint32_t w = 0;
    int32_t dataType = 0;
    uint32_t size = 0;
    std::string name;
};

// Shape record of the registration table; registrations fill n, c, h and w only.
struct Dims {
    Dims() = default;
    Dims(uint32_t n_, uint32_t c_, uint32_t h_, uint32_t w_) : n(n_), c(c_), h(h_), w(w_) {}
    uint32_t n = 0;
    uint32_t c = 0;
    uint32_t h = 0;
    uint32_t w = 0;
    int32_t dataType = 0;
    uint32_t size = 0;
    std::string name;
};

struct TKFaceBBox {
    float faceConf = 0.0f;
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
    int32_t faceID = 0;
};

constexpr uint32_t TK_FACE_POINTS_CAPACITY = 145;

struct TKFacePoints {
    uint32_t pointNum = 0;
    float x[TK_FACE_POINTS_CAPACITY] = {};
    float y[TK_FACE_POINTS_CAPACITY] = {};
    float score[TK_FACE_POINTS_CAPACITY] = {};
    uint8_t isFace = 1;
    float faceConf = 0.0f;
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
    int32_t index = 0;
};

struct TKFaceEulerAngle {
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
};

struct TKFaceAttr {
    float age = 0.0f;
    float gender[2] = {};
    float race[3] = {};
    float expression[4] = {};
    float eye[2] = {};
};

struct TKFaceOcclusion {
    float occlusion[4] = {};
};

constexpr int32_t TK_FACE_MASK_MAX_SIDE = 64;

struct TKFaceMask {
    uint8_t mask[TK_FACE_MASK_MAX_SIDE * TK_FACE_MASK_MAX_SIDE] = {};
    int32_t maskSize = 0;
};

struct FaceDetailResults {
    std::vector<TKFacePoints> facePoints;
    std::vector<TKFaceEulerAngle> faceAngles;
    std::vector<TKFaceAttr> faceAttrs;
    std::vector<TKFaceOcclusion> faceOcclusions;
    std::vector<TKFaceMask> faceMasks;
};

struct DetectionBox {
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x2 = 0.0f;
    float y2 = 0.0f;
    float score = 0.0f;
    int32_t label = 0;
};

struct DetectionResults {
    std::vector<TKFaceBBox> faceBboxes;
    std::vector<DetectionBox> objectBoxes;
};

struct DetectionConfig {
    bool faceDetection = false;
    bool objectDetection = false;
};

}  // namespace ovra

#endif
