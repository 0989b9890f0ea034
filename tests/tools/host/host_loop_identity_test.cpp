// Identity over time on synthetic video with exact truth: faces cut from public photos of Debian's
// opencv-doc (messi5.jpg, basketball1.png, left06.jpg and two frames of Megamind.avi) pasted on its
// photos as backgrounds, in four shots joined by hard cuts, each shot with other people. The
// faces move, one is covered for five frames, one leaves for eight frames and comes back where it
// was. The real letterboxing face detector runs in the host loop on both devices, on every fourth
// frame and on every frame. Every kept box is given to the person whose pasted square holds its
// centre. Must hold: no identifier kept in two shots, at most one identifier change on a person
// per 500 face-frames, the first smoothed box of every face after a cut the detected box (IoU at
// least 0.9), and no fewer visible faces covered than the loop without cut detection and hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <string>
#include <vector>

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

const char* const kData = "/usr/share/doc/opencv-doc/examples/data/";
const char* const kModelName = "TK_FACE_DETECTION_BLAZEFACE_LETTERBOX";
constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kShotFrames = 90;
constexpr int kShots = 4;

using tarvik_test::Exists;
using tarvik_test::ModelsDir;

// A face of a source picture: the square around its face box (found by the detector on that
// picture, checked by eye), 1.6 times the box's longer side.
struct Person {
    const char* name;
    const char* file;
    int frame;  // of a video, or -1
    cv::Rect2f face;
};
const Person kPeople[] = {
    {"left06", "left06.jpg", -1, {240, 145, 110, 97}},   {"messi", "messi5.jpg", -1, {223, 97, 35, 37}},
    {"woman", "Megamind.avi", 90, {205, 167, 138, 139}}, {"basketball", "basketball1.png", -1, {72, 101, 28, 30}},
    {"man", "Megamind.avi", 230, {269, 129, 270, 270}},
};

cv::Mat ReadPicture(const std::string& file, int frame) {
    if (frame < 0) {
        return cv::imread(kData + file, cv::IMREAD_COLOR);
    }
    cv::VideoCapture capture(kData + file);
    cv::Mat picture;
    for (int i = 0; i <= frame && capture.read(picture); ++i) {
    }
    return picture.clone();
}

