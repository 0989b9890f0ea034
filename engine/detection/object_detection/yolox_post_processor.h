// Object head of the multitask network: three scales of (box regression, objectness, class scores,
// max-pooled objectness). Configured once from a string map and the per-category threshold file,
// then run per frame; writes at most one object box per output tensor.
#ifndef TARVIK_ENGINE_DETECTION_OBJECT_DETECTION_YOLOX_POST_PROCESSOR_H
#define TARVIK_ENGINE_DETECTION_OBJECT_DETECTION_YOLOX_POST_PROCESSOR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/tarvik/common/tarvik_types.h"
#include "platform/ai_framework/ai_framework.h"

namespace ovra {

// The threshold file of the camera's AI configuration.
constexpr const char* kYoloXConfigPath = "/vendor/etc/ovra/default/ai_cie_config.xml";

class YoloXPostProcessor {
public:
    using TensorSize = std::pair<uint32_t, uint32_t>;  // h, w

    explicit YoloXPostProcessor(std::string configPath = kYoloXConfigPath) : configPath_(std::move(configPath)) {}
    virtual ~YoloXPostProcessor() = default;

    // Keys "categoryNum", "modelInputW", "modelInputH", "confTensorSize", "poolTensorSize" (h,w of the
    // three scales) and "valueThresh" (the threshold attribute's name). A missing or unusable
    // threshold file keeps the defaults.
    virtual int32_t Start(const AIContext& context);
    // Keys "resizeScaleW", "resizeScaleH", "paddingLeft", "paddingTop"; 12 inputs; each output holds
    // one DetectionBox (score 0 for an empty slot).
    virtual int32_t Excute(const AIContext& context, const std::vector<std::shared_ptr<IAITensor>>& inputs,
                           std::vector<std::shared_ptr<IAITensor>>& outputs);
    virtual int32_t Stop();

    int32_t ParseContext(const AIContext& context);
    // Reads the threshold file at the configured path.
    int32_t LoadXmlInfo();
    // Parses the threshold file's text (path only for the messages); thresholds as LoadXmlInfo.
    int32_t LoadXmlText(const std::string& text, const std::string& path);
    void Tensor2Box(const std::vector<std::shared_ptr<IAITensor>>& inputs, uint32_t scale,
                    std::vector<std::shared_ptr<DetectionBox>>& boxes);
    std::vector<uint32_t> GetCandidateIndex(const float* objectness, const TensorSize& size, const float* pooled,
                                            const TensorSize& poolSize);
    void AddBox(const std::vector<float>& box, float score, int32_t category,
                std::vector<std::shared_ptr<DetectionBox>>& boxes);

    const std::vector<float>& CategoryThresholds() const { return categoryThresholds_; }
    float BoxThresh() const { return boxThresh_; }
    bool Started() const { return started_.load(std::memory_order_acquire); }

private:
    int32_t categoryNum_ = 0;
    int32_t modelInputW_ = 0;
    int32_t modelInputH_ = 0;
    float resizeScaleW_ = 0.0f;
    float resizeScaleH_ = 0.0f;
    float paddingLeft_ = 0.0f;
    float paddingTop_ = 0.0f;
    float boxThresh_ = 0.1f;
    std::vector<TensorSize> confTensorSizes_;
    std::vector<TensorSize> poolTensorSizes_;
    std::atomic<bool> started_{false};
    std::vector<float> categoryThresholds_;
    std::string valueThreshKey_;
    std::string configPath_;
};

}  // namespace ovra

#endif
