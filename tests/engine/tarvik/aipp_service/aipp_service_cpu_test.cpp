#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_cpu.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_cpu_uint8.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_npu_bgr.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_npu_yuv.h"
#include "tests/support/aipp_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::AIImageInfo;
using ovra::EngineAippParam;
using ovra::IAITensor;
using ovra::Options;
using tarvik_test::Contents;
using tarvik_test::LogCapture;
using tarvik_test::MakeFrame;
using tarvik_test::MakeParam;
using tarvik_test::RandomBytes;
using tarvik_test::Simple;
using Inputs = std::vector<std::shared_ptr<IAITensor>>;

// A W x H frame whose pixel (r, c) holds the bytes (r, c, 200) for tracing where each pixel lands.
std::vector<uint8_t> TracerFrame(uint32_t w, uint32_t h) {
    std::vector<uint8_t> bytes(w * h * 3);
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
            bytes[(r * w + c) * 3 + 0] = static_cast<uint8_t>(r);
            bytes[(r * w + c) * 3 + 1] = static_cast<uint8_t>(c);
            bytes[(r * w + c) * 3 + 2] = 200;
        }
    }
    return bytes;
}

TEST(AippServiceFactoryTest, ChoosesTheServiceFromDeviceAndFormat) {
    struct Case {
        uint32_t device;
        uint32_t imgFormat;
        bool uint8Input;
        int kind;  // 0 none, 1 float CPU, 2 8-bit CPU, 3 NPU BGR, 4 NPU YUV
    };
    const Case cases[] = {
        {1, 11, false, 1}, {1, 0, false, 1}, {1, 77, false, 1}, {1, 11, true, 2}, {1, 3, true, 2},
        {0, 11, false, 3}, {0, 11, true, 3}, {0, 0, false, 4},  {0, 1, true, 4},  {0, 3, false, 0},
        {0, 10, false, 0}, {0, 2, true, 0},  {2, 11, false, 0}, {5, 0, true, 0},
    };
    for (const Case& c : cases) {
        Options options;
        options.device = c.device;
        options.imgFormat = c.imgFormat;
        options.uint8Input = c.uint8Input;
        LogCapture capture;
        auto service = ovra::AippServiceFactory::CreateTKAippService(options);
        SCOPED_TRACE("device " + std::to_string(c.device) + " imgFormat " + std::to_string(c.imgFormat));
        if (c.kind == 0) {
            EXPECT_EQ(service, nullptr);
            EXPECT_EQ(capture.Messages(3),
                      std::vector<std::string>{"create AippService failed, device = " + std::to_string(c.device) +
                                               ", imgFormat = " + std::to_string(c.imgFormat) + "."});
            continue;
        }
        ASSERT_NE(service, nullptr);
        EXPECT_TRUE(capture.Messages(3).empty());
        ovra::AippService* s = service.get();
        const bool isCpu = dynamic_cast<ovra::TKAippServiceCPU*>(s) != nullptr;
        const bool isUint8 = dynamic_cast<ovra::TKAippServiceCPUUINT8*>(s) != nullptr;
        EXPECT_EQ(isCpu, c.kind == 1 || c.kind == 2);
        EXPECT_EQ(isUint8, c.kind == 2);
        EXPECT_EQ(dynamic_cast<ovra::TKAippServiceNPU_BGR*>(s) != nullptr, c.kind == 3);
        EXPECT_EQ(dynamic_cast<ovra::TKAippServiceNPU_YUV*>(s) != nullptr, c.kind == 4);
    }
}

// Where pixel (i, j) of an outW x outH resized image lands for each turn, as the placement table says.
void Placed(uint8_t rot, uint32_t outW, uint32_t outH, uint32_t i, uint32_t j, uint32_t& row, uint32_t& col) {
    switch (rot) {
        case 1:
            row = j;
            col = outH - 1 - i;
            break;
        case 2:
            row = outH - 1 - i;
            col = outW - 1 - j;
            break;
        case 3:
            row = outW - 1 - j;
            col = i;
            break;
        default:
            row = i;
            col = j;
    }
}

