#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/model_service/model_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/model_container/model_container_internal.h"
#include "platform/model_container/sha256_internal.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::Options;
using tarvik_test::LogCapture;

std::string ProbeDir() {
    const char* dir = std::getenv("TARVIK_PROBE_DIR");
    return dir != nullptr ? std::string(dir) + "/" : std::string("./");
}

// Writes a manifest beside the probe network; extra lines replace the defaults by key.
std::string WriteManifest(const std::string& name, const std::string& body) {
    const std::string path = ProbeDir() + name;
    std::ofstream(path) << body;
    return path;
}

std::string MeanManifest(const std::string& sha, const std::string& refOut = "mean.ref_out.bin") {
    return "tarvik-omc 1\nbackend onnx\nnetwork mean.onnx\nsha256 " + sha +
           "\ninput tensor nchw 1 3 224 224\noutput output\nreference_input mean.ref_in.bin\nreference_output " +
           refOut + "\nreference_tolerance 0.0001\n";
}

class OnnxBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ovra::RegisterOnnxBackend();
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("ProbeKind", nullptr, {"PROBE_MEAN", "probe.omc"},
                                                               {{{1, 3, 224, 224}}}, {{{1, 2, 1, 1}}});
    }
    static Options Cpu() {
        Options o;
        o.device = 1;
        o.dimOrder = 0;
        o.modelType = 0;
        return o;
    }
    std::string sha_ = ovra::Sha256HexOfFile(ProbeDir() + "mean.onnx");
};

TEST_F(OnnxBackendTest, ProbeOutputIsTheKnownFunctionOfTheInput) {
    ASSERT_EQ(sha_.size(), 64u) << "probe network missing in " << ProbeDir();
    const std::string path = WriteManifest("mean.omc", MeanManifest(sha_));
    auto service = ovra::ModelServiceFactory::CreateModelService(path, "PROBE_MEAN", Cpu());
    ASSERT_NE(service, nullptr);
    ovra::TensorDimension dim{1, 3, 224, 224, 0, 0, ""};
    std::shared_ptr<ovra::IAITensor> input;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor(dim, input, 0), 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    // Channel 0 a ramp over rows, channel 2 constant 7; channel 1 must not matter.
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < 224; ++y) {
            for (int x = 0; x < 224; ++x) {
                data[(c * 224 + y) * 224 + x] = c == 0 ? static_cast<float>(y) : (c == 1 ? 1000.0f : 7.0f);
            }
        }
    }
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    std::vector<float*> outputs;
    ASSERT_EQ(service->Process(inputs, outputs), 0);
    ASSERT_EQ(outputs.size(), 1u);
    // A single-precision sum of 50176 terms: allow 1e-3 relative.
    EXPECT_NEAR(outputs[0][0], 111.5f, 111.5f * 1e-3f);
    EXPECT_NEAR(outputs[0][1], 7.0f, 7.0f * 1e-3f);
}

// An 8-bit output carries the container's mapping both ways: the backend quantises with it and
// the model service reads it back, so values far outside [0, 1] survive to a step of the scale
// (the default 1/255 mapping would saturate both at 1).
TEST_F(OnnxBackendTest, EightBitOutputsUseTheContainersScaleAndZeroPoint) {
    ASSERT_EQ(sha_.size(), 64u);
    std::string manifest = MeanManifest(sha_);
    manifest.replace(manifest.find("output output\n"), 14, "output output quant 0.5 10\n");
    Options options = Cpu();
    options.modelType = 4;
    auto service =
        ovra::ModelServiceFactory::CreateModelService(WriteManifest("mean_q.omc", manifest), "PROBE_MEAN", options);
    ASSERT_NE(service, nullptr);
    ovra::TensorDimension dim{1, 3, 224, 224, 0, 0, ""};
    std::shared_ptr<ovra::IAITensor> input;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor(dim, input, 0), 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 224 * 224; ++i) {
            data[c * 224 * 224 + i] = c == 0 ? 100.0f : (c == 1 ? 1000.0f : -2.0f);
        }
    }
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    std::vector<float*> outputs;
    ASSERT_EQ(service->Process(inputs, outputs), 0);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0][0], 100.0f);  // byte 210
    EXPECT_EQ(outputs[0][1], -2.0f);   // byte 6
}

