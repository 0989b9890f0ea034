#define TK_LOG_TAG "YoloXPost"

#include "engine/detection/object_detection/yolox_post_processor.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/detection/object_detection/nms_algo.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

constexpr float kNmsThreshold = 0.45f;
constexpr float kDefaultCategoryThreshold = 0.3f;
constexpr uint32_t kScales = 3;
constexpr uint32_t kTensorsPerScale = 4;
// Bounds of the start context: far above any network of this kind, small enough that every map's
// byte count fits the framework's 32-bit tensor sizes.
constexpr int64_t kMaxCategories = 1024;
constexpr int64_t kMaxSide = 16384;
constexpr uint64_t kMaxMapCells = 1u << 22;
// A threshold file is a few hundred bytes; anything past this is not one.
constexpr long kMaxConfigBytes = 1 << 20;

// A decimal integer in [lo, hi]; nothing but the number (surrounding blanks allowed).
bool ParseInteger(const std::string& text, int64_t lo, int64_t hi, int64_t& value) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') {
        ++begin;
    }
    if (*begin == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (errno != 0 || end == begin) {
        return false;
    }
    while (*end == ' ' || *end == '\t') {
        ++end;
    }
    if (*end != '\0' || v < lo || v > hi) {
        return false;
    }
    value = v;
    return true;
}

// A finite decimal float; nothing but the number (surrounding blanks allowed).
bool ParseFloat(const std::string& text, float& value) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r') {
        ++begin;
    }
    if (*begin == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(begin, &end);
    if (errno == ERANGE && std::fabs(v) > 1.0f) {
        return false;
    }
    if (end == begin) {
        return false;
    }
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') {
        ++end;
    }
    if (*end != '\0' || !std::isfinite(v)) {
        return false;
    }
    value = v;
    return true;
}

// Splits text at "," and hands each non-empty token to add, after emptying values; false as soon as
// add refuses a token.
template <typename T, typename Add>
bool String2Vector(const std::string& text, Add add, std::vector<T>& values) {
    values.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        if (comma > start && !add(values, text.substr(start, comma - start))) {
            return false;
        }
        start = comma + 1;
    }
    return true;
}

bool AddSide(std::vector<uint32_t>& values, const std::string& token) {
    int64_t v = 0;
    if (!ParseInteger(token, 1, kMaxSide, v)) {
        return false;
    }
    values.push_back(static_cast<uint32_t>(v));
    return true;
}

bool AddThreshold(std::vector<float>& values, const std::string& token) {
    float v = 0.0f;
    if (!ParseFloat(token, v)) {
        return false;
    }
    values.push_back(v);
    return true;
}

// (h, w) pairs of a size list; false for a malformed list or an odd count.
bool ParseSizes(const std::string& text, std::vector<YoloXPostProcessor::TensorSize>& sizes) {
    std::vector<uint32_t> values;
    if (!String2Vector<uint32_t>(text, AddSide, values) || values.empty() || values.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i + 1 < values.size(); i += 2) {
        if (static_cast<uint64_t>(values[i]) * values[i + 1] > kMaxMapCells) {
            return false;
        }
        sizes.emplace_back(values[i], values[i + 1]);
    }
    return true;
}

// The floats behind a tensor, when it holds at least count of them.
// A tensor of another class than the framework's has no buffer of ours to read.
const float* FloatsOf(const std::shared_ptr<IAITensor>& tensor, uint64_t count) {
    const auto* simple = dynamic_cast<const AISimpleTensor*>(tensor.get());
    if (simple == nullptr || simple->GetBuffer() == nullptr || simple->GetSize() / sizeof(float) < count) {
        return nullptr;
    }
    return static_cast<const float*>(simple->GetBuffer());
}

inline float Clamp01(float v) {
    if (v > 1.0f) {
        return 1.0f;
    }
    return v < 0.0f ? 0.0f : v;
}

}  // namespace

int32_t YoloXPostProcessor::Start(const AIContext& context) {
    if (started_.load(std::memory_order_acquire)) {
        TK_LOGW("Post-processor has been started.");
        return 0;
    }
    if (ParseContext(context) != 0) {
        TK_LOGE("Parse context failed.");
        return 1;
    }
    if (LoadXmlInfo() != 0) {
        TK_LOGW("use default low threshold value.");
    }
    started_.store(true, std::memory_order_release);
    return 0;
}

