// NPU pre-processing: the system hands the model the frame and a parameter block (a 64-byte header,
// then one 96-byte record per face) that the NPU's dynamic pre-processing stage applies while it
// reads the frame. This class fills the block; its subclasses supply the frame tensor and the
// format-specific header fields.
#ifndef TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_NPU_H
#define TARVIK_ENGINE_TARVIK_AIPP_SERVICE_TK_AIPP_SERVICE_NPU_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_service.h"

namespace ovra {

class TKAippServiceNPU : public AippService {
public:
    TKAippServiceNPU() = default;
    ~TKAippServiceNPU() override = default;

    // One record per face, 1 to 5; appends imageTensor_ then aippTensor_.
    int32_t Process(const AIImageInfo& image, const Options& options, std::vector<EngineAippParam>& params,
                    std::vector<std::shared_ptr<IAITensor>>& inputs) override;
    virtual int32_t CreateImageAndAippTensor(const AIImageInfo& image, uint32_t faceNum) = 0;
    virtual int32_t SetDynParam(const AIImageInfo& image, const Options& options, uint8_t batch, EngineAippParam& first,
                                AippDynParam& dyn);
    virtual int32_t SetDynBatchParam(const AIImageInfo& image, const EngineAippParam& param,
                                     AippDynBatchParam& batchParam);
    virtual int32_t SetImageParam(const AIImageInfo& image, const Options& options, EngineAippParam& param,
                                  AippDynParam& dyn) = 0;
    virtual int32_t SetCscMatrix(AippDynParam& dyn, TKImageFormat format) = 0;
    virtual int32_t SetBatchNum(uint8_t batch, AippDynParam& dyn);
    virtual int32_t SetCropParam(const AIImageInfo& image, const EngineCropParam& crop, AippDynBatchParam& batchParam);
    virtual int32_t SetResizeParam(const AIImageInfo& image, const EngineResizeParam& resize,
                                   AippDynBatchParam& batchParam);
    virtual int32_t SetPaddingParam(const AIImageInfo& image, const EnginePaddingParam& padding,
                                    AippDynBatchParam& batchParam);
    virtual int32_t SetMeanParam(const AIImageInfo& image, const EngineMeanParam& mean, AippDynBatchParam& batchParam);
    virtual int32_t SetVarParam(const AIImageInfo& image, const EngineVarParam& var, AippDynBatchParam& batchParam);
    virtual int32_t SetRotateParam(const AIImageInfo& image, const EngineRotateParam& rotate,
                                   AippDynBatchParam& batchParam);

    // Writes the batch records to dst (the block after its header); true on failure.
    bool HandleDynBatchParam(uint8_t batch, const AIImageInfo& image, std::vector<EngineAippParam>& params,
                             uint8_t* dst);

    // Whether the NPU stage takes the record for image: the checks of SetDynBatchParam (crop inside
    // the frame, resize sizes and scale, mean, rotation), made without logging. When it does not,
    // rule describes the first check the record fails.
    static bool StageAccepts(const AIImageInfo& image, const EngineAippParam& param, std::string& rule);
    // A frame side truncated to an integer; 0 for a side below 1 or not a number.
    static int32_t FrameSide(float side);

protected:
    // Creates a zero-filled parameter block of size bytes ("aippTensorDim"); 0 on success.
    static int32_t CreateBlockTensor(uint32_t size, std::shared_ptr<IAITensor>& block);

    std::shared_ptr<IAITensor> imageTensor_;  // first model input: the frame
    std::shared_ptr<IAITensor> aippTensor_;   // second model input: the parameter block
};

}  // namespace ovra

#endif
