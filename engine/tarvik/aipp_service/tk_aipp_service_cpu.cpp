#include "engine/tarvik/aipp_service/tk_aipp_service_cpu.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "algorithm/face_utils/face_cv_common_utils.h"
#include "engine/tarvik/aipp_service/cpu_resample_internal.h"
#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

// A weight pair adds up to 2048, so blending along both axes scales a sample by 2^22. The largest
// sum, 255 * 2048 * 2048 = 1069547520, still fits in 31 bits.
constexpr uint32_t kWeightOne = 2048;  // 11-bit fixed point
// Frame sizes beyond this are refused before any float is turned into an index.
constexpr float kMaxFrameSide = 65536.0f;

// Returns null instead of throwing when memory runs out. A count of zero still allocates one
// element, so null always means failure. The elements are uninitialised and must be written before
// they are read.
template <typename T>
std::unique_ptr<T[]> NewArray(uint32_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : count]);
}

// Moves one resized row, laid out contiguously, to its placed positions for 180 degrees: the row
// reversed.
template <typename T>
void PlaceReversedRow(const T* row, uint32_t n, T* dst) {
    for (uint32_t j = 0; j < n; ++j) {
        T* d = dst - static_cast<int64_t>(j) * 3;
        d[0] = row[j * 3 + 0];
        d[1] = row[j * 3 + 1];
        d[2] = row[j * 3 + 2];
    }
}

// Resized rows a quarter turn collects before placing them: each source column then lands as a run of
// this many neighbouring pixels in one output row, instead of one pixel per output row.
constexpr uint32_t kTurnTileRows = 8;

// Places `rows` resized rows (rows i0 onwards, each outW pixels, one after another in tile) into an
// output turned by 90 (clockwise) or 270 degrees, with the padding's top and left.
template <typename T>
void PlaceTurnedTile(const T* tile, uint32_t rows, uint32_t outW, uint32_t outH, uint32_t i0, bool clockwise,
                     uint64_t top, uint64_t left, uint64_t dstW, T* dst) {
    for (uint32_t j = 0; j < outW; ++j) {
        const uint64_t row = clockwise ? top + j : top + (outW - 1 - j);
        const uint64_t col = clockwise ? left + (outH - i0 - rows) : left + i0;
        T* d = dst + (row * dstW + col) * 3;
        // Four elements a copy (one element past the pixel, rewritten by the next copy; the tile has
        // one spare element at its end), three for the run's last pixel.
        for (uint32_t r = 0; r < rows; ++r) {
            const T* s = tile + (static_cast<uint64_t>(clockwise ? rows - 1 - r : r) * outW + j) * 3;
            std::memcpy(d + 3 * r, s, (r + 1 < rows ? 4 : 3) * sizeof(T));
        }
    }
}

// Places the tile in whichever element type the output has.
void PlaceTile(const uint8_t* tile, uint32_t rows, uint32_t outW, uint32_t outH, uint32_t i0, uint8_t rot,
               const EnginePaddingParam& pad, uint32_t dstW, bool uint8Output, uint8_t* dst) {
    const bool clockwise = rot == 1;
    if (uint8Output) {
        PlaceTurnedTile(tile, rows, outW, outH, i0, clockwise, pad.paddingTop, pad.paddingLeft, dstW, dst);
    } else {
        PlaceTurnedTile(reinterpret_cast<const float*>(tile), rows, outW, outH, i0, clockwise, pad.paddingTop,
                        pad.paddingLeft, dstW, reinterpret_cast<float*>(dst));
    }
}

// Fills every output pixel outside the placed image (x, y, w, h) with the padding byte; the pixels
// inside are all written by the resampler. Between the image's rows the right border of one row and
// the left border of the next are one contiguous run.
int FillBorder(uint8_t* dst, uint64_t capacity, uint64_t dstW, uint64_t dstH, uint64_t x, uint64_t y, uint64_t w,
               uint64_t h, uint64_t pixelBytes, int value) {
    // Takes a half-open range of pixel indices counted across the whole output. An empty range,
    // such as a zero-width border, succeeds without calling memset_s.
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
    // For a 10-pixel-wide output with x = 2, y = 1, w = 5, h = 3, this covers pixels 0 to 11, the
    // loop covers 17 to 21 and 27 to 31, and the last fill starts at 37.
    int status = fill(0, y * dstW + x);
    for (uint64_t r = y; r + 1 < y + h && status == EOK; ++r) {
        status = fill(r * dstW + x + w, (r + 1) * dstW + x);
    }
    return status == EOK ? fill((y + h - 1) * dstW + x + w, dstW * dstH) : status;
}

}  // namespace

