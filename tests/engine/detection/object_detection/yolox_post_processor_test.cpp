#include "engine/detection/object_detection/yolox_post_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using ovra::AIContext;
using ovra::DetectionBox;
using ovra::IAITensor;
using ovra::YoloXPostProcessor;
using tarvik_test::LogCapture;

constexpr uint32_t kCategories = 7;
// A 64 x 48 model input with scales of 8 x 8, 4 x 4 and 2 x 2 pixels.
constexpr uint32_t kInputW = 64, kInputH = 48;
const uint32_t kMapH[3] = {6, 12, 3}, kMapW[3] = {8, 16, 4};  // scale 1 is the fine one below
const uint32_t kPoolH[3] = {2, 3, 1}, kPoolW[3] = {2, 4, 1};

AIContext StartContext(const std::string& conf = "6,8,12,16,3,4", const std::string& pool = "2,2,3,4,1,1") {
    AIContext c;
    c.AddPara("categoryNum", "7");
    c.AddPara("modelInputW", std::to_string(kInputW));
    c.AddPara("modelInputH", std::to_string(kInputH));
    c.AddPara("confTensorSize", conf);
    c.AddPara("poolTensorSize", pool);
    c.AddPara("valueThresh", "valueTiny");
    return c;
}

AIContext FrameContext(float scaleW = 1.0f / kInputW, float scaleH = 1.0f / kInputH, float padLeft = 0.0f) {
    AIContext c;
    c.AddPara("resizeScaleW", std::to_string(scaleW));
    c.AddPara("resizeScaleH", std::to_string(scaleH));
    c.AddPara("paddingLeft", std::to_string(padLeft));
    c.AddPara("paddingTop", "0");
    return c;
}

std::shared_ptr<IAITensor> Wrap(std::vector<float>& data) {
    auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    t->SetBuffer(data.data(), static_cast<int32_t>(data.size() * sizeof(float)), false);
    return t;
}

// The twelve maps of the object head, all zero until a test writes a cell.
struct Head {
    std::vector<float> maps[12];
    Head() {
        for (uint32_t s = 0; s < 3; ++s) {
            const size_t area = static_cast<size_t>(kMapH[s]) * kMapW[s];
            maps[4 * s].assign(4 * area, 0.0f);
            maps[4 * s + 1].assign(area, 0.0f);
            maps[4 * s + 2].assign(kCategories * area, 0.0f);
            maps[4 * s + 3].assign(static_cast<size_t>(kPoolH[s]) * kPoolW[s], 0.0f);
        }
    }
    // One object at (row, column) of scale s: objectness, the class score of category c, the
    // regression, and the pooled objectness of every block (the gate).
    void Put(uint32_t s, uint32_t row, uint32_t col, float obj, uint32_t c, float cls, float dx = 0.5f, float dy = 0.5f,
             float logW = 0.0f, float logH = 0.0f) {
        const size_t area = static_cast<size_t>(kMapH[s]) * kMapW[s];
        const size_t i = row * kMapW[s] + col;
        maps[4 * s + 1][i] = obj;
        maps[4 * s + 2][c * area + i] = cls;
        maps[4 * s][i] = dx;
        maps[4 * s][area + i] = dy;
        maps[4 * s][2 * area + i] = logW;
        maps[4 * s][3 * area + i] = logH;
        std::fill(maps[4 * s + 3].begin(), maps[4 * s + 3].end(), 1.0f);
    }
    std::vector<std::shared_ptr<IAITensor>> Tensors() {
        std::vector<std::shared_ptr<IAITensor>> t;
        for (auto& m : maps) {
            t.push_back(Wrap(m));
        }
        return t;
    }
};

struct Slots {
    std::vector<std::vector<float>> store;
    std::vector<std::shared_ptr<IAITensor>> tensors;
    explicit Slots(size_t n) : store(n, std::vector<float>(6, -1.0f)) {
        for (auto& s : store) {
            tensors.push_back(Wrap(s));
        }
    }
    DetectionBox Box(size_t i) const {
        DetectionBox b;
        std::memcpy(static_cast<void*>(&b), store[i].data(), sizeof(b));
        return b;
    }
};

std::string MissingPath() { return "/nonexistent/tarvik/ai_cie_config.xml"; }

