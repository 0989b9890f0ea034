/*
 * Drives the face smoothing service frame by frame and checks the identifiers, smoothed values and
 * log messages it returns. The service keeps parallel per-face histories: matching ties each input
 * box to a history or opens a new one, the smoothers then work from the stored records, and an
 * update closes the frame and drops faces that were not seen. A helper runs these calls in that
 * order and checks the invariant after each, so most tests are tables of inputs and expected
 * outputs. State carries over from frame to frame, which makes the order of the rows part of each
 * test. Later tests call the steps singly to reach thresholds and failure paths that a normal
 * frame does not.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/tarvik/face_smooth_service.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::AIImageInfo;
using ovra::FaceSmoothService;
using ovra::TKFaceAttr;
using ovra::TKFaceBBox;
using ovra::TKFaceEulerAngle;
using ovra::TKFacePoints;

// Opens the service's histories to the checks below.
class ServiceProbe : public FaceSmoothService {
public:
    using FaceSmoothService::angleHistoryInfos_;
    using FaceSmoothService::attrHistoryInfos_;
    using FaceSmoothService::bboxHistoryInfos_;
    using FaceSmoothService::historyMatchInfos_;
    using FaceSmoothService::pointsHistoryInfos_;
};

// The five vectors are parallel, entry k of the box history belongs to match entry k, identifiers are
// unique and every window stays bounded.
void ExpectInvariant(const ServiceProbe& s, const char* after) {
    // The ASSERT checks leave only this function, not the calling test, but they stop before the
    // loop indexes four other vectors with n. The trace names the service call that came just
    // before.
    SCOPED_TRACE(after);
    ASSERT_EQ(s.CheckFaceHistoryInfoSize(), 0);
    const size_t n = s.historyMatchInfos_.size();
    ASSERT_EQ(s.bboxHistoryInfos_.size(), n);
    ASSERT_EQ(s.pointsHistoryInfos_.size(), n);
    ASSERT_EQ(s.attrHistoryInfos_.size(), n);
    ASSERT_EQ(s.angleHistoryInfos_.size(), n);
    std::set<int32_t> ids;
    for (size_t k = 0; k < n; ++k) {
        const int32_t id = s.historyMatchInfos_[k].faceID;
        // Entries marked -1 carry no identity of their own and several may exist at once, so they
        // are left out of the uniqueness, ownership and window checks.
        if (id == -1) {
            continue;
        }
        EXPECT_GE(id, 0);
        EXPECT_LT(id, 5000);
        EXPECT_TRUE(ids.insert(id).second) << "duplicate identifier " << id;
        const auto& boxes = s.bboxHistoryInfos_[k].bboxHistoryWindows;
        // A new face has a match entry before its first box is smoothed, so its window may still
        // be empty here, and back() on an empty vector is undefined.
        if (!boxes.empty()) {
            EXPECT_EQ(boxes.back().faceID, id);
        }
        // These limits are the largest window sizes seen after any call, so a smoother that adds a
        // record before trimming must trim before it returns.
        EXPECT_LE(boxes.size(), 4u);
        EXPECT_LE(s.pointsHistoryInfos_[k].pointsHistoryWindows.size(), 3u);
        EXPECT_LE(s.attrHistoryInfos_[k].attrHistoryWindows.size(), 20u);
        EXPECT_LE(s.angleHistoryInfos_[k].angleHistoryWindows.size(), 2u);
    }
}

// The fields go in as confidence, left, top, right, bottom, identifier. The defaults are accepted
// as a new face: 0.9 is above the 0.83 that is still rejected, and 100 pixels is well over the
// size limit. The identifier 0 is only a start value that matching overwrites.
TKFaceBBox Box(float left, float top, float conf = 0.9f, float side = 100.0f) {
    return TKFaceBBox{conf, left, top, left + side, top + side, 0};
}

TKFaceAttr Attr(float g0, float g1) {
    TKFaceAttr a;
    a.age = 30.0f;
    a.gender[0] = g0;
    a.gender[1] = g1;
    return a;
}

// 19 landmark points laid over the box.
TKFacePoints PointsOf(const TKFaceBBox& box) {
    TKFacePoints p;
    p.pointNum = 19;
    for (int i = 0; i < 19; ++i) {
        p.x[i] = box.left + 5.0f * static_cast<float>(i);
        p.y[i] = box.top + 3.0f * static_cast<float>(i % 5);
    }
    return p;
}

// One frame of input. The three lists at the end replace the generated values when they are not
// empty, and must then hold one entry per box.
struct FrameIn {
    std::vector<TKFaceBBox> boxes;
    float width = 640.0f;
    float height = 480.0f;
    bool enableSlowDown = true;
    bool needSort = false;
    std::vector<TKFacePoints> points;      // default: points laid over each output box
    std::vector<TKFaceAttr> attrs;         // default: (0.9, 0.1) gender for every box
    std::vector<TKFaceEulerAngle> angles;  // default: zero pose for every box
};

FrameIn In(std::vector<TKFaceBBox> boxes) {
    FrameIn in;
    in.boxes = std::move(boxes);
    return in;
}

// What the host gets back after one frame. The flags stay in input order even when needSort has
// reordered the boxes, so the two cannot be paired by index after a sort.
struct FrameOut {
    bool sizeChanged = false;
    std::vector<TKFaceBBox> boxes;
    std::vector<bool> flags;
    std::vector<TKFacePoints> points;
    std::vector<TKFaceAttr> attrs;
    std::vector<TKFaceEulerAngle> angles;
};

// Drives the service through one frame as a host does, checking the invariant after every call.
class Host {
public:
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed Init
    // is recorded here and the test goes on.
    Host() { EXPECT_EQ(service.Init(), 0); }

    // Size check, matching, box, points, attributes, angles, update: the later steps depend on the
    // identifiers that matching writes into out.boxes. Failures are recorded with EXPECT because
    // ASSERT needs a function that returns void.
    FrameOut Frame(const FrameIn& in) {
        FrameOut out;
        AIImageInfo image;
        image.width = in.width;
        image.height = in.height;
        // This comes before matching because a change of size also clears the histories; boxes of
        // the old frame size must not be matched against the new ones.
        out.sizeChanged = service.IsImageSizeChanged(image);
        ExpectInvariant(service, "IsImageSizeChanged");
        // The service rewrites boxes in place, first the identifiers and order, then the corners,
        // so it works on a copy and the test's input stays intact for comparison.
        out.boxes = in.boxes;
        out.flags.assign(in.boxes.size(), false);
        EXPECT_EQ(service.MatchHistoryInfos(out.boxes, out.flags, in.needSort), 0);
        ExpectInvariant(service, "MatchHistoryInfos");
        EXPECT_EQ(service.SmoothingFaceBbox(image, in.enableSlowDown, out.boxes), 0);
        ExpectInvariant(service, "SmoothingFaceBbox");
        out.points = in.points;
        // Default points are laid over the boxes after smoothing, so they follow the held or
        // blended position, not the raw input. Points given by the test are passed on as they are
        // and are not reordered when needSort sorts the boxes.
        if (out.points.empty()) {
            for (const TKFaceBBox& b : out.boxes) {
                out.points.push_back(PointsOf(b));
            }
        }
        EXPECT_EQ(service.SmoothingFacePoints(out.boxes, out.points), 0);
        ExpectInvariant(service, "SmoothingFacePoints");
        out.attrs = in.attrs.empty() ? std::vector<TKFaceAttr>(in.boxes.size(), Attr(0.9f, 0.1f)) : in.attrs;
        EXPECT_EQ(service.SmoothingFaceAttr(true, out.boxes, out.attrs), 0);
        ExpectInvariant(service, "SmoothingFaceAttr");
        out.angles = in.angles.empty() ? std::vector<TKFaceEulerAngle>(in.boxes.size()) : in.angles;
        EXPECT_EQ(service.SmoothingFaceAngle(true, out.boxes, out.angles), 0);
        ExpectInvariant(service, "SmoothingFaceAngle");
        // The update comes last: it drops the histories that no box matched in this frame, which
        // is why Faces() can be lower after a frame than before it.
        EXPECT_EQ(service.UpdateHistoryInfos(), 0);
        ExpectInvariant(service, "UpdateHistoryInfos");
        return out;
    }

    size_t Faces() const { return service.historyMatchInfos_.size(); }

    ServiceProbe service;
};

std::vector<int32_t> Ids(const std::vector<TKFaceBBox>& boxes) {
    std::vector<int32_t> ids;
    for (const TKFaceBBox& b : boxes) {
        ids.push_back(b.faceID);
    }
    return ids;
}

// Compares exactly, without tolerance: a held face must return the very same floats, and the
// blended values used in the tables, such as 132.5, have exact float forms. Confidence and
// identifier are not compared.
void ExpectCorners(const TKFaceBBox& got, const TKFaceBBox& want) {
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.top, want.top);
    EXPECT_EQ(got.right, want.right);
    EXPECT_EQ(got.bottom, want.bottom);
}

// One tracked face per frame: the input box and the box the host gets back.
struct TrackFrame {
    TKFaceBBox in;
    TKFaceBBox out;
};

// All frames go through one host, so each row depends on the history left by the rows before it.
// The identifier must stay 0 throughout; a lost match would show up as a new number even if the
// corners happened to agree.
void RunTrack(const std::vector<TrackFrame>& frames) {
    Host host;
    int n = 0;
    for (const TrackFrame& f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << ++n);
        const FrameOut out = host.Frame(In({f.in}));
        ASSERT_EQ(out.boxes.size(), 1u);
        EXPECT_EQ(out.boxes[0].faceID, 0);
        ExpectCorners(out.boxes[0], f.out);
    }
}

// The third frame lists the faces in another order and leaves one out. The identifiers follow the
// place and not the index, giving 2 then 0, and the count falls to 2 because face 1 was not seen.
TEST(FaceSmoothService, FacesAppearWithConsecutiveIdentifiers) {
    const struct {
        std::vector<TKFaceBBox> in;
        std::vector<int32_t> ids;
        size_t faces;
    } frames[] = {
        {{Box(100, 100), Box(300, 100)}, {0, 1}, 2},
        {{Box(100, 100), Box(300, 100), Box(100, 300)}, {0, 1, 2}, 3},
        {{Box(100, 300), Box(100, 100)}, {2, 0}, 2},
    };
    Host host;
    int n = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << ++n);
        const FrameOut out = host.Frame(In(f.in));
        EXPECT_EQ(Ids(out.boxes), f.ids);
        for (size_t i = 0; i < f.in.size(); ++i) {
            ExpectCorners(out.boxes[i], f.in[i]);  // new and still faces keep their boxes
        }
        EXPECT_EQ(host.Faces(), f.faces);
    }
}

TEST(FaceSmoothService, StillFaceIsHeldExactlyAtItsStableBox) {
    const TKFaceBBox a = Box(100, 100);
    RunTrack({
        {a, a},              // new face: taken as it is
        {Box(101, 100), a},  // match 0.98: held
        {Box(101, 100), a},
        {Box(99, 100), a},
        {Box(101, 100), a},
        {Box(100, 100), a},              // five still frames: stableCount 0
        {Box(105, 100), a},              // match 0.905, still held
        {Box(108, 100), a},              // match 0.85, still held
        {Box(130, 100), Box(115, 100)},  // moved: half-way
    });
}

// The blend is with the previous output, not the previous input: (100 + 120) / 2 = 110, then (110
// + 140) / 2 = 125, then (125 + 140) / 2 = 132.5. The last input repeats 140, yet its overlap with
// the stored 125 is 85 / 115 = 0.74, so it still counts as moving.
TEST(FaceSmoothService, MovingFaceIsBlendedHalfWay) {
    RunTrack({
        {Box(100, 100), Box(100, 100)},
        {Box(120, 100), Box(110, 100)},
        {Box(140, 100), Box(125, 100)},
        {Box(140, 100), Box(132.5f, 100)},
    });
}

// One missed frame is enough to drop a history. The face at 300 then returns as 2, since its old
// number 1 is not handed out again while the counter moves on.
TEST(FaceSmoothService, FaceMissingForOneFrameComesBackWithANewIdentifier) {
    const struct {
        std::vector<TKFaceBBox> in;
        std::vector<int32_t> ids;
        size_t faces;
    } frames[] = {
        {{Box(100, 100), Box(300, 100)}, {0, 1}, 2},
        {{Box(100, 100)}, {0}, 1},
        {{Box(100, 100), Box(300, 100)}, {0, 2}, 2},
    };
    Host host;
    int n = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << ++n);
        EXPECT_EQ(Ids(host.Frame(In(f.in)).boxes), f.ids);
        EXPECT_EQ(host.Faces(), f.faces);
    }
}

// Faces on a grid of 150 pixels; the second frame moves each by 20 pixels (match 0.667) with a
// moderate confidence, which only the slow-down rule lets through.
TEST(FaceSmoothService, TenOrMoreFacesDisableTheSlowDownRule) {
    const struct {
        size_t faces;
        bool survive;
    } cases[] = {{1, true}, {9, true}, {10, false}, {11, false}};
    // The cases 9 and 10 pin the boundary. Boxes of 100 pixels on a 150 pixel grid leave gaps of
    // 50, so a shift of 20 cannot bring a box into contact with a neighbour's history.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.faces << " faces");
        std::vector<TKFaceBBox> still;
        std::vector<TKFaceBBox> moved;
        std::vector<int32_t> firstIds;
        for (size_t k = 0; k < c.faces; ++k) {
            const float x = 10.0f + 150.0f * static_cast<float>(k % 4);
            const float y = 10.0f + 150.0f * static_cast<float>(k / 4);
            still.push_back(Box(x, y, 0.9f));
            // A confidence of 0.75 is too low for a plain box, while the first frame uses 0.9 so
            // that all faces, even ten or more, get a history first.
            moved.push_back(Box(x + 20.0f, y, 0.75f));
            firstIds.push_back(static_cast<int32_t>(k));
        }
        Host host;
        EXPECT_EQ(Ids(host.Frame(In(still)).boxes), firstIds);
        const FrameOut out = host.Frame(In(moved));
        for (size_t k = 0; k < c.faces; ++k) {
            EXPECT_EQ(out.boxes[k].faceID, c.survive ? static_cast<int32_t>(k) : -1);
            if (c.survive) {
                EXPECT_EQ(out.boxes[k].left, still[k].left + 10.0f);  // half-way
            }
        }
        // Rejected faces lose their history at the end of the frame, so nothing is left when the
        // rule is off.
        EXPECT_EQ(host.Faces(), c.survive ? c.faces : 0u);
    }
}

// Matching numbers the boxes before the box smoother rejects any, so rejected boxes use up
// identifiers as well. The four boxes of the first frame take 0 to 3, only 2 survives, and the
// next new face gets 4. The third box is 13 pixels wide and 10 high and passes, so one side of 13
// is enough.
TEST(FaceSmoothService, WeakBoxesAreRejectedWithMinusOne) {
    const struct {
        std::vector<TKFaceBBox> in;
        std::vector<int32_t> ids;
        size_t faces;
    } frames[] = {
        // low confidence; 12.9 pixels; one side of 13 pixels; confidence exactly 0.83
        {{Box(10, 10, 0.8f), Box(200, 10, 0.99f, 12.9f), TKFaceBBox{0.9f, 300, 10, 313, 20, 0}, Box(400, 10, 0.83f)},
         {-1, -1, 2, -1},
         1},
        // a rejected face has no history: it comes back as a new face
        {{Box(10, 10, 0.9f)}, {4}, 1},
    };
    Host host;
    int n = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << ++n);
        EXPECT_EQ(Ids(host.Frame(In(f.in)).boxes), f.ids);
        EXPECT_EQ(host.Faces(), f.faces);
    }
}

TEST(FaceSmoothService, IdentifiersWrapAfter4999) {
    Host host;
    // one new face per frame, alternating between two places that do not overlap
    for (int frame = 0; frame < 4999; ++frame) {
        // Each frame's box lies away from the only stored history, so it is always new and the old
        // one is dropped. The 4999 frames use up the identifiers 0 to 4998 while a single face
        // stays stored, leaving 4999 as the next number.
        const FrameOut out = host.Frame(In({Box(frame % 2 == 0 ? 10.0f : 300.0f, 10)}));
        ASSERT_EQ(out.boxes[0].faceID, frame);
        ASSERT_EQ(host.Faces(), 1u);
    }
    // These boxes start at y = 200, below the earlier ones that end at 110, so both are new and
    // take 4999 and then 0. Sorting goes by the number itself, so 0 comes before 4999 although it
    // was given later. The third new face gets 1, which shows that the counter carries on after
    // the wrap.
    const struct {
        std::vector<TKFaceBBox> in;
        bool needSort;
        std::vector<int32_t> ids;
    } frames[] = {
        {{Box(10, 200), Box(300, 200)}, false, {4999, 0}},
        {{Box(10, 200), Box(300, 200)}, true, {0, 4999}},  // matched again, then sorted by identifier
        {{Box(10, 200), Box(300, 200), Box(150, 350)}, false, {4999, 0, 1}},
    };
    int n = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << ++n);
        FrameIn in = In(f.in);
        in.needSort = f.needSort;
        EXPECT_EQ(Ids(host.Frame(in).boxes), f.ids);
    }
}

// After each change the same boxes get fresh numbers, 2 and 3, then 4 and 5, because only the
// histories are cleared. As a float, 720.0001 differs from 720 by about 0.0001, and that is
// already a change; repeating the same value is not.
TEST(FaceSmoothService, FrameSizeChangeResetsHistoriesButNotTheCounter) {
    const struct {
        float width, height;
        bool changed;
        std::vector<int32_t> ids;
    } frames[] = {
        {640, 480, true, {0, 1}},  // the stored size starts at zero
        {640, 480, false, {0, 1}},       {1280, 720, true, {2, 3}},        {1280, 720, false, {2, 3}},
        {1280, 720.0001f, true, {4, 5}}, {1280, 720.0001f, false, {4, 5}},
    };
    Host host;
    int n = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << ++n);
        FrameIn in = In({Box(100, 100), Box(300, 100)});
        in.width = f.width;
        in.height = f.height;
        const FrameOut out = host.Frame(in);
        EXPECT_EQ(out.sizeChanged, f.changed);
        EXPECT_EQ(Ids(out.boxes), f.ids);
        ExpectCorners(out.boxes[0], Box(100, 100));
    }
}

// The input is the same in every frame, so any change in the output comes from the number of
// stored records alone. The first frame passes the raw scores through; the later ones return fixed
// pairs of 0 and 0.99.
TEST(FaceSmoothService, GenderVoteDecidesOnTheFourthRecord) {
    const struct {
        float g0, g1;
    } expected[] = {{0.9f, 0.1f}, {0.0f, 0.99f}, {0.0f, 0.99f}, {0.99f, 0.0f}, {0.99f, 0.0f}};
    Host host;
    int n = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(testing::Message() << "frame " << ++n);
        FrameIn in = In({Box(100, 100)});
        in.attrs = {Attr(0.9f, 0.1f)};
        const FrameOut out = host.Frame(in);
        EXPECT_EQ(out.boxes[0].faceID, 0);
        EXPECT_EQ(out.attrs[0].gender[0], e.g0);
        EXPECT_EQ(out.attrs[0].gender[1], e.g1);
    }
}

// The box runs ahead of its smoothed history by 25 pixels a frame, so its match overlap settles near
// 0.33: it stays the same face, its poses pass raw and its pose window stays at two records.
TEST(FaceSmoothService, FastFaceKeepsItsPoseWindowBounded) {
    Host host;
    // The gap between the new box and the stored one follows d = 25 + d / 2 and tends to 50, where
    // the overlap is 50 / 150 = 0.33. At frame 5 the gap is 48.4 and the overlap 0.347, the first
    // value under 0.35, so the checks start there.
    for (int frame = 0; frame < 30; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        FrameIn in = In({Box(25.0f * static_cast<float>(frame), 100)});
        // The last box reaches x = 825, so the frame is made wider than the default 640 to keep
        // the whole track inside it.
        in.width = 1280.0f;
        in.angles = {TKFaceEulerAngle{static_cast<float>(frame), 0.0f, 0.0f}};
        const FrameOut out = host.Frame(in);
        ASSERT_EQ(out.boxes[0].faceID, 0);
        // The overlap stored by matching is still there after the update, so it can be read once
        // the frame is done.
        const float iou = host.service.historyMatchInfos_[0].iou;
        if (frame >= 5) {
            ASSERT_GT(iou, 0.2f);
            ASSERT_LE(iou, 0.35f);
            EXPECT_EQ(out.angles[0].yaw, static_cast<float>(frame));
        }
    }
}

// The detector's box and the landmark engine's points shift by half a pixel (match 0.99, points
// 0.03 of the face apart: repeated), then by three more (0.19: averaged with the stored records).
TEST(FaceSmoothService, StillLandmarksRepeatOrAverageTheStoredPoints) {
    const TKFacePoints p0 = PointsOf(Box(100, 100));
    const TKFacePoints p1 = PointsOf(Box(100.5f, 100));
    const TKFacePoints p2 = PointsOf(Box(103.5f, 100));
    // In the third row the second 100 is the repeated output of frame two and not its raw 100.5:
    // smoothed points are what gets stored. The mean is 303.5 / 3, about 101.17.
    const struct {
        TKFaceBBox box;
        TKFacePoints points;
        float firstX;  // x of point 0 after smoothing
    } frames[] = {
        {Box(100, 100), p0, 100.0f},
        {Box(100.5f, 100), p1, 100.0f},
        {Box(100.5f, 100), p2, (100.0f + 100.0f + 103.5f) / 3.0f},
    };
    Host host;
    int n = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << ++n);
        FrameIn in = In({f.box});
        in.points = {f.points};
        const FrameOut out = host.Frame(in);
        EXPECT_FLOAT_EQ(out.points[0].x[0], f.firstX);
        // The three point sets differ only in x, so y must come back unchanged whether the points
        // are repeated or averaged.
        EXPECT_EQ(out.points[0].y[0], f.points.y[0]);
    }
}

// Matching on its own, after a first frame that leaves histories at (0, 0) and (300, 0).
class Matching : public testing::Test {
protected:
    // The box smoother has to run here because matching compares against stored boxes, and a
    // history without them is skipped. The two faces take 0 and 1, so the next new face in each
    // test gets 2.
    void SetUp() override {
        ASSERT_EQ(service.Init(), 0);
        std::vector<TKFaceBBox> faces{Box(0, 0), Box(300, 0)};
        std::vector<bool> flags(2, false);
        ASSERT_EQ(service.MatchHistoryInfos(faces, flags, false), 0);
        AIImageInfo image;
        image.width = 640;
        image.height = 480;
        ASSERT_EQ(service.SmoothingFaceBbox(image, true, faces), 0);
        ASSERT_EQ(service.UpdateHistoryInfos(), 0);
    }

    ServiceProbe service;
};

TEST_F(Matching, OverlapThresholds) {
    // Each box shares its top left corner with history 0 and lies within its 100 by 100 area, so
    // the overlap is simply height / 100: 20 gives 0.2 and 93 gives 0.93. Both limits are
    // exclusive. A new face leaves its flag as it was, while a matched one has it set or cleared,
    // so the matched cases start from the opposite value.
    const struct {
        const char* name;
        TKFaceBBox box;
        bool flagBefore;
        int32_t id;
        bool flagAfter;
    } cases[] = {
        {"0.2 exactly is a new face", TKFaceBBox{0.9f, 0, 0, 100, 20, 0}, true, 2, true},
        {"just above 0.2 matches", TKFaceBBox{0.9f, 0, 0, 100, 21, 0}, true, 0, false},
        {"0.93 exactly clears the flag", TKFaceBBox{0.9f, 0, 0, 100, 93, 0}, true, 0, false},
        {"0.94 sets it", TKFaceBBox{0.9f, 0, 0, 100, 94, 0}, false, 0, true},
    };
    const auto saved = service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Going back to the saved state keeps the matches and the identifier used by one case from
        // affecting the next.
        service = saved;
        std::vector<TKFaceBBox> faces{c.box};
        std::vector<bool> flags{c.flagBefore};
        ASSERT_EQ(service.MatchHistoryInfos(faces, flags, false), 0);
        EXPECT_EQ(faces[0].faceID, c.id);
        EXPECT_EQ(flags[0], c.flagAfter);
        ExpectInvariant(service, "MatchHistoryInfos");
    }
}

// Box(300, 0) matches history 1 fully. Box(10, 0) overlaps history 0 by 90 / 110 = 0.818 and takes
// it, so Box(0, 0), which would have matched at 1.0, finds it gone and becomes face 2. Had the
// flags been sorted along with the boxes, they would read false, true, false.
TEST_F(Matching, EarlierBoxTakesTheHistoryAndSortLeavesFlagsInInputOrder) {
    // both overlap history 0; the earlier one takes it although the later one overlaps it more
    std::vector<TKFaceBBox> faces{Box(300, 0), Box(10, 0), Box(0, 0)};
    std::vector<bool> flags{false, true, false};
    ASSERT_EQ(service.MatchHistoryInfos(faces, flags, true), 0);
    EXPECT_EQ(Ids(faces), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(faces[0].left, 10.0f);
    EXPECT_EQ(faces[1].left, 300.0f);
    EXPECT_EQ(faces[2].left, 0.0f);
    EXPECT_EQ(flags, (std::vector<bool>{true, false, false}));  // 1.0 > 0.93; 0.818 clears; new: untouched
    EXPECT_FLOAT_EQ(service.historyMatchInfos_[0].iou, 90.0f / 110.0f);
    EXPECT_EQ(service.historyMatchInfos_[1].iou, 1.0f);
    EXPECT_EQ(service.historyMatchInfos_[2].iou, 0.0f);
}

TEST(FaceSmoothService, HistoryWithoutBoxesIsSkippedWithAMessage) {
    tarvik_test::LogCapture capture;
    ServiceProbe service;
    ASSERT_EQ(service.Init(), 0);
    std::vector<TKFaceBBox> faces{Box(0, 0)};
    std::vector<bool> flags{false};
    ASSERT_EQ(service.MatchHistoryInfos(faces, flags, false), 0);
    ASSERT_EQ(service.UpdateHistoryInfos(), 0);  // seen, so kept, but no box was smoothed
    ASSERT_EQ(service.MatchHistoryInfos(faces, flags, false), 0);
    // The same box would have matched history 0 completely; with that history skipped, it becomes
    // a new face with the next number.
    EXPECT_EQ(faces[0].faceID, 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"faceID[0] bboxHistoryWindows is empty!"});
}

TEST(FaceSmoothService, BrokenInvariantIsReportedNotCrashedOn) {
    const struct {
        const char* kind;
        std::string sizeMessage;
        std::string smootherMessage;
    } cases[] = {
        {"bbox", "historySize = 1, bboxHistorySize = 2!", "historyMatchInfossize = 1, bboxHistoryInfosSize = 2"},
        {"points", "historySize = 1, pointsHistorySize = 2!", "historyMatchInfossize = 1, pointsHistoryInfosSize = 2"},
        {"attr", "historySize = 1, attrHistorySize = 2!", "historyMatchInfossize = 1, attrHistoryInfosSize = 2"},
        {"angle", "historySize = 1, angleHistorySize = 2!", "historyMatchInfossize = 1, angleHistoryInfosSize = 2"},
    };
    for (const auto& c : cases) {
        // Held as a std::string so that the comparisons below look at the text; two const char
        // pointers would be compared by address.
        const std::string kind = c.kind;
        SCOPED_TRACE(kind);
        Host host;
        host.Frame(In({Box(100, 100)}));
        ServiceProbe& s = host.service;
        // One extra entry makes a single vector longer than the match list, which is the state
        // each message reports as 1 against 2.
        if (kind == "bbox") s.bboxHistoryInfos_.emplace_back();
        if (kind == "points") s.pointsHistoryInfos_.emplace_back();
        if (kind == "attr") s.attrHistoryInfos_.emplace_back();
        if (kind == "angle") s.angleHistoryInfos_.emplace_back();

        tarvik_test::LogCapture capture;
        EXPECT_EQ(s.CheckFaceHistoryInfoSize(), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{c.sizeMessage});

        capture.Clear();
        std::vector<TKFaceBBox> faces{Box(100, 100)};
        // The value 77 is a marker: matching has to give up before it writes any identifier, so it
        // must still be there after the failed call.
        faces[0].faceID = 77;
        std::vector<bool> flags{false};
        EXPECT_EQ(s.MatchHistoryInfos(faces, flags, true), 1);
        EXPECT_EQ(faces[0].faceID, 77);
        EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{c.sizeMessage, "CheckFaceHistoryInfoSize failed!"}));

        capture.Clear();
        // Back to the identifier the first frame gave this face, so that the smoothers whose
        // vectors are intact can find its history.
        faces[0].faceID = 0;
        AIImageInfo image;
        image.width = 640;
        image.height = 480;
        std::vector<TKFacePoints> points{PointsOf(faces[0])};
        std::vector<TKFaceAttr> attrs{Attr(0.9f, 0.1f)};
        std::vector<TKFaceEulerAngle> angles(1);
        // A braced list is evaluated from left to right, so the calls run in the order of the
        // kinds array. Each smoother checks only its own vector against the match list: the
        // damaged one returns 1 and the other three still succeed.
        const int32_t results[] = {s.SmoothingFaceBbox(image, true, faces), s.SmoothingFacePoints(faces, points),
                                   s.SmoothingFaceAttr(true, faces, attrs), s.SmoothingFaceAngle(true, faces, angles)};
        const char* kinds[] = {"bbox", "points", "attr", "angle"};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(results[k], kind == kinds[k] ? 1 : 0) << kinds[k];
        }
        EXPECT_EQ(capture.Messages(3),
                  (std::vector<std::string>{c.smootherMessage, kind + "Smoother_ smooth failed!"}));

        capture.Clear();
        // A failed update leaves the match list alone, so a broken state persists over further
        // frames until the histories are reset.
        EXPECT_EQ(s.UpdateHistoryInfos(), 1);
        EXPECT_EQ(s.historyMatchInfos_.size(), 1u);
        EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{c.sizeMessage, "CheckFaceHistoryInfoSize failed!"}));

        // the host recovers by resetting
        s.ResetHistoryInfos();
        ExpectInvariant(s, "ResetHistoryInfos");
    }
}

// All lists are empty, so the failures cannot come from the data; the smoothers report an error
// even with no faces to smooth. The messages must appear in call order, one for each call.
TEST(FaceSmoothService, SmoothingBeforeInitFails) {
    tarvik_test::LogCapture capture;
    FaceSmoothService service;
    std::vector<TKFaceBBox> faces;
    std::vector<TKFacePoints> points;
    std::vector<TKFaceAttr> attrs;
    std::vector<TKFaceEulerAngle> angles;
    EXPECT_EQ(service.SmoothingFaceBbox(AIImageInfo{}, true, faces), 1);
    EXPECT_EQ(service.SmoothingFacePoints(faces, points), 1);
    EXPECT_EQ(service.SmoothingFaceAttr(true, faces, attrs), 1);
    EXPECT_EQ(service.SmoothingFaceAngle(true, faces, angles), 1);
    EXPECT_EQ(capture.Messages(3),
              (std::vector<std::string>{"bboxSmoother_ smooth failed!", "pointsSmoother_ smooth failed!",
                                        "attrSmoother_ smooth failed!", "angleSmoother_ smooth failed!"}));
}

}  // namespace
