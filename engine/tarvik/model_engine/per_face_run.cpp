/*
 * Sets up and releases the services of a model engine, and carries a group of face boxes through
 * preparation, the model run and the engine's decoder. PrepareFaceGroup comes first: it leaves one
 * flag per face in kept and one record in params for each flag still true, and the two must stay
 * in step because results are put back in face order from them. RunPreparedFaces then takes the
 * records through the pre-processing and model services. Nothing here keeps state between calls;
 * what lasts lives in the slots and the context the caller passes.
 */
#include "engine/tarvik/model_engine/per_face_run_internal.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"

namespace ovra {

namespace {

// Resets the pointers the slots refer to, so the engine's own members become null; a service
// somebody else still shares lives on.
void ReleaseServices(const ModelEngineSlots& slots) {
    for (std::shared_ptr<AippService>* service : slots.aippServices) {
        service->reset();
    }
    slots.modelService->reset();
}

// A record no preparation touched: without crop and resize the NPU stage would hand the network
// the whole frame.
bool Unprepared(const EngineAippParam& param) { return !param.crop.cropSwitch && !param.resize.resizeSwitch; }

void LogFaceBox(const char* what, const TKFaceBBox& face) {
    TK_LOGE("faceBbox is %s: [%f %f %f %f]", what, static_cast<double>(face.left), static_cast<double>(face.top),
            static_cast<double>(face.right), static_cast<double>(face.bottom));
}

}  // namespace

int32_t InitModelEngine(const std::string& modelPath, const std::string& modelName, const Options& options,
                        const ModelEngineSlots& slots,
                        const std::function<int32_t(const std::string&)>& initPreProcessParams) {
    // The old model service goes before the new one is created, so a repeated Init does not itself
    // hold two models at once.
    slots.modelService->reset();
    for (std::shared_ptr<AippService>* service : slots.aippServices) {
        *service = AippServiceFactory::CreateTKAippService(options);
        if (*service == nullptr) {
            TK_LOGE("create AippService failed!");
            // Releases the services made earlier in the loop too, so a failed Init leaves no slot
            // filled.
            ReleaseServices(slots);
            return 1;
        }
    }
    *slots.modelService = ModelServiceFactory::CreateModelService(modelPath, modelName, options);
    if (*slots.modelService == nullptr) {
        TK_LOGE("create ModelService failed!");
        ReleaseServices(slots);
        return 1;
    }
    // With optionsFirst the callback already sees the new options, and they stay even if it fails.
    // Without it a failed Init leaves the previous options in place.
    if (slots.optionsFirst) {
        *slots.options = options;
    }
    if (initPreProcessParams(modelName) != 0) {
        TK_LOGE("InitPreProcessParams failed!");
        ReleaseServices(slots);
        return 1;
    }
    *slots.options = options;
    return 0;
}

int32_t DeinitModelEngine(const ModelEngineSlots& slots) {
    ReleaseServices(slots);
    return 0;
}

int32_t ReadModelInput(const std::string& modelName, uint32_t& width, uint32_t& height, uint32_t& batch) {
    const std::vector<TensorDimension> dims = FaceEngineMgr::GetInstance().GetEngineInputDims(modelName);
    if (dims.empty()) {
        TK_LOGE("inputDims is empty!");
        return 1;
    }
    width = dims[0].w;
    height = dims[0].h;
    batch = dims[0].n;
    return 0;
}

// With a model batch of 8 and a service limit of 1, device 0 gets 1 and device 1 gets 8. A batch
// of 0 gives 0, which RunFaceGroups takes as nothing to run.
uint32_t FacesPerRun(const Options& options, uint32_t modelBatch) {
    return options.device == 1 ? modelBatch : std::min(modelBatch, AippServiceFactory::MaxImagesPerRun(options));
}

// NaN compares unequal even to itself, so readers have to test for it with isnan, not with ==.
TKFaceAttr RefusedFaceAttr() {
    const float none = std::numeric_limits<float>::quiet_NaN();
    TKFaceAttr attr;
    attr.age = none;
    std::fill(std::begin(attr.gender), std::end(attr.gender), none);
    std::fill(std::begin(attr.race), std::end(attr.race), none);
    std::fill(std::begin(attr.expression), std::end(attr.expression), none);
    std::fill(std::begin(attr.eye), std::end(attr.eye), none);
    return attr;
}

int32_t RunPreparedFaces(const FaceRunContext& context, const AIImageInfo& image, std::vector<EngineAippParam>& params,
                         const std::function<int32_t(const std::vector<float*>&)>& decode) {
    std::vector<std::shared_ptr<IAITensor>> inputs;
    int32_t ret = context.batchInput != nullptr
                      ? PrepareFaceBatchInput(*context.aippService, image, *context.options, params, context.modelBatch,
                                              context.inputWidth, context.inputHeight, *context.batchInput, inputs)
                      : context.aippService->Process(image, *context.options, params, inputs);
    if (ret != 0) {
        TK_LOGE("aippService_ process failed!");
        return ret;
    }
    if (context.traceEnter != nullptr) {
        TK_LOGD("%s", context.traceEnter);
    }
    // The run fills one batch place per record; the places after them hold no face, and a backend
    // that can leaves them out (a device framework runs the whole batch).
    if (params.size() < context.modelBatch) {
        // Has to come before Process, which uses the number for one run and then clears it. Three
        // records in a batch of 4 announce 3; a full group announces nothing.
        context.modelService->SetFilledBatch(static_cast<uint32_t>(params.size()));
    }
    std::vector<float*> outputs;
    ret = context.modelService->Process(inputs, outputs);
    // Logged before the status is looked at, so the line also appears after a failed run.
    if (context.traceEnd != nullptr) {
        TK_LOGD("%s", context.traceEnd);
    }
    if (ret != 0) {
        TK_LOGE("modelService_ process failed!");
        return ret;
    }
    // The pointers lead into buffers the model service reuses, so decode must copy whatever it
    // wants to keep.
    ret = decode(outputs);
    if (ret != 0) {
        TK_LOGE("PostProcess failed!");
    }
    return ret;
}

// Screens the boxes, builds the records, then checks each record. kept is indexed from first: with
// first 4, face 6 is kept[2]. kept is replaced but params is appended to, so the caller passes an
// empty params.
int32_t PrepareFaceGroup(const FaceRunContext& context, const AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                         size_t first, size_t last, const FaceRunSteps& steps, std::vector<bool>& kept,
                         std::vector<EngineAippParam>& params) {
    if (context.aippService == nullptr || context.modelService == nullptr) {
        TK_LOGE("aippService_ or modelService_ is nullptr!");
        return 1;
    }
    kept = SelectUsableFaces(image, faces, first, last);
    std::vector<size_t> usable;
    for (size_t i = first; i < last; ++i) {
        if (kept[i - first]) {
            usable.push_back(i);
        }
    }
    // The record of each usable face, in order; a face without one is left unprepared.
    std::vector<EngineAippParam> built;
    std::vector<size_t> builtFaces;
    // Without refusable one failure fails the whole group, so all boxes go in a single call. An
    // empty usable takes the other branch, whose loop then does nothing and never calls refusable.
    if (!usable.empty() && !steps.refusable) {
        std::vector<TKFaceBBox> boxes;
        for (const size_t i : usable) {
            boxes.push_back(faces[i]);
        }
        const int32_t ret = steps.prepare(usable, boxes, built);
        if (ret != 0) {
            TK_LOGE("PreProcess failed!");
            return ret;
        }
        // Keeps built and builtFaces equally long: surplus records are dropped, and missing ones
        // become default records for the check below.
        built.resize(usable.size());
        builtFaces = usable;
    } else {
        // One face at a time, so that a face whose crop keeps no pixel is refused alone.
        std::vector<size_t> index(1);
        std::vector<TKFaceBBox> box(1);
        std::vector<EngineAippParam> one;
        for (const size_t i : usable) {
            index[0] = i;
            box[0] = faces[i];
            // Cleared so that a preparation that adds nothing cannot pass on the previous face's
            // record.
            one.clear();
            const int32_t ret = steps.prepare(index, box, one);
            // refusable gets the face's place in the whole call, not in the group.
            if (ret != 0 && steps.refusable(i)) {
                kept[i - first] = false;
                continue;
            }
            if (ret != 0) {
                TK_LOGE("PreProcess failed!");
                return ret;
            }
            built.push_back(one.empty() ? EngineAippParam{} : one[0]);
            builtFaces.push_back(i);
        }
    }
    for (size_t k = 0; k < built.size(); ++k) {
        // After a refusal k and i drift apart: if face 1 of faces 0 to 2 was refused while
        // building, built[1] belongs to face 2.
        const size_t i = builtFaces[k];
        const EngineAippParam& p = built[k];
        if (Unprepared(p)) {
            LogFaceBox("not prepared", faces[i]);
            TK_LOGE("aippService_ process failed!");
            return 1;
        }
        // A crop that keeps no frame pixel (the box touches the frame by less than the even
        // rounding) cannot be prepared, nor one the pre-processing service would refuse: that face
        // is refused like an unusable box.
        if (p.crop.cropSwitch && (p.crop.cropW == 0 || p.crop.cropH == 0)) {
            LogFaceBox("invalid", faces[i]);
            kept[i - first] = false;
            continue;
        }
        if (!IsRecordAccepted(image, *context.options, faces[i], p)) {
            kept[i - first] = false;
            continue;
        }
        // The one place a record joins params, reached only while the face's flag is true;
        // AppendInFaceOrder depends on this match.
        params.push_back(p);
    }
    return 0;
}

}  // namespace ovra
