// The host loop on synthetic frames: a detector of the test's own finds the one bright square of the
// frame it is handed, so the test sees exactly what the loop gave the detector and what it made of
// the answer; the tracker and the smoothing service are the library's.
#include "tools/host/host_loop.h"
#include "tests/support/host_loop_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "platform/ai_framework/ai_framework.h"

namespace {

using ovra::TKFaceBBox;

using tarvik_test::WrapBytes;

// Finds the bounding box of the pixels brighter than 200 (first byte of a BGR pixel, or luma).
class BrightSquareDetector : public tarvik_test::TestDetector {
public:
    int32_t Process(const ovra::AIImageInfo& image, ovra::DetectionResults& results, ovra::DetectionConfig) override {
        ++calls;
        seenDegree = image.degree;
        seenWidth = image.width;
        seenHeight = image.height;
        if (failNext) {
            failNext = false;
            return 1;
        }
        const auto* t = dynamic_cast<ovra::AISimpleTensor*>(image.imageTensor.get());
        const auto* p = static_cast<const uint8_t*>(t->GetBuffer());
        const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
        const int step = image.format == ovra::TK_IMAGE_BGR888 ? 3 : 1;
        int l = w, top = h, r = -1, b = -1;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (p[(static_cast<size_t>(y) * w + x) * step] > 200) {
                    l = std::min(l, x), top = std::min(top, y), r = std::max(r, x + 1), b = std::max(b, y + 1);
                }
            }
        }
        if (r >= 0) {
            results.faceBboxes.push_back(TKFaceBBox{0.95f, float(l), float(top), float(r), float(b), 0});
        }
        return 0;
    }
    int calls = 0;
    int32_t seenDegree = -1;
    float seenWidth = 0, seenHeight = 0;
    bool failNext = false;
};

// A grey 4:2:0 frame with a textured square (values above 200, so the detector sees it too).
struct Frame {
    int width, height;
    std::vector<uint8_t> yuv;
    std::vector<uint8_t> bgr;
    tarvik_host::HostFrame host;
};

void DrawFrame(Frame& f, int width, int height, int x, int y, int side, int degree, bool bgrImage, bool cross = false,
               uint8_t background = 60) {
    f.width = width;
    f.height = height;
    f.yuv.assign(static_cast<size_t>(width) * height * 3 / 2, 128);
    std::fill(f.yuv.begin(), f.yuv.begin() + static_cast<long>(width) * height, background);
    std::mt19937 rng(7);
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            const bool dark = cross && (std::abs(r - side / 2) < side / 6 || std::abs(c - side / 2) < side / 6);
            f.yuv[static_cast<size_t>(y + r) * width + x + c] = dark ? 0 : static_cast<uint8_t>(205 + rng() % 50);
        }
    }
    f.bgr.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        f.bgr[3 * i] = f.bgr[3 * i + 1] = f.bgr[3 * i + 2] = f.yuv[i];
    }
    ovra::AIImageInfo yuv;
    yuv.width = static_cast<float>(width);
    yuv.height = static_cast<float>(height);
    yuv.stride = yuv.width;
    yuv.degree = degree;
    yuv.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
    yuv.imageTensor = WrapBytes(f.yuv);
    f.host.yuv = yuv;
    f.host.image = yuv;
    if (bgrImage) {
        f.host.image.format = ovra::TK_IMAGE_BGR888;
        f.host.image.imageTensor = WrapBytes(f.bgr);
    }
}

tarvik_host::HostLoopSettings Settings(int detectEvery, float redetectBelowPeak = 0.7f) {
    tarvik_host::HostLoopSettings settings;
    settings.detectEvery = detectEvery;
    settings.redetectBelowPeak = redetectBelowPeak;
    return settings;
}