// The batched probe (mean5, mean5fixed whose graph names its batch, or mean1sum whose means are
// summed over the images it runs on) as a registered model of five places; extra manifest lines
// after the input line.
std::shared_ptr<ovra::ModelService> BatchProbe(const std::string& network, const std::string& extra = "") {
    const std::string sha = ovra::Sha256HexOfFile(ProbeDir() + network + ".onnx");
    if (sha.size() != 64) {
        return nullptr;
    }
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("ProbeBatchKind", nullptr, {"PROBE_MEAN5", "mean5.omc"},
                                                           {{{5, 3, 8, 8}}}, {{{5, 2, 1, 1}}});
    const std::string path =
        WriteManifest(network + ".omc",
                      "tarvik-omc 1\nbackend onnx\nnetwork " + network + ".onnx\nsha256 " + sha +
                          "\ninput tensor nchw 5 3 8 8\n" + extra + "output output\nreference_input " + network +
                          ".ref_in.bin\nreference_output " + network + ".ref_out.bin\nreference_tolerance 0.0001\n");
    Options cpu;
    cpu.device = 1;
    cpu.dimOrder = 0;
    cpu.modelType = 0;
    return ovra::ModelServiceFactory::CreateModelService(path, "PROBE_MEAN5", cpu);
}

// Five images, each place's channel 0 and 2 set to its own values. A run with k filled places gives
// the known means of those places and zeros after them, the images there notwithstanding; a run
// without the call (0) runs the whole batch again.
void ExpectFilledPlacesRun(ovra::ModelService& service, const std::vector<uint32_t>& runs) {
    std::shared_ptr<ovra::IAITensor> input;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor({5, 3, 8, 8, 0, 0, ""}, input, 0), 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    for (int b = 0; b < 5; ++b) {
        for (int i = 0; i < 64; ++i) {
            data[(b * 3 + 0) * 64 + i] = 10.0f * static_cast<float>(b + 1) + static_cast<float>(i % 2);
            data[(b * 3 + 1) * 64 + i] = 1000.0f;
            data[(b * 3 + 2) * 64 + i] = static_cast<float>(b) + 0.25f;
        }
    }
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    for (uint32_t filled : runs) {
        service.SetFilledBatch(filled);
        std::vector<float*> outputs;
        ASSERT_EQ(service.Process(inputs, outputs), 0) << filled;
        ASSERT_EQ(outputs.size(), 1u);
        const uint32_t ran = filled == 0 ? 5 : filled;
        for (uint32_t b = 0; b < 5; ++b) {
            const float mean0 = b < ran ? 10.0f * static_cast<float>(b + 1) + 0.5f : 0.0f;
            const float mean2 = b < ran ? static_cast<float>(b) + 0.25f : 0.0f;
            EXPECT_NEAR(outputs[0][2 * b], mean0, 1e-4f) << "filled " << filled << " place " << b;
            EXPECT_NEAR(outputs[0][2 * b + 1], mean2, 1e-4f) << "filled " << filled << " place " << b;
        }
    }
}

TEST_F(OnnxBackendTest, OnlyTheFilledPlacesOfABatchRun) {
    auto service = BatchProbe("mean5");
    ASSERT_NE(service, nullptr) << "batched probe network missing in " << ProbeDir();
    ExpectFilledPlacesRun(*service, {2u, 0u, 1u, 4u, 2u});
    std::shared_ptr<ovra::IAITensor> input;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor({5, 3, 8, 8, 0, 0, ""}, input, 0), 0);
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    tarvik_test::LogCapture capture;
    service->SetFilledBatch(6);
    std::vector<float*> outputs;
    EXPECT_EQ(service->Process(inputs, outputs), 1);
    EXPECT_TRUE(capture.Has(3, "PROBE_MEAN5: 6 filled places, the model's batch is 5!"));
}

// A float input runs straight from the caller's tensor, an 8-bit one through the backend's own
// copy. Turns of both kinds on the same places: each gives its own input's means, and no run
// writes into a float tensor it read before.
TEST_F(OnnxBackendTest, FloatAndEightBitInputsByTurnsOnTheSamePlaces) {
    auto service = BatchProbe("mean5");
    ASSERT_NE(service, nullptr) << "batched probe network missing in " << ProbeDir();
    std::shared_ptr<ovra::IAITensor> floats, bytes;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor({5, 3, 8, 8, 0, 0, ""}, floats, 0), 0);
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor({5, 3, 8, 8, 4, 0, ""}, bytes, 0), 0);
    auto* f = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(floats)->GetBuffer());
    auto* b = static_cast<uint8_t*>(std::static_pointer_cast<ovra::AISimpleTensor>(bytes)->GetBuffer());
    for (int i = 0; i < 5 * 3 * 64; ++i) {
        f[i] = 0.5f;
        b[i] = 7;
    }
    const std::vector<float> before(f, f + 5 * 3 * 64);
    for (const bool eightBit : {false, true, false, true}) {
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs{eightBit ? bytes : floats};
        service->SetFilledBatch(2);
        std::vector<float*> outputs;
        ASSERT_EQ(service->Process(inputs, outputs), 0) << eightBit;
        ASSERT_EQ(outputs.size(), 1u);
        for (int k = 0; k < 2; ++k) {
            EXPECT_FLOAT_EQ(outputs[0][k], eightBit ? 7.0f : 0.5f) << eightBit << " value " << k;
        }
        ASSERT_TRUE(std::equal(before.begin(), before.end(), f)) << "the float input was written after a run";
    }
}

