// SSD-style detection-output stage, as a network ending in one delivers it on the device: anchors,
// box decode, score threshold, NMS and a fixed-length table of records
// (image id, label, confidence, left, top, right, bottom as fractions of the input).
//
// Anchors are cell centres of grids (rows x cols, several anchors per cell), taken grid by grid,
// cell-major (row by row), then anchor within the cell. A regressor record holds
// (dx, dy, w, h, ...) in input pixels: centre = anchor + (dx, dy) / S, size = (w, h) / S.
// Scores are logits; confidence = sigmoid(score). Unused table rows are all zero.
#ifndef TARVIK_PLATFORM_MODEL_CONTAINER_DETECTION_OUTPUT_STAGE_INTERNAL_H
#define TARVIK_PLATFORM_MODEL_CONTAINER_DETECTION_OUTPUT_STAGE_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

namespace ovra {

struct AnchorGrid {
    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t perCell = 0;
};

struct DetectionOutputParams {
    std::vector<AnchorGrid> grids;
    std::vector<uint32_t> scoreInputs;  // fetched outputs holding the logits, concatenated in anchor order
    std::vector<uint32_t> boxInputs;    // fetched outputs holding the regressors, same order
    uint32_t boxStride = 4;             // floats per regressor record (at least 4)
    float inputSize = 0.0f;             // S
    float scoreThreshold = 0.5f;        // on the sigmoid confidence
    float nmsThreshold = 0.3f;          // IoU above which the less confident box goes
    uint32_t keepTopK = 20;
    uint32_t records = 20;  // table rows
    float label = 1.0f;
};

constexpr uint32_t kDetectionRecordFloats = 7;

uint32_t DetectionOutputAnchorCount(const DetectionOutputParams& params);

// inputs[i] / counts[i]: the fetched outputs. table receives params.records * 7 floats.
bool RunDetectionOutput(const DetectionOutputParams& params, const std::vector<const float*>& inputs,
                        const std::vector<size_t>& counts, float* table, size_t tableFloats, std::string& error);

}  // namespace ovra

#endif
