// The landmark variants a host creates by name, on face mesh packaged for each
// (make_face_variants.py): 19 points, 145 points with their scores, and the two 145-point
// face/non-face variants, on the faces of messi5.jpg and frame 90 of Megamind.avi, both devices.
// Each variant crops the face its own way, so the same mesh vertex must land where the registered
// 71-point engine puts it; face mesh gives no per-point scores, so they are absent, and both
// face/non-face variants call the faces faces. Without the containers the test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_landmark/face_landmark_variants.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/platform/onnx_backend/real_frames.h"

namespace {

const char* const kDetector = "TK_FACE_DETECTION_BLAZEFACE_LETTERBOX";

struct Variant {
    const char* file;  // container, without ".omc"
    uint32_t points;
    std::vector<ovra::Dims> outputs;
    // Variant point index -> 71-point layout index of the same mesh vertex.
    std::vector<std::pair<int, int>> shared;
};

// Vertices both layouts hold as single points (the 71-point eye corners are fitted points): 19:
// nose tip 1, jaw 234 and 454, lips 13 and 14, brows 70 and 300, nose wing 98; 145: chin 152, jaw
// 234 and 454, inner lip corner 78, lips 13 and 14.
const std::vector<std::pair<int, int>> k19{{9, 29}, {17, 0}, {18, 70}, {14, 46}, {15, 50}, {4, 52}, {7, 61}, {11, 30}};
const std::vector<std::pair<int, int>> k145{{18, 10}, {28, 0}, {8, 70}, {56, 44}, {71, 46}, {61, 50}};
const Variant kVariants[] = {
    {"face_landmark19", 19, {{1, 38, 1, 1}}, k19},
    {"face_landmark145", 145, {{1, 290, 1, 1}, {1, 145, 1, 1}}, k145},
    {"face_landmark145_cls", 145, {{1, 290, 1, 1}, {1, 145, 1, 1}, {1, 1, 1, 1}}, k145},
    {"face_landmark145_uni", 145, {{1, 145, 1, 1}, {1, 1, 1, 1}, {1, 290, 1, 1}}, k145},
};

std::shared_ptr<ovra::TKFaceLandmark> Create(const std::string& file) {
    if (file == "face_landmark19") {
        return std::make_shared<ovra::TKFaceLandmark19>();
    }
    if (file == "face_landmark145") {
        return std::make_shared<ovra::TKFaceLandmark145>();
    }
    if (file == "face_landmark145_cls") {
        return std::make_shared<ovra::TKFaceLandmark145Classification>(0.5f);
    }
    return std::make_shared<ovra::TKFaceLandmark145ClassificationUNI>(0.5f);
}

class RealVariants : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        ovra::RegisterOnnxBackend();
        auto& mgr = ovra::FaceEngineMgr::GetInstance();
        mgr.RegEngineCreateFunc(
            "HostFaceDetectionLetterbox", nullptr, {kDetector, "blazeface_letterbox.omc"}, {{{1, 3, 256, 256}}},
            {{{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}}});
        for (const Variant& v : kVariants) {
            mgr.RegEngineCreateFunc(std::string("VariantsTest_") + v.file, nullptr,
                                    {std::string("TK_") + v.file, std::string(v.file) + ".omc"}, {{{1, 3, 128, 128}}},
                                    {v.outputs});
        }
    }
    void SetUp() override {
        for (const char* f :
             {"blazeface_letterbox.omc", "face_landmark_base.omc", "face_landmark19.omc", "face_landmark145_uni.omc"}) {
            if (!std::ifstream(tarvik_test::ModelsDir() + f).good()) {
                GTEST_SKIP() << f << " is not in " << tarvik_test::ModelsDir()
                             << ": the real networks were not fetched (make models)";
            }
        }
    }
};

TEST_P(RealVariants, EveryVariantPutsTheMeshWhereTheRegisteredEngineDoes) {
    const int device = GetParam();
    const std::string dir = tarvik_test::ModelsDir();
    const std::string suffix = device == 1 ? ".omc" : "_aipp.omc";
    const ovra::Options options = tarvik_test::DeviceOptions(device);
    ovra::TKFaceSCRFDDetectionUNI detector;
    ASSERT_EQ(detector.Init(dir + "blazeface_letterbox.omc", kDetector, tarvik_test::DeviceOptions(1)), 0);
    auto base = ovra::CreateTKFaceLandmark71Pose();
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(base->Init(dir + "face_landmark_base" + suffix, "TK_FACE_LANDMARK_BASE", options), 0);
    for (const Variant& v : kVariants) {
        auto engine = Create(v.file);
        ASSERT_EQ(engine->Init(dir + v.file + suffix, std::string("TK_") + v.file, options), 0) << v.file;
        for (int frameIndex : {-1, 90}) {
            const cv::Mat full = tarvik_test::LoadDataFrame(frameIndex < 0 ? "messi5.jpg" : "Megamind.avi", frameIndex);
            ASSERT_FALSE(full.empty());
            const tarvik_test::HostFrame bgr(full, 1);
            const tarvik_test::HostFrame frame(full, device);
            ovra::DetectionResults detections;
            ASSERT_EQ(detector.Process(bgr.image, detections, ovra::DetectionConfig{true, false}), 0);
            ASSERT_FALSE(detections.faceBboxes.empty());
            const ovra::TKFaceBBox box = detections.faceBboxes[0];
            ovra::FaceDetailResults ours, registered;
            ASSERT_EQ(engine->Process(frame.image, {box}, ours), 0) << v.file;
            ASSERT_EQ(base->Process(frame.image, {box}, registered), 0);
            ASSERT_EQ(ours.facePoints.size(), 1u);
            ASSERT_EQ(registered.facePoints.size(), 1u);
            const ovra::TKFacePoints& p = ours.facePoints[0];
            const ovra::TKFacePoints& q = registered.facePoints[0];
            ASSERT_EQ(p.pointNum, v.points);
            const float width = box.right - box.left;
            const std::string who = std::string(v.file) + " frame " + std::to_string(frameIndex);
            float worst = 0.0f;
            for (const auto& pair : v.shared) {
                const float d = std::hypot(p.x[pair.first] - q.x[pair.second], p.y[pair.first] - q.y[pair.second]);
                worst = std::max(worst, d / width);
                EXPECT_LT(d, 0.06f * width) << who << ": point " << pair.first << " is " << d << " pixels from "
                                            << pair.second << " of the 71-point engine";
            }
            std::printf("%s: largest distance %.3f of the box width\n", who.c_str(), worst);
            if (v.points == 145) {
                EXPECT_TRUE(ovra::AIIsAbsentValue(p.score[0]) && ovra::AIIsAbsentValue(p.score[144])) << who;
            }
            EXPECT_EQ(p.isFace, 1) << who;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, RealVariants, ::testing::Values(1, 0));

}  // namespace
