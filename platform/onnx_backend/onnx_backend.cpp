#include "platform/onnx_backend/onnx_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "platform/ai_framework/ai_model_backend.h"
#include "platform/log/ai_log.h"
#include "platform/model_container/detection_output_stage_internal.h"
#include "platform/model_container/model_container_internal.h"
#include "platform/model_container/sha256_internal.h"
#include "platform/npu_stage/npu_dynamic_stage_internal.h"

namespace ovra {

namespace {

constexpr const char* kTag = "OnnxBackend";

// Single to half precision with rounding to nearest, ties to even. The exponent is rebiased from
// 127 to 15: 1.0f has the stored exponent 127, which becomes 15, and the result is 15 << 10 =
// 0x3C00.
uint16_t FloatToHalf(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
    uint32_t mantissa = bits & 0x7FFFFFu;
    if (((bits >> 23) & 0xFF) == 0xFF) {
        // Infinity keeps its sign and an empty mantissa. A NaN gets one fixed mantissa bit, so it
        // stays a NaN although its payload is dropped.
        return static_cast<uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0));
    }
    // Magnitudes of 65536 and above have no finite half and become infinity.
    if (exponent >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (exponent <= 0) {
        // Below 2^-25 even rounding cannot reach the smallest subnormal, 2^-24, so only the sign
        // is left.
        if (exponent < -10) {
            return static_cast<uint16_t>(sign);
        }
        // Subnormal halves store no implicit leading one, so it is made explicit before shifting.
        // For 2^-15 the exponent is 0 and the shift 14: 0x800000 >> 14 = 512, and 512 x 2^-24 is
        // 2^-15 again.
        mantissa |= 0x800000u;
        const uint32_t shift = static_cast<uint32_t>(14 - exponent);
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u))) {
            // A carry out of 0x3FF gives 0x400, which is the smallest normal half and thus the
            // right neighbour.
            ++half;
        }
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) {
        // The carry may run into the exponent, which is intended: 65520 gives 0x7BFF with a rest
        // of exactly 0x1000, is odd, and so rounds up to 0x7C00, infinity.
        ++half;
    }
    return static_cast<uint16_t>(sign | half);
}

// The first `places` images of src as the network's input blob, in place, where src has the
// network's layout already: the network copies the blob it is given, so a copy of ours would be
// a second one.
cv::Mat InputView(const float* src, const ModelContainer& c, uint32_t places) {
    const int n = static_cast<int>(places), ch = static_cast<int>(c.c), h = static_cast<int>(c.h),
              w = static_cast<int>(c.w);
    const int nhwcShape[4] = {n, h, w, ch};
    const int nchwShape[4] = {n, ch, h, w};
    return cv::Mat(4, c.networkNhwc ? nhwcShape : nchwShape, CV_32F, const_cast<float*>(src));
}

// Copies the first `places` images of src (the layout of dims) into a blob of the network's layout;
// blob's memory is reused when it has that shape already and is its own (a view of a caller's
// tensor is never written through).
cv::Mat MakeInputBlob(const float* src, const ModelContainer& c, uint32_t places, cv::Mat blob = cv::Mat()) {
    const int n = static_cast<int>(places), ch = static_cast<int>(c.c), h = static_cast<int>(c.h),
              w = static_cast<int>(c.w);
    const int nhwcShape[4] = {n, h, w, ch};
    const int nchwShape[4] = {n, ch, h, w};
    if (blob.u == nullptr) {
        blob.release();
    }
    blob.create(4, c.networkNhwc ? nhwcShape : nchwShape, CV_32F);
    float* dst = blob.ptr<float>();
    const size_t plane = static_cast<size_t>(h) * w;
    const size_t image = plane * ch;
    if (c.inputNhwc == c.networkNhwc) {
        std::memcpy(dst, src, image * n * sizeof(float));
        return blob;
    }
    for (int b = 0; b < n; ++b) {
        const float* s = src + b * image;
        float* d = dst + b * image;
        for (size_t p = 0; p < plane; ++p) {
            for (int k = 0; k < ch; ++k) {
                if (c.inputNhwc) {
                    d[k * plane + p] = s[p * ch + k];  // HWC -> CHW
                } else {
                    d[p * ch + k] = s[k * plane + p];  // CHW -> HWC
                }
            }
        }
    }
    return blob;
}

