/*
 * Runs the multitask engine from image frame to detection results, with a programmable backend in
 * place of the network. ModelWriting builds a model whose run callback fills the outputs through
 * WriteOutputs, using the shapes registered for that model name. Each test binds such a model,
 * calls Init on an engine and passes frames to Process, whose config selects the face head and the
 * object head. Boxes are added to the caller's DetectionResults, so state carries over from one
 * call to the next on purpose. Expected coordinates are worked out by hand from grid cells, and
 * failures are checked through their log lines.
 */
#include "engine/tarvik/multi_task/multitask_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::AIImageInfo;
using ovra::DetectionBox;
using ovra::DetectionResults;
using ovra::MultitaskEngine;
using ovra::Options;
using ovra::TensorDimension;
using tarvik_test::LogCapture;

// The decoder takes the exponential of the size channels, so a raw value of 1.0 gives a half side
// of e times half a cell.
const float kE = std::exp(1.0f);

// One value written into a model output: output index, channel, row, column.
struct Cell {
    // There is no batch index, because cells are written into the first batch entry. The output
    // index must be within the registered shapes, as WriteOutputs uses it unchecked.
    uint32_t output, channel, row, col;
    float value;
};

// Zeroes every output, opens every pooled gate (outputs 3, 7, ..., 23) and writes the cells, in the
// element type the outputs were registered with (float32, or uint8 read back as q / 255).
void WriteOutputs(const ovra::ProgrammableModelCall& call, const std::vector<TensorDimension>& dims,
                  const std::vector<Cell>& cells) {
    auto put = [&](uint32_t o, size_t at, float v) {
        const ovra::AITensorView view = ovra::ViewTensor(call.outputs[o]);
        if (view.shape.dataType == ovra::AI_DATA_UINT8) {
            // For uint8 outputs the value must lie between 0 and 1, or it does not fit the byte.
            // Whole values survive exactly; something like 0.38 would be stored as 97 and read
            // back slightly off.
            static_cast<uint8_t*>(view.data)[at] = static_cast<uint8_t>(std::lround(v * 255.0f));
        } else {
            static_cast<float*>(view.data)[at] = v;
        }
    };
    // The loop stops at the shorter of the two lists, so a tensor without a registered shape, or a
    // shape without a tensor, is left alone.
    for (uint32_t o = 0; o < call.outputs.size() && o < dims.size(); ++o) {
        const ovra::AITensorView view = ovra::ViewTensor(call.outputs[o]);
        std::memset(view.data, 0, view.size);
        const size_t count = static_cast<size_t>(dims[o].n) * dims[o].c * dims[o].h * dims[o].w;
        // The test on o sits in the loop condition, so for outputs that are not gates the loop
        // ends at once. Gates filled with 1 keep the pooled maps from suppressing the cells a test
        // writes.
        for (size_t i = 0; o % 4 == 3 && i < count; ++i) {
            put(o, i, 1.0f);
        }
    }
    // Cells come after the zeroing, or they would be wiped. The offset is channel, then row, then
    // column: channel 2, row 10, column 20 of a 48x64 map is (2 * 48 + 10) * 64 + 20 = 6804.
    for (const Cell& c : cells) {
        const TensorDimension& d = dims[c.output];
        put(c.output, (static_cast<size_t>(c.channel) * d.h + c.row) * d.w + c.col, c.value);
    }
}

// What the backend saw of the model inputs.
struct SeenInputs {
    // Byte sizes in the order the backend received the inputs. They are replaced on every run, so
    // they describe the last one.
    std::vector<uint32_t> sizes;
};

ovra::ProgrammableModel ModelWriting(const std::string& name, std::vector<Cell> cells, SeenInputs* seen = nullptr) {
    ovra::ProgrammableModel model;
    // Name and cells are copied into the callback because the bound model is used after this
    // function returns. The seen pointer is not owned: its target must outlive every run of the
    // model.
    model.onRun = [name, cells, seen](const ovra::ProgrammableModelCall& call) {
        if (seen != nullptr) {
            seen->sizes.clear();
            for (const auto& t : call.inputs) {
                seen->sizes.push_back(ovra::ViewTensor(t).size);
            }
        }
        // Shapes are looked up at run time, so the name must be the registered one and not the
        // model path.
        WriteOutputs(call, ovra::FaceEngineMgr::GetInstance().GetEngineOutputDims(name), cells);
        return 0;
    };
    return model;
}

