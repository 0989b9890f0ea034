// The registered landmark engine, unchanged, on real faces through face mesh: faces from the
// letterboxed detector on messi5.jpg and two frames of Megamind.avi. The 71 points are pinned
// (real_landmarks.txt, recorded once from this pipeline on device 1 with TARVIK_RECORD=1 and checked
// by eye on the PNGs the test writes), the two devices agree on the same boxes, and the face angle
// service gives every face a finite pose. The containers come from `make models`; without them the
// test is skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tarvik/face_angle/face_angle_variants.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_landmark/face_landmark_variants.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/real_frames.h"

namespace {

const char* const kDetector = "TK_FACE_DETECTION_BLAZEFACE_LETTERBOX";

struct Scene {
    const char* file;
    int frame;
};

const Scene kScenes[] = {{"messi5.jpg", -1}, {"Megamind.avi", 90}, {"Megamind.avi", 210}};

struct Face {
    int scene = 0;
    ovra::TKFaceBBox box;
    ovra::TKFacePoints points;
    ovra::TKFaceEulerAngle angle;
};

std::string Suffix(int device) { return device == 1 ? ".omc" : "_aipp.omc"; }

class RealLandmarks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ovra::RegisterOnnxBackend();
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "HostFaceDetectionLetterbox", nullptr, {kDetector, "blazeface_letterbox.omc"}, {{{1, 3, 256, 256}}},
            {{{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}}});
    }
    void SetUp() override {
        for (const char* f : {"blazeface_letterbox.omc", "face_landmark.omc"}) {
            if (!std::ifstream(tarvik_test::ModelsDir() + f).good()) {
                GTEST_SKIP() << f << " is not in " << tarvik_test::ModelsDir()
                             << ": the real networks were not fetched (make models)";
            }
        }
    }

    // Every face of every scene through detector, landmark engine and face angle service. The faces
    // are the CPU detector's on both devices, so that the landmark paths see the same boxes.
    static std::vector<Face> Run(int device) {
        const ovra::Options options = tarvik_test::DeviceOptions(device);
        const std::string dir = tarvik_test::ModelsDir();
        ovra::TKFaceSCRFDDetectionUNI detector;
        auto landmark = ovra::CreateTKFaceLandmark71Pose();
        auto angle = ovra::CreateTKFaceAngle71();
        std::vector<Face> faces;
        if (detector.Init(dir + "blazeface_letterbox.omc", kDetector, tarvik_test::DeviceOptions(1)) != 0 ||
            landmark == nullptr ||
            landmark->Init(dir + "face_landmark" + Suffix(device), "TK_FACE_LANDMARK", options) != 0 ||
            angle == nullptr || angle->Init() != 0) {
            ADD_FAILURE() << "an engine did not initialise on device " << device;
            return faces;
        }
        for (int s = 0; s < 3; ++s) {
            const cv::Mat full = tarvik_test::LoadDataFrame(kScenes[s].file, kScenes[s].frame);
            if (full.empty()) {
                ADD_FAILURE() << kScenes[s].file << " is missing";
                continue;
            }
            const tarvik_test::HostFrame frame(full, device);
            const tarvik_test::HostFrame bgr(full, 1);
            ovra::DetectionResults detections;
            ovra::FaceDetailResults details;
            std::vector<ovra::TKFaceEulerAngle> angles;
            EXPECT_EQ(detector.Process(bgr.image, detections, ovra::DetectionConfig{true, false}), 0);
            EXPECT_EQ(landmark->Process(frame.image, detections.faceBboxes, details), 0);
            EXPECT_EQ(angle->Process(frame.image, details.facePoints, angles), 0);
            if (details.facePoints.size() != detections.faceBboxes.size() ||
                angles.size() != details.facePoints.size()) {
                ADD_FAILURE() << "records per face differ in scene " << s;
                continue;
            }
            cv::Mat canvas = frame.bgr.clone();
            for (size_t i = 0; i < detections.faceBboxes.size(); ++i) {
                Face f;
                f.scene = s;
                f.box = detections.faceBboxes[i];
                f.points = details.facePoints[i];
                f.angle = angles[i];
                faces.push_back(f);
                tarvik_test::DrawBox(canvas, f.box, {0, 255, 0});
                for (int j = 0; j < 71; ++j) {
                    cv::circle(canvas, cv::Point2f(f.points.x[j], f.points.y[j]), 1, {0, 0, 255}, -1);
                }
            }
            cv::imwrite("real_landmarks_" + std::to_string(device) + "_" + std::to_string(s) + ".png", canvas);
        }
        return faces;
    }
};

