// The landmark variants a host creates by name, on face mesh packaged for each
// (make_face_variants.py): 19 points, 145 points with their scores, and the two 145-point
// face/non-face variants, on the faces of messi5.jpg and frame 90 of Megamind.avi, both devices;
// and the face detail engine TKFaceDetail2 on the landmark, attribute and segmentation networks
// joined into its nine-output model (make_face_detail.py).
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

#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_landmark/face_detail.h"
#include "engine/tarvik/face_landmark/face_landmark_variants.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/real_frames.h"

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

// The largest distance between point j of a and point j of b over the single mesh vertices of the
// 71-point layout that both hold.
float WorstOf71(const ovra::TKFacePoints& a, const ovra::TKFacePoints& b) {
    float worst = 0.0f;
    for (int j : {0, 10, 29, 44, 46, 50, 70}) {
        worst = std::max(worst, std::hypot(a.x[j] - b.x[j], a.y[j] - b.y[j]));
    }
    return worst;
}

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
        mgr.RegEngineCreateFunc("VariantsTest_detail", nullptr, {"TK_FACE_DETAIL_TEST", "face_detail.omc"},
                                {{{1, 3, 128, 128}}},
                                {{{1, 3, 1, 1},
                                  {1, 3, 1, 1},
                                  {1, 4, 1, 1},
                                  {1, 1, 1, 1},
                                  {1, 2, 1, 1},
                                  {1, 4, 1, 1},
                                  {1, 4, 1, 1},
                                  {1, 5, 1, 1},
                                  {1, 142, 1, 1}}});
        mgr.RegEngineCreateFunc("VariantsTest_detail2", nullptr, {"TK_FACE_DETAIL2_TEST", "face_detail2.omc"},
                                {{{5, 3, 128, 128}}},
                                {{{5, 142, 1, 1},
                                  {5, 3, 1, 1},
                                  {5, 4, 1, 1},
                                  {5, 5, 1, 1},
                                  {5, 2, 1, 1},
                                  {5, 3, 1, 1},
                                  {5, 4, 1, 1},
                                  {5, 2, 1, 1},
                                  {5, 2, 16, 16}}});
        for (const Variant& v : kVariants) {
            mgr.RegEngineCreateFunc(std::string("VariantsTest_") + v.file, nullptr,
                                    {std::string("TK_") + v.file, std::string(v.file) + ".omc"}, {{{1, 3, 128, 128}}},
                                    {v.outputs});
        }
    }
    void SetUp() override {
        for (const char* f :
             {"blazeface_letterbox.omc", "face_landmark_base.omc", "face_landmark19.omc", "face_landmark145_uni.omc",
              "face_detail2.omc", "face_detail.omc", "face_attribute.omc"}) {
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

// The detail engine's landmarks, pose and attributes come from the networks of the registered
// engines on the same square crop: they must agree with those engines; occlusion is absent and the
// mask marks the face.
TEST_P(RealVariants, TheDetailEngineAgreesWithTheRegisteredEngines) {
    const int device = GetParam();
    const std::string dir = tarvik_test::ModelsDir();
    const std::string suffix = device == 1 ? ".omc" : "_aipp.omc";
    const ovra::Options options = tarvik_test::DeviceOptions(device);
    ovra::TKFaceSCRFDDetectionUNI detector;
    ASSERT_EQ(detector.Init(dir + "blazeface_letterbox.omc", kDetector, tarvik_test::DeviceOptions(1)), 0);
    ovra::TKFaceDetail2 detail({6, 24, 43, 58, 83}, 16);
    ASSERT_EQ(detail.Init(dir + "face_detail2" + suffix, "TK_FACE_DETAIL2_TEST", options), 0);
    // The one-face engine: R, G, B as p / 255.
    const uint16_t means[4] = {0, 0, 0, 0}, factors[4] = {0x1C04, 0x1C04, 0x1C04, 0x1C04};
    ovra::TKFaceDetail single(means, factors);
    ASSERT_EQ(single.Init(dir + "face_detail" + suffix, "TK_FACE_DETAIL_TEST", options), 0);
    auto attribute = ovra::CreateTKFaceAttribute16();
    ASSERT_EQ(attribute->Init(dir + "face_attribute" + suffix, "TK_FACE_ATTRIBUTE", options), 0);
    auto base = ovra::CreateTKFaceLandmark71Pose();
    ASSERT_EQ(base->Init(dir + "face_landmark_base" + suffix, "TK_FACE_LANDMARK_BASE", options), 0);
    for (int frameIndex : {-1, 90}) {
        const cv::Mat full = tarvik_test::LoadDataFrame(frameIndex < 0 ? "messi5.jpg" : "Megamind.avi", frameIndex);
        ASSERT_FALSE(full.empty());
        const tarvik_test::HostFrame bgr(full, 1);
        const tarvik_test::HostFrame frame(full, device);
        ovra::DetectionResults detections;
        ASSERT_EQ(detector.Process(bgr.image, detections, ovra::DetectionConfig{true, false}), 0);
        ASSERT_FALSE(detections.faceBboxes.empty());
        const ovra::TKFaceBBox box = detections.faceBboxes[0];
        const std::string who = "frame " + std::to_string(frameIndex);
        ovra::FaceDetailResults ours, registered;
        ASSERT_EQ(detail.Process(frame.image, {box}, ours), 0) << who;
        ASSERT_EQ(base->Process(frame.image, {box}, registered), 0);
        std::vector<ovra::TKFaceAttr> attrs;
        ASSERT_EQ(attribute->Process(frame.image, {box}, {ovra::TKDegree{}}, attrs), 0);
        ASSERT_EQ(ours.facePoints.size(), 1u);
        ASSERT_EQ(ours.faceAngles.size(), 1u);
        ASSERT_EQ(ours.faceOcclusions.size(), 1u);
        ASSERT_EQ(ours.faceAttrs.size(), 1u);
        ASSERT_EQ(ours.faceMasks.size(), 1u);
        const float width = box.right - box.left;
        const float worst = WorstOf71(ours.facePoints[0], registered.facePoints[0]);
        EXPECT_LT(worst, 0.05f * width) << who;
        EXPECT_NEAR(ours.faceAngles[0].yaw, registered.faceAngles[0].yaw, 5.0f) << who;
        EXPECT_NEAR(ours.faceAngles[0].pitch, registered.faceAngles[0].pitch, 5.0f) << who;
        // The attribute engine crops the same square: the same scores.
        const ovra::TKFaceAttr& a = ours.faceAttrs[0];
        const ovra::TKFaceAttr& e = attrs[0];
        EXPECT_EQ(a.age, e.age) << who;
        const float pairs[][2] = {{a.gender[0], e.gender[0]},
                                  {a.race[0], e.race[0]},
                                  {a.expression[2], e.expression[2]},
                                  {a.eye[0], e.eye[0]},
                                  {a.eye[1], e.eye[1]}};
        for (const auto& pr : pairs) {
            EXPECT_NEAR(pr[0], pr[1], 0.02f) << who;
        }
        for (float v : ours.faceOcclusions[0].occlusion) {
            EXPECT_TRUE(ovra::AIIsAbsentValue(v)) << who;
        }
        const ovra::TKFaceMask& m = ours.faceMasks[0];
        ASSERT_EQ(m.maskSize, 16);
        int set = 0;
        for (int c = 0; c < 256; ++c) {
            set += m.mask[c];
        }
        EXPECT_EQ(m.mask[8 * 16 + 8], 1) << who << ": the centre cell is face";
        EXPECT_LT(set, 256) << who << ": the crop's corners are background";
        std::printf("detail %s: points within %.3f of the box width, mask %d cells\n", who.c_str(), worst / width, set);

        ovra::FaceDetailResults one;
        ASSERT_EQ(single.Process(frame.image, {box}, one), 0) << who;
        ASSERT_EQ(one.facePoints.size(), 1u);
        ASSERT_EQ(one.faceAngles.size(), 1u);
        ASSERT_EQ(one.faceAttrs.size(), 1u);
        const float worstOne = WorstOf71(one.facePoints[0], registered.facePoints[0]);
        EXPECT_LT(worstOne, 0.05f * width) << who;
        EXPECT_NEAR(one.faceAngles[0].yaw, registered.faceAngles[0].yaw, 5.0f) << who;
        EXPECT_NEAR(one.faceAngles[0].pitch, registered.faceAngles[0].pitch, 5.0f) << who;
        const ovra::TKFaceAttr& o = one.faceAttrs[0];
        // Its age table (6, 24, 42, 58, 75) beside the attribute engine's (6, 24, 43, 58, 83): the same class.
        const float ages[] = {6, 24, 43, 58, 83}, table[] = {6, 24, 42, 58, 75};
        for (int k = 0; k < 5; ++k) {
            if (e.age == ages[k]) {
                EXPECT_EQ(o.age, table[k]) << who;
            }
        }
        // The same networks on nearly the same pixels (R, G, B through the pre-processing here): GEAR's
        // race swings on a few levels of a pixel, so only its folding is held, the rest loosely.
        EXPECT_NEAR(o.gender[0], e.gender[0], 0.1f) << who;
        EXPECT_NEAR(o.expression[2], e.expression[2], 0.1f) << who;
        EXPECT_NEAR(o.race[0] + o.race[1] + o.race[2], 1.0f, 1e-3f) << who;
        std::printf("detail (one face) %s: points within %.3f of the box width\n", who.c_str(), worstOne / width);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, RealVariants, ::testing::Values(1, 0));

}  // namespace