// Reorders the axes of a float tensor: output axis i is source axis perm[i]. An empty perm returns
// m itself, sharing its data, and a perm of the wrong length returns an empty Mat, which Forward
// reports as an error. The source is read linearly, so it must be continuous.
cv::Mat Transposed(const cv::Mat& m, const std::vector<int>& perm) {
    if (perm.empty()) {
        return m;
    }
    if (static_cast<int>(perm.size()) != m.dims) {
        return cv::Mat();
    }
    std::vector<int> outShape(perm.size());
    for (size_t i = 0; i < perm.size(); ++i) {
        outShape[i] = m.size[perm[i]];
    }
    cv::Mat out(static_cast<int>(outShape.size()), outShape.data(), CV_32F);
    const size_t total = m.total();
    std::vector<size_t> inStride(perm.size()), outIdx(perm.size());
    size_t s = 1;
    // Row-major strides in elements, built from the last axis backwards: shape (2, 3, 4) gives
    // (12, 4, 1).
    for (int i = m.dims - 1; i >= 0; --i) {
        inStride[static_cast<size_t>(i)] = s;
        s *= static_cast<size_t>(m.size[i]);
    }
    const float* src = m.ptr<float>();
    float* dst = out.ptr<float>();
    // Splits the linear output index into coordinates, last axis first, and weights each with the
    // stride of its source axis. For shape (2, 3, 4) and perm (0, 2, 1) the output is (2, 4, 3);
    // element 5 is (0, 1, 2), so its source offset is 2 x 4 + 1 x 1 = 9.
    for (size_t o = 0; o < total; ++o) {
        size_t rem = o, offset = 0;
        for (int i = static_cast<int>(perm.size()) - 1; i >= 0; --i) {
            const size_t dim = static_cast<size_t>(outShape[static_cast<size_t>(i)]);
            offset += (rem % dim) * inStride[static_cast<size_t>(perm[static_cast<size_t>(i)])];
            rem /= dim;
        }
        dst[o] = src[offset];
    }
    return out;
}

// The network from its checked bytes, run by OpenCV's own CPU code; throws cv::Exception as OpenCV does.
cv::dnn::Net ReadCpuNet(const std::vector<uchar>& bytes) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

class OnnxModel : public AIModelBackend {
public:
    OnnxModel(ModelContainer container, cv::dnn::Net net, std::vector<uchar> network, std::string name)
        : c_(std::move(container)), network_(std::move(network)), name_(std::move(name)) {
        // One network per batch size, the loaded one for the whole batch (for one place when it runs
        // per place): a network that changes its input shape from run to run allocates its layers
        // anew each time.
        nets_.resize(std::max<uint32_t>(c_.n, 1));
        (c_.perPlace ? nets_.front() : nets_.back()) = std::move(net);
        wholeOnly_.assign(nets_.size(), false);
        blobs_.resize(nets_.size());
        for (const ContainerOutput& o : c_.outputs) {
            outputNames_.push_back(o.name);
        }
        // The container seen as each of its inputs in turn: the shape fields of that input.
        inputs_.push_back(c_);
        for (const ContainerInputShape& e : c_.extraInputs) {
            ModelContainer v = c_;
            v.inputNhwc = e.inputNhwc;
            v.n = e.n;
            v.c = e.c;
            v.h = e.h;
            v.w = e.w;
            inputs_.push_back(v);
        }
        // A detection-output stage, or inputs of other batches, leave no places to save.
        runsWhole_ = c_.hasPostStage || std::any_of(inputs_.begin(), inputs_.end(),
                                                    [this](const ModelContainer& v) { return v.n != Batch(); });
    }

