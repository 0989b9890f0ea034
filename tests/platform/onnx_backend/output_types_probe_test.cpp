// Every engine that reads network outputs, run through the real runtime with each output element
// type (0 float32, 1 float16, 4 uint8): the probe networks' outputs lie on [0, 1], so each type can
// carry them, and the results must equal the float model's within the type's precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/onnx_backend/onnx_backend.h"

namespace {

using ovra::AIImageInfo;
using ovra::DetectionResults;
using ovra::TKFaceBBox;

std::string ProbeDir() {
    const char* dir = std::getenv("TARVIK_PROBE_DIR");
    return dir != nullptr ? std::string(dir) + "/" : std::string("./");
}

std::vector<ovra::Dims> ScrfdOutputs(bool uni) {
    std::vector<ovra::Dims> dims;
    for (uint32_t f : {8u, 4u, 2u}) {
        if (!uni) {
            dims.emplace_back(1, 2, (f + 3) / 4, (f + 3) / 4);
        }
        dims.emplace_back(1, 2, f, f);
        dims.emplace_back(1, 8, f, f);
    }
    return dims;
}

// The largest error of a value on [0, 1] read back from each type: exact, half a float16 step
// below 1 (2^-12), half a quantisation step (0.5 / 255).
float ValueTolerance(uint32_t type) {
    if (type == 0) {
        return 0.0f;
    }
    return type == 1 ? 1.0f / 4096.0f : 0.5f / 255.0f + 1e-6f;
}

class OutputTypesProbe : public ::testing::TestWithParam<uint32_t> {
protected:
    static void SetUpTestSuite() {
        ovra::RegisterOnnxBackend();
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "OutputTypesProbeKind", nullptr,
            {"TK_TEST_TYPES_TABLE", "table.omc", "TK_TEST_TYPES_SCRFD", "scrfd.omc", "TK_TEST_TYPES_SCRFD_UNI",
             "scrfd_uni.omc"},
            {{{1, 3, 96, 160}}, {{1, 3, 64, 64}}, {{1, 3, 64, 64}}},
            {{{1, 20, 7, 1}}, ScrfdOutputs(false), ScrfdOutputs(true)});
    }

    static ovra::Options OptionsOf(uint32_t type) {
        ovra::Options o;
        o.device = 1;
        o.dimOrder = 0;
        o.modelType = type;
        o.imgFormat = ovra::TK_IMAGE_BGR888;
        return o;
    }

    // A packed BGR frame with a gentle ramp, so that the network's input mean is not a round value.
    AIImageInfo Frame(int w, int h) {
        pixels_.assign(static_cast<size_t>(w) * h * 3, 0);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &pixels_[(static_cast<size_t>(y) * w + x) * 3];
                p[0] = static_cast<uint8_t>(150 + (x + y) % 61);
                p[1] = 120;
                p[2] = 90;
            }
        }
        auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
            ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
        tensor->SetBuffer(pixels_.data(), static_cast<int32_t>(pixels_.size()), false);
        AIImageInfo image;
        image.width = static_cast<float>(w);
        image.height = static_cast<float>(h);
        image.stride = static_cast<float>(w);
        image.format = ovra::TK_IMAGE_BGR888;
        image.imageTensor = tensor;
        return image;
    }

    template <typename Detector>
    std::vector<TKFaceBBox> Detect(const std::string& container, const std::string& model, uint32_t type, int w,
                                   int h) {
        Detector detector;
        EXPECT_EQ(detector.Init(ProbeDir() + container, model, OptionsOf(type)), 0);
        DetectionResults results;
        EXPECT_EQ(detector.Process(Frame(w, h), results, ovra::DetectionConfig{}), 0);
        return results.faceBboxes;
    }

    // Boxes equal to the float model's: the same count and order, coordinates within the value
    // tolerance times the pixels one output unit spans, confidences within the value tolerance
    // carried through the engine's confidence mapping (slope at most 1.66 / 4).
    static void ExpectSameBoxes(const std::vector<TKFaceBBox>& got, const std::vector<TKFaceBBox>& want,
                                float pixelsPerUnit, uint32_t type) {
        const float tol = ValueTolerance(type);
        ASSERT_EQ(got.size(), want.size()) << "type " << type;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].left, want[i].left, tol * pixelsPerUnit + 1e-3f) << i << " type " << type;
            EXPECT_NEAR(got[i].top, want[i].top, tol * pixelsPerUnit + 1e-3f) << i << " type " << type;
            EXPECT_NEAR(got[i].right, want[i].right, tol * pixelsPerUnit + 1e-3f) << i << " type " << type;
            EXPECT_NEAR(got[i].bottom, want[i].bottom, tol * pixelsPerUnit + 1e-3f) << i << " type " << type;
            EXPECT_NEAR(got[i].faceConf, want[i].faceConf, tol + 1e-6f) << i << " type " << type;
            EXPECT_EQ(got[i].faceID, want[i].faceID);
        }
    }

    std::vector<uint8_t> pixels_;
};

