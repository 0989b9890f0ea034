/*
 * Feeds the 416 and 640 face box smoothers with hand-made matches, histories and boxes, and checks
 * every result by exact comparison. Smoothing is the full path: it finds a match's box by
 * identifier, picks thresholds for it, accepts or rejects it, and writes the outcome into matches,
 * histories and faces in place. The other tests call single steps directly: the threshold lookup,
 * the stable counter, the blending of boxes and the update for new faces. Histories carry the
 * state from one frame to the next, while the boxes are supplied anew for each call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_smooth.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::AIImageInfo;
using ovra::TKFaceBBox;
using ovra::TKFaceBBoxHistoryInfo;
using ovra::TKFaceBboxSmooth416;
using ovra::TKFaceBboxSmooth640;
using ovra::TKFaceBboxThreshold;
using ovra::TKFaceHistoryMatchInfo;

AIImageInfo Frame(float width, float height) {
    AIImageInfo image;
    image.width = width;
    image.height = height;
    return image;
}

// The braces fill TKFaceBBox by position, so this helper depends on its field order. The last two
// coordinates are the right and bottom corners, not a width and height.
TKFaceBBox Box(float conf, float l, float t, float r, float b, int32_t id = 0) {
    return TKFaceBBox{conf, l, t, r, b, id};
}

// The comparison is exact, so a threshold must be the same float as the literal in the table. Mind
// the argument order: the low IoU comes before the high one, but the high confidence comes before
// the low one.
void ExpectThreshold(const TKFaceBboxThreshold& th, float iouLow, float iouHigh, float confHigh, float confLow,
                     int32_t limit) {
    EXPECT_EQ(th.iouLow, iouLow);
    EXPECT_EQ(th.iouHigh, iouHigh);
    EXPECT_EQ(th.confHigh, confHigh);
    EXPECT_EQ(th.confLow, confLow);
    EXPECT_EQ(th.slowDownLimit, limit);
}

struct ThresholdCase {
    const char* name;
    float side;  // square face in a 1000 x 1000 frame: size = 2 * side / 1000
    uint32_t faceCount;
    float iouLow, iouHigh, confHigh, confLow;
    int32_t limit;
};

// The smoother is built inside the loop so that each row starts with nothing loaded. The rows
// bracket the size classes: 0.81 is already large, 0.5 is medium and 0.2 is small. Only the IoU
// pair changes with size; confidences and limit stay the same.
TEST(TKFaceBboxSmooth640, ThresholdsBySizeEvenBeforeAnyLoad) {
    const ThresholdCase cases[] = {
        {"large", 450, 1, 0.15f, 0.85f, 0.83f, 0.7f, 175},           // size 0.9
        {"medium", 250, 1, 0.15f, 0.75f, 0.83f, 0.7f, 175},          // 0.5
        {"small", 100, 12, 0.1f, 0.7f, 0.83f, 0.7f, 175},            // 0.2; the face count is not used
        {"tiny", 30, 1, 0.1f, 0.7f, 0.83f, 0.7f, 175},               // 0.06
        {"large over 0.8", 405, 3, 0.15f, 0.85f, 0.83f, 0.7f, 175},  // 0.81
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE(c.name);
        TKFaceBboxSmooth640 smoother;  // parameters zero: the lookup loads them itself
        TKFaceBboxThreshold th;
        smoother.GetBboxIOUAndConfTh(Frame(1000, 1000), Box(0.9f, 0, 0, c.side, c.side), c.faceCount, th);
        ExpectThreshold(th, c.iouLow, c.iouHigh, c.confHigh, c.confLow, c.limit);
    }
}

// Here the face count can override the size. A lone face of size 0.9 gets its own set with a limit
// of 35 instead of 175. Eleven faces of size 1.2 get IoU (0.5, 0.75), although two faces of that
// same size get (0.55, 0.85).
TEST(TKFaceBboxSmooth416, ThresholdsByFaceCountAndSize) {
    const ThresholdCase cases[] = {
        {"single face", 450, 1, 0.65f, 0.87f, 0.87f, 0.7f, 35}, {"crowd of 11", 600, 11, 0.5f, 0.75f, 0.87f, 0.7f, 175},
        {"large", 600, 2, 0.55f, 0.85f, 0.87f, 0.7f, 175},   // size 1.2
        {"medium", 250, 10, 0.5f, 0.75f, 0.87f, 0.7f, 175},  // 0.5
        {"small", 100, 2, 0.4f, 0.7f, 0.87f, 0.7f, 175},     // 0.2
        {"tiny is small", 10, 2, 0.4f, 0.7f, 0.87f, 0.7f, 175},
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE(c.name);
        TKFaceBboxSmooth416 smoother;
        // The parameters are loaded by an explicit call here, while the 640 test leaves the
        // loading to the lookup.
        smoother.TKFaceParametersInit();
        TKFaceBboxThreshold th;
        smoother.GetBboxIOUAndConfTh(Frame(1000, 1000), Box(0.9f, 0, 0, c.side, c.side), c.faceCount, th);
        ExpectThreshold(th, c.iouLow, c.iouHigh, c.confHigh, c.confLow, c.limit);
    }
}

// One tracked face (identifier 7) in a 640 x 480 frame. A 100-pixel face is medium: IoU (0.15, 0.75),
// confidence (0.83, 0.7), slow-down limit 175. The stable box equals the input box so that the normal
// and slow-down paths move stableCount from 2 to 1, re-initialisation sets it to 5 and rejection
// leaves it at 2.
struct PathCase {
    const char* name;
    float iou;
    float conf;
    float width, height;
    uint32_t faceCount;
    bool enableSlowDown;
    // The history's slowDownCount before the call; the last field is the value expected after it.
    int32_t slowDownStart;
    bool kept;
    int32_t stableCount;
    int32_t slowDownCount;
};

TEST(TKFaceBboxSmooth640, PathsOfOneFace) {
    const PathCase cases[] = {
        {"A strong overlap at exactly confHigh", 0.5f, 0.83f, 100, 100, 1, true, 3, true, 1, 0},
        {"A with slow-down off keeps the count", 0.5f, 0.9f, 100, 100, 12, false, 3, true, 1, 3},
        {"confHigh exactly and weak overlap: no re-init", 0.15f, 0.83f, 100, 100, 1, true, 3, false, 2, 3},
        {"B still overlap, few faces", 0.8f, 0.75f, 100, 100, 9, true, 3, true, 1, 0},
        {"B disabled with 10 faces", 0.8f, 0.75f, 100, 100, 10, true, 3, false, 2, 3},
        {"C slow-down", 0.5f, 0.75f, 100, 100, 9, true, 3, true, 1, 4},
        {"C at the limit", 0.5f, 0.75f, 100, 100, 1, true, 175, false, 2, 175},
        {"C below the limit", 0.5f, 0.75f, 100, 100, 1, true, 174, true, 1, 175},
        {"C with slow-down off", 0.5f, 0.75f, 100, 100, 1, false, 3, false, 2, 3},
        {"C disabled with 10 faces", 0.5f, 0.75f, 100, 100, 10, true, 3, false, 2, 3},
        {"C needs iou below iouHigh", 0.75f, 0.75f, 100, 100, 1, true, 3, false, 2, 3},
        {"D re-init", 0.05f, 0.9f, 100, 100, 1, true, 3, true, 5, 0},
        {"D re-init, slow-down off keeps the count", 0.05f, 0.9f, 100, 100, 1, false, 3, true, 5, 3},
        {"D rejects 12.9 pixels", 0.0f, 0.99f, 12.9f, 12.9f, 1, true, 3, false, 2, 3},
        {"D takes one side of 13 pixels", 0.0f, 0.99f, 13.0f, 5.0f, 1, true, 3, true, 5, 0},
        {"D takes a 13-pixel height", 0.0f, 0.99f, 5.0f, 13.0f, 1, true, 3, true, 5, 0},
        {"weak", 0.1f, 0.6f, 100, 100, 1, true, 3, false, 2, 3},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TKFaceBBox box = Box(c.conf, 200, 150, 200 + c.width, 150 + c.height, 7);
        // The IoU under test is handed over in the match and is not derived from the boxes, which
        // coincide. That lets a row choose any overlap without moving the face.
        std::vector<TKFaceHistoryMatchInfo> matches{{7, c.iou, true, true}};
        std::vector<TKFaceBBoxHistoryInfo> histories(1);
        histories[0].bboxHistoryWindows.push_back(box);
        histories[0].stableBbox = box;
        histories[0].stableCount = 2;
        histories[0].slowDownCount = c.slowDownStart;
        // the other boxes only set the face count; they carry identifiers of no history
        std::vector<TKFaceBBox> faces{box};
        // Counting starts at 1 because the tracked face is already in the list, so a faceCount of
        // 9 adds eight boxes with identifiers 101 to 108.
        for (uint32_t k = 1; k < c.faceCount; ++k) {
            faces.push_back(Box(0.9f, 0, 0, 10, 10, 100 + static_cast<int32_t>(k)));
        }
        TKFaceBboxSmooth640 smoother;
        ASSERT_EQ(smoother.Smoothing(Frame(640, 480), c.enableSlowDown, matches, histories, faces), 0);
        // A rejected face is marked with -1 in both lists and not erased, so sizes and positions
        // stay as the caller passed them.
        EXPECT_EQ(faces[0].faceID, c.kept ? 7 : -1);
        EXPECT_EQ(matches[0].faceID, c.kept ? 7 : -1);
        EXPECT_EQ(histories[0].stableCount, c.stableCount);
        EXPECT_EQ(histories[0].slowDownCount, c.slowDownCount);
        // Only an accepted face adds its output to the window, which already holds one box.
        EXPECT_EQ(histories[0].bboxHistoryWindows.size(), c.kept ? 2u : 1u);
        for (uint32_t k = 1; k < c.faceCount; ++k) {
            EXPECT_EQ(faces[k].faceID, 100 + static_cast<int32_t>(k));
        }
    }
}

// A still face lowers the count by one down to a floor of -5. A moving face raises it by five up
// to a cap of 5, so -5 becomes 0, -1 becomes 4, and both 0 and 3 become 5.
TEST(TKFaceBboxSmooth, StableCountSteps) {
    struct Case {
        int32_t start;
        bool still;
        int32_t end;
    };
    const Case cases[] = {{5, true, 4},   {1, true, 0},   {0, true, -1}, {-3, true, -4}, {-4, true, -5}, {-5, true, -5},
                          {-5, false, 0}, {-1, false, 4}, {0, false, 5}, {3, false, 5},  {5, false, 5}};
    TKFaceBboxSmooth640 smoother;
    TKFaceBboxThreshold th;
    // Only iouHigh is set, because it alone separates still from moving. The 100 x 80 box lies
    // inside the 100 x 100 one, giving 8000 / 10000 = 0.8, which is above 0.75.
    th.iouHigh = 0.75f;
    const TKFaceBBox stable = Box(0.9f, 0, 0, 100, 100);
    const TKFaceBBox still = Box(0.9f, 0, 0, 100, 80);  // IoU 0.8
    const TKFaceBBox moved = Box(0.9f, 0, 0, 100, 75);  // IoU exactly 0.75 is not still
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << (c.still ? " still" : " moving"));
        TKFaceBBoxHistoryInfo history;
        history.stableBbox = stable;
        history.stableCount = c.start;
        smoother.UpdateStableSlowDown(th, c.still ? still : moved, history);
        EXPECT_EQ(history.stableCount, c.end);
    }
}

// Confidence and identifier come from the fresh box in every row; only the coordinates are
// smoothed. When the box is held, the history keeps its stable box untouched, including its own
// confidence 0.5 and identifier 3. Otherwise the output also becomes the new stable box.
TEST(TKFaceBboxSmooth, SmoothBboxHoldsBlendsOrTakes) {
    const TKFaceBBox stable = Box(0.5f, 100, 100, 200, 200, 3);
    const TKFaceBBox fresh = Box(0.9f, 120, 110, 220, 230, 4);
    struct Case {
        const char* name;
        int32_t stableCount;
        float iou;
        TKFaceBBox out;
        TKFaceBBox stableAfter;
    };
    // Each edge is the midpoint of the two boxes: left (100 + 120) / 2 = 110, top (100 + 110) / 2
    // = 105, right 210 and bottom (200 + 230) / 2 = 215.
    const TKFaceBBox blended = Box(0.9f, 110, 105, 210, 215, 4);
    const Case cases[] = {
        {"still face held whatever the match", 0, 0.3f, Box(0.9f, 100, 100, 200, 200, 4), stable},
        {"close match held", 2, 0.95f, Box(0.9f, 100, 100, 200, 200, 4), stable},
        {"moving face half-way", 2, 0.5f, blended, blended},
        {"lowest blend", 2, 0.1f, blended, blended},
        {"weak match taken as it is", 2, 0.09f, fresh, fresh},
    };
    TKFaceBboxSmooth640 smoother;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKFaceBBoxHistoryInfo history;
        history.stableBbox = stable;
        history.stableCount = c.stableCount;
        TKFaceBBox face = fresh;
        smoother.SmoothBbox(TKFaceHistoryMatchInfo{4, c.iou, true, true}, face, history);
        // SmoothBbox changes both the face and the history in place, so each is paired with its
        // own expected box.
        const TKFaceBBox* pairs[2][2] = {{&face, &c.out}, {&history.stableBbox, &c.stableAfter}};
        for (auto& p : pairs) {
            EXPECT_EQ(p[0]->left, p[1]->left);
            EXPECT_EQ(p[0]->top, p[1]->top);
            EXPECT_EQ(p[0]->right, p[1]->right);
            EXPECT_EQ(p[0]->bottom, p[1]->bottom);
            EXPECT_EQ(p[0]->faceConf, p[1]->faceConf);
            EXPECT_EQ(p[0]->faceID, p[1]->faceID);
        }
    }
}

TEST(TKFaceBboxSmooth, WindowKeepsTheLastFourOutputs) {
    TKFaceBboxSmooth640 smoother;
    // Matches and histories live outside the loop to carry state across frames. Each frame has to
    // be accepted, since a rejection would set the match's identifier to -1.
    std::vector<TKFaceHistoryMatchInfo> matches{{1, 0.0f, true, false}};
    std::vector<TKFaceBBoxHistoryInfo> histories(1);
    for (int frame = 0; frame < 6; ++frame) {
        // a new strong box every frame: re-initialised each time, output equals input
        std::vector<TKFaceBBox> faces{Box(0.9f, 10.0f * frame, 0, 10.0f * frame + 50, 50, 1)};
        ASSERT_EQ(smoother.Smoothing(Frame(640, 480), true, matches, histories, faces), 0);
    }
    const auto& window = histories[0].bboxHistoryWindows;
    ASSERT_EQ(window.size(), 4u);
    // The window runs from oldest to newest. Six frames had left edges 0 to 50, and the first two
    // have dropped out, leaving 20, 30, 40 and 50.
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(window[k].left, 10.0f * (k + 2));
    }
}

TEST(TKFaceBboxSmooth, OnlyTheFirstBoxOfAnIdentifierIsProcessed) {
    TKFaceBboxSmooth640 smoother;
    std::vector<TKFaceHistoryMatchInfo> matches{{1, 0.0f, true, false}};
    std::vector<TKFaceBBoxHistoryInfo> histories(1);
    // The order matters: the weak box comes first and is the one judged, although the second would
    // be strong enough for re-initialisation.
    std::vector<TKFaceBBox> faces{Box(0.5f, 0, 0, 50, 50, 1), Box(0.9f, 0, 0, 50, 50, 1)};
    ASSERT_EQ(smoother.Smoothing(Frame(640, 480), true, matches, histories, faces), 0);
    EXPECT_EQ(faces[0].faceID, -1);  // weak: rejected
    EXPECT_EQ(faces[1].faceID, 1);   // a second box of the same face is not looked at
}

TEST(TKFaceBboxSmooth, Failures) {
    tarvik_test::LogCapture capture;
    TKFaceBboxSmooth640 smoother;
    std::vector<TKFaceHistoryMatchInfo> matches{{1, 0.0f, true, false}};
    std::vector<TKFaceBBoxHistoryInfo> histories;
    std::vector<TKFaceBBox> faces{Box(0.9f, 0, 0, 50, 50, 1)};
    // Matches and histories are parallel lists, so one match without a history is refused with 1
    // before any face is changed.
    EXPECT_EQ(smoother.Smoothing(Frame(640, 480), true, matches, histories, faces), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"historyMatchInfossize = 1, bboxHistoryInfosSize = 0"});
    EXPECT_EQ(faces[0].faceID, 1);

    // Clearing drops the size message, so the comparison below sees just the two messages from the
    // next calls.
    capture.Clear();
    smoother.UpdataNewFaceInfo(true, histories, faces, 0, 0);
    // The first call had a face but no history, this one has a history but no face. Either empty
    // list gives the same message, and the history is left as it was.
    std::vector<TKFaceBBoxHistoryInfo> one(1);
    smoother.UpdataNewFaceInfo(true, one, {}, 0, 0);
    EXPECT_EQ(one[0].stableCount, 0);
    EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"bboxHistoryInfos or faceBboxes is empty.",
                                                             "bboxHistoryInfos or faceBboxes is empty."}));
}

}  // namespace
