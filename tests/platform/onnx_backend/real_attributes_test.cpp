// The registered attribute and segmentation engines, unchanged, on real faces through face-api and
// selfie segmentation: faces from the letterboxed detector on messi5.jpg and frames 90 and 210 of
// Megamind.avi, on both devices. The containers come from `make models`; without them the test is
// skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_segmentation/face_segmentation.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/real_frames.h"

namespace {

const char* const kDetector = "TK_FACE_DETECTION_BLAZEFACE_LETTERBOX";

struct Expected {
    const char* file;
    int frame;
    size_t face;     // in detection order
    float age;       // the engine's class age; 0: not checked
    bool male;       // gender 1 (the network's male probability) above gender 0
    int expression;  // largest: 0 neutral, 1 happy, 2 surprised, 3 negative
    int maskCells;   // at least this many of the 256 mask cells set (the face's own box)
};

const Expected kFaces[] = {
    {"messi5.jpg", -1, 0, 24.0f, true, 3, 200},
    {"Megamind.avi", 90, 0, 24.0f, false, 2, 200},
    // The man behind her is out of focus in the dark: selfie segmentation sees no person there.
    {"Megamind.avi", 90, 1, 43.0f, true, 0, 0},
    // Megamind's regressed age, about 13, lies between the classes 6 and 24, where a few levels of
    // colour conversion can tip it (the devices agree on 24 here): not checked.
    {"Megamind.avi", 210, 0, 0.0f, true, 2, 150},
};

class RealAttributes : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        ovra::RegisterOnnxBackend();
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "HostFaceDetectionLetterbox", nullptr, {kDetector, "blazeface_letterbox.omc"}, {{{1, 3, 256, 256}}},
            {{{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}}});
    }
    void SetUp() override {
        for (const char* f : {"blazeface_letterbox.omc", "face_attribute.omc", "face_segmentation.omc"}) {
            if (!std::ifstream(tarvik_test::ModelsDir() + f).good()) {
                GTEST_SKIP() << f << " is not in " << tarvik_test::ModelsDir()
                             << ": the real networks were not fetched (make models)";
            }
        }
    }
};

int Largest(const float* v, int n) {
    int m = 0;
    for (int k = 1; k < n; ++k) {
        m = v[k] > v[m] ? k : m;
    }
    return m;
}

TEST_P(RealAttributes, AgeGenderExpressionAndMaskOfRealFaces) {
    const int device = GetParam();
    const std::string dir = tarvik_test::ModelsDir();
    const std::string suffix = device == 1 ? ".omc" : "_aipp.omc";
    const ovra::Options options = tarvik_test::DeviceOptions(device);
    ovra::TKFaceSCRFDDetectionUNI detector;
    auto attribute = ovra::CreateTKFaceAttribute16();
    auto segmentation = ovra::CreateTKFaceSegmentation16();
    ASSERT_TRUE(attribute != nullptr && segmentation != nullptr);
    ASSERT_EQ(detector.Init(dir + "blazeface_letterbox.omc", kDetector, tarvik_test::DeviceOptions(1)), 0);
    ASSERT_EQ(attribute->Init(dir + "face_attribute" + suffix, "TK_FACE_ATTRIBUTE", options), 0);
    ASSERT_EQ(segmentation->Init(dir + "face_segmentation" + suffix, "TK_FACE_SEGMENTATION", options), 0);
    for (const Expected& e : kFaces) {
        const cv::Mat full = tarvik_test::LoadDataFrame(e.file, e.frame);
        ASSERT_FALSE(full.empty()) << e.file;
        const tarvik_test::HostFrame bgr(full, 1);
        const tarvik_test::HostFrame frame(full, device);
        ovra::DetectionResults detections;
        ASSERT_EQ(detector.Process(bgr.image, detections, ovra::DetectionConfig{true, false}), 0);
        ASSERT_GT(detections.faceBboxes.size(), e.face) << e.file << " " << e.frame;
        std::vector<ovra::TKFaceAttr> attrs;
        const std::vector<ovra::TKDegree> degrees(detections.faceBboxes.size(), ovra::TKDegree{});
        ASSERT_EQ(attribute->Process(frame.image, detections.faceBboxes, degrees, attrs), 0);
        ASSERT_EQ(attrs.size(), detections.faceBboxes.size());
        const ovra::TKFaceAttr& a = attrs[e.face];
        const std::string who = std::string(e.file) + " face " + std::to_string(e.face);
        if (e.age > 0.0f) {
            EXPECT_EQ(a.age, e.age) << who;
        }
        EXPECT_EQ(a.gender[1] > a.gender[0], e.male) << who;
        EXPECT_EQ(Largest(a.expression, 4), e.expression) << who;
        // Race: GEAR's five probabilities folded into three, so they still sum to 1; eyes: open
        // scores in [0, 1].
        EXPECT_NEAR(a.race[0] + a.race[1] + a.race[2], 1.0f, 1e-3f) << who;
        for (float v : {a.race[0], a.race[1], a.race[2], a.eye[0], a.eye[1]}) {
            EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << who << ": " << v;
        }
        if (e.frame < 0) {
            EXPECT_EQ(Largest(a.race, 3), 1) << who << ": the record's race 1 is GEAR's white and other";
        }
        std::printf("%s: race %.2f %.2f %.2f eyes %.2f %.2f\n", who.c_str(), a.race[0], a.race[1], a.race[2], a.eye[0],
                    a.eye[1]);

        // The mask of the face's own box: the face covers most of it.
        std::vector<ovra::TKFaceMask> masks;
        ASSERT_EQ(segmentation->Process(frame.image, {detections.faceBboxes[e.face]}, masks), 0);
        ASSERT_EQ(masks.size(), 1u);
        ASSERT_EQ(masks[0].maskSize, 16);
        int set = 0;
        for (int j = 0; j < 256; ++j) {
            set += masks[0].mask[j];
        }
        EXPECT_GE(set, e.maskCells) << who << ": cells of the face set, of 256";
        if (e.maskCells > 0) {
            EXPECT_EQ(masks[0].mask[8 * 16 + 8], 1) << who << ": the centre cell";
        }
    }
}

