// The face detectors (416, 640 and the two SCRFD ones) through Process, with the programmable
// backend filling their outputs with any bytes, in each output element type, on the CPU and the
// NPU pre-processing, with models whose registered outputs fit the detector and some that do not,
// and with the backend's injected failures. An accepted frame's boxes are finite, inside the
// frame, at most 20 of them and numbered in order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/fuzz/fuzz_model_outputs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using ovra::Dims;

const char* const kModels[] = {"TK_FUZZ_TABLE", "TK_FUZZ_TABLE_SHORT", "TK_FUZZ_SCRFD", "TK_FUZZ_SCRFD_UNI",
                               "TK_FUZZ_SCRFD_ODD"};
constexpr size_t kModelCount = sizeof(kModels) / sizeof(kModels[0]);
const uint32_t kModelTypes[] = {0, 1, 4};

std::vector<Dims> ScrfdOutputs(bool uni, bool odd) {
    std::vector<Dims> dims;
    for (uint32_t f : {8u, 4u, 2u}) {
        if (!uni) {
            dims.emplace_back(1, 2, (f + 3) / 4, (f + 3) / 4);
        }
        dims.emplace_back(1, 2, f, f);
        dims.emplace_back(1, odd ? 4 : 8, f, f);
    }
    return dims;
}

void Register() {
    const Dims table(1, 3, 32, 32), scrfd(1, 3, 64, 64);
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
        "FuzzDetectors", nullptr,
        {kModels[0], "t.omc", kModels[1], "ts.omc", kModels[2], "s.omc", kModels[3], "u.omc", kModels[4], "o.omc"},
        {{table}, {table}, {scrfd}, {scrfd}, {scrfd}},
        {{Dims(1, 20, 7, 1)},
         {Dims(1, 10, 7, 1)},
         ScrfdOutputs(false, false),
         ScrfdOutputs(true, false),
         ScrfdOutputs(false, true)});
}

// The input of the run under way; the backend's run reads the output bytes from it.
tarvik_fuzz::Reader* gRun = nullptr;

int32_t FillOutputs(const ovra::ProgrammableModelCall& call) { return tarvik_fuzz::FillModelOutputs(*gRun, call); }

std::shared_ptr<ovra::DetectionBase> NewDetector(uint8_t kind) {
    switch (kind % 4) {
        case 0:
            return std::make_shared<ovra::TKFaceDetection416>();
        case 1:
            return std::make_shared<ovra::TKFaceDetection640>();
        case 2:
            return std::make_shared<ovra::TKFaceSCRFDDetection>();
        default:
            return std::make_shared<ovra::TKFaceSCRFDDetectionUNI>();
    }
}

// Detectors are made once per (kind, model, type, device): their Init is not what is fuzzed.
std::shared_ptr<ovra::DetectionBase> Detector(uint8_t kind, size_t model, uint32_t modelType, uint32_t device) {
    static std::map<std::tuple<uint8_t, size_t, uint32_t, uint32_t>, std::shared_ptr<ovra::DetectionBase>> made;
    auto& slot = made[std::make_tuple(kind, model, modelType, device)];
    if (slot == nullptr) {
        ovra::Options options;
        options.device = device;
        options.dimOrder = device == 1 ? 0 : 1;
        options.imgFormat = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
        options.modelType = modelType;
        std::shared_ptr<ovra::DetectionBase> detector = NewDetector(kind);
        TARVIK_FUZZ_CHECK(detector->Init(std::string("/fuzz/") + kModels[model], kModels[model], options) == 0,
                          "Init of detector %u on %s failed", kind, kModels[model]);
        slot = detector;
    }
    return slot;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik_fuzz::QuietLogs();
    Register();
    for (const char* model : kModels) {
        ovra::ProgrammableModel m;
        m.onRun = FillOutputs;
        ovra::BindProgrammableModel(model, m);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik_fuzz::Reader in(data, size);
    const uint8_t kind = in.U8() % 4;
    const size_t model = in.U8() % kModelCount;
    const uint32_t modelType = kModelTypes[in.U8() % 3];
    const uint32_t device = in.U8() % 2;
    const std::shared_ptr<ovra::DetectionBase> detector = Detector(kind, model, modelType, device);
    ovra::ProgrammableFaultPlan plan;
    plan.oneIn = in.U8() % 4;  // 0: no injected failures
    plan.seed = in.U32();

    std::vector<uint8_t> pixels;
    ovra::AIImageInfo image = tarvik_fuzz::ReadFrame(in, device, 8, 64, pixels);

    ovra::DetectionResults results;
    ovra::DetectionConfig config;
    config.faceDetection = true;
    gRun = &in;
    ovra::SetProgrammableFaults(plan);
    const int32_t status = detector->Process(image, results, config);
    gRun = nullptr;
    ovra::ClearProgrammableFaults();
    TARVIK_FUZZ_NOTE("detector %u on %s, type %u, device %u: status %d, %zu boxes", kind, kModels[model], modelType,
                     device, status, results.faceBboxes.size());
    if (status != 0) {
        return 0;
    }
    TARVIK_FUZZ_CHECK(results.faceBboxes.size() <= 20, "%zu boxes", results.faceBboxes.size());
    for (size_t i = 0; i < results.faceBboxes.size(); ++i) {
        const ovra::TKFaceBBox& b = results.faceBboxes[i];
        TARVIK_FUZZ_CHECK(std::isfinite(b.left) && std::isfinite(b.top) && std::isfinite(b.right) &&
                              std::isfinite(b.bottom) && std::isfinite(b.faceConf),
                          "box %zu: %f %f %f %f conf %f", i, b.left, b.top, b.right, b.bottom, b.faceConf);
        TARVIK_FUZZ_CHECK(b.left >= 0 && b.right <= image.width && b.top >= 0 && b.bottom <= image.height,
                          "box %zu: %f %f %f %f outside %ux%u", i, b.left, b.top, b.right, b.bottom,
                          static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
        TARVIK_FUZZ_CHECK(b.faceConf >= 0.0f && b.faceConf <= 1.0f && b.faceID == static_cast<int32_t>(i),
                          "box %zu: conf %f id %d", i, b.faceConf, b.faceID);
    }
    return 0;
}
