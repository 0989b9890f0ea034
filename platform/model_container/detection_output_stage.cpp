#include "platform/model_container/detection_output_stage_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ovra {

namespace {

struct Candidate {
    float conf;
    float l, t, r, b;
};

float Iou(const Candidate& a, const Candidate& b) {
    const float iw = std::min(a.r, b.r) - std::max(a.l, b.l);
    const float ih = std::min(a.b, b.b) - std::max(a.t, b.t);
    if (iw <= 0.0f || ih <= 0.0f) {
        return 0.0f;
    }
    const float inter = iw * ih;
    const float uni = (a.r - a.l) * (a.b - a.t) + (b.r - b.l) * (b.b - b.t) - inter;
    return uni > 0.0f ? inter / uni : 0.0f;
}

bool Concatenate(const std::vector<uint32_t>& which, const std::vector<const float*>& inputs,
                 const std::vector<size_t>& counts, size_t expected, std::vector<const float*>& parts,
                 std::vector<size_t>& partCounts, std::string& error, const char* what) {
    size_t total = 0;
    for (uint32_t index : which) {
        if (index >= inputs.size() || index >= counts.size() || inputs[index] == nullptr) {
            error = std::string("detection output: ") + what + " input " + std::to_string(index) + " is missing";
            return false;
        }
        parts.push_back(inputs[index]);
        partCounts.push_back(counts[index]);
        total += counts[index];
    }
    if (total != expected) {
        error = std::string("detection output: ") + what + " hold " + std::to_string(total) + " values, anchors need " +
                std::to_string(expected);
        return false;
    }
    return true;
}

float ValueAt(const std::vector<const float*>& parts, const std::vector<size_t>& counts, size_t index) {
    for (size_t p = 0; p < parts.size(); ++p) {
        if (index < counts[p]) {
            return parts[p][index];
        }
        index -= counts[p];
    }
    return 0.0f;
}

}  // namespace

uint32_t DetectionOutputAnchorCount(const DetectionOutputParams& params) {
    uint64_t total = 0;
    for (const AnchorGrid& g : params.grids) {
        total += static_cast<uint64_t>(g.rows) * g.cols * g.perCell;
    }
    return total > 0xFFFFFFu ? 0 : static_cast<uint32_t>(total);
}

bool RunDetectionOutput(const DetectionOutputParams& params, const std::vector<const float*>& inputs,
                        const std::vector<size_t>& counts, float* table, size_t tableFloats, std::string& error) {
    const uint32_t anchors = DetectionOutputAnchorCount(params);
    if (anchors == 0 || params.boxStride < 4 || !(params.inputSize > 0.0f) || params.records == 0) {
        error = "detection output: invalid parameters";
        return false;
    }
    if (table == nullptr || tableFloats < static_cast<size_t>(params.records) * kDetectionRecordFloats) {
        error = "detection output: the output table is smaller than " + std::to_string(params.records) + " records";
        return false;
    }
    std::vector<const float*> scoreParts, boxParts;
    std::vector<size_t> scoreCounts, boxCounts;
    if (!Concatenate(params.scoreInputs, inputs, counts, anchors, scoreParts, scoreCounts, error, "scores") ||
        !Concatenate(params.boxInputs, inputs, counts, static_cast<size_t>(anchors) * params.boxStride, boxParts,
                     boxCounts, error, "boxes")) {
        return false;
    }

    std::vector<Candidate> candidates;
    uint32_t anchor = 0;
    const float s = params.inputSize;
    for (const AnchorGrid& g : params.grids) {
        for (uint32_t row = 0; row < g.rows; ++row) {
            for (uint32_t col = 0; col < g.cols; ++col) {
                const float ax = (static_cast<float>(col) + 0.5f) / static_cast<float>(g.cols);
                const float ay = (static_cast<float>(row) + 0.5f) / static_cast<float>(g.rows);
                for (uint32_t k = 0; k < g.perCell; ++k, ++anchor) {
                    float logit = ValueAt(scoreParts, scoreCounts, anchor);
                    if (!std::isfinite(logit)) {
                        continue;
                    }
                    logit = std::min(std::max(logit, -80.0f), 80.0f);
                    const float conf = 1.0f / (1.0f + std::exp(-logit));
                    if (!(conf > params.scoreThreshold)) {
                        continue;
                    }
                    const size_t base = static_cast<size_t>(anchor) * params.boxStride;
                    const float cx = ax + ValueAt(boxParts, boxCounts, base) / s;
                    const float cy = ay + ValueAt(boxParts, boxCounts, base + 1) / s;
                    const float w = ValueAt(boxParts, boxCounts, base + 2) / s;
                    const float h = ValueAt(boxParts, boxCounts, base + 3) / s;
                    // Finite but huge regressors can still put a corner at infinity.
                    const Candidate box{conf, cx - w * 0.5f, cy - h * 0.5f, cx + w * 0.5f, cy + h * 0.5f};
                    if (!std::isfinite(box.l) || !std::isfinite(box.t) || !std::isfinite(box.r) ||
                        !std::isfinite(box.b)) {
                        continue;
                    }
                    candidates.push_back(box);
                }
            }
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.conf > b.conf; });
    std::vector<Candidate> kept;
    const uint32_t limit = std::min(params.keepTopK, params.records);
    for (const Candidate& c : candidates) {
        if (kept.size() >= limit) {
            break;
        }
        bool suppressed = false;
        for (const Candidate& k : kept) {
            if (Iou(c, k) > params.nmsThreshold) {
                suppressed = true;
                break;
            }
        }
        if (!suppressed) {
            kept.push_back(c);
        }
    }
    std::memset(table, 0, static_cast<size_t>(params.records) * kDetectionRecordFloats * sizeof(float));
    for (size_t i = 0; i < kept.size(); ++i) {
        float* r = table + i * kDetectionRecordFloats;
        r[0] = 0.0f;
        r[1] = params.label;
        r[2] = kept[i].conf;
        r[3] = kept[i].l;
        r[4] = kept[i].t;
        r[5] = kept[i].r;
        r[6] = kept[i].b;
    }
    return true;
}

}  // namespace ovra
