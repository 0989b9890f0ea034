// The real face network behind the letterboxing two-tensor detector: BlazeFace with an output
// adapter to score and distance tensors per stride, registered by the host. Letterboxing keeps the
// face's shape, so the boxes must be at least as tall as wide and lie on boxes checked by eye.
// Both device paths, as the stretched detector's test runs them; the frames of Megamind.avi and the
// photographs of opencv-doc.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/real_frames.h"

namespace {

const char* const kModelName = "TK_FACE_DETECTION_BLAZEFACE_LETTERBOX";

struct Photo {
    const char* file;
    int frame;  // frame of a video; -1 for a still
    // The face as drawn by hand on the frame: brow line to chin, cheek to cheek at the eyes (what
    // face detectors are trained to box), checked against the PNGs the test writes.
    ovra::TKFaceBBox face;
};

const Photo kPhotos[] = {
    {"messi5.jpg", -1, {1.0f, 223.0f, 97.0f, 258.0f, 134.0f, 0}},
    {"basketball1.png", -1, {1.0f, 72.0f, 101.0f, 100.0f, 131.0f, 0}},
    {"left06.jpg", -1, {1.0f, 240.0f, 145.0f, 350.0f, 242.0f, 0}},
    {"Megamind.avi", 90, {1.0f, 243.0f, 165.0f, 372.0f, 312.0f, 0}},
    {"Megamind.avi", 210, {1.0f, 262.0f, 140.0f, 540.0f, 385.0f, 0}},
};

class BlazeFaceLetterboxReal : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        ovra::RegisterOnnxBackend();
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "HostFaceDetectionLetterbox", nullptr, {kModelName, "blazeface_letterbox.omc"}, {{{1, 3, 256, 256}}},
            {{{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}}});
    }
};

TEST_P(BlazeFaceLetterboxReal, BoxesKeepTheFaceShape) {
    const int device = GetParam();
    const std::string model =
        tarvik_test::ModelsDir() + (device == 1 ? "blazeface_letterbox.omc" : "blazeface_letterbox_aipp.omc");
    ovra::TKFaceSCRFDDetectionUNI detector;
    ASSERT_EQ(detector.Init(model, kModelName, tarvik_test::DeviceOptions(device)), 0) << model;
    const bool record = std::getenv("TARVIK_RECORD") != nullptr;
    for (const Photo& photo : kPhotos) {
        const cv::Mat full = tarvik_test::LoadDataFrame(photo.file, photo.frame);
        ASSERT_FALSE(full.empty()) << photo.file;
        const tarvik_test::HostFrame frame(full, device);
        ovra::DetectionResults results;
        ASSERT_EQ(detector.Process(frame.image, results, ovra::DetectionConfig{true, false}), 0) << photo.file;
        cv::Mat canvas = frame.bgr.clone();
        for (const auto& b : results.faceBboxes) {
            tarvik_test::DrawBox(canvas, b, {0, 255, 0});
            if (record) {
                std::printf("device %d %s: {%.3ff, %.1f, %.1f, %.1f, %.1f, %d}\n", device, photo.file, b.faceConf,
                            b.left, b.top, b.right, b.bottom, b.faceID);
            }
        }
        tarvik_test::DrawBox(canvas, photo.face, {0, 0, 255});
        cv::imwrite(std::string("letterbox_faces_") + std::to_string(device) + "_" + photo.file +
                        (photo.frame >= 0 ? "_" + std::to_string(photo.frame) : std::string()) + ".png",
                    canvas);
        if (record) {
            continue;
        }
        ASSERT_FALSE(results.faceBboxes.empty()) << photo.file;
        float best = 0.0f;
        for (const auto& b : results.faceBboxes) {
            best = std::max(best, ovra::FaceNNCommonUtils::GetBboxIOU(b, photo.face));
            // The network boxes a face as a square of the frame's pixels (height over width 1.00 here;
            // the stretching detector gives the frame's 0.63 to 0.75); a little below 1 is rounding.
            EXPECT_GE((b.bottom - b.top) / (b.right - b.left), 0.98f) << photo.file;
        }
        EXPECT_GE(best, 0.7f) << photo.file << " on device " << device;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, BlazeFaceLetterboxReal, ::testing::Values(1, 0));

}  // namespace