    // The container's input lines and, per output, its 8-bit mapping (the detection table of a
    // post-stage keeps the default) with its name and, once the reference run has shown it, its
    // element count.
    AIModelDeclaration Declaration() const override {
        AIModelDeclaration d;
        for (const ModelContainer& in : inputs_) {
            AITensorDeclaration t;
            t.n = in.n;
            t.c = in.c;
            t.h = in.h;
            t.w = in.w;
            d.inputs.push_back(t);
        }
        if (c_.hasPostStage) {
            AITensorDeclaration t;
            t.name = "detection_output";
            d.outputs.push_back(t);
        } else {
            for (const ContainerOutput& o : c_.outputs) {
                AITensorDeclaration t;
                t.scale = o.scale;
                t.zeroPoint = o.zeroPoint;
                t.name = o.name;
                d.outputs.push_back(t);
            }
        }
        for (size_t i = 0; i < counts_.size() && i < d.outputs.size(); ++i) {
            d.outputs[i].count = counts_[i];
        }
        return d;
    }

    // Runs the network of `places` batch places on its blobs; the fetched outputs, transposed as the
    // container says.
    // quiet: a failure is logged at trace level only (the caller tries another way).
    bool Forward(const std::vector<cv::Mat>& blobs, uint32_t places, std::vector<cv::Mat>& fetched,
                 bool quiet = false) {
        // OpenCV reports a failed shape inference on its own log as well; a quiet run keeps it quiet.
        const cv::utils::logging::LogLevel saved =
            quiet ? cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)
                  : cv::utils::logging::getLogLevel();
        const bool ran =
            c_.perPlace ? ForwardPerPlace(blobs, places, fetched) : ForwardLogged(blobs, places, fetched, quiet);
        if (quiet) {
            cv::utils::logging::setLogLevel(saved);
        }
        return ran;
    }

    bool ForwardLogged(const std::vector<cv::Mat>& blobs, uint32_t places, std::vector<cv::Mat>& fetched, bool quiet) {
        // Errors are logged at error level, or at trace level in a quiet run.
        const int level = quiet ? AI_LOG_TRACE : AI_LOG_ERROR;
        try {
            cv::dnn::Net* net = NetFor(places);
            if (net == nullptr) {
                return false;
            }
            for (size_t k = 0; k < blobs.size(); ++k) {
                net->setInput(blobs[k], c_.inputNames.empty() ? std::string() : c_.inputNames[k]);
            }
            std::vector<cv::Mat> raw;
            net->forward(raw, outputNames_);
            if (raw.size() != c_.outputs.size()) {
                AI_Log_Print(level, kTag, "%s: network gave %zu outputs, container names %zu", name_.c_str(),
                             raw.size(), c_.outputs.size());
                return false;
            }
            fetched.clear();
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i].type() != CV_32F || !raw[i].isContinuous()) {
                    AI_Log_Print(level, kTag, "%s: output %s is not a float tensor", name_.c_str(),
                                 outputNames_[i].c_str());
                    return false;
                }
                cv::Mat t = Transposed(raw[i], c_.outputs[i].perm);
                if (t.empty()) {
                    AI_Log_Print(level, kTag, "%s: output %s has %d dimensions, perm names %zu", name_.c_str(),
                                 outputNames_[i].c_str(), raw[i].dims, c_.outputs[i].perm.size());
                    return false;
                }
                // A transposed output is a matrix of its own already; the network's own output is
                // copied out of the memory its next run reuses.
                fetched.push_back(c_.outputs[i].perm.empty() ? t.clone() : t);
            }
            return true;
        } catch (const cv::Exception& e) {
            AI_Log_Print(level, kTag, "%s: network run failed: %s", name_.c_str(), e.what());
            return false;
        }
    }

    // A network of one batch place run once per place of the blobs; each output stacked over the
    // places, which lie outermost.
    bool ForwardPerPlace(const std::vector<cv::Mat>& blobs, uint32_t places, std::vector<cv::Mat>& fetched) {
        std::vector<cv::Mat> one(blobs.size()), got;
        fetched.clear();
        for (uint32_t p = 0; p < places; ++p) {
            for (size_t k = 0; k < blobs.size(); ++k) {
                std::vector<int> shape(blobs[k].size.p, blobs[k].size.p + blobs[k].dims);
                shape[0] = 1;
                one[k] = cv::Mat(blobs[k].dims, shape.data(), CV_32F, const_cast<float*>(blobs[k].ptr<float>(p)));
            }
            if (!ForwardLogged(one, 1, got, false)) {
                return false;
            }
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i].dims < 1 || got[i].size[0] != 1 ||
                    (p > 0 && got[i].total() * places != fetched[i].total())) {
                    AI_Log_Print(AI_LOG_ERROR, kTag, "%s: output %s of one place does not lead with one batch place",
                                 name_.c_str(), outputNames_[i].c_str());
                    return false;
                }
                if (p == 0) {
                    std::vector<int> shape(got[i].size.p, got[i].size.p + got[i].dims);
                    shape[0] = static_cast<int>(places);
                    fetched.emplace_back(got[i].dims, shape.data(), CV_32F);
                }
                std::memcpy(fetched[i].ptr<float>(p), got[i].ptr<float>(), got[i].total() * sizeof(float));
            }
        }
        return true;
    }

    bool CheckReference() {
        if (c_.referenceInputPath.empty()) {
            return true;
        }
        std::vector<float> in, expected;
        std::string error;
        if (!ReadFloatFile(c_.referenceInputPath, in, error) ||
            !ReadFloatFile(c_.referenceOutputPath, expected, error)) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "%s: %s", name_.c_str(), error.c_str());
            return false;
        }
        size_t need = 0;
        for (const ModelContainer& v : inputs_) {
            need += static_cast<size_t>(v.n) * v.c * v.h * v.w;
        }
        if (in.size() != need) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "%s: reference input holds %zu values, the input needs %zu", name_.c_str(),
                         in.size(), need);
            return false;
        }
        std::vector<cv::Mat> blobs;
        size_t from = 0;
        for (const ModelContainer& v : inputs_) {
            ModelContainer asNetwork = v;
            asNetwork.inputNhwc = v.networkNhwc;  // the reference is recorded in the network's own layout
            blobs.push_back(MakeInputBlob(in.data() + from, asNetwork, v.n));
            from += static_cast<size_t>(v.n) * v.c * v.h * v.w;
        }
        std::vector<cv::Mat> fetched;
        if (!Forward(blobs, Batch(), fetched)) {
            return false;
        }
        // What the loaded network gives, for the model service to hold against the registered shapes.
        counts_.clear();
        if (c_.hasPostStage) {
            counts_.push_back(static_cast<uint64_t>(c_.post.records) * kDetectionRecordFloats);
        } else {
            for (const cv::Mat& m : fetched) {
                counts_.push_back(m.total());
            }
        }
        size_t total = 0;
        for (const cv::Mat& m : fetched) {
            total += m.total();
        }
        if (total != expected.size()) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "%s: reference output holds %zu values, the network gave %zu",
                         name_.c_str(), expected.size(), total);
            return false;
        }
        size_t at = 0;
        for (const cv::Mat& m : fetched) {
            const float* v = m.ptr<float>();
            for (size_t i = 0; i < m.total(); ++i, ++at) {
                const float err = std::fabs(v[i] - expected[at]);
                if (!(err <= c_.referenceTolerance * std::max(1.0f, std::fabs(expected[at])))) {
                    AI_Log_Print(AI_LOG_ERROR, kTag,
                                 "%s: reference output mismatch at value %zu: got %g, recorded %g (tolerance %g); "
                                 "the runtime does not compute this network as it was recorded",
                                 name_.c_str(), at, static_cast<double>(v[i]), static_cast<double>(expected[at]),
                                 static_cast<double>(c_.referenceTolerance));
                    return false;
                }
            }
        }
        return true;
    }

    int32_t Run(const AIContext& context, const std::vector<std::shared_ptr<IAITensor>>& inputs,
                const std::vector<std::shared_ptr<IAITensor>>& outputs) override {
        uint32_t places = Batch();
        if (!FilledPlaces(context, places)) {
            return 1;
        }
        // The input blobs of each batch size are kept and rewritten in place: a new blob of the
        // whole batch a run is a fresh allocation of a megabyte and its page faults every time.
        std::vector<cv::Mat>* blobs = &blobs_[places - 1];
        if (!PrepareInputs(inputs, places, *blobs)) {
            return 1;
        }
        std::vector<cv::Mat> fetched;
        bool ran = false;
        // The first run on this many places, kept quiet, tells whether the graph takes them.
        if (places < Batch() && !c_.perPlace && nets_[places - 1].empty()) {
            ran = Forward(*blobs, places, fetched, true);
            if (!ran) {
                // A network whose graph fixes its batch (a reshape to the registered batch, say)
                // cannot run fewer places: it runs the whole batch, now and from now on.
                AI_Log_Print(AI_LOG_INFO, kTag, "%s: the network does not run %u of its %u batch places; it runs whole",
                             name_.c_str(), places, Batch());
                wholeOnly_[places - 1] = true;
                nets_[places - 1] = cv::dnn::Net();
                blobs->clear();
                places = Batch();
                blobs = &blobs_[places - 1];
                if (!PrepareInputs(inputs, places, *blobs)) {
                    return 1;
                }
            }
        }
        if (!ran && !Forward(*blobs, places, fetched)) {
            return 1;
        }
        return BindOutputs(fetched, places, outputs) ? 0 : 1;
    }

