// Face classification through the real runtime with a probe network whose score is a known
// function of the image: output 1 is the mean of network input channel 2 (the red channel after the
// engine's mean subtraction), so a frame whose red values are known gives a known confidence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/tarvik/face_classification/face_classification.h"
#include "platform/model_container/sha256_internal.h"
#include "platform/onnx_backend/onnx_backend.h"

namespace {

std::string ProbeDir() {
    const char* dir = std::getenv("TARVIK_PROBE_DIR");
    return dir != nullptr ? std::string(dir) + "/" : std::string("./");
}

std::string WriteContainer(const std::string& name, const std::string& binding) {
    const std::string sha = ovra::Sha256HexOfFile(ProbeDir() + "mean.onnx");
    const std::string path = ProbeDir() + name;
    std::ofstream(path) << "tarvik-omc 1\nbackend onnx\nnetwork mean.onnx\nsha256 " << sha << "\ninput " << binding
                        << " nhwc 1 3 224 224\nnetwork_layout nchw\noutput output\n"
                        << "reference_input mean.ref_in.bin\nreference_output mean.ref_out.bin\n"
                        << "reference_tolerance 0.0001\n";
    return path;
}

class ClassificationProbe : public ::testing::TestWithParam<int> {};

TEST_P(ClassificationProbe, ScoreIsTheMeanRedOfTheFrame) {
    ovra::RegisterOnnxBackend();
    const int device = GetParam();
    ovra::Options options;
    options.device = static_cast<uint32_t>(device);
    options.dimOrder = device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = ovra::TK_IMAGE_BGR888;
    const std::string path =
        WriteContainer(device == 1 ? "class_cpu.omc" : "class_npu.omc", device == 1 ? "tensor" : "aipp");
    ovra::TKFaceClassification224 engine;
    ASSERT_EQ(engine.Init(path, "TK_FACE_CLASSIFICATION", options), 0);

    // 640 x 480 BGR: red 200 on the left half, 100 on the right; blue and green must not matter.
    const int w = 640, h = 480;
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &frame[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>(x % 251);
            p[1] = static_cast<uint8_t>(y % 241);
            p[2] = x < w / 2 ? 200 : 100;
        }
    }
    ovra::AIImageInfo image;
    image.width = w;
    image.height = h;
    image.stride = w;
    image.format = ovra::TK_IMAGE_BGR888;
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    tensor->SetBuffer(frame.data(), static_cast<int32_t>(frame.size()), false);
    image.imageTensor = tensor;
    float conf = -1.0f;
    ASSERT_EQ(engine.Process(image, conf), 0);
    // Mean red 150 minus the engine's mean 123, times 1.0, within the network's single-precision sum
    // of 50176 terms (1e-3 relative). 640 to 224 shrinks, so both devices take the nearest pixel at
    // the same corner positions: 112 columns from each half.
    EXPECT_NEAR(conf, 27.0f, 0.03f);
}

INSTANTIATE_TEST_SUITE_P(Devices, ClassificationProbe, ::testing::Values(1, 0));

}  // namespace