// A network of one place in a container of five, marked per place: its reference check runs it once
// per place, and a run of k filled places runs it k times (the places after them stay zero), never
// falling back to the whole batch. Unmarked, the same network runs on the five places at once and
// sums them: its reference check refuses it.
TEST_F(OnnxBackendTest, APerPlaceNetworkRunsOncePerFilledPlace) {
    LogCapture capture;
    auto service = BatchProbe("mean1sum", "per_place\n");
    ASSERT_NE(service, nullptr) << "one-place probe network missing in " << ProbeDir();
    ExpectFilledPlacesRun(*service, {2u, 0u, 1u, 5u, 4u, 2u});
    EXPECT_TRUE(capture.Messages(1).empty()) << capture.Messages(1).front();
    EXPECT_EQ(BatchProbe("mean1sum"), nullptr);
}

// A graph that runs on its whole batch only: a run with filled places falls back to the whole batch,
// says so once (information, not an error), and every place's result is right.
TEST_F(OnnxBackendTest, AGraphThatFixesItsBatchRunsWhole) {
    auto service = BatchProbe("mean5fixed");
    ASSERT_NE(service, nullptr) << "fixed-batch probe network missing in " << ProbeDir();
    std::shared_ptr<ovra::IAITensor> input;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor({5, 3, 8, 8, 0, 0, ""}, input, 0), 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    for (int b = 0; b < 5; ++b) {
        for (int i = 0; i < 3 * 64; ++i) {
            data[b * 3 * 64 + i] = static_cast<float>(b + 1);
        }
    }
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    for (int run = 0; run < 2; ++run) {
        LogCapture capture;
        service->SetFilledBatch(2);
        std::vector<float*> outputs;
        ASSERT_EQ(service->Process(inputs, outputs), 0) << run;
        for (int b = 0; b < 5; ++b) {
            EXPECT_NEAR(outputs[0][2 * b], static_cast<float>(b + 1), 1e-4f) << run << " place " << b;
            EXPECT_NEAR(outputs[0][2 * b + 1], static_cast<float>(b + 1), 1e-4f) << run << " place " << b;
        }
        EXPECT_EQ(capture.Messages(1).size(), run == 0 ? 1u : 0u) << run;
    }
}