// Every pixel (i, j) of a tracer image resized 1:1 lies where the turn and the padding's top and left
// put it, as (i, j, 200); marks the places it covers.
template <typename T>
void ExpectTracerPlaced(const std::vector<T>& out, uint8_t rot, uint32_t outW, uint32_t outH, uint32_t top,
                        uint32_t left, uint32_t dstW, std::vector<bool>& covered) {
    for (uint32_t i = 0; i < outH; ++i) {
        for (uint32_t j = 0; j < outW; ++j) {
            uint32_t row = 0;
            uint32_t col = 0;
            Placed(rot, outW, outH, i, j, row, col);
            row += top;
            col += left;
            const T* px = &out[(row * dstW + col) * 3];
            ASSERT_EQ(px[0], static_cast<T>(i)) << i << "," << j;
            ASSERT_EQ(px[1], static_cast<T>(j)) << i << "," << j;
            ASSERT_EQ(px[2], static_cast<T>(200)) << i << "," << j;
            covered[row * dstW + col] = true;
        }
    }
}

TEST(AippServiceCpuTest, FloatPaddingPlacementFollowsTheTurn) {
    const uint32_t outW = 100;
    const uint32_t outH = 60;
    const AIImageInfo image = MakeFrame(TracerFrame(outW, outH), outW, outH, outW);
    for (uint8_t rot : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE("rotateParam " + std::to_string(rot));
        ovra::TKAippServiceCPU service;
        std::vector<EngineAippParam> params{MakeParam(0, 0, outW, outH, outW, outH)};
        params[0].padding = {2, 2, 2, 2, true};
        params[0].rotate.rotateParam = rot;
        uint32_t dstH = 0;
        uint32_t dstW = 0;
        service.ComputeDstSize(params[0], dstH, dstW);
        const bool turned = rot == 1 || rot == 3;
        EXPECT_EQ(dstW, turned ? 64u : 104u);
        EXPECT_EQ(dstH, turned ? 104u : 64u);
        Inputs inputs;
        ASSERT_EQ(service.Process(image, Options(), params, inputs), 0);
        ASSERT_EQ(inputs.size(), 1u);
        const std::vector<float> out = Contents<float>(inputs[0], dstW * dstH * 3);
        std::vector<bool> covered(dstW * dstH, false);
        for (uint32_t i = 0; i < outH; ++i) {
            for (uint32_t j = 0; j < outW; ++j) {
                uint32_t row = 0;
                uint32_t col = 0;
                Placed(rot, outW, outH, i, j, row, col);
                row += 2;
                col += 2;
                uint32_t gotRow = 0;
                uint32_t gotCol = 0;
                ASSERT_EQ(service.GetRotIdFromParam(params[0], gotRow, gotCol, i, j), 0);
                ASSERT_EQ(gotRow, row);
                ASSERT_EQ(gotCol, col);
                const float* px = &out[(row * dstW + col) * 3];
                ASSERT_EQ(px[0], static_cast<float>(i));
                ASSERT_EQ(px[1], static_cast<float>(j));
                ASSERT_EQ(px[2], 200.0f);
                covered[row * dstW + col] = true;
            }
        }
        // With a 90 degree turn the image spans rows 2-101 and columns 2-61; the rest is 0.0.
        for (uint32_t r = 0; r < dstH; ++r) {
            for (uint32_t c = 0; c < dstW; ++c) {
                const bool inside = r >= 2 && r < dstH - 2 && c >= 2 && c < dstW - 2;
                ASSERT_EQ(covered[r * dstW + c], inside) << r << "," << c;
                if (!inside) {
                    for (int k = 0; k < 3; ++k) {
                        ASSERT_EQ(out[(r * dstW + c) * 3 + k], 0.0f);
                    }
                }
            }
        }
    }
}

