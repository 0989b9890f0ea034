// The same frame and the same EngineAippParam through the CPU float service and through the NPU
// service's block plus the emulated NPU stage give the same network input, within a stated tolerance.
//
// The stage samples as the CPU service does: nearest at the pixel's corner when no size grows,
// bilinear with the same half-pixel centres and 11-bit weights, truncated, when one grows. On a BGR
// frame the two inputs are therefore equal, except where the CPU blend reads one pixel beyond the
// crop at its border and the stage repeats the crop's edge; the frames here make the ring around the
// crop repeat the crop's edge, so that difference is not hidden by a looser bound but removed. For
// YUV frames the CPU service sees the frame converted by FaceCVCommonUtils::ConvertNV12ToFixedBGR,
// whose 6-bit coefficients equal the NPU matrix except 102/64 against 409/256 (0.44 of a level at the
// chroma extreme) and which truncates with its own offsets where the stage rounds: a pixel differs
// by at most 2 levels, and so does a blend of such pixels. Every bound is in levels before
// normalisation, so it scales by the variance factor; padding is 0.0 on both paths exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "platform/ai_framework/ai_framework.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/npu_stage/npu_dynamic_stage_internal.h"

namespace {

using ovra::EngineAippParam;

ovra::AIImageInfo MakeFrame(const std::vector<uint8_t>& bytes, int width, int height, int32_t format) {
    ovra::AIImageInfo image;
    image.width = static_cast<float>(width);
    image.height = static_cast<float>(height);
    image.stride = static_cast<float>(width);
    image.format = format;
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    const std::string size = std::to_string(bytes.size());
    EXPECT_TRUE(tensor->Init(ovra::AITensorDescription{size, "4", "1", size, "1", "1"}));
    std::memcpy(tensor->GetBuffer(), bytes.data(), bytes.size());
    image.imageTensor = tensor;
    return image;
}

// Sets the one-pixel ring around the rectangle to the nearest edge pixel of the rectangle.
void RepeatEdgeIntoRing(std::vector<uint8_t>& plane, size_t offset, int planeW, int bpp, int x, int y, int w, int h) {
    auto at = [&](int px, int py) { return &plane[offset + (static_cast<size_t>(py) * planeW + px) * bpp]; };
    for (int py = y - 1; py <= y + h; ++py) {
        for (int px = x - 1; px <= x + w; ++px) {
            if (px >= x && px < x + w && py >= y && py < y + h) {
                continue;
            }
            const int sx = std::min(std::max(px, x), x + w - 1);
            const int sy = std::min(std::max(py, y), y + h - 1);
            std::memcpy(at(px, py), at(sx, sy), static_cast<size_t>(bpp));
        }
    }
}

struct CrossCase {
    const char* name;
    bool yuv;
    bool ramp;  // a smooth ramp instead of random pixels
    EngineAippParam param;
    float levels;  // tolerance in levels before normalisation
};

EngineAippParam Param(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t outW, uint32_t outH, uint8_t rotate,
                      ovra::EnginePaddingParam padding, uint16_t var) {
    EngineAippParam p;
    p.crop = {x, y, w, h, true};
    p.resize = {w, h, outW, outH, true};
    p.padding = padding;
    p.mean = {104, 117, 123, 0, true};
    p.var = {var, var, var, var, true};
    p.rotate.rotateParam = rotate;
    p.imageFormat = ovra::TK_IMAGE_BGR888;
    return p;
}

constexpr uint16_t kOne = 0x3C00;
constexpr uint16_t kReci255 = 0x1C04;  // about 1 / 255
constexpr int kW = 96;
constexpr int kH = 64;

class NpuStageCrossCheck : public ::testing::TestWithParam<CrossCase> {};

TEST_P(NpuStageCrossCheck, CpuServiceAndNpuStageAgree) {
    const CrossCase& c = GetParam();
    EngineAippParam param = c.param;
    const ovra::EngineCropParam& crop = param.crop;

    // The frame: random pixels with the crop's edge repeated into the ring around it, or a ramp.
    std::vector<uint8_t> bgr(static_cast<size_t>(kW) * kH * 3);
    std::vector<uint8_t> nv12(static_cast<size_t>(kW) * kH * 3 / 2);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> luma(16, 235), chroma(16, 240), byte(0, 255);
    if (c.yuv) {
        for (size_t i = 0; i < nv12.size(); ++i) {
            nv12[i] = static_cast<uint8_t>(i < static_cast<size_t>(kW) * kH ? luma(rng) : chroma(rng));
        }
        RepeatEdgeIntoRing(nv12, 0, kW, 1, crop.cropXmin, crop.cropYmin, crop.cropW, crop.cropH);
        RepeatEdgeIntoRing(nv12, static_cast<size_t>(kW) * kH, kW / 2, 2, crop.cropXmin / 2, crop.cropYmin / 2,
                           crop.cropW / 2, crop.cropH / 2);
        ovra::FaceCVCommonUtils::ConvertNV12ToFixedBGR(nv12.data(), bgr.data(), ovra::ai::Size{kW, kH, kW}, kW);
    } else if (c.ramp) {
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                uint8_t* p = &bgr[(static_cast<size_t>(y) * kW + x) * 3];
                p[0] = static_cast<uint8_t>(2 * x + y);
                p[1] = static_cast<uint8_t>(x + 2 * y);
                p[2] = static_cast<uint8_t>(255 - 2 * x - y);
            }
        }
    } else {
        for (uint8_t& v : bgr) {
            v = static_cast<uint8_t>(byte(rng));
        }
        RepeatEdgeIntoRing(bgr, 0, kW, 3, crop.cropXmin, crop.cropYmin, crop.cropW, crop.cropH);
    }

    // CPU float service on the BGR frame.
    ovra::Options cpuOptions;
    cpuOptions.device = 1;
    auto cpu = ovra::AippServiceFactory::CreateTKAippService(cpuOptions);
    ASSERT_NE(cpu, nullptr);
    std::vector<EngineAippParam> cpuParams{param};
    std::vector<std::shared_ptr<ovra::IAITensor>> cpuInputs;
    ASSERT_EQ(cpu->Process(MakeFrame(bgr, kW, kH, ovra::TK_IMAGE_BGR888), cpuOptions, cpuParams, cpuInputs), 0);
    ASSERT_EQ(cpuInputs.size(), 1u);

    // NPU service on the frame as the device delivers it, then the emulated stage.
    ovra::Options npuOptions;
    npuOptions.device = 0;
    npuOptions.imgFormat = c.yuv ? ovra::TK_IMAGE_YUV420SP_NATIVE : ovra::TK_IMAGE_BGR888;
    auto npu = ovra::AippServiceFactory::CreateTKAippService(npuOptions);
    ASSERT_NE(npu, nullptr);
    std::vector<EngineAippParam> npuParams{param};
    std::vector<std::shared_ptr<ovra::IAITensor>> npuInputs;
    const ovra::AIImageInfo frame =
        c.yuv ? MakeFrame(nv12, kW, kH, ovra::TK_IMAGE_YUV420SP_NATIVE) : MakeFrame(bgr, kW, kH, ovra::TK_IMAGE_BGR888);
    ASSERT_EQ(npu->Process(frame, npuOptions, npuParams, npuInputs), 0);
    ASSERT_EQ(npuInputs.size(), 2u);

    uint32_t dstH = 0, dstW = 0;
    const bool quarter = param.rotate.rotateParam == 1 || param.rotate.rotateParam == 3;
    const ovra::EnginePaddingParam& pad = param.padding;
    const uint32_t innerW = quarter ? param.resize.outputH : param.resize.outputW;
    const uint32_t innerH = quarter ? param.resize.outputW : param.resize.outputH;
    dstW = innerW + (pad.paddingSwitch ? pad.paddingLeft + pad.paddingRight : 0);
    dstH = innerH + (pad.paddingSwitch ? pad.paddingTop + pad.paddingBottom : 0);

    const ovra::AITensorView image = ovra::ViewTensor(npuInputs[0]);
    const ovra::AITensorView block = ovra::ViewTensor(npuInputs[1]);
    ovra::NpuStageOutputShape shape;
    shape.channels = 3;
    shape.height = dstH;
    shape.width = dstW;
    shape.nhwc = true;  // the CPU service writes height x width x 3
    std::vector<float> staged;
    std::string error;
    ASSERT_TRUE(ovra::RunNpuDynamicStage(image.data, image.size, block.data, block.size, shape, staged, error))
        << error;
    ASSERT_EQ(staged.size(), size_t{3} * dstW * dstH);

    const ovra::AITensorView cpuView = ovra::ViewTensor(cpuInputs[0]);
    ASSERT_GE(cpuView.size, staged.size() * sizeof(float));
    const float* cpuOut = static_cast<const float*>(cpuView.data);
    const float scale = ovra::NpuStageHalfToFloat(param.var.varReci0);
    // Equal inputs are equal to the bit; a bound of some levels allows the rounding of the products.
    const float bound = c.levels > 0.0f ? c.levels * scale + 1e-4f : 0.0f;
    float worst = 0.0f;
    for (uint32_t row = 0; row < dstH; ++row) {
        for (uint32_t col = 0; col < dstW; ++col) {
            const bool padded = pad.paddingSwitch && (row < pad.paddingTop || row >= pad.paddingTop + innerH ||
                                                      col < pad.paddingLeft || col >= pad.paddingLeft + innerW);
            for (int k = 0; k < 3; ++k) {
                const size_t at = (static_cast<size_t>(row) * dstW + col) * 3 + k;
                if (padded) {
                    ASSERT_EQ(staged[at], 0.0f) << row << " " << col;
                    ASSERT_EQ(cpuOut[at], 0.0f) << row << " " << col;
                    continue;
                }
                worst = std::max(worst, std::fabs(staged[at] - cpuOut[at]));
                ASSERT_LE(std::fabs(staged[at] - cpuOut[at]), bound)
                    << "row " << row << " col " << col << " channel " << k;
            }
        }
    }
    RecordProperty("worst_levels", std::to_string(worst / scale));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, NpuStageCrossCheck,
    ::testing::Values(CrossCase{"bgrUpscale", false, false, Param(16, 8, 40, 24, 64, 48, 0, {}, kOne), 0.0f},
                      CrossCase{"bgrRotate90Padded", false, false,
                                Param(10, 12, 30, 20, 48, 32, 1, {2, 3, 4, 5, true}, kReci255), 0.0f},
                      CrossCase{"bgrRotate180", false, false,
                                Param(33, 17, 31, 29, 40, 48, 2, {8, 0, 8, 0, true}, kOne), 0.0f},
                      CrossCase{"bgrRotate270GrowsInHeightOnly", false, false,
                                Param(20, 10, 48, 16, 48, 40, 3, {0, 1, 0, 0, true}, kOne), 0.0f},
                      CrossCase{"yuvUpscale", true, false, Param(16, 8, 40, 24, 64, 48, 0, {}, kOne), 2.0f},
                      CrossCase{"yuvRotate90Padded", true, false,
                                Param(10, 12, 30, 20, 48, 32, 1, {2, 3, 4, 5, true}, kReci255), 2.0f},
                      // No size grows: nearest on both, on a ramp and on random pixels. At the ramp's scale
                      // 64 / 24 the running single-precision column sum picks other columns than
                      // trunc(j x 64 / 24) computed exactly would.
                      CrossCase{"bgrDownscaleRamp", false, true, Param(8, 8, 64, 40, 24, 16, 0, {}, kOne), 0.0f},
                      CrossCase{"bgrDownscaleRotate90Padded", false, false,
                                Param(7, 5, 83, 57, 29, 19, 1, {1, 2, 3, 4, true}, kReci255), 0.0f},
                      CrossCase{"bgrDownscaleWidthOnly", false, false,
                                Param(13, 2, 77, 61, 16, 61, 2, {0, 0, 0, 0, false}, kOne), 0.0f},
                      CrossCase{"yuvDownscaleRotate270", true, false, Param(6, 4, 80, 56, 28, 28, 3, {}, kOne), 2.0f}),
    [](const ::testing::TestParamInfo<CrossCase>& info) { return std::string(info.param.name); });

