// Model containers (".omc"): a text manifest that packages a network with what the framework needs
// to run it. The manifest is outside input: anything malformed, out of range or naming a file
// outside the container's folder is refused with a reason.
//
//   tarvik-omc 1
//   backend onnx
//   network face.onnx                       (a file beside the manifest)
//   sha256 <64 lowercase hex digits of the network file>
//   input tensor nhwc 1 3 256 256           (binding: tensor = CPU-prepared tensor, aipp = (image,
//                                            block) pairs for the dynamic pre-processing stage;
//                                            layout of the data the engine hands over; n c h w)
//   input tensor nchw 1 3 240 312           (optional second input line: the model's next image
//                                            input, with the binding of the first)
//   input_names luma colour                 (the network's input names in input order; needed with
//                                            two inputs)
//   network_layout nhwc                     (layout the network's input takes; default = input's)
//   per_place                               (optional: the network file takes one batch place, the
//                                            input lines give the model's batch; the backend runs
//                                            it once per place a run fills and stacks each output
//                                            over the places, batch outermost; not with a
//                                            post-stage or inputs of other batches)
//   output Identity:0                       (network outputs to fetch, in order; "perm a b c" after
//   output Identity_2:0 perm 0 2 1           the name transposes it before binding; "quant SCALE
//   output Identity_3:0 quant 0.05 128       ZERO" at the end gives an 8-bit output's mapping,
//                                            value = (byte - ZERO) * SCALE; default 1/255 and 0)
//   post_stage detection_output             (optional: the fetched outputs feed the stage, whose
//   post_anchors 16 16 2 8 8 6               table becomes registered output 0)
//   post_scores 0 1
//   post_boxes 2 3
//   post_box_stride 16
//   post_input_size 256
//   post_score_threshold 0.5
//   post_nms_threshold 0.3
//   post_keep_top_k 20
//   post_records 20
//   reference_input ref_in.bin             (float32 little-endian network input; the inputs one
//                                            after the other)
//   reference_output ref_out.bin           (float32 little-endian fetched outputs, concatenated)
//   reference_tolerance 0.001
//
// Without a post-stage, fetched output i is written to registered output i (same element count).
#ifndef TARVIK_PLATFORM_MODEL_CONTAINER_MODEL_CONTAINER_INTERNAL_H
#define TARVIK_PLATFORM_MODEL_CONTAINER_MODEL_CONTAINER_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/model_container/detection_output_stage_internal.h"

namespace ovra {

enum class ContainerInputBinding { kTensor, kAipp };

// Shape of a network input after the first.
struct ContainerInputShape {
    bool inputNhwc = false;
    uint32_t n = 0, c = 0, h = 0, w = 0;
};

struct ContainerOutput {
    std::string name;
    std::vector<int> perm;  // empty: no transpose
    // An 8-bit output's byte q stands for (q - zeroPoint) * scale.
    float scale = 1.0f / 255.0f;
    int32_t zeroPoint = 0;
    bool absent = false;  // no network gives it: handed back as AIAbsentValue() throughout
};

struct ModelContainer {
    std::string folder;  // the manifest's folder, with a trailing '/'
    std::string backend;
    std::string networkPath;  // resolved, inside folder
    std::string sha256;
    ContainerInputBinding binding = ContainerInputBinding::kTensor;
    bool inputNhwc = false;
    bool networkNhwc = false;
    uint32_t n = 0, c = 0, h = 0, w = 0;
    std::vector<ContainerInputShape> extraInputs;  // the inputs after the first, in order
    std::vector<std::string> inputNames;           // empty, or one name per input
    bool perPlace = false;                         // the network runs one batch place at a time
    std::vector<ContainerOutput> outputs;
    bool hasPostStage = false;
    DetectionOutputParams post;
    std::string referenceInputPath;   // resolved; empty when absent
    std::string referenceOutputPath;  // resolved; empty when absent
    float referenceTolerance = 1e-3f;
};

// Whether the file starts like a container manifest (the backend's test for "can I load this").
bool LooksLikeModelContainer(const std::string& path);

// Parses and validates a manifest file. false with a reason on any fault.
bool ParseModelContainer(const std::string& path, ModelContainer& container, std::string& error);

// Parses manifest text as if it were the file folder + "manifest" (for tests and tools).
bool ParseModelContainerText(const std::string& text, const std::string& folder, ModelContainer& container,
                             std::string& error);

// Reads a float32 little-endian file of exactly count values (count 0: any whole number of values).
bool ReadFloatFile(const std::string& path, std::vector<float>& values, std::string& error);

}  // namespace ovra

#endif
