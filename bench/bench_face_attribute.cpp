// Per-face attribute and mask engines on a 1920 x 1080 frame with 10 faces, through the
// programmable backend so that the network is excluded: crop geometry, pre-processing (the CPU
// service on device 1, the NPU parameter block on device 0, whose stage runs inside the network),
// the model service's output views and the decoding. Absolute figures, one per device.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_segmentation/face_segmentation.h"
#include "platform/ai_framework/ai_framework.h"
#include "platform/ai_framework/programmable_backend.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Frame {
    std::vector<uint8_t> pixels;
    ovra::AIImageInfo image;
};

Frame MakeFrame(int device) {
    Frame f;
    const bool bgr = device == 1;
    f.pixels.resize(static_cast<size_t>(kWidth) * kHeight * (bgr ? 3 : 1) + (bgr ? 0 : kWidth * kHeight / 2));
    for (size_t i = 0; i < f.pixels.size(); ++i) {
        f.pixels[i] = static_cast<uint8_t>((i * 7) % 251);
    }
    f.image.width = kWidth;
    f.image.height = kHeight;
    f.image.stride = kWidth;
    f.image.format = bgr ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    t->SetBuffer(f.pixels.data(), static_cast<int32_t>(f.pixels.size()), false);
    f.image.imageTensor = t;
    return f;
}

// Ten faces of 120 to 300 pixels, one at each corner.
std::vector<ovra::TKFaceBBox> TenFaces() {
    const float boxes[10][4] = {{0, 0, 200, 240},        {1700, 0, 1920, 260},   {0, 820, 220, 1080},
                                {1640, 780, 1920, 1080}, {400, 200, 560, 400},   {700, 300, 840, 470},
                                {900, 120, 1200, 480},   {1300, 400, 1420, 540}, {500, 600, 700, 840},
                                {1000, 650, 1180, 880}};
    std::vector<ovra::TKFaceBBox> faces;
    for (const auto& b : boxes) {
        ovra::TKFaceBBox box;
        box.left = b[0];
        box.top = b[1];
        box.right = b[2];
        box.bottom = b[3];
        faces.push_back(box);
    }
    return faces;
}

ovra::Options OptionsFor(int device) {
    ovra::Options o;
    o.device = static_cast<uint32_t>(device);
    o.dimOrder = device == 1 ? 0 : 1;
    o.imgFormat = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    o.modelType = 0;
    return o;
}

void BM_Attribute16TenFaces(benchmark::State& state) {
    const int device = static_cast<int>(state.range(0));
    ovra::BindProgrammableModel("TK_FACE_ATTRIBUTE", ovra::ProgrammableModel());
    std::shared_ptr<ovra::TKFaceAttribute> engine = ovra::CreateTKFaceAttribute16();
    if (engine->Init("/bench/face_attribute.omc", "TK_FACE_ATTRIBUTE", OptionsFor(device)) != 0) {
        state.SkipWithError("Init failed");
        return;
    }
    const Frame frame = MakeFrame(device);
    const std::vector<ovra::TKFaceBBox> faces = TenFaces();
    const std::vector<ovra::TKDegree> degrees(faces.size(), ovra::TK_DEGREE_90);
    std::vector<ovra::TKFaceAttr> attrs;
    attrs.reserve(faces.size());
    for (auto _ : state) {
        attrs.clear();
        if (engine->Process(frame.image, faces, degrees, attrs) != 0) {
            state.SkipWithError("Process failed");
            return;
        }
        benchmark::DoNotOptimize(attrs.data());
    }
    ovra::ClearProgrammableModels();
}

void BM_Segmentation16TenFaces(benchmark::State& state) {
    const int device = static_cast<int>(state.range(0));
    ovra::BindProgrammableModel("TK_FACE_SEGMENTATION", ovra::ProgrammableModel());
    std::shared_ptr<ovra::TKFaceSegmentation> engine = ovra::CreateTKFaceSegmentation16();
    if (engine->Init("/bench/face_segmentation.omc", "TK_FACE_SEGMENTATION", OptionsFor(device)) != 0) {
        state.SkipWithError("Init failed");
        return;
    }
    Frame frame = MakeFrame(device);
    frame.image.degree = 90;
    const std::vector<ovra::TKFaceBBox> faces = TenFaces();
    std::vector<ovra::TKFaceMask> masks;
    masks.reserve(faces.size());
    for (auto _ : state) {
        masks.clear();
        if (engine->Process(frame.image, faces, masks) != 0) {
            state.SkipWithError("Process failed");
            return;
        }
        benchmark::DoNotOptimize(masks.data());
    }
    ovra::ClearProgrammableModels();
}

}  // namespace

BENCHMARK(BM_Attribute16TenFaces)->Name("attribute16_10_faces/device")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Segmentation16TenFaces)
    ->Name("segmentation16_10_faces/device")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