// Only the first parameter set is used. An empty list counts as success and adds nothing to
// inputs.
int32_t TKAippServiceCPU::Process(const AIImageInfo& image, const Options& options,
                                  std::vector<EngineAippParam>& params,
                                  std::vector<std::shared_ptr<IAITensor>>& inputs) {
    (void)options;
    if (params.empty()) {
        return 0;
    }
    EngineAippParam& p = params[0];
    // Enlarging along either axis is enough to choose bilinear: 100x400 to 200x200 takes this
    // branch although the height shrinks. Equal sizes go to nearest sampling.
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

// Float output blended from four neighbouring pixels. Sample positions outside the frame are
// clamped to it rather than refused.
int32_t TKAippServiceCPU::CropBilinearResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                                          std::vector<std::shared_ptr<IAITensor>>& inputs) {
    return Resample(image, param, inputs, true, false);
}

// Float output from single source pixels. Nothing is clamped on this path, so a crop that reaches
// outside the frame makes the call fail.
int32_t TKAippServiceCPU::CropDownSampleResizePaddingNormal(const AIImageInfo& image, EngineAippParam& param,
                                                            std::vector<std::shared_ptr<IAITensor>>& inputs) {
    return Resample(image, param, inputs, false, false);
}

// With padding on, a quarter turn swaps the sides before the borders are added: a 200x100 resize
// with 10 left and 10 right gives dstW = 10 + 100 + 10 = 120. With padding off, the turn is
// ignored here. The sums are 32-bit and can wrap, which Resample detects by repeating them in 64
// bits.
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

// Maps a pixel of the resized, unturned image to its place in the output. Value 1 turns clockwise
// (row 0 becomes the rightmost column), 2 is a half turn, 3 turns counter-clockwise, and 4 behaves
// like 0. The left and top offsets are added whatever paddingSwitch says.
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

// Keeps the current tensor when it is not marked shared and holds at least dim.size bytes, so the
// buffer can be larger than this output needs. Otherwise a new one is created, and the member is
// replaced only once that has succeeded.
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

namespace {

// Column and row sources of one job, computed once per call.
struct ResampleTables {
    std::unique_ptr<uint32_t[]> colOfs;  // byte offset of each output column's (left) source pixel
    std::unique_ptr<uint16_t[]> colW;    // bilinear: (wx, 2048 - wx) per column
    std::unique_ptr<uint64_t[]> rowOfs;  // byte offset of each output row's (upper) source row
    std::unique_ptr<uint16_t[]> rowW;    // bilinear: (wy, 2048 - wy) per row
    uint64_t lastByte = 0;               // one past the last source byte any output pixel reads
};

// The frame's buffer and sizes; 1 (logged) for a frame that does not describe pixels that exist.
int32_t CheckFrame(const AIImageInfo& image, bool bilinear, const uint8_t*& src, uint64_t& frameBytes) {
    // A host's own IAITensor has no buffer of ours to read: it is refused like a missing one.
    const auto* frame = dynamic_cast<const AISimpleTensor*>(image.imageTensor.get());
    src = frame == nullptr ? nullptr : static_cast<const uint8_t*>(frame->GetBuffer());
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
    frameBytes = frame->GetSize();
    return 0;
}

bool AllocateTables(uint32_t outW, uint32_t outH, bool bilinear, ResampleTables& t) {
    t.colOfs = NewArray<uint32_t>(outW);
    t.colW = NewArray<uint16_t>(bilinear ? outW * 2 : 0);
    t.rowOfs = NewArray<uint64_t>(outH);
    t.rowW = NewArray<uint16_t>(bilinear ? outH * 2 : 0);
    if (t.colOfs == nullptr || t.colW == nullptr || t.rowOfs == nullptr || t.rowW == nullptr) {
        TK_LOGE("malloc resize table failed!");
        return false;
    }
    return true;
}

// Bilinear sources: the clamps use the frame's size, so x + 1 and y + 1 stay inside the frame.
void BuildBilinearTables(const AIImageInfo& image, const EngineCropParam& crop, const EngineResizeParam& rs,
                         ResampleTables& t) {
    const uint32_t outW = rs.outputW;
    const uint32_t outH = rs.outputH;
    const uint64_t frameW = static_cast<uint64_t>(image.width);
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
        t.colOfs[j] = static_cast<uint32_t>(x * 3);
        t.colW[2 * j] = static_cast<uint16_t>(wx);
        t.colW[2 * j + 1] = static_cast<uint16_t>(kWeightOne - wx);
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
        t.rowOfs[i] = static_cast<uint64_t>(y) * pitch;
        t.rowW[2 * i] = static_cast<uint16_t>(wy);
        t.rowW[2 * i + 1] = static_cast<uint16_t>(kWeightOne - wy);
        lastRow = t.rowOfs[i] > lastRow ? t.rowOfs[i] : lastRow;
    }
    t.lastByte = (outW == 0 || outH == 0) ? 0 : lastRow + pitch + maxX * 3 + 6;
}