// The swapped chroma order (imgFormat 0) gives the same network input as the native order.
TEST(NpuStageCrossCheck, SwappedChromaOrderMatchesNativeOrder) {
    std::vector<uint8_t> nv12(static_cast<size_t>(kW) * kH * 3 / 2);
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint8_t& v : nv12) {
        v = static_cast<uint8_t>(byte(rng));
    }
    std::vector<uint8_t> nv21 = nv12;
    for (size_t i = static_cast<size_t>(kW) * kH; i < nv21.size(); i += 2) {
        std::swap(nv21[i], nv21[i + 1]);
    }
    const EngineAippParam param = Param(16, 8, 40, 24, 64, 48, 1, {1, 1, 1, 1, true}, kOne);
    std::vector<float> results[2];
    for (int swapped = 0; swapped < 2; ++swapped) {
        ovra::Options options;
        options.device = 0;
        options.imgFormat = swapped ? ovra::TK_IMAGE_YUV420SP_SWAP : ovra::TK_IMAGE_YUV420SP_NATIVE;
        auto npu = ovra::AippServiceFactory::CreateTKAippService(options);
        ASSERT_NE(npu, nullptr);
        std::vector<EngineAippParam> params{param};
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        ASSERT_EQ(npu->Process(MakeFrame(swapped ? nv21 : nv12, kW, kH, static_cast<int32_t>(options.imgFormat)),
                               options, params, inputs),
                  0);
        ASSERT_EQ(inputs.size(), 2u);
        const ovra::AITensorView image = ovra::ViewTensor(inputs[0]);
        const ovra::AITensorView block = ovra::ViewTensor(inputs[1]);
        ovra::NpuStageOutputShape shape{3, 64 + 2, 48 + 2, false, 1};
        std::string error;
        ASSERT_TRUE(
            ovra::RunNpuDynamicStage(image.data, image.size, block.data, block.size, shape, results[swapped], error))
            << error;
    }
    ASSERT_FALSE(results[0].empty());
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace

