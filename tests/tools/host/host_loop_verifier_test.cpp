// The host loop's face verdicts with the real networks: the letterboxing BlazeFace detector finds
// boxes, the face/non-face engine (face_classification.omc, face mesh's face flag) judges each.
// Collections, all public images of Debian's opencv-doc (examples/data):
//   face-free: 31 photographs and drawings without a person, each in eight variants (as taken,
//              turned by 90, 180 and 270 degrees, half size, JPEG quality 10, darkened to 40 %,
//              mirrored); every detector box on them is a false box;
//   faces:     every 3rd frame of Megamind.avi and the faces of messi5.jpg, each also mirrored.
// The verifier must turn away at least 80 % of the false boxes and lose at most 1 of every 100 true
// faces, on both devices. Without the containers the test is skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/real_frames.h"
#include "tools/host/host_frames.h"
#include "tools/host/host_loop.h"

namespace {

// A picture added here must show no face: any box the detector finds on it counts as false, so a
// real face that the verifier rightly keeps would lower the measured rejection rate. A listed file
// that cannot be loaded fails the test.
const char* const kFaceFree[] = {"aero1.jpg",
                                 "aero3.jpg",
                                 "apple.jpg",
                                 "building.jpg",
                                 "butterfly.jpg",
                                 "fruits.jpg",
                                 "home.jpg",
                                 "orange.jpg",
                                 "stuff.jpg",
                                 "starry_night.jpg",
                                 "squirrel_cls.jpg",
                                 "smarties.png",
                                 "graf1.png",
                                 "leuvenA.jpg",
                                 "blox.jpg",
                                 "board.jpg",
                                 "box_in_scene.png",
                                 "HappyFish.jpg",
                                 "chicky_512.png",
                                 "baboon.jpg",
                                 "pic1.png",
                                 "rubberwhale1.png",
                                 "sudoku.png",
                                 "licenseplate_motion.jpg",
                                 "ela_original.jpg",
                                 "LinuxLogo.jpg",
                                 "aloeL.jpg",
                                 "cards.png",
                                 "notes.png",
                                 "ellipses.jpg",
                                 "Blender_Suzanne1.jpg"};

// The first entry shares its pixels with the argument, because assigning a cv::Mat copies only the
// header, so callers must treat the variants as read-only. The summary line of the test prints "x
// 8" and has to follow the number of entries.
std::vector<cv::Mat> Variants(const cv::Mat& image) {
    std::vector<cv::Mat> out(8);
    out[0] = image;
    cv::rotate(image, out[1], cv::ROTATE_90_CLOCKWISE);
    cv::rotate(image, out[2], cv::ROTATE_180);
    cv::rotate(image, out[3], cv::ROTATE_90_COUNTERCLOCKWISE);
    // The empty size makes resize work from the two factors: 512 x 512 becomes 256 x 256.
    cv::resize(image, out[4], cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 10});
    out[5] = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    // Depth -1 keeps the source type, so only the values scale: 200 becomes 80.
    image.convertTo(out[6], -1, 0.4);
    cv::flip(image, out[7], 1);
    return out;
}

// Sums over a whole collection. Kept plus turned away gives the number of boxes judged, the base
// of both rates.
struct Verdicts {
    int kept = 0;
    int turnedAway = 0;
};

