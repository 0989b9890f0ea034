// Object detection on the multitask path. "nms_objects_300_nojoint" sets our class-aware box NMS (as
// the object post-processor runs it: threshold 0.45, at most 20 kept, the largest first) beside
// OpenCV's NMSBoxes run once per class on the same 300 boxes of 7 classes, its kept boxes then
// capped by area the same way, timed by turns; the two kept sets are checked equal first.
// "nms_objects_300" (with the joint-box filter, which no library here does) and "multitask_post"
// (the whole post-processing of both heads of the "DETECTION" model for a 1920 x 1080 frame, 1 % of
// the cells over the thresholds) are absolute figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <opencv2/dnn.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_pair.h"

#include "engine/detection/object_detection/nms_algo.h"
#include "engine/tarvik/multi_task/multitask_engine.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/programmable_backend.h"

namespace {

using ovra::DetectionBox;
using BoxList = std::vector<std::shared_ptr<DetectionBox>>;

struct ObjectBoxes {
    BoxList boxes;
};

const ObjectBoxes& Boxes300() {
    static const ObjectBoxes input = [] {
        ObjectBoxes in;
        std::mt19937 rng(13);
        std::uniform_real_distribution<float> pos(0.0f, 0.8f);
        std::uniform_real_distribution<float> side(0.02f, 0.2f);
        std::uniform_real_distribution<float> conf(0.3f, 1.0f);
        for (int i = 0; i < 300; ++i) {
            const float x = pos(rng), y = pos(rng), w = side(rng), h = side(rng), s = conf(rng);
            const int32_t label = static_cast<int32_t>(rng() % 7);
            in.boxes.push_back(std::make_shared<DetectionBox>(DetectionBox{x, y, x + w, y + h, s, label}));
        }
        return in;
    }();
    return input;
}

void NmsOurs(benchmark::State& state, bool skipJoint) {
    const ObjectBoxes& in = Boxes300();
    BoxList boxes;
    boxes.reserve(in.boxes.size());
    for (auto _ : state) {
        boxes.assign(in.boxes.begin(), in.boxes.end());
        ovra::NMSAlgo::NMS(boxes, 0.45f, 20, skipJoint);
        benchmark::DoNotOptimize(boxes.data());
    }
}

void BM_NmsObjectsOurs(benchmark::State& state) { NmsOurs(state, false); }

constexpr int32_t kClasses = 7;
constexpr int32_t kKept = 20;

// OpenCV per class: the boxes grouped by label, NMSBoxes on each group, the kept boxes of all groups
// sorted by area, largest first, and cut to kKept.
struct PerClassNms {
    std::vector<cv::Rect2d> rects[kClasses];
    std::vector<float> scores[kClasses];
    std::vector<const DetectionBox*> members[kClasses];
    std::vector<int> kept;
    std::vector<const DetectionBox*> result;

