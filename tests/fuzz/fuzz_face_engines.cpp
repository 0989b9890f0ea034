// The per-face engines (71-point landmarks with pose, attributes, segmentation) through Process with
// the registered models, the programmable backend filling their outputs with any bytes in each
// output element type, on the CPU and the NPU pre-processing (NV12 and BGR frames), with host boxes
// that may be anything (non-finite, huge, inverted, outside the frame), frame and face degrees that
// may be any value, a frame tensor that may be the host's own class, and the backend's injected
// failures. An accepted frame gives one record per face, in face order, with finite points and masks
// that fit; an attribute record is either refused (every score NaN) or holds no NaN; the face angle
// engine on the landmark records gives one pose per record, and a record without points gets no
// measured pose.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/tarvik/face_angle/face_angle_variants.h"
#include "engine/tarvik/face_attribute/face_attribute.h"
#include "engine/tarvik/face_landmark/face_landmark_variants.h"
#include "engine/tarvik/face_segmentation/face_segmentation.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/fuzz/fuzz_model_outputs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* const kModels[] = {"TK_FACE_LANDMARK", "TK_FACE_ATTRIBUTE", "TK_FACE_SEGMENTATION"};
const uint32_t kModelTypes[] = {0, 1, 4};
const ovra::TKDegree kDegrees[] = {ovra::TK_DEGREE_0, ovra::TK_DEGREE_90, ovra::TK_DEGREE_180, ovra::TK_DEGREE_270};

// The input of the run under way; the backend's run reads the output bytes from it.
tarvik_fuzz::Reader* gRun = nullptr;

int32_t FillOutputs(const ovra::ProgrammableModelCall& call) { return tarvik_fuzz::FillModelOutputs(*gRun, call); }

// device 2 is the NPU pre-processing of BGR frames.
ovra::Options EngineOptions(uint32_t modelType, uint32_t device) {
    ovra::Options options;
    options.device = device == 1 ? 1 : 0;
    options.dimOrder = device == 1 ? 0 : 1;
    options.imgFormat = device == 0 ? ovra::TK_IMAGE_YUV420SP_NATIVE : ovra::TK_IMAGE_BGR888;
    options.modelType = modelType;
    return options;
}

// Engines are made once per (kind, type, device): their Init is not what is fuzzed.
template <typename Engine>
std::shared_ptr<Engine> Made(uint8_t kind, uint32_t modelType, uint32_t device) {
    static std::map<std::tuple<uint32_t, uint32_t>, std::shared_ptr<Engine>> made;
    auto& slot = made[std::make_tuple(modelType, device)];
    if (slot == nullptr) {
        slot = std::make_shared<Engine>();
        TARVIK_FUZZ_CHECK(
            slot->Init(std::string("/fuzz/") + kModels[kind], kModels[kind], EngineOptions(modelType, device)) == 0,
            "Init of %s failed", kModels[kind]);
    }
    return slot;
}

// Mostly a quarter turn, sometimes any value a host may write (45, -90, 360, ...).
ovra::TKDegree Degree(tarvik_fuzz::Reader& in) {
    const uint8_t pick = in.U8();
    return pick < 0xF0 ? kDegrees[pick % 4] : static_cast<ovra::TKDegree>(in.I32());
}

// A tensor of the host's own class: the library must refuse it, never read it as one of its own.
class HostTensor : public ovra::IAITensor {
public:
    bool Init(const ovra::AITensorDescription&) override { return true; }
};