private:
    uint32_t Batch() const { return static_cast<uint32_t>(nets_.size()); }

    // The places the run computes: the whole batch, or the filled places the context names. A model
    // with a detection-output stage or several inputs of other batches always runs whole.
    bool FilledPlaces(const AIContext& context, uint32_t& places) const {
        if (!context.HasPara(kAIContextFilledBatch)) {
            return true;
        }
        const std::string text = context.GetPara(kAIContextFilledBatch);
        char* end = nullptr;
        const unsigned long value =
            text.empty() || text[0] < '0' || text[0] > '9' ? 0 : std::strtoul(text.c_str(), &end, 10);
        if (value < 1 || value > Batch() || end == nullptr || *end != '\0') {
            AI_Log_Print(AI_LOG_ERROR, kTag, "%s: filled batch \"%s\" is not a count from 1 to %u", name_.c_str(),
                         text.c_str(), Batch());
            return false;
        }
        places = runsWhole_ || wholeOnly_[value - 1] ? Batch() : static_cast<uint32_t>(value);
        return true;
    }

    // The network for `places` batch places, read from the checked network bytes on first use.
    cv::dnn::Net* NetFor(uint32_t places) {
        if (places < 1 || places > nets_.size()) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "%s: no network for %u batch places", name_.c_str(), places);
            return nullptr;
        }
        cv::dnn::Net& net = nets_[places - 1];
        if (net.empty()) {
            net = ReadCpuNet(network_);
        }
        return &net;
    }

    // One blob per network input. The dynamic pre-processing binding takes the images of all inputs
    // first, then their parameter blocks (one input: image, block).
    bool PrepareInputs(const std::vector<std::shared_ptr<IAITensor>>& inputs, uint32_t places,
                       std::vector<cv::Mat>& blobs) {
        const size_t k = inputs_.size();
        const bool aipp = c_.binding == ContainerInputBinding::kAipp;
        if (inputs.size() != (aipp ? 2 * k : k)) {
            if (k == 1) {
                AI_Log_Print(AI_LOG_ERROR, kTag,
                             aipp ? "%s: dynamic pre-processing takes (image, block), got %zu inputs"
                                  : "%s: takes one input tensor, got %zu",
                             name_.c_str(), inputs.size());
            } else {
                AI_Log_Print(AI_LOG_ERROR, kTag, "%s: takes %zu images%s, got %zu inputs", name_.c_str(), k,
                             aipp ? " and their blocks" : "", inputs.size());
            }
            return false;
        }
        blobs.resize(k);
        for (size_t i = 0; i < k; ++i) {
            if (!PrepareInput(inputs_[i], inputs[i], aipp ? inputs[k + i] : nullptr, places, blobs[i])) {
                return false;
            }
        }
        return true;
    }

    bool PrepareInput(const ModelContainer& c, const std::shared_ptr<IAITensor>& tensor,
                      const std::shared_ptr<IAITensor>& blockTensor, uint32_t places, cv::Mat& blob) {
        const size_t count = static_cast<size_t>(c.n) * c.c * c.h * c.w;
        if (c.binding == ContainerInputBinding::kAipp) {
            const AITensorView image = ViewTensor(tensor);
            const AITensorView block = ViewTensor(blockTensor);
            NpuStageOutputShape shape;
            shape.channels = c.c;
            shape.height = c.h;
            shape.width = c.w;
            shape.nhwc = c.networkNhwc;
            shape.maxBatch = c.n;
            std::vector<float> staged;
            std::string error;
            if (!RunNpuDynamicStage(image.data, image.size, block.data, block.size, shape, staged, error)) {
                AI_Log_Print(AI_LOG_ERROR, kTag, "%s: dynamic pre-processing refused: %s", name_.c_str(),
                             error.c_str());
                return false;
            }
            const size_t one = static_cast<size_t>(c.c) * c.h * c.w;
            if (staged.size() % one != 0 || staged.size() > count) {
                AI_Log_Print(AI_LOG_ERROR, kTag, "%s: the block holds %zu images, the network takes %u", name_.c_str(),
                             staged.size() / one, c.n);
                return false;
            }
            // Places the block leaves empty run on zeros, as on the device.
            staged.resize(one * places, 0.0f);
            ModelContainer asNetwork = c;
            asNetwork.inputNhwc = c.networkNhwc;
            blob = MakeInputBlob(staged.data(), asNetwork, places, blob);
            return true;
        }
        const AITensorView view = ViewTensor(tensor);
        const int32_t type = view.shape.valid ? view.shape.dataType : AI_DATA_FLOAT32;
        const uint32_t elementSize = AIDataTypeSize(type);
        if (view.data == nullptr || (type != AI_DATA_FLOAT32 && type != AI_DATA_UINT8) ||
            static_cast<size_t>(view.size) != count * elementSize) {
            AI_Log_Print(AI_LOG_ERROR, kTag,
                         "%s: input tensor of %u bytes (type %d) does not match the network input %ux%ux%ux%u",
                         name_.c_str(), view.size, type, c.n, c.c, c.h, c.w);
            return false;
        }
        if (type == AI_DATA_FLOAT32 && c.inputNhwc == c.networkNhwc) {
            blob = InputView(static_cast<const float*>(view.data), c, places);
        } else if (type == AI_DATA_FLOAT32) {
            blob = MakeInputBlob(static_cast<const float*>(view.data), c, places, blob);
        } else {
            widened_.resize(count / c.n * places);
            const auto* bytes = static_cast<const uint8_t*>(view.data);
            for (size_t i = 0; i < widened_.size(); ++i) {
                widened_[i] = static_cast<float>(bytes[i]);
            }
            blob = MakeInputBlob(widened_.data(), c, places, blob);
        }
        return true;
    }

    // Writes the values of `places` batch places; the registered output holds the whole batch, and
    // the places not run are zero.
    bool WriteOutput(const float* values, size_t count, uint32_t places, const std::shared_ptr<IAITensor>& tensor,
                     size_t index) {
        const AITensorView view = ViewTensor(tensor);
        const int32_t type = view.shape.valid ? view.shape.dataType : AI_DATA_FLOAT32;
        const uint32_t elementSize = AIDataTypeSize(type);
        const size_t whole = count / places * Batch();
        if (view.data == nullptr || elementSize == 0 || count % places != 0 ||
            static_cast<size_t>(view.size) != whole * elementSize) {
            AI_Log_Print(AI_LOG_ERROR, kTag,
                         "%s: output %zu has %zu values for %u of %u places, the registered output holds %u bytes "
                         "of type %d",
                         name_.c_str(), index, count, places, Batch(), view.size, type);
            return false;
        }
        std::memset(static_cast<uint8_t*>(view.data) + count * elementSize, 0, (whole - count) * elementSize);
        if (type == AI_DATA_FLOAT32) {
            std::memcpy(view.data, values, count * sizeof(float));
        } else if (type == AI_DATA_FLOAT16) {
            auto* dst = static_cast<uint16_t*>(view.data);
            for (size_t i = 0; i < count; ++i) {
                dst[i] = FloatToHalf(values[i]);
            }
        } else if (type == AI_DATA_UINT8) {
            // Quantised with the output's declared mapping, value = (byte - zeroPoint) * scale; by
            // default [0, 1] in 256 steps.
            const bool declared = !c_.hasPostStage && index < c_.outputs.size();
            const float scale = declared ? c_.outputs[index].scale : 1.0f / 255.0f;
            const float zero = declared ? static_cast<float>(c_.outputs[index].zeroPoint) : 0.0f;
            auto* dst = static_cast<uint8_t*>(view.data);
            for (size_t i = 0; i < count; ++i) {
                const float v = std::isfinite(values[i]) ? std::round(values[i] / scale) + zero : 0.0f;
                dst[i] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, v)));
            }
        } else {
            AI_Log_Print(AI_LOG_ERROR, kTag, "%s: output type %d is not supported", name_.c_str(), type);
            return false;
        }
        return true;
    }

    // An output the manifest marks absent: every value is the absent marker, which only a float
    // output can carry.
    // Every place of the batch is written, run or not.
    bool WriteAbsent(size_t count, uint32_t places, const std::shared_ptr<IAITensor>& tensor, size_t index) {
        const AITensorView view = ViewTensor(tensor);
        const int32_t type = view.shape.valid ? view.shape.dataType : AI_DATA_FLOAT32;
        if (type != AI_DATA_FLOAT32) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "%s: output %zu is absent and must be registered as float, not type %d",
                         name_.c_str(), index, type);
            return false;
        }
        const size_t whole = count / places * Batch();
        absent_.assign(whole, AIAbsentValue());
        return WriteOutput(absent_.data(), whole, Batch(), tensor, index);
    }

    bool BindOutputs(const std::vector<cv::Mat>& fetched, uint32_t places,
                     const std::vector<std::shared_ptr<IAITensor>>& outputs) {
        if (c_.hasPostStage) {
            if (outputs.empty()) {
                AI_Log_Print(AI_LOG_ERROR, kTag, "%s: no registered output for the detection table", name_.c_str());
                return false;
            }
            std::vector<const float*> ptrs;
            std::vector<size_t> counts;
            for (const cv::Mat& m : fetched) {
                ptrs.push_back(m.ptr<float>());
                counts.push_back(m.total());
            }
            std::vector<float> table(static_cast<size_t>(c_.post.records) * kDetectionRecordFloats);
            std::string error;
            if (!RunDetectionOutput(c_.post, ptrs, counts, table.data(), table.size(), error)) {
                AI_Log_Print(AI_LOG_ERROR, kTag, "%s: %s", name_.c_str(), error.c_str());
                return false;
            }
            return WriteOutput(table.data(), table.size(), Batch(), outputs[0], 0);
        }
        if (fetched.size() != outputs.size()) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "%s: network gives %zu outputs, %zu are registered", name_.c_str(),
                         fetched.size(), outputs.size());
            return false;
        }
        for (size_t i = 0; i < fetched.size(); ++i) {
            // Batch places lie outermost in every output, so the places run are its leading values.
            if (places != Batch() && (fetched[i].dims < 1 || fetched[i].size[0] != static_cast<int>(places))) {
                AI_Log_Print(AI_LOG_ERROR, kTag, "%s: output %zu does not lead with the batch", name_.c_str(), i);
                return false;
            }
            if (c_.outputs[i].absent) {
                if (!WriteAbsent(fetched[i].total(), places, outputs[i], i)) {
                    return false;
                }
            } else if (!WriteOutput(fetched[i].ptr<float>(), fetched[i].total(), places, outputs[i], i)) {
                return false;
            }
        }
        return true;
    }

    ModelContainer c_;
    std::vector<uchar> network_;
    std::vector<cv::dnn::Net> nets_;
    std::vector<bool> wholeOnly_;              // by places - 1: that many places do not run, the whole batch does
    std::vector<std::vector<cv::Mat>> blobs_;  // by places - 1: the network's input blobs
    std::string name_;
    std::vector<std::string> outputNames_;
    std::vector<ModelContainer> inputs_;
    std::vector<uint64_t> counts_;  // element count of each output of the reference run
    bool runsWhole_ = false;        // no run can save places
    std::vector<float> widened_;    // an 8-bit input as floats, reused from run to run
    std::vector<float> absent_;     // the absent marker over a whole output, reused from run to run
};

