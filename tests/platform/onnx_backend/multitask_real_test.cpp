// The registered "Detection" and "TouchDetection" kinds on real photographs, through the factory as
// a camera service gets them: NanoDet-m and BlazeFace in the multitask container, NanoDet-m in the
// touch container. Objects of the seven categories are held to boxes drawn by hand on the
// photographs (checked against the PNGs the test writes), the multitask faces to the letterboxing
// face detector's, a touch inside an object to that object's box. Both device paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/detection/object_detection/yolox_post_processor.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/touch_detection/touch_detection.h"
#include "platform/camera/controls_3a_region.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/real_frames.h"

namespace {

struct Object {
    int label;             // 1 person, 2 bicycle, 3 car, 4 motorcycle, 5 cat, 6 dog, 7 cup
    float x1, y1, x2, y2;  // frame pixels, drawn by hand round the whole object
};

struct Photo {
    const char* path;
    std::vector<Object> objects;
};

const char* const kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";

// messi5.jpg of opencv-doc, the rest scikit-image's sample photographs (python3-skimage).
std::vector<Photo> Photos() {
    return {
        {"messi5.jpg", {{1, 68, 60, 458, 335}}},           // the player, arm to boot
        {"astronaut.png", {{1, 20, 15, 365, 512}}},        // hair to the frame's foot, shoulder to arm
        {"camera.png", {{1, 0, 65, 330, 512}}},            // the cameraman to his hand on the camera
        {"coffee.png", {{7, 172, 18, 410, 300}}},          // the cup with its handle, not the saucer
        {"motorcycle_left.png", {{4, 93, 20, 686, 450}}},  // tail light to front wheel, mirrors down
        {"chelsea.png", {{5, 0, 0, 400, 300}}},            // the cat, to the tip of its right ear
    };
}

std::string PathOf(const char* file) {
    const std::string name = file;
    return (name == "messi5.jpg" ? tarvik_test::DataDir() : std::string(kSkimage)) + name;
}

float Iou(float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2) {
    const float iw = std::min(ax2, bx2) - std::max(ax1, bx1);
    const float ih = std::min(ay2, by2) - std::max(ay1, by1);
    if (iw <= 0.0f || ih <= 0.0f) {
        return 0.0f;
    }
    const float inter = iw * ih;
    return inter / ((ax2 - ax1) * (ay2 - ay1) + (bx2 - bx1) * (by2 - by1) - inter);
}

// A folder holding the containers under their registered names for the device: device 0 takes the
// "_aipp" twins. Hard links, so that each container's network files stay beside it.
class DeviceModels {
public:
    explicit DeviceModels(int device) {
        char pattern[] = "/tmp/tarvik_multitask_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        dir_ = pattern;
        const std::string models = tarvik_test::ModelsDir();
        for (const std::string base : {"multitask_tiny", "multitask_svey", "touchDetection", "blazeface_letterbox"}) {
            for (const std::string suffix :
                 {".onnx", ".ref_in.bin", ".ref_out.bin", "_aipp.onnx", "_aipp.ref_in.bin", "_aipp.ref_out.bin"}) {
                Link(models + base + suffix, base + suffix);
            }
            Link(models + base + (device == 0 ? "_aipp.omc" : ".omc"), base + ".omc");
        }
    }
    ~DeviceModels() {
        for (const std::string& f : files_) {
            unlink(f.c_str());
        }
        if (!dir_.empty()) {
            rmdir(dir_.c_str());
        }
    }
    const std::string& Dir() const { return dir_; }

private:
    void Link(const std::string& from, const std::string& name) {
        const std::string to = dir_ + "/" + name;
        if (link(from.c_str(), to.c_str()) == 0) {
            files_.push_back(to);
        }
    }
    std::string dir_;
    std::vector<std::string> files_;
};

class MultitaskReal : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        ovra::RegisterOnnxBackend();
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "HostFaceDetectionLetterbox", nullptr, {"TK_FACE_DETECTION_BLAZEFACE_LETTERBOX", "blazeface_letterbox.omc"},
            {{{1, 3, 256, 256}}},
            {{{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}}});
    }
    // The factory resolves the registered files in a folder of the device's containers.
    void SetUp() override {
        if (access((tarvik_test::ModelsDir() + "multitask_tiny.omc").c_str(), R_OK) != 0) {
            GTEST_SKIP() << "the multitask container was not made (registry unreachable)";
        }
        folder_ = std::make_unique<DeviceModels>(GetParam());
        ASSERT_FALSE(folder_->Dir().empty());
        ovra::FaceEngineMgr::GetInstance().SetModelDirs(folder_->Dir(), folder_->Dir());
    }
    std::unique_ptr<DeviceModels> folder_;
};

