// Decoders of the SCRFD and YOLOX face heads. Scores are compared raw against the logit of the
// threshold (SCRFD) or against the pooled confidence map (YOLOX), so the exponential and the box
// arithmetic run only for the cells that survive.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr float kNmsIou = 0.5f;
constexpr float kRatioEpsilon = 1e-6f;
// The SCRFD confidence maps the decoder threshold 0.38 to 0.6308, below the detectors' class
// thresholds of 0.7; the cap keeps every box under 1.
constexpr float kScrfdConfFactor = 1.66f;
constexpr float kScrfdConfCap = 0.99f;
constexpr uint32_t kScrfdStrides = 3;
constexpr uint32_t kCoarseBlock = 4;  // a coarse score cell gates 4 x 4 fine cells
constexpr uint32_t kYoloxHeads = 3;
constexpr uint32_t kLandmarkPoints = 106;
constexpr uint32_t kLandmarkChannels = 2 * kLandmarkPoints;

inline float Logit(float p) { return -std::log(1.0f / p - 1.0f); }

inline float Sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// A network may deliver NaN or infinity in any cell: a box, a point or a score built from one is
// dropped (a NaN passes every clamp and comparison below, and the box would reach the tracker).
inline bool AllFinite(std::initializer_list<float> values) {
    for (const float v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

inline bool IsFiniteBox(const TKFaceBBox& b) { return AllFinite({b.left, b.top, b.right, b.bottom, b.faceConf}); }

inline float ClampTo(float v, float bound) {
    if (v < 0.0f) {
        return 0.0f;
    }
    return v > bound ? bound : v;
}

// The output list and the shape list must both reach index need - 1, and every pointer read must
// be set.
bool HasOutputs(const std::vector<TensorDimension>& shapes, const std::vector<float*>& outputs, size_t first,
                size_t need) {
    if (outputs.size() < need || shapes.size() < need) {
        TK_LOGE("output num %zu or shape num %zu is less than %zu!", outputs.size(), shapes.size(), need);
        return false;
    }
    for (size_t i = first; i < need; ++i) {
        if (outputs[i] == nullptr) {
            TK_LOGE("output %zu is nullptr!", i);
            return false;
        }
    }
    return true;
}

// A map the decoder reads: the planes read (batch entries times channels), a non-empty h x w, and,
// when it is indexed by another map's cells, that map's h and w.
bool HoldsMap(const std::vector<TensorDimension>& shapes, size_t index, uint32_t channels, uint32_t h, uint32_t w) {
    const TensorDimension& s = shapes[index];
    const uint64_t planes = static_cast<uint64_t>(s.n) * s.c;
    if (planes < channels || s.h == 0 || s.w == 0 || s.h != h || s.w != w) {
        TK_LOGE("feature map size error: output %zu, c = %u, h = %u, w = %u!", index, s.c, s.h, s.w);
        return false;
    }
    return true;
}

bool HoldsOwnMap(const std::vector<TensorDimension>& shapes, size_t index, uint32_t channels) {
    return HoldsMap(shapes, index, channels, shapes[index].h, shapes[index].w);
}

// Common checks of the SCRFD decoders: the ratio read by the box-channel count and the input size.
int32_t CheckScrfdParam(const TKSCRFDPriorBoxParam& param) {
    if (param.anchorRatios.empty()) {
        TK_LOGE("ratio size error!");
        return 1;
    }
    const float root = std::sqrt(param.anchorRatios[0]);
    if (root >= -kRatioEpsilon && root <= kRatioEpsilon) {
        TK_LOGE("ratio size error!");
        return 1;
    }
    if (param.inputSize.size() < 2) {
        TK_LOGE("inputSize is invalid!");
        return 1;
    }
    return 0;
}

// One SCRFD box from the four distances of an anchor point, in frame pixels.
inline TKFaceBBox ScrfdBox(const TKSCRFDPriorBoxParam& param, float cx, float cy, float sx, float sy, float d0,
                           float d1, float d2, float d3, float v, int32_t id) {
    TKFaceBBox box;
    box.left = ClampTo(param.scaleX * (cx - sx * d0), param.imageWidth);
    box.top = ClampTo(param.scaleY * (cy - sy * d1), param.imageHeight);
    box.right = ClampTo(param.scaleX * (cx + sx * d2), param.imageWidth);
    box.bottom = ClampTo(param.scaleY * (cy + sy * d3), param.imageHeight);
    box.faceConf = std::fmin(kScrfdConfFactor * Sigmoid(v), kScrfdConfCap);
    box.faceID = id;
    return box;
}

// Candidate score cells of a YOLOX head: every cell of the blocks whose pooled confidence reaches
// the threshold, row by row within each block, blocks in pooled order.
int32_t GetFeatMapIndex(const float* pool, const TKYOLOXPriorBoxParam& param, const FeatureMapParams& fm,
                        std::vector<uint32_t>& indices) {
    if (pool == nullptr) {
        TK_LOGE("poolConf is nullptr.");
        return 1;
    }
    const uint32_t poolArea = fm.poolW * fm.poolH;
    if (poolArea == 0) {
        return 0;
    }
    // The height alone decides the block side; the overhang of the pooled grid is split evenly.
    const int32_t b = static_cast<int32_t>(std::ceil(static_cast<float>(fm.featH) / static_cast<float>(fm.poolH)));
    const int32_t featW = static_cast<int32_t>(fm.featW);
    const int32_t featH = static_cast<int32_t>(fm.featH);
    const int32_t ox = (static_cast<int32_t>(fm.poolW) * b - featW) / 2;
    const int32_t oy = (static_cast<int32_t>(fm.poolH) * b - featH) / 2;
    for (uint32_t p = 0; p < poolArea; ++p) {
        if (!(pool[p] >= param.confThreshold) || b < 1) {
            continue;
        }
        const int32_t y0 = static_cast<int32_t>(p / fm.poolW) * b - oy;
        const int32_t x0 = static_cast<int32_t>(p % fm.poolW) * b - ox;
        for (int32_t y = y0 < 0 ? 0 : y0; y < y0 + b && y < featH; ++y) {
            for (int32_t x = x0 < 0 ? 0 : x0; x < x0 + b && x < featW; ++x) {
                indices.push_back(static_cast<uint32_t>(y * featW + x));
            }
        }
    }
    return 0;
}

}  // namespace

int32_t FaceNNCommonUtils::SCRFDDetectionOut(const std::vector<TensorDimension>& shapes,
                                             const TKSCRFDPriorBoxParam& param, const std::vector<float*>& outputs,
                                             uint32_t topK, std::vector<TKFaceBBox>& boxes) {
    if (outputs.empty()) {
        TK_LOGE("vector<float*> srcData is empty.");
        return 1;
    }
    if (CheckScrfdParam(param) != 0) {
        return 1;
    }
    const uint32_t anchors = static_cast<uint32_t>(param.anchorScales.size());
    const uint32_t ratios = static_cast<uint32_t>(param.anchorRatios.size());
    const float logit = Logit(param.confThreshold);
    int32_t counter = 0;
    for (uint32_t s = 0; s < kScrfdStrides; ++s) {
        const size_t coarseId = 3 * s;
        const size_t fineId = coarseId + 1;
        const size_t boxId = coarseId + 2;
        if (!HasOutputs(shapes, outputs, coarseId, boxId + 1)) {
            return 1;
        }
        if (shapes[boxId].c != 4 * ratios * anchors) {
            TK_LOGE("param size error!");
            return 1;
        }
        const uint32_t h = shapes[coarseId].h;
        const uint32_t w = shapes[coarseId].w;
        const uint32_t fh = shapes[fineId].h;
        const uint32_t fw = shapes[fineId].w;
        if (!HoldsOwnMap(shapes, coarseId, anchors) || !HoldsOwnMap(shapes, fineId, anchors) ||
            !HoldsMap(shapes, boxId, 4 * anchors, fh, fw)) {
            return 1;
        }
        const float* coarse = outputs[coarseId];
        const float* fine = outputs[fineId];
        const float* box = outputs[boxId];
        const uint32_t cells = h * w;
        const uint32_t n = cells * anchors;
        const uint32_t f = fh * fw;
        const float sx = param.inputSize[0] / static_cast<float>(fw);
        const float sy = param.inputSize[1] / static_cast<float>(fh);
        for (uint32_t j = 0; j < n; ++j) {
            if (!(coarse[j] >= logit)) {
                continue;
            }
            const uint32_t a = j / cells;
            const uint32_t u = j % cells;
            const uint32_t r = u / w;
            const uint32_t q = u % w;
            // A block cut by the map edge is smaller; a coarse cell beyond the fine map gates nothing.
            const uint32_t yEnd = std::min(kCoarseBlock * r + kCoarseBlock, fh);
            const uint32_t xEnd = std::min(kCoarseBlock * q + kCoarseBlock, fw);
            for (uint32_t y = kCoarseBlock * r; y < yEnd; ++y) {
                for (uint32_t x = kCoarseBlock * q; x < xEnd; ++x) {
                    const uint32_t cell = y * fw + x;
                    const float v = fine[a * f + cell];
                    const float* d = box + 4 * a * f + cell;
                    if (!(v >= logit) || !AllFinite({v, d[0], d[f], d[2 * f], d[3 * f]})) {
                        continue;
                    }
                    const TKFaceBBox b = ScrfdBox(param, sx * static_cast<float>(x), sy * static_cast<float>(y), sx, sy,
                                                  d[0], d[f], d[2 * f], d[3 * f], v, counter + 1);
                    if (IsFiniteBox(b)) {
                        ++counter;
                        boxes.push_back(b);
                    }
                }
            }
        }
    }
    NMS(kNmsIou, topK, boxes);
    return 0;
}

int32_t FaceNNCommonUtils::SCRFDDetectionOutUNI(const std::vector<TensorDimension>& shapes,
                                                const TKSCRFDPriorBoxParam& param, const std::vector<float*>& outputs,
                                                uint32_t topK, std::vector<TKFaceBBox>& boxes) {
    if (outputs.empty()) {
        TK_LOGE("vector<float*> srcData is empty.");
        return 1;
    }
    if (CheckScrfdParam(param) != 0) {
        return 1;
    }
    const uint32_t anchors = static_cast<uint32_t>(param.anchorScales.size());
    const uint32_t ratios = static_cast<uint32_t>(param.anchorRatios.size());
    const float logit = Logit(param.confThreshold);
    int32_t counter = 0;
    for (uint32_t s = 0; s < kScrfdStrides; ++s) {
        const size_t scoreId = 2 * s;
        const size_t boxId = scoreId + 1;
        if (!HasOutputs(shapes, outputs, scoreId, boxId + 1)) {
            return 1;
        }
        if (shapes[boxId].c != 4 * ratios * anchors) {
            TK_LOGE("param size error!");
            return 1;
        }
        const uint32_t h = shapes[scoreId].h;
        const uint32_t w = shapes[scoreId].w;
        if (!HoldsOwnMap(shapes, scoreId, anchors) || !HoldsMap(shapes, boxId, 4 * anchors, h, w)) {
            return 1;
        }
        const float* score = outputs[scoreId];
        const float* box = outputs[boxId];
        const uint32_t area = h * w;
        const float sx = param.inputSize[0] / static_cast<float>(w);
        const float sy = param.inputSize[1] / static_cast<float>(h);
        for (uint32_t u = 0; u < area; ++u) {
            for (uint32_t a = 0; a < anchors; ++a) {
                const float v = score[a * area + u];
                const float* d = box + 4 * a * area + u;
                if (!(v >= logit) || !AllFinite({v, d[0], d[area], d[2 * area], d[3 * area]})) {
                    continue;
                }
                const float cx = sx * static_cast<float>(u % w);
                const float cy = sy * static_cast<float>(u / w);
                const TKFaceBBox b =
                    ScrfdBox(param, cx, cy, sx, sy, d[0], d[area], d[2 * area], d[3 * area], v, counter + 1);
                if (IsFiniteBox(b)) {
                    ++counter;
                    boxes.push_back(b);
                }
            }
        }
    }
    NMS(kNmsIou, topK, boxes);
    return 0;
}

int32_t FaceNNCommonUtils::SCRFDDetectionLandmarkOut(const std::vector<TensorDimension>& shapes,
                                                     const TKSCRFDPriorBoxParam& param,
                                                     const std::vector<float*>& outputs, uint32_t topK,
                                                     std::vector<TKFacePoints>& sets) {
    const float logit = Logit(param.confThreshold);
    // Scores, boxes and landmarks: three tensors are read.
    if (outputs.size() < 3 || outputs.size() != shapes.size()) {
        TK_LOGE("srcData size is invalid!");
        return 1;
    }
    if (!HasOutputs(shapes, outputs, 0, 3)) {
        return 1;
    }
    const uint32_t k = static_cast<uint32_t>(param.anchorScales.size() * param.anchorRatios.size());
    if (shapes[1].c != 4 * k || shapes[0].c != k || shapes[2].c != kLandmarkChannels * k) {
        TK_LOGE("param size error!");
        return 1;
    }
    if (param.inputSize.size() < 2) {
        TK_LOGE("inputSize is invalid!");
        return 1;
    }
    const uint32_t h = shapes[0].h;
    const uint32_t w = shapes[0].w;
    if (!HoldsOwnMap(shapes, 0, k) || !HoldsMap(shapes, 1, 4 * k, h, w) ||
        !HoldsMap(shapes, 2, kLandmarkChannels * k, h, w)) {
        return 1;
    }
    const float* scores = outputs[0];
    const float* box = outputs[1];
    const float* lm = outputs[2];
    const uint32_t area = h * w;
    const float sy = param.inputSize[1] / static_cast<float>(h);
    const float sx = param.inputSize[0] / static_cast<float>(w);
    int32_t counter = 0;
    for (uint32_t u = 0; u < area; ++u) {
        const uint32_t row = u / w;
        const uint32_t column = u % w;
        const float cy = static_cast<float>(static_cast<double>(sy) * row);
        const float cx = sx * static_cast<float>(column);
        for (uint32_t a = 0; a < shapes[0].c; ++a) {
            const float v = scores[a * area + u];
            if (!(v >= logit) || !std::isfinite(v)) {
                continue;
            }
            TKFacePoints set;
            set.pointNum = kLandmarkPoints;
            set.isFace = 1;
            set.faceConf = Sigmoid(v);
            const float* d = box + 4 * a * area + u;
            set.left = cx - sx * d[0];
            set.top = cy - sy * d[area];
            set.right = cx + sx * d[2 * area];
            set.bottom = cy + sy * d[3 * area];
            const float* pts = lm + kLandmarkChannels * a * area + u;
            bool finite = AllFinite({set.faceConf, set.left, set.top, set.right, set.bottom});
            for (uint32_t p = 0; p < kLandmarkPoints; ++p) {
                set.x[p] = cx + sx * pts[2 * p * area];
                set.y[p] = cy + sy * pts[(2 * p + 1) * area];
                finite = finite && std::isfinite(set.x[p]) && std::isfinite(set.y[p]);
            }
            if (!finite) {
                continue;
            }
            set.index = ++counter;
            sets.push_back(set);
        }
    }
    NMS(kNmsIou, topK, sets);
    return 0;
}

int32_t FaceNNCommonUtils::YOLOXDetectionOut(const std::vector<TensorDimension>& shapes,
                                             const TKYOLOXPriorBoxParam& param, const std::vector<float*>& outputs,
                                             uint32_t topK, std::vector<TKFaceBBox>& boxes) {
    if (outputs.empty()) {
        TK_LOGE("vector<float*> srcData is empty.");
        return 1;
    }
    const size_t k = outputs.size() / kYoloxHeads;
    for (uint32_t g = 0; g < kYoloxHeads; ++g) {
        const size_t first = g * k;
        const std::vector<float*> head(outputs.begin() + static_cast<std::ptrdiff_t>(first),
                                       outputs.begin() + static_cast<std::ptrdiff_t>(first + k));
        FeatureMapParams fm;
        if (k > 0) {
            if (shapes.size() < first + k) {
                TK_LOGE("output num %zu or shape num %zu is less than %zu!", outputs.size(), shapes.size(), first + k);
                return 1;
            }
            fm.featW = shapes[first].w;
            fm.featH = shapes[first].h;
            fm.poolW = shapes[first + k - 1].w;
            fm.poolH = shapes[first + k - 1].h;
            // The maps the head's roles read (see YOLOXSingleHeadDetectionOut) must hold them.
            if (k >= 3) {
                const bool withCls = (k == 4);
                const size_t conf = withCls ? first : first + 1;
                const size_t loc = withCls ? first + 1 : first;
                const size_t pool = withCls ? first + 3 : first + 2;
                if (!HoldsMap(shapes, conf, 1, fm.featH, fm.featW) || !HoldsMap(shapes, loc, 4, fm.featH, fm.featW) ||
                    (withCls && !HoldsMap(shapes, first + 2, 2, fm.featH, fm.featW)) ||
                    !HoldsMap(shapes, pool, 1, fm.poolH, fm.poolW)) {
                    TK_LOGE("YOLOXSingleHeadDetectionOut FAILED.");
                    return 1;
                }
            }
        }
        if (YOLOXSingleHeadDetectionOut(head, param, fm, boxes) != 0) {
            TK_LOGE("YOLOXSingleHeadDetectionOut FAILED.");
            return 1;
        }
    }
    NMS(kNmsIou, topK, boxes);
    return 0;
}

int32_t FaceNNCommonUtils::YOLOXSingleHeadDetectionOut(const std::vector<float*>& data,
                                                       const TKYOLOXPriorBoxParam& param, const FeatureMapParams& fm,
                                                       std::vector<TKFaceBBox>& boxes) {
    if (data.empty()) {
        TK_LOGE("vector<float*> singleHeadData is empty.");
        return 1;
    }
    // Four tensors: conf, loc, cls, pool; any other count: loc, conf, pool (no class channel).
    if (data.size() < 3) {
        TK_LOGE("singleHeadData size %zu is invalid!", data.size());
        return 1;
    }
    const bool withCls = data.size() == 4;
    const float* conf = withCls ? data[0] : data[1];
    const float* loc = withCls ? data[1] : data[0];
    const float* cls = withCls ? data[2] : nullptr;
    const float* pool = withCls ? data[3] : data[2];
    if (conf == nullptr || loc == nullptr || (withCls && cls == nullptr)) {
        TK_LOGE("singleHeadData has nullptr!");
        return 1;
    }
    if (param.inputSize.size() < 2) {
        TK_LOGE("inputSize is invalid!");
        return 1;
    }
    if (pool != nullptr && (fm.featW == 0 || fm.featH == 0 || fm.poolW == 0 || fm.poolH == 0)) {
        TK_LOGE("feature map size error: featW = %u, featH = %u, poolW = %u, poolH = %u!", fm.featW, fm.featH, fm.poolW,
                fm.poolH);
        return 1;
    }
    std::vector<uint32_t> indices;
    if (GetFeatMapIndex(pool, param, fm, indices) != 0) {
        TK_LOGE("GetFeatMapIndex error!");
        return 1;
    }
    const float sx = param.inputSize[0] / static_cast<float>(fm.featW);
    const float sy = param.inputSize[1] / static_cast<float>(fm.featH);
    const uint32_t area = fm.featW * fm.featH;
    for (const uint32_t i : indices) {
        float score = conf[i];
        if (cls != nullptr) {
            score *= cls[area + i];  // the face channel of the two class scores
        }
        if (!(score >= param.confThreshold) || !std::isfinite(score)) {
            continue;
        }
        const float x = static_cast<float>(i % fm.featW);
        const float y = static_cast<float>(i / fm.featW);
        const float centreX = param.scaleX * (sx * (loc[i] + x) - param.padLeft);
        const float centreY = param.scaleY * (sy * (loc[area + i] + y) - param.padTop);
        const float width = param.scaleX * sx * std::exp(loc[2 * area + i]);
        const float height = param.scaleY * sy * std::exp(loc[3 * area + i]);
        TKFaceBBox box;
        box.left = ClampTo(centreX - width / 2.0f, param.imageWidth);
        box.right = ClampTo(centreX + width / 2.0f, param.imageWidth);
        box.top = ClampTo(centreY - height / 2.0f, param.imageHeight);
        box.bottom = ClampTo(centreY + height / 2.0f, param.imageHeight);
        box.faceConf = score;
        box.faceID = 0;
        // The clamps would turn an infinite extent (exp of a large logit too) into the frame's edges.
        if (AllFinite({centreX, centreY, width, height}) && IsFiniteBox(box)) {
            boxes.push_back(box);
        }
    }
    return 0;
}

}  // namespace ovra
