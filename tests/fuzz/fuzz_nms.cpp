// Both greedy NMS operations of FaceNNCommonUtils over host boxes of any values: NaN and infinite
// confidences and corners included. With topK no smaller than the input, what survives overlaps no
// other survivor above the threshold, every record that was dropped overlaps a survivor at least as
// confident (so a NaN confidence never suppresses a finite one), and the survivors come largest
// first; with a smaller topK at most topK survive.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using ovra::FaceNNCommonUtils;
using ovra::TKFaceBBox;
using ovra::TKFacePoints;
using tarvik_fuzz::Reader;

struct Box {
    float conf, l, t, r, b;
};

// Mostly small grid coordinates (so that boxes overlap), sometimes any bit pattern.
float Coordinate(Reader& in) {
    const uint8_t mode = in.U8();
    return mode < 0xE0 ? static_cast<float>(mode % 32) : in.F32();
}

float Confidence(Reader& in) {
    const uint8_t mode = in.U8();
    if (mode < 0x80) {
        return static_cast<float>(mode) / 128.0f;
    }
    if (mode < 0xC0) {
        return std::nanf("");
    }
    return in.F32();
}

bool RanksAtLeast(float a, float b) { return std::isnan(b) || (!std::isnan(a) && a >= b); }

float Iou(const Box& a, const Box& b) {
    TKFaceBBox x{0.0f, a.l, a.t, a.r, a.b, 0};
    TKFaceBBox y{0.0f, b.l, b.t, b.r, b.b, 0};
    return FaceNNCommonUtils::GetBboxIOU(x, y);
}

bool Finite(const Box& b) { return !std::isnan(b.l) && !std::isnan(b.t) && !std::isnan(b.r) && !std::isnan(b.b); }

// kept: input index of each survivor, in output order.
void CheckResult(const std::vector<Box>& in, const std::vector<int32_t>& kept, float threshold, uint32_t topK) {
    TARVIK_FUZZ_CHECK(kept.size() <= in.size() && kept.size() <= topK, "%zu kept of %zu, topK %u", kept.size(),
                      in.size(), topK);
    std::vector<uint8_t> isKept(in.size(), 0);
    for (int32_t k : kept) {
        TARVIK_FUZZ_CHECK(k >= 0 && static_cast<size_t>(k) < in.size() && isKept[k] == 0, "survivor %d", k);
        isKept[k] = 1;
    }
    if (topK < in.size()) {
        return;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        for (size_t j = i + 1; j < kept.size(); ++j) {
            // A NaN corner makes the overlap depend on the order of the two boxes; the suppression
            // check below uses the order the walk does.
            if (!Finite(in[kept[i]]) || !Finite(in[kept[j]])) {
                continue;
            }
            TARVIK_FUZZ_CHECK(!(Iou(in[kept[i]], in[kept[j]]) > threshold), "survivors %d and %d overlap", kept[i],
                              kept[j]);
        }
        if (i > 0) {
            const Box& a = in[kept[i - 1]];
            const Box& b = in[kept[i]];
            const float areaA = (a.r - a.l) * (a.b - a.t);
            const float areaB = (b.r - b.l) * (b.b - b.t);
            TARVIK_FUZZ_CHECK(RanksAtLeast(areaA, areaB), "survivor %zu is larger than the one before", i);
        }
    }
    for (size_t d = 0; d < in.size(); ++d) {
        if (isKept[d] != 0) {
            continue;
        }
        // The survivor that dropped it was the front of the walk: it comes first in the overlap.
        bool suppressed = false;
        for (int32_t k : kept) {
            suppressed = suppressed || (Iou(in[k], in[d]) > threshold && RanksAtLeast(in[k].conf, in[d].conf));
        }
        TARVIK_FUZZ_CHECK(suppressed, "record %zu (confidence %g) dropped without a more confident survivor", d,
                          static_cast<double>(in[d].conf));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik_fuzz::QuietLogs();
    Reader in(data, size);
    const uint8_t t = in.U8();
    const float threshold = t < 0xF0 ? static_cast<float>(t % 100) / 100.0f : in.F32();
    const uint8_t k = in.U8();
    const size_t count = in.U8() % 65;
    const uint32_t topK = k >= 0x80 ? 1000u : k % 8;
    std::vector<Box> boxes(count);
    for (Box& b : boxes) {
        b.conf = Confidence(in);
        b.l = Coordinate(in);
        b.t = Coordinate(in);
        b.r = b.l + Coordinate(in);
        b.b = b.t + Coordinate(in);
    }
    std::vector<TKFaceBBox> faceBoxes(count);
    std::vector<TKFacePoints> sets(count);
    for (size_t i = 0; i < count; ++i) {
        faceBoxes[i] =
            TKFaceBBox{boxes[i].conf, boxes[i].l, boxes[i].t, boxes[i].r, boxes[i].b, static_cast<int32_t>(i)};
        sets[i].faceConf = boxes[i].conf;
        sets[i].left = boxes[i].l;
        sets[i].top = boxes[i].t;
        sets[i].right = boxes[i].r;
        sets[i].bottom = boxes[i].b;
        sets[i].index = static_cast<int32_t>(i);
    }
    FaceNNCommonUtils::NMS(threshold, topK, faceBoxes);
    FaceNNCommonUtils::NMS(threshold, topK, sets);
    std::vector<int32_t> keptBoxes;
    for (const TKFaceBBox& b : faceBoxes) {
        keptBoxes.push_back(b.faceID);
    }
    std::vector<int32_t> keptSets;
    for (const TKFacePoints& s : sets) {
        keptSets.push_back(s.index);
    }
    CheckResult(boxes, keptBoxes, threshold, topK);
    CheckResult(boxes, keptSets, threshold, topK);
    TARVIK_FUZZ_NOTE("%zu boxes, threshold %g, topK %u: %zu kept", count, static_cast<double>(threshold), topK,
                     keptBoxes.size());
    return 0;
}
