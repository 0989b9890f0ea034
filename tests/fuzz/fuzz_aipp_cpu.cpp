// Pre-processing records and frames into the CPU services (float and 8-bit), a few calls on one
// service so that its output tensor is reused and replaced. An accepted job hands over one tensor
// that holds the whole padded, turned output; the direct 8-bit path hands over the frame itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_service.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "tests/fuzz/fuzz_aipp_records.h"

namespace {

using Wide = unsigned __int128;

// Outputs above this are legitimate but only measure the allocator; they are not run.
constexpr Wide kMaxOutputBytes = Wide{4} << 20;

struct Expected {
    bool direct = false;
    Wide bytes = 0;
};

Expected ExpectedOutput(const ovra::EngineAippParam& p, bool uint8Output) {
    Expected e;
    const ovra::EngineResizeParam& r = p.resize;
    const ovra::EnginePaddingParam& pad = p.padding;
    e.direct = uint8Output && r.inputW == r.outputW && r.inputH == r.outputH && p.imageFormat == ovra::TK_IMAGE_BGR888;
    if (e.direct) {
        const Wide w = Wide{r.outputW} + (pad.paddingSwitch ? pad.paddingRight : 0);
        const Wide h = Wide{r.outputH} + (pad.paddingSwitch ? pad.paddingBottom : 0);
        e.bytes = w * h * 3;
        return e;
    }
    const uint8_t rot = p.rotate.rotateParam;
    const bool turned = rot == 1 || rot == 3;
    const Wide placedW = turned ? r.outputH : r.outputW;
    const Wide placedH = turned ? r.outputW : r.outputH;
    const Wide w = pad.paddingSwitch ? Wide{pad.paddingLeft} + placedW + pad.paddingRight : r.outputW;
    const Wide h = pad.paddingSwitch ? Wide{pad.paddingTop} + placedH + pad.paddingBottom : r.outputH;
    e.bytes = w * h * 3 * (uint8Output ? 1 : 4);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik_fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik_fuzz::Reader in(data, size);
    ovra::Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.uint8Input = in.Bool();
    options.imgFormat = in.U8();
    const std::shared_ptr<ovra::AippService> service = ovra::AippServiceFactory::CreateTKAippService(options);
    TARVIK_FUZZ_CHECK(service != nullptr, "no CPU service");
    const int calls = 1 + in.U8() % 3;
    for (int call = 0; call < calls; ++call) {
        const tarvik_fuzz::Frame frame = tarvik_fuzz::ReadFrame(in);
        std::vector<ovra::EngineAippParam> params(in.U8() % 3);
        for (ovra::EngineAippParam& p : params) {
            p = tarvik_fuzz::ReadRecord(in);
        }
        const Expected expected = params.empty() ? Expected{} : ExpectedOutput(params[0], options.uint8Input);
        if (expected.bytes > kMaxOutputBytes && expected.bytes <= 0xFFFFFFFFu) {
            continue;
        }
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        const int32_t status = service->Process(frame.image, options, params, inputs);
        TARVIK_FUZZ_NOTE("cpu call %d: status %d, %zu tensors", call, status, inputs.size());
        if (status != 0 || params.empty()) {
            TARVIK_FUZZ_CHECK(inputs.empty(), "a refused or empty job handed over a tensor");
            continue;
        }
        TARVIK_FUZZ_CHECK(inputs.size() == 1, "%zu tensors for one job", inputs.size());
        const ovra::AITensorView view = ovra::ViewTensor(inputs[0]);
        TARVIK_FUZZ_CHECK(view.data != nullptr && expected.bytes != 0 && view.size >= expected.bytes,
                          "an output of %u bytes for a job of %llu bytes", view.size,
                          static_cast<unsigned long long>(expected.bytes));
        if (expected.direct) {
            TARVIK_FUZZ_CHECK(view.data == frame.pixels.get() && view.size <= frame.bytes,
                              "the direct path hands over %u bytes of a %zu-byte frame", view.size, frame.bytes);
        }
        // Every byte the model would read exists.
        const auto* bytes = static_cast<const volatile uint8_t*>(view.data);
        (void)bytes[0];
        (void)bytes[static_cast<size_t>(expected.bytes) - 1];
    }
    return 0;
}
