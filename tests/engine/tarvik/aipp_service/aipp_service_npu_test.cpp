#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_service.h"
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

// Little-endian field of the given width at a byte offset.
void Put(std::vector<uint8_t>& block, size_t offset, int64_t value, int width) {
    for (int b = 0; b < width; ++b) {
        block[offset + b] = static_cast<uint8_t>((static_cast<uint64_t>(value) >> (8 * b)) & 0xFF);
    }
}

std::vector<uint8_t> Block(const Inputs& inputs) {
    const auto* t = Simple(inputs.at(1));
    const auto* p = static_cast<const uint8_t*>(t->GetBuffer());
    return std::vector<uint8_t>(p, p + t->GetSize());
}

// An NV12 frame whose buffer holds every byte the stage reads.
AIImageInfo YuvFrame(float w, float h) {
    return MakeFrame(std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2), w, h, w, 0);
}

// A tensor of the host's own, not one the framework made.
class HostTensor : public IAITensor {
public:
    bool Init(const ovra::AITensorDescription&) override { return true; }
};

Options NpuOptions(uint32_t imgFormat) {
    Options o;
    o.device = 0;
    o.imgFormat = imgFormat;
    return o;
}

TEST(AippServiceNpuTest, YuvBlockIsTheDocumentedWireFormat) {
    EngineAippParam first;
    first.crop = {10, 20, 300, 200, true};
    first.resize = {300, 200, 160, 96, true};
    first.padding = {1, 2, 3, 4, true};
    first.mean = {1, 2, 3, 255, true};
    first.var = {0x3C00, 0x3800, 0xC000, 0x1234, true};
    first.rotate.rotateParam = 3;
    first.imageFormat = ovra::TK_IMAGE_BGR888;
    EngineAippParam second;  // every switch off: only zeros
    second.mean = {9, 9, 9, 9, false};
    second.var = {7, 7, 7, 7, false};
    second.imageFormat = ovra::TK_IMAGE_RGB888;
    std::vector<EngineAippParam> params{first, second};

    const AIImageInfo image = YuvFrame(640, 480);
    ovra::TKAippServiceNPU_YUV service;
    Inputs inputs;
    ASSERT_EQ(service.Process(image, NpuOptions(0), params, inputs), 0);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0], image.imageTensor);  // the frame itself, no copy

    std::vector<uint8_t> expected(64 + 2 * 96, 0);
    Put(expected, 0, 1, 1);  // YUV 4:2:0 semi-planar
    Put(expected, 1, 1, 1);  // colour-space matrix given
    Put(expected, 2, 1, 1);  // chroma swap: BGR model, imgFormat 0
    Put(expected, 4, 2, 1);
    Put(expected, 5, 1, 1);
    Put(expected, 8, 640, 4);
    Put(expected, 12, 480, 4);
    const int16_t bgr[9] = {298, 516, 0, 298, -100, -208, 298, 0, 409};
    for (int i = 0; i < 9; ++i) {
        Put(expected, 16 + 2 * i, bgr[i], 2);
    }
    Put(expected, 43, 16, 1);
    Put(expected, 44, 128, 1);
    Put(expected, 45, 128, 1);
    const size_t r = 64;
    Put(expected, r + 0, 1, 1);
    Put(expected, r + 1, 1, 1);
    Put(expected, r + 2, 1, 1);
    Put(expected, r + 3, 3, 1);
    const int32_t ints[12] = {10, 20, 300, 200, 300, 200, 160, 96, 2, 4, 1, 3};  // padding top, bottom, left, right
    for (int i = 0; i < 12; ++i) {
        Put(expected, r + 8 + 4 * i, ints[i], 4);
    }
    const int16_t means[4] = {1, 2, 3, 255};
    const uint16_t vars[4] = {0x3C00, 0x3800, 0xC000, 0x1234};
    for (int i = 0; i < 4; ++i) {
        Put(expected, r + 56 + 2 * i, means[i], 2);
        Put(expected, r + 72 + 2 * i, vars[i], 2);
    }
    const std::vector<uint8_t> block = Block(inputs);
    ASSERT_EQ(block.size(), expected.size());
    for (size_t i = 0; i < block.size(); ++i) {
        EXPECT_EQ(int{block[i]}, int{expected[i]}) << "byte " << i;
    }
}

