#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/model_service/model_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/model_container/model_container.h"
#include "platform/model_container/sha256.h"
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

// Five 8 x 8 images for the batched mean probes: place b has channel 0 at 10 (b + 1) + 0.5 on
// average, channel 1 at 1000 and channel 2 at b + 0.25.
std::shared_ptr<ovra::IAITensor> FiveImages() {
    std::shared_ptr<ovra::IAITensor> input;
    if (ovra::FaceAICommonUtils::CreateTensor({5, 3, 8, 8, 0, 0, ""}, input, 0) != 0) {
        return nullptr;
    }
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    for (int b = 0; b < 5; ++b) {
        for (int i = 0; i < 64; ++i) {
            data[(b * 3 + 0) * 64 + i] = 10.0f * static_cast<float>(b + 1) + static_cast<float>(i % 2);
            data[(b * 3 + 1) * 64 + i] = 1000.0f;
            data[(b * 3 + 2) * 64 + i] = static_cast<float>(b) + 0.25f;
        }
    }
    return input;
}

// Five images, each place's channel 0 and 2 set to its own values. A run with k filled places gives
// the known means of those places and zeros after them, the images there notwithstanding; the next run
// without the call runs the whole batch again.
TEST_F(OnnxBackendTest, OnlyTheFilledPlacesOfABatchRun) {
    const std::string sha = ovra::Sha256HexOfFile(ProbeDir() + "mean5.onnx");
    ASSERT_EQ(sha.size(), 64u) << "batched probe network missing in " << ProbeDir();
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("ProbeBatchKind", nullptr, {"PROBE_MEAN5", "mean5.omc"},
                                                           {{{5, 3, 8, 8}}}, {{{5, 2, 1, 1}}});
    const std::string path =
        WriteManifest("mean5.omc", "tarvik-omc 1\nbackend onnx\nnetwork mean5.onnx\nsha256 " + sha +
                                       "\ninput tensor nchw 5 3 8 8\noutput output\nreference_input mean5.ref_in.bin\n"
                                       "reference_output mean5.ref_out.bin\nreference_tolerance 0.0001\n");
    auto service = ovra::ModelServiceFactory::CreateModelService(path, "PROBE_MEAN5", Cpu());
    ASSERT_NE(service, nullptr);
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{FiveImages()};
    ASSERT_NE(inputs[0], nullptr);
    for (uint32_t filled : {2u, 0u, 1u, 4u, 2u}) {
        service->SetFilledBatch(filled);
        std::vector<float*> outputs;
        ASSERT_EQ(service->Process(inputs, outputs), 0) << filled;
        ASSERT_EQ(outputs.size(), 1u);
        const uint32_t ran = filled == 0 ? 5 : filled;
        for (uint32_t b = 0; b < 5; ++b) {
            const float mean0 = b < ran ? 10.0f * static_cast<float>(b + 1) + 0.5f : 0.0f;
            const float mean2 = b < ran ? static_cast<float>(b) + 0.25f : 0.0f;
            EXPECT_NEAR(outputs[0][2 * b], mean0, 1e-4f) << "filled " << filled << " place " << b;
            EXPECT_NEAR(outputs[0][2 * b + 1], mean2, 1e-4f) << "filled " << filled << " place " << b;
        }
    }
    tarvik_test::LogCapture capture;
    service->SetFilledBatch(6);
    std::vector<float*> outputs;
    EXPECT_EQ(service->Process(inputs, outputs), 1);
    EXPECT_TRUE(capture.Has(3, "PROBE_MEAN5: 6 filled places, the model's batch is 5!"));
}

// A network whose graph fixes its batch cannot run fewer places: the first such run says so once
// (information, not an error) and every run gives the whole batch's outputs, the places past the
// filled ones included.
TEST_F(OnnxBackendTest, AFixedBatchNetworkRunsWhole) {
    const std::string sha = ovra::Sha256HexOfFile(ProbeDir() + "mean5_fixed.onnx");
    ASSERT_EQ(sha.size(), 64u) << "fixed-batch probe network missing in " << ProbeDir();
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
        "ProbeFixedKind", nullptr, {"PROBE_MEAN5_FIXED", "mean5_fixed.omc"}, {{{5, 3, 8, 8}}}, {{{5, 2, 1, 1}}});
    const std::string path = WriteManifest(
        "mean5_fixed.omc", "tarvik-omc 1\nbackend onnx\nnetwork mean5_fixed.onnx\nsha256 " + sha +
                               "\ninput tensor nchw 5 3 8 8\noutput output\nreference_input mean5_fixed.ref_in.bin\n"
                               "reference_output mean5_fixed.ref_out.bin\nreference_tolerance 0.0001\n");
    auto service = ovra::ModelServiceFactory::CreateModelService(path, "PROBE_MEAN5_FIXED", Cpu());
    ASSERT_NE(service, nullptr);
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{FiveImages()};
    ASSERT_NE(inputs[0], nullptr);
    const std::string said = "PROBE_MEAN5_FIXED: the network does not run 2 of its 5 batch places; it runs whole";
    for (int run = 0; run < 2; ++run) {
        LogCapture capture;
        service->SetFilledBatch(2);
        std::vector<float*> outputs;
        ASSERT_EQ(service->Process(inputs, outputs), 0) << "run " << run;
        EXPECT_EQ(capture.Has(1, said), run == 0) << "run " << run;
        EXPECT_TRUE(capture.Messages(3).empty()) << "run " << run;
        for (uint32_t b = 0; b < 5; ++b) {
            EXPECT_NEAR(outputs[0][2 * b], 10.0f * static_cast<float>(b + 1) + 0.5f, 1e-4f) << "place " << b;
            EXPECT_NEAR(outputs[0][2 * b + 1], static_cast<float>(b) + 0.25f, 1e-4f) << "place " << b;
        }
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
        // A registered shape that does not match the network input: the run is refused, not read past.
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("ProbeKind2", nullptr, {"PROBE_SMALL", "probe2.omc"},
                                                               {{{1, 3, 8, 8}}}, {{{1, 2, 1, 1}}});
        auto service = ovra::ModelServiceFactory::CreateModelService(WriteManifest("mean2.omc", MeanManifest(sha_)),
                                                                     "PROBE_SMALL", Cpu());
        ASSERT_NE(service, nullptr);
        ovra::TensorDimension dim{1, 3, 8, 8, 0, 0, ""};
        std::shared_ptr<ovra::IAITensor> input;
        ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor(dim, input, 0), 0);
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
        std::vector<float*> outputs;
        LogCapture capture;
        EXPECT_EQ(service->Process(inputs, outputs), 1);
        EXPECT_TRUE(capture.Has(3, "PROBE_SMALL model process failed!"));
        EXPECT_TRUE(outputs.empty());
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