// The 8-bit service places turned rows as the float one does: every pixel where the turn puts it (13
// rows: a partial run of rows at the end), the border bytes 114 up to the image's edge.
TEST(AippServiceCpuTest, Uint8PlacementFollowsTheTurn) {
    const uint32_t outW = 21;
    const uint32_t outH = 13;
    const AIImageInfo image = MakeFrame(TracerFrame(outW, outH), outW, outH, outW);
    for (uint8_t rot : {1, 2, 3}) {
        SCOPED_TRACE("rotateParam " + std::to_string(rot));
        ovra::TKAippServiceCPUUINT8 service;
        std::vector<EngineAippParam> params{MakeParam(0, 0, outW, outH, outW, outH)};
        params[0].imageFormat = 7;               // keeps off the direct path
        params[0].padding = {1, 3, 2, 1, true};  // left, top, right, bottom
        params[0].rotate.rotateParam = rot;
        uint32_t dstH = 0;
        uint32_t dstW = 0;
        service.ComputeDstSize(params[0], dstH, dstW);
        Inputs inputs;
        ASSERT_EQ(service.Process(image, Options(), params, inputs), 0);
        const std::vector<uint8_t> out = Contents<uint8_t>(inputs[0], dstW * dstH * 3);
        std::vector<bool> covered(dstW * dstH, false);
        ExpectTracerPlaced(out, rot, outW, outH, 3, 1, dstW, covered);
        for (uint32_t at = 0; at < dstW * dstH; ++at) {
            if (!covered[at]) {
                ASSERT_EQ(int{out[at * 3]}, 114) << at;
                ASSERT_EQ(int{out[at * 3 + 2]}, 114) << at;
            }
        }
    }
}

TEST(AippServiceCpuTest, FloatNormalisesWithHalfPrecisionMultipliers) {
    const std::vector<uint8_t> bytes = RandomBytes(7 * 5 * 3, 11);
    const AIImageInfo image = MakeFrame(bytes, 7, 5, 7);
    std::vector<EngineAippParam> params{MakeParam(0, 0, 7, 5, 7, 5)};
    params[0].mean = {10, 20, 30, 40, true};
    params[0].var = {0x3800, 0x4000, 0xB555, 0x3C00, true};  // 0.5, 2.0, -0.33325195
    const float mul[3] = {0.5f, 2.0f, -0.33325195f};
    const float mean[3] = {10.0f, 20.0f, 30.0f};
    ovra::TKAippServiceCPU service;
    Inputs inputs;
    ASSERT_EQ(service.Process(image, Options(), params, inputs), 0);
    const std::vector<float> out = Contents<float>(inputs[0], bytes.size());
    for (size_t e = 0; e < bytes.size(); ++e) {
        ASSERT_EQ(out[e], mul[e % 3] * (static_cast<float>(bytes[e]) - mean[e % 3])) << e;
    }
}

