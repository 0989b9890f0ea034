/*
 * Runs the face detectors against a scripted model, so that the numbers going in and the boxes
 * coming out are both known. A test binds a ProgrammableModel to one of the registered model
 * names, calls Init on a detector and hands a one-colour frame to Process. The model's onRun
 * callback then copies what pre-processing delivered into a SeenInput and writes chosen outputs.
 * After Process the test compares that input, the resulting boxes, the return status and the
 * captured log lines with values worked out by hand. Box pruning, size classes and letterbox
 * shapes are tested by direct calls, mostly without a model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::AIImageInfo;
using ovra::DetectionResults;
using ovra::Options;
using ovra::TKFaceBBox;
using tarvik_test::LogCapture;

constexpr uint8_t kB = 200, kG = 150, kR = 100;  // the colour of every test frame

// Model names of the test registrations, bound to the programmable backend per test.
const char* const kTable = "TK_TEST_DET_TABLE";
// Same output table as kTable, but with four input channels, which SetAippParams refuses.
const char* const kTable4C = "TK_TEST_DET_TABLE_4C";
const char* const kScrfd = "TK_TEST_SCRFD";
const char* const kScrfdUni = "TK_TEST_SCRFD_UNI";
// The three-tensor layout with its last output removed, so 8 outputs are registered where 9 are
// needed.
const char* const kScrfdShort = "TK_TEST_SCRFD_SHORT";
// Records of 6 values in place of 7: 20 x 6 = 120 values against the 140 that the table detectors
// read.
const char* const kTableShort = "TK_TEST_DET_TABLE_SHORT";

// SCRFD layouts over a 640 x 640 input with two anchors: fine maps 80, 40, 20 (strides 8, 16, 32),
// coarse maps a quarter of their side.
const uint32_t kFineSides[3] = {80, 40, 20};

// Lists the output shapes stride by stride: the coarse score map (left out when uni is set), the
// fine score map, then the distances with 4 channels for each of the 2 anchors. For the 80 map
// this gives 2x20x20, 2x80x80 and 8x80x80. WriteScrfd finds its tensors by this order, so the two
// must change together.
std::vector<ovra::Dims> ScrfdOutputs(bool uni) {
    std::vector<ovra::Dims> dims;
    for (uint32_t f : kFineSides) {
        if (!uni) {
            dims.emplace_back(1, 2, f / 4, f / 4);
        }
        dims.emplace_back(1, 2, f, f);
        dims.emplace_back(1, 8, f, f);
    }
    return dims;
}

class DetectionTest : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, and ScrfdProcessTest inherits it as a suite of its
    // own. The same names are therefore registered again when both suites run in one process, and
    // the registration has to tolerate that.
    static void SetUpTestSuite() {
        std::vector<ovra::Dims> shortList = ScrfdOutputs(false);
        // Drops the distance map of the 20 x 20 stride, leaving 8 of the 9 tensors.
        shortList.pop_back();
        // The first list alternates model name and file name. The input and output shape lists run
        // parallel to those pairs, so a new model needs an entry at the same position in all
        // three.
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "DetectionTestKind", nullptr,
            {kTable, "t.omc", kTable4C, "t4.omc", kScrfd, "s.omc", kScrfdUni, "u.omc", kScrfdShort, "x.omc",
             kTableShort, "ts.omc"},
            {{{1, 3, 96, 160}},
             {{1, 4, 96, 160}},
             {{1, 3, 640, 640}},
             {{1, 3, 640, 640}},
             {{1, 3, 640, 640}},
             {{1, 3, 96, 160}}},
            {{{1, 20, 7, 1}}, {{1, 20, 7, 1}}, ScrfdOutputs(false), ScrfdOutputs(true), shortList, {{1, 20, 6, 1}}});
    }
    // The bound callbacks capture locals of the test body by reference. Dropping the bindings here
    // keeps a later test from running a callback whose captures are gone, or from inheriting
    // another test's model.
    void TearDown() override { ovra::ClearProgrammableModels(); }
};

// A packed BGR frame of one colour.
AIImageInfo MakeFrame(uint32_t width, uint32_t height) {
    AIImageInfo image;
    image.width = static_cast<float>(width);
    image.height = static_cast<float>(height);
    // The stride is counted in pixels here, not in the 3 * width bytes that a row occupies.
    image.stride = static_cast<float>(width);
    image.format = ovra::TK_IMAGE_BGR888;
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    // The tensor description takes its numbers as text. The byte count is three per pixel, so 64 x
    // 32 gives 6144.
    const std::string size = std::to_string(static_cast<size_t>(width) * height * 3);
    // With a side of 0, Init is skipped and the frame carries a tensor without pixels. The
    // zero-width test relies on getting such a frame back instead of a failure here.
    if (width * height > 0 && tensor->Init(ovra::AITensorDescription{size, "4", "1", size, "1", "1"})) {
        auto* p = static_cast<uint8_t*>(tensor->GetBuffer());
        for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
            p[3 * i] = kB;
            p[3 * i + 1] = kG;
            p[3 * i + 2] = kR;
        }
    }
    image.imageTensor = tensor;
    return image;
}

// With these options the model receives one float tensor with interleaved channels, which is the
// layout ExpectCpuInput indexes. A dimOrder of 1 on this device makes Init fail.
Options CpuOptions() {
    Options o;
    o.device = 1;
    o.dimOrder = 0;
    o.modelType = 0;
    return o;
}

// With device 0 the model receives two inputs, the second being the parameter block that
// ReadInputs decodes. The image format matters as early as Init, which fails for a value of 3.
Options NpuOptions() {
    Options o;
    o.device = 0;
    o.imgFormat = ovra::TK_IMAGE_BGR888;
    o.dimOrder = 1;
    o.modelType = 0;
    return o;
}

// Neither the index nor the tensor type is checked, so the caller must name an existing output
// that holds floats.
float* OutputData(const ovra::ProgrammableModelCall& call, size_t i) {
    return static_cast<float*>(ovra::ViewTensor(call.outputs[i]).data);
}

// The fields of the NPU batch record the detectors set, copied out of the packed wire record.
struct BatchRecord {
    // Plain aligned members let the expectations take references, which is not sound for fields
    // inside a packed record. The zero defaults stay in place if no block could be read.
    int cropSwitch = 0, resizeSwitch = 0, paddingSwitch = 0;
    int32_t resizeInputW = 0, resizeInputH = 0, resizeOutputW = 0, resizeOutputH = 0;
    int32_t paddingTop = 0, paddingBottom = 0, paddingLeft = 0, paddingRight = 0;
    int32_t mean[4] = {};
    // These are half-precision bit patterns, not integers. 0x3C00 has the exponent field 15 and
    // means 2^0 = 1, while 0x2000 has 8 and means 2^-7 = 1/128.
    int32_t varReciprocal[4] = {};
};

// What the pre-processing handed to the model, read back from the model's inputs.
struct SeenInput {
    bool npu = false;
    // NPU: the batch record of the parameter block; CPU: the float tensor's size and samples.
    BatchRecord batch;
    int32_t srcW = 0, srcH = 0;
    uint32_t cpuBytes = 0;
    std::vector<float> cpu;
};

// Tells the two paths apart by the number of inputs: two mean the NPU path, one the CPU path.
// Everything is copied, so the result can be examined after the model call has ended. With any
// other count the defaults remain.
SeenInput ReadInputs(const ovra::ProgrammableModelCall& call) {
    SeenInput seen;
    if (call.inputs.size() == 2) {
        seen.npu = true;
        const ovra::AITensorView block = ovra::ViewTensor(call.inputs[1]);
        // Both records must fit before anything is copied. A missing or short block leaves the
        // batch at zero while npu is already true, so the test fails on the compared values
        // instead of reading past the block.
        if (block.data != nullptr && block.size >= ovra::AIPP_DYN_PARAM_SIZE + ovra::AIPP_DYN_BATCH_PARAM_SIZE) {
            ovra::AippDynParam header;
            // Copying the bytes avoids reading the packed structs through a pointer that may be
            // misaligned.
            std::memcpy(&header, block.data, sizeof(header));
            seen.srcW = header.srcImageW;
            seen.srcH = header.srcImageH;
            ovra::AippDynBatchParam b;
            // The batch record starts right behind the header, and just the first one is read.
            std::memcpy(&b, static_cast<const uint8_t*>(block.data) + ovra::AIPP_DYN_PARAM_SIZE, sizeof(b));
            BatchRecord& r = seen.batch;
            r.cropSwitch = b.cropSwitch;
            r.resizeSwitch = b.resizeSwitch;
            r.paddingSwitch = b.paddingSwitch;
            r.resizeInputW = b.resizeInputW;
            r.resizeInputH = b.resizeInputH;
            r.resizeOutputW = b.resizeOutputW;
            r.resizeOutputH = b.resizeOutputH;
            r.paddingTop = b.paddingTop;
            r.paddingBottom = b.paddingBottom;
            r.paddingLeft = b.paddingLeft;
            r.paddingRight = b.paddingRight;
            for (int k = 0; k < 4; ++k) {
                r.mean[k] = b.mean[k];
                r.varReciprocal[k] = b.varReciprocal[k];
            }
        }
    } else if (call.inputs.size() == 1) {
        const ovra::AITensorView t = ovra::ViewTensor(call.inputs[0]);
        seen.cpuBytes = t.size;
        const float* f = static_cast<const float*>(t.data);
        seen.cpu.assign(f, f + t.size / sizeof(float));
    }
    return seen;
}

// Every pixel of the model input: the normalised colour inside the resized image, 0 in the padding.
void ExpectCpuInput(const SeenInput& seen, uint32_t w, uint32_t h, uint32_t imageH, const float (&means)[3],
                    float var) {
    // Three floats of four bytes per pixel, so 160 x 96 needs 184320 bytes. The check must come
    // before the loops, because they index the samples without a bound. A failed ASSERT leaves
    // this helper but not the test that called it.
    ASSERT_EQ(seen.cpuBytes, w * h * 12);
    const float colour[3] = {kB, kG, kR};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t k = 0; k < 3; ++k) {
                // Exact comparison works because resizing a uniform frame leaves its colour alone
                // and the results are exact in a float: (200 - 128) / 128 = 0.5625. Padding is
                // expected below the image and not beside it, so a layout padded on the right
                // would need another condition.
                const float expected = y < imageH ? (colour[k] - means[k]) * var : 0.0f;
                ASSERT_EQ(seen.cpu[(y * w + x) * 3 + k], expected) << y << "," << x << "," << k;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Box operations of the pipeline base.

class Probe : public ovra::TKFaceDetection416 {
public:
    // Looks at the model service and at the first pre-processing slot, so a leftover in either
    // counts as not released.
    bool HasServices() const { return modelService_ != nullptr || (!aippServices_.empty() && aippServices_[0]); }
    // Tells an emptied list from a list whose slots remain but hold null, which is the state
    // Deinit leaves behind.
    size_t ServiceSlots() const { return aippServices_.size(); }
};

// The confidence is fixed at 0.9 and the id at 0, because the box tests vary geometry alone.
TKFaceBBox Box(float l, float t, float r, float b) { return TKFaceBBox{0.9f, l, t, r, b, 0}; }

TEST(DetectionBase, IouSelfIsTheCoveredFractionOfTheFirstBox) {
    Probe d;
    struct Case {
        TKFaceBBox a, b;
        float expected;
    };
    // The overlap is divided by the area of the first box, not by the union. A 2 x 2 box inside a
    // 10 x 10 one therefore gives 1, and with the arguments swapped 4 / 100 = 0.04. The last case
    // overlaps by 5 x 5, which is 25 / 100.
    const Case cases[] = {
        {Box(0, 0, 10, 10), Box(0, 0, 10, 10), 1.0f},  {Box(2, 2, 4, 4), Box(0, 0, 10, 10), 1.0f},  // inside the other
        {Box(0, 0, 10, 10), Box(2, 2, 4, 4), 0.04f},                                                // not symmetric
        {Box(0, 0, 10, 10), Box(10, 0, 20, 10), 0.0f},                                              // edge only
        {Box(0, 0, 10, 10), Box(11, 0, 20, 10), 0.0f},                                              // apart
        {Box(0, 0, 10, 10), Box(5, -5, 15, 5), 0.25f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(d.IouSelf(c.a, c.b), c.expected);
    }
}

TEST(DetectionBase, PruneJointFaceCases) {
    struct Case {
        const char* what;
        std::vector<TKFaceBBox> boxes;
        std::vector<float> keptLefts;
    };
    // A box goes when its covered share is above 0.6. The box from 30 to 130 shares 70 of its 100
    // columns with the first and is dropped, while the one from 40 to 140 shares exactly 60 and
    // stays. Survivors keep their order, and their left edges serve to identify them.
    const Case cases[] = {
        {"fewer than three boxes", {Box(0, 0, 100, 100), Box(10, 10, 20, 20)}, {0, 10}},
        {"third 70% inside the first", {Box(0, 0, 100, 100), Box(500, 0, 600, 100), Box(30, 0, 130, 100)}, {0, 500}},
        {"exactly 0.6 stays", {Box(0, 0, 100, 100), Box(500, 0, 600, 100), Box(40, 0, 140, 100)}, {0, 500, 40}},
        // Half covered by one box and a quarter by another: 0.75 in all.
        {"coverage is summed",
         {Box(0, 0, 100, 100), Box(125, 0, 225, 100), Box(50, 0, 150, 100), Box(1000, 0, 1100, 100)},
         {0, 125, 1000}},
        // The second box is inside the first with a third of its area: pass 1 skips it, pass 2 keeps all.
        {"two passes keep all", {Box(0, 0, 90, 100), Box(0, 0, 30, 100), Box(500, 500, 510, 510)}, {0, 0, 500}},
        // With 70% of the first one's area, pass 2 erases the first box instead.
        {"pass 2 erases the first", {Box(0, 0, 100, 100), Box(0, 0, 70, 100), Box(500, 500, 510, 510)}, {0, 500}},
    };
    for (const Case& c : cases) {
        Probe d;
        std::vector<TKFaceBBox> boxes = c.boxes;
        d.PruneJointFace(boxes);
        std::vector<float> lefts;
        for (const auto& b : boxes) {
            lefts.push_back(b.left);
        }
        EXPECT_EQ(lefts, c.keptLefts) << c.what;
    }
    // Which of the two boxes at left 0 survives the last case: the 70-wide one.
    Probe d;
    // The index refers to the last entry of the table above, so a case added or moved there has to
    // be followed here.
    std::vector<TKFaceBBox> boxes = cases[5].boxes;
    d.PruneJointFace(boxes);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FLOAT_EQ(boxes[0].right, 70.0f);
}

TEST(TKFaceDetection640, SizeClassBoundsAreExclusiveFromAbove) {
    ovra::TKFaceDetection640 d;
    ASSERT_EQ(d.InitPreProcessParams(""), 0);
    // A value equal to a bound belongs to the upper class: 0.0374 is still class 0 and 0.0375 is
    // class 1. There is no upper limit, so 5.0 falls into class 3 like 0.4.
    const std::pair<float, uint16_t> cases[] = {{0.0f, 0},  {0.0374f, 0}, {0.0375f, 1}, {0.05f, 1},
                                                {0.15f, 2}, {0.3999f, 2}, {0.4f, 3},    {5.0f, 3}};
    for (const auto& c : cases) {
        // 9 lies outside the classes 0 to 3, so a call that leaves the output unwritten is
        // noticed.
        uint16_t index = 9;
        d.ConfirmFaceConfThresIndex(c.first, index);
        EXPECT_EQ(index, c.second) << c.first;
    }
}

// ---------------------------------------------------------------------------------------------
// Detection-table detectors through the whole pipeline.

// Table records: {conf, left, top, right, bottom} as fractions.
void WriteTable(float* out) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // On a 1920 x 1080 frame A becomes left 192 and bottom 324. B ends at 2304, which is clamped
    // to 1919. C shares 0.07 of its 0.10 width with A, above the pruning limit of 0.6. E keeps
    // left 1152 and right 960.
    const float records[][5] = {
        {0.7f, 0.5f, 0.5f, 0.6f, 0.6f},         // exactly at the threshold: dropped
        {0.7001f, 0.10f, 0.10f, 0.20f, 0.30f},  // A
        {1.5f, 0.90f, 0.50f, 1.20f, 0.60f},     // B: confidence capped, right clamped
        {0.9f, 0.13f, 0.10f, 0.23f, 0.30f},     // C: 70% inside A, pruned
        {nan, 0.3f, 0.3f, 0.4f, 0.4f},          // not a number: dropped
        {0.8f, 0.60f, 0.80f, 0.50f, 0.90f},     // E: inverted edges are kept
        {-3.0f, 0.0f, 0.0f, 0.5f, 0.5f},
    };
    for (size_t i = 0; i < sizeof(records) / sizeof(records[0]); ++i) {
        for (int k = 0; k < 5; ++k) {
            // A record occupies 7 floats with the confidence at offset 2 and the edges behind it,
            // so record 1 has its confidence at 9 and its left edge at 10. The first two values of
            // a record and the records after the seventh are not written.
            out[i * 7 + 2 + k] = records[i][k];
        }
    }
}

// Both table detectors and both devices have to turn the same table into the same four boxes, so
// one body serves all four combinations and just the input check depends on the device.
template <typename Detector>
void RunTableDetector(const Options& options) {
    SeenInput seen;
    ovra::ProgrammableModel model;
    // The callback writes into the local seen, so Process has to run before this function returns.
    model.onRun = [&](const ovra::ProgrammableModelCall& call) {
        seen = ReadInputs(call);
        WriteTable(OutputData(call, 0));
        return 0;
    };
    ovra::BindProgrammableModel(kTable, model);
    Detector detector;
    ASSERT_EQ(detector.Init("/test/t.omc", kTable, options), 0);
    const AIImageInfo image = MakeFrame(1920, 1080);
    DetectionResults results;
    results.faceBboxes.push_back(TKFaceBBox{0.95f, 1000, 900, 1100, 1000, 55});  // appended to, not cleared
    // Capturing starts after Init, so its log lines stay out of the exact lists below. Level 3
    // holds the failures and level 0 the enter and end traces; a trace line added to the detector
    // at level 0 breaks this comparison.
    LogCapture capture;
    ASSERT_EQ(detector.Process(image, results, ovra::DetectionConfig{}), 0);
    EXPECT_TRUE(capture.Messages(3).empty());
    EXPECT_EQ(capture.Messages(0),
              (std::vector<std::string>{"DetectionBase enter.", "multitask process enter", "multitask process end"}));

    // The whole frame scaled to the model input, no padding, mean 104, 117, 123 and factor 1.
    const float means[3] = {104, 117, 123};
    if (options.device == 1) {
        // The image height equals the input height of 96, so no row counts as padding.
        ExpectCpuInput(seen, 160, 96, 96, means, 1.0f);
    } else {
        ASSERT_TRUE(seen.npu);
        EXPECT_EQ(seen.batch.resizeSwitch, 1);
        EXPECT_EQ(seen.batch.resizeInputW, 1920);
        EXPECT_EQ(seen.batch.resizeInputH, 1080);
        EXPECT_EQ(seen.batch.resizeOutputW, 160);
        EXPECT_EQ(seen.batch.resizeOutputH, 96);
        EXPECT_EQ(seen.batch.paddingSwitch, 0);
        EXPECT_EQ(seen.batch.cropSwitch, 0);
        EXPECT_EQ(seen.batch.mean[0], 104);
        EXPECT_EQ(seen.batch.mean[2], 123);
        EXPECT_EQ(seen.batch.varReciprocal[1], 0x3C00);
    }

    const auto& b = results.faceBboxes;
    // The box that was there before, then A, B and E.
    ASSERT_EQ(b.size(), 4u);
    for (size_t i = 0; i < b.size(); ++i) {
        // Numbering covers the whole list: the earlier box loses its id 55 and becomes 0.
        EXPECT_EQ(b[i].faceID, static_cast<int32_t>(i));
    }
    EXPECT_FLOAT_EQ(b[0].left, 1000.0f);
    EXPECT_FLOAT_EQ(b[1].faceConf, 0.7001f);
    EXPECT_FLOAT_EQ(b[1].left, 192.0f);
    EXPECT_FLOAT_EQ(b[1].bottom, 324.0f);
    // The table detectors cap the confidence at 0.9999, whereas the SCRFD ones stop at 0.99.
    EXPECT_FLOAT_EQ(b[2].faceConf, 0.9999f);
    EXPECT_FLOAT_EQ(b[2].right, 1919.0f);
    EXPECT_FLOAT_EQ(b[2].top, 540.0f);
    EXPECT_FLOAT_EQ(b[3].left, 1152.0f);
    EXPECT_FLOAT_EQ(b[3].right, 960.0f);
}

TEST_F(DetectionTest, Table416OnTheCpu) { RunTableDetector<ovra::TKFaceDetection416>(CpuOptions()); }
TEST_F(DetectionTest, Table640OnTheCpu) { RunTableDetector<ovra::TKFaceDetection640>(CpuOptions()); }
TEST_F(DetectionTest, Table416OnTheNpu) { RunTableDetector<ovra::TKFaceDetection416>(NpuOptions()); }
TEST_F(DetectionTest, Table640OnTheNpu) { RunTableDetector<ovra::TKFaceDetection640>(NpuOptions()); }

// A table of 20 x 6 values is shorter than the 20 records of 7 the detectors read.
template <typename Detector>
void RefuseShortTable() {
    // A model bound without a callback still runs successfully, so the failure comes from the
    // table size check and not from the run.
    ovra::BindProgrammableModel(kTableShort, {});
    Detector detector;
    ASSERT_EQ(detector.Init("/test/ts.omc", kTableShort, CpuOptions()), 0);
    DetectionResults results;
    LogCapture capture;
    EXPECT_EQ(detector.Process(MakeFrame(160, 96), results, ovra::DetectionConfig{}), 1);
    EXPECT_EQ(
        capture.Messages(3),
        (std::vector<std::string>{"output 0 holds 120 values, the detection table needs 140!", "PostProcess failed!"}));
    EXPECT_TRUE(results.faceBboxes.empty());
}

TEST_F(DetectionTest, Table416RefusesAShortTable) { RefuseShortTable<ovra::TKFaceDetection416>(); }
TEST_F(DetectionTest, Table640RefusesAShortTable) { RefuseShortTable<ovra::TKFaceDetection640>(); }

TEST_F(DetectionTest, InitFailuresReleaseTheServices) {
    // The name is bound for the whole test, so the failures below come from the unknown name or
    // the options.
    ovra::BindProgrammableModel(kTable, {});
    {
        Probe d;
        LogCapture capture;
        EXPECT_EQ(d.Init("/test/t.omc", "TK_TEST_UNKNOWN", CpuOptions()), 1);
        EXPECT_EQ(capture.Messages(3),
                  (std::vector<std::string>{"TK_TEST_UNKNOWN InputTensorDims not registed!", "inputDims is empty!"}));
    }
    {
        Probe d;
        Options o = NpuOptions();
        o.imgFormat = 3;
        LogCapture capture;
        EXPECT_EQ(d.Init("/test/t.omc", kTable, o), 1);
        EXPECT_TRUE(capture.Has(3, "create AippService failed!"));
    }
    {
        Probe d;
        Options o = CpuOptions();
        o.dimOrder = 1;  // no CPU model service for this layout
        LogCapture capture;
        EXPECT_EQ(d.Init("/test/t.omc", kTable, o), 1);
        // Just the last message is compared, because the layers below may report the cause first.
        EXPECT_EQ(capture.Messages(3).back(), "create ModelService failed!");
        // This failure happens after the pre-processing slot was created. Init has to release what
        // it had built: the slot remains, but it is empty.
        EXPECT_EQ(d.ServiceSlots(), 1u);
        EXPECT_FALSE(d.HasServices());
    }
    Probe d;
    ASSERT_EQ(d.Init("/test/t.omc", kTable, CpuOptions()), 0);
    EXPECT_TRUE(d.HasServices());
    EXPECT_EQ(d.Deinit(), 0);
    EXPECT_FALSE(d.HasServices());
    // Deinit clears the pointer in the slot without shrinking the list.
    EXPECT_EQ(d.ServiceSlots(), 1u);
}

TEST_F(DetectionTest, ProcessPassesFailingStepsUp) {
    // Four input channels: no image format.
    ovra::BindProgrammableModel(kTable4C, {});
    ovra::TKFaceDetection416 four;
    ASSERT_EQ(four.Init("/test/t4.omc", kTable4C, CpuOptions()), 0);
    // Shared by the steps below, so the later check for emptiness shows that none of those
    // failures added a box.
    DetectionResults results;
    {
        LogCapture capture;
        EXPECT_EQ(four.Process(MakeFrame(64, 32), results, {}), 1);
        // Each layer adds its own line as the status travels up, so the innermost cause comes
        // first.
        EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"Unsupported image format.", "SetAippParams failed!",
                                                                 "PreProcess failed!"}));
    }
    // The model run fails.
    ovra::ProgrammableModel failing;
    failing.onRun = [](const ovra::ProgrammableModelCall&) { return 1; };
    ovra::BindProgrammableModel(kTable, failing);
    ovra::TKFaceDetection640 d;
    ASSERT_EQ(d.Init("/test/t.omc", kTable, CpuOptions()), 0);
    {
        LogCapture capture;
        EXPECT_EQ(d.Process(MakeFrame(64, 32), results, {}), 1);
        EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"TK_TEST_DET_TABLE model process failed!",
                                                                 "modelService_ process failed!"}));
    }
    // Empty output lists: each detector's own message.
    LogCapture capture;
    // Called directly with empty lists. The second detector has not been through Init, so the
    // check for missing outputs must come before anything that Init sets up.
    EXPECT_EQ(d.PostProcess(MakeFrame(64, 32), {}, {}, results, {}), 1);
    ovra::TKFaceDetection416 t;
    EXPECT_EQ(t.PostProcess(MakeFrame(64, 32), {}, {}, results, {}), 1);
    EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"outputs is empty!", "outputs is nullptr!"}));
    EXPECT_TRUE(results.faceBboxes.empty());
    // After Deinit the detector refuses to run.
    d.Deinit();
    EXPECT_EQ(d.Process(MakeFrame(64, 32), results, {}), 1);
}

// ---------------------------------------------------------------------------------------------
// SCRFD detectors.

TEST(TKFaceSCRFDDetection, LetterboxShape) {
    ovra::TKFaceSCRFDDetection d;
    struct Case {
        float w, h;
        uint32_t dw, dh;
        uint32_t rw, rh;
    };
    // The scale is the smaller of the two side ratios and fractions are cut off. 1000 x 999 gives
    // 639.36 rows and so 639, and 100 x 1 gives 6.4 and so 6. Small frames are enlarged: 640 x 480
    // grows by 1.2.
    const Case cases[] = {
        {1920, 1080, 640, 640, 640, 360}, {1080, 1920, 640, 640, 360, 640}, {640, 480, 768, 576, 768, 576},
        {1000, 999, 640, 640, 640, 639},  {100, 1, 640, 480, 640, 6},
    };
    for (const Case& c : cases) {
        AIImageInfo image;
        image.width = c.w;
        image.height = c.h;
        ovra::TensorDimension dim;
        dim.c = 3;
        dim.w = c.dw;
        dim.h = c.dh;
        uint32_t rh = 0, rw = 0;
        // The height is returned before the width, the reverse of the order in the table above.
        ASSERT_EQ(d.ComputeResizeShape(image, dim, rh, rw), 0);
        EXPECT_EQ(rw, c.rw) << c.w << "x" << c.h;
        EXPECT_EQ(rh, c.rh) << c.w << "x" << c.h;
    }
    // The width is left at its default, which the expected message shows as 0.00.
    AIImageInfo zero;
    zero.height = 10;
    ovra::TensorDimension dim;
    dim.w = 640;
    dim.h = 640;
    LogCapture capture;
    uint32_t rh = 0, rw = 0;
    EXPECT_EQ(d.ComputeResizeShape(zero, dim, rh, rw), 1);
    EXPECT_EQ(capture.Messages(3),
              std::vector<std::string>{"Divide by 0 error, imageInfo.width[0.00] inputDim.w[640]"});
}

// Frame sizes from the host that are NaN, infinite, negative or beyond 32 bits never reach an
// unsigned conversion as they are: the letterbox stays inside the network's input and the
// detectors refuse the frame with a status.
TEST_F(DetectionTest, HostileFrameSizesAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Both axes get each kind of bad value, next to a valid size on the other axis. The width of
    // 0.001 is positive but becomes 0 as a whole number.
    const float sizes[][2] = {{nan, 480},  {640, nan}, {-640, 480}, {640, -480}, {5e9f, 480},
                              {640, 5e9f}, {inf, 480}, {640, inf},  {1e-3f, 480}};
    ovra::TKFaceSCRFDDetection scrfd;
    ovra::TensorDimension dim;
    dim.c = 3;
    dim.w = 640;
    dim.h = 480;
    ovra::BindProgrammableModel(kTable, {});
    ovra::TKFaceDetection640 table;
    ASSERT_EQ(table.Init("/test/t.omc", kTable, CpuOptions()), 0);
    for (const auto& size : sizes) {
        // The buffer is a real 64 x 32 frame and just the size fields are replaced, so the refusal
        // has to come from those fields and not from missing pixels.
        AIImageInfo image = MakeFrame(64, 32);
        image.width = size[0];
        image.height = size[1];
        image.stride = size[0];
        uint32_t rh = 7, rw = 7;
        // Either answer is accepted for the letterbox: a refusal, or a shape that fits into the
        // input.
        if (scrfd.ComputeResizeShape(image, dim, rh, rw) == 0) {
            EXPECT_LE(rw, dim.w) << size[0] << "x" << size[1];
            EXPECT_LE(rh, dim.h) << size[0] << "x" << size[1];
        }
        DetectionResults results;
        EXPECT_EQ(table.Process(image, results, {}), 1) << size[0] << "x" << size[1];
        EXPECT_TRUE(results.faceBboxes.empty());
    }
}

TEST(TKFaceSCRFDDetection, NpuPaddingCapOnEachAxis) {
    // A new detector has the NPU options (device 0): padding is capped at 224 pixels per axis.
    ovra::TKFaceSCRFDDetection d;
    ASSERT_EQ(d.InitPreProcessParams(""), 0);
    ovra::TensorDimension dim;
    // The channel count selects the image format: one channel gives YUV400, as checked below.
    dim.c = 1;
    dim.w = 640;
    dim.h = 640;
    AIImageInfo portrait;
    portrait.width = 1080;
    portrait.height = 1920;
    ovra::EngineAippParam p;
    ASSERT_EQ(d.SetAippParams(portrait, dim, p), 0);
    // The letterbox would be 360 wide and need 280 columns of padding. With the cap the image is
    // stretched to 640 - 224 = 416 columns, so its aspect ratio is not kept.
    EXPECT_EQ(p.resize.outputW, 416u);
    EXPECT_EQ(p.resize.outputH, 640u);
    EXPECT_EQ(p.padding.paddingRight, 224u);
    EXPECT_EQ(p.padding.paddingBottom, 0u);
    EXPECT_TRUE(p.padding.paddingSwitch);
    EXPECT_EQ(p.imageFormat, ovra::TK_IMAGE_YUV400);
    // 240 rows of padding are capped; 220 are not.
    AIImageInfo wide;
    wide.width = 640;
    wide.height = 400;
    ASSERT_EQ(d.SetAippParams(wide, dim, p), 0);
    EXPECT_EQ(p.resize.outputH, 416u);
    EXPECT_EQ(p.padding.paddingBottom, 224u);
    wide.height = 420;
    ASSERT_EQ(d.SetAippParams(wide, dim, p), 0);
    EXPECT_EQ(p.resize.outputH, 420u);
    EXPECT_EQ(p.padding.paddingBottom, 220u);
}

// A face planted in the SCRFD outputs: stride index, anchor, fine cell, raw score, distances.
struct Plant {
    uint32_t stride;
    uint32_t anchor;
    uint32_t y, x;
    // The score before the sigmoid: 3 stands for about 0.953 and 0 for one half.
    float raw;
    // Left, top, right and bottom distances in units of the stride, measured from the cell index
    // times the stride. Cell x 20, y 10 at stride 8 is the point (160, 80), and four distances of
    // 4 reach 32 pixels each way: (128, 48, 192, 112).
    float d[4];
};

void WriteScrfd(const ovra::ProgrammableModelCall& call, bool uni, const std::vector<Plant>& plants) {
    const size_t perStride = uni ? 2 : 3;
    for (size_t i = 0; i < call.outputs.size(); ++i) {
        const ovra::AITensorView v = ovra::ViewTensor(call.outputs[i]);
        // The distances are the last tensor of each stride group in both layouts.
        const bool isBox = (i % perStride) == perStride - 1;
        float* f = static_cast<float*>(v.data);
        for (size_t k = 0; k < v.size / sizeof(float); ++k) {
            // A raw score of -100 is practically 0 after the sigmoid, so cells without a plant
            // yield no face.
            f[k] = isBox ? 0.0f : -100.0f;
        }
    }
    // The plants index outputs by stride without checking that they exist, so a model with a
    // shortened output list must be given none.
    for (const Plant& p : plants) {
        const uint32_t f = kFineSides[p.stride];
        const size_t base = p.stride * perStride;
        if (!uni) {
            const uint32_t c = f / 4;
            // The coarse score is set high for the cell covering the fine one, leaving the fine
            // score to decide. Fine cell x 20, y 10 lies in coarse cell x 5, y 2, which for anchor
            // 0 is index 2 * 20 + 5 = 45.
            OutputData(call, base)[(p.anchor * c + p.y / 4) * c + p.x / 4] = 10.0f;
        }
        const size_t fine = uni ? base : base + 1;
        OutputData(call, fine)[(p.anchor * f + p.y) * f + p.x] = p.raw;
        for (uint32_t k = 0; k < 4; ++k) {
            // Four channels per anchor, so anchor 1 uses channels 4 to 7.
            OutputData(call, fine + 1)[((4 * p.anchor + k) * f + p.y) * f + p.x] = p.d[k];
        }
    }
}

struct ScrfdCase {
    const char* name;
    bool uni;
    bool npu;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ScrfdCase& c, std::ostream* os) { *os << c.name; }

class ScrfdProcessTest : public DetectionTest, public ::testing::WithParamInterface<ScrfdCase> {};

TEST_P(ScrfdProcessTest, LetterboxDecodingFilteringPruningAndNumbering) {
    const ScrfdCase& c = GetParam();
    // The confidence is the sigmoid times 1.66, capped at 0.99. T shows the factor: 0.731 alone
    // would stay below the cap, but 1.21 reaches it. L gets 0.401 * 1.66 = 0.666. The last plant
    // has 0.354, under the decoder's 0.38, and is gone before the factor applies.
    const std::vector<Plant> plants = {
        // F: model box (128, 48, 192, 112); a raw 3 gives 0.99.
        {0, 0, 10, 20, 3.0f, {4, 4, 4, 4}},
        // S: model box (178, 60, 198, 80), 70% inside F: pruned after NMS (IoU with F is small).
        {0, 1, 8, 23, 2.0f, {0.75f, 0.5f, 1.75f, 2.0f}},
        // T: model box (576, 128, 704, 224), past the frame's right edge after scaling.
        {2, 0, 5, 19, 1.0f, {1, 1, 3, 2}},
        // L: decoded (raw above the logit of 0.38) but 1.66 p = 0.666 is not above 0.7: erased.
        {1, 0, 30, 5, -0.4f, {1, 1, 1, 1}},
        // Below the decoder threshold.
        {1, 1, 10, 10, -0.6f, {1, 1, 1, 1}},
    };
    SeenInput seen;
    ovra::ProgrammableModel model;
    model.onRun = [&](const ovra::ProgrammableModelCall& call) {
        seen = ReadInputs(call);
        WriteScrfd(call, c.uni, plants);
        return 0;
    };
    const char* name = c.uni ? kScrfdUni : kScrfd;
    ovra::BindProgrammableModel(name, model);
    std::unique_ptr<ovra::TKFaceSCRFDDetection> detector(c.uni ? new ovra::TKFaceSCRFDDetectionUNI
                                                               : new ovra::TKFaceSCRFDDetection);
    ASSERT_EQ(detector->Init("/test/s.omc", name, c.npu ? NpuOptions() : CpuOptions()), 0);
    DetectionResults results;
    LogCapture capture;
    ASSERT_EQ(detector->Process(MakeFrame(1920, 1080), results, {}), 0);

    // 1920 x 1080 into 640 x 640: the letterbox height 360 needs 280 rows of padding, which the NPU
    // stage cannot pad; it stretches the frame to 416 rows and pads 224.
    const uint32_t resizeH = c.npu ? 416 : 360;
    if (c.npu) {
        ASSERT_TRUE(seen.npu);
        EXPECT_EQ(seen.srcW, 1920);
        EXPECT_EQ(seen.srcH, 1080);
        EXPECT_EQ(seen.batch.resizeInputW, 1920);
        EXPECT_EQ(seen.batch.resizeInputH, 1080);
        EXPECT_EQ(seen.batch.resizeOutputW, 640);
        EXPECT_EQ(seen.batch.resizeOutputH, 416);
        EXPECT_EQ(seen.batch.paddingSwitch, 1);
        EXPECT_EQ(seen.batch.paddingBottom, 224);
        EXPECT_EQ(seen.batch.paddingRight, 0);
        EXPECT_EQ(seen.batch.paddingTop, 0);
        EXPECT_EQ(seen.batch.paddingLeft, 0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(seen.batch.mean[k], 128);
        }
        EXPECT_EQ(seen.batch.mean[3], 0);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(seen.batch.varReciprocal[k], 0x2000);  // 1/128 in half precision
        }
    } else {
        const float means[3] = {128, 128, 128};
        ExpectCpuInput(seen, 640, 640, 360, means, 1.0f / 128.0f);
    }

    const float sx = 1920.0f / 640.0f;
    // Boxes are scaled back by the height the image really got: 3 on the CPU, but 1080 / 416,
    // about 2.6, on the NPU. With the letterbox height used on both, the NPU boxes would lie too
    // low.
    const float sy = 1080.0f / static_cast<float>(resizeH);
    const auto& b = results.faceBboxes;
    ASSERT_EQ(b.size(), 2u);
    // T (the largest) first, then F; S was pruned, L erased by the class filter.
    EXPECT_EQ(b[0].faceID, 0);
    EXPECT_EQ(b[1].faceID, 1);
    EXPECT_FLOAT_EQ(b[0].left, 576 * sx);
    // 704 * 3 = 2112 is limited to the full frame width of 1920, not to 1919 as in the table
    // detectors.
    EXPECT_FLOAT_EQ(b[0].right, 1920.0f);
    EXPECT_FLOAT_EQ(b[0].top, 128 * sy);
    EXPECT_FLOAT_EQ(b[0].bottom, 224 * sy);
    EXPECT_FLOAT_EQ(b[0].faceConf, 0.99f);
    EXPECT_FLOAT_EQ(b[1].left, 128 * sx);
    EXPECT_FLOAT_EQ(b[1].top, 48 * sy);
    EXPECT_FLOAT_EQ(b[1].right, 192 * sx);
    EXPECT_FLOAT_EQ(b[1].bottom, 112 * sy);
    EXPECT_FLOAT_EQ(b[1].faceConf, 0.99f);
    const auto warnings = capture.Messages(2);
    // Just L reaches the class filter and is reported. The plant below the decoder threshold and
    // the pruned S vanish without a warning.
    ASSERT_EQ(warnings.size(), 1u);
    // A search that may match at position 0 alone acts as a starts-with test, which leaves the
    // remaining digits and text of the message open.
    EXPECT_EQ(warnings[0].rfind("this faceBbox is erased, faceConf[0.666", 0), 0u) << warnings[0];
}

// The last argument turns the case name into the test's suffix, so names must be unique and
// consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, ScrfdProcessTest,
                         ::testing::Values(ScrfdCase{"ThreeTensorsCpu", false, false},
                                           ScrfdCase{"TwoTensorsCpu", true, false},
                                           ScrfdCase{"ThreeTensorsNpu", false, true},
                                           ScrfdCase{"TwoTensorsNpu", true, true}),
                         [](const ::testing::TestParamInfo<ScrfdCase>& info) { return info.param.name; });

TEST_F(DetectionTest, ScrfdRefusesAShortOutputRegistration) {
    ovra::ProgrammableModel model;
    model.onRun = [](const ovra::ProgrammableModelCall& call) {
        // No plants, because one at the last stride would address the ninth output, which this
        // model lacks.
        WriteScrfd(call, false, {});
        return 0;
    };
    ovra::BindProgrammableModel(kScrfdShort, model);
    ovra::TKFaceSCRFDDetection d;
    ASSERT_EQ(d.Init("/test/x.omc", kScrfdShort, CpuOptions()), 0);
    DetectionResults results;
    LogCapture capture;
    EXPECT_EQ(d.Process(MakeFrame(1920, 1080), results, {}), 1);
    EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"output num 8 or shape num 8 is less than 9!",
                                                             "SCRFDDetectionOut failed!", "PostProcess failed!"}));
    // A frame of width 0 has no letterbox.
    capture.Clear();
    // The same detector is used again after its failed run. The frame has no pixel buffer, but the
    // letterbox computation stops on the zero width first.
    EXPECT_EQ(d.Process(MakeFrame(0, 10), results, {}), 1);
    EXPECT_EQ(capture.Messages(3),
              (std::vector<std::string>{"Divide by 0 error, imageInfo.width[0.00] inputDim.w[640]",
                                        "ComputeResizeShape failed!", "SetAippParams failed!", "PreProcess failed!"}));
}

}  // namespace