// real_landmarks.txt: one line per face, "scene x0 y0 x1 y1 ... x70 y70", in detection order.
std::vector<std::vector<float>> ReadFixture() {
    std::vector<std::vector<float>> rows;
    std::ifstream in(TARVIK_REAL_LANDMARKS);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream s(line);
        std::vector<float> row;
        for (float v; s >> v;) {
            row.push_back(v);
        }
        rows.push_back(row);
    }
    return rows;
}

TEST_F(RealLandmarks, PointsArePinnedAndTheDevicesAgree) {
    const std::vector<Face> cpu = Run(1);
    if (std::getenv("TARVIK_RECORD") != nullptr) {
        for (const Face& f : cpu) {
            std::printf("%d", f.scene);
            for (int j = 0; j < 71; ++j) {
                std::printf(" %.1f %.1f", f.points.x[j], f.points.y[j]);
            }
            std::printf("\n");
        }
        return;
    }
    const std::vector<std::vector<float>> pinned = ReadFixture();
    ASSERT_EQ(cpu.size(), pinned.size()) << "faces found";
    for (size_t i = 0; i < cpu.size(); ++i) {
        ASSERT_EQ(pinned[i].size(), 143u);
        EXPECT_EQ(cpu[i].scene, static_cast<int>(pinned[i][0]));
        EXPECT_EQ(cpu[i].points.pointNum, 71u);
        for (int j = 0; j < 71; ++j) {
            EXPECT_NEAR(cpu[i].points.x[j], pinned[i][1 + 2 * j], 2.0f) << "face " << i << " point " << j;
            EXPECT_NEAR(cpu[i].points.y[j], pinned[i][2 + 2 * j], 2.0f) << "face " << i << " point " << j;
        }
    }
    // The NPU path (NV12 luma through the dynamic pre-processing stage, which samples the crop as the
    // CPU service does) lands on the same points: every point within 2 px on every face (here at
    // most 0.17, 1.01, 1.42 and 1.83 px on the faces of 35, 138, 71 and 272 pixels, mean shifts
    // 0.3 px at most). Both paths take the same source pixels; what is left comes from their values,
    // NV12 luma against the BGR frame, and on enlarged crops from the CPU blend's pixel beyond the crop.
    const std::vector<Face> npu = Run(0);
    ASSERT_EQ(npu.size(), cpu.size());
    for (size_t i = 0; i < cpu.size(); ++i) {
        float worst = 0.0f, dx = 0.0f, dy = 0.0f;
        for (int j = 0; j < 71; ++j) {
            const float ex = npu[i].points.x[j] - cpu[i].points.x[j], ey = npu[i].points.y[j] - cpu[i].points.y[j];
            worst = std::max(worst, std::hypot(ex, ey));
            dx += ex / 71.0f;
            dy += ey / 71.0f;
        }
        const float side = std::max(cpu[i].box.right - cpu[i].box.left, cpu[i].box.bottom - cpu[i].box.top);
        std::printf("face %zu (scene %d, box %.0f px): devices %.2f px apart at most, mean shift (%.2f, %.2f)\n", i,
                    cpu[i].scene, side, worst, dx, dy);
        EXPECT_LE(worst, 2.0f) << "face " << i;
    }
    for (const Face& f : cpu) {
        EXPECT_TRUE(std::isfinite(f.angle.yaw) && std::isfinite(f.angle.pitch) && std::isfinite(f.angle.roll));
        EXPECT_LT(std::fabs(f.angle.yaw), 90.0f);
    }
}

}  // namespace