TEST(AippServiceCpuTest, Uint8BorderIs114AndRgbModelsSwapChannels) {
    // Half the width, so that the BGR model does not take the direct path.
    const AIImageInfo image = MakeFrame(TracerFrame(18, 4), 18, 4, 18);
    for (int32_t format : {ovra::TK_IMAGE_BGR888, ovra::TK_IMAGE_RGB888}) {
        ovra::TKAippServiceCPUUINT8 service;
        std::vector<EngineAippParam> params{MakeParam(0, 0, 18, 4, 9, 4)};
        params[0].padding = {1, 3, 0, 2, true};
        params[0].imageFormat = format;
        params[0].mean = {50, 50, 50, 50, true};  // the 8-bit output is not normalised
        Inputs inputs;
        ASSERT_EQ(service.Process(image, Options(), params, inputs), 0);
        const uint32_t dstW = 10;
        const uint32_t dstH = 9;
        const std::vector<uint8_t> out = Contents<uint8_t>(inputs[0], dstW * dstH * 3);
        for (uint32_t r = 0; r < dstH; ++r) {
            for (uint32_t c = 0; c < dstW; ++c) {
                const uint8_t* px = &out[(r * dstW + c) * 3];
                if (r < 3 || r >= 7 || c < 1) {
                    ASSERT_EQ(int{px[0]}, 114);
                    ASSERT_EQ(int{px[1]}, 114);
                    ASSERT_EQ(int{px[2]}, 114);
                    continue;
                }
                const uint8_t b = static_cast<uint8_t>(r - 3);
                ASSERT_EQ(int{px[0]}, format == ovra::TK_IMAGE_RGB888 ? 200 : b);
                ASSERT_EQ(int{px[1]}, 2 * (static_cast<int>(c) - 1));
                ASSERT_EQ(int{px[2]}, format == ovra::TK_IMAGE_RGB888 ? b : 200);
            }
        }
    }
}

TEST(AippServiceCpuTest, NearestStepsThroughTheCropWithAFloatAccumulator) {
    // 10 columns from 3 at a step of 10/4 = 2.5: sources 3, 5, 8, 10; rows 1 + trunc(2 * i).
    const AIImageInfo image = MakeFrame(TracerFrame(16, 9), 16, 9, 16);
    std::vector<EngineAippParam> params{MakeParam(3, 1, 10, 8, 4, 4)};
    ovra::TKAippServiceCPUUINT8 service;
    Inputs inputs;
    ASSERT_EQ(service.Process(image, Options(), params, inputs), 0);
    const std::vector<uint8_t> out = Contents<uint8_t>(inputs[0], 4 * 4 * 3);
    const uint8_t cols[4] = {3, 5, 8, 10};
    for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t j = 0; j < 4; ++j) {
            EXPECT_EQ(int{out[(i * 4 + j) * 3 + 0]}, static_cast<int>(1 + 2 * i));
            EXPECT_EQ(int{out[(i * 4 + j) * 3 + 1]}, int{cols[j]});
        }
    }
}

// Rows of value 10 * (r + 1) in every column except the last, which is 250.
std::vector<uint8_t> RowRampFrame(uint32_t w, uint32_t h) {
    std::vector<uint8_t> bytes(w * h * 3);
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
            for (uint32_t k = 0; k < 3; ++k) {
                bytes[(r * w + c) * 3 + k] = static_cast<uint8_t>(c + 1 == w ? 250 : 10 * (r + 1));
            }
        }
    }
    return bytes;
}

TEST(AippServiceCpuTest, BilinearRunsWhenOneSideGrowsAndKeepsItsBorderRules) {
    // Height 2 -> 4 at an unchanged width: row weights 512, 1536, 512, 1536 of rows 0 and 1 (no border
    // override of the row weight), and the last column sampled at width - 2 with weight 2048.
    const AIImageInfo image = MakeFrame(RowRampFrame(5, 2), 5, 2, 5);
    std::vector<EngineAippParam> params{MakeParam(0, 0, 5, 2, 5, 4)};
    ovra::TKAippServiceCPUUINT8 service;
    Inputs inputs;
    ASSERT_EQ(service.Process(image, Options(), params, inputs), 0);
    const std::vector<uint8_t> out = Contents<uint8_t>(inputs[0], 5 * 4 * 3);
    const uint8_t expected[4] = {17, 12, 17, 12};  // (512*10 + 1536*20) / 2048 = 17.5, (1536*10 + 512*20) / 2048
    for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t j = 0; j < 5; ++j) {
            EXPECT_EQ(int{out[(i * 5 + j) * 3 + 1]}, int{expected[i]}) << i << "," << j;
        }
    }
    // Right border of the frame while upscaling: only the pixel at width - 2 counts, never the 250 column.
    std::vector<EngineAippParam> wide{MakeParam(0, 0, 5, 2, 10, 2)};
    ovra::TKAippServiceCPU floatService;
    inputs.clear();
    ASSERT_EQ(floatService.Process(image, Options(), wide, inputs), 0);
    const std::vector<float> row = Contents<float>(inputs[0], 10 * 3);
    EXPECT_EQ(row[8 * 3], 190.0f);  // fx = 3.75: (512 * 10 + 1536 * 250) >> 11
    EXPECT_EQ(row[9 * 3], 10.0f);   // fx = 4.25 falls on the last column: clamped to column 3
}