TEST_P(OutputTypesProbe, Classification) {
    const uint32_t type = GetParam();
    float scores[2] = {-1.0f, -1.0f};
    const uint32_t types[2] = {0u, type};
    for (int i = 0; i < 2; ++i) {
        ovra::TKFaceClassification224 engine;
        ASSERT_EQ(engine.Init(ProbeDir() + "classification.omc", "TK_FACE_CLASSIFICATION", OptionsOf(types[i])), 0);
        ASSERT_EQ(engine.Process(Frame(320, 240), scores[i]), 0);
    }
    // The score is 0.4 plus a small share of the mean of the first channel.
    EXPECT_GT(scores[0], 0.4f);
    EXPECT_LT(scores[0], 0.6f);
    EXPECT_NEAR(scores[1], scores[0], ValueTolerance(type) + 1e-6f);
}

TEST_P(OutputTypesProbe, DetectionTables416And640) {
    const uint32_t type = GetParam();
    // A 640 x 384 frame: one output unit of a box fraction spans 640 pixels.
    const auto f416 = Detect<ovra::TKFaceDetection416>("table.omc", "TK_TEST_TYPES_TABLE", 0, 640, 384);
    const auto f640 = Detect<ovra::TKFaceDetection640>("table.omc", "TK_TEST_TYPES_TABLE", 0, 640, 384);
    ASSERT_EQ(f416.size(), 2u);
    EXPECT_FLOAT_EQ(f416[0].faceConf, 0.95f);
    EXPECT_GT(f416[0].left, 64.0f);  // 0.10 plus the input's share, times 640
    ASSERT_EQ(f640.size(), 2u);
    ExpectSameBoxes(Detect<ovra::TKFaceDetection416>("table.omc", "TK_TEST_TYPES_TABLE", type, 640, 384), f416, 640.0f,
                    type);
    ExpectSameBoxes(Detect<ovra::TKFaceDetection640>("table.omc", "TK_TEST_TYPES_TABLE", type, 640, 384), f640, 640.0f,
                    type);
}

TEST_P(OutputTypesProbe, ScrfdBothLayouts) {
    const uint32_t type = GetParam();
    struct Layout {
        const char* container;
        const char* model;
        bool uni;
    };
    for (const Layout& l : {Layout{"scrfd.omc", "TK_TEST_TYPES_SCRFD", false},
                            Layout{"scrfd_uni.omc", "TK_TEST_TYPES_SCRFD_UNI", true}}) {
        std::vector<TKFaceBBox> want;
        std::vector<TKFaceBBox> got;
        if (l.uni) {
            want = Detect<ovra::TKFaceSCRFDDetectionUNI>(l.container, l.model, 0, 128, 128);
            got = Detect<ovra::TKFaceSCRFDDetectionUNI>(l.container, l.model, type, 128, 128);
        } else {
            want = Detect<ovra::TKFaceSCRFDDetection>(l.container, l.model, 0, 128, 128);
            got = Detect<ovra::TKFaceSCRFDDetection>(l.container, l.model, type, 128, 128);
        }
        // Every score of the probe lies above the decoder's threshold, so every anchor gives a box;
        // the two faces are the ones with an extent: 0.5 of a 16-pixel stride and 0.75 of an 8-pixel
        // stride on each side of their anchor points (plus the input's small share), in a frame
        // twice the input, largest first.
        std::vector<TKFaceBBox> faces;
        for (const TKFaceBBox& b : want) {
            if (b.right - b.left > 1.0f) {
                faces.push_back(b);
            }
        }
        ASSERT_EQ(faces.size(), 2u) << l.model;
        EXPECT_NEAR(faces[0].right - faces[0].left, 2.0f * 0.5f * 16.0f * 2.0f, 0.5f) << l.model;
        EXPECT_NEAR(faces[1].right - faces[1].left, 2.0f * 0.75f * 8.0f * 2.0f, 0.5f) << l.model;
        // A distance unit spans one stride (at most 16) of the input, twice that in the frame.
        ExpectSameBoxes(got, want, 32.0f, type);
    }
}

INSTANTIATE_TEST_SUITE_P(ElementTypes, OutputTypesProbe, ::testing::Values(0u, 1u, 4u));

}  // namespace