// The parameter is the device number. It picks the model containers, the options and the pixel
// layout of the frames, so one test body serves both devices.
class HostLoopVerifier : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        const int device = GetParam();
        const std::string dir = tarvik_test::ModelsDir();
        const std::string suffix = device == 1 ? ".omc" : "_aipp.omc";
        // Both containers are looked for before anything is registered or loaded. A skip here,
        // like a failed assertion further down, also keeps the test body from running on a loop
        // that was not set up.
        for (const char* f : {"blazeface_letterbox", "face_classification"}) {
            if (!std::ifstream(dir + f + suffix).good()) {
                GTEST_SKIP() << f << suffix << " is not in " << dir << ": the real networks were not fetched";
            }
        }
        ovra::RegisterOnnxBackend();
        const ovra::Options options = tarvik_test::DeviceOptions(device);
        // The test uses a model name of its own, and Init below is given that same name. The six
        // outputs are pairs of 2 and 8 channels on grids of 16 x 16, 8 x 8 and 16 x 8.
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "VerifierTestLetterbox", nullptr, {"TK_FACE_DETECTION_VERIFIER_TEST", "blazeface_letterbox.omc"},
            {{{1, 3, 256, 256}}},
            {{{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}}});
        auto detector = std::make_shared<ovra::TKFaceSCRFDDetectionUNI>();
        ASSERT_EQ(detector->Init(dir + "blazeface_letterbox" + suffix, "TK_FACE_DETECTION_VERIFIER_TEST", options), 0);
        // The classification model of this device under the registered name's shapes.
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "VerifierTestClassification" + std::to_string(device), nullptr,
            {"TK_FACE_CLASSIFICATION_DEVICE_" + std::to_string(device), "face_classification" + suffix},
            {{{1, 3, 224, 224}}}, {{{1, 2, 1, 1}}});
        // The detector got its full path, but the classifier is created from its registered name
        // alone, so the directories have to be set before the factory is asked for it.
        ovra::FaceEngineMgr::GetInstance().SetModelDirs(dir, dir);
        ovra::TarvikFactory factory;
        tarvik_host::HostEngines engines;
        engines.detector = detector;
        engines.tracking = factory.CreateFaceTracking();
        engines.verifier =
            factory.CreateFaceClassification("TK_FACE_CLASSIFICATION_DEVICE_" + std::to_string(device), options);
        ASSERT_NE(engines.verifier, nullptr);
        ASSERT_EQ(loop_.Init(engines, tarvik_host::HostLoopSettings()), 0);
    }

    // One image as a detection frame of a loop that has seen nothing before.
    void Judge(const cv::Mat& image, Verdicts& v) {
        // This object holds the NV12 bytes wrapped below for device 1, so it must stay in scope
        // until Process has returned.
        tarvik_test::HostFrame frame(image, GetParam());
        tarvik_host::HostFrame host;
        host.image = frame.image;
        host.yuv = frame.image;
        if (GetParam() == 1) {
            host.yuv.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
            host.yuv.imageTensor = tarvik_host::WrapBuffer(frame.nv12.data(), frame.nv12.size());
        }
        // Each image is passed as frame 0. Without the reset, state from the previous, unrelated
        // image could influence this verdict.
        loop_.Reset();
        tarvik_host::HostFrameResult result;
        loop_.Process(0, host, result);
        EXPECT_EQ(result.status, 0);
        v.kept += static_cast<int>(result.detected.size());
        v.turnedAway += static_cast<int>(result.notFaces.size());
        // A fatal assertion in a helper leaves only the helper: the test is marked failed, yet the
        // remaining images are still judged.
        ASSERT_EQ(result.notFaces.size(), result.notFaceConf.size());
        for (float conf : result.notFaceConf) {
            EXPECT_LT(conf, tarvik_host::HostLoopSettings().verifyThreshold);
        }
    }

    tarvik_host::HostLoop loop_;
};

TEST_P(HostLoopVerifier, TurnsAwayFalseBoxesAndKeepsFaces) {
    Verdicts free;
    int images = 0;
    for (const char* name : kFaceFree) {
        const cv::Mat image = tarvik_test::LoadDataFrame(name, -1);
        ASSERT_FALSE(image.empty()) << name;
        ++images;
        for (const cv::Mat& v : Variants(image)) {
            Judge(v, free);
        }
    }
    Verdicts faces;
    int faceImages = 0;
    std::vector<cv::Mat> withFaces{tarvik_test::LoadDataFrame("messi5.jpg", -1)};
    cv::VideoCapture video(tarvik_test::DataDir() + "Megamind.avi");
    cv::Mat frame;
    // If the video does not open, the loop ends at once and only the still image is left; the
    // minimum of 100 boxes below guards against judging the loss rate on so few.
    for (int i = 0; video.read(frame); ++i) {
        if (i % 3 == 0) {
            // The capture may reuse the buffer of frame on the next read, so each stored picture
            // needs its own copy.
            withFaces.push_back(frame.clone());
        }
    }
    for (const cv::Mat& image : withFaces) {
        ASSERT_FALSE(image.empty());
        cv::Mat mirrored;
        cv::flip(image, mirrored, 1);
        Judge(image, faces);
        Judge(mirrored, faces);
        faceImages += 2;
    }
    // No box is compared with a marked position: the collection it came from decides whether it
    // counts as false or true.
    const int falseBoxes = free.kept + free.turnedAway;
    const int trueFaces = faces.kept + faces.turnedAway;
    // Printed ahead of the assertions so that the numbers also appear on failure, which is why the
    // divisors are held at 1 or more.
    std::printf(
        "device %d: face-free %d images x 8: %d false boxes, %d turned away (%.1f %%); faces %d images: %d "
        "boxes, %d turned away (%.2f %%)\n",
        GetParam(), images, falseBoxes, free.turnedAway, 100.0 * free.turnedAway / std::max(falseBoxes, 1), faceImages,
        trueFaces, faces.turnedAway, 100.0 * faces.turnedAway / std::max(trueFaces, 1));
    // With no false boxes the 80 % check would read 0 >= 0 and pass without testing anything.
    ASSERT_GT(falseBoxes, 0);
    ASSERT_GE(trueFaces, 100);
    // Whole-number form of the rate, free of rounding: of 50 false boxes, 40 turned away pass
    // (4000 >= 4000) and 39 do not (3900).
    EXPECT_GE(free.turnedAway * 100, falseBoxes * 80);
    // Of 250 boxes, 2 may be lost (200 <= 250) but not 3 (300). Below 100 boxes not even one loss
    // would pass, hence the minimum above.
    EXPECT_LE(faces.turnedAway * 100, trueFaces);
}

// Default test names end in the position within this list, not the device: /0 runs device 1 and /1
// runs device 0.
INSTANTIATE_TEST_SUITE_P(Devices, HostLoopVerifier, ::testing::Values(1, 0));

}  // namespace
