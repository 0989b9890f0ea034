/*
 * Checks tensor descriptions given as decimal text, turns them into zeroed buffers, and passes
 * model loading and runs on to a backend picked from the model description. A caller gets a
 * manager and tensors from the two factory singletons, initialises both, then runs the manager on
 * the tensors. Runs and declarations depend on the backend that the last successful Init stored.
 * Failures detected here are logged and returned as 1, false or null.
 */
#include "platform/ai_framework/ai_framework.h"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/backend_registry_internal.h"
#include "platform/log/ai_log.h"

namespace ovra {

namespace {

constexpr const char* kTag = "AIFramework";

// Strict decimal text to uint32: digits only, no sign, no overflow.
bool ParseDecimal(const std::string& text, uint32_t& value) {
    // Ten digits are enough for 4294967295, and the limit keeps the 64-bit sum below from
    // wrapping. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    // "4294967296" has ten digits and gets through the loop, but is one too large for 32 bits. The
    // output is written only after this check.
    if (v > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// n x c x h x w x elementSize, false when the product does not fit in 64 bits (it must not wrap
// onto a small size that a short buffer would satisfy).
bool ShapeByteSize(const AITensorShape& shape, uint32_t elementSize, uint64_t& bytes) {
    uint64_t product = elementSize;
    for (const uint32_t side : {shape.n, shape.c, shape.h, shape.w}) {
        // Four sides of 65536 with 4-byte elements would give 2^66, which wraps to 0 in plain
        // 64-bit arithmetic.
        if (__builtin_mul_overflow(product, static_cast<uint64_t>(side), &product)) {
            return false;
        }
    }
    bytes = product;
    return true;
}

// A null backend_ is the "no model loaded" state that the other two methods test before use.
class ModelManager : public IAIModelManager {
public:
    int32_t Init(const AIConfig& config, const std::vector<std::shared_ptr<AIModelDescription>>& models) override {
        // Dropping the old backend first means that a failed Init leaves the manager empty instead
        // of still running the previous model.
        backend_.reset();
        if (models.size() != 1 || models[0] == nullptr) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "model manager takes one model description, got %zu", models.size());
            return 1;
        }
        const AIModelDescription& model = *models[0];
        std::shared_ptr<AIModelBackendProvider> provider = FindModelBackendProvider(model);
        if (provider == nullptr) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "no backend can load model %s from \"%s\"", model.name().c_str(),
                         model.path().c_str());
            return 1;
        }
        backend_ = provider->Load(config, model);
        if (backend_ == nullptr) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "backend %s failed to load model %s", provider->Name().c_str(),
                         model.name().c_str());
            return 1;
        }
        return 0;
    }

    int32_t Process(AIContext& context, const std::vector<std::shared_ptr<IAITensor>>& inputs,
                    std::vector<std::shared_ptr<IAITensor>>& outputs, uint32_t /*timeout*/) override {
        if (backend_ == nullptr) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "model manager runs before a model is loaded");
            return 1;
        }
        return backend_->Run(context, inputs, outputs);
    }

    int32_t GetModelDeclaration(AIModelDeclaration& declaration) override {
        // Cleared before the check, so a reused record does not keep an earlier model's tensors
        // when the call fails.
        declaration = AIModelDeclaration();
        if (backend_ == nullptr) {
            AI_Log_Print(AI_LOG_ERROR, kTag, "model manager is asked for a declaration before a model is loaded");
            return 1;
        }
        declaration = backend_->Declaration();
        return 0;
    }

private:
    std::shared_ptr<AIModelBackend> backend_;
};

}  // namespace

const AIConfig& AIConfig::default_instance() {
    static const AIConfig instance;
    return instance;
}

AIConfigItem* AIConfig::add_items() {
    items_.emplace_back();
    // The pointer leads into the vector's storage: another add_items may move the items and
    // clear_items destroys them, so fill the item in before either call.
    return &items_.back();
}

// An item stored with an empty value looks the same as a missing one.
std::string AIConfig::FindItem(const std::string& name) const {
    for (const AIConfigItem& item : items_) {
        if (item.name() == name) {
            return item.value();
        }
    }
    return std::string();
}

std::string AIContext::GetPara(const std::string& key) const {
    // Unlike operator[], find does not insert the missing key. HasPara tells an absent key from an
    // empty value.
    auto it = paras_.find(key);
    return it == paras_.end() ? std::string() : it->second;
}

uint32_t AIDataTypeSize(int32_t dataType) {
    switch (dataType) {
        case AI_DATA_FLOAT32:
        case AI_DATA_INT32:
            return 4;
        case AI_DATA_FLOAT16:
            return 2;
        case AI_DATA_INT8:
        case AI_DATA_UINT8:
            return 1;
        default:
            return 0;
    }
}