std::string WriteConfig(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

std::string Config(const std::string& tiny, const std::string& box = "0.1") {
    return "<Root><MultitaskConfig><ODYoloXThresholdLow valueTiny=\"" + tiny + "\" valueSvey=\"0.5,0.5\" boxThresh=\"" +
           box + "\"/></MultitaskConfig></Root>";
}

TEST(YoloXPostProcessor, StartRefusesMalformedContexts) {
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"confTensorSize", "6,8,12,16,3"},            // odd count
        {"confTensorSize", "6,8,12,16"},              // two scales, the frame reads three
        {"confTensorSize", "6,8,x,16,3,4"},           // not a number
        {"poolTensorSize", "2,2,-3,4,1,1"},           // negative
        {"poolTensorSize", "2,2,3,99999999999,1,1"},  // huge
        {"poolTensorSize", "2,2,3,4,1,1,1,1"},        // lists differ in length
        {"categoryNum", "0"},
        {"categoryNum", "7x"},
        {"modelInputW", ""},
        {"modelInputH", "-48"},
    };
    for (const Case& c : cases) {
        AIContext context = StartContext();
        context.AddPara(c.key, c.value);
        YoloXPostProcessor p(MissingPath());
        LogCapture capture;
        EXPECT_EQ(p.Start(context), 1) << c.key << "=" << c.value;
        EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"Parameters invalid.", "Parse context failed."}))
            << c.key << "=" << c.value;
        EXPECT_FALSE(p.Started());
    }
}

TEST(YoloXPostProcessor, MissingFileKeepsTheDefaultsAndStartsOnce) {
    YoloXPostProcessor p(MissingPath());
    {
        LogCapture capture;
        ASSERT_EQ(p.Start(StartContext()), 0);
        EXPECT_EQ(capture.Messages(2),
                  (std::vector<std::string>{"load config file err ", "use default low threshold value."}));
    }
    EXPECT_EQ(p.CategoryThresholds(), std::vector<float>(kCategories, 0.3f));
    EXPECT_FLOAT_EQ(p.BoxThresh(), 0.1f);
    LogCapture capture;
    EXPECT_EQ(p.Start(StartContext()), 0);
    EXPECT_EQ(capture.Messages(2), std::vector<std::string>{"Post-processor has been started."});
}

TEST(YoloXPostProcessor, ThresholdFileCases) {
    const std::string big(2 << 20, ' ');
    struct Case {
        const char* what;
        std::string text;
        int32_t status;
        std::vector<std::string> messages;  // levels 2 and 3
        std::vector<float> thresholds;
        float boxThresh;
    };
    const std::vector<float> d(kCategories, 0.3f);
    const std::vector<float> read = {0.25f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.75f};
    const std::string readText = "0.25,0.5,0.5,0.5,0.5,0.5,0.75";
    const Case cases[] = {
        {"valid", Config(readText, "0.2"), 0, {}, read, 0.2f},
        {"six values", Config("0.1,0.1,0.1,0.1,0.1,0.1"), 1, {"num error."}, d, 0.1f},
        {"not a number",
         Config("0.1,0.1,abc,0.1,0.1,0.1,0.1"),
         1,
         {"valueTiny holds a value that is not a number."},
         d,
         0.1f},
        {"infinite",
         Config("0.1,0.1,inf,0.1,0.1,0.1,0.1"),
         1,
         {"valueTiny holds a value that is not a number."},
         d,
         0.1f},
        {"no boxThresh",
         "<R><MultitaskConfig><ODYoloXThresholdLow valueTiny=\"" + readText + "\"/></MultitaskConfig></R>",
         1,
         {"get value attribute is nullptr."},
         read,
         0.1f},
        {"bad boxThresh", Config(readText, "0.2.3"), 1, {"boxThresh holds a value that is not a number."}, read, 0.1f},
        {"malformed", "<Root><MultitaskConfig>", 1, {"load config file err "}, d, 0.1f},
        {"empty", "", 1, {"load config file err "}, d, 0.1f},
        {"too large", "<R>" + big + "</R>", 1, {"load config file err "}, d, 0.1f},
        {"no MultitaskConfig", "<R><Other/></R>", 1, {"algoElement is nullptr."}, d, 0.1f},
        {"no threshold element", "<R><MultitaskConfig/></R>", 1, {"threshElement is nullptr."}, d, 0.1f},
        {"no attribute",
         "<R><MultitaskConfig><ODYoloXThresholdLow valueSvey=\"1\"/></MultitaskConfig></R>",
         1,
         {"valueTiny is nullptr."},
         d,
         0.1f},
        {"repeated: the first counts",
         "<R><MultitaskConfig><ODYoloXThresholdLow valueTiny=\"" + readText +
             "\" boxThresh=\"0.3\"/><ODYoloXThresholdLow valueTiny=\"1\"/></MultitaskConfig>"
             "<MultitaskConfig/></R>",
         0,
         {},
         read,
         0.3f},
    };
    for (const Case& c : cases) {
        YoloXPostProcessor p(MissingPath());
        ASSERT_EQ(p.ParseContext(StartContext()), 0);
        LogCapture capture;
        EXPECT_EQ(p.LoadXmlText(c.text, "cfg.xml"), c.status) << c.what;
        std::vector<std::string> messages = capture.Messages(2);
        for (const std::string& m : capture.Messages(3)) {
            messages.push_back(m);
        }
        EXPECT_EQ(messages, c.messages) << c.what;
        EXPECT_EQ(p.CategoryThresholds(), c.thresholds) << c.what;
        EXPECT_FLOAT_EQ(p.BoxThresh(), c.boxThresh) << c.what;
    }
}

