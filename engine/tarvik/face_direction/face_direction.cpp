#include "engine/tarvik/face_direction/face_direction.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "engine/tarvik/model_engine/face_crop_internal.h"
#include "engine/tarvik/model_engine/per_face_run_internal.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"

namespace ovra {

namespace {

constexpr uint32_t kScoresPerFace = 4;
constexpr TKDegree kClassDegrees[kScoresPerFace] = {TK_DEGREE_0, TK_DEGREE_90, TK_DEGREE_180, TK_DEGREE_270};
// The highest point index the pairs read, plus one.
constexpr uint32_t kPointsNeeded = 69;

}  // namespace

int32_t TKFaceDirection::Init(const std::string& modelPath, const std::string& modelName, const Options& options) {
    return InitModelEngine(modelPath, modelName, options, {{&aippService_}, &modelService_, &options_},
                           [this](const std::string& name) { return InitPreProcessParams(name); });
}

int32_t TKFaceDirection::Deinit() { return DeinitModelEngine({{&aippService_}, &modelService_, &options_}); }

int32_t TKFaceDirection::Process(const std::vector<TKFacePoints>& /*points*/, std::vector<TKDegree>& /*degrees*/) {
    return 0;
}

int32_t TKFaceDirection::Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& boxes,
                                 std::vector<TKDegree>& degrees) {
    TK_LOGD("FaceDirection enter.");
    if (aippService_ == nullptr || modelService_ == nullptr) {
        TK_LOGE("aippService_ or modelService_ is nullptr!");
        return 1;
    }
    const size_t first = degrees.size();
    const size_t batch = FacesPerRun(options_, std::max<uint32_t>(maxBatchSize_, 1));
    for (size_t start = 0; start < boxes.size(); start += batch) {
        const size_t end = std::min(boxes.size(), start + batch);
        const std::vector<TKFaceBBox> group(boxes.begin() + static_cast<std::ptrdiff_t>(start),
                                            boxes.begin() + static_cast<std::ptrdiff_t>(end));
        if (RunBatch(image, group, degrees) != 0) {
            return 1;
        }
    }
    for (size_t i = 0; i < boxes.size() && first + i < degrees.size(); ++i) {
        TK_LOGD("faceID[%u] faceDegree[%u].", static_cast<uint32_t>(boxes[i].faceID),
                static_cast<uint32_t>(degrees[first + i]));
    }
    return 0;
}

int32_t TKFaceDirection::RunBatch(const AIImageInfo& image, const std::vector<TKFaceBBox>& boxes,
                                  std::vector<TKDegree>& degrees) {
    std::vector<EngineAippParam> params;
    if (PreProcess(image, boxes, params) != 0) {
        TK_LOGE("PreProcess failed!");
        return 1;
    }
    const FaceRunContext context{aippService_.get(), modelService_.get(), &options_,   &batchInput_,
                                 maxBatchSize_,      inputWidth_,         inputHeight_};
    const int32_t ret = RunPreparedFaces(context, image, params, [&](const std::vector<float*>& outputs) {
        return PostProcess(image, params, outputs, degrees);
    });
    return ret == 0 ? 0 : 1;
}

int32_t TKFaceDirection::PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& boxes,
                                    std::vector<EngineAippParam>& params) {
    for (const TKFaceBBox& box : boxes) {
        const float bw = box.right - box.left;
        const float bh = box.bottom - box.top;
        EngineAippParam param;
        param.crop = EvenClippedCrop(image, box.left - bw * extRatioLeft_, box.top - bh * extRatioTop_,
                                     box.right + bw * extRatioRight_, box.bottom + bh * extRatioBottom_);
        param.resize.inputW = param.crop.cropW;
        param.resize.inputH = param.crop.cropH;
        param.resize.outputW = inputWidth_;
        param.resize.outputH = inputHeight_;
        param.resize.resizeSwitch = true;
        SetFaceNormalisation(meanValues_, varValues_, param);
        param.rotate.rotateParam = 0;
        param.imageFormat = TK_IMAGE_BGR888;
        params.push_back(param);
    }
    return 0;
}

