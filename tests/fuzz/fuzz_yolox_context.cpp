// The object post-processor's start and frame contexts and its input maps: the first lines of the
// input are the values of the ten context keys, the rest fills the twelve maps (each cut to a
// length the input chooses, so short buffers are exercised).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/detection/object_detection/yolox_post_processor.h"
#include "platform/log/ai_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        ovra::SetLogMinLevel(0);
        ovra::SetLogSink([](int, const std::string&, const std::string&) {});
        return true;
    }();
    (void)quiet;
    static const char* const kStartKeys[6] = {"categoryNum",    "modelInputW",    "modelInputH",
                                              "confTensorSize", "poolTensorSize", "valueThresh"};
    static const char* const kFrameKeys[4] = {"resizeScaleW", "resizeScaleH", "paddingLeft", "paddingTop"};
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    auto line = [&]() {
        const size_t end = text.find('\n', at);
        const std::string v = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        return v;
    };
    ovra::AIContext start;
    for (const char* key : kStartKeys) {
        start.AddPara(key, line());
    }
    ovra::AIContext frame;
    for (const char* key : kFrameKeys) {
        frame.AddPara(key, line());
    }
    ovra::YoloXPostProcessor processor("/nonexistent/ai_cie_config.xml");
    if (processor.Start(start) != 0) {
        return 0;
    }
    // The maps: lengths from the next bytes (up to 8192 floats), values from the rest, repeated.
    const uint8_t* rest = data + at;
    const size_t restSize = size - at;
    std::vector<std::vector<float>> maps(12);
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
    for (size_t k = 0; k < maps.size(); ++k) {
        const size_t length = restSize > 2 * k + 1 ? ((rest[2 * k] << 8) | rest[2 * k + 1]) % 8193 : 64;
        maps[k].resize(length);
        for (size_t i = 0; i < length && restSize > 0; ++i) {
            uint32_t bits = 0;
            for (int b = 0; b < 4; ++b) {
                bits = (bits << 8) | rest[(4 * (i + k * 31) + b) % restSize];
            }
            std::memcpy(&maps[k][i], &bits, sizeof(float));
        }
        auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
            ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
        t->SetBuffer(maps[k].data(), static_cast<int32_t>(maps[k].size() * sizeof(float)), false);
        inputs.push_back(t);
    }
    const size_t slots = restSize > 0 ? rest[0] % 24 : 20;
    std::vector<std::vector<uint8_t>> slotData(slots, std::vector<uint8_t>(sizeof(ovra::DetectionBox)));
    std::vector<std::shared_ptr<ovra::IAITensor>> outputs;
    for (auto& s : slotData) {
        auto t = std::static_pointer_cast<ovra::AISimpleTensor>(
            ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
        t->SetBuffer(s.data(), static_cast<int32_t>(s.size()), false);
        outputs.push_back(t);
    }
    if (processor.Excute(frame, inputs, outputs) == 0) {
        // Every written box lies in the frame with a score in [0, 1].
        for (const auto& s : slotData) {
            ovra::DetectionBox b;
            std::memcpy(static_cast<void*>(&b), s.data(), sizeof(b));
            if (!(b.score >= 0.0f && b.score <= 1.0f && b.x1 >= 0.0f && b.x2 <= 1.0f && b.y1 >= 0.0f && b.y2 <= 1.0f)) {
                std::abort();
            }
        }
    }
    processor.Stop();
    return 0;
}
