#include "engine/tarvik/aipp_service/tk_aipp_service_cpu.h"

#include <cmath>
#include <limits>
#include <new>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "algorithm/face_utils/face_cv_common_utils.h"
#include "engine/tarvik/aipp_service/cpu_resample_internal.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

constexpr uint32_t kWeightOne = 2048;  // 11-bit fixed point
// Frame sizes beyond this are refused before any float is turned into an index.
constexpr float kMaxFrameSide = 65536.0f;

template <typename T>
std::unique_ptr<T[]> NewArray(uint32_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : count]);
}

// Moves one resized row, laid out contiguously, to its placed positions: a step of pixels through
// the destination (a column for 90 and 270 degrees, a reversed row for 180).
template <typename T>
void PlaceRow(const T* row, uint32_t n, T* dst, int64_t pixelStep) {
    for (uint32_t j = 0; j < n; ++j) {
        T* d = dst + static_cast<int64_t>(j) * pixelStep * 3;
        d[0] = row[j * 3 + 0];
        d[1] = row[j * 3 + 1];
        d[2] = row[j * 3 + 2];
    }
}

// Fills every output pixel outside the placed image (x, y, w, h) with the padding byte; the pixels
// inside are all written by the resampler. Between the image's rows the right border of one row and
// the left border of the next are one contiguous run.
int FillBorder(uint8_t* dst, uint64_t capacity, uint64_t dstW, uint64_t dstH, uint64_t x, uint64_t y, uint64_t w,
               uint64_t h, uint64_t pixelBytes, int value) {
    auto fill = [&](uint64_t fromPixel, uint64_t toPixel) {
        if (toPixel <= fromPixel) {
            return EOK;
        }
        const uint64_t offset = fromPixel * pixelBytes;
        return memset_s(dst + offset, static_cast<size_t>(capacity - offset), value,
                        static_cast<size_t>((toPixel - fromPixel) * pixelBytes));
    };
    if (w == 0 || h == 0) {
        return fill(0, dstW * dstH);
    }
    int status = fill(0, y * dstW + x);
    for (uint64_t r = y; r + 1 < y + h && status == EOK; ++r) {
        status = fill(r * dstW + x + w, (r + 1) * dstW + x);
    }
    return status == EOK ? fill((y + h - 1) * dstW + x + w, dstW * dstH) : status;
}

}  // namespace

int32_t TKAippServiceCPU::Process(const AIImageInfo& image, const Options& options,
                                  std::vector<EngineAippParam>& params,
                                  std::vector<std::shared_ptr<IAITensor>>& inputs) {
    (void)options;
    if (params.empty()) {
        return 0;
    }
    EngineAippParam& p = params[0];
    if (p.resize.inputW < p.resize.outputW || p.resize.inputH < p.resize.outputH) {
        if (CropBilinearResizePaddingNormal(image, p, inputs) != 0) {
            TK_LOGE("CropBilinearResizePaddingNormal failed!");
            return 1;
        }
        return 0;
    }
    if (CropDownSampleResizePaddingNormal(image, p, inputs) != 0) {
        TK_LOGE("CropDownSampleResizePaddingNormal failed!");
        return 1;
    }
    return 0;
}

int32_t TKAippServiceCPU::CropBilinearResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                                          std::vector<std::shared_ptr<IAITensor>>& inputs) {
    return Resample(image, param, inputs, true, false);
}

int32_t TKAippServiceCPU::CropDownSampleResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                                            std::vector<std::shared_ptr<IAITensor>>& inputs) {
    return Resample(image, param, inputs, false, false);
}

void TKAippServiceCPU::ComputeDstSize(EngineAippParam& param, uint32_t& dstH, uint32_t& dstW) {
    const EngineResizeParam& r = param.resize;
    const EnginePaddingParam& pad = param.padding;
    dstH = r.outputH;
    dstW = r.outputW;
    if (!pad.paddingSwitch) {
        return;
    }
    const bool turned = param.rotate.rotateParam == 1 || param.rotate.rotateParam == 3;
    dstW = pad.paddingLeft + (turned ? r.outputH : r.outputW) + pad.paddingRight;
    dstH = pad.paddingTop + (turned ? r.outputW : r.outputH) + pad.paddingBottom;
}

