// One frame of temporal smoothing for 10 tracked faces: matching, the box, landmark, attribute and
// angle smoothers and the history update. The inputs of two jittered frames are made before timing;
// each iteration copies one of them (as a host hands over fresh detector results) and runs the frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/tarvik/face_smooth_service.h"

namespace {

using ovra::AIImageInfo;
using ovra::FaceSmoothService;
using ovra::TKFaceAttr;
using ovra::TKFaceBBox;
using ovra::TKFaceEulerAngle;
using ovra::TKFacePoints;

constexpr int kFaces = 10;

struct FrameInputs {
    std::vector<TKFaceBBox> boxes;
    std::vector<TKFacePoints> points;
    std::vector<TKFaceAttr> attrs;
    std::vector<TKFaceEulerAngle> angles;
};

FrameInputs MakeFrame(float jitter) {
    FrameInputs in;
    for (int k = 0; k < kFaces; ++k) {
        const float x = 20.0f + 250.0f * static_cast<float>(k % 5) + jitter;
        const float y = 100.0f + 400.0f * static_cast<float>(k / 5);
        in.boxes.push_back(TKFaceBBox{0.95f, x, y, x + 180.0f, y + 200.0f, 0});
        TKFacePoints p;
        p.pointNum = 19;
        for (int i = 0; i < 19; ++i) {
            p.x[i] = x + 9.0f * static_cast<float>(i) + jitter * 0.5f;
            p.y[i] = y + 7.0f * static_cast<float>(i % 6);
        }
        in.points.push_back(p);
        TKFaceAttr a;
        a.age = 30.0f + jitter;
        a.gender[0] = 0.9f;
        a.gender[1] = 0.1f;
        in.attrs.push_back(a);
        in.angles.push_back(TKFaceEulerAngle{10.0f + jitter, -5.0f, 2.0f});
    }
    return in;
}

// Returns the boxes with their identifiers so that the set-up can check every face stays matched.
std::vector<TKFaceBBox> RunFrame(FaceSmoothService& service, const AIImageInfo& image, const FrameInputs& src) {
    std::vector<TKFaceBBox> boxes = src.boxes;
    std::vector<bool> flags(boxes.size(), false);
    std::vector<TKFacePoints> points = src.points;
    std::vector<TKFaceAttr> attrs = src.attrs;
    std::vector<TKFaceEulerAngle> angles = src.angles;
    service.IsImageSizeChanged(image);
    service.MatchHistoryInfos(boxes, flags, false);
    service.SmoothingFaceBbox(image, true, boxes);
    service.SmoothingFacePoints(boxes, points);
    service.SmoothingFaceAttr(true, boxes, attrs);
    service.SmoothingFaceAngle(true, boxes, angles);
    service.UpdateHistoryInfos();
    benchmark::DoNotOptimize(boxes.data());
    benchmark::DoNotOptimize(points.data());
    benchmark::DoNotOptimize(attrs.data());
    benchmark::DoNotOptimize(angles.data());
    return boxes;
}

void BM_SmoothingFrame10(benchmark::State& state) {
    AIImageInfo image;
    image.width = 1920.0f;
    image.height = 1080.0f;
    const FrameInputs frames[2] = {MakeFrame(0.0f), MakeFrame(1.5f)};
    FaceSmoothService service;
    if (service.Init() != 0) {
        state.SkipWithError("Init failed");
        return;
    }
    // fill every window before timing
    for (int warm = 0; warm < 30; ++warm) {
        const std::vector<TKFaceBBox> out = RunFrame(service, image, frames[warm % 2]);
        for (int k = 0; k < kFaces; ++k) {
            if (out[k].faceID != k) {
                state.SkipWithError("a face lost its history");
                return;
            }
        }
    }
    int n = 0;
    for (auto _ : state) {
        RunFrame(service, image, frames[n & 1]);
        ++n;
    }
}

}  // namespace

BENCHMARK(BM_SmoothingFrame10)->Name("smoothing_frame_10_faces")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
