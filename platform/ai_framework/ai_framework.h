// Our stand-in for the device's inference framework: model manager, configuration and model
// description records, the string parameter map, the tensor factory and simple tensors.
// Models are executed by backends (ai_model_backend.h), chosen from the model file at load time.
#ifndef TARVIK_PLATFORM_AI_FRAMEWORK_AI_FRAMEWORK_H
#define TARVIK_PLATFORM_AI_FRAMEWORK_AI_FRAMEWORK_H

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ovra {

// The value a model writes into every element of an output that its network does not give (a
// quiet NaN with its own payload, so that it cannot be mistaken for a run that went wrong): the
// face library hands such values on as not measured, never as zeros.
constexpr uint32_t AI_ABSENT_VALUE_BITS = 0x7FC0A85Eu;

inline float AIAbsentValue() {
    float v;
    std::memcpy(&v, &AI_ABSENT_VALUE_BITS, sizeof(v));
    return v;
}

inline bool AIIsAbsentValue(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return bits == AI_ABSENT_VALUE_BITS;
}

class AIConfigItem {
public:
    void set_name(const std::string& name) { name_ = name; }
    void set_value(const std::string& value) { value_ = value; }
    const std::string& name() const { return name_; }
    const std::string& value() const { return value_; }

private:
    std::string name_;
    std::string value_;
};

class AIConfig {
public:
    static const AIConfig& default_instance();
    AIConfigItem* add_items();
    void clear_items() { items_.clear(); }
    int items_size() const { return static_cast<int>(items_.size()); }
    const AIConfigItem& items(int index) const { return items_[static_cast<size_t>(index)]; }
    // Value of the first item with this name, or empty.
    std::string FindItem(const std::string& name) const;

private:
    std::vector<AIConfigItem> items_;
};

class AIModelDescription {
public:
    void set_name(const std::string& name) { name_ = name; }
    void set_path(const std::string& path) { path_ = path; }
    void set_frequency(int32_t frequency) { frequency_ = frequency; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    int32_t frequency() const { return frequency_; }

private:
    std::string name_;
    std::string path_;
    int32_t frequency_ = 0;
};

// Context key of a run whose inputs fill only the leading places of the model's batch: its value is
// the decimal count of filled places (1 up to the batch). A backend may compute only those places and
// hand back zeros in the outputs of the rest; a framework that does not know the key runs the whole
// batch, so the results of the filled places are the same either way.
constexpr const char* kAIContextFilledBatch = "filled_batch";

// String dictionary passed along with a run.
class AIContext {
public:
    void AddPara(const std::string& key, const std::string& value) { paras_[key] = value; }
    // Empty when the key is absent.
    std::string GetPara(const std::string& key) const;
    bool HasPara(const std::string& key) const { return paras_.count(key) != 0; }
    const std::map<std::string, std::string>& Paras() const { return paras_; }

private:
    std::map<std::string, std::string> paras_;
};

// Element type codes of tensor descriptions.
enum AIDataType : int32_t {
    AI_DATA_FLOAT32 = 0,
    AI_DATA_FLOAT16 = 1,
    AI_DATA_INT8 = 2,
    AI_DATA_INT32 = 3,
    AI_DATA_UINT8 = 4,
};

// Element size in bytes of a type code, 0 for an unknown code.
uint32_t AIDataTypeSize(int32_t dataType);

// Description of a neural-network buffer: six decimal texts, as the framework takes them.
struct AITensorDescription {
    std::string size;
    std::string dataType;
    std::string n;
    std::string c;
    std::string h;
    std::string w;
};

// Shape of a described tensor, as backends bind it (positionally, with explicit type and bytes).
struct AITensorShape {
    bool valid = false;
    int32_t dataType = AI_DATA_FLOAT32;
    uint32_t n = 0;
    uint32_t c = 0;
    uint32_t h = 0;
    uint32_t w = 0;
    uint32_t byteSize = 0;
};

class IAITensor {
public:
    virtual ~IAITensor() = default;
    // Allocates the buffer the description names; false on a malformed or inconsistent description.
    virtual bool Init(const AITensorDescription& description) = 0;
};

// A tensor that owns a buffer (after Init) or refers to caller memory (after SetBuffer).
class AISimpleTensor : public IAITensor {
public:
    AISimpleTensor() = default;
    ~AISimpleTensor() override;
    AISimpleTensor(const AISimpleTensor&) = delete;
    AISimpleTensor& operator=(const AISimpleTensor&) = delete;

    bool Init(const AITensorDescription& description) override;
    void* GetBuffer() const { return data_; }
    uint32_t GetSize() const { return size_; }
    // Refers to caller memory without copying; owner true hands the memory (from malloc) over.
    void SetBuffer(void* data, int32_t size, bool owner);
    // Shape from the last successful Init; invalid for tensors that only refer to memory.
    const AITensorShape& GetShape() const { return shape_; }

private:
    void Release();

    void* data_ = nullptr;
    uint32_t size_ = 0;
    bool owner_ = false;
    AITensorShape shape_;
};

// The buffer kind that the model service allocates for inputs and outputs.
class AINeuralNetworkBuffer : public AISimpleTensor {
public:
    static AITensorDescription GetDescription(const std::string& size, const std::string& dataType,
                                              const std::string& n, const std::string& c, const std::string& h,
                                              const std::string& w);
};

class AITensorFactory {
public:
    static AITensorFactory* GetInstance();
    // "AINeuralNetworkIonBuffer" or "AISimpleTensor"; any other kind gives null.
    // Both kinds are AISimpleTensor objects, so callers may static_pointer_cast to it.
    std::shared_ptr<IAITensor> CreateTensor(const std::string& kind);
};

// A pixel buffer of the camera framework that hands out its address directly.
class AIFrameBuffer {
public:
    virtual ~AIFrameBuffer() = default;
    virtual void* GetVirtAddr() const = 0;
};

// What a loaded model declares about one of its tensors. Sides of 0 are not declared. A byte q of
// an 8-bit output stands for the value (q - zeroPoint) * scale; a model that declares nothing has
// the framework's default, scale 1/255 and zero point 0 (outputs on [0, 1]). An output's name and
// element count are given where the runtime knows them from loading the model (count 0: it does not;
// only a run reveals them).
struct AITensorDeclaration {
    uint32_t n = 0;
    uint32_t c = 0;
    uint32_t h = 0;
    uint32_t w = 0;
    float scale = 1.0f / 255.0f;
    int32_t zeroPoint = 0;
    std::string name;
    uint64_t count = 0;
};

struct AIModelDeclaration {
    std::vector<AITensorDeclaration> inputs;   // the image inputs in order; empty when not declared
    std::vector<AITensorDeclaration> outputs;  // the outputs in order; empty when not declared
};

class IAIModelManager {
public:
    virtual ~IAIModelManager() = default;
    // What the loaded model declares about its tensors (empty lists when it declares nothing);
    // 1 before a model is loaded.
    virtual int32_t GetModelDeclaration(AIModelDeclaration& declaration) = 0;
    // 0 when every described model is loaded and ready to run.
    virtual int32_t Init(const AIConfig& config, const std::vector<std::shared_ptr<AIModelDescription>>& models) = 0;
    // Runs the loaded model; 0 on success with the results in the outputs' buffers.
    virtual int32_t Process(AIContext& context, const std::vector<std::shared_ptr<IAITensor>>& inputs,
                            std::vector<std::shared_ptr<IAITensor>>& outputs, uint32_t timeout) = 0;
};

class AIModelManagerFactory {
public:
    static AIModelManagerFactory* Instance();
    std::shared_ptr<IAIModelManager> createModelManager();
};

}  // namespace ovra

#endif