int32_t TKAippServiceCPU::GetRotIdFromParam(const EngineAippParam& param, uint32_t& dstRow, uint32_t& dstCol,
                                            uint32_t row, uint32_t col) {
    const uint32_t top = param.padding.paddingTop;
    const uint32_t left = param.padding.paddingLeft;
    const uint32_t outW = param.resize.outputW;
    const uint32_t outH = param.resize.outputH;
    switch (param.rotate.rotateParam) {
        case 0:
        case 4:
            dstRow = top + row;
            dstCol = left + col;
            return 0;
        case 1:
            dstRow = top + col;
            dstCol = left + (outH - 1 - row);
            return 0;
        case 2:
            dstRow = top + (outH - 1 - row);
            dstCol = left + (outW - 1 - col);
            return 0;
        case 3:
            dstRow = top + (outW - 1 - col);
            dstCol = left + row;
            return 0;
        default:
            TK_LOGE("unsupport rotateParam %d!", param.rotate.rotateParam);
            return 1;
    }
}

int32_t TKAippServiceCPU::EnsureDstTensor(const TensorDimension& dim) {
    if (dstTensor_ != nullptr && !dstShared_ &&
        std::static_pointer_cast<AISimpleTensor>(dstTensor_)->GetSize() >= dim.size) {
        return 0;
    }
    std::shared_ptr<IAITensor> tensor;
    if (FaceAICommonUtils::CreateTensor(dim, tensor, 0) != 0 || tensor == nullptr) {
        TK_LOGE("create aipp cpu bgr dstTensor_ failed!");
        return 1;
    }
    dstTensor_ = tensor;
    dstShared_ = false;
    return 0;
}

