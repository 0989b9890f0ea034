// Face-head decoding and NMS, on every frame's path. "scrfd_uni_640" is an absolute figure: the
// three SCRFD strides of a 640 x 640 input with two anchors, 1 % of the score cells above the
// threshold. "nms_200" sets our face-box NMS beside OpenCV's NMSBoxes on the same 200 boxes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench/bench_pair.h"

#include <opencv2/dnn.hpp>
#include <random>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"

namespace {

using ovra::FaceNNCommonUtils;
using ovra::TKFaceBBox;

struct UniHeads {
    std::vector<ovra::TensorDimension> shapes;
    std::vector<std::vector<float>> data;
    std::vector<float*> outputs;
};

UniHeads MakeUniHeads() {
    UniHeads m;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> below(-8.0f, -1.0f);  // the logit of 0.38 is -0.49
    std::uniform_real_distribution<float> above(-0.4f, 4.0f);
    std::uniform_real_distribution<float> dist(0.5f, 6.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (uint32_t side : {80u, 40u, 20u}) {
        ovra::TensorDimension score;
        score.n = 1;
        score.c = 2;
        score.h = side;
        score.w = side;
        ovra::TensorDimension box = score;
        box.c = 8;
        m.shapes.push_back(score);
        m.shapes.push_back(box);
        std::vector<float> s(2 * side * side);
        for (float& v : s) {
            v = unit(rng) < 0.01f ? above(rng) : below(rng);
        }
        std::vector<float> b(8 * side * side);
        for (float& v : b) {
            v = dist(rng);
        }
        m.data.push_back(std::move(s));
        m.data.push_back(std::move(b));
    }
    for (auto& v : m.data) {
        m.outputs.push_back(v.data());
    }
    return m;
}

void BM_ScrfdUni640(benchmark::State& state) {
    const UniHeads m = MakeUniHeads();
    ovra::TKSCRFDPriorBoxParam param;
    param.anchorScales = {1.0f, 2.0f};
    param.anchorRatios = {1.0f};
    param.inputSize = {640.0f, 640.0f};
    param.imageWidth = 1920.0f;
    param.imageHeight = 1080.0f;
    param.confThreshold = 0.38f;
    param.scaleX = 3.0f;
    param.scaleY = 3.0f;
    std::vector<TKFaceBBox> boxes;
    boxes.reserve(512);
    for (auto _ : state) {
        boxes.clear();
        const int32_t ret = FaceNNCommonUtils::SCRFDDetectionOutUNI(m.shapes, param, m.outputs, 20, boxes);
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(boxes.data());
    }
}

struct NmsInput {
    std::vector<TKFaceBBox> boxes;
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
};

const NmsInput& Boxes200() {
    static const NmsInput input = [] {
        NmsInput in;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> pos(0.0f, 560.0f);
        std::uniform_real_distribution<float> side(16.0f, 120.0f);
        std::uniform_real_distribution<float> conf(0.3f, 1.0f);
        for (int i = 0; i < 200; ++i) {
            const float l = pos(rng), t = pos(rng), w = side(rng), h = side(rng), c = conf(rng);
            in.boxes.push_back(TKFaceBBox{c, l, t, l + w, t + h, i});
            in.rects.emplace_back(l, t, w, h);
            in.scores.push_back(c);
        }
        return in;
    }();
    return input;
}

// Our face NMS and OpenCV's NMSBoxes on the same 200 boxes, timed by turns; both must keep the same
// boxes (compared by identifier, in the same order).
tarvik_test::Pair NmsPair() {
    struct Sides {
        std::vector<TKFaceBBox> ours;
        std::vector<int> kept;
    };
    auto sides = std::make_shared<Sides>();
    const NmsInput& in = Boxes200();
    sides->ours.reserve(in.boxes.size());
    tarvik_test::Pair p;
    p.ours = [sides, &in](size_t) {
        sides->ours.assign(in.boxes.begin(), in.boxes.end());
        FaceNNCommonUtils::NMS(0.5f, 200, sides->ours);
        benchmark::DoNotOptimize(sides->ours.data());
    };
    // Our NMS also hands back its survivors by area, largest first: the peer sorts its kept boxes too.
    p.peer = [sides, &in](size_t) {
        cv::dnn::NMSBoxes(in.rects, in.scores, 0.0f, 0.5f, sides->kept);
        std::sort(sides->kept.begin(), sides->kept.end(), [&in](int a, int b) {
            return in.rects[static_cast<size_t>(a)].area() > in.rects[static_cast<size_t>(b)].area();
        });
        benchmark::DoNotOptimize(sides->kept.data());
    };
    p.check = [sides]() -> std::string {
        std::vector<int> ours;
        for (const TKFaceBBox& b : sides->ours) {
            ours.push_back(b.faceID);
        }
        const std::vector<int>& peer = sides->kept;
        return ours == peer ? std::string()
                            : "ours keeps " + std::to_string(ours.size()) + " boxes, the peer " +
                                  std::to_string(peer.size()) + (ours.size() == peer.size() ? ", not the same" : "");
    };
    return p;
}

const int kRegistered = [] {
    tarvik_test::RegisterPair("nms_200", NmsPair);
    return 0;
}();

}  // namespace

BENCHMARK(BM_ScrfdUni640)->Name("scrfd_uni_640");

BENCHMARK_MAIN();