class OnnxProvider : public AIModelBackendProvider {
public:
    std::string Name() const override { return "onnx"; }

    bool Accepts(const AIModelDescription& model) const override { return LooksLikeModelContainer(model.path()); }

    std::shared_ptr<AIModelBackend> Load(const AIConfig& /*config*/, const AIModelDescription& model) override {
        ModelContainer container;
        std::string error;
        if (!ParseModelContainer(model.path(), container, error)) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "model container \"%s\" refused: %s", model.path().c_str(), error.c_str());
            return nullptr;
        }
        // The network is read once: the bytes checked are the bytes every network is made from. A
        // network file that is not a regular file is refused without waiting on it.
        std::vector<uchar> network;
        const std::string digest =
            ReadRegularFile(container.networkPath, network) ? Sha256Hex(network.data(), network.size()) : std::string();
        if (digest != container.sha256) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "model container \"%s\": network file sha256 %s, manifest says %s",
                         model.path().c_str(), digest.c_str(), container.sha256.c_str());
            return nullptr;
        }
        cv::dnn::Net net;
        try {
            net = ReadCpuNet(network);
        } catch (const cv::Exception& e) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "model container \"%s\": network not readable: %s", model.path().c_str(),
                         e.what());
            return nullptr;
        }
        if (net.empty()) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "model container \"%s\": empty network", model.path().c_str());
            return nullptr;
        }
        auto backend = std::make_shared<OnnxModel>(container, net, std::move(network), model.name());
        if (!backend->CheckReference()) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "model container \"%s\" refused: reference check failed",
                         model.path().c_str());
            return nullptr;
        }
        return backend;
    }
};

}  // namespace

// May be called repeatedly and from several threads: the flag lets the registration take place
// once, so there is no second provider of the same name from here.
void RegisterOnnxBackend() {
    static std::once_flag once;
    std::call_once(once, [] { RegisterModelBackendProvider(std::make_shared<OnnxProvider>()); });
}

}  // namespace ovra
