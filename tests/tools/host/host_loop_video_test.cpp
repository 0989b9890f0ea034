// The host loop on real video turned by each angle: Megamind.avi (opencv-doc) with the real face
// detector (and, where the real landmark network was fetched, the 71-point landmarks), its content
// turned clockwise by 90, 180 and 270 degrees as a sensor mounted that way delivers it. The loop
// turns the frame upright for the detector and the results back; the landmarks read either that
// upright frame or the sensor frame with each crop turned. Turned back to upright, the boxes and
// points of the detection frames must agree with the upright run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/log/ai_log.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/host_loop_fixture.h"
#include "tools/host/host_frames.h"
#include "tools/host/host_loop.h"

namespace {

constexpr int kFrames = 60;

using tarvik_test::Exists;
using tarvik_test::ModelsDir;

// The test's own name for the landmark model of a device (the first registration of a name wins).
std::string LandmarkModel(int device) { return "TK_FACE_LANDMARK_DEVICE_" + std::to_string(device); }

// The upright frames, cut to a multiple of 16 in both directions so that every turn of them can go
// through the NPU stage.
const std::vector<cv::Mat>& UprightFrames() {
    static std::vector<cv::Mat> frames;
    if (frames.empty()) {
        cv::VideoCapture capture("/usr/share/doc/opencv-doc/examples/data/Megamind.avi");
        cv::Mat frame;
        while (static_cast<int>(frames.size()) < kFrames && capture.read(frame)) {
            frames.push_back(frame(cv::Rect(0, 0, frame.cols & ~15, frame.rows & ~15)).clone());
        }
    }
    return frames;
}

struct TurnedRun {
    std::vector<tarvik_host::HostFrameResult> results;
    float width = 0, height = 0;  // the sensor frame
};

// How the per-face engines meet a turned frame: on device 1 either the decorators on the frame
// turned upright or the CPU service turning each crop; on device 0 the NPU stage turning the crops.
struct Road {
    int device;
    bool turnCrops;
};

std::ostream& operator<<(std::ostream& out, const Road& road) {
    return out << "device " << road.device << (road.turnCrops ? ", crops turned" : ", frame turned");
}

// The loop over the frames turned clockwise by degree, on one road.
TurnedRun RunTurned(int degree, const Road& road, bool landmarks) {
    const int device = road.device;
    const ovra::Options options = tarvik_host::DeviceOptions(device);
    auto detector = std::make_shared<ovra::TKFaceDetection640>();
    const std::string container = ModelsDir() + (device == 1 ? "/blazeface_back.omc" : "/blazeface_back_aipp.omc");
    TurnedRun run;
    if (detector->Init(container, "TK_FACE_DETECTION_BLAZEFACE", options) != 0) {
        ADD_FAILURE() << "the detector refused " << container;
        return run;
    }
    ovra::TarvikFactory factory;
    tarvik_host::HostEngines engines;
    engines.detector = detector;
    engines.tracking = factory.CreateFaceTracking();
    if (landmarks) {
        // The landmark model of this device is registered under a name of the test's own with the
        // shapes of "TK_FACE_LANDMARK" (device 0 reads the "_aipp" container).
        ovra::Options faceOptions = options;
        faceOptions.aippRotate = road.turnCrops;
        engines.landmark = factory.CreateFaceLandmark(LandmarkModel(device), faceOptions);
        EXPECT_NE(engines.landmark, nullptr);
    }
    tarvik_host::HostLoopSettings settings;
    settings.redetectBelowPeak = 0.0f;  // the same detection frames in every run
    settings.facesOnUprightFrame = !road.turnCrops;
    tarvik_host::HostLoop loop;
    if (engines.tracking == nullptr || loop.Init(engines, settings) != 0) {
        ADD_FAILURE() << "the loop did not start";
        return run;
    }
    std::vector<uint8_t> nv12;
    int index = 0;
    for (const cv::Mat& upright : UprightFrames()) {
        cv::Mat bgr = upright.clone();
        if (degree != 0) {
            cv::rotate(upright, bgr,
                       degree == 90 ? cv::ROTATE_90_CLOCKWISE
                                    : (degree == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE));
        }
        const tarvik_host::HostFrame frame = tarvik_host::MakeHostFrame(bgr, nv12, device, degree);
        run.width = frame.yuv.width;
        run.height = frame.yuv.height;
        run.results.emplace_back();
        loop.Process(index++, frame, run.results.back());
    }
    return run;
}

ovra::AIImageInfo SizeOnly(float width, float height) {
    ovra::AIImageInfo image;
    image.width = width;
    image.height = height;
    return image;
}

class HostLoopVideo : public ::testing::TestWithParam<Road> {
protected:
    static void SetUpTestSuite() {
        ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
        ovra::RegisterOnnxBackend();
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("HostFaceDetection", nullptr,
                                                               {"TK_FACE_DETECTION_BLAZEFACE", "blazeface.omc"},
                                                               {{{1, 3, 256, 256}}}, {{{1, 1, 20, 7}}});
    }
    void SetUp() override { ASSERT_EQ(static_cast<int>(UprightFrames().size()), kFrames); }
};

TEST_P(HostLoopVideo, TurnedBoxesAgreeWithTheUprightRun) {
    const int device = GetParam().device;
    if (device == 1 && GetParam().turnCrops) {
        GTEST_SKIP() << "the detector's road does not depend on how the crops are turned";
    }
    const TurnedRun upright = RunTurned(0, GetParam(), false);
    int detections = 0;
    for (const auto& r : upright.results) {
        detections += r.detection && !r.detected.empty() ? 1 : 0;
    }
    ASSERT_GE(detections, 10);
    for (int degree : {90, 180, 270}) {
        const TurnedRun turned = RunTurned(degree, GetParam(), false);
        ASSERT_EQ(turned.results.size(), upright.results.size());
        // Turning back by (360 - degree) lands in the upright frame's sizes.
        const ovra::AIImageInfo back = SizeOnly(upright.width, upright.height);
        double sum = 0;
        int count = 0;
        for (size_t i = 0; i < upright.results.size(); ++i) {
            const auto& u = upright.results[i];
            const auto& t = turned.results[i];
            ASSERT_EQ(u.detection, t.detection) << i;
            if (!u.detection) continue;
            for (const ovra::TKFaceBBox& box : u.detected) {
                float best = 0;
                for (const ovra::TKFaceBBox& other : t.detected) {
                    ovra::TKFaceBBox b = other;
                    ovra::FaceCVCommonUtils::RotateFaceBboxClockwise(
                        back, other, static_cast<ovra::TKDegree>((360 - degree) % 360), b);
                    best = std::max(best, ovra::FaceNNCommonUtils::GetBboxIOU(box, b));
                }
                sum += best;
                ++count;
            }
        }
        ASSERT_GT(count, 0);
        EXPECT_GE(sum / count, 0.9) << "degree " << degree << " device " << device;
        // The turned run finds the faces too.
        int found = 0;
        for (const auto& r : turned.results) {
            found += r.detection && !r.detected.empty() ? 1 : 0;
        }
        EXPECT_GE(found, detections * 9 / 10) << "degree " << degree << " device " << device;
    }
}

// Landmark points of the detection frames, turned back to upright, within 2 pixels on average where
// the engines read the frame turned upright (the decorators on device 1: 0.80, 0.41 and 0.55 px at
// 90, 180 and 270 degrees). Where the pre-processing turns the crop instead (the CPU service on
// device 1, the NPU stage on device 0), a crop that shrinks is sampled at the top-left corner of
// each pixel of the turned crop, which is another corner of the upright face: the sampling grid
// moves by about (scale - 1) pixels plus twice the mean fraction truncated away, along each axis the
// turn reverses, and the points follow it (CPU 1.66, 2.62 and 2.07 px; NPU 1.67, 2.46 and 2.02 px):
// within 3 pixels.
TEST_P(HostLoopVideo, TurnedPointsAgreeWithTheUprightRun) {
    const int device = GetParam().device;
    const std::string file = device == 1 ? "face_landmark.omc" : "face_landmark_aipp.omc";
    if (!Exists(ModelsDir() + "/" + file)) {
        GTEST_SKIP() << file << " is not in " << ModelsDir() << " (the real networks were not fetched)";
    }
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("HostFaceLandmark", nullptr, {LandmarkModel(device), file},
                                                           {{{5, 1, 128, 128}}},
                                                           {{{5, 142, 1, 1}, {5, 3, 1, 1}, {5, 4, 1, 1}}});
    const std::vector<std::string> saved = ovra::FaceEngineMgr::GetInstance().GetModelDirs();
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(ModelsDir(), ModelsDir());
    const TurnedRun upright = RunTurned(0, GetParam(), true);
    for (int degree : {90, 180, 270}) {
        const TurnedRun turned = RunTurned(degree, GetParam(), true);
        ASSERT_EQ(turned.results.size(), upright.results.size());
        double sum = 0;
        int count = 0;
        for (size_t i = 0; i < upright.results.size(); ++i) {
            const auto& u = upright.results[i];
            const auto& t = turned.results[i];
            if (!u.detection || u.faces.size() != 1 || t.faces.size() != 1) continue;
            if (!u.faces[0].hasPoints || !t.faces[0].hasPoints) continue;
            ovra::TKFacePoints points = t.faces[0].points;
            ovra::FaceCVCommonUtils::RotateFaceLandmarkClockwise(SizeOnly(turned.width, turned.height), points,
                                                                 static_cast<ovra::TKDegree>((360 - degree) % 360));
            for (uint32_t k = 0; k < points.pointNum; ++k) {
                sum += std::hypot(points.x[k] - u.faces[0].points.x[k], points.y[k] - u.faces[0].points.y[k]);
                ++count;
            }
        }
        ASSERT_GT(count, 71 * 5) << "degree " << degree;
        EXPECT_LE(sum / count, GetParam().turnCrops ? 3.0 : 2.0) << "degree " << degree << ", " << GetParam();
    }
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(saved[0], saved[1]);
}

INSTANTIATE_TEST_SUITE_P(Roads, HostLoopVideo, ::testing::Values(Road{1, false}, Road{1, true}, Road{0, true}));

}  // namespace
