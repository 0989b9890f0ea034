// Touch detection through the real runtime with a geometry probe: a network with the registered
// input and outputs that scores the cells near the one bright square of its window and gives their
// distances to the square's edges. A touch on the square gives the square's box; a touch beside it
// follows the fallback rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/touch_detection/touch_detection.h"
#include "platform/onnx_backend/onnx_backend.h"

namespace {

std::string ProbeDir() {
    const char* dir = std::getenv("TARVIK_PROBE_DIR");
    return dir != nullptr ? std::string(dir) + "/" : std::string("./");
}

constexpr int kW = 1920, kH = 1080;
constexpr int kSx = 1101, kSy = 403, kSide = 120;  // the square

struct TouchCase {
    const char* what;
    int x, y;  // the touched frame pixel
    bool square;
};

class TouchProbe : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TouchProbe, TheTouchedSquareOrTheFallback) {
    ovra::RegisterOnnxBackend();
    const uint32_t device = GetParam();
    ovra::Options options;
    options.device = device;
    options.dimOrder = device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = ovra::TK_IMAGE_BGR888;
    ovra::TouchDetection engine;
    ASSERT_EQ(engine.Init(ProbeDir() + (device == 1 ? "touch_cpu.omc" : "touch_npu.omc"), "TouchDetection", options),
              0);
    std::vector<uint8_t> pixels(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const bool in = x >= kSx && x < kSx + kSide && y >= kSy && y < kSy + kSide;
            for (int k = 0; k < 3; ++k) {
                pixels[(static_cast<size_t>(y) * kW + x) * 3 + k] =
                    static_cast<uint8_t>(in ? 235 : 20 + (x * 5 + y * 3 + k) % 13);
            }
        }
    }
    ovra::AIImageInfo image;
    image.width = kW;
    image.height = kH;
    image.stride = kW;
    image.format = ovra::TK_IMAGE_BGR888;
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    tensor->SetBuffer(pixels.data(), static_cast<int32_t>(pixels.size()), false);
    image.imageTensor = tensor;

    const TouchCase cases[] = {
        {"on the square", kSx + 40, kSy + 70, true},
        {"10 pixels right of it", kSx + kSide + 10, kSy + 60, true},
        {"40 pixels below it", kSx + 60, kSy + kSide + 40, false},
        {"far from it", 200, 900, false},
    };
    for (const TouchCase& c : cases) {
        vq::Controls3ARegion region;
        region.left = region.right = c.x;
        region.top = region.bottom = c.y;
        region.coordWidth = kW;
        region.coordHeight = kH;
        std::vector<ovra::DetectionBox> boxes;
        ASSERT_EQ(engine.Process(image, region, boxes), 0) << c.what;
        ASSERT_EQ(boxes.size(), 1u) << c.what;
        const ovra::DetectionBox& b = boxes[0];
        EXPECT_EQ(b.label, 9);
        if (c.square) {
            // The window is cut at full resolution: within a pixel.
            EXPECT_NEAR(b.x1 * kW, kSx, 1.0) << c.what;
            EXPECT_NEAR(b.y1 * kH, kSy, 1.0) << c.what;
            EXPECT_NEAR(b.x2 * kW, kSx + kSide, 1.0) << c.what;
            EXPECT_NEAR(b.y2 * kH, kSy + kSide, 1.0) << c.what;
            EXPECT_GT(b.score, 0.3f);
        } else {
            EXPECT_EQ((std::vector<float>{b.x1, b.y1, b.x2, b.y2, b.score}), (std::vector<float>{0, 0, 0, 0, 0.9f}))
                << c.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, TouchProbe, ::testing::Values(1u, 0u));

}  // namespace