// A tensor of the host's own, not one the framework made.
class HostTensor : public ovra::IAITensor {
public:
    bool Init(const ovra::AITensorDescription&) override { return true; }
};

TEST(AippServiceCpuTest, FailuresLogTheirStepAndLeaveInputsUnchanged) {
    const std::vector<uint8_t> frame = RandomBytes(100 * 60 * 3, 5);
    const AIImageInfo good = MakeFrame(frame, 100, 60, 100);
    struct Case {
        const char* name;
        bool uint8;
        AIImageInfo image;
        EngineAippParam param;
        std::vector<std::string> messages;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, bool uint8, const AIImageInfo& image, const EngineAippParam& p,
                   std::vector<std::string> messages) {
        cases.push_back({name, uint8, image, p, messages});
    };
    EngineAippParam p = MakeParam(0, 0, 100, 60, 50, 30);
    p.resize.resizeSwitch = false;
    add("resize switch", false, good, p, {"resize switch is false!", "CropDownSampleResizePaddingNormal failed!"});
    p = MakeParam(0, 0, 50, 30, 100, 60);
    p.rotate.rotateParam = 5;
    add("rotate 5", true, good, p,
        {"unsupport rotateParam 5!", "unsupport rotateParam!", "CropBilinearResizePaddingNormal failed!"});
    add("crop past the right edge", false, good, MakeParam(10, 0, 100, 60, 50, 30),
        {"crop param err: cropXmin = 10, cropYmin = 0, inputW = 100, inputH = 60, imageWidth = 100.000000, "
         "imageHeight = 60.000000",
         "CropDownSampleResizePaddingNormal failed!"});
    add("crop past the bottom", true, good, MakeParam(0, 2, 100, 60, 100, 30),
        {"crop param err: cropXmin = 0, cropYmin = 2, inputW = 100, inputH = 60, imageWidth = 100.000000, "
         "imageHeight = 60.000000",
         "CropDownSampleResizePaddingNormal failed!"});
    add("frame larger than its buffer", false,
        MakeFrame(std::vector<uint8_t>(frame.begin(), frame.end() - 1), 100, 60, 100),
        MakeParam(0, 0, 100, 60, 100, 60),
        {"image buffer err: need 18000 bytes, imageTensor holds 17999", "CropDownSampleResizePaddingNormal failed!"});
    add("stride past the buffer", false, MakeFrame(frame, 100, 60, 101), MakeParam(0, 0, 100, 60, 10, 60),
        {"image buffer err: need 18150 bytes, imageTensor holds 18000", "CropDownSampleResizePaddingNormal failed!"});
    add("bilinear rows past the buffer", true, MakeFrame(frame, 100, 60, 101), MakeParam(0, 0, 100, 60, 100, 120),
        {"image buffer err: need 18177 bytes, imageTensor holds 18000", "CropBilinearResizePaddingNormal failed!"});
    AIImageInfo noTensor = good;
    noTensor.imageTensor = nullptr;
    add("no frame tensor", false, noTensor, MakeParam(0, 0, 100, 60, 50, 30),
        {"imageTensor buffer is nullptr!", "CropDownSampleResizePaddingNormal failed!"});
    // A row pitch below the width would read rows over one another (0 repeats row 0).
    add("stride 0", false, MakeFrame(frame, 100, 60, 0), MakeParam(0, 0, 100, 60, 50, 30),
        {"image size err: width = 100.000000, height = 60.000000, stride = 0.000000",
         "CropDownSampleResizePaddingNormal failed!"});
    add("stride below the width", true, MakeFrame(frame, 100, 60, 99.5f), MakeParam(0, 0, 100, 60, 100, 120),
        {"image size err: width = 100.000000, height = 60.000000, stride = 99.500000",
         "CropBilinearResizePaddingNormal failed!"});
    // A tensor of the host's own class has no buffer of ours to read.
    AIImageInfo foreign = good;
    foreign.imageTensor = std::make_shared<HostTensor>();
    add("host tensor", false, foreign, MakeParam(0, 0, 100, 60, 50, 30),
        {"imageTensor buffer is nullptr!", "CropDownSampleResizePaddingNormal failed!"});
    p = MakeParam(0, 0, 100, 60, 100, 60);
    add("host tensor, direct path", true, foreign, p,
        {"image buffer err: model input needs 18000 bytes, imageTensor holds 0", "CopyAndConvert2Float failed!"});
    add("one-row frame for bilinear", false, MakeFrame(frame, 100, 1, 100), MakeParam(0, 0, 10, 1, 20, 2),
        {"image size err: width = 100.000000, height = 1.000000, stride = 100.000000",
         "CropBilinearResizePaddingNormal failed!"});
    p = MakeParam(0, 0, 100, 60, 50, 30);
    p.rotate.rotateParam = 1;
    add("90 degrees unpadded, not square", false, good, p,
        {"dst size err: outputW = 50, outputH = 30, rotateParam = 1, dstW = 50, dstH = 30",
         "CropDownSampleResizePaddingNormal failed!"});
    p = MakeParam(0, 0, 100, 60, 50, 30);
    p.padding = {0, 4, 0, 0, false};
    add("padding offset without the switch", true, good, p,
        {"dst size err: outputW = 50, outputH = 30, rotateParam = 0, dstW = 50, dstH = 30",
         "CropDownSampleResizePaddingNormal failed!"});
    // An empty resized image: nothing to resample, whatever its other side or its padding.
    add("no resized rows", true, good, MakeParam(0, 0, 100, 60, 0xFFFFFFFFu, 0),
        {"dst size err: outputW = 4294967295, outputH = 0, rotateParam = 0, dstW = 4294967295, dstH = 0",
         "CropBilinearResizePaddingNormal failed!"});
    p = MakeParam(0, 0, 100, 60, 0, 30);
    p.padding = {2, 2, 2, 2, true};
    add("no resized columns, padded", false, good, p,
        {"dst size err: outputW = 0, outputH = 30, rotateParam = 0, dstW = 4, dstH = 34",
         "CropDownSampleResizePaddingNormal failed!"});
    p = MakeParam(0, 0, 100, 60, 100, 60);
    p.padding = {1, 0, 0, 0, true};
    add("direct path with left padding", true, good, p,
        {"paddingParam left and top is not 0!", "CopyAndConvert2Float failed!"});
    p = MakeParam(0, 0, 100, 60, 100, 60);
    p.padding = {0, 0, 0, 1, true};
    add("direct path past the frame", true, good, p,
        {"image buffer err: model input needs 18300 bytes, imageTensor holds 18000", "CopyAndConvert2Float failed!"});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ovra::TKAippServiceCPU floatService;
        ovra::TKAippServiceCPUUINT8 uint8Service;
        ovra::AippService& service = c.uint8 ? static_cast<ovra::AippService&>(uint8Service) : floatService;
        const auto sentinel = std::make_shared<ovra::AISimpleTensor>();
        Inputs inputs{sentinel};
        std::vector<EngineAippParam> params{c.param};
        LogCapture capture;
        EXPECT_EQ(service.Process(c.image, Options(), params, inputs), 1);
        EXPECT_EQ(capture.Messages(3), c.messages);
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0], sentinel);
    }
}