TEST(AippServiceNpuTest, BgrFrameBecomesXbgrWithItsOwnHeader) {
    const uint32_t w = 32;
    const uint32_t h = 3;
    const std::vector<uint8_t> bytes = RandomBytes(w * h * 3, 17);
    const AIImageInfo image = MakeFrame(bytes, w, h, w);
    EngineAippParam p = MakeParam(0, 0, 32, 16, 16, 16);
    p.crop.cropSwitch = false;
    std::vector<EngineAippParam> params{p};
    ovra::TKAippServiceNPU_BGR service;
    Inputs inputs;
    ASSERT_EQ(service.Process(image, NpuOptions(11), params, inputs), 0);
    ASSERT_EQ(inputs.size(), 2u);
    const auto& shape = Simple(inputs[0])->GetShape();
    EXPECT_EQ(shape.c, w * h * 4);
    EXPECT_EQ(shape.h, 1u);
    EXPECT_EQ(shape.dataType, ovra::TK_DATA_UINT8);
    const std::vector<uint8_t> xbgr = Contents<uint8_t>(inputs[0], w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
        ASSERT_EQ(int{xbgr[4 * i]}, 0);
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(int{xbgr[4 * i + 1 + k]}, int{bytes[3 * i + k]}) << i;
        }
    }
    std::vector<uint8_t> expected(160, 0);
    Put(expected, 0, 2, 1);  // X,B,G,R pixels
    Put(expected, 3, 1, 1);  // channel swap
    Put(expected, 4, 1, 1);
    Put(expected, 8, 32, 4);
    Put(expected, 12, 3, 4);
    Put(expected, 65, 1, 1);  // resize only
    const int32_t sizes[4] = {32, 16, 16, 16};
    for (int i = 0; i < 4; ++i) {
        Put(expected, 64 + 24 + 4 * i, sizes[i], 4);
    }
    Put(expected, 64 + 72, 0x3C00, 2);
    Put(expected, 64 + 74, 0x3C00, 2);
    Put(expected, 64 + 76, 0x3C00, 2);
    Put(expected, 64 + 78, 0x3C00, 2);
    EXPECT_EQ(Block(inputs), expected);

    // The block persists; the frame tensor is made anew on every call.
    Inputs again;
    ASSERT_EQ(service.Process(image, NpuOptions(11), params, again), 0);
    EXPECT_EQ(again[1], inputs[1]);
    EXPECT_NE(again[0], inputs[0]);
}

TEST(AippServiceNpuTest, ChromaSwapAndColourMatrixFollowTheFirstRecord) {
    struct Case {
        int32_t modelFormat;
        uint32_t imgFormat;
        uint8_t swap;
        std::vector<int16_t> matrix;
        std::vector<uint8_t> bias;
    };
    const std::vector<int16_t> bgr{298, 516, 0, 298, -100, -208, 298, 0, 409};
    const std::vector<int16_t> rgb{298, 0, 409, 298, -100, -208, 298, 516, 0};
    const std::vector<int16_t> luma{256, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<int16_t> none(9, 0);
    const Case cases[] = {
        {11, 1, 0, bgr, {16, 128, 128}}, {11, 0, 1, bgr, {16, 128, 128}}, {10, 0, 1, rgb, {16, 128, 128}},
        {10, 1, 0, rgb, {16, 128, 128}}, {3, 0, 0, luma, {0, 0, 0}},      {7, 0, 0, none, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("model format " + std::to_string(c.modelFormat) + ", imgFormat " + std::to_string(c.imgFormat));
        EngineAippParam p;
        p.imageFormat = c.modelFormat;
        EngineAippParam other;
        other.imageFormat = c.modelFormat == 11 ? 10 : 11;  // later records do not count
        std::vector<EngineAippParam> params{p, other};
        ovra::TKAippServiceNPU_YUV service;
        Inputs inputs;
        ASSERT_EQ(service.Process(YuvFrame(64, 32), NpuOptions(c.imgFormat), params, inputs), 0);
        const std::vector<uint8_t> block = Block(inputs);
        EXPECT_EQ(int{block[1]}, 1);
        EXPECT_EQ(block[2], c.swap);
        for (int i = 0; i < 9; ++i) {
            int16_t v = 0;
            std::memcpy(&v, &block[16 + 2 * i], 2);
            EXPECT_EQ(v, c.matrix[i]) << i;
        }
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 43, block.begin() + 46), c.bias);
    }
}