int32_t TKAippServiceCPU::Resample(const AIImageInfo& image, EngineAippParam& param,
                                   std::vector<std::shared_ptr<IAITensor>>& inputs, bool bilinear, bool uint8Output) {
    const EngineCropParam& crop = param.crop;
    const EngineResizeParam& rs = param.resize;
    const EnginePaddingParam& pad = param.padding;
    if (!rs.resizeSwitch) {
        TK_LOGE("resize switch is false!");
        return 1;
    }

    // The frame must describe pixels that exist: every read below is checked against its size and
    // its buffer before anything is written.
    // A host's own IAITensor has no buffer of ours to read: it is refused like a missing one.
    const auto* frame = dynamic_cast<const AISimpleTensor*>(image.imageTensor.get());
    const uint8_t* src = frame == nullptr ? nullptr : static_cast<const uint8_t*>(frame->GetBuffer());
    if (src == nullptr) {
        TK_LOGE("imageTensor buffer is nullptr!");
        return 1;
    }
    // A row pitch below the width (0 included) would read the rows over one another.
    if (!(image.width >= (bilinear ? 2.0f : 1.0f) && image.width < kMaxFrameSide &&
          image.height >= (bilinear ? 2.0f : 1.0f) && image.height < kMaxFrameSide && image.stride >= 0.0f &&
          image.stride < kMaxFrameSide && std::trunc(image.stride) >= std::trunc(image.width))) {
        TK_LOGE("image size err: width = %f, height = %f, stride = %f", image.width, image.height, image.stride);
        return 1;
    }
    const uint64_t frameW = static_cast<uint64_t>(image.width);
    const uint64_t frameH = static_cast<uint64_t>(image.height);
    const uint64_t frameBytes = frame->GetSize();

    uint32_t rotRow = 0;
    uint32_t rotCol = 0;
    if (GetRotIdFromParam(param, rotRow, rotCol, 0, 0) != 0) {
        TK_LOGE("unsupport rotateParam!");
        return 1;
    }
    const uint8_t rot = param.rotate.rotateParam == 4 ? 0 : param.rotate.rotateParam;

    uint32_t dstH = 0;
    uint32_t dstW = 0;
    ComputeDstSize(param, dstH, dstW);
    const uint32_t elementSize = uint8Output ? 1 : 4;
    // The resized image must have pixels (an empty one would still size the column and row tables
    // by its other side), lie inside the output (without padding, 90 and 270 need a square size),
    // and the output's byte size must fit the framework's 32-bit sizes.
    const bool turned = rot == 1 || rot == 3;
    const uint64_t placedW = turned ? rs.outputH : rs.outputW;
    const uint64_t placedH = turned ? rs.outputW : rs.outputH;
    const uint64_t wideW = pad.paddingSwitch ? uint64_t{pad.paddingLeft} + placedW + pad.paddingRight : rs.outputW;
    const uint64_t wideH = pad.paddingSwitch ? uint64_t{pad.paddingTop} + placedH + pad.paddingBottom : rs.outputH;
    const uint64_t required = wideW * wideH * 3 * elementSize;
    if (rs.outputW == 0 || rs.outputH == 0 || wideW != dstW || wideH != dstH ||
        required > std::numeric_limits<uint32_t>::max() || uint64_t{pad.paddingLeft} + placedW > wideW ||
        uint64_t{pad.paddingTop} + placedH > wideH) {
        TK_LOGE("dst size err: outputW = %u, outputH = %u, rotateParam = %u, dstW = %llu, dstH = %llu", rs.outputW,
                rs.outputH, static_cast<uint32_t>(rot), static_cast<unsigned long long>(wideW),
                static_cast<unsigned long long>(wideH));
        return 1;
    }

    // Column and row sources, computed once per call.
    const uint32_t outW = rs.outputW;
    const uint32_t outH = rs.outputH;
    auto colOfs = NewArray<uint32_t>(outW);
    auto colW = NewArray<uint16_t>(bilinear ? outW * 2 : 0);
    auto rowOfs = NewArray<uint64_t>(outH);
    auto rowW = NewArray<uint16_t>(bilinear ? outH * 2 : 0);
    if (colOfs == nullptr || colW == nullptr || rowOfs == nullptr || rowW == nullptr) {
        TK_LOGE("malloc resize table failed!");
        return 1;
    }
    uint64_t lastByte = 0;  // one past the last source byte any output pixel reads
    if (bilinear) {
        const uint64_t pitch = static_cast<uint64_t>(image.stride * 3.0f);
        const double scaleX = static_cast<double>(rs.inputW) / static_cast<double>(outW);
        const double scaleY = static_cast<double>(rs.inputH) / static_cast<double>(outH);
        uint64_t maxX = 0;
        for (uint32_t j = 0; j < outW; ++j) {
            const float fx = static_cast<float>(scaleX * (j + 0.5) - 0.5);
            const float fl = std::floor(fx);
            int64_t x = static_cast<int64_t>(crop.cropXmin) + static_cast<int64_t>(fl);
            uint32_t wx = static_cast<uint32_t>((fl - fx + 1.0f) * 2048.0f);
            if (x < 0) {
                wx = kWeightOne;
            }
            if (x <= 0) {
                x = 0;
            }
            if (static_cast<float>(x) >= image.width - 1.0f) {
                x = static_cast<int64_t>(frameW) - 2;
                wx = kWeightOne;
            }
            colOfs[j] = static_cast<uint32_t>(x * 3);
            colW[2 * j] = static_cast<uint16_t>(wx);
            colW[2 * j + 1] = static_cast<uint16_t>(kWeightOne - wx);
            maxX = static_cast<uint64_t>(x) > maxX ? static_cast<uint64_t>(x) : maxX;
        }
        const int64_t maxY = static_cast<int64_t>(image.height - 2.0f);
        uint64_t lastRow = 0;
        for (uint32_t i = 0; i < outH; ++i) {
            const float fy = static_cast<float>(scaleY * (i + 0.5) - 0.5);
            const float fl = std::floor(fy);
            int64_t y = static_cast<int64_t>(crop.cropYmin) + static_cast<int64_t>(fl);
            y = y < maxY ? y : maxY;
            if (y <= 0) {
                y = 0;
            }
            const uint32_t wy = static_cast<uint32_t>((fl - fy + 1.0f) * 2048.0f);
            rowOfs[i] = static_cast<uint64_t>(y) * pitch;
            rowW[2 * i] = static_cast<uint16_t>(wy);
            rowW[2 * i + 1] = static_cast<uint16_t>(kWeightOne - wy);
            lastRow = rowOfs[i] > lastRow ? rowOfs[i] : lastRow;
        }
        // The clamps keep x + 1 and y + 1 inside the frame; the buffer must hold those bytes too.
        lastByte = (outW == 0 || outH == 0) ? 0 : lastRow + pitch + maxX * 3 + 6;
    } else {
        const uint64_t pitch = static_cast<uint64_t>(static_cast<uint32_t>(image.stride)) * 3;
        const float stepX = static_cast<float>(rs.inputW) / static_cast<float>(outW);
        const float scaleY = static_cast<float>(rs.inputH) / static_cast<float>(outH);
        float x = static_cast<float>(crop.cropXmin);
        uint64_t maxX = 0;
        for (uint32_t j = 0; j < outW; ++j) {
            const uint64_t sx = x >= 4294967296.0f ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(x);
            maxX = sx > maxX ? sx : maxX;
            colOfs[j] = static_cast<uint32_t>(sx * 3);
            x += stepX;
        }
        uint64_t maxY = 0;
        for (uint32_t i = 0; i < outH; ++i) {
            const uint64_t sy = uint64_t{crop.cropYmin} + static_cast<uint32_t>(scaleY * static_cast<float>(i));
            maxY = sy > maxY ? sy : maxY;
            rowOfs[i] = sy * pitch;
        }
        if (outW != 0 && outH != 0 && (maxX >= frameW || maxY >= frameH)) {
            TK_LOGE(
                "crop param err: cropXmin = %u, cropYmin = %u, inputW = %u, inputH = %u, imageWidth = %f, "
                "imageHeight = %f",
                crop.cropXmin, crop.cropYmin, rs.inputW, rs.inputH, image.width, image.height);
            return 1;
        }
        lastByte = (outW == 0 || outH == 0) ? 0 : maxY * pitch + maxX * 3 + 3;
    }
    if (lastByte > frameBytes) {
        TK_LOGE("image buffer err: need %llu bytes, imageTensor holds %llu", static_cast<unsigned long long>(lastByte),
                static_cast<unsigned long long>(frameBytes));
        return 1;
    }

    TensorDimension dim;
    dim.n = 1;
    dim.c = 3;
    dim.h = dstH;
    dim.w = dstW;
    dim.dataType = uint8Output ? TK_DATA_UINT8 : TK_DATA_FLOAT32;
    dim.size = static_cast<uint32_t>(required);
    dim.name = "aipp";
    if (EnsureDstTensor(dim) != 0) {
        return 1;
    }
    auto dstSimple = std::static_pointer_cast<AISimpleTensor>(dstTensor_);
    uint8_t* dstBytes = static_cast<uint8_t*>(dstSimple->GetBuffer());
    if (pad.paddingSwitch && FillBorder(dstBytes, dstSimple->GetSize(), dstW, dstH, pad.paddingLeft, pad.paddingTop,
                                        static_cast<uint32_t>(placedW), static_cast<uint32_t>(placedH), 3 * elementSize,
                                        uint8Output ? 114 : 0) != EOK) {
        TK_LOGE("dstIOBuf memset_s failed!");
        return 1;
    }

    TKNormParam norm{};
    if (!uint8Output) {
        const EngineVarParam& var = param.var;
        const EngineMeanParam& mean = param.mean;
        norm = TKNormParam{
            {FaceCVCommonUtils::ConvUint16ToFloat(var.varReci0), FaceCVCommonUtils::ConvUint16ToFloat(var.varReci1),
             FaceCVCommonUtils::ConvUint16ToFloat(var.varReci2)},
            {static_cast<float>(mean.mean0), static_cast<float>(mean.mean1), static_cast<float>(mean.mean2)}};
    }
    const bool swapRB = param.imageFormat == TK_IMAGE_RGB888;
    const TKResampleKernels kernels = TKSelectResampleKernels();

    // Rows of the unturned image go straight to the output; other turns go through one row buffer.
    auto rowBuf = NewArray<uint8_t>(rot == 0 ? 0 : outW * 3 * elementSize);
    if (rowBuf == nullptr) {
        TK_LOGE("malloc resize table failed!");
        return 1;
    }
    int64_t pixelStep = 1;
    if (rot == 1) {
        pixelStep = dstW;
    } else if (rot == 2) {
        pixelStep = -1;
    } else if (rot == 3) {
        pixelStep = -static_cast<int64_t>(dstW);
    }
    const uint64_t linePitch = static_cast<uint64_t>(image.stride * 3.0f);  // second row of a bilinear tap
    for (uint32_t i = 0; i < outH; ++i) {
        GetRotIdFromParam(param, rotRow, rotCol, i, 0);
        const uint64_t dstIndex = (uint64_t{rotRow} * dstW + rotCol) * 3;
        uint8_t* rowOut = rot == 0 ? dstBytes + dstIndex * elementSize : rowBuf.get();
        const uint8_t* row0 = src + rowOfs[i];
        if (uint8Output) {
            if (bilinear) {
                kernels.bilinearU8(row0, row0 + linePitch, colOfs.get(), colW.get(), outW, rowW[2 * i], rowW[2 * i + 1],
                                   swapRB, rowOut);
            } else {
                kernels.nearestU8(row0, colOfs.get(), outW, swapRB, rowOut);
            }
            if (rot != 0) {
                PlaceRow(rowOut, outW, dstBytes + dstIndex, pixelStep);
            }
        } else {
            float* rowF = reinterpret_cast<float*>(rowOut);
            if (bilinear) {
                kernels.bilinearF32(row0, row0 + linePitch, colOfs.get(), colW.get(), outW, rowW[2 * i],
                                    rowW[2 * i + 1], norm, rowF);
            } else {
                kernels.nearestF32(row0, colOfs.get(), outW, norm, rowF);
            }
            if (rot != 0) {
                PlaceRow(rowF, outW, reinterpret_cast<float*>(dstBytes) + dstIndex, pixelStep);
            }
        }
    }
    inputs.push_back(dstTensor_);
    return 0;
}

}  // namespace ovra
