// The object post-processor's threshold file: arbitrary text as the XML file's content.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/detection/object_detection/yolox_post_processor.h"
#include "platform/log/ai_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every line is formatted (a format fault shows) and dropped.
    static const bool quiet = [] {
        ovra::SetLogMinLevel(0);
        ovra::SetLogSink([](int, const std::string&, const std::string&) {});
        return true;
    }();
    (void)quiet;
    ovra::YoloXPostProcessor processor("/nonexistent/ai_cie_config.xml");
    ovra::AIContext context;
    context.AddPara("categoryNum", "7");
    context.AddPara("modelInputW", "768");
    context.AddPara("modelInputH", "576");
    context.AddPara("confTensorSize", "48,64,24,32,12,16");
    context.AddPara("poolTensorSize", "12,16,6,8,3,4");
    context.AddPara("valueThresh", size % 2 == 0 ? "valueTiny" : "valueSvey");
    if (processor.ParseContext(context) != 0) {
        std::abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int32_t status = processor.LoadXmlText(text, "fuzz.xml");
    // Whatever the file holds, every category has a finite threshold and boxThresh is finite.
    if (processor.CategoryThresholds().size() != 7 || !std::isfinite(processor.BoxThresh())) {
        std::abort();
    }
    for (const float t : processor.CategoryThresholds()) {
        if (!std::isfinite(t)) {
            std::abort();
        }
    }
    (void)status;
    return 0;
}
