// Model input of one batch of faces. The NPU services take every record of a batch in one call;
// the CPU services prepare one image per call, so for a model whose batch holds several images the
// images are prepared one by one and packed side by side into one tensor of the model's batch
// (entries past the last face are zero).
#ifndef TARVIK_ENGINE_TARVIK_MODEL_ENGINE_FACE_BATCH_INPUT_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_MODEL_ENGINE_FACE_BATCH_INPUT_INTERNAL_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tarvik/aipp_service/aipp_param.h"
#include "engine/tarvik/aipp_service/aipp_service.h"
#include "engine/tarvik/common/tarvik_types.h"

namespace ovra {

// Appends the model inputs for params (at most batchSize records) to inputs. imageW x imageH is the
// model input size; tensor is the caller's packed input, made or resized here and reused from call
// to call. 0 on success, 1 after logging the failing step.
int32_t PrepareFaceBatchInput(AippService& service, const AIImageInfo& image, const Options& options,
                              std::vector<EngineAippParam>& params, uint32_t batchSize, uint32_t imageW,
                              uint32_t imageH, std::shared_ptr<IAITensor>& tensor,
                              std::vector<std::shared_ptr<IAITensor>>& inputs);

}  // namespace ovra

#endif