int32_t TKFaceDirection::PostProcess(const AIImageInfo& /*image*/, const std::vector<EngineAippParam>& params,
                                     std::vector<float*> outputs, std::vector<TKDegree>& degrees) {
    if (outputs.empty()) {
        TK_LOGE("outputs size() is 0");
        return 1;
    }
    if (outputs[0] == nullptr) {
        TK_LOGE("outputs[0] is nullptr!");
        return 1;
    }
    const uint64_t needed = static_cast<uint64_t>(params.size()) * kScoresPerFace;
    if (modelService_ != nullptr && modelService_->GetOutputElementCount(0) < needed) {
        TK_LOGE("output 0 holds %llu values, %llu are needed",
                static_cast<unsigned long long>(modelService_->GetOutputElementCount(0)),
                static_cast<unsigned long long>(needed));
        return 1;
    }
    for (size_t k = 0; k < params.size(); ++k) {
        const float* s = outputs[0] + kScoresPerFace * k;
        size_t c = (s[1] > s[0] && s[1] > classThreshold_) ? 1 : 0;
        if (s[2] > classThreshold_ && s[2] > s[c]) {
            c = 2;
        }
        if (s[3] > classThreshold_ && s[3] > s[c]) {
            c = 3;
        }
        degrees.push_back(kClassDegrees[c]);
    }
    return 0;
}

int32_t TKFaceDirection112::InitPreProcessParams(const std::string& modelName) {
    if (ReadModelInput(modelName, inputWidth_, inputHeight_, maxBatchSize_) != 0) {
        return 1;
    }
    maxBatchSize_ = std::max<uint32_t>(maxBatchSize_, 1);
    meanValues_[0] = 104;
    meanValues_[1] = 117;
    meanValues_[2] = 123;
    meanValues_[3] = 0;
    for (uint16_t& v : varValues_) {
        v = kHalfOne;
    }
    extRatioLeft_ = 0.1f;
    extRatioRight_ = 0.1f;
    extRatioTop_ = 0.1f;
    extRatioBottom_ = 0.1f;
    classThreshold_ = 0.9f;
    return 0;
}

TKFaceDirectionFromLandmark71::TKFaceDirectionFromLandmark71()
    : pointPairs_{{24, 35}, {25, 68}, {26, 45}, {29, 41}, {24, 54}} {}

int32_t TKFaceDirectionFromLandmark71::Init(const std::string& /*modelPath*/, const std::string& /*modelName*/,
                                            const Options& /*options*/) {
    return 0;
}

int32_t TKFaceDirectionFromLandmark71::Process(const AIImageInfo& /*image*/, const std::vector<TKFaceBBox>& /*boxes*/,
                                               std::vector<TKDegree>& /*degrees*/) {
    return 0;
}

int32_t TKFaceDirectionFromLandmark71::Process(const std::vector<TKFacePoints>& points,
                                               std::vector<TKDegree>& degrees) {
    TK_LOGD("TKFaceDirectionFromLandmark71 enter.");
    degrees.clear();
    for (size_t n = 0; n < points.size(); ++n) {
        const TKFacePoints& p = points[n];
        // A set without the points the pairs read (a face the landmark engine refused) has no
        // evidence of a turn.
        if (p.pointNum < kPointsNeeded) {
            TK_LOGE("landmark set %zu has %u points, %u are needed", n, p.pointNum, kPointsNeeded);
            degrees.push_back(TK_DEGREE_0);
            continue;
        }
        std::map<int32_t, uint32_t> votes;
        for (const std::vector<uint32_t>& pair : pointPairs_) {
            const float dx = p.x[pair[0]] - p.x[pair[1]];
            const float dy = p.y[pair[0]] - p.y[pair[1]];
            const float r = static_cast<float>(static_cast<double>(dy) / (static_cast<double>(dx) + 0.000001));
            int32_t vote = 0;
            if (r > -1.0f && r < 1.0f) {
                vote = dx > 0.0f ? TK_DEGREE_90 : TK_DEGREE_270;
            } else {
                vote = dy > 0.0f ? TK_DEGREE_180 : TK_DEGREE_0;
            }
            ++votes[vote];
        }
        // Ordered by degree, so a strict comparison keeps the smallest degree among equal counts.
        int32_t best = TK_DEGREE_0;
        uint32_t bestCount = 0;
        for (const auto& entry : votes) {
            if (entry.second > bestCount) {
                best = entry.first;
                bestCount = entry.second;
            }
        }
        degrees.push_back(static_cast<TKDegree>(best));
    }
    return 0;
}

std::shared_ptr<TKFaceDirection> CreateTKFaceDirectionFromLandmark71() {
    return make_shared_nothrow<TKFaceDirectionFromLandmark71>();
}

namespace {

const std::string gFaceDirectionName = "FaceDirection";

}  // namespace

static TarvikRegister gTKFaceDirectionFromLandmark71Register(gFaceDirectionName,
                                                             TarvikCreateFuncPtr(&CreateTKFaceDirectionFromLandmark71),
                                                             {}, {}, {});

}  // namespace ovra