std::shared_ptr<ovra::AISimpleTensor> FrameTensor(uint32_t w, uint32_t h, uint32_t channels, uint8_t value) {
    auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    const std::string size = std::to_string(static_cast<size_t>(w) * h * channels);
    // The function returns a value, so it needs EXPECT_TRUE; the ASSERT macros of GoogleTest only
    // work in functions returning void. A failed Init is recorded, but execution goes on to the
    // memset.
    EXPECT_TRUE(t->Init(ovra::AITensorDescription{size, "4", "1", size, "1", "1"}));
    std::memset(t->GetBuffer(), value, t->GetSize());
    return t;
}

AIImageInfo Frame(uint32_t w, uint32_t h) {
    AIImageInfo image;
    image.width = static_cast<float>(w);
    image.height = static_cast<float>(h);
    // The stride equals the width in pixels, not in bytes, although each BGR888 pixel takes three
    // bytes.
    image.stride = static_cast<float>(w);
    image.format = ovra::TK_IMAGE_BGR888;
    image.imageTensor = FrameTensor(w, h, 3, 90);
    return image;
}

Options DeviceOptions(uint32_t device, uint32_t modelType) {
    Options o;
    o.device = device;
    // The layout follows from the device: device 1 uses dimOrder 0 and device 0 uses 1. Device 1
    // with dimOrder 1 has no model service, so Init could not succeed with it.
    o.dimOrder = device == 1 ? 0 : 1;
    o.imgFormat = ovra::TK_IMAGE_BGR888;
    o.modelType = modelType;
    return o;
}

class MultitaskTest : public ::testing::Test {
protected:
    void TearDown() override { ovra::ClearProgrammableModels(); }
};

TEST_F(MultitaskTest, RegisteredAsDetectionWithItsThreeModels) {
    ovra::FaceEngineMgr& mgr = ovra::FaceEngineMgr::GetInstance();
    // Nothing in this test registers the engine, so the entries must already exist when the tests
    // start.
    EXPECT_NE(mgr.GetEngineCreateFunc("Detection"), nullptr);
    EXPECT_EQ(mgr.GetModelPath("DETECTION"), "/vendor/etc/models/Tarvik/build/multitask_tiny.omc");
    EXPECT_EQ(mgr.GetModelPath("DETECTION_BASE"), "/vendor/etc/models/Tarvik/build/multitask_svey.omc");
    EXPECT_EQ(mgr.GetModelPath("TK_FACE_DETECTION_UV"), "/vendor/etc/models/Tarvik/build/face_detection_uv.omc");
    // The outputs form six groups of four, three for the object head and then three for the face
    // head. An object group is box, objectness, classes and gate; a face group is confidence, box,
    // class and gate. Grids shrink from 48x64 to 12x16, and a gate has a quarter of its grid's
    // sides, such as 12x16 for 48x64.
    const uint32_t tiny[24][4] = {{1, 4, 48, 64}, {1, 1, 48, 64}, {1, 7, 48, 64}, {1, 1, 12, 16}, {1, 4, 24, 32},
                                  {1, 1, 24, 32}, {1, 7, 24, 32}, {1, 1, 6, 8},   {1, 4, 12, 16}, {1, 1, 12, 16},
                                  {1, 7, 12, 16}, {1, 1, 3, 4},   {1, 1, 48, 64}, {1, 4, 48, 64}, {1, 2, 48, 64},
                                  {1, 1, 12, 16}, {1, 1, 24, 32}, {1, 4, 24, 32}, {1, 2, 24, 32}, {1, 1, 6, 8},
                                  {1, 1, 12, 16}, {1, 4, 12, 16}, {1, 2, 12, 16}, {1, 1, 3, 4}};
    for (const char* name : {"DETECTION", "TK_FACE_DETECTION_UV"}) {
        const std::vector<TensorDimension> dims = mgr.GetEngineOutputDims(name);
        ASSERT_EQ(dims.size(), 24u);
        for (size_t i = 0; i < 24; ++i) {
            EXPECT_EQ((std::vector<uint32_t>{dims[i].n, dims[i].c, dims[i].h, dims[i].w}),
                      (std::vector<uint32_t>(tiny[i], tiny[i] + 4)))
                << name << " output " << i;
        }
    }
    const std::vector<TensorDimension> base = mgr.GetEngineOutputDims("DETECTION_BASE");
    ASSERT_EQ(base.size(), 24u);
    // The 10x13 grid does not divide evenly by four and its gate is 4x5, so gate shapes of this
    // model cannot be taken as a plain quarter of the grid.
    EXPECT_EQ((std::vector<uint32_t>{base[10].c, base[10].h, base[10].w, base[11].h, base[11].w}),
              (std::vector<uint32_t>{7, 10, 13, 4, 5}));
    EXPECT_EQ((std::vector<uint32_t>{base[23].c, base[23].h, base[23].w, base[19].h, base[19].w}),
              (std::vector<uint32_t>{1, 4, 5, 5, 7}));
    const std::vector<TensorDimension> inputs = mgr.GetEngineInputDims("DETECTION_BASE");
    ASSERT_EQ(inputs.size(), 2u);
    // The base model has two inputs, a one-channel image and a three-channel one with half the
    // sides.
    EXPECT_EQ((std::vector<uint32_t>{inputs[0].c, inputs[0].h, inputs[0].w, inputs[1].c, inputs[1].h, inputs[1].w}),
              (std::vector<uint32_t>{1, 480, 624, 3, 240, 312}));
    auto engine = ovra::CreateMultitaskEngine();
    ASSERT_NE(engine, nullptr);
}