int32_t YoloXPostProcessor::ParseContext(const AIContext& context) {
    int64_t categories = 0;
    int64_t inputW = 0;
    int64_t inputH = 0;
    // A failed earlier start must not leave its sizes in front of these.
    confTensorSizes_.clear();
    poolTensorSizes_.clear();
    const bool numbers = ParseInteger(context.GetPara("categoryNum"), 1, kMaxCategories, categories) &&
                         ParseInteger(context.GetPara("modelInputW"), 1, kMaxSide, inputW) &&
                         ParseInteger(context.GetPara("modelInputH"), 1, kMaxSide, inputH);
    categoryNum_ = numbers ? static_cast<int32_t>(categories) : 0;
    modelInputW_ = numbers ? static_cast<int32_t>(inputW) : 0;
    modelInputH_ = numbers ? static_cast<int32_t>(inputH) : 0;
    std::vector<TensorSize> conf;
    std::vector<TensorSize> pool;
    // Exactly one size per scale: the frame step reads the three scales' sizes.
    if (!numbers || !ParseSizes(context.GetPara("confTensorSize"), conf) ||
        !ParseSizes(context.GetPara("poolTensorSize"), pool) || conf.size() != kScales || pool.size() != kScales) {
        TK_LOGE("Parameters invalid.");
        return 1;
    }
    confTensorSizes_ = conf;
    poolTensorSizes_ = pool;
    valueThreshKey_ = context.GetPara("valueThresh");
    return 0;
}

int32_t YoloXPostProcessor::LoadXmlInfo() {
    categoryThresholds_.assign(static_cast<size_t>(categoryNum_), kDefaultCategoryThreshold);
    FILE* file = std::fopen(configPath_.c_str(), "rb");
    if (file == nullptr) {
        TK_LOGW("load config file err ");
        return 1;
    }
    std::string text;
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(file) : -1;
    ok = ok && size >= 0 && size <= kMaxConfigBytes && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        text.resize(static_cast<size_t>(size));
        ok = size == 0 || std::fread(&text[0], 1, text.size(), file) == text.size();
    }
    std::fclose(file);
    if (!ok) {
        TK_LOGW("load config file err ");
        return 1;
    }
    return LoadXmlText(text, configPath_);
}

int32_t YoloXPostProcessor::LoadXmlText(const std::string& text, const std::string& path) {
    categoryThresholds_.assign(static_cast<size_t>(categoryNum_), kDefaultCategoryThreshold);
    if (text.size() > static_cast<size_t>(kMaxConfigBytes)) {
        TK_LOGW("load config file err ");
        return 1;
    }
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        TK_LOGW("load config file err ");
        TK_LOGD("%s: %s", path.c_str(), doc.ErrorStr());
        return 1;
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr) {
        TK_LOGE("%s is nullptr.", "rootElement");
        return 1;
    }
    const tinyxml2::XMLElement* algo = root->FirstChildElement("MultitaskConfig");
    if (algo == nullptr) {
        TK_LOGE("%s is nullptr.", "algoElement");
        return 1;
    }
    const tinyxml2::XMLElement* thresh = algo->FirstChildElement("ODYoloXThresholdLow");
    if (thresh == nullptr) {
        TK_LOGE("%s is nullptr.", "threshElement");
        return 1;
    }
    const char* values = thresh->Attribute(valueThreshKey_.c_str());
    if (values == nullptr) {
        TK_LOGE("%s is nullptr.", valueThreshKey_.c_str());
        return 1;
    }
    std::vector<float> thresholds;
    if (!String2Vector<float>(values, AddThreshold, thresholds)) {
        TK_LOGW("%s holds a value that is not a number.", valueThreshKey_.c_str());
        return 1;
    }
    if (thresholds.size() != static_cast<size_t>(categoryNum_)) {
        TK_LOGW("num error.");
        return 1;
    }
    categoryThresholds_ = thresholds;
    const char* box = thresh->Attribute("boxThresh");
    if (box == nullptr) {
        TK_LOGE("%s is nullptr.", "get value attribute");
        return 1;
    }
    float boxThresh = 0.0f;
    if (!ParseFloat(box, boxThresh)) {
        TK_LOGW("%s holds a value that is not a number.", "boxThresh");
        return 1;
    }
    boxThresh_ = boxThresh;
    return 0;
}

