#include "engine/tarvik/face_attribute/face_attr_smooth.h"

#include <algorithm>

#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr size_t kAttrWindowSize = 20;
constexpr float kSlowWeight = 0.9f;  // age and race follow the history closely
constexpr float kSlowWeightNew = 1.0f - kSlowWeight;
constexpr float kHalf = 0.5f;
constexpr float kGenderVoteScore = 0.7f;   // a record votes for a gender whose score exceeds this
constexpr float kGenderVoteShare = 0.75f;  // share of the window that decides
constexpr float kGenderDecided = 0.99f;
constexpr double kNoDecision = 1e-6;

constexpr size_t kRaceCount = 3;
constexpr size_t kExpressionCount = 4;

inline float SlowBlend(float stored, float fresh) { return kSlowWeight * stored + kSlowWeightNew * fresh; }
inline float HalfBlend(float stored, float fresh) { return kHalf * stored + kHalf * fresh; }

inline void SetGender(TKFaceAttr& attr, float first, float second) {
    attr.gender[0] = first;
    attr.gender[1] = second;
}

}  // namespace

int32_t FaceAttrSmooth::Smoothing(bool hasNewResult, const std::vector<TKFaceHistoryMatchInfo>& historyMatchInfos,
                                  std::vector<TKFaceAttrHistoryInfo>& attrHistoryInfos,
                                  const std::vector<TKFaceBBox>& faces, std::vector<TKFaceAttr>& attrs) {
    if (historyMatchInfos.size() != attrHistoryInfos.size()) {
        TK_LOGE("historyMatchInfossize = %zu, attrHistoryInfosSize = %zu", historyMatchInfos.size(),
                attrHistoryInfos.size());
        return 1;
    }
    const size_t candidates = std::min(faces.size(), attrs.size());
    for (size_t i = 0; i < historyMatchInfos.size(); ++i) {
        const size_t j = FindFaceIndexByID(faces, candidates, historyMatchInfos[i].faceID);
        if (j == candidates) {
            continue;
        }
        TKFaceAttrHistoryInfo& history = attrHistoryInfos[i];
        if (history.attrHistoryWindows.empty()) {
            // the first record opens the window as it is, whatever hasNewResult says
            UpdateHistoryInfos(attrs[j], history);
        } else {
            SmoothAttr(faces[j].faceID, hasNewResult, history, attrs[j]);
        }
    }
    return 0;
}

void FaceAttrSmooth::UpdateHistoryInfos(const TKFaceAttr& attr, TKFaceAttrHistoryInfo& history) {
    history.attrHistoryWindows.push_back(attr);
    while (history.attrHistoryWindows.size() > kAttrWindowSize) {
        const TKFaceAttr& oldest = history.attrHistoryWindows.front();
        for (size_t g = 0; g < 2; ++g) {
            if (oldest.gender[g] > kGenderVoteScore) {
                history.genderVotes[g] = std::max(history.genderVotes[g] - 1, 0);
            }
        }
        history.attrHistoryWindows.pop_front();
    }
}

void TKFaceAttrSmooth10::SmoothAttr(int32_t /* faceID */, bool hasNewResult, TKFaceAttrHistoryInfo& history,
                                    TKFaceAttr& attr) {
    if (history.attrHistoryWindows.empty()) {
        TK_LOGE("attrHistoryInfo.attrHistoryWindows is empty.");
        return;
    }
    const TKFaceAttr& last = history.attrHistoryWindows.back();
    if (hasNewResult) {
        attr.age = SlowBlend(last.age, attr.age);
        attr.expression[1] = HalfBlend(last.expression[1], attr.expression[1]);
        attr.expression[2] = HalfBlend(last.expression[2], attr.expression[2]);
        UpdateHistoryInfos(attr, history);
        return;
    }
    attr.age = last.age;
    attr.gender[0] = last.gender[0];
    attr.gender[1] = last.gender[1];
    for (size_t r = 0; r < kRaceCount; ++r) {
        attr.race[r] = last.race[r];
    }
    attr.expression[1] = last.expression[1];
    attr.expression[2] = last.expression[2];
}

void TKFaceAttrSmooth12::SmoothAttr(int32_t /* faceID */, bool hasNewResult, TKFaceAttrHistoryInfo& history,
                                    TKFaceAttr& attr) {
    if (!hasNewResult) {
        // A record only reaches here through a non-empty window; a direct call on an empty one
        // has nothing to repeat and keeps the incoming scores.
        if (!history.attrHistoryWindows.empty()) {
            const TKFaceAttr& last = history.attrHistoryWindows.back();
            attr.age = last.age;
            for (size_t r = 0; r < kRaceCount; ++r) {
                attr.race[r] = last.race[r];
            }
            for (size_t e = 0; e < kExpressionCount; ++e) {
                attr.expression[e] = last.expression[e];
            }
        }
        UpdateGender(history, attr);
        return;
    }
    if (!history.attrHistoryWindows.empty()) {
        const TKFaceAttr& last = history.attrHistoryWindows.back();
        attr.age = SlowBlend(last.age, attr.age);
        for (size_t r = 0; r < kRaceCount; ++r) {
            attr.race[r] = SlowBlend(last.race[r], attr.race[r]);
        }
        attr.expression[1] = HalfBlend(last.expression[1], attr.expression[1]);
        attr.expression[2] = HalfBlend(last.expression[2], attr.expression[2]);
    }
    // the window keeps the raw gender scores; the decision below only changes the output
    UpdateHistoryInfos(attr, history);
    for (size_t g = 0; g < 2; ++g) {
        if (attr.gender[g] > kGenderVoteScore) {
            history.genderVotes[g] += 1;
        }
    }
    const float needed = kGenderVoteShare * static_cast<float>(history.attrHistoryWindows.size());
    const bool first = static_cast<float>(history.genderVotes[0]) >= needed;
    const bool second = static_cast<float>(history.genderVotes[1]) >= needed;
    if (first || second) {
        if (first && !second) {
            SetGender(attr, kGenderDecided, 0.0f);
        } else {
            SetGender(attr, 0.0f, kGenderDecided);
        }
        history.decidedGender[0] = attr.gender[0];
        history.decidedGender[1] = attr.gender[1];
        return;
    }
    UpdateGender(history, attr);
}

void TKFaceAttrSmooth12::UpdateGender(const TKFaceAttrHistoryInfo& history, TKFaceAttr& attr) {
    if (static_cast<double>(history.decidedGender[0]) > kNoDecision ||
        static_cast<double>(history.decidedGender[1]) > kNoDecision) {
        SetGender(attr, history.decidedGender[0], history.decidedGender[1]);
    } else {
        SetGender(attr, 0.0f, kGenderDecided);
    }
}

}  // namespace ovra
