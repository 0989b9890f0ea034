// The run every model engine shares: its services set up and released, the model run of prepared
// records, and the per-face run of the landmark, attribute and segmentation engines — faces
// screened, grouped by what the pre-processing service takes in one run, prepared, run, decoded and
// put back in face order, with a refused face keeping its place with a record that says so.
#ifndef TARVIK_ENGINE_TARVIK_MODEL_ENGINE_PER_FACE_RUN_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_MODEL_ENGINE_PER_FACE_RUN_INTERNAL_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"
#include "engine/tarvik/model_engine/face_batch_input_internal.h"
#include "engine/tarvik/model_engine/face_crop_internal.h"
#include "engine/tarvik/model_service/model_service.h"

namespace ovra {

// Where a model engine keeps its services and the options of its Init.
struct ModelEngineSlots {
    std::vector<std::shared_ptr<AippService>*> aippServices;  // one pre-processing service each
    std::shared_ptr<ModelService>* modelService = nullptr;
    Options* options = nullptr;
    // The detectors read the options while they set their model constants; the other engines take
    // the options once Init has succeeded.
    bool optionsFirst = false;
};

// The Init of a model engine: every pre-processing service the options ask for, the model service
// of the model file, then the engine's model constants through initPreProcessParams(modelName), and
// the options copied. 1 after any failure, with the step's message logged ("create AippService
// failed!", "create ModelService failed!", "InitPreProcessParams failed!") and every service released.
int32_t InitModelEngine(const std::string& modelPath, const std::string& modelName, const Options& options,
                        const ModelEngineSlots& slots,
                        const std::function<int32_t(const std::string&)>& initPreProcessParams);

// Releases every service of slots; 0.
int32_t DeinitModelEngine(const ModelEngineSlots& slots);

// The width, height and batch of the first registered input of modelName; 1 with "inputDims is
// empty!" (the outputs untouched) when it has none.
int32_t ReadModelInput(const std::string& modelName, uint32_t& width, uint32_t& height, uint32_t& batch);

// Faces one run may carry: the model's batch, limited on device 0 by what the NPU service prepares
// per call (its BGR service takes one image). The CPU images of a run are packed into one input.
uint32_t FacesPerRun(const Options& options, uint32_t modelBatch);

// The attribute record of a refused face: every score NaN, which no decoded record holds (a
// non-finite network score is read as 0), so that it never reads as measured.
TKFaceAttr RefusedFaceAttr();

// Appends, for each entry of kept, the next record of done (kept) or refused.
template <typename Record>
void AppendInFaceOrder(const std::vector<bool>& kept, const std::vector<Record>& done, std::vector<Record>& out,
                       const Record& refused) {
    size_t next = 0;
    for (const bool keep : kept) {
        out.push_back(keep && next < done.size() ? done[next++] : refused);
    }
}

// What one engine's runs use.
struct FaceRunContext {
    AippService* aippService = nullptr;
    ModelService* modelService = nullptr;
    const Options* options = nullptr;
    std::shared_ptr<IAITensor>* batchInput =
        nullptr;  // the reused packed input; null: the records go to the service as they are
    uint32_t modelBatch = 0;
    uint32_t inputWidth = 0;
    uint32_t inputHeight = 0;
    const char* traceEnter = nullptr;  // debug lines around the model run, when given
    const char* traceEnd = nullptr;
};

// The model input of params, the model run (told how many batch places the records fill when they
// fill fewer than modelBatch) and decode(outputs). A failing step is logged
// ("aippService_ process failed!", "modelService_ process failed!", "PostProcess failed!") and its
// status is returned.
int32_t RunPreparedFaces(const FaceRunContext& context, const AIImageInfo& image, std::vector<EngineAippParam>& params,
                         const std::function<int32_t(const std::vector<float*>&)>& decode);

// The engine's own steps of a per-face run.
struct FaceRunSteps {
    // The engine's PreProcess over boxes, the usable faces of a group in order (index: their places
    // in the call), into params.
    std::function<int32_t(const std::vector<size_t>& index, const std::vector<TKFaceBBox>& boxes,
                          std::vector<EngineAippParam>& params)>
        prepare;
    // Given: PreProcess runs one face at a time, and a face whose preparation fails is refused alone
    // when refusable(face) says so (the call fails otherwise).
    std::function<bool(size_t face)> refusable;
};

// The faces of faces[first, last) that are run (kept) and their records, in order; a face whose box
// is unusable, whose crop keeps no pixel of the frame or whose record the pre-processing service
// would refuse is refused (logged). 1 when the call must fail: services missing ("aippService_ or
// modelService_ is nullptr!"), a preparation that failed ("PreProcess failed!"), or a usable face
// whose record the preparation left unprepared (logged, then "aippService_ process failed!": the
// NPU stage would otherwise run the network on the whole frame).
int32_t PrepareFaceGroup(const FaceRunContext& context, const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                         size_t first, size_t last, const FaceRunSteps& steps, std::vector<bool>& kept,
                         std::vector<EngineAippParam>& params);

// Runs faces in groups of perRun (nothing for 0): each group prepared (PrepareFaceGroup), run and
// decoded into a fresh Records, then append(kept, ran, done, out) puts one record per face of the
// group in face order. A group whose faces were all refused runs nothing and appends with ran 0.
// A failed group appends nothing (the records of earlier groups stay).
template <typename Records>
int32_t RunFaceGroups(
    const FaceRunContext& context, const AIImageInfo& image, const std::vector<TKFaceBBox>& faces, uint32_t perRun,
    const FaceRunSteps& steps,
    const std::function<int32_t(const std::vector<EngineAippParam>&, const std::vector<float*>&, Records&)>& decode,
    const std::function<void(const std::vector<bool>&, size_t, const Records&, Records&)>& append, Records& out) {
    if (perRun == 0) {
        return 0;
    }
    for (size_t first = 0; first < faces.size(); first += perRun) {
        const size_t last = std::min(faces.size(), first + static_cast<size_t>(perRun));
        std::vector<bool> kept;
        std::vector<EngineAippParam> params;
        int32_t ret = PrepareFaceGroup(context, image, faces, first, last, steps, kept, params);
        if (ret != 0) {
            return ret;
        }
        Records done;
        if (!params.empty()) {
            ret = RunPreparedFaces(context, image, params,
                                   [&](const std::vector<float*>& outputs) { return decode(params, outputs, done); });
            if (ret != 0) {
                return ret;
            }
        }
        append(kept, params.size(), done, out);
    }
    return 0;
}

}  // namespace ovra

#endif