namespace {

// Where a round bright spot lands in the network input of the CPU float service and of the NPU
// service plus the emulated stage, both mapped back to frame columns and rows with the same
// half-pixel-centre rule (x = cropX + (c + 0.5) * scale - 0.5).
//
// The two devices sample alike, so the spot lands at the same place on both, to the bit. Where it
// lands depends on the sampling: a grown size is bilinear with pixel centres at half-pixel
// positions, and the spot maps back onto itself. When no size grows the pixel at the truncated
// corner position cropX + j * scale is taken, i.e. (scale - 1) / 2 + f pixels (f the mean fraction
// truncated away) up-left of the centre position cropX + (j + 0.5) * scale - 0.5: the spot shows up
// that much further down-right, about scale / 2 frame pixels, on both devices alike.
struct SpotCase {
    const char* name;
    uint32_t cropSize;
    uint32_t outSize;
    float expectedOffset;  // mapped-back centroid minus the spot, frame pixels, both directions
};

class CpuNpuSpotPlacement : public ::testing::TestWithParam<SpotCase> {};

TEST_P(CpuNpuSpotPlacement, BothDevicesPlaceTheSpotAlike) {
    const SpotCase& c = GetParam();
    constexpr int kFrameW = 128;
    constexpr int kFrameH = 112;
    constexpr uint32_t kCropX = 9;
    constexpr uint32_t kCropY = 6;
    const double spotX = kCropX + c.cropSize * 0.47 + 0.3;
    const double spotY = kCropY + c.cropSize * 0.53 - 0.2;
    const double sigma = c.cropSize / 16.0;
    std::vector<uint8_t> bgr(static_cast<size_t>(kFrameW) * kFrameH * 3);
    for (int y = 0; y < kFrameH; ++y) {
        for (int x = 0; x < kFrameW; ++x) {
            const double d2 = (x - spotX) * (x - spotX) + (y - spotY) * (y - spotY);
            const auto v = static_cast<uint8_t>(std::lround(250.0 * std::exp(-d2 / (2.0 * sigma * sigma))));
            std::memset(&bgr[(static_cast<size_t>(y) * kFrameW + x) * 3], v, 3);
        }
    }
    EngineAippParam param = Param(kCropX, kCropY, c.cropSize, c.cropSize, c.outSize, c.outSize, 0, {}, kOne);
    param.mean = {0, 0, 0, 0, true};
    const ovra::AIImageInfo frame = MakeFrame(bgr, kFrameW, kFrameH, ovra::TK_IMAGE_BGR888);

    ovra::Options cpuOptions;
    cpuOptions.device = 1;
    auto cpu = ovra::AippServiceFactory::CreateTKAippService(cpuOptions);
    ASSERT_NE(cpu, nullptr);
    std::vector<EngineAippParam> cpuParams{param};
    std::vector<std::shared_ptr<ovra::IAITensor>> cpuInputs;
    ASSERT_EQ(cpu->Process(frame, cpuOptions, cpuParams, cpuInputs), 0);
    ASSERT_EQ(cpuInputs.size(), 1u);

    ovra::Options npuOptions;
    npuOptions.device = 0;
    npuOptions.imgFormat = ovra::TK_IMAGE_BGR888;
    auto npu = ovra::AippServiceFactory::CreateTKAippService(npuOptions);
    ASSERT_NE(npu, nullptr);
    std::vector<EngineAippParam> npuParams{param};
    std::vector<std::shared_ptr<ovra::IAITensor>> npuInputs;
    ASSERT_EQ(npu->Process(frame, npuOptions, npuParams, npuInputs), 0);
    ASSERT_EQ(npuInputs.size(), 2u);
    const ovra::AITensorView image = ovra::ViewTensor(npuInputs[0]);
    const ovra::AITensorView block = ovra::ViewTensor(npuInputs[1]);
    ovra::NpuStageOutputShape shape{3, c.outSize, c.outSize, true, 1};
    std::vector<float> staged;
    std::string error;
    ASSERT_TRUE(ovra::RunNpuDynamicStage(image.data, image.size, block.data, block.size, shape, staged, error))
        << error;

    const size_t values = size_t{3} * c.outSize * c.outSize;
    ASSERT_EQ(staged.size(), values);
    const ovra::AITensorView cpuView = ovra::ViewTensor(cpuInputs[0]);
    ASSERT_GE(cpuView.size, values * sizeof(float));
    const float scale = static_cast<float>(c.cropSize) / static_cast<float>(c.outSize);
    // Centroid of channel 0 in frame coordinates.
    auto centroid = [&](const float* in, double& fx, double& fy) {
        double sum = 0.0, sx = 0.0, sy = 0.0;
        for (uint32_t row = 0; row < c.outSize; ++row) {
            for (uint32_t col = 0; col < c.outSize; ++col) {
                const double v = in[(static_cast<size_t>(row) * c.outSize + col) * 3];
                sum += v;
                sx += v * col;
                sy += v * row;
            }
        }
        ASSERT_GT(sum, 0.0);
        fx = kCropX + (sx / sum + 0.5) * scale - 0.5;
        fy = kCropY + (sy / sum + 0.5) * scale - 0.5;
    };
    double cpuX = 0, cpuY = 0, npuX = 0, npuY = 0;
    centroid(static_cast<const float*>(cpuView.data), cpuX, cpuY);
    centroid(staged.data(), npuX, npuY);
    // The same place on both devices, and where the sampling puts it.
    EXPECT_EQ(cpuX, npuX);
    EXPECT_EQ(cpuY, npuY);
    EXPECT_NEAR(npuX - spotX, c.expectedOffset, 0.15);
    EXPECT_NEAR(npuY - spotY, c.expectedOffset, 0.15);
    RecordProperty("offset_x", std::to_string(npuX - spotX));
    RecordProperty("offset_y", std::to_string(npuY - spotY));
}

// Scale 2.5 from an integer crop origin: the truncated fractions alternate 0 and 0.5, mean 0.25, so
// the offset is 0.75 + 0.25 = 1.0 pixel. Scale 2: fractions 0, offset 0.5. Scale 0.8 grows: none.
INSTANTIATE_TEST_SUITE_P(Scales, CpuNpuSpotPlacement,
                         ::testing::Values(SpotCase{"downscale2p5", 80, 32, 1.0f}, SpotCase{"downscale2", 64, 32, 0.5f},
                                           SpotCase{"upscale0p8", 32, 40, 0.0f}),
                         [](const ::testing::TestParamInfo<SpotCase>& info) { return std::string(info.param.name); });

}  // namespace
