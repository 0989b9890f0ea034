// The SSD-style detection-output stage of model containers: anchor grids, score and box inputs of
// any length and any values, any thresholds and table size. An accepted run fills a table whose
// records are finite, above the score threshold, in falling confidence, at most keepTopK of them,
// and zero after the last one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/model_container/detection_output_stage_internal.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik_fuzz::Reader in(data, size);
    ovra::DetectionOutputParams params;
    const size_t grids = in.U8() % 5;
    for (size_t g = 0; g < grids; ++g) {
        ovra::AnchorGrid grid;
        grid.rows = in.U8() % 17;
        grid.cols = in.U8() % 17;
        grid.perCell = in.U8() % 5;
        params.grids.push_back(grid);
    }
    const size_t scoreLists = in.U8() % 4, boxLists = in.U8() % 4;
    for (size_t i = 0; i < scoreLists; ++i) {
        params.scoreInputs.push_back(in.U8() % 8);
    }
    for (size_t i = 0; i < boxLists; ++i) {
        params.boxInputs.push_back(in.U8() % 8);
    }
    params.boxStride = in.U8() % 20;
    params.inputSize = in.F32();
    params.scoreThreshold = in.F32();
    params.nmsThreshold = in.F32();
    params.keepTopK = in.U16() % 64;
    params.records = in.U16() % 64;
    params.label = in.F32();
    const int32_t tableDelta = static_cast<int8_t>(in.U8());

    // Fetched outputs: by default one of the anchors' scores and one of their regressors.
    const uint32_t anchors = ovra::DetectionOutputAnchorCount(params);
    const size_t inputs = in.U8() % 7;
    const bool exact = in.U8() % 4 != 0;
    tarvik_fuzz::FloatBuffers buffers;
    const uint8_t nullAt = in.U8();
    for (size_t i = 0; i < inputs; ++i) {
        size_t count = in.U16() % 4096;
        if (exact && i < 2) {
            count = i == 0 ? anchors : static_cast<size_t>(anchors) * params.boxStride;
        }
        buffers.Add(count, nullAt == i + 1);
    }
    buffers.Fill(in);
    std::vector<const float*> pointers(buffers.pointers.begin(), buffers.pointers.end());

    const int64_t tableFloats = static_cast<int64_t>(params.records) * ovra::kDetectionRecordFloats + (tableDelta % 8);
    std::vector<float> table(static_cast<size_t>(tableFloats < 0 ? 0 : tableFloats), -7.0f);
    std::string error;
    const bool ok = ovra::RunDetectionOutput(params, pointers, buffers.counts, table.empty() ? nullptr : table.data(),
                                             table.size(), error);
    TARVIK_FUZZ_NOTE("detection output: %s", ok ? "accepted" : error.c_str());
    if (!ok) {
        TARVIK_FUZZ_CHECK(!error.empty(), "refused without a reason");
        return 0;
    }
    const size_t records = params.records;
    const size_t limit = std::min<size_t>(params.keepTopK, records);
    size_t kept = 0;
    while (kept < records && table[kept * 7 + 2] != 0.0f) {
        ++kept;
    }
    TARVIK_FUZZ_CHECK(kept <= limit, "%zu records kept, limit %zu", kept, limit);
    for (size_t i = 0; i < records; ++i) {
        const float* r = &table[i * 7];
        if (i >= kept) {
            for (int k = 0; k < 7; ++k) {
                TARVIK_FUZZ_CHECK(r[k] == 0.0f, "unused record %zu holds %f at %d", i, r[k], k);
            }
            continue;
        }
        TARVIK_FUZZ_CHECK(r[0] == 0.0f && r[1] == params.label || std::isnan(params.label), "record %zu header", i);
        TARVIK_FUZZ_CHECK(r[2] > params.scoreThreshold && r[2] <= 1.0f, "record %zu conf %f, threshold %f", i, r[2],
                          params.scoreThreshold);
        TARVIK_FUZZ_CHECK(i == 0 || r[2] <= table[(i - 1) * 7 + 2], "record %zu out of order", i);
        for (int k = 3; k < 7; ++k) {
            TARVIK_FUZZ_CHECK(std::isfinite(r[k]), "record %zu coordinate %d is %f", i, k, r[k]);
        }
    }
    return 0;
}