TEST(AippServiceCpuTest, UsesTheFirstRecordOnlyAndReusesItsTensor) {
    const AIImageInfo image = MakeFrame(RandomBytes(40 * 30 * 3, 9), 40, 30, 40);
    ovra::TKAippServiceCPU service;
    std::vector<EngineAippParam> params{MakeParam(0, 0, 40, 30, 20, 15), MakeParam(0, 0, 1, 1, 0, 0)};
    Inputs inputs;
    std::vector<EngineAippParam> none;
    EXPECT_EQ(service.Process(image, Options(), none, inputs), 0);
    EXPECT_TRUE(inputs.empty());
    ASSERT_EQ(service.Process(image, Options(), params, inputs), 0);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(Simple(inputs[0])->GetSize(), 20u * 15 * 12);
    EXPECT_EQ(Simple(inputs[0])->GetShape().h, 15u);
    EXPECT_EQ(Simple(inputs[0])->GetShape().w, 20u);
    EXPECT_EQ(Simple(inputs[0])->GetShape().c, 3u);
    EXPECT_EQ(Simple(inputs[0])->GetShape().dataType, ovra::TK_DATA_FLOAT32);
    // A smaller job reuses the tensor, a larger one replaces it.
    std::vector<EngineAippParam> smaller{MakeParam(0, 0, 40, 30, 10, 10)};
    ASSERT_EQ(service.Process(image, Options(), smaller, inputs), 0);
    EXPECT_EQ(inputs[1], inputs[0]);
    std::vector<EngineAippParam> larger{MakeParam(0, 0, 40, 30, 40, 30)};
    ASSERT_EQ(service.Process(image, Options(), larger, inputs), 0);
    EXPECT_NE(inputs[2], inputs[0]);
    EXPECT_EQ(Simple(inputs[2])->GetSize(), 40u * 30 * 12);
}