TEST(YoloXPostProcessor, ExcuteNeedsStartAndTwelveInputs) {
    YoloXPostProcessor p(MissingPath());
    Head head;
    Slots slots(20);
    std::vector<std::shared_ptr<IAITensor>> inputs = head.Tensors();
    {
        LogCapture capture;
        EXPECT_EQ(p.Excute(FrameContext(), inputs, slots.tensors), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"Start must be performed before Excute."});
    }
    ASSERT_EQ(p.Start(StartContext()), 0);
    inputs.pop_back();
    LogCapture capture;
    EXPECT_EQ(p.Excute(FrameContext(), inputs, slots.tensors), 1);
    AIContext bad = FrameContext();
    bad.AddPara("resizeScaleW", "nan");
    EXPECT_EQ(p.Excute(bad, head.Tensors(), slots.tensors), 1);
    EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"inData size err.", "Parameters invalid."}));
    EXPECT_FLOAT_EQ(slots.Box(0).score, -1.0f);  // nothing written
    // After Stop the processor refuses again; a new Start begins from empty size lists.
    p.Stop();
    EXPECT_EQ(p.Excute(FrameContext(), head.Tensors(), slots.tensors), 1);
    EXPECT_EQ(p.Start(StartContext()), 0);
    EXPECT_EQ(p.Excute(FrameContext(), head.Tensors(), slots.tensors), 0);
}

TEST(YoloXPostProcessor, DecodesOneObjectIntoFramFractions) {
    YoloXPostProcessor p(MissingPath());
    ASSERT_EQ(p.Start(StartContext()), 0);
    Head head;
    // Scale 0 (6 x 8 cells of 8 x 8 pixels): cell row 2, column 3, centre offset (0.5, 0.25),
    // size 2 x 4 cells; category 4 (label 5), score 0.9 x 0.8.
    head.Put(0, 2, 3, 0.9f, 4, 0.8f, 0.5f, 0.25f, std::log(2.0f), std::log(4.0f));
    Slots slots(3);
    LogCapture capture;
    // The frame is 128 x 96 pixels resized by half into the input, 4 pixels of left padding.
    ASSERT_EQ(p.Excute(FrameContext(1.0f / 32, 1.0f / 24, 4.0f), head.Tensors(), slots.tensors), 0);
    const DetectionBox b = slots.Box(0);
    const float cx = 8 * 3.5f - 4, cy = 8 * 2.25f;
    EXPECT_NEAR(b.x1, (cx - 8) / 32, 1e-6);
    EXPECT_NEAR(b.x2, (cx + 8) / 32, 1e-6);
    EXPECT_NEAR(b.y1, (cy - 16) / 24, 1e-6);
    EXPECT_NEAR(b.y2, std::min(1.0f, (cy + 16) / 24), 1e-6);
    EXPECT_NEAR(b.score, 0.72f, 1e-6);
    EXPECT_EQ(b.label, 5);
    EXPECT_EQ(slots.Box(1).score, 0.0f);
    EXPECT_EQ(slots.Box(2).score, 0.0f);
    EXPECT_EQ(capture.Messages(1), std::vector<std::string>{"current theshold:0.300000, Detect 1 objects[5,]."});
}

TEST(YoloXPostProcessor, CategoryThresholdFromTheFile) {
    Head head;
    head.Put(1, 5, 7, 0.9f, 2, 0.3f);  // 0.27
    for (const bool withFile : {false, true}) {
        YoloXPostProcessor p(withFile ? WriteConfig("yolox_cfg.xml", Config("0.3,0.3,0.25,0.3,0.3,0.3,0.3"))
                                      : MissingPath());
        ASSERT_EQ(p.Start(StartContext()), 0);
        Slots slots(2);
        ASSERT_EQ(p.Excute(FrameContext(), head.Tensors(), slots.tensors), 0);
        EXPECT_EQ(slots.Box(0).score > 0.0f, withFile);
        if (withFile) {
            EXPECT_NEAR(slots.Box(0).score, 0.27f, 1e-6);
            EXPECT_EQ(slots.Box(0).label, 3);
        }
    }
}