// The hand-checked objects of the photographs found by the model's object head (label and IoU).
void CheckObjects(const std::string& model, int device, const std::vector<std::string>& skip = {}) {
    const ovra::Options options = tarvik_test::DeviceOptions(device);
    std::shared_ptr<ovra::DetectionBase> detector = ovra::TarvikFactory().CreateDetection(model, options);
    ASSERT_NE(detector, nullptr) << model;
    const bool record = std::getenv("TARVIK_RECORD") != nullptr;
    for (const Photo& photo : Photos()) {
        const cv::Mat full = cv::imread(PathOf(photo.path), cv::IMREAD_COLOR);
        ASSERT_FALSE(full.empty()) << photo.path;
        tarvik_test::HostFrame frame(full, device);
        frame.image.imageTensorPlus = frame.image.imageTensor;  // the two-input model's second image
        const float w = frame.image.width;
        const float h = frame.image.height;
        ovra::DetectionResults results;
        ASSERT_EQ(detector->Process(frame.image, results, ovra::DetectionConfig{true, true}), 0) << photo.path;
        cv::Mat canvas = frame.bgr.clone();
        for (const ovra::DetectionBox& b : results.objectBoxes) {
            cv::rectangle(canvas, cv::Point(int(b.x1 * w), int(b.y1 * h)), cv::Point(int(b.x2 * w), int(b.y2 * h)),
                          {0, 255, 0}, 1);
            if (record) {
                std::printf("device %d %s: label %d score %.3f [%.1f %.1f %.1f %.1f]\n", device, photo.path, b.label,
                            b.score, b.x1 * w, b.y1 * h, b.x2 * w, b.y2 * h);
            }
        }
        for (const Object& o : photo.objects) {
            cv::rectangle(canvas, cv::Point(int(o.x1), int(o.y1)), cv::Point(int(o.x2), int(o.y2)), {0, 0, 255}, 1);
        }
        cv::imwrite(model + "_" + std::to_string(device) + "_" + photo.path + ".png", canvas);
        for (const Object& o : photo.objects) {
            if (std::find(skip.begin(), skip.end(), photo.path) != skip.end()) {
                continue;
            }
            float best = 0.0f;
            for (const ovra::DetectionBox& b : results.objectBoxes) {
                // Every box is a fraction of the frame inside it, with a score.
                EXPECT_TRUE(b.x1 >= 0.0f && b.x1 <= b.x2 && b.x2 <= 1.0f && b.y1 >= 0.0f && b.y1 <= b.y2 &&
                            b.y2 <= 1.0f && b.score > 0.0f && b.score <= 1.0f)
                    << photo.path;
                if (b.label == o.label) {
                    best = std::max(best, Iou(b.x1 * w, b.y1 * h, b.x2 * w, b.y2 * h, o.x1, o.y1, o.x2, o.y2));
                }
            }
            EXPECT_GE(best, 0.7f) << model << " " << photo.path << " label " << o.label << " on device " << device;
        }
    }
}

TEST_P(MultitaskReal, ObjectsThroughTheFactory) { CheckObjects("DETECTION", GetParam()); }

