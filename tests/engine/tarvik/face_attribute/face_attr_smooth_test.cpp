/*
 * Feeds attribute records through two smoothers and compares both the record that comes back and
 * the history left behind. The 12 variant runs through Smoothing, which edits the record in place
 * and keeps its state in the caller's history: a window of past records, gender vote counters and
 * the gender decided last. The 10 variant is called at SmoothAttr with a history that already
 * holds a record, since it refuses an empty one. What one call leaves in the history shapes the
 * next result, so the order of frames matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tarvik/face_attribute/face_attr_smooth.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::TKFaceAttr;
using ovra::TKFaceAttrHistoryInfo;
using ovra::TKFaceAttrSmooth10;
using ovra::TKFaceAttrSmooth12;
using ovra::TKFaceBBox;
using ovra::TKFaceHistoryMatchInfo;

// Records built with different bases differ in each race, expression and eye value, so a blended,
// a copied and an untouched value can be told apart.
TKFaceAttr Attr(float age, float g0, float g1, float base = 0.0f) {
    TKFaceAttr a;
    a.age = age;
    a.gender[0] = g0;
    a.gender[1] = g1;
    for (int r = 0; r < 3; ++r) {
        a.race[r] = base + 0.1f * static_cast<float>(r + 1);
    }
    for (int e = 0; e < 4; ++e) {
        a.expression[e] = base + 0.2f * static_cast<float>(e + 1);
    }
    a.eye[0] = base + 0.3f;
    a.eye[1] = base + 0.4f;
    return a;
}

struct Gender {
    float g0, g1;
};

// Drives one face through the public smoothing entry, frame by frame.
struct OneFace {
    TKFaceAttrSmooth12 smoother;
    std::vector<TKFaceHistoryMatchInfo> matches{{5, 0.9f, true, true}};
    // Outlives the Frame calls, so window, votes and decision build up from one frame to the next;
    // a test can also fill it by hand first.
    std::vector<TKFaceAttrHistoryInfo> histories = std::vector<TKFaceAttrHistoryInfo>(1);
    std::vector<TKFaceBBox> faces{TKFaceBBox{0.9f, 0, 0, 10, 10, 5}};

    TKFaceAttr Frame(const TKFaceAttr& in, bool hasNewResult = true) {
        std::vector<TKFaceAttr> attrs{in};
        EXPECT_EQ(smoother.Smoothing(hasNewResult, matches, histories, faces, attrs), 0);
        return attrs[0];
    }
};

TEST(TKFaceAttrSmooth12, GenderVoteDecidesOnTheFourthRecord) {
    const struct {
        Gender in;
        Gender out;
        size_t window;
        int votes0;
    } frames[] = {
        {{0.9f, 0.1f}, {0.9f, 0.1f}, 1, 0},   // opens the window: raw scores, no vote
        {{0.9f, 0.1f}, {0.0f, 0.99f}, 2, 1},  // 1 < 1.5: no decision yet
        {{0.9f, 0.1f}, {0.0f, 0.99f}, 3, 2},  // 2 < 2.25
        {{0.9f, 0.1f}, {0.99f, 0.0f}, 4, 3},  // 3 >= 3
        {{0.2f, 0.1f}, {0.99f, 0.0f}, 5, 3},  // 3 < 3.75: the decision holds
        {{0.2f, 0.8f}, {0.99f, 0.0f}, 6, 3},
    };
    // One face for all rows: each row relies on the window and votes left by the rows before it.
    OneFace face;
    int n = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << ++n);
        // Until a decision is made the stored pair reads (0, 0.99), which is why rows two and
        // three report gender 1 although gender 0 has the higher score.
        const TKFaceAttr out = face.Frame(Attr(30, f.in.g0, f.in.g1));
        EXPECT_EQ(out.gender[0], f.out.g0);
        EXPECT_EQ(out.gender[1], f.out.g1);
        EXPECT_EQ(face.histories[0].attrHistoryWindows.size(), f.window);
        EXPECT_EQ(face.histories[0].genderVotes[0], f.votes0);
        // the window keeps the raw scores
        EXPECT_EQ(face.histories[0].attrHistoryWindows.back().gender[0], f.in.g0);
    }
}

// A window of 19 stored records, `votes0` of them with gender 0 above 0.7; one more record enters.
TEST(TKFaceAttrSmooth12, DecisionOverAFullWindow) {
    // With the incoming record the window holds 20, so the limit is 0.75 x 20 = 15 votes. The
    // third row gets there as 14 + 1, its 0.8 being above 0.7; in the last row both counters reach
    // the limit and gender 1 is reported.
    const struct {
        const char* name;
        int votes0;
        int votes1;
        Gender in;
        Gender out;
    } cases[] = {
        {"15 of 20 decides", 15, 0, {0.5f, 0.5f}, {0.99f, 0.0f}},
        {"14 of 20 keeps the stored decision", 14, 0, {0.5f, 0.5f}, {0.0f, 0.99f}},
        {"the new record's vote counts", 14, 0, {0.8f, 0.5f}, {0.99f, 0.0f}},
        {"gender 1 decides", 0, 15, {0.5f, 0.5f}, {0.0f, 0.99f}},
        {"both at 75 percent", 15, 15, {0.5f, 0.5f}, {0.0f, 0.99f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneFace face;
        TKFaceAttrHistoryInfo& h = face.histories[0];
        for (int k = 0; k < 19; ++k) {
            h.attrHistoryWindows.push_back(Attr(30, k < c.votes0 ? 0.9f : 0.5f, k < c.votes1 ? 0.9f : 0.5f));
        }
        // The counters are kept apart from the window, so they must be set to agree with the
        // records just stored.
        h.genderVotes = {c.votes0, c.votes1};
        h.decidedGender[0] = 0.0f;
        h.decidedGender[1] = 0.99f;
        const TKFaceAttr out = face.Frame(Attr(30, c.in.g0, c.in.g1));
        EXPECT_EQ(out.gender[0], c.out.g0);
        EXPECT_EQ(out.gender[1], c.out.g1);
        EXPECT_EQ(h.decidedGender[0], c.out.g0);
        EXPECT_EQ(h.decidedGender[1], c.out.g1);
        EXPECT_EQ(h.attrHistoryWindows.size(), 20u);
    }
}

// A full window drops its oldest record when one enters, and its vote goes with it: 20 - 1 = 19,
// as the new 0.5 adds none. In the second row the counter is already 0 and must not become -1.
TEST(TKFaceAttrSmooth12, LeavingRecordsTakeTheirVotesNeverBelowZero) {
    const struct {
        const char* name;
        int votesBefore;
        int votesAfter;
    } cases[] = {{"vote of the oldest removed", 20, 19}, {"counter stays at 0", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneFace face;
        TKFaceAttrHistoryInfo& h = face.histories[0];
        for (int k = 0; k < 20; ++k) {
            h.attrHistoryWindows.push_back(Attr(30, 0.9f, 0.1f));
        }
        h.genderVotes = {c.votesBefore, 0};
        face.Frame(Attr(30, 0.5f, 0.5f));
        EXPECT_EQ(h.attrHistoryWindows.size(), 20u);
        EXPECT_EQ(h.genderVotes[0], c.votesAfter);
        EXPECT_EQ(h.genderVotes[1], 0);
    }
}

TEST(TKFaceAttrSmooth12, BlendsAgeRaceAndTwoExpressions) {
    OneFace face;
    const TKFaceAttr stored = Attr(30, 0.1f, 0.1f, 0.0f);
    face.Frame(stored);
    const TKFaceAttr fresh = Attr(50, 0.1f, 0.1f, 0.5f);
    const TKFaceAttr out = face.Frame(fresh);
    // (1 - 0.9) is taken in single precision; a fused multiply-add may round the sum differently
    const float keep = 0.9f;
    const float take = 0.100000024f;
    // 0.9 x 30 + 0.1 x 50 gives 32: the stored age outweighs the fresh one nine to one.
    EXPECT_FLOAT_EQ(out.age, keep * 30.0f + take * 50.0f);
    for (int r = 0; r < 3; ++r) {
        EXPECT_FLOAT_EQ(out.race[r], keep * stored.race[r] + take * fresh.race[r]) << r;
    }
    EXPECT_EQ(out.expression[0], fresh.expression[0]);
    // Halving is exact in binary floating point, so these blends can be compared for equality; 0.5
    // x 0.4 + 0.5 x 0.9 gives 0.65.
    EXPECT_EQ(out.expression[1], 0.5f * stored.expression[1] + 0.5f * fresh.expression[1]);
    EXPECT_EQ(out.expression[2], 0.5f * stored.expression[2] + 0.5f * fresh.expression[2]);
    EXPECT_EQ(out.expression[3], fresh.expression[3]);
    EXPECT_EQ(out.eye[0], fresh.eye[0]);
    EXPECT_EQ(out.eye[1], fresh.eye[1]);
    // no vote, no decision: reported as (0, 0.99)
    EXPECT_EQ(out.gender[0], 0.0f);
    EXPECT_EQ(out.gender[1], 0.99f);
    // The blended age goes into the window, so the next frame builds on 32 and not on the raw 50.
    EXPECT_EQ(face.histories[0].attrHistoryWindows.back().age, out.age);
}

TEST(TKFaceAttrSmooth12, WithoutNewResultRepeatsTheHistory) {
    OneFace face;
    face.Frame(Attr(30, 0.9f, 0.1f, 0.0f));
    const TKFaceAttr newest = face.Frame(Attr(40, 0.9f, 0.1f, 0.2f));
    // Two frames bring one vote against a limit of 1.5, so no decision exists yet. It is set by
    // hand to show that the repeated gender comes from here and not from the incoming record.
    face.histories[0].decidedGender[0] = 0.99f;
    face.histories[0].decidedGender[1] = 0.0f;
    const TKFaceAttr incoming = Attr(70, 0.1f, 0.9f, 0.6f);
    const TKFaceAttr out = face.Frame(incoming, false);
    EXPECT_EQ(out.age, newest.age);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(out.race[r], newest.race[r]);
    }
    for (int e = 0; e < 4; ++e) {
        EXPECT_EQ(out.expression[e], newest.expression[e]);
    }
    EXPECT_EQ(out.eye[0], incoming.eye[0]);
    EXPECT_EQ(out.eye[1], incoming.eye[1]);
    EXPECT_EQ(out.gender[0], 0.99f);
    EXPECT_EQ(out.gender[1], 0.0f);
    EXPECT_EQ(face.histories[0].attrHistoryWindows.size(), 2u);
    EXPECT_EQ(face.histories[0].genderVotes[0], 1);
}

// Unlike in the 12 variant, race and gender take the fresh values when there is a new result, and
// without one expression 0 and 3 stay as they came in.
TEST(TKFaceAttrSmooth10, BlendsOrRepeats) {
    TKFaceAttrSmooth10 smoother;
    const TKFaceAttr stored = Attr(30, 0.8f, 0.2f, 0.0f);
    const TKFaceAttr fresh = Attr(50, 0.3f, 0.7f, 0.5f);
    {
        TKFaceAttrHistoryInfo h;
        h.attrHistoryWindows.push_back(stored);
        TKFaceAttr out = fresh;
        smoother.SmoothAttr(1, true, h, out);
        EXPECT_FLOAT_EQ(out.age, 0.9f * 30.0f + 0.100000024f * 50.0f);
        EXPECT_EQ(out.expression[1], 0.5f * stored.expression[1] + 0.5f * fresh.expression[1]);
        EXPECT_EQ(out.expression[2], 0.5f * stored.expression[2] + 0.5f * fresh.expression[2]);
        EXPECT_EQ(out.race[0], fresh.race[0]);
        EXPECT_EQ(out.gender[0], fresh.gender[0]);
        EXPECT_EQ(out.expression[0], fresh.expression[0]);
        EXPECT_EQ(h.attrHistoryWindows.size(), 2u);
        EXPECT_EQ(h.genderVotes[0], 0);  // the 10 variant does not vote
    }
    {
        TKFaceAttrHistoryInfo h;
        h.attrHistoryWindows.push_back(stored);
        TKFaceAttr out = fresh;
        smoother.SmoothAttr(1, false, h, out);
        EXPECT_EQ(out.age, stored.age);
        EXPECT_EQ(out.gender[0], stored.gender[0]);
        EXPECT_EQ(out.gender[1], stored.gender[1]);
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(out.race[r], stored.race[r]);
        }
        EXPECT_EQ(out.expression[0], fresh.expression[0]);
        EXPECT_EQ(out.expression[1], stored.expression[1]);
        EXPECT_EQ(out.expression[2], stored.expression[2]);
        EXPECT_EQ(out.expression[3], fresh.expression[3]);
        EXPECT_EQ(out.eye[0], fresh.eye[0]);
        EXPECT_EQ(h.attrHistoryWindows.size(), 1u);
    }
}

TEST(FaceAttrSmooth, Failures) {
    tarvik_test::LogCapture capture;
    TKFaceAttrSmooth12 smoother12;
    std::vector<TKFaceAttrHistoryInfo> histories(2);
    std::vector<TKFaceAttr> attrs{Attr(30, 0.9f, 0.1f)};
    EXPECT_EQ(smoother12.Smoothing(true, {{5, 0.9f, true, true}}, histories, {TKFaceBBox{0.9f, 0, 0, 9, 9, 5}}, attrs),
              1);
    EXPECT_TRUE(histories[0].attrHistoryWindows.empty());

    TKFaceAttrSmooth10 smoother10;
    TKFaceAttr record = Attr(30, 0.9f, 0.1f);
    // With no stored record this call logs the error, leaves the record as it is and stores
    // nothing, so it cannot open a window by itself.
    smoother10.SmoothAttr(5, true, histories[0], record);
    EXPECT_EQ(record.age, 30.0f);
    EXPECT_TRUE(histories[0].attrHistoryWindows.empty());
    EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{"historyMatchInfossize = 1, attrHistoryInfosSize = 2",
                                                             "attrHistoryInfo.attrHistoryWindows is empty."}));
}

}  // namespace
