// A real face network through the detector, unchanged: MediaPipe BlazeFace in a model container,
// registered by the host with its own model name and shapes, on photographs from opencv-doc.
// Both device paths: CPU pre-processing of the BGR frame, and the NPU block from an NV12 frame
// through the emulated dynamic pre-processing stage.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/real_frames.h"

namespace {

struct Photo {
    const char* file;
    // Reference box of the face, recorded once from this pipeline and checked by eye on the
    // annotated PNGs the test writes (build/.../real_faces_*.png).
    ovra::TKFaceBBox face;
};

const Photo kPhotos[] = {
    {"messi5.jpg", {0.894f, 221.3f, 102.2f, 265.4f, 129.9f, 0}},
    {"basketball1.png", {0.789f, 70.0f, 103.7f, 101.1f, 127.0f, 0}},
    {"basketball2.png", {0.777f, 70.5f, 101.5f, 101.8f, 125.0f, 0}},
    {"left06.jpg", {0.820f, 225.4f, 128.0f, 364.9f, 232.6f, 0}},
};

class BlazeFaceReal : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        ovra::RegisterOnnxBackend();
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("HostFaceDetection", nullptr,
                                                               {"TK_FACE_DETECTION_BLAZEFACE", "blazeface.omc"},
                                                               {{{1, 3, 256, 256}}}, {{{1, 1, 20, 7}}});
    }
};

TEST_P(BlazeFaceReal, FindsTheFacesOfThePhotographs) {
    const int device = GetParam();
    const std::string model =
        tarvik_test::ModelsDir() + (device == 1 ? "blazeface_back.omc" : "blazeface_back_aipp.omc");
    ovra::TKFaceDetection640 detector;
    ASSERT_EQ(detector.Init(model, "TK_FACE_DETECTION_BLAZEFACE", tarvik_test::DeviceOptions(device)), 0) << model;
    const bool record = std::getenv("TARVIK_RECORD") != nullptr;
    for (const Photo& photo : kPhotos) {
        const cv::Mat full = tarvik_test::LoadDataFrame(photo.file, -1);
        ASSERT_FALSE(full.empty()) << photo.file;
        const tarvik_test::HostFrame frame(full, device);
        ovra::DetectionResults results;
        ASSERT_EQ(detector.Process(frame.image, results, ovra::DetectionConfig{true, false}), 0) << photo.file;
        cv::Mat canvas = frame.bgr.clone();
        for (const auto& b : results.faceBboxes) {
            cv::rectangle(canvas, cv::Point(int(b.left), int(b.top)), cv::Point(int(b.right), int(b.bottom)),
                          {0, 255, 0}, 2);
            if (record) {
                std::printf("device %d %s: {%.3ff, %.1f, %.1f, %.1f, %.1f, %d}\n", device, photo.file, b.faceConf,
                            b.left, b.top, b.right, b.bottom, b.faceID);
            }
        }
        cv::rectangle(canvas, cv::Point(int(photo.face.left), int(photo.face.top)),
                      cv::Point(int(photo.face.right), int(photo.face.bottom)), {0, 0, 255}, 1);
        cv::imwrite(std::string("real_faces_") + std::to_string(device) + "_" + photo.file + ".png", canvas);
        if (record) {
            continue;
        }
        ASSERT_FALSE(results.faceBboxes.empty()) << photo.file;
        float best = 0.0f;
        for (const auto& b : results.faceBboxes) {
            best = std::max(best, ovra::FaceNNCommonUtils::GetBboxIOU(b, photo.face));
            EXPECT_GT(b.faceConf, 0.7f);
        }
        // The two devices resample alike but convert colour differently (the NPU path starts from
        // NV12); both must land on the face (IoU 0.83 to 1.00 here, 0.99 or more on device 0).
        EXPECT_GT(best, 0.7f) << photo.file << " on device " << device;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, BlazeFaceReal, ::testing::Values(1, 0));

}  // namespace