// Nearest sources: columns stepped by a float accumulator, rows by a float product; 1 (logged) for a
// crop that reaches past the frame.
int32_t BuildNearestTables(const AIImageInfo& image, const EngineCropParam& crop, const EngineResizeParam& rs,
                           ResampleTables& t) {
    const uint32_t outW = rs.outputW;
    const uint32_t outH = rs.outputH;
    const uint64_t pitch = static_cast<uint64_t>(static_cast<uint32_t>(image.stride)) * 3;
    const float stepX = static_cast<float>(rs.inputW) / static_cast<float>(outW);
    const float scaleY = static_cast<float>(rs.inputH) / static_cast<float>(outH);
    float x = static_cast<float>(crop.cropXmin);
    uint64_t maxX = 0;
    for (uint32_t j = 0; j < outW; ++j) {
        const uint64_t sx = x >= 4294967296.0f ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(x);
        maxX = sx > maxX ? sx : maxX;
        t.colOfs[j] = static_cast<uint32_t>(sx * 3);
        x += stepX;
    }
    uint64_t maxY = 0;
    for (uint32_t i = 0; i < outH; ++i) {
        const uint64_t sy = uint64_t{crop.cropYmin} + static_cast<uint32_t>(scaleY * static_cast<float>(i));
        maxY = sy > maxY ? sy : maxY;
        t.rowOfs[i] = sy * pitch;
    }
    if (outW != 0 && outH != 0 &&
        (maxX >= static_cast<uint64_t>(image.width) || maxY >= static_cast<uint64_t>(image.height))) {
        TK_LOGE(
            "crop param err: cropXmin = %u, cropYmin = %u, inputW = %u, inputH = %u, imageWidth = %f, "
            "imageHeight = %f",
            crop.cropXmin, crop.cropYmin, rs.inputW, rs.inputH, image.width, image.height);
        return 1;
    }
    t.lastByte = (outW == 0 || outH == 0) ? 0 : maxY * pitch + maxX * 3 + 3;
    return 0;
}

// The two source rows of the output row being made, filtered by the column pass, kept while the next
// output rows read the same source rows: an enlargement filters each source row once.
class FilteredRows {
public:
    bool Init(uint32_t outW) {
        const uint32_t size = TKBilinearColsSize(outW);
        rows_[0] = NewArray<uint32_t>(size);
        rows_[1] = NewArray<uint32_t>(size);
        return rows_[0] != nullptr && rows_[1] != nullptr;
    }
    // Rows at byte offsets upper and upper + pitch of src, filtered; the upper one first.
    void Get(const TKResampleKernels& kernels, const uint8_t* src, uint64_t upper, uint64_t pitch,
             const ResampleTables& t, uint32_t outW, const uint32_t*& h0, const uint32_t*& h1) {
        const uint64_t lower = upper + pitch;
        if (offset_[0] != upper) {
            if (offset_[1] == upper) {
                std::swap(rows_[0], rows_[1]);
                offset_[0] = upper;
                offset_[1] = kNoRow;
            } else {
                kernels.bilinearCols(src + upper, t.colOfs.get(), t.colW.get(), outW, rows_[0].get());
                offset_[0] = upper;
            }
        }
        if (offset_[1] != lower) {
            kernels.bilinearCols(src + lower, t.colOfs.get(), t.colW.get(), outW, rows_[1].get());
            offset_[1] = lower;
        }
        h0 = rows_[0].get();
        h1 = rows_[1].get();
    }

private:
    static constexpr uint64_t kNoRow = std::numeric_limits<uint64_t>::max();  // no row filtered there
    std::unique_ptr<uint32_t[]> rows_[2];
    uint64_t offset_[2] = {kNoRow, kNoRow};
};