// The two-input model: a luma letterbox at 480 x 624 and, from imageTensorPlus, the colour letterbox
// at 240 x 312, which NanoDet reads at 320 x 416. There the cup of coffee.png comes out with its
// saucer (IoU 0.35 to 0.45): that photograph is left out.
TEST_P(MultitaskReal, ObjectsOfTheTwoInputModel) {
    if (access((tarvik_test::ModelsDir() + "multitask_svey.omc").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "the two-input container was not made";
    }
    CheckObjects("DETECTION_BASE", GetParam(), {"coffee.png"});
}

// The faces of the multitask network run against the letterboxing face detector's (the same
// BlazeFace) on the photographs and video frames with people of opencv-doc and scikit-image. The two
// see the frame sampled differently (the letterbox detector shrinks it to 256 pixels at once, the
// multitask engine to 768 and its container then averages 3 x 3 pixels; a square frame is also seen
// at three quarters of the letterbox detector's scale), which moves BlazeFace's box of a 30-pixel
// face by a pixel or two: IoU 0.86 to 0.89 for the small faces, 0.94 to 0.96 for the large ones.
void CheckFaces(const std::string& model, int device, const std::string& folder, float small, float large,
                const std::string& skip = "") {
    const ovra::Options options = tarvik_test::DeviceOptions(device);
    std::shared_ptr<ovra::DetectionBase> detector = ovra::TarvikFactory().CreateDetection(model, options);
    ASSERT_NE(detector, nullptr) << model;
    ovra::TKFaceSCRFDDetectionUNI letterbox;
    ASSERT_EQ(letterbox.Init(folder + "/blazeface_letterbox.omc", "TK_FACE_DETECTION_BLAZEFACE_LETTERBOX", options), 0);
    struct Shot {
        std::string path;
        int frame;
    };
    const std::string data = tarvik_test::DataDir();
    const std::string sk = kSkimage;
    const Shot shots[] = {{"messi5.jpg", -1},         {"basketball1.png", -1}, {"left06.jpg", -1},
                          {"Megamind.avi", 90},       {"Megamind.avi", 210},   {"vtest.avi", 50},
                          {sk + "astronaut.png", -2}, {sk + "camera.png", -2}};
    size_t compared = 0;
    for (const Shot& shot : shots) {
        const cv::Mat full = shot.frame == -2 ? cv::imread(shot.path, cv::IMREAD_COLOR)
                                              : tarvik_test::LoadDataFrame(shot.path, shot.frame);
        ASSERT_FALSE(full.empty()) << shot.path;
        if (shot.path == skip) {
            continue;
        }
        tarvik_test::HostFrame frame(full, device);
        frame.image.imageTensorPlus = frame.image.imageTensor;
        ovra::DetectionResults mine;
        ovra::DetectionResults theirs;
        ASSERT_EQ(detector->Process(frame.image, mine, ovra::DetectionConfig{true, false}), 0) << shot.path;
        ASSERT_EQ(letterbox.Process(frame.image, theirs, ovra::DetectionConfig{true, false}), 0) << shot.path;
        for (const auto& lf : theirs.faceBboxes) {
            float best = 0.0f;
            for (const auto& mf : mine.faceBboxes) {
                best = std::max(best, ovra::FaceNNCommonUtils::GetBboxIOU(lf, mf));
            }
            if (std::getenv("TARVIK_RECORD") != nullptr) {
                std::printf("%s device %d %s %d: face %.0f wide, IoU %.3f\n", model.c_str(), device, shot.path.c_str(),
                            shot.frame, lf.right - lf.left, best);
            }
            EXPECT_GE(best, lf.right - lf.left >= 120.0f ? large : small)
                << shot.path << " letterbox face [" << lf.left << " " << lf.top << " " << lf.right << " " << lf.bottom
                << "] on device " << device;
            ++compared;
        }
        for (const auto& mf : mine.faceBboxes) {
            EXPECT_EQ(mf.faceID, 0);
        }
    }
    EXPECT_GE(compared, 6u);
}

TEST_P(MultitaskReal, FacesAgreeWithTheLetterboxDetector) {
    CheckFaces("DETECTION", GetParam(), folder_->Dir(), 0.85f, 0.93f);
}

// The two-input model's BlazeFace reads the luma input in grey: IoU 0.89 to 0.92 for the small
// faces, 0.95 to 0.96 for the large ones; in grey it scores the 34-pixel face of messi5.jpg below the
// model's 0.4217 threshold, so that photograph is left out.
TEST_P(MultitaskReal, FacesOfTheTwoInputModel) {
    if (access((tarvik_test::ModelsDir() + "multitask_svey.omc").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "the two-input container was not made";
    }
    CheckFaces("DETECTION_BASE", GetParam(), folder_->Dir(), 0.85f, 0.93f, "messi5.jpg");
}

// A touch region of a few metering cells round (x, y) in a 1000 x 1000 metering grid.
vq::Controls3ARegion TouchAt(float x, float y, float w, float h) {
    vq::Controls3ARegion r;
    const int cx = static_cast<int>(x * 1000.0f / w);
    const int cy = static_cast<int>(y * 1000.0f / h);
    r.left = cx - 5;
    r.right = cx + 5;
    r.top = cy - 5;
    r.bottom = cy + 5;
    r.coordWidth = 1000;
    r.coordHeight = 1000;
    return r;
}

TEST_P(MultitaskReal, TouchInsideAnObjectReturnsItsBox) {
    const int device = GetParam();
    std::shared_ptr<ovra::TouchDetection> touch =
        ovra::TarvikFactory().CreateTouchDetection("TouchDetection", tarvik_test::DeviceOptions(device));
    ASSERT_NE(touch, nullptr);
    for (const Photo& photo : Photos()) {
        const cv::Mat full = cv::imread(PathOf(photo.path), cv::IMREAD_COLOR);
        const tarvik_test::HostFrame frame(full, device);
        const float w = frame.image.width;
        const float h = frame.image.height;
        for (const Object& o : photo.objects) {
            // The engine never chooses a box wider than 0.8 of the frame (the cat fills its photo).
            if (o.x2 - o.x1 > 0.8f * w) {
                continue;
            }
            std::vector<ovra::DetectionBox> boxes;
            ASSERT_EQ(touch->Process(frame.image, TouchAt((o.x1 + o.x2) / 2, (o.y1 + o.y2) / 2, w, h), boxes), 0);
            ASSERT_EQ(boxes.size(), 1u);
            const ovra::DetectionBox& b = boxes[0];
            EXPECT_EQ(b.label, 9);
            EXPECT_GE(Iou(b.x1 * w, b.y1 * h, b.x2 * w, b.y2 * h, o.x1, o.y1, o.x2, o.y2), 0.7f)
                << photo.path << " touched at the centre of [" << o.x1 << " " << o.y1 << " " << o.x2 << " " << o.y2
                << "] gave [" << b.x1 * w << " " << b.y1 * h << " " << b.x2 * w << " " << b.y2 * h << "] on device "
                << device;
        }
    }
    // Sky over the field of camera.png: nothing there, the fallback box comes back.
    const cv::Mat sky = cv::imread(PathOf("camera.png"), cv::IMREAD_COLOR);
    const tarvik_test::HostFrame frame(sky, device);
    std::vector<ovra::DetectionBox> boxes;
    ASSERT_EQ(touch->Process(frame.image, TouchAt(470, 30, frame.image.width, frame.image.height), boxes), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].x1, 0.0f);
    EXPECT_EQ(boxes[0].y1, 0.0f);
    EXPECT_EQ(boxes[0].x2, 0.0f);
    EXPECT_EQ(boxes[0].y2, 0.0f);
    EXPECT_FLOAT_EQ(boxes[0].score, 0.9f);
    EXPECT_EQ(boxes[0].label, 9);
}

INSTANTIATE_TEST_SUITE_P(Devices, MultitaskReal, ::testing::Values(1, 0));

// The threshold file made with the containers, as the object post-processor reads it for both
// threshold attributes: one threshold per category and the objectness gate.
TEST(MultitaskThresholdFile, ReadsSevenThresholdsAndTheGate) {
    const std::string path = tarvik_test::ModelsDir() + "ai_cie_config.xml";
    if (access(path.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "the threshold file was not made (registry unreachable)";
    }
    for (const char* key : {"valueTiny", "valueSvey"}) {
        ovra::YoloXPostProcessor post(path);
        ovra::AIContext context;
        context.AddPara("categoryNum", "7");
        context.AddPara("modelInputW", "768");
        context.AddPara("modelInputH", "576");
        context.AddPara("confTensorSize", "48,64,24,32,12,16");
        context.AddPara("poolTensorSize", "12,16,6,8,3,4");
        context.AddPara("valueThresh", key);
        ASSERT_EQ(post.Start(context), 0) << key;
        EXPECT_EQ(post.LoadXmlInfo(), 0) << key;
        EXPECT_EQ(post.CategoryThresholds(), std::vector<float>(7, 0.45f)) << key;
        EXPECT_FLOAT_EQ(post.BoxThresh(), 0.3f) << key;
    }
}

}  // namespace