ovra::TKFaceBBox Box(tarvik_fuzz::Reader& in, float width, float height) {
    ovra::TKFaceBBox b;
    if (in.Bool()) {  // anything at all
        b.left = in.F32();
        b.top = in.F32();
        b.right = in.F32();
        b.bottom = in.F32();
    } else {  // somewhere near the frame
        b.left = (in.U8() / 128.0f - 0.5f) * width;
        b.top = (in.U8() / 128.0f - 0.5f) * height;
        b.right = b.left + in.U8() * width / 128.0f;
        b.bottom = b.top + in.U8() * height / 128.0f;
    }
    b.faceConf = 0.9f;
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik_fuzz::QuietLogs();
    for (const char* model : kModels) {
        ovra::ProgrammableModel m;
        m.onRun = FillOutputs;
        ovra::BindProgrammableModel(model, m);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik_fuzz::Reader in(data, size);
    const uint8_t kind = in.U8() % 3;
    const uint32_t modelType = kModelTypes[in.U8() % 3];
    const uint32_t device = in.U8() % 3;
    ovra::ProgrammableFaultPlan plan;
    plan.oneIn = in.U8() % 4;  // 0: no injected failures
    plan.seed = in.U32();

    std::vector<uint8_t> pixels;
    ovra::AIImageInfo image = tarvik_fuzz::ReadFrame(in, device == 0 ? 0 : 1, 16, 128, pixels);
    // The frame's degree byte 0xFE hands over the host's own tensor class instead of the pixels.
    const uint8_t framePick = in.U8();
    if (framePick == 0xFE) {
        image.imageTensor = std::make_shared<HostTensor>();
    }
    image.degree =
        framePick < 0xF0 || framePick == 0xFE ? kDegrees[framePick % 4] : static_cast<ovra::TKDegree>(in.I32());

    std::vector<ovra::TKFaceBBox> faces(in.U8() % 8);
    std::vector<ovra::TKDegree> degrees;
    for (ovra::TKFaceBBox& face : faces) {
        face = Box(in, image.width, image.height);
        degrees.push_back(Degree(in));
    }

    gRun = &in;
    ovra::SetProgrammableFaults(plan);
    int32_t status = 1;
    ovra::FaceDetailResults results;
    std::vector<ovra::TKFaceAttr> attrs;
    std::vector<ovra::TKFaceMask> masks;
    if (kind == 0) {
        status = Made<ovra::TKFaceLandmark71Pose>(kind, modelType, device)->Process(image, faces, results);
    } else if (kind == 1) {
        status = Made<ovra::TKFaceAttribute16>(kind, modelType, device)->Process(image, faces, degrees, attrs);
    } else {
        status = Made<ovra::TKFaceSegmentation16>(kind, modelType, device)->Process(image, faces, masks);
    }
    gRun = nullptr;
    ovra::ClearProgrammableFaults();
    TARVIK_FUZZ_NOTE("%s, type %u, device %u, %zu faces: status %d", kModels[kind], modelType, device, faces.size(),
                     status);
    if (kind == 0 && !results.facePoints.empty()) {
        static const std::shared_ptr<ovra::TKFaceAngle> angle = [] {
            std::shared_ptr<ovra::TKFaceAngle> made = ovra::CreateTKFaceAngle71();
            TARVIK_FUZZ_CHECK(made != nullptr && made->Init() == 0, "face angle Init failed");
            return made;
        }();
        std::vector<ovra::TKFaceEulerAngle> angles;
        (void)angle->Process(image, results.facePoints, angles);
        TARVIK_FUZZ_CHECK(angles.size() == results.facePoints.size(), "%zu poses for %zu point records", angles.size(),
                          results.facePoints.size());
        for (size_t i = 0; i < angles.size(); ++i) {
            TARVIK_FUZZ_CHECK(results.facePoints[i].pointNum != 0 || std::isnan(angles[i].yaw),
                              "a record without points got yaw %f", static_cast<double>(angles[i].yaw));
        }
    }
    if (status != 0 || faces.empty()) {
        return 0;
    }
    if (kind == 0) {
        TARVIK_FUZZ_CHECK(results.facePoints.size() == faces.size(), "%zu point records for %zu faces",
                          results.facePoints.size(), faces.size());
        for (const ovra::TKFacePoints& points : results.facePoints) {
            TARVIK_FUZZ_CHECK(points.pointNum <= ovra::TK_FACE_POINTS_CAPACITY, "%u points", points.pointNum);
            for (uint32_t i = 0; i < points.pointNum; ++i) {
                TARVIK_FUZZ_CHECK(std::isfinite(points.x[i]) && std::isfinite(points.y[i]), "point %u: %f %f", i,
                                  points.x[i], points.y[i]);
            }
        }
    } else if (kind == 1) {
        TARVIK_FUZZ_CHECK(attrs.size() == faces.size(), "%zu attribute records for %zu faces", attrs.size(),
                          faces.size());
        for (const ovra::TKFaceAttr& attr : attrs) {
            const float* scores = &attr.age;
            size_t none = 0;
            for (size_t k = 0; k < sizeof(attr) / sizeof(float); ++k) {
                none += std::isnan(scores[k]) ? 1 : 0;
            }
            TARVIK_FUZZ_CHECK(none == 0 || none == sizeof(attr) / sizeof(float), "%zu NaN scores in a record", none);
        }
    } else {
        TARVIK_FUZZ_CHECK(masks.size() == faces.size(), "%zu masks for %zu faces", masks.size(), faces.size());
        for (const ovra::TKFaceMask& mask : masks) {
            TARVIK_FUZZ_CHECK(mask.maskSize >= 0 && mask.maskSize <= ovra::TK_FACE_MASK_MAX_SIDE, "mask side %d",
                              mask.maskSize);
        }
    }
    return 0;
}
