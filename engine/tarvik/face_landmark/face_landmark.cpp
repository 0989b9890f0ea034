#include "engine/tarvik/face_landmark/face_landmark.h"

#include <algorithm>
#include <cmath>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/model_engine/per_face_run_internal.h"

namespace ovra {

namespace {

// Appends to dst the records of src (one per face that ran, in order) with an empty record at every
// refused place. A kind the engine does not fill stays empty; a group without a run gives an empty
// record of each kind it fills.
template <typename T>
void MergeInto(std::vector<T>& dst, const std::vector<T>& src, const std::vector<bool>& kept, size_t ran, bool fills,
               const T& refused = T{}) {
    if (ran == 0 ? !fills : src.size() != ran) {
        dst.insert(dst.end(), src.begin(), src.end());
        return;
    }
    AppendInFaceOrder(kept, src, dst, refused);
}

TKFacePoints EmptyPoints() {
    TKFacePoints points;
    points.pointNum = 0;
    return points;
}

}  // namespace

int32_t TKFaceLandmark::Init(const std::string& modelPath, const std::string& modelName, const Options& options) {
    return InitModelEngine(modelPath, modelName, options, {{&aippService_}, &modelService_, &options_},
                           [this](const std::string& name) { return InitPreProcessParams(name); });
}

int32_t TKFaceLandmark::Deinit() { return DeinitModelEngine({{&aippService_}, &modelService_, &options_}); }

int32_t TKFaceLandmark::Process(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                                FaceDetailResults& results) {
    TK_LOGD("FaceLandmark enter.");
    FaceRunContext context{aippService_.get(), modelService_.get(), &options_,   &batchInput_,
                           maxBatchSize_,      inputWidth_,         inputHeight_};
    context.traceEnter = "facelandmark process enter";
    context.traceEnd = "facelandmark process end";
    FaceRunSteps steps;
    steps.prepare = [&](const std::vector<size_t>& /*index*/, const std::vector<TKFaceBBox>& boxes,
                        std::vector<EngineAippParam>& params) { return PreProcess(image, boxes, params); };
    const uint32_t kinds = resultKinds_;
    return RunFaceGroups<FaceDetailResults>(
        context, image, faces, FacesPerRun(options_, maxBatchSize_), steps,
        [&](const std::vector<EngineAippParam>& params, const std::vector<float*>& outputs, FaceDetailResults& done) {
            return PostProcess(image, params, outputs, done);
        },
        [kinds](const std::vector<bool>& kept, size_t ran, const FaceDetailResults& done, FaceDetailResults& out) {
            MergeInto(out.facePoints, done.facePoints, kept, ran, true);
            MergeInto(out.faceAngles, done.faceAngles, kept, ran, (kinds & kResultAngles) != 0);
            MergeInto(out.faceOcclusions, done.faceOcclusions, kept, ran, (kinds & kResultOcclusions) != 0);
            MergeInto(out.faceAttrs, done.faceAttrs, kept, ran, (kinds & kResultAttrs) != 0, RefusedFaceAttr());
            MergeInto(out.faceMasks, done.faceMasks, kept, ran, (kinds & kResultMasks) != 0);
        },
        results);
}

int32_t TKFaceLandmark::PreProcess(const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                                   std::vector<EngineAippParam>& params) {
    for (const TKFaceBBox& face : faces) {
        const std::vector<float> faceBboxRatios{face.left / image.width, face.top / image.height,
                                                face.right / image.width, face.bottom / image.height};
        std::vector<float> faceExtRatios{extRatioLeft_, extRatioTop_, extRatioRight_, extRatioBottom_};
        (void)FixExtRatioByFaceBbox(faceBboxRatios, faceExtRatios);
        EngineAippParam param;
        param.imageFormat = TK_IMAGE_BGR888;
        (void)SetAippParams(image, face, faceExtRatios, param);
        params.push_back(param);
    }
    return 0;
}

int32_t TKFaceLandmark::FixExtRatioByFaceBbox(const std::vector<float>& faceBboxRatios,
                                              std::vector<float>& faceExtRatios) {
    if (faceBboxRatios.size() < 4 || faceExtRatios.size() < 4) {
        TK_LOGD("faceBboxRatios.empty || faceExtRatios.empty");
        return 1;
    }
    if (faceBboxRatios[0] < 0.03f) {
        faceExtRatios[0] += 0.1f;
    }
    if (faceBboxRatios[1] < 0.03f) {
        faceExtRatios[1] += 0.2f;
    }
    if (faceBboxRatios[2] > 0.97f) {
        faceExtRatios[2] += 0.1f;
    }
    if (faceBboxRatios[3] > 0.97f) {
        faceExtRatios[3] += 0.1f;
    }
    return 0;
}

int32_t TKFaceLandmark::SetAippParams(const AIImageInfo& image, const TKFaceBBox& face,
                                      const std::vector<float>& faceExtRatios, EngineAippParam& param) {
    if (faceExtRatios.size() < 4) {
        TK_LOGE("faceExtRatios size is %zu", faceExtRatios.size());
        return 1;
    }
    const FaceCropExtension ext{faceExtRatios[0], faceExtRatios[1], faceExtRatios[2], faceExtRatios[3]};
    const SquareFaceCropResult result =
        ComputeSquareFaceCrop(image, face, ext, UprightTurn(image.degree), inputWidth_, inputHeight_, param);
    if (result == SquareFaceCropResult::kNoSide) {
        TK_LOGE("the W or H of faceBbox is invalid");
        return 1;
    }
    if (result == SquareFaceCropResult::kNotQuarterTurn) {
        TK_LOGE("the rotateParam is error");
        return 1;
    }
    SetFaceNormalisation(meanValues_, varValues_, param);
    return 0;
}

int32_t TKFaceLandmark::SetModelConstants(const std::string& modelName, uint32_t landmarkNum,
                                          const uint16_t (&means)[4], uint16_t var, float extLeft, float extRight,
                                          float extTop, float extBottom) {
    landmarkNum_ = landmarkNum;
    if (ReadModelInput(modelName, inputWidth_, inputHeight_, maxBatchSize_) != 0) {
        return 1;
    }
    for (size_t k = 0; k < 4; ++k) {
        meanValues_[k] = means[k];
        varValues_[k] = var;
    }
    extRatioLeft_ = extLeft;
    extRatioRight_ = extRight;
    extRatioTop_ = extTop;
    extRatioBottom_ = extBottom;
    return 0;
}

bool TKFaceLandmark::OutputHolds(const std::vector<float*>& outputs, size_t index, uint64_t count) const {
    if (index >= outputs.size() || outputs[index] == nullptr) {
        return false;
    }
    if (modelService_ == nullptr) {
        return true;
    }
    const uint64_t held = modelService_->GetOutputElementCount(index);
    if (held < count) {
        TK_LOGE("output %zu holds %llu values, %llu are needed", index, static_cast<unsigned long long>(held),
                static_cast<unsigned long long>(count));
        return false;
    }
    return true;
}

bool TKFaceLandmark::MapModelPoint(const EngineAippParam& param, float u, float v, float& x, float& y) const {
    const float cx = static_cast<float>(param.crop.cropXmin);
    const float cy = static_cast<float>(param.crop.cropYmin);
    const float xs = static_cast<float>(param.resize.inputW) / static_cast<float>(param.resize.outputW);
    const float ys = static_cast<float>(param.resize.inputH) / static_cast<float>(param.resize.outputH);
    const float pl = static_cast<float>(param.padding.paddingLeft);
    const float pt = static_cast<float>(param.padding.paddingTop);
    const double pr = static_cast<double>(param.padding.paddingRight);
    const double pb = static_cast<double>(param.padding.paddingBottom);
    const float wi = static_cast<float>(inputWidth_);
    const float hi = static_cast<float>(inputHeight_);
    // Terms with 1 - u or 1 - v are evaluated in double precision.
    const auto flipped = [](float scale, float origin, float t, float side, double pad) {
        return static_cast<float>(origin + scale * ((1.0 - static_cast<double>(t)) * side - pad));
    };
    switch (param.rotate.rotateParam) {
        case 0:
            x = cx + xs * (u * wi - pl);
            y = cy + ys * (v * hi - pt);
            return true;
        case 1:
            x = cx + xs * (v * hi - pt);
            y = flipped(ys, cy, u, wi, pr);
            return true;
        case 2:
            x = flipped(xs, cx, u, wi, pr);
            y = flipped(ys, cy, v, hi, pb);
            return true;
        case 3:
            x = flipped(xs, cx, v, hi, pb);
            y = cy + ys * (u * wi - pl);
            return true;
        default:
            return false;
    }
}

bool TKFaceLandmark::DecodePoints(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                  const float* points, std::vector<TKFacePoints>& facePoints) const {
    const uint32_t num = std::min(landmarkNum_, TK_FACE_POINTS_CAPACITY);
    for (size_t i = 0; i < params.size(); ++i) {
        TKFacePoints record;
        record.isFace = 1;
        record.pointNum = num;
        if (num != 0 && params[i].rotate.rotateParam > 3) {
            TK_LOGE("the rotateParam is error");
            return false;
        }
        const float* face = points + 2 * static_cast<size_t>(landmarkNum_) * i;
        bool finite = true;
        for (uint32_t j = 0; j < num && finite; ++j) {
            float x = 0.0f;
            float y = 0.0f;
            (void)MapModelPoint(params[i], face[2 * j], face[2 * j + 1], x, y);
            if (!std::isfinite(x) || !std::isfinite(y)) {
                finite = false;
                break;
            }
            record.x[j] = std::min(std::max(x, 0.0f), image.width);
            record.y[j] = std::min(std::max(y, 0.0f), image.height);
        }
        if (!finite) {
            TK_LOGE("landmark output of face %zu is not finite", i);
            record = EmptyPoints();
        }
        facePoints.push_back(record);
    }
    return true;
}

int32_t TKFaceLandmark::PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                    std::vector<float*> outputs, FaceDetailResults& results) {
    if (outputs.empty() || outputs[0] == nullptr) {
        TK_LOGE("outputs size() is 0 or outputs[0] is nullptr");
        return 1;
    }
    if (!OutputHolds(outputs, 0, static_cast<uint64_t>(params.size()) * 2 * landmarkNum_)) {
        return 1;
    }
    std::vector<TKFacePoints> points;
    if (!DecodePoints(image, params, outputs[0], points)) {
        results.facePoints.insert(results.facePoints.end(), points.begin(), points.end());
        return 1;
    }
    results.facePoints.insert(results.facePoints.end(), points.begin(), points.end());
    return 0;
}

}  // namespace ovra
