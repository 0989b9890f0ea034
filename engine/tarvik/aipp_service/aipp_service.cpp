#include "engine/tarvik/aipp_service/aipp_service.h"

#include "engine/tarvik/aipp_service/tk_aipp_service_cpu.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_cpu_uint8.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_npu_bgr.h"
#include "engine/tarvik/aipp_service/tk_aipp_service_npu_yuv.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/common/tarvik_memory.h"

namespace ovra {

std::shared_ptr<AippService> AippServiceFactory::CreateTKAippService(const Options& options) {
    std::shared_ptr<AippService> service;
    if (options.device == 0) {
        if (options.imgFormat == TK_IMAGE_BGR888) {
            service = make_shared_nothrow<TKAippServiceNPU_BGR>();
        } else if (options.imgFormat == TK_IMAGE_YUV420SP_SWAP || options.imgFormat == TK_IMAGE_YUV420SP_NATIVE) {
            service = make_shared_nothrow<TKAippServiceNPU_YUV>();
        }
    } else if (options.device == 1) {
        if (options.uint8Input) {
            service = make_shared_nothrow<TKAippServiceCPUUINT8>();
        } else {
            service = make_shared_nothrow<TKAippServiceCPU>();
        }
    }
    // Covers both a device or format that matched no branch and a null from make_shared_nothrow;
    // the caller receives the empty pointer and must test it.
    if (service == nullptr) {
        TK_LOGE("create AippService failed, device = %d, imgFormat = %d.", options.device, options.imgFormat);
    }
    return service;
}

uint32_t AippServiceFactory::MaxImagesPerRun(const Options& options) {
    if (options.device == 0 && options.imgFormat != TK_IMAGE_BGR888) {
        return AIPP_DYN_MAX_BATCH;
    }
    return 1;
}

bool AippServiceFactory::AcceptsRecord(const Options& options, const AIImageInfo& image, const EngineAippParam& param,
                                       std::string& rule) {
    // For any device but 0 the test short-circuits, so rule keeps whatever the caller had in it.
    return options.device != 0 || TKAippServiceNPU::StageAccepts(image, param, rule);
}

}  // namespace ovra