    void Run(const BoxList& boxes) {
        for (int32_t c = 0; c < kClasses; ++c) {
            rects[c].clear();
            scores[c].clear();
            members[c].clear();
        }
        for (const auto& b : boxes) {
            rects[b->label].emplace_back(b->x1, b->y1, b->x2 - b->x1, b->y2 - b->y1);
            scores[b->label].push_back(b->score);
            members[b->label].push_back(b.get());
        }
        result.clear();
        for (int32_t c = 0; c < kClasses; ++c) {
            cv::dnn::NMSBoxes(rects[c], scores[c], 0.0f, 0.45f, kept);
            for (int k : kept) {
                result.push_back(members[c][static_cast<size_t>(k)]);
            }
        }
        const auto area = [](const DetectionBox* b) { return (b->x2 - b->x1) * (b->y2 - b->y1); };
        std::sort(result.begin(), result.end(),
                  [&area](const DetectionBox* a, const DetectionBox* b) { return area(a) > area(b); });
        if (result.size() > static_cast<size_t>(kKept)) {
            result.resize(kKept);
        }
    }
};

tarvik_test::Pair NmsPair() {
    struct Sides {
        BoxList ours;
        PerClassNms peer;
    };
    auto sides = std::make_shared<Sides>();
    const ObjectBoxes& in = Boxes300();
    sides->ours.reserve(in.boxes.size());
    tarvik_test::Pair p;
    p.ours = [sides, &in](size_t) {
        sides->ours.assign(in.boxes.begin(), in.boxes.end());
        ovra::NMSAlgo::NMS(sides->ours, 0.45f, kKept, true);
        benchmark::DoNotOptimize(sides->ours.data());
    };
    p.peer = [sides, &in](size_t) {
        sides->peer.Run(in.boxes);
        benchmark::DoNotOptimize(sides->peer.result.data());
    };
    p.check = [sides]() -> std::string {
        std::vector<const DetectionBox*> ours;
        for (const auto& b : sides->ours) {
            ours.push_back(b.get());
        }
        std::vector<const DetectionBox*> peer = sides->peer.result;
        std::sort(ours.begin(), ours.end());
        std::sort(peer.begin(), peer.end());
        if (ours != peer) {
            return "ours keeps " + std::to_string(ours.size()) + " boxes, the peer " + std::to_string(peer.size()) +
                   (ours.size() == peer.size() ? ", not the same" : "");
        }
        return std::string();
    };
    return p;
}

const int kRegistered = [] {
    tarvik_test::RegisterPair("nms_objects_300_nojoint", NmsPair);
    return 0;
}();

void BM_MultitaskPost(benchmark::State& state) {
    ovra::BindProgrammableModel("DETECTION", {});
    ovra::MultitaskEngine engine;
    ovra::Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    if (engine.Init("/bench/multitask_tiny.omc", "DETECTION", options) != 0) {
        state.SkipWithError("engine init failed");
        return;
    }
    ovra::AIImageInfo image;
    image.width = 1920;
    image.height = 1080;
    ovra::TensorDimension dim;
    dim.c = 3;
    dim.h = 576;
    dim.w = 768;
    std::vector<ovra::EngineAippParam> params(1);
    engine.SetAippParams(image, dim, params[0]);

    // Every map random below the thresholds, 1 % of the score cells above them; the pooled maps
    // hold the largest objectness of their blocks.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::vector<ovra::TensorDimension> dims = ovra::FaceEngineMgr::GetInstance().GetEngineOutputDims("DETECTION");
    std::vector<std::vector<float>> maps(dims.size());
    for (size_t o = 0; o < dims.size(); ++o) {
        const size_t count = static_cast<size_t>(dims[o].n) * dims[o].c * dims[o].h * dims[o].w;
        maps[o].resize(count);
        const uint32_t role = o % 4;
        const bool object = o < 12;
        for (float& v : maps[o]) {
            if ((object && role == 0) || (!object && role == 1)) {
                v = unit(rng) - 0.5f;  // regression: offsets and log sizes
            } else if (role == 2) {
                v = unit(rng);  // class scores
            } else {
                v = unit(rng) < 0.01f ? 0.5f + 0.5f * unit(rng) : 0.05f * unit(rng);
            }
        }
    }
    for (size_t s = 0; s < 6; ++s) {
        const size_t score = s < 3 ? 4 * s + 1 : 4 * s;
        const size_t pool = 4 * s + 3;
        const uint32_t w = dims[score].w, pw = dims[pool].w, b = (w + pw - 1) / pw;
        for (size_t p = 0; p < maps[pool].size(); ++p) {
            float m = 0.0f;
            for (uint32_t y = (p / pw) * b; y < (p / pw + 1) * b && y < dims[score].h; ++y) {
                for (uint32_t x = (p % pw) * b; x < (p % pw + 1) * b && x < w; ++x) {
                    m = std::max(m, maps[score][y * w + x]);
                }
            }
            maps[pool][p] = m;
        }
    }
    std::vector<float*> outputs;
    for (auto& m : maps) {
        outputs.push_back(m.data());
    }
    ovra::DetectionResults results;
    for (auto _ : state) {
        results.faceBboxes.clear();
        results.objectBoxes.clear();
        const int32_t ret = engine.PostProcess(image, params, outputs, results, {true, true});
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(results.objectBoxes.data());
    }
    state.counters["faces"] = static_cast<double>(results.faceBboxes.size());
    state.counters["objects"] = static_cast<double>(results.objectBoxes.size());
    engine.Deinit();
    ovra::ClearProgrammableModels();
}

}  // namespace

BENCHMARK(BM_NmsObjectsOurs)->Name("nms_objects_300");
BENCHMARK(BM_MultitaskPost)->Name("multitask_post");

BENCHMARK_MAIN();