struct Loop {
    std::shared_ptr<BrightSquareDetector> detector = std::make_shared<BrightSquareDetector>();
    tarvik_host::HostLoop loop;
    explicit Loop(int detectEvery = 5, float redetectBelowPeak = 0.7f)
        : Loop(Settings(detectEvery, redetectBelowPeak)) {}
    explicit Loop(const tarvik_host::HostLoopSettings& settings) {
        tarvik_host::HostEngines engines;
        engines.detector = detector;
        engines.tracking = ovra::TarvikFactory().CreateFaceTracking();
        EXPECT_EQ(loop.Init(engines, settings), 0);
    }
};

TEST(HostLoop, RequiresADetectorAndATracker) {
    tarvik_host::HostLoop loop;
    EXPECT_EQ(loop.Init(tarvik_host::HostEngines(), tarvik_host::HostLoopSettings()), 1);
    tarvik_host::HostFrameResult result;
    Frame f;
    DrawFrame(f, 64, 48, 10, 10, 8, 0, false);
    EXPECT_NE(loop.Process(0, f.host, result), 0);
}

// The detector reads the frame turned upright; its boxes come back in the sensor frame.
TEST(HostLoop, DetectsOnTheUprightFrameAndTurnsTheBoxesBack) {
    // Upright: a 160 x 96 frame with the square at (100, 20) .. (124, 44).
    const TKFaceBBox upright{0.95f, 100, 20, 124, 44, 0};
    struct Case {
        int degree;
        TKFaceBBox sensor;  // where the square lies when the content is turned clockwise by degree
    };
    const Case cases[] = {
        {0, {0, 100, 20, 124, 44, 0}},
        {90, {0, 96 - 44, 100, 96 - 20, 124, 0}},
        {180, {0, 160 - 124, 96 - 44, 160 - 100, 96 - 20, 0}},
        {270, {0, 20, 160 - 124, 44, 160 - 100, 0}},
    };
    for (bool bgr : {true, false}) {
        for (const Case& c : cases) {
            const bool turned = c.degree == 90 || c.degree == 270;
            Frame f;
            DrawFrame(f, turned ? 96 : 160, turned ? 160 : 96, int(c.sensor.left), int(c.sensor.top), 24, c.degree,
                      bgr);
            Loop l;
            tarvik_host::HostFrameResult result;
            ASSERT_EQ(l.loop.Process(0, f.host, result), 0) << c.degree;
            EXPECT_EQ(l.detector->seenDegree, 0);
            EXPECT_EQ(l.detector->seenWidth, 160.0f) << c.degree;
            EXPECT_EQ(l.detector->seenHeight, 96.0f) << c.degree;
            ASSERT_EQ(result.detected.size(), 1u) << c.degree;
            const TKFaceBBox& d = result.detected[0];
            EXPECT_EQ(std::vector<float>({d.left, d.top, d.right, d.bottom}),
                      std::vector<float>({c.sensor.left, c.sensor.top, c.sensor.right, c.sensor.bottom}))
                << "degree " << c.degree << (bgr ? " bgr" : " yuv");
            EXPECT_EQ(d.faceConf, upright.faceConf);
        }
    }
}

// The face jumps (a cut to a face that overlaps the old one): the box smoother still leans toward the
// old place, while the trackers learn the new detection itself.
TEST(HostLoop, TrackersLearnTheDetectedBoxes) {
    Loop l(5);
    Frame f;
    tarvik_host::HostFrameResult result;
    for (int i = 0; i < 5; ++i) {
        DrawFrame(f, 320, 240, 40, 40, 64, 0, true);
        ASSERT_EQ(l.loop.Process(i, f.host, result), 0);
    }
    const TKFaceBBox after{0, 70, 40, 134, 104, 0};
    DrawFrame(f, 320, 240, 70, 40, 64, 0, true);
    ASSERT_EQ(l.loop.Process(5, f.host, result), 0);
    ASSERT_TRUE(result.detection);
    ASSERT_EQ(result.detected.size(), 1u);
    ASSERT_EQ(result.faces.size(), 1u);
    EXPECT_LT(ovra::FaceNNCommonUtils::GetBboxIOU(result.faces[0].box, after), 0.8f);
    ASSERT_EQ(l.loop.Process(6, f.host, result), 0);
    ASSERT_FALSE(result.detection);
    ASSERT_EQ(result.tracked.size(), 1u);
    EXPECT_GT(ovra::FaceNNCommonUtils::GetBboxIOU(result.tracked[0], after), 0.8f);
}

