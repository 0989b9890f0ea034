// Pre-processing records and frames into the NPU services (packed BGR and YUV 4:2:0), a few calls
// on one service so that its parameter block is kept and re-created. An accepted job hands over
// the frame and a block of one header and one record per face that says what the records said;
// the emulated NPU stage then runs the block over the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_service.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/npu_stage/npu_dynamic_stage_internal.h"
#include "tests/fuzz/fuzz_aipp_records.h"

namespace {

void RunStage(const ovra::AITensorView& image, const ovra::AITensorView& block, const ovra::EngineAippParam& first) {
    // The network input the first record asks for.
    const ovra::EngineResizeParam& r = first.resize;
    const ovra::EnginePaddingParam& pad = first.padding;
    if (!r.resizeSwitch || !pad.paddingSwitch) {
        return;
    }
    const bool turned = first.rotate.rotateParam == 1 || first.rotate.rotateParam == 3;
    const uint64_t w = uint64_t{pad.paddingLeft} + (turned ? r.outputH : r.outputW) + pad.paddingRight;
    const uint64_t h = uint64_t{pad.paddingTop} + (turned ? r.outputW : r.outputH) + pad.paddingBottom;
    if (w > 256 || h > 256) {
        return;
    }
    ovra::NpuStageOutputShape shape;
    shape.channels = 3;
    shape.width = static_cast<uint32_t>(w);
    shape.height = static_cast<uint32_t>(h);
    std::vector<float> out;
    std::string error;
    const bool ok = ovra::RunNpuDynamicStage(image.data, image.size, block.data, block.size, shape, out, error);
    TARVIK_FUZZ_NOTE("stage: %s", ok ? "accepted" : error.c_str());
    TARVIK_FUZZ_CHECK(ok == !out.empty(), "stage result and output disagree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik_fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik_fuzz::Reader in(data, size);
    ovra::Options options;
    options.device = 0;
    options.imgFormat = in.U8() % 13;
    const std::shared_ptr<ovra::AippService> service = ovra::AippServiceFactory::CreateTKAippService(options);
    if (service == nullptr) {
        return 0;
    }
    const bool bgr = options.imgFormat == ovra::TK_IMAGE_BGR888;
    const int calls = 1 + in.U8() % 3;
    for (int call = 0; call < calls; ++call) {
        const tarvik_fuzz::Frame frame = tarvik_fuzz::ReadFrame(in);
        std::vector<ovra::EngineAippParam> params(in.U8() % 7);
        for (ovra::EngineAippParam& p : params) {
            p = tarvik_fuzz::ReadRecord(in);
        }
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        const int32_t status = service->Process(frame.image, options, params, inputs);
        TARVIK_FUZZ_NOTE("npu call %d: status %d, %zu tensors", call, status, inputs.size());
        if (status != 0) {
            TARVIK_FUZZ_CHECK(inputs.empty(), "a refused job handed over tensors");
            continue;
        }
        TARVIK_FUZZ_CHECK(inputs.size() == 2 && !params.empty() && params.size() <= 5, "%zu tensors for %zu faces",
                          inputs.size(), params.size());
        const ovra::AITensorView image = ovra::ViewTensor(inputs[0]);
        const ovra::AITensorView block = ovra::ViewTensor(inputs[1]);
        const size_t faces = params.size();
        TARVIK_FUZZ_CHECK(
            block.data != nullptr && block.size == ovra::AIPP_DYN_PARAM_SIZE + ovra::AIPP_DYN_BATCH_PARAM_SIZE * faces,
            "a block of %u bytes for %zu faces", block.size, faces);
        ovra::AippDynParam header;
        std::memcpy(&header, block.data, sizeof(header));
        const int32_t w = static_cast<int32_t>(frame.image.width);
        const int32_t h = static_cast<int32_t>(frame.image.height);
        TARVIK_FUZZ_CHECK(header.batchNum == faces && header.srcImageW == w && header.srcImageH == h && w >= 16 &&
                              w <= 4096 && w % 16 == 0 && h >= 1 && h <= 4096,
                          "header %u faces %dx%d for %zu faces of a %dx%d frame", header.batchNum, header.srcImageW,
                          header.srcImageH, faces, w, h);
        for (size_t k = 0; k < faces; ++k) {
            ovra::AippDynBatchParam record;
            std::memcpy(&record,
                        static_cast<const uint8_t*>(block.data) + ovra::AIPP_DYN_PARAM_SIZE +
                            ovra::AIPP_DYN_BATCH_PARAM_SIZE * k,
                        sizeof(record));
            // A crop the stage would take lies inside the frame.
            if (record.cropSwitch) {
                TARVIK_FUZZ_CHECK(
                    int64_t{record.cropX} + record.cropW <= w && int64_t{record.cropY} + record.cropH <= h &&
                        record.cropX >= 0 && record.cropY >= 0,
                    "crop %d,%d %dx%d of a %dx%d frame", record.cropX, record.cropY, record.cropW, record.cropH, w, h);
            }
            TARVIK_FUZZ_CHECK(record.rotateValue < 4, "rotate %u", record.rotateValue);
        }
        if (bgr) {
            TARVIK_FUZZ_CHECK(image.data != nullptr && image.size == static_cast<uint64_t>(w) * h * 4,
                              "an X,B,G,R frame of %u bytes for %dx%d", image.size, w, h);
        }
        if (image.data != nullptr) {
            RunStage(image, block, params[0]);
        }
    }
    return 0;
}