// Everything a row of the job needs, fixed for the call.
struct RowJob {
    const uint8_t* src = nullptr;
    uint64_t linePitch = 0;  // second row of a bilinear tap
    uint32_t outW = 0;
    bool bilinear = false;
    bool separable = false;  // the output grows downwards: source rows are reused
    bool uint8Output = false;
    bool swapRB = false;
    TKNormParam norm{};
    TKResampleKernels kernels{};
};

// Resizes output row i into rowOut (contiguous pixels).
void ResampleRow(const RowJob& job, const ResampleTables& t, FilteredRows& filtered, uint32_t i, uint8_t* rowOut) {
    const uint8_t* row0 = job.src + t.rowOfs[i];
    // Row weights exist only for bilinear jobs.
    const uint32_t wy = job.bilinear ? t.rowW[2 * i] : 0;
    const uint32_t wy1 = job.bilinear ? t.rowW[2 * i + 1] : 0;
    if (job.separable) {
        const uint32_t* h0 = nullptr;
        const uint32_t* h1 = nullptr;
        filtered.Get(job.kernels, job.src, t.rowOfs[i], job.linePitch, t, job.outW, h0, h1);
        if (job.uint8Output) {
            job.kernels.bilinearRowsU8(h0, h1, job.outW, wy, wy1, job.swapRB, rowOut);
        } else {
            job.kernels.bilinearRowsF32(h0, h1, job.outW, wy, wy1, job.norm, reinterpret_cast<float*>(rowOut));
        }
    } else if (job.uint8Output) {
        if (job.bilinear) {
            job.kernels.bilinearU8(row0, row0 + job.linePitch, t.colOfs.get(), t.colW.get(), job.outW, wy, wy1,
                                   job.swapRB, rowOut);
        } else {
            job.kernels.nearestU8(row0, t.colOfs.get(), job.outW, job.swapRB, rowOut);
        }
    } else {
        float* rowF = reinterpret_cast<float*>(rowOut);
        if (job.bilinear) {
            job.kernels.bilinearF32(row0, row0 + job.linePitch, t.colOfs.get(), t.colW.get(), job.outW, wy, wy1,
                                    job.norm, rowF);
        } else {
            job.kernels.nearestF32(row0, t.colOfs.get(), job.outW, job.norm, rowF);
        }
    }
}

// 1 (logged) unless the placed image lies inside an output of dstW x dstH whose bytes fit 32 bits.
int32_t CheckDstSize(const EngineAippParam& param, uint32_t dstW, uint32_t dstH, uint32_t elementSize,
                     uint64_t& placedW, uint64_t& placedH) {
    const EngineResizeParam& rs = param.resize;
    const EnginePaddingParam& pad = param.padding;
    const uint8_t rot = param.rotate.rotateParam == 4 ? 0 : param.rotate.rotateParam;
    // The resized image must have pixels (an empty one would still size the column and row tables
    // by its other side), lie inside the output (without padding, 90 and 270 need a square size),
    // and the output's byte size must fit the framework's 32-bit sizes.
    const bool turned = rot == 1 || rot == 3;
    placedW = turned ? rs.outputH : rs.outputW;
    placedH = turned ? rs.outputW : rs.outputH;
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
    return 0;
}

}  // namespace