// The stage reads the whole frame from the tensor handed over: no tensor, a null buffer, a buffer
// shorter than the frame (w x h x 1.5 for NV12, w x h x 3 for BGR) or a tensor of the host's own
// class is refused before anything is handed over.
TEST(AippServiceNpuTest, FramesWhoseBufferDoesNotHoldThePixelsAreRefused) {
    struct Case {
        const char* name;
        bool bgr;
        AIImageInfo image;
        std::string message;  // the service's own line, before the step's failure
    };
    AIImageInfo noTensor = YuvFrame(64, 32);
    noTensor.imageTensor = nullptr;
    AIImageInfo nullBuffer = YuvFrame(64, 32);
    nullBuffer.imageTensor = std::make_shared<ovra::AISimpleTensor>();
    AIImageInfo foreign = YuvFrame(64, 32);
    foreign.imageTensor = std::make_shared<HostTensor>();
    AIImageInfo foreignBgr = MakeFrame(std::vector<uint8_t>(16 * 2 * 3), 16, 2, 16);
    foreignBgr.imageTensor = std::make_shared<HostTensor>();
    const Case cases[] = {
        {"no tensor", false, noTensor, "image buffer err: need 3072 bytes, imageTensor holds 0"},
        {"null buffer", false, nullBuffer, "image buffer err: need 3072 bytes, imageTensor holds 0"},
        {"short buffer", false, MakeFrame(std::vector<uint8_t>(3071), 64, 32, 64, 0),
         "image buffer err: need 3072 bytes, imageTensor holds 3071"},
        {"luma only", false, MakeFrame(std::vector<uint8_t>(64 * 32), 64, 32, 64, 0),
         "image buffer err: need 3072 bytes, imageTensor holds 2048"},
        {"host tensor", false, foreign, "image buffer err: need 3072 bytes, imageTensor holds 0"},
        {"host tensor, bgr", true, foreignBgr, "BGR2XBGR failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ovra::AippService> service =
            ovra::AippServiceFactory::CreateTKAippService(NpuOptions(c.bgr ? ovra::TK_IMAGE_BGR888 : 0));
        ASSERT_NE(service, nullptr);
        Inputs inputs;
        std::vector<EngineAippParam> params(1);
        LogCapture capture;
        EXPECT_EQ(service->Process(c.image, NpuOptions(c.bgr ? ovra::TK_IMAGE_BGR888 : 0), params, inputs), 1);
        EXPECT_TRUE(inputs.empty());
        EXPECT_TRUE(capture.Has(3, c.message));
        EXPECT_TRUE(capture.Has(3, "CreateImageAndAippTensor failed."));
    }
    // Exactly the frame's bytes are enough.
    std::shared_ptr<ovra::AippService> service = ovra::AippServiceFactory::CreateTKAippService(NpuOptions(0));
    Inputs inputs;
    std::vector<EngineAippParam> params(1);
    EXPECT_EQ(service->Process(MakeFrame(std::vector<uint8_t>(3072), 64, 32, 64, 0), NpuOptions(0), params, inputs), 0);
    EXPECT_EQ(inputs.size(), 2u);
}

TEST(AippServiceNpuTest, YuvBlockIsRecreatedWhenTheFaceCountChanges) {
    const AIImageInfo image = YuvFrame(64, 32);
    ovra::TKAippServiceNPU_YUV service;
    std::vector<EngineAippParam> three(3);
    Inputs a;
    ASSERT_EQ(service.Process(image, NpuOptions(1), three, a), 0);
    EXPECT_EQ(Simple(a[1])->GetSize(), 352u);
    Inputs b;
    ASSERT_EQ(service.Process(image, NpuOptions(1), three, b), 0);
    EXPECT_EQ(b[1], a[1]);
    std::vector<EngineAippParam> one(1);
    Inputs c;
    ASSERT_EQ(service.Process(image, NpuOptions(1), one, c), 0);
    EXPECT_EQ(Simple(c[1])->GetSize(), 160u);
    EXPECT_NE(c[1], a[1]);
    EXPECT_EQ(int{Block(c)[4]}, 1);
    EXPECT_EQ(int{Block(c)[5]}, 0);
}

TEST(AippServiceNpuTest, RangeChecksRefuseWithTheirMessages) {
    const std::vector<std::string> batchTail{"SetDynBatchParam failed!", "HandleDynBatchParam failed!"};
    auto batchFail = [&](std::vector<std::string> head) {
        head.insert(head.end(), batchTail.begin(), batchTail.end());
        return head;
    };
    const std::vector<std::string> imageTail{"SetImageParam failed.", "SetDynParam failed."};
    auto imageFail = [&](const std::string& message) {
        return std::vector<std::string>{message, imageTail[0], imageTail[1]};
    };
    struct Case {
        const char* name;
        bool bgr;
        AIImageInfo image;
        std::vector<EngineAippParam> params;
        std::vector<std::string> messages;
    };
    const AIImageInfo yuv = YuvFrame(640, 480);
    std::vector<Case> cases;
    auto with = [](auto change) {
        EngineAippParam p;
        change(p);
        return p;
    };
    cases.push_back({"crop start outside",
                     false,
                     yuv,
                     {with([](EngineAippParam& p) {
                         p.crop = {640, 0, 10, 10, true};
                     })},
                     batchFail({"crop param err: cropXmin = 640, cropYmin = 0, imageWidth = 640.000000, imageHeight = "
                                "480.000000",
                                "SetCropParam failed!"})});
    cases.push_back({"crop past the bottom",
                     false,
                     yuv,
                     {EngineAippParam(), with([](EngineAippParam& p) {
                          p.crop = {600, 400, 40, 81, true};
                      })},
                     batchFail({"crop param err: cropXmin = 600, cropYmin = 400, cropW = 40, cropH = 81, imageWidth = "
                                "640.000000, imageHeight = 480.000000",
                                "SetCropParam failed!"})});
    cases.push_back({"crop width that wraps",
                     false,
                     yuv,
                     {with([](EngineAippParam& p) {
                         p.crop = {100, 0, 0xFFFFFFF0u, 10, true};
                     })},
                     batchFail({"crop param err: cropXmin = 100, cropYmin = 0, cropW = 4294967280, cropH = 10, "
                                "imageWidth = 640.000000, imageHeight = 480.000000",
                                "SetCropParam failed!"})});
    cases.push_back({"resize input 1921",
                     false,
                     yuv,
                     {with([](EngineAippParam& p) {
                         p.resize = {1921, 100, 100, 100, true};
                     })},
                     batchFail({"resize param err: inputW = 1921, minInputW = 16, maxInputW = 1920, inputH = 100, "
                                "minInputH = 16",
                                "SetResizeParam failed!"})});
    cases.push_back({"resize input height 15",
                     false,
                     yuv,
                     {with([](EngineAippParam& p) {
                         p.resize = {100, 15, 100, 100, true};
                     })},
                     batchFail({"resize param err: inputW = 100, minInputW = 16, maxInputW = 1920, inputH = 15, "
                                "minInputH = 16",
                                "SetResizeParam failed!"})});
    cases.push_back({"resize output 769",
                     false,
                     yuv,
                     {with([](EngineAippParam& p) {
                         p.resize = {1000, 100, 769, 100, true};
                     })},
                     batchFail({"resize param err: outputW = 769, minOutputtW = 16, maxOutputW = 768, outputH = 100, "
                                "minOutputH = 16",
                                "SetResizeParam failed!"})});
    cases.push_back({"width ratio",
                     false,
                     yuv,
                     {with([](EngineAippParam& p) {
                         p.resize = {320, 100, 19, 100, true};
                     })},
                     batchFail({"resize param err: inputW = 320, outputW = 19", "SetResizeParam failed!"})});
    cases.push_back({"height ratio",
                     false,
                     yuv,
                     {with([](EngineAippParam& p) {
                         p.resize = {100, 321, 100, 20, true};
                     })},
                     batchFail({"resize param err: inputW = 100, outputW = 100", "SetResizeParam failed!"})});
    cases.push_back(
        {"mean 256",
         false,
         yuv,
         {with([](EngineAippParam& p) {
             p.mean = {0, 256, 0, 0, true};
         })},
         batchFail({"mean param err: mean0 = 0, mean1 = 256, mean2 = 0, mean3 = 0", "SetMeanParam failed!"})});
    cases.push_back({"rotate 4",
                     true,
                     MakeFrame(std::vector<uint8_t>(16 * 2 * 3), 16, 2, 16),
                     {with([](EngineAippParam& p) { p.rotate.rotateParam = 4; })},
                     batchFail({"rotate param err: rotateParam = 4, ", "SetRotateParam failed!"})});
    cases.push_back({"1080 wide",
                     false,
                     YuvFrame(1080, 720),
                     {EngineAippParam()},
                     imageFail("image param err: image width = 1080.000000")});
    cases.push_back({"wider than 4096",
                     false,
                     YuvFrame(4112, 64),
                     {EngineAippParam()},
                     imageFail("image param err: imgw = 4112.000000, h = 64.000000")});
    cases.push_back({"odd height",
                     false,
                     YuvFrame(64, 31),
                     {EngineAippParam()},
                     imageFail("image param err: image height = 31.000000")});
    cases.push_back({"bgr taller than 4096",
                     true,
                     MakeFrame(std::vector<uint8_t>(16 * 4097 * 3), 16, 4097, 16),
                     {EngineAippParam()},
                     imageFail("image param err: imgw = 16.000000, h = 4097.000000.")});
    cases.push_back({"bgr 1080 wide",
                     true,
                     MakeFrame(std::vector<uint8_t>(1080 * 2 * 3), 1080, 2, 1080),
                     {EngineAippParam()},
                     imageFail("image param err: image width = 1080.000000")});
    cases.push_back({"six faces",
                     false,
                     yuv,
                     std::vector<EngineAippParam>(6),
                     {"batch size error, faceNum = 6, max bacth size = 5."}});
    cases.push_back({"no face", true, yuv, {}, {"batch size error, faceNum = 0, max bacth size = 5."}});
    cases.push_back({"bgr two faces",
                     true,
                     MakeFrame(std::vector<uint8_t>(16 * 2 * 3), 16, 2, 16),
                     std::vector<EngineAippParam>(2),
                     {"face Num not support, faceNum = 2!", "CreateImageAndAippTensor failed."}});
    cases.push_back(
        {"bgr frame without pixels",
         true,
         MakeFrame({}, 16, 2, 16),
         {EngineAippParam()},
         {"bgr888_to_xbgr8888 : parameter error.\\n", "BGR2XBGR failed!", "CreateImageAndAippTensor failed."}});
    cases.push_back({"bgr frame buffer too small",
                     true,
                     MakeFrame(std::vector<uint8_t>(16 * 2 * 3 - 1), 16, 2, 16),
                     {EngineAippParam()},
                     {"image buffer err: need 96 bytes, imageTensor holds 95", "BGR2XBGR failed!",
                      "CreateImageAndAippTensor failed."}});
    // A description far larger than its buffer is refused before its X,B,G,R tensor is allocated.
    cases.push_back({"bgr frame description far beyond its buffer",
                     true,
                     MakeFrame(std::vector<uint8_t>(48), 40000, 40000, 40000),
                     {EngineAippParam()},
                     {"image buffer err: need 4800000000 bytes, imageTensor holds 48", "BGR2XBGR failed!",
                      "CreateImageAndAippTensor failed."}});
    AIImageInfo noPixels = MakeFrame({}, 30000, 30000, 30000);
    noPixels.imageTensor = nullptr;
    cases.push_back(
        {"bgr frame description without a tensor",
         true,
         noPixels,
         {EngineAippParam()},
         {"bgr888_to_xbgr8888 : parameter error.\\n", "BGR2XBGR failed!", "CreateImageAndAippTensor failed."}});
    cases.push_back({"bgr frame of no size",
                     true,
                     MakeFrame(std::vector<uint8_t>(48), 0, 2, 16),
                     {EngineAippParam()},
                     {"invalid tensor size, n = 1, c = 0, h = 1, w = 1, dataType = 4!", "CreateTensor failed.",
                      "CreateImageAndAippTensor failed."}});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ovra::TKAippServiceNPU_BGR bgrService;
        ovra::TKAippServiceNPU_YUV yuvService;
        ovra::AippService& service = c.bgr ? static_cast<ovra::AippService&>(bgrService) : yuvService;
        const auto sentinel = std::make_shared<ovra::AISimpleTensor>();
        Inputs inputs{sentinel};
        LogCapture capture;
        EXPECT_EQ(service.Process(c.image, NpuOptions(c.bgr ? 11 : 1), c.params, inputs), 1);
        EXPECT_EQ(capture.Messages(3), c.messages);
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0], sentinel);
        // The per-face check the engines make before building a block refuses a record exactly when
        // its batch record fails, without logging.
        if (c.messages.back() == batchTail.back()) {
            capture.Clear();
            std::string rule;
            EXPECT_TRUE(std::any_of(c.params.begin(), c.params.end(), [&](const EngineAippParam& p) {
                return !ovra::TKAippServiceNPU::StageAccepts(c.image, p, rule);
            }));
            EXPECT_FALSE(rule.empty());
            EXPECT_TRUE(capture.Messages(3).empty());
        }
    }
}