cv::Mat FacePatch(const Person& p, int side) {
    const cv::Mat picture = ReadPicture(p.file, p.frame);
    if (picture.empty()) {
        return cv::Mat();
    }
    const float s = 1.6f * std::max(p.face.width, p.face.height);
    const float cx = p.face.x + p.face.width / 2, cy = p.face.y + p.face.height / 2;
    cv::Rect square(static_cast<int>(cx - s / 2), static_cast<int>(cy - s / 2), static_cast<int>(s),
                    static_cast<int>(s));
    square &= cv::Rect(0, 0, picture.cols, picture.rows);
    cv::Mat patch;
    cv::resize(picture(square), patch, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
    return patch;
}

// Where each person of a shot is on frame f of the shot (x, y of the square's corner, or hidden).
struct Placement {
    int person;
    int side;
    int x0, y0;            // on the shot's first frame
    int dx;                // pixels per frame
    int hideFrom, hideTo;  // frames of the shot on which the face is not visible
    bool covered;          // hidden under a grey card (else gone from the picture)
};
struct Shot {
    const char* background;
    std::vector<Placement> faces;
};
const Shot kScript[kShots] = {
    // left06 walks right, covered for five frames; messi stands still
    {"building.jpg", {{0, 150, 100, 140, 2, 40, 45, true}, {1, 110, 460, 90, 0, 0, 0, false}}},
    // the woman where left06 ended, gone for eight frames and back where she was
    {"home.jpg", {{2, 170, 260, 120, 0, 50, 58, false}}},
    // the basketball player where the woman was, walking left
    {"aero1.jpg", {{3, 140, 270, 150, -2, 0, 0, false}}},
    // the man where the basketball player ended, and messi again at the other side
    {"fruits.jpg", {{4, 180, 80, 120, 1, 0, 0, false}, {1, 110, 450, 200, 0, 0, 0, false}}},
};

struct TruthFace {
    int person;
    cv::Rect square;
};

struct Clip {
    std::vector<cv::Mat> frames;
    std::vector<std::vector<TruthFace>> truth;  // the visible faces of each frame
    bool ok = false;
};

const Clip& TheClip() {
    static Clip clip;
    if (!clip.frames.empty() || clip.ok) {
        return clip;
    }
    std::map<std::pair<int, int>, cv::Mat> patches;
    for (int s = 0; s < kShots; ++s) {
        cv::Mat background = cv::imread(std::string(kData) + kScript[s].background, cv::IMREAD_COLOR);
        if (background.empty()) {
            return clip;
        }
        cv::resize(background, background, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
        for (int f = 0; f < kShotFrames; ++f) {
            cv::Mat frame = background.clone();
            std::vector<TruthFace> visible;
            for (const Placement& p : kScript[s].faces) {
                cv::Mat& patch = patches[{p.person, p.side}];
                if (patch.empty()) {
                    patch = FacePatch(kPeople[p.person], p.side);
                    if (patch.empty()) {
                        return clip;
                    }
                }
                const cv::Rect square(p.x0 + p.dx * f, p.y0, p.side, p.side);
                const bool hidden = f >= p.hideFrom && f < p.hideTo;
                if (hidden && !p.covered) {
                    continue;
                }
                patch.copyTo(frame(square));
                if (hidden) {
                    frame(square).setTo(cv::Scalar(120, 120, 120));
                } else {
                    visible.push_back({p.person, square});
                }
            }
            clip.frames.push_back(frame);
            clip.truth.push_back(visible);
        }
    }
    clip.ok = true;
    return clip;
}

int PersonOf(const ovra::TKFaceBBox& box, const std::vector<TruthFace>& truth) {
    const float cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    for (const TruthFace& t : truth) {
        if (cx >= t.square.x && cx <= t.square.x + t.square.width && cy >= t.square.y &&
            cy <= t.square.y + t.square.height) {
            return t.person;
        }
    }
    return -1;
}

struct Figures {
    int faceFrames = 0;  // visible faces over all frames
    int covered = 0;     // of them, covered by a kept box that is not held
    int changes = 0;     // identifier changes on a person within a shot
    int carried = 0;     // identifiers kept in two shots
    int cutsFound = 0;
    int cutsExtra = 0;
    float worstFirstIou = 1.0f;  // first smoothed box of a face after a cut against its detected box
    int firstBoxes = 0;
    std::string notes;
};

Figures RunClip(int device, int detectEvery, bool identity) {
    const Clip& clip = TheClip();
    const ovra::Options options = tarvik_host::DeviceOptions(device);
    auto detector = std::make_shared<ovra::TKFaceSCRFDDetectionUNI>();
    const std::string container =
        ModelsDir() + (device == 1 ? "/blazeface_letterbox.omc" : "/blazeface_letterbox_aipp.omc");
    Figures fig;
    if (detector->Init(container, kModelName, options) != 0) {
        ADD_FAILURE() << "the detector refused " << container;
        return fig;
    }
    tarvik_host::HostEngines engines;
    engines.detector = detector;
    engines.tracking = ovra::TarvikFactory().CreateFaceTracking();
    tarvik_host::HostLoopSettings settings;
    settings.detectEvery = detectEvery;
    settings.detectCuts = identity;
    settings.holdMissingFrames = identity ? settings.holdMissingFrames : 0;
    tarvik_host::HostLoop loop;
    if (engines.tracking == nullptr || loop.Init(engines, settings) != 0) {
        ADD_FAILURE() << "the loop did not start";
        return fig;
    }
    std::vector<uint8_t> nv12;
    std::map<int, std::set<int>> idShots;       // identifier -> shots it was kept in
    std::map<std::pair<int, int>, int> lastId;  // (shot, person) -> identifier last seen on them
    std::set<int> firstSeen;                    // identifiers whose first smoothed box was checked
    tarvik_host::HostFrameResult result;
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        const cv::Mat& bgr = clip.frames[i];
        const int shot = static_cast<int>(i) / kShotFrames;
        const tarvik_host::HostFrame frame = tarvik_host::MakeHostFrame(bgr, nv12, device);
        loop.Process(static_cast<int>(i), frame, result);
        const bool cutFrame = i > 0 && i % kShotFrames == 0;
        fig.cutsFound += result.cut && cutFrame ? 1 : 0;
        fig.cutsExtra += result.cut && !cutFrame ? 1 : 0;
        const std::vector<TruthFace>& truth = clip.truth[i];
        fig.faceFrames += static_cast<int>(truth.size());
        std::set<int> covered;
        for (size_t k = 0; k < result.smoothed.size(); ++k) {
            const ovra::TKFaceBBox& box = result.smoothed[k];
            if (box.faceID < 0) {
                continue;
            }
            idShots[box.faceID].insert(shot);
            const bool held = result.heldInput[k];
            const int person = PersonOf(box, truth);
            if (!held && person >= 0) {
                covered.insert(person);
                auto last = lastId.find({shot, person});
                if (last != lastId.end() && last->second != box.faceID) {
                    ++fig.changes;
                    fig.notes += "  frame " + std::to_string(i) + ": " + kPeople[person].name + " id " +
                                 std::to_string(last->second) + " -> " + std::to_string(box.faceID) + "\n";
                }
                lastId[{shot, person}] = box.faceID;
            }
            // The first box of an identifier in a shot after the first, on the detection frame that
            // found it.
            if (shot > 0 && result.detection && !held && firstSeen.insert(box.faceID).second) {
                const float overlap = ovra::FaceNNCommonUtils::GetBboxIOU(box, result.matched[k]);
                fig.worstFirstIou = std::min(fig.worstFirstIou, overlap);
                ++fig.firstBoxes;
            }
        }
        fig.covered += static_cast<int>(covered.size());
    }
    for (const auto& entry : idShots) {
        fig.carried += entry.second.size() > 1 ? 1 : 0;
    }
    return fig;
}

class HostLoopIdentity : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
    static void SetUpTestSuite() {
        ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
        ovra::RegisterOnnxBackend();
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "HostFaceDetectionLetterbox", nullptr, {kModelName, "blazeface_letterbox.omc"}, {{{1, 3, 256, 256}}},
            {{{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}}});
    }
    void SetUp() override {
        const int device = std::get<0>(GetParam());
        const std::string file = device == 1 ? "blazeface_letterbox.omc" : "blazeface_letterbox_aipp.omc";
        if (!Exists(ModelsDir() + "/" + file)) {
            GTEST_SKIP() << file << " is not in " << ModelsDir() << " (the real networks were not fetched)";
        }
        ASSERT_TRUE(TheClip().ok) << "the opencv-doc pictures could not be read";
    }
};