AISimpleTensor::~AISimpleTensor() { Release(); }

void AISimpleTensor::Release() {
    // Owned memory must come from the malloc family, as it does from calloc in Init; memory from
    // new must not be handed over as owned.
    if (owner_ && data_ != nullptr) {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    owner_ = false;
    shape_ = AITensorShape();
}

// Parsing, checking and allocation all come before Release, so a failed call leaves the tensor's
// earlier buffer and shape intact.
bool AISimpleTensor::Init(const AITensorDescription& description) {
    uint32_t size = 0;
    uint32_t dataType = 0;
    AITensorShape shape;
    if (!ParseDecimal(description.size, size) || !ParseDecimal(description.dataType, dataType) ||
        !ParseDecimal(description.n, shape.n) || !ParseDecimal(description.c, shape.c) ||
        !ParseDecimal(description.h, shape.h) || !ParseDecimal(description.w, shape.w)) {
        AI_Log_Print(AI_LOG_ERROR, kTag, "malformed tensor description");
        return false;
    }
    const uint32_t elementSize = AIDataTypeSize(static_cast<int32_t>(dataType));
    uint64_t expected = 0;
    // The stated size must match exactly: 1 x 3 x 480 x 480 of float32 needs 2764800 bytes. A zero
    // side gives 0 bytes, which the size test refuses.
    if (elementSize == 0 || size == 0 || !ShapeByteSize(shape, elementSize, expected) || expected != size) {
        AI_Log_Print(AI_LOG_ERROR, kTag, "inconsistent tensor description: size %u, type %u, %ux%ux%ux%u", size,
                     dataType, shape.n, shape.c, shape.h, shape.w);
        return false;
    }
    void* data = std::calloc(size, 1);
    if (data == nullptr) {
        AI_Log_Print(AI_LOG_ERROR, kTag, "tensor allocation of %u bytes failed", size);
        return false;
    }
    Release();
    data_ = data;
    size_ = size;
    owner_ = true;
    shape.valid = true;
    shape.dataType = static_cast<int32_t>(dataType);
    shape.byteSize = size;
    shape_ = shape;
    return true;
}

// Release runs first, so data must not be a block this tensor already owns. It also resets the
// shape, which therefore stays invalid for buffers set this way.
void AISimpleTensor::SetBuffer(void* data, int32_t size, bool owner) {
    Release();
    data_ = data;
    // A negative size becomes 0; a bare cast would turn -1 into 4294967295.
    size_ = size > 0 ? static_cast<uint32_t>(size) : 0;
    owner_ = owner;
}

AITensorDescription AINeuralNetworkBuffer::GetDescription(const std::string& size, const std::string& dataType,
                                                          const std::string& n, const std::string& c,
                                                          const std::string& h, const std::string& w) {
    // The texts are only packed here; Init parses and checks them.
    return AITensorDescription{size, dataType, n, c, h, w};
}

AITensorFactory* AITensorFactory::GetInstance() {
    static AITensorFactory instance;
    return &instance;
}

std::shared_ptr<IAITensor> AITensorFactory::CreateTensor(const std::string& kind) {
    if (kind == "AINeuralNetworkIonBuffer") {
        return std::make_shared<AINeuralNetworkBuffer>();
    }
    if (kind == "AISimpleTensor") {
        return std::make_shared<AISimpleTensor>();
    }
    AI_Log_Print(AI_LOG_ERROR, kTag, "unknown tensor kind \"%s\"", kind.c_str());
    return nullptr;
}

AIModelManagerFactory* AIModelManagerFactory::Instance() {
    static AIModelManagerFactory instance;
    return &instance;
}

// Each call gives a separate manager with no model, so Init must succeed before Process can run.
std::shared_ptr<IAIModelManager> AIModelManagerFactory::createModelManager() {
    return std::make_shared<ModelManager>();
}

// The address comes straight from GetBuffer, so it holds only until the tensor is destroyed,
// initialised again or given another buffer. A null tensor yields the default view.
AITensorView ViewTensor(const std::shared_ptr<IAITensor>& tensor) {
    AITensorView view;
    // Every tensor the factory makes is a simple tensor; a foreign IAITensor has no byte view.
    auto* simple = dynamic_cast<AISimpleTensor*>(tensor.get());
    if (simple != nullptr) {
        view.data = simple->GetBuffer();
        view.size = simple->GetSize();
        view.shape = simple->GetShape();
    }
    return view;
}

}  // namespace ovra