TEST_F(OnnxBackendTest, BadContainersAndTensorsAreRefusedWithAReason) {
    ASSERT_EQ(sha_.size(), 64u);
    {
        LogCapture capture;
        const std::string bad = std::string(64, '0');
        EXPECT_EQ(ovra::ModelServiceFactory::CreateModelService(WriteManifest("badsha.omc", MeanManifest(bad)),
                                                                "PROBE_MEAN", Cpu()),
                  nullptr);
        EXPECT_EQ(capture.Messages(3).back(), "Init ModelService failed!");
        bool named = false;
        for (const auto& e : capture.Entries()) {
            named = named || (e.tag == "OnnxBackend" && e.line.find("sha256") != std::string::npos);
        }
        EXPECT_TRUE(named);
    }
    {
        // A recorded output that the runtime does not reproduce refuses the model.
        std::vector<float> wrong{0.0f, 0.0f};
        std::ofstream(ProbeDir() + "wrong.ref_out.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(wrong.data()), 8);
        LogCapture capture;
        EXPECT_EQ(ovra::ModelServiceFactory::CreateModelService(
                      WriteManifest("wrongref.omc", MeanManifest(sha_, "wrong.ref_out.bin")), "PROBE_MEAN", Cpu()),
                  nullptr);
        bool mismatch = false;
        for (const auto& e : capture.Entries()) {
            mismatch = mismatch || e.line.find("reference output mismatch") != std::string::npos;
        }
        EXPECT_TRUE(mismatch);
    }
    {
        LogCapture capture;
        EXPECT_EQ(ovra::ModelServiceFactory::CreateModelService(
                      WriteManifest("traversal.omc", "tarvik-omc 1\nbackend onnx\nnetwork ../../etc/passwd\n"),
                      "PROBE_MEAN", Cpu()),
                  nullptr);
        EXPECT_EQ(ovra::ModelServiceFactory::CreateModelService(ProbeDir() + "no_such.omc", "PROBE_MEAN", Cpu()),
                  nullptr);
    }
    {
        // Outputs that do not fill the registered shapes refuse the container when it loads, naming
        // the output: one value short, one too many, one output too many.
        const std::vector<std::pair<std::vector<ovra::Dims>, std::string>> cases = {
            {{{1, 1, 1, 1}},
             "PROBE_OUT_0 output 0 (output) gives 2 values, its registered shape 1 x 1 x 1 x 1 holds 1!"},
            {{{1, 3, 1, 1}},
             "PROBE_OUT_1 output 0 (output) gives 2 values, its registered shape 1 x 3 x 1 x 1 holds 3!"},
            {{{1, 2, 1, 1}, {1, 2, 1, 1}}, "PROBE_OUT_2 gives 1 outputs, 2 are registered!"},
        };
        for (size_t k = 0; k < cases.size(); ++k) {
            const std::string name = "PROBE_OUT_" + std::to_string(k);
            ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("ProbeOut" + std::to_string(k), nullptr,
                                                                   {name, "probe_out.omc"}, {{{1, 3, 224, 224}}},
                                                                   {cases[k].first});
            LogCapture capture;
            EXPECT_EQ(ovra::ModelServiceFactory::CreateModelService(WriteManifest("mean.omc", MeanManifest(sha_)), name,
                                                                    Cpu()),
                      nullptr);
            EXPECT_TRUE(capture.Has(3, cases[k].second)) << cases[k].second;
        }
    }
    {
        // A registered shape that does not match the network input: every run would fail, so the
        // model is refused at load with both shapes named.
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("ProbeKind2", nullptr, {"PROBE_SMALL", "probe2.omc"},
                                                               {{{1, 3, 8, 8}}}, {{{1, 2, 1, 1}}});
        LogCapture capture;
        EXPECT_EQ(ovra::ModelServiceFactory::CreateModelService(WriteManifest("mean2.omc", MeanManifest(sha_)),
                                                                "PROBE_SMALL", Cpu()),
                  nullptr);
        EXPECT_TRUE(capture.Has(3, "PROBE_SMALL input 0 is 1x3x224x224 in the model file, registered 1x3x8x8!"));
        EXPECT_TRUE(capture.Has(3, "Init ModelService failed!"));
    }
}

TEST_F(OnnxBackendTest, ABlockThatDoesNotFitItsImageIsRefused) {
    ASSERT_EQ(sha_.size(), 64u);
    const std::string path =
        WriteManifest("mean_aipp.omc", "tarvik-omc 1\nbackend onnx\nnetwork mean.onnx\nsha256 " + sha_ +
                                           "\ninput aipp nchw 1 3 224 224\noutput output\n");
    Options npu;
    npu.modelType = 0;
    auto service = ovra::ModelServiceFactory::CreateModelService(path, "PROBE_MEAN", npu);
    ASSERT_NE(service, nullptr);
    // A block for a 640 x 480 X,B,G,R frame, resized to the network input; the image holds far less.
    std::vector<uint8_t> block(64 + 96, 0);
    auto put32 = [&](size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) {
            block[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
        }
    };
    block[0] = 2;  // X,B,G,R
    block[3] = 1;  // channel swap
    block[4] = 1;  // one batch entry
    put32(8, 640);
    put32(12, 480);
    block[64 + 1] = 1;  // resize
    put32(64 + 24, 640);
    put32(64 + 28, 480);
    put32(64 + 32, 224);
    put32(64 + 36, 224);
    std::vector<uint8_t> image(100, 0);
    auto wrap = [](std::vector<uint8_t>& bytes) {
        auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
            ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
        t->SetBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), false);
        return std::static_pointer_cast<ovra::IAITensor>(t);
    };
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{wrap(image), wrap(block)};
    std::vector<float*> outputs;
    LogCapture capture;
    EXPECT_EQ(service->Process(inputs, outputs), 1);
    bool refused = false;
    for (const auto& e : capture.Entries()) {
        refused =
            refused || (e.tag == "OnnxBackend" && e.line.find("dynamic pre-processing refused") != std::string::npos);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(capture.Has(3, "PROBE_MEAN model process failed!"));
    EXPECT_TRUE(outputs.empty());
}

}  // namespace