// Two boxes, the bright square and a patch of the background.
class TwoBoxDetector : public tarvik_test::TestDetector {
public:
    int32_t Process(const ovra::AIImageInfo&, ovra::DetectionResults& results, ovra::DetectionConfig) override {
        results.faceBboxes.push_back(TKFaceBBox{0.95f, 40, 40, 104, 104, 0});
        results.faceBboxes.push_back(TKFaceBBox{0.9f, 200, 120, 240, 160, 0});
        return 0;
    }
};

// Calls a crop a face when its centre is bright (the square), and looks at what it is handed.
class CentreVerifier : public ovra::TKFaceClassification {
public:
    int32_t InitPreProcessParams(const std::string&) override { return 0; }
    int32_t Process(const ovra::AIImageInfo& image, float& conf) override {
        const auto* t = dynamic_cast<ovra::AISimpleTensor*>(image.imageTensor.get());
        const auto* p = static_cast<const uint8_t*>(t->GetBuffer());
        const int w = static_cast<int>(image.width);
        const size_t step = image.format == ovra::TK_IMAGE_BGR888 ? 3 : 1;
        sizes.push_back(w);
        corners.push_back(p[0]);
        conf = p[(static_cast<size_t>(w / 2) * w + w / 2) * step] > 200 ? 0.9f : 0.01f;
        return fail ? 1 : 0;
    }
    std::vector<int> sizes;
    std::vector<int> corners;
    bool fail = false;
};

// A detected box the verifier calls non-face goes neither to the trackers nor to the smoother; one
// it cannot judge stays, and the stage is reported.
TEST(HostLoop, BoxesTheVerifierCallsNonFaceAreTurnedAway) {
    for (bool bgr : {true, false}) {
        for (bool fail : {false, true}) {
            auto verifier = std::make_shared<CentreVerifier>();
            verifier->fail = fail;
            tarvik_host::HostEngines engines;
            engines.detector = std::make_shared<TwoBoxDetector>();
            engines.tracking = ovra::TarvikFactory().CreateFaceTracking();
            engines.verifier = verifier;
            tarvik_host::HostLoopSettings settings;
            settings.redetectBelowPeak = 0.0f;
            tarvik_host::HostLoop loop;
            ASSERT_EQ(loop.Init(engines, settings), 0);
            Frame f;
            DrawFrame(f, 320, 240, 40, 40, 64, 0, bgr);
            tarvik_host::HostFrameResult result;
            loop.Process(0, f.host, result);
            // Both crops at the classifier's input size; the square's crop reaches past the square into
            // the dark background, 1.4 times the box.
            EXPECT_EQ(verifier->sizes, (std::vector<int>{224, 224}));
            ASSERT_EQ(verifier->corners.size(), 2u);
            EXPECT_EQ(verifier->corners[0], 60);
            if (fail) {
                EXPECT_EQ(result.failedStage, tarvik_host::kStageVerify);
                EXPECT_EQ(result.detected.size(), 2u);
                EXPECT_TRUE(result.notFaces.empty());
                continue;
            }
            EXPECT_EQ(result.status, 0);
            ASSERT_EQ(result.detected.size(), 1u) << bgr;
            EXPECT_EQ(result.detected[0].left, 40.0f);
            ASSERT_EQ(result.notFaces.size(), 1u);
            EXPECT_EQ(result.notFaces[0].left, 200.0f);
            EXPECT_FLOAT_EQ(result.notFaceConf.at(0), 0.01f);
            EXPECT_EQ(result.matched.size(), 1u);
            EXPECT_EQ(result.faces.size(), 1u);
            EXPECT_EQ(result.stageCalls[tarvik_host::kStageVerify], 1);
            ASSERT_EQ(loop.Process(1, f.host, result), 0);
            EXPECT_FALSE(result.detection);
            EXPECT_EQ(result.tracked.size(), 1u) << "only the face was handed to the trackers";
        }
    }
}

