// The multitask engine through the real runtime with geometry probes: networks with the registered
// inputs and 24 outputs that put a face box and an object box (category 3) on the one bright square
// of the frame. The square must come back at its place in frame pixels, on the CPU pre-processing
// (device 1) and through the emulated NPU stage (device 0).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/multi_task/multitask_engine.h"
#include "platform/onnx_backend/onnx_backend.h"

namespace {

using ovra::AIImageInfo;
using ovra::DetectionResults;

std::string ProbeDir() {
    const char* dir = std::getenv("TARVIK_PROBE_DIR");
    return dir != nullptr ? std::string(dir) + "/" : std::string("./");
}

struct Square {
    int x, y, side;
};

// A packed BGR frame, dark and slightly textured, with one bright square.
std::shared_ptr<ovra::AISimpleTensor> SquareFrame(int w, int h, const Square& s, std::vector<uint8_t>& pixels) {
    pixels.assign(static_cast<size_t>(w) * h * 3, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool in = x >= s.x && x < s.x + s.side && y >= s.y && y < s.y + s.side;
            for (int k = 0; k < 3; ++k) {
                pixels[(static_cast<size_t>(y) * w + x) * 3 + k] =
                    static_cast<uint8_t>(in ? 230 : 25 + (x * 7 + y * 3 + k * 5) % 11);
            }
        }
    }
    auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    t->SetBuffer(pixels.data(), static_cast<int32_t>(pixels.size()), false);
    return t;
}

struct ProbeCase {
    const char* model;  // registered model name
    const char* probe;  // container base name
    uint32_t device;
    int width, height;
    Square face;    // the square of imageTensor
    Square object;  // the square of imageTensorPlus (two-input model), else the same as face
};

std::string Name(const ::testing::TestParamInfo<ProbeCase>& info) {
    const ProbeCase& c = info.param;
    return std::string(c.probe) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
}

class MultitaskProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(MultitaskProbe, TheSquareComesBackAtItsPlace) {
    const ProbeCase& c = GetParam();
    ovra::RegisterOnnxBackend();
    ovra::Options options;
    options.device = c.device;
    options.dimOrder = c.device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = ovra::TK_IMAGE_BGR888;
    ovra::MultitaskEngine engine;
    ASSERT_EQ(engine.Init(ProbeDir() + c.probe + ".omc", c.model, options), 0);

    std::vector<uint8_t> main, plus;
    AIImageInfo image;
    image.width = static_cast<float>(c.width);
    image.height = static_cast<float>(c.height);
    image.stride = static_cast<float>(c.width);
    image.format = ovra::TK_IMAGE_BGR888;
    image.imageTensor = SquareFrame(c.width, c.height, c.face, main);
    const bool twoInputs = std::string(c.model) == "DETECTION_BASE";
    if (twoInputs) {
        image.imageTensorPlus = SquareFrame(c.width, c.height, c.object, plus);
    }
    DetectionResults results;
    ASSERT_EQ(engine.Process(image, results, {true, true}), 0);

    // Within one pixel of the model input, in frame pixels (the frame is scaled by width / 768 or
    // width / 624 into the input); the second input has half the resolution and the resampler's
    // edges, one and a half of its pixels.
    const float modelW = twoInputs ? 624.0f : 768.0f;
    const float faceTol = 1.0f * c.width / modelW;
    const float objectTol = (twoInputs ? 3.0f : 1.0f) * c.width / modelW;
    ASSERT_EQ(results.faceBboxes.size(), 1u);
    const ovra::TKFaceBBox& f = results.faceBboxes[0];
    EXPECT_NEAR(f.left, c.face.x, faceTol);
    EXPECT_NEAR(f.top, c.face.y, faceTol);
    EXPECT_NEAR(f.right, c.face.x + c.face.side, faceTol);
    EXPECT_NEAR(f.bottom, c.face.y + c.face.side, faceTol);
    EXPECT_GT(f.faceConf, 0.7f);

    ASSERT_EQ(results.objectBoxes.size(), 1u);
    const ovra::DetectionBox& o = results.objectBoxes[0];
    EXPECT_EQ(o.label, 3);
    // The class score 0.9 times the objectness of the best cell, exp(-d^2) of its distance from the
    // centre in cells.
    EXPECT_GT(o.score, 0.3f);
    EXPECT_LE(o.score, 0.9f + 1e-6f);
    EXPECT_NEAR(o.x1 * c.width, c.object.x, objectTol);
    EXPECT_NEAR(o.y1 * c.height, c.object.y, objectTol);
    EXPECT_NEAR(o.x2 * c.width, c.object.x + c.object.side, objectTol);
    EXPECT_NEAR(o.y2 * c.height, c.object.y + c.object.side, objectTol);
}

INSTANTIATE_TEST_SUITE_P(
    Probes, MultitaskProbe,
    ::testing::Values(ProbeCase{"DETECTION", "mt_tiny_cpu", 1, 1920, 1080, {1210, 500, 160}, {1210, 500, 160}},
                      ProbeCase{"DETECTION", "mt_tiny_npu", 0, 1920, 1080, {1210, 500, 160}, {1210, 500, 160}},
                      ProbeCase{"DETECTION", "mt_tiny_cpu", 1, 320, 160, {190, 61, 40}, {190, 61, 40}},
                      ProbeCase{"DETECTION", "mt_tiny_npu", 0, 320, 160, {190, 61, 40}, {190, 61, 40}},
                      ProbeCase{"DETECTION_BASE", "mt_svey_cpu", 1, 1920, 1080, {300, 610, 180}, {1400, 200, 200}},
                      ProbeCase{"DETECTION_BASE", "mt_svey_npu", 0, 1920, 1080, {300, 610, 180}, {1400, 200, 200}},
                      ProbeCase{"DETECTION_BASE", "mt_svey_cpu", 1, 320, 160, {30, 90, 44}, {230, 18, 52}},
                      ProbeCase{"DETECTION_BASE", "mt_svey_npu", 0, 320, 160, {30, 90, 44}, {230, 18, 52}}),
    Name);

}  // namespace