// Frame 30 of Megamind.avi: she winks, her eye on the image's left shut, the other open.
TEST_P(RealAttributes, TheClosedEyeOfAWinkScoresBelowTheOpenOne) {
    const int device = GetParam();
    const std::string dir = tarvik_test::ModelsDir();
    ovra::TKFaceSCRFDDetectionUNI detector;
    auto attribute = ovra::CreateTKFaceAttribute16();
    ASSERT_NE(attribute, nullptr);
    ASSERT_EQ(detector.Init(dir + "blazeface_letterbox.omc", kDetector, tarvik_test::DeviceOptions(1)), 0);
    ASSERT_EQ(attribute->Init(dir + (device == 1 ? "face_attribute.omc" : "face_attribute_aipp.omc"),
                              "TK_FACE_ATTRIBUTE", tarvik_test::DeviceOptions(device)),
              0);
    struct Frame {
        int index;
        bool wink;
    };
    for (const Frame f : {Frame{30, true}, Frame{90, false}}) {
        const cv::Mat full = tarvik_test::LoadDataFrame("Megamind.avi", f.index);
        ASSERT_FALSE(full.empty());
        const tarvik_test::HostFrame bgr(full, 1);
        const tarvik_test::HostFrame frame(full, device);
        ovra::DetectionResults detections;
        ASSERT_EQ(detector.Process(bgr.image, detections, ovra::DetectionConfig{true, false}), 0);
        ASSERT_FALSE(detections.faceBboxes.empty());
        std::vector<ovra::TKFaceAttr> attrs;
        ASSERT_EQ(attribute->Process(frame.image, {detections.faceBboxes[0]}, {ovra::TKDegree{}}, attrs), 0);
        ASSERT_EQ(attrs.size(), 1u);
        std::printf("frame %d: eyes %.3f %.3f\n", f.index, attrs[0].eye[0], attrs[0].eye[1]);
        if (f.wink) {
            EXPECT_LT(attrs[0].eye[0], attrs[0].eye[1]) << "frame " << f.index;
        } else {
            EXPECT_GT(std::min(attrs[0].eye[0], attrs[0].eye[1]), 0.5f) << "frame " << f.index << ": both eyes open";
        }
    }
}

// Two faces run on two of the network's five batch places give the records the same two faces get
// in a full batch (the other places holding further copies of them): the places left out change
// nothing of the filled ones, beyond the runtime's choice of kernels by batch size.
TEST_P(RealAttributes, AFewFacesGiveTheRecordsOfAFullBatch) {
    const int device = GetParam();
    const std::string dir = tarvik_test::ModelsDir();
    ovra::TKFaceSCRFDDetectionUNI detector;
    auto attribute = ovra::CreateTKFaceAttribute16();
    ASSERT_NE(attribute, nullptr);
    ASSERT_EQ(detector.Init(dir + "blazeface_letterbox.omc", kDetector, tarvik_test::DeviceOptions(1)), 0);
    ASSERT_EQ(attribute->Init(dir + (device == 1 ? "face_attribute.omc" : "face_attribute_aipp.omc"),
                              "TK_FACE_ATTRIBUTE", tarvik_test::DeviceOptions(device)),
              0);
    const cv::Mat full = tarvik_test::LoadDataFrame("Megamind.avi", 90);
    ASSERT_FALSE(full.empty());
    const tarvik_test::HostFrame bgr(full, 1);
    const tarvik_test::HostFrame frame(full, device);
    ovra::DetectionResults detections;
    ASSERT_EQ(detector.Process(bgr.image, detections, ovra::DetectionConfig{true, false}), 0);
    ASSERT_EQ(detections.faceBboxes.size(), 2u);
    std::vector<ovra::TKFaceBBox> padded = detections.faceBboxes;
    for (size_t i = 0; padded.size() < 5; ++i) {
        padded.push_back(detections.faceBboxes[i % 2]);
    }
    std::vector<ovra::TKFaceAttr> few, whole;
    ASSERT_EQ(attribute->Process(frame.image, detections.faceBboxes, std::vector<ovra::TKDegree>(2), few), 0);
    ASSERT_EQ(attribute->Process(frame.image, padded, std::vector<ovra::TKDegree>(5), whole), 0);
    ASSERT_EQ(few.size(), 2u);
    ASSERT_EQ(whole.size(), 5u);
    for (size_t f = 0; f < 2; ++f) {
        EXPECT_EQ(few[f].age, whole[f].age) << "face " << f;
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(few[f].gender[k], whole[f].gender[k], 1e-4f) << "face " << f << " gender " << k;
        }
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(few[f].expression[k], whole[f].expression[k], 1e-4f) << "face " << f << " expression " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, RealAttributes, ::testing::Values(1, 0));

}  // namespace