TEST(HostLoop, IdentifiersPersistAcrossDetectionAndTracking) {
    Loop l(3);
    Frame f;
    tarvik_host::HostFrameResult result;
    int id = -2;
    for (int i = 0; i < 10; ++i) {
        DrawFrame(f, 320, 240, 100 + i, 80, 64, 0, true);
        ASSERT_EQ(l.loop.Process(i, f.host, result), 0);
        EXPECT_EQ(result.detection, i % 3 == 0);
        ASSERT_EQ(result.faces.size(), 1u) << i;
        if (id == -2) {
            id = result.faces[0].box.faceID;
        }
        EXPECT_EQ(result.faces[0].box.faceID, id) << i;
    }
}

// The face's texture changes in place (it turns, the light changes): the tracker's peak drops below
// what the box smoother keeps. Detecting on that frame keeps the face and its identifier; with the
// fixed cadence the face is rejected and its history dropped.
TEST(HostLoop, ALowTrackerPeakRunsTheDetectorBeforeTheFaceIsLost) {
    for (float redetect : {0.7f, 0.0f}) {
        Loop l(5, redetect);
        Frame f;
        tarvik_host::HostFrameResult result;
        DrawFrame(f, 320, 240, 100, 80, 64, 0, true);
        ASSERT_EQ(l.loop.Process(0, f.host, result), 0);
        ASSERT_EQ(result.faces.size(), 1u);
        const int id = result.faces[0].box.faceID;
        DrawFrame(f, 320, 240, 100, 80, 64, 0, true, true);
        ASSERT_EQ(l.loop.Process(1, f.host, result), 0);
        ASSERT_EQ(result.tracked.size(), 1u);
        ASSERT_LT(result.tracked[0].faceConf, 0.7f);
        if (redetect > 0.0f) {
            EXPECT_TRUE(result.detection);
            EXPECT_TRUE(result.earlyDetection);
            ASSERT_EQ(result.faces.size(), 1u);
            EXPECT_EQ(result.faces[0].box.faceID, id);
            // The cadence starts again from the early detection.
            for (int i = 2; i < 6; ++i) {
                ASSERT_EQ(l.loop.Process(i, f.host, result), 0);
                EXPECT_FALSE(result.detection) << i;
            }
            ASSERT_EQ(l.loop.Process(6, f.host, result), 0);
            EXPECT_TRUE(result.detection);
        } else {
            EXPECT_FALSE(result.detection);
            EXPECT_TRUE(result.faces.empty());
            ASSERT_EQ(result.smoothed.size(), 1u);
            EXPECT_EQ(result.smoothed[0].faceID, -1);
        }
    }
}

// A failing detector is reported with its stage; the trackers carry the faces through that frame,
// and the next detection frame is whole.
TEST(HostLoop, AFailedStageIsReportedAndTheLoopGoesOn) {
    Loop l(2);
    Frame f;
    DrawFrame(f, 320, 240, 100, 80, 64, 0, true);
    tarvik_host::HostFrameResult result;
    l.detector->failNext = true;
    EXPECT_EQ(l.loop.Process(0, f.host, result), 1);
    EXPECT_EQ(result.failedStage, tarvik_host::kStageDetect);
    EXPECT_TRUE(result.faces.empty());  // nothing to track yet
    EXPECT_EQ(l.loop.Process(1, f.host, result), 0);
    EXPECT_TRUE(result.detection);  // the detection is due at once
    ASSERT_EQ(result.faces.size(), 1u);
    const int id = result.faces[0].box.faceID;
    EXPECT_EQ(l.loop.Process(2, f.host, result), 0);
    EXPECT_FALSE(result.detection);
    l.detector->failNext = true;
    EXPECT_EQ(l.loop.Process(3, f.host, result), 1);
    EXPECT_EQ(result.failedStage, tarvik_host::kStageDetect);
    EXPECT_FALSE(result.detection);
    ASSERT_EQ(result.tracked.size(), 1u);
    ASSERT_EQ(result.faces.size(), 1u);
    EXPECT_EQ(result.faces[0].box.faceID, id);
    EXPECT_EQ(l.loop.Process(4, f.host, result), 0);
    EXPECT_EQ(result.failedStage, -1);
    ASSERT_EQ(result.faces.size(), 1u);
    EXPECT_EQ(result.faces[0].box.faceID, id);

    // A degree outside the four orientations is a failure of the detection too, not a guess.
    Loop fresh(1);
    f.host.image.degree = 45;
    EXPECT_EQ(fresh.loop.Process(0, f.host, result), 1);
    EXPECT_EQ(result.failedStage, tarvik_host::kStageDetect);
    EXPECT_EQ(fresh.detector->calls, 0);
}