TEST(YoloXPostProcessor, GatesClampsAndDropsBadCells) {
    YoloXPostProcessor p(MissingPath());
    ASSERT_EQ(p.Start(StartContext()), 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float obj, cls, logW, pool;
        bool kept;
    };
    const Case cases[] = {
        {"plain", 0.9f, 0.9f, 0.0f, 1.0f, true},
        {"pooled gate below boxThresh", 0.9f, 0.9f, 0.0f, 0.05f, false},
        {"objectness below boxThresh", 0.09f, 0.99f, 0.0f, 1.0f, false},
        {"zero width", 0.9f, 0.9f, -200.0f, 1.0f, false},
        {"non-finite objectness", nan, 0.9f, 0.0f, 1.0f, false},
        {"non-finite class", 0.9f, nan, 0.0f, 1.0f, false},
        {"non-finite size", 0.9f, 0.9f, 1e30f, 1.0f, false},
        {"non-finite gate", 0.9f, 0.9f, 0.0f, nan, false},
    };
    for (const Case& c : cases) {
        Head head;
        head.Put(2, 1, 3, c.obj, 0, c.cls, 0.5f, 0.5f, c.logW, 0.0f);
        std::fill(head.maps[11].begin(), head.maps[11].end(), c.pool);
        Slots slots(1);
        ASSERT_EQ(p.Excute(FrameContext(), head.Tensors(), slots.tensors), 0) << c.what;
        EXPECT_EQ(slots.Box(0).score > 0.0f, c.kept) << c.what;
    }
    // A box past the frame's right edge is clamped to 1.
    Head head;
    head.Put(2, 1, 3, 0.9f, 0, 0.9f, 0.9f, 0.5f, std::log(3.0f), 0.0f);
    Slots slots(1);
    ASSERT_EQ(p.Excute(FrameContext(), head.Tensors(), slots.tensors), 0);
    EXPECT_FLOAT_EQ(slots.Box(0).x2, 1.0f);
    EXPECT_NEAR(slots.Box(0).x1, (16 * 3.9f - 24) / kInputW, 1e-6);
}

TEST(YoloXPostProcessor, ShortOrMissingBuffersRemoveOnlyTheirScale) {
    YoloXPostProcessor p(MissingPath());
    ASSERT_EQ(p.Start(StartContext()), 0);
    Head head;
    head.Put(0, 1, 1, 0.9f, 0, 0.9f);
    head.Put(1, 9, 13, 0.9f, 1, 0.9f);
    head.maps[6].resize(head.maps[6].size() - 1);  // the class map of scale 1 is one float short
    Slots slots(4);
    std::vector<std::shared_ptr<IAITensor>> inputs = head.Tensors();
    LogCapture capture;
    ASSERT_EQ(p.Excute(FrameContext(), inputs, slots.tensors), 0);
    EXPECT_EQ(slots.Box(0).label, 1);
    EXPECT_EQ(slots.Box(1).score, 0.0f);
    inputs[8] = nullptr;
    ASSERT_EQ(p.Excute(FrameContext(), inputs, slots.tensors), 0);
    EXPECT_EQ(capture.Messages(3),
              (std::vector<std::string>{"clsAddr is nullptr.", "clsAddr is nullptr.", "locData is nullptr."}));
    // Tensors of the host's own class hold nothing of ours: as missing buffers, never read.
    class HostTensor : public IAITensor {
    public:
        bool Init(const ovra::AITensorDescription&) override { return true; }
    };
    inputs = head.Tensors();
    inputs[0] = std::make_shared<HostTensor>();
    slots.tensors[1] = std::make_shared<HostTensor>();
    capture.Clear();
    ASSERT_EQ(p.Excute(FrameContext(), inputs, slots.tensors), 0);
    EXPECT_EQ(capture.Messages(3),
              (std::vector<std::string>{"locAddr is nullptr.", "clsAddr is nullptr.", "output 1 can not hold a box."}));
}

TEST(YoloXPostProcessor, TwentyFiveSurvivorsFillTwentySlotsWithTheLargest) {
    YoloXPostProcessor p(MissingPath());
    ASSERT_EQ(p.Start(StartContext()), 0);
    Head head;
    // 25 cells of the fine scale (12 x 16 cells of 4 x 4 pixels), every other row and column away from
    // the edges, with
    // growing sizes that never reach a neighbour.
    for (uint32_t k = 0; k < 25; ++k) {
        const uint32_t row = 2 * (k / 5) + 1, col = 2 * (k % 5) + 2;
        head.Put(1, row, col, 0.9f, 0, 0.5f + 0.01f * k, 0.5f, 0.5f, std::log(1.0f + 0.02f * k), 0.0f);
    }
    Slots slots(20);
    ASSERT_EQ(p.Excute(FrameContext(), head.Tensors(), slots.tensors), 0);
    for (uint32_t i = 0; i < 20; ++i) {
        const DetectionBox b = slots.Box(i);
        EXPECT_NEAR((b.x2 - b.x1) * kInputW, 4.0f * (1.0f + 0.02f * (24 - i)), 1e-3) << i;
    }
}

}  // namespace