int32_t YoloXPostProcessor::Excute(const AIContext& context, const std::vector<std::shared_ptr<IAITensor>>& inputs,
                                   std::vector<std::shared_ptr<IAITensor>>& outputs) {
    if (!started_.load(std::memory_order_acquire)) {
        TK_LOGE("Start must be performed before Excute.");
        return 1;
    }
    if (inputs.size() != kScales * kTensorsPerScale) {
        TK_LOGE("inData size err.");
        return 1;
    }
    float scaleW = 0.0f;
    float scaleH = 0.0f;
    float padLeft = 0.0f;
    float padTop = 0.0f;
    if (!ParseFloat(context.GetPara("resizeScaleW"), scaleW) || !ParseFloat(context.GetPara("resizeScaleH"), scaleH) ||
        !ParseFloat(context.GetPara("paddingLeft"), padLeft) || !ParseFloat(context.GetPara("paddingTop"), padTop)) {
        TK_LOGE("Parameters invalid.");
        return 1;
    }
    resizeScaleW_ = scaleW;
    resizeScaleH_ = scaleH;
    paddingLeft_ = padLeft;
    paddingTop_ = padTop;

    std::vector<std::shared_ptr<DetectionBox>> boxes;
    for (uint32_t s = 0; s < kScales; ++s) {
        Tensor2Box(inputs, s, boxes);
    }
    const size_t slots = std::min(outputs.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max()));
    NMSAlgo::NMS(boxes, kNmsThreshold, static_cast<int32_t>(slots), false);

    std::string labels;
    for (size_t i = 0; i < outputs.size(); ++i) {
        // A slot past the boxes is written with score 0.
        DetectionBox out;
        if (i < boxes.size()) {
            out = *boxes[i];
            out.label = boxes[i]->label + 1;
            labels += std::to_string(out.label) + ",";
        }
        auto* slot = dynamic_cast<AISimpleTensor*>(outputs[i].get());
        if (slot == nullptr || slot->GetBuffer() == nullptr ||
            memcpy_s(slot->GetBuffer(), slot->GetSize(), &out, sizeof(out)) != 0) {
            TK_LOGE("output %zu can not hold a box.", i);
        }
    }
    TK_LOGI("current theshold:%f, Detect %u objects[%s].",
            static_cast<double>(categoryThresholds_.empty() ? 0.0f : categoryThresholds_[0]),
            static_cast<uint32_t>(std::min(boxes.size(), outputs.size())), labels.c_str());
    return 0;
}

void YoloXPostProcessor::Tensor2Box(const std::vector<std::shared_ptr<IAITensor>>& inputs, uint32_t scale,
                                    std::vector<std::shared_ptr<DetectionBox>>& boxes) {
    const size_t first = static_cast<size_t>(scale) * kTensorsPerScale;
    if (scale >= confTensorSizes_.size() || scale >= poolTensorSizes_.size() || inputs.size() < first + 4) {
        TK_LOGE("scale %u is not configured.", scale);
        return;
    }
    static const char* const kTensorNames[4] = {"locData", "confData", "clsData", "mxpData"};
    static const char* const kAddrNames[4] = {"locAddr", "confAddr", "clsAddr", "mxpAddr"};
    for (uint32_t k = 0; k < 4; ++k) {
        if (inputs[first + k] == nullptr) {
            TK_LOGE("%s is nullptr.", kTensorNames[k]);
            return;
        }
    }
    if (categoryNum_ <= 0 || categoryThresholds_.size() < static_cast<size_t>(categoryNum_)) {
        TK_LOGE("category thresholds are not set.");
        return;
    }
    const TensorSize size = confTensorSizes_[scale];
    const TensorSize poolSize = poolTensorSizes_[scale];
    const uint64_t area = static_cast<uint64_t>(size.first) * size.second;
    const uint64_t need[4] = {4 * area, area, static_cast<uint64_t>(categoryNum_) * area,
                              static_cast<uint64_t>(poolSize.first) * poolSize.second};
    const float* data[4] = {};
    for (uint32_t k = 0; k < 4; ++k) {
        // A buffer shorter than its map is as unusable as a missing one.
        data[k] = FloatsOf(inputs[first + k], need[k]);
        if (data[k] == nullptr) {
            TK_LOGE("%s is nullptr.", kAddrNames[k]);
            return;
        }
    }
    const float* reg = data[0];
    const float* objectness = data[1];
    const float* cls = data[2];
    const std::vector<uint32_t> candidates = GetCandidateIndex(objectness, size, data[3], poolSize);
    const uint32_t w = size.second;
    const float sx = static_cast<float>(modelInputW_) / static_cast<float>(size.second);
    const float sy = static_cast<float>(modelInputH_) / static_cast<float>(size.first);
    std::vector<float> box(4);
    for (const uint32_t i : candidates) {
        int32_t best = 0;
        float bestScore = -1.0f;
        for (int32_t c = 0; c < categoryNum_; ++c) {
            const float v = cls[static_cast<uint64_t>(c) * area + i];
            if (v > bestScore) {
                bestScore = v;
                best = c;
            }
        }
        const float score = objectness[i] * bestScore;
        if (!(score > categoryThresholds_[static_cast<size_t>(best)]) || !std::isfinite(score)) {
            continue;
        }
        const float row = static_cast<float>(i / w);
        const float column = static_cast<float>(i % w);
        box[0] = sx * (reg[i] + column) - paddingLeft_;
        box[1] = sy * (reg[area + i] + row) - paddingTop_;
        box[2] = sx * std::exp(reg[2 * area + i]);
        box[3] = sy * std::exp(reg[3 * area + i]);
        if (!std::isfinite(box[0]) || !std::isfinite(box[1]) || !std::isfinite(box[2]) || !std::isfinite(box[3])) {
            continue;
        }
        AddBox(box, score, best, boxes);
    }
}