// A hard cut to another face that overlaps the old one, on a tracking frame and with the detector
// on every frame. With cut detection the cut frame runs the detector, the new face gets a new
// identifier and its first smoothed box is the detected box; without it the old history takes the
// new face over and its smoothed box trails the old place.
TEST(HostLoop, ACutRestartsTheFacesAndTheFirstBoxIsTheDetectedOne) {
    const TKFaceBBox after{0, 70, 50, 134, 114, 0};
    for (int detectEvery : {5, 1}) {
        for (bool detectCuts : {true, false}) {
            tarvik_host::HostLoopSettings settings = Settings(detectEvery);
            settings.detectCuts = detectCuts;
            Loop l(settings);
            Frame f;
            tarvik_host::HostFrameResult result;
            int id = -1;
            for (int i = 0; i < 3; ++i) {
                DrawFrame(f, 320, 240, 40, 40, 64, 0, true);
                ASSERT_EQ(l.loop.Process(i, f.host, result), 0);
                ASSERT_EQ(result.faces.size(), 1u);
                EXPECT_FALSE(result.cut) << i;
                id = result.faces[0].box.faceID;
            }
            DrawFrame(f, 320, 240, 70, 50, 64, 0, true, false, 150);
            ASSERT_EQ(l.loop.Process(3, f.host, result), 0);
            const std::string what = "every " + std::to_string(detectEvery) + (detectCuts ? " with" : " without");
            ASSERT_EQ(result.faces.size(), 1u) << what;
            const float overlap = ovra::FaceNNCommonUtils::GetBboxIOU(result.faces[0].box, after);
            if (detectCuts) {
                EXPECT_TRUE(result.cut) << what;
                EXPECT_TRUE(result.detection) << what;
                EXPECT_GT(result.cutDistance.histogram, 0.3f) << what;
                EXPECT_NE(result.faces[0].box.faceID, id) << what;
                EXPECT_EQ(overlap, 1.0f) << what;
            } else {
                EXPECT_FALSE(result.cut) << what;
                EXPECT_EQ(result.faces[0].box.faceID, id) << what;
                EXPECT_LT(overlap, 0.9f) << what;
            }
        }
    }
}