struct Devices {
    uint32_t device;
    uint32_t modelType;
};

class MultitaskDecodeTest : public MultitaskTest, public ::testing::WithParamInterface<Devices> {};

// A 1920 x 1080 frame letterboxed into 768 x 576 (768 x 432 of image, 144 rows of padding): one
// face on the finest face grid (12-pixel cells) and one object of category 3 on the middle object
// grid (24-pixel cells). Values are exact in both element types.
TEST_P(MultitaskDecodeTest, BothHeadsBackInFrameCoordinates) {
    const Devices p = GetParam();
    // Row 10, column 20 on 12-pixel cells and row 5, column 10 on 24-pixel cells both put the
    // centre at (240, 120) in model pixels. Offsets stay 0 and sizes are 1.0, so the face extends
    // 6e and the object 12e to each side.
    ovra::BindProgrammableModel("DETECTION",
                                ModelWriting("DETECTION", {
                                                              // face: conf, box (0, 0, 1, 1), class 1
                                                              {12, 0, 10, 20, 1.0f},
                                                              {13, 2, 10, 20, 1.0f},
                                                              {13, 3, 10, 20, 1.0f},
                                                              {14, 1, 10, 20, 1.0f},
                                                              // object: box (0, 0, 1, 1), objectness, class
                                                              {4, 2, 5, 10, 1.0f},
                                                              {4, 3, 5, 10, 1.0f},
                                                              {5, 0, 5, 10, 1.0f},
                                                              {6, 3, 5, 10, 1.0f},
                                                          }));
    MultitaskEngine engine;
    ASSERT_EQ(engine.Init("/test/multitask_tiny.omc", "DETECTION", DeviceOptions(p.device, p.modelType)), 0);
    DetectionResults results;
    const ovra::TKFaceBBox callerBox{0.5f, 1, 2, 3, 4, 7};
    // A box that is already present shows that Process appends to the list and does not replace
    // it.
    results.faceBboxes.push_back(callerBox);
    ASSERT_EQ(engine.Process(Frame(1920, 1080), results, {true, true}), 0);

    ASSERT_EQ(results.faceBboxes.size(), 2u);
    EXPECT_EQ(results.faceBboxes[0].faceConf, 0.5f);  // the caller's box is left as it was
    const ovra::TKFaceBBox& face = results.faceBboxes[1];
    // Both sides share the scale 2.5, as the padding lies below the image and shifts nothing. The
    // left edge becomes 2.5 * (240 - 16.31), about 559.2 frame pixels.
    const float scale = 1920.0f / 768.0f;
    EXPECT_NEAR(face.left, scale * (12 * 20 - 6 * kE), 1e-2);
    EXPECT_NEAR(face.right, scale * (12 * 20 + 6 * kE), 1e-2);
    EXPECT_NEAR(face.top, scale * (12 * 10 - 6 * kE), 1e-2);
    EXPECT_NEAR(face.bottom, scale * (12 * 10 + 6 * kE), 1e-2);
    // The reported confidence is a rescaled score: a raw 1.0 comes out as 0.99, and the next test
    // shows 0.38 coming out as 0.70.
    EXPECT_FLOAT_EQ(face.faceConf, 0.99f);
    // The id is 0 although the box sits at index 1, so numbering counts the boxes found in this
    // call and not the caller's.
    EXPECT_EQ(face.faceID, 0);

    ASSERT_EQ(results.objectBoxes.size(), 1u);
    const DetectionBox& o = results.objectBoxes[0];
    // The label is the class channel plus one: channel 3 gives label 4.
    EXPECT_EQ(o.label, 4);
    EXPECT_FLOAT_EQ(o.score, 1.0f);
    // The fractions use the six-decimal scales of the frame context: 1 / 768 and 1 / 432.
    EXPECT_NEAR(o.x1, (240 - 12 * kE) * 0.001302f, 1e-5);
    // Object boxes are fractions of the frame, unlike face boxes, which are in pixels. The
    // tolerance is tight enough to tell 0.001302 from an exact 1 / 768, which would move x2 by
    // about 0.00002. Heights use the 432 image rows, not the padded 576.
    EXPECT_NEAR(o.x2, (240 + 12 * kE) * 0.001302f, 1e-5);
    EXPECT_NEAR(o.y1, (120 - 12 * kE) * 0.002315f, 1e-5);
    EXPECT_NEAR(o.y2, (120 + 12 * kE) * 0.002315f, 1e-5);

    // Object head only, twice: nothing of the face head is added.
    ASSERT_EQ(engine.Process(Frame(1920, 1080), results, {false, true}), 0);
    EXPECT_EQ(results.faceBboxes.size(), 2u);
    // The same object is added a second time, since earlier results are neither cleared nor
    // merged.
    EXPECT_EQ(results.objectBoxes.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Devices, MultitaskDecodeTest,
                         ::testing::Values(Devices{1, 0}, Devices{0, 0}, Devices{1, 4}, Devices{0, 4}),
                         [](const ::testing::TestParamInfo<Devices>& i) {
                             // GoogleTest needs unique names made of letters and digits, so device
                             // and model type are joined into names such as CpuType0 and NpuType4.
                             return std::string(i.param.device == 1 ? "Cpu" : "Npu") + "Type" +
                                    std::to_string(i.param.modelType);
                         });

TEST_F(MultitaskTest, AFaceAtTheDecoderThresholdIsRescaledTo07AndErased) {
    // Face score 0.38 (confidence 0.38 x class 1.0) on a 3-channel model.
    ovra::BindProgrammableModel(
        "DETECTION",
        ModelWriting("DETECTION",
                     {{12, 0, 10, 20, 0.38f}, {13, 2, 10, 20, 1.0f}, {13, 3, 10, 20, 1.0f}, {14, 1, 10, 20, 1.0f}}));
    MultitaskEngine engine;
    ASSERT_EQ(engine.Init("/test/m.omc", "DETECTION", DeviceOptions(1, 0)), 0);
    DetectionResults results;
    LogCapture capture;
    // The face passes the decoder at 0.38, is rescaled to 0.70 and is then dropped by a later
    // filter, so the call succeeds with an empty list. The frame has the model's own size, which
    // leaves the coordinates unscaled.
    ASSERT_EQ(engine.Process(Frame(768, 576), results, {true, false}), 0);
    EXPECT_TRUE(results.faceBboxes.empty());
    ASSERT_EQ(capture.Messages(1).size(), 1u);
    // Searching backwards from position 0 matches only at the start of the text, so this is a
    // prefix test and the coordinates after "LTRB[" are left open.
    EXPECT_EQ(capture.Messages(1)[0].rfind("this faceBbox is erased, faceConf[0.70] LTRB[", 0), 0u);
    EXPECT_TRUE(capture.Has(0, "object detection postprocess skip."));
}

TEST_F(MultitaskTest, NoHeadSelectedLeavesTheResults) {
    ovra::BindProgrammableModel("DETECTION", ModelWriting("DETECTION", {}));
    MultitaskEngine engine;
    ASSERT_EQ(engine.Init("/test/m.omc", "DETECTION", DeviceOptions(1, 0)), 0);
    DetectionResults results;
    results.objectBoxes.push_back(DetectionBox{0.1f, 0.1f, 0.2f, 0.2f, 0.5f, 1});
    LogCapture capture;
    // With both heads off the call still succeeds, and each head logs that it was skipped.
    ASSERT_EQ(engine.Process(Frame(640, 480), results, {false, false}), 0);
    EXPECT_TRUE(capture.Has(0, "face detection postprocess skip."));
    EXPECT_TRUE(capture.Has(0, "object detection postprocess skip."));
    EXPECT_TRUE(results.faceBboxes.empty());
    EXPECT_EQ(results.objectBoxes.size(), 1u);
    // Nothing detected: the object boxes stay as they were.
    ASSERT_EQ(engine.Process(Frame(640, 480), results, {true, true}), 0);
    EXPECT_TRUE(results.faceBboxes.empty());
    EXPECT_EQ(results.objectBoxes.size(), 1u);
}

TEST_F(MultitaskTest, TwoInputModelTakesTheSecondImageFromImageTensorPlus) {
    for (const uint32_t device : {1u, 0u}) {
        // Declared ahead of the binding, because the model's callback writes through a pointer to
        // it on each run.
        SeenInputs seen;
        ovra::BindProgrammableModel("DETECTION_BASE", ModelWriting("DETECTION_BASE", {}, &seen));
        MultitaskEngine engine;
        ASSERT_EQ(engine.Init("/test/b.omc", "DETECTION_BASE", DeviceOptions(device, 0)), 0);
        DetectionResults results;
        AIImageInfo image = Frame(1280, 720);
        {
            LogCapture capture;
            // Frame fills only the main image, so preprocessing fails on the missing second one.
            // The inner message comes first, then the engine's own.
            EXPECT_EQ(engine.Process(image, results, {true, true}), 1);
            EXPECT_EQ(capture.Messages(3),
                      (std::vector<std::string>{"imageInfo.imageTensorPlus is nullptr.", "PreProcess failed!"}));
        }
        // The second image has the full frame size rather than that of the second model input;
        // fitting it to 240x312 is left to preprocessing. The same engine is used again, so the
        // refused call must not have spoiled it.
        image.imageTensorPlus = FrameTensor(1280, 720, 3, 60);
        ASSERT_EQ(engine.Process(image, results, {true, true}), 0) << device;
        // The size of one parameter block: the common part plus the part for a single batch entry.
        const uint32_t block = ovra::AIPP_DYN_PARAM_SIZE + ovra::AIPP_DYN_BATCH_PARAM_SIZE;
        if (device == 1) {
            // Two float tensors in input order (the CPU service always writes three channels).
            EXPECT_EQ(seen.sizes, (std::vector<uint32_t>{480 * 624 * 3 * 4, 240 * 312 * 3 * 4}));
        } else {
            // Both images first, then the two parameter blocks.
            ASSERT_EQ(seen.sizes.size(), 4u);
            // The image sizes are not fixed here; it is enough that neither of the first two
            // inputs is a parameter block.
            EXPECT_NE(seen.sizes[0], block);
            EXPECT_NE(seen.sizes[1], block);
            EXPECT_EQ(seen.sizes[2], block);
            EXPECT_EQ(seen.sizes[3], block);
        }
    }
}

TEST_F(MultitaskTest, OutputsThatDoNotMatchTheHeadsAreRefused) {
    std::vector<ovra::Dims> shortList, badClasses;
    for (const TensorDimension& d : ovra::FaceEngineMgr::GetInstance().GetEngineOutputDims("DETECTION")) {
        shortList.emplace_back(d.n, d.c, d.h, d.w);
    }
    badClasses = shortList;
    // The copy is taken before this line so that each list has one defect: shortList loses its
    // last output, and badClasses keeps all 24.
    shortList.pop_back();
    badClasses[6].c = 6;  // the class map of scale 2 has six categories, the head reads seven
    // The shapes are registered under names used by this test alone, since nothing removes them
    // afterwards and changing DETECTION would break the other tests.
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
        "MultitaskTestKind", nullptr, {"TK_TEST_MT_SHORT", "s.omc", "TK_TEST_MT_CLASSES", "c.omc"},
        {{ovra::Dims(1, 3, 576, 768)}, {ovra::Dims(1, 3, 576, 768)}}, {shortList, badClasses});
    struct Case {
        const char* model;
        ovra::DetectionConfig config;
        std::vector<std::string> messages;
    };
    // The dropped output is the last one of the face head, so the first case turns that head on;
    // its failure ends the call before the object head logs anything. The second case turns it off
    // to reach the object head. Output 6 lies in the second group of four, which the message
    // counts from 0 as scale 1.
    const Case cases[] = {
        {"TK_TEST_MT_SHORT",
         {true, true},
         {"face head needs 24 outputs, got 23 outputs and 23 shapes.", "FaceDetectionPostProcess failed!",
          "PostProcess failed!"}},
        {"TK_TEST_MT_CLASSES",
         {false, true},
         {"object head shapes of scale 1 do not match its maps.", "ObjectDetectionPostProcess failed!",
          "PostProcess failed!"}},
    };
    for (const Case& c : cases) {
        ovra::BindProgrammableModel(c.model, ModelWriting(c.model, {}));
        MultitaskEngine engine;
        // Init accepts both models; the mismatch is only found when Process hands the outputs to a
        // head.
        ASSERT_EQ(engine.Init("/test/x.omc", c.model, DeviceOptions(1, 0)), 0);
        DetectionResults results;
        LogCapture capture;
        EXPECT_EQ(engine.Process(Frame(640, 480), results, c.config), 1) << c.model;
        EXPECT_EQ(capture.Messages(3), c.messages) << c.model;
    }
}

TEST_F(MultitaskTest, DeinitStopsThePostProcessorAndANewRunStartsItAgain) {
    ovra::BindProgrammableModel("DETECTION", ModelWriting("DETECTION", {}));
    MultitaskEngine engine;
    // The same engine object goes through Init, two runs and Deinit twice, so the second round
    // shows that it can be started again after being stopped.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(engine.Init("/test/m.omc", "DETECTION", DeviceOptions(1, 0)), 0);
        DetectionResults results;
        // The capture starts after Init and is new in each round. The single threshold line
        // counted below is therefore logged during Process, and only by the first of the two
        // calls.
        LogCapture capture;
        ASSERT_EQ(engine.Process(Frame(640, 480), results, {false, true}), 0);
        ASSERT_EQ(engine.Process(Frame(640, 480), results, {false, true}), 0);
        // The threshold file is looked for once per start: none is installed here.
        EXPECT_EQ(capture.Count("use default low threshold value."), 1) << round;
        // This line comes from each run and the threshold line from each start, so two against one
        // separates per-run work from start-up work.
        EXPECT_EQ(capture.Count("current theshold:0.300000, Detect 0 objects[]."), 2) << round;
        EXPECT_EQ(engine.Deinit(), 0);
    }
}

}  // namespace