int32_t TKAippServiceCPU::Resample(const AIImageInfo& image, EngineAippParam& param,
                                   std::vector<std::shared_ptr<IAITensor>>& inputs, bool bilinear, bool uint8Output) {
    const EngineResizeParam& rs = param.resize;
    if (!rs.resizeSwitch) {
        TK_LOGE("resize switch is false!");
        return 1;
    }
    // The frame must describe pixels that exist: every read below is checked against its size and
    // its buffer before anything is written.
    const uint8_t* src = nullptr;
    uint64_t frameBytes = 0;
    if (CheckFrame(image, bilinear, src, frameBytes) != 0) {
        return 1;
    }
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
    uint64_t placedW = 0;
    uint64_t placedH = 0;
    if (CheckDstSize(param, dstW, dstH, elementSize, placedW, placedH) != 0) {
        return 1;
    }
    ResampleTables tables;
    if (!AllocateTables(rs.outputW, rs.outputH, bilinear, tables)) {
        return 1;
    }
    if (bilinear) {
        BuildBilinearTables(image, param.crop, rs, tables);
    } else if (BuildNearestTables(image, param.crop, rs, tables) != 0) {
        return 1;
    }
    if (tables.lastByte > frameBytes) {
        TK_LOGE("image buffer err: need %llu bytes, imageTensor holds %llu",
                static_cast<unsigned long long>(tables.lastByte), static_cast<unsigned long long>(frameBytes));
        return 1;
    }
    uint8_t* dstBytes = nullptr;
    if (PrepareDst(param, dstW, dstH, elementSize, placedW, placedH, uint8Output, dstBytes) != 0) {
        return 1;
    }
    RowJob job;
    job.src = src;
    job.linePitch = static_cast<uint64_t>(image.stride * 3.0f);
    job.outW = rs.outputW;
    job.bilinear = bilinear;
    job.separable = bilinear && rs.outputH > rs.inputH;
    job.uint8Output = uint8Output;
    job.swapRB = param.imageFormat == TK_IMAGE_RGB888;
    job.kernels = TKSelectResampleKernels();
    if (!uint8Output) {
        const EngineVarParam& var = param.var;
        const EngineMeanParam& mean = param.mean;
        job.norm = TKNormParam{
            {FaceCVCommonUtils::ConvUint16ToFloat(var.varReci0), FaceCVCommonUtils::ConvUint16ToFloat(var.varReci1),
             FaceCVCommonUtils::ConvUint16ToFloat(var.varReci2)},
            {static_cast<float>(mean.mean0), static_cast<float>(mean.mean1), static_cast<float>(mean.mean2)}};
    }
    // Rows of the unturned image go straight to the output; a half turn goes through one row buffer,
    // quarter turns through a tile of rows.
    const bool turned = rot == 1 || rot == 3;
    const uint64_t rowBytes = uint64_t{rs.outputW} * 3 * elementSize;
    auto rowBuf = NewArray<uint8_t>(rot == 0 ? 0 : static_cast<uint32_t>(rowBytes * (turned ? kTurnTileRows : 1) + 4));
    FilteredRows filtered;
    if (rowBuf == nullptr || (job.separable && !filtered.Init(rs.outputW))) {
        TK_LOGE("malloc resize table failed!");
        return 1;
    }
    for (uint32_t i = 0; i < rs.outputH; ++i) {
        GetRotIdFromParam(param, rotRow, rotCol, i, 0);
        const uint64_t dstIndex = (uint64_t{rotRow} * dstW + rotCol) * 3;
        const uint32_t slot = turned ? i % kTurnTileRows : 0;
        uint8_t* rowOut = rot == 0 ? dstBytes + dstIndex * elementSize : rowBuf.get() + slot * rowBytes;
        ResampleRow(job, tables, filtered, i, rowOut);
        if (turned && (slot + 1 == kTurnTileRows || i + 1 == rs.outputH)) {
            PlaceTile(rowBuf.get(), slot + 1, rs.outputW, rs.outputH, i - slot, rot, param.padding, dstW, uint8Output,
                      dstBytes);
        } else if (rot == 2 && uint8Output) {
            PlaceReversedRow(rowOut, rs.outputW, dstBytes + dstIndex);
        } else if (rot == 2) {
            PlaceReversedRow(reinterpret_cast<const float*>(rowOut), rs.outputW,
                             reinterpret_cast<float*>(dstBytes) + dstIndex);
        }
    }
    inputs.push_back(dstTensor_);
    return 0;
}

int32_t TKAippServiceCPU::PrepareDst(const EngineAippParam& param, uint32_t dstW, uint32_t dstH, uint32_t elementSize,
                                     uint64_t placedW, uint64_t placedH, bool uint8Output, uint8_t*& dstBytes) {
    const EnginePaddingParam& pad = param.padding;
    TensorDimension dim;
    dim.n = 1;
    dim.c = 3;
    dim.h = dstH;
    dim.w = dstW;
    dim.dataType = uint8Output ? TK_DATA_UINT8 : TK_DATA_FLOAT32;
    dim.size = static_cast<uint32_t>(uint64_t{dstW} * dstH * 3 * elementSize);
    dim.name = "aipp";
    if (EnsureDstTensor(dim) != 0) {
        return 1;
    }
    auto dstSimple = std::static_pointer_cast<AISimpleTensor>(dstTensor_);
    dstBytes = static_cast<uint8_t*>(dstSimple->GetBuffer());
    if (pad.paddingSwitch && FillBorder(dstBytes, dstSimple->GetSize(), dstW, dstH, pad.paddingLeft, pad.paddingTop,
                                        static_cast<uint32_t>(placedW), static_cast<uint32_t>(placedH), 3 * elementSize,
                                        uint8Output ? 114 : 0) != EOK) {
        TK_LOGE("dstIOBuf memset_s failed!");
        return 1;
    }
    return 0;
}

}  // namespace ovra
