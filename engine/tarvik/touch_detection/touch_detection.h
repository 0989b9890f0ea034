// The object under a touched point of the preview: a 480 x 480 window of the frame centred on the
// point of the camera's 3A region (no resizing), a single-class anchor-free detector on it, and the
// choice of one box by its relation to the point (the closest box holding it, refined to a box
// nested inside; else a box within 19 pixels; else a fixed fallback box).
#ifndef TARVIK_ENGINE_TARVIK_TOUCH_DETECTION_TOUCH_DETECTION_H
#define TARVIK_ENGINE_TARVIK_TOUCH_DETECTION_TOUCH_DETECTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/model_service/model_service.h"
#include "platform/camera/controls_3a_region.h"

namespace ovra {

class TouchDetection {
public:
    TouchDetection() = default;
    virtual ~TouchDetection() = default;

    virtual int32_t Init(const std::string& modelPath, const std::string& modelName, const Options& options);
    // Appends one box (fractions of the frame) to boxes; a frame without a qualifying box gives the
    // fallback box (corners 0, score 0.9, label 9).
    virtual int32_t Process(const AIImageInfo& image, const vq::Controls3ARegion& region,
                            std::vector<DetectionBox>& boxes);
    virtual int32_t Deinit();
    virtual int32_t InitPreProcessParams(const std::string& modelName);
    virtual int32_t PreProcess(const AIImageInfo& image, std::vector<EngineAippParam>& params,
                               const vq::Controls3ARegion& region, std::vector<std::shared_ptr<IAITensor>>& inputs);
    // The window of the model size centred on the touched point; 1 for a region that gives no point.
    virtual int32_t SetAippParams(const AIImageInfo& image, const TensorDimension& dim, EngineAippParam& param,
                                  const vq::Controls3ARegion& region);
    virtual int32_t PostProcess(const AIImageInfo& image, const std::vector<EngineAippParam>& params,
                                const vq::Controls3ARegion& region, std::vector<float*> outputs,
                                std::vector<DetectionBox>& boxes);

    // Leaves exactly one box in list (boxes in frame pixels, ordered by area, largest first).
    void SelectTouchBox(const AIImageInfo& image, const vq::Controls3ARegion& region,
                        std::vector<std::shared_ptr<DetectionBox>>& list);
    void SelectTouchSmallBox(const AIImageInfo& image, const vq::Controls3ARegion& region,
                             std::vector<std::shared_ptr<DetectionBox>>& list, int32_t index);
    bool PointInBox(const std::shared_ptr<DetectionBox>& box, int32_t x, int32_t y);
    int32_t CalcPointDistToCenter(const std::shared_ptr<DetectionBox>& box, int32_t x, int32_t y);
    int32_t CalcPointDistToBox(const std::shared_ptr<DetectionBox>& box, int32_t x, int32_t y);
    // 0 when the point lies in the box and is closer to its centre than any box before, else 1.
    int32_t CalcPointInBoxToCenter(const std::shared_ptr<DetectionBox>& box, int32_t x, int32_t y);

    // The touched point in frame pixels; false (logged) for a region that names no point of the
    // frame: an empty coordinate space or an edge outside it, or a frame without a usable size.
    static bool TouchedPoint(const AIImageInfo& image, const vq::Controls3ARegion& region, int32_t& x, int32_t& y);

protected:
    int32_t minCenterDist_ = INT32_MAX;
    uint16_t meanValues_[4] = {};
    uint16_t varValues_[4] = {};  // half precision
    std::shared_ptr<AippService> aippService_;
    std::shared_ptr<ModelService> modelService_;
    Options options_;
};

std::shared_ptr<TouchDetection> CreateTouchDetection();

}  // namespace ovra

#endif