// The face is hidden for three frames (the detector, on every frame, does not find it) and comes
// back where it was. Held at its last box, it keeps its identifier if the hold lasts the gap; a
// held face has no per-face results and its box stays where it was last seen.
TEST(HostLoop, AMissedFaceIsHeldAndKeepsItsIdentifier) {
    struct Case {
        int holdMissingFrames;
        int heldFrames;  // of the three hidden frames
        bool sameId;
    };
    const Case cases[] = {{12, 3, true}, {3, 3, true}, {2, 2, false}, {0, 0, false}};
    for (const Case& c : cases) {
        tarvik_host::HostLoopSettings settings = Settings(1);
        settings.holdMissingFrames = c.holdMissingFrames;
        Loop l(settings);
        Frame f;
        tarvik_host::HostFrameResult result;
        TKFaceBBox seen;
        for (int i = 0; i < 3; ++i) {
            DrawFrame(f, 320, 240, 100, 80, 64, 0, true);
            ASSERT_EQ(l.loop.Process(i, f.host, result), 0);
            ASSERT_EQ(result.faces.size(), 1u);
            seen = result.faces[0].box;
        }
        int held = 0;
        for (int i = 3; i < 6; ++i) {
            DrawFrame(f, 320, 240, 100, 80, 0, 0, true);
            ASSERT_EQ(l.loop.Process(i, f.host, result), 0);
            EXPECT_FALSE(result.cut);
            EXPECT_TRUE(result.detected.empty());
            if (!result.faces.empty()) {
                ++held;
                EXPECT_TRUE(result.faces[0].held);
                EXPECT_EQ(result.faces[0].box.faceID, seen.faceID);
                EXPECT_EQ(ovra::FaceNNCommonUtils::GetBboxIOU(result.faces[0].box, seen), 1.0f);
                EXPECT_FALSE(result.faces[0].hasPoints);
            }
        }
        EXPECT_EQ(held, c.heldFrames) << "hold " << c.holdMissingFrames;
        DrawFrame(f, 320, 240, 100, 80, 64, 0, true);
        ASSERT_EQ(l.loop.Process(6, f.host, result), 0);
        ASSERT_EQ(result.faces.size(), 1u);
        EXPECT_FALSE(result.faces[0].held);
        EXPECT_EQ(result.faces[0].box.faceID == seen.faceID, c.sameId) << "hold " << c.holdMissingFrames;
    }
}

// Gives the background of a frame two tones, split at column split (the square keeps its pixels).
void TwoTone(Frame& f, int split, uint8_t left, uint8_t right) {
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            uint8_t& v = f.yuv[static_cast<size_t>(y) * f.width + x];
            if (v == 60) {
                v = x < split ? left : right;
            }
        }
    }
    for (size_t i = 0; i < static_cast<size_t>(f.width) * f.height; ++i) {
        f.bgr[3 * i] = f.bgr[3 * i + 1] = f.bgr[3 * i + 2] = f.yuv[i];
    }
}

// A cut whose luma moves less than the rule for the luma alone asks: on a tracking frame where the
// tracker's peak collapses with it, it is a cut; on a detection frame, with no tracker to tell, the
// face that overlaps its old place keeps its history.
TEST(HostLoop, ACollapsedTrackerWithAModerateLumaChangeIsACut) {
    for (int detectEvery : {5, 1}) {
        Loop l(detectEvery);
        Frame f;
        tarvik_host::HostFrameResult result;
        int id = -1;
        for (int i = 0; i < 3; ++i) {
            DrawFrame(f, 320, 240, 100, 80, 64, 0, true);
            TwoTone(f, 150, 40, 100);
            ASSERT_EQ(l.loop.Process(i, f.host, result), 0);
            ASSERT_EQ(result.faces.size(), 1u);
            id = result.faces[0].box.faceID;
        }
        DrawFrame(f, 320, 240, 120, 100, 64, 0, true);
        TwoTone(f, 150, 100, 40);
        ASSERT_EQ(l.loop.Process(3, f.host, result), 0);
        const tarvik_host::HostLoopSettings defaults;
        ASSERT_GE(result.cutDistance.histogram, defaults.cutWeakHistogram);
        ASSERT_LT(result.cutDistance.histogram, defaults.cutHistogram);
        ASSERT_GE(result.cutDistance.blocks, defaults.cutBlocks);
        ASSERT_TRUE(result.detection);
        ASSERT_EQ(result.faces.size(), 1u);
        if (detectEvery == 5) {
            // The tracker's peak fell below 0.7: its box is forgotten with the shot.
            EXPECT_TRUE(result.earlyDetection);
            EXPECT_TRUE(result.tracked.empty());
            EXPECT_TRUE(result.cut);
            EXPECT_NE(result.faces[0].box.faceID, id);
        } else {
            EXPECT_FALSE(result.cut);
            EXPECT_EQ(result.faces[0].box.faceID, id);
        }
    }
}

}  // namespace