TEST(AippServiceCpuTest, DirectPathSharesTheFrameAndLaterJobsNeverWriteIt) {
    const std::vector<uint8_t> bytes = RandomBytes(32 * 16 * 3, 3);
    const AIImageInfo image = MakeFrame(bytes, 32, 16, 32);
    void* frameBuf = Simple(image.imageTensor)->GetBuffer();
    ovra::TKAippServiceCPUUINT8 service;
    std::vector<EngineAippParam> direct{MakeParam(0, 0, 32, 16, 32, 16)};
    Inputs inputs;
    ASSERT_EQ(service.Process(image, Options(), direct, inputs), 0);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(Simple(inputs[0])->GetBuffer(), frameBuf);
    EXPECT_EQ(Simple(inputs[0])->GetSize(), 32u * 16 * 3);
    // A smaller resampling job afterwards gets a buffer of its own; the frame keeps its pixels.
    std::vector<EngineAippParam> scaled{MakeParam(0, 0, 32, 16, 16, 8)};
    scaled[0].padding = {0, 0, 0, 2, true};
    ASSERT_EQ(service.Process(image, Options(), scaled, inputs), 0);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_NE(Simple(inputs[1])->GetBuffer(), frameBuf);
    EXPECT_EQ(std::memcmp(frameBuf, bytes.data(), bytes.size()), 0);
    // An RGB model never takes the direct path.
    direct[0].imageFormat = ovra::TK_IMAGE_RGB888;
    ASSERT_EQ(service.Process(image, Options(), direct, inputs), 0);
    const std::vector<uint8_t> rgb = Contents<uint8_t>(inputs[2], bytes.size());
    EXPECT_NE(Simple(inputs[2])->GetBuffer(), frameBuf);
    EXPECT_EQ(int{rgb[0]}, int{bytes[2]});
    EXPECT_EQ(int{rgb[2]}, int{bytes[0]});
}

}  // namespace