std::vector<uint32_t> YoloXPostProcessor::GetCandidateIndex(const float* objectness, const TensorSize& size,
                                                            const float* pooled, const TensorSize& poolSize) {
    std::vector<uint32_t> indices;
    const int64_t h = size.first;
    const int64_t w = size.second;
    const int64_t ph = poolSize.first;
    const int64_t pw = poolSize.second;
    if (ph * pw == 0 || h * w == 0 || objectness == nullptr || pooled == nullptr) {
        return indices;
    }
    // The width alone decides the block side; the overhang of the pooled grid is split evenly.
    const int64_t b = (w + pw - 1) / pw;
    const int64_t ox = (b * pw - w) / 2;
    const int64_t oy = (b * ph - h) / 2;
    for (int64_t p = 0; p < ph * pw; ++p) {
        if (!(pooled[p] >= boxThresh_)) {
            continue;
        }
        const int64_t y0 = (p / pw) * b - oy;
        const int64_t x0 = (p % pw) * b - ox;
        const int64_t yEnd = std::min(y0 + b, h);
        const int64_t xEnd = std::min(x0 + b, w);
        for (int64_t y = std::max<int64_t>(y0, 0); y < yEnd; ++y) {
            for (int64_t x = std::max<int64_t>(x0, 0); x < xEnd; ++x) {
                if (objectness[y * w + x] >= boxThresh_) {
                    indices.push_back(static_cast<uint32_t>(y * w + x));
                }
            }
        }
    }
    return indices;
}

void YoloXPostProcessor::AddBox(const std::vector<float>& box, float score, int32_t category,
                                std::vector<std::shared_ptr<DetectionBox>>& boxes) {
    if (box.size() != 4) {
        return;
    }
    const float x1 = box[0] - box[2] / 2.0f;
    const float y1 = box[1] - box[3] / 2.0f;
    const float x2 = box[0] + box[2] / 2.0f;
    const float y2 = box[1] + box[3] / 2.0f;
    if (!(x2 > x1) || !(y2 > y1)) {
        return;
    }
    std::shared_ptr<DetectionBox> out = make_shared_nothrow<DetectionBox>();
    if (out == nullptr) {
        TK_LOGE("create DetectionBox failed!");
        return;
    }
    out->x1 = Clamp01(x1 * resizeScaleW_);
    out->x2 = Clamp01(x2 * resizeScaleW_);
    out->y1 = Clamp01(y1 * resizeScaleH_);
    out->y2 = Clamp01(y2 * resizeScaleH_);
    out->score = Clamp01(score);
    out->label = category;
    boxes.push_back(out);
}

int32_t YoloXPostProcessor::Stop() {
    categoryNum_ = 0;
    confTensorSizes_.clear();
    poolTensorSizes_.clear();
    started_.store(false, std::memory_order_release);
    return 0;
}

}  // namespace ovra