TEST(AippServiceNpuTest, AcceptsTheEdgesOfEveryRange) {
    // Limits that are allowed: 1920 in, 768 out, ratios of exactly 16, mean 255, rotation 3,
    // a crop that ends on the frame's edge, a 4096 x 4096 frame.
    EngineAippParam p;
    p.crop = {0, 0, 4096, 4096, true};
    p.resize = {1920, 16, 768, 256, true};
    p.mean = {255, 255, 255, 255, true};
    p.rotate.rotateParam = 3;
    EngineAippParam q;
    q.resize = {16, 256, 256, 16, true};
    std::vector<EngineAippParam> params{p, q};
    ovra::TKAippServiceNPU_YUV service;
    Inputs inputs;
    LogCapture capture;
    EXPECT_EQ(service.Process(YuvFrame(4096, 4096), NpuOptions(1), params, inputs), 0);
    EXPECT_TRUE(capture.Messages(3).empty());
    EXPECT_EQ(inputs.size(), 2u);
    std::string rule;
    EXPECT_TRUE(ovra::TKAippServiceNPU::StageAccepts(YuvFrame(4096, 4096), p, rule));
    EXPECT_TRUE(ovra::TKAippServiceNPU::StageAccepts(YuvFrame(4096, 4096), q, rule));
    EXPECT_TRUE(rule.empty());
}

}  // namespace