TEST_P(HostLoopIdentity, IdentifiersMeanPeople) {
    const int device = std::get<0>(GetParam());
    const int detectEvery = std::get<1>(GetParam());
    const Figures before = RunClip(device, detectEvery, false);
    const Figures after = RunClip(device, detectEvery, true);
    std::printf(
        "device %d, detector every %d frame(s): %d face-frames; without cut detection and hold: %d covered, "
        "%d changes, %d identifiers across a cut, first box IoU %.2f; with them: %d covered, %d changes, %d "
        "across a cut, first box IoU %.2f over %d faces, cuts found %d of %d (%d elsewhere)\n%s",
        device, detectEvery, after.faceFrames, before.covered, before.changes, before.carried,
        static_cast<double>(before.worstFirstIou), after.covered, after.changes, after.carried,
        static_cast<double>(after.worstFirstIou), after.firstBoxes, after.cutsFound, kShots - 1, after.cutsExtra,
        after.notes.c_str());
    EXPECT_EQ(after.cutsFound, kShots - 1);
    EXPECT_EQ(after.cutsExtra, 0);
    EXPECT_EQ(after.carried, 0);
    EXPECT_LE(after.changes * 500, after.faceFrames);
    EXPECT_GE(after.firstBoxes, 4);  // every face of the three shots after the first
    EXPECT_GE(after.worstFirstIou, 0.9f);
    EXPECT_GE(after.covered, before.covered);
    // The clip is made to show what the loop without them does wrong: the woman and the basketball
    // player inherit the identifier of the face that stood where they appear.
    EXPECT_GT(before.carried, 0);
}

INSTANTIATE_TEST_SUITE_P(DevicesAndCadences, HostLoopIdentity,
                         ::testing::Combine(::testing::Values(1, 0), ::testing::Values(4, 1)));

}  // namespace
