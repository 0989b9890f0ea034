#include "platform/npu_stage/npu_dynamic_stage_internal.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>

namespace ovra {

namespace {

constexpr size_t kHeaderBytes = 64;
constexpr size_t kRecordBytes = 96;
constexpr uint32_t kMaxBatch = 5;
constexpr int32_t kMaxImageSide = 4096;
constexpr uint8_t kFormatYuv420Sp = 1;
constexpr uint8_t kFormatXbgr = 2;

// The NPU's resize unit limits.
constexpr int32_t kMinResizeSide = 16;
constexpr int32_t kMaxResizeInputW = 1920;
constexpr int32_t kMaxResizeOutputW = 768;
constexpr int32_t kMaxResizeRatio = 16;

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

int16_t ReadI16(const uint8_t* p) { return static_cast<int16_t>(ReadU16(p)); }

int32_t ReadI32(const uint8_t* p) {
    const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(u);
}

struct Header {
    uint8_t inputFormat;
    bool csc;
    bool chromaSwap;
    bool channelSwap;
    uint32_t batchNum;
    int32_t width;
    int32_t height;
    int32_t matrix[9];
    int32_t outputBias[3];
    int32_t inputBias[3];
};

struct Record {
    bool crop;
    bool resize;
    bool padding;
    uint32_t rotate;
    int32_t cropX, cropY, cropW, cropH;
    int32_t inW, inH, outW, outH;
    int32_t padTop, padBottom, padLeft, padRight;
    int32_t mean[4];
    float min[4];
    float var[4];
};

Header ReadHeader(const uint8_t* b) {
    Header h{};
    h.inputFormat = b[0];
    h.csc = b[1] != 0;
    h.chromaSwap = b[2] != 0;
    h.channelSwap = b[3] != 0;
    h.batchNum = b[4];
    h.width = ReadI32(b + 8);
    h.height = ReadI32(b + 12);
    for (int i = 0; i < 9; ++i) {
        h.matrix[i] = ReadI16(b + 16 + 2 * i);
    }
    for (int i = 0; i < 3; ++i) {
        h.outputBias[i] = b[40 + i];
        h.inputBias[i] = b[43 + i];
    }
    return h;
}

Record ReadRecord(const uint8_t* r) {
    Record rec{};
    rec.crop = r[0] != 0;
    rec.resize = r[1] != 0;
    rec.padding = r[2] != 0;
    rec.rotate = r[3];
    rec.cropX = ReadI32(r + 8);
    rec.cropY = ReadI32(r + 12);
    rec.cropW = ReadI32(r + 16);
    rec.cropH = ReadI32(r + 20);
    rec.inW = ReadI32(r + 24);
    rec.inH = ReadI32(r + 28);
    rec.outW = ReadI32(r + 32);
    rec.outH = ReadI32(r + 36);
    rec.padTop = ReadI32(r + 40);
    rec.padBottom = ReadI32(r + 44);
    rec.padLeft = ReadI32(r + 48);
    rec.padRight = ReadI32(r + 52);
    for (int k = 0; k < 4; ++k) {
        rec.mean[k] = ReadI16(r + 56 + 2 * k);
        rec.min[k] = NpuStageHalfToFloat(ReadU16(r + 64 + 2 * k));
        rec.var[k] = NpuStageHalfToFloat(ReadU16(r + 72 + 2 * k));
    }
    return rec;
}

__attribute__((format(printf, 2, 3))) int32_t Fail(std::string& error, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    error = text;
    return 1;
}

// Geometry of one batch entry after its checks.
struct Plan {
    Record rec;
    int32_t srcX, srcY, srcW, srcH;  // region that feeds the resize
    int32_t outW, outH;              // resized size
    int64_t dstW, dstH;              // padded, turned size
};

int32_t CheckHeader(const Header& h, size_t imageBytes, size_t blockBytes, const NpuStageOutputShape& shape,
                    std::string& error) {
    if (h.batchNum < 1 || h.batchNum > kMaxBatch) {
        return Fail(error, "batchNum %u out of range 1..%u", h.batchNum, kMaxBatch);
    }
    if (shape.maxBatch != 0 && h.batchNum > shape.maxBatch) {
        return Fail(error, "batchNum %u exceeds the network batch %u", h.batchNum, shape.maxBatch);
    }
    const size_t needBlock = kHeaderBytes + kRecordBytes * h.batchNum;
    if (blockBytes < needBlock) {
        return Fail(error, "block of %zu bytes is shorter than the %zu bytes of %u batch records", blockBytes,
                    needBlock, h.batchNum);
    }
    if (h.inputFormat != kFormatYuv420Sp && h.inputFormat != kFormatXbgr) {
        return Fail(error, "inputFormat %u is not supported", static_cast<unsigned>(h.inputFormat));
    }
    if (h.width < 1 || h.width > kMaxImageSide || h.height < 1 || h.height > kMaxImageSide) {
        return Fail(error, "image size %dx%d out of range 1..%d", h.width, h.height, kMaxImageSide);
    }
    if (h.width % 16 != 0) {
        return Fail(error, "image width %d is not a multiple of 16", h.width);
    }
    if (h.inputFormat == kFormatYuv420Sp && h.height % 2 != 0) {
        return Fail(error, "YUV image height %d is not even", h.height);
    }
    const size_t pixels = static_cast<size_t>(h.width) * static_cast<size_t>(h.height);
    const size_t needImage = h.inputFormat == kFormatYuv420Sp ? pixels * 3 / 2 : pixels * 4;
    if (imageBytes < needImage) {
        return Fail(error, "image of %zu bytes is shorter than the %zu bytes of its %dx%d frame", imageBytes, needImage,
                    h.width, h.height);
    }
    if (shape.channels < 1 || shape.channels > 3) {
        return Fail(error, "network input of %u channels is not supported", shape.channels);
    }
    return 0;
}

int32_t CheckRecord(uint32_t k, const Header& h, const NpuStageOutputShape& shape, Plan& plan, std::string& error) {
    const Record& r = plan.rec;
    plan.srcX = 0;
    plan.srcY = 0;
    plan.srcW = h.width;
    plan.srcH = h.height;
    if (r.crop) {
        if (r.cropX < 0 || r.cropY < 0 || r.cropW < 1 || r.cropH < 1 ||
            static_cast<int64_t>(r.cropX) + r.cropW > h.width || static_cast<int64_t>(r.cropY) + r.cropH > h.height) {
            return Fail(error, "batch %u: crop %d,%d %dx%d is not inside the %dx%d image", k, r.cropX, r.cropY, r.cropW,
                        r.cropH, h.width, h.height);
        }
        plan.srcX = r.cropX;
        plan.srcY = r.cropY;
        plan.srcW = r.cropW;
        plan.srcH = r.cropH;
    }
    plan.outW = plan.srcW;
    plan.outH = plan.srcH;
    if (r.resize) {
        if (r.inW < kMinResizeSide || r.inW > kMaxResizeInputW || r.inH < kMinResizeSide) {
            return Fail(error, "batch %u: resize input %dx%d out of range (width %d..%d, height >= %d)", k, r.inW,
                        r.inH, kMinResizeSide, kMaxResizeInputW, kMinResizeSide);
        }
        if (r.outW < kMinResizeSide || r.outW > kMaxResizeOutputW || r.outH < kMinResizeSide) {
            return Fail(error, "batch %u: resize output %dx%d out of range (width %d..%d, height >= %d)", k, r.outW,
                        r.outH, kMinResizeSide, kMaxResizeOutputW, kMinResizeSide);
        }
        // The same integer ratio tests as the NPU services make.
        const bool widthOk =
            static_cast<int64_t>(r.outW) <= int64_t{kMaxResizeRatio} * r.inW && r.inW / kMaxResizeRatio <= r.outW;
        const bool heightOk =
            static_cast<int64_t>(r.inH) <= int64_t{kMaxResizeRatio} * r.outH && r.outH / kMaxResizeRatio <= r.inH;
        if (!widthOk || !heightOk) {
            return Fail(error, "batch %u: resize %dx%d to %dx%d scales by more than %d", k, r.inW, r.inH, r.outW,
                        r.outH, kMaxResizeRatio);
        }
        if (r.inW != plan.srcW || r.inH != plan.srcH) {
            return Fail(error, "batch %u: resize input %dx%d differs from its %dx%d source region", k, r.inW, r.inH,
                        plan.srcW, plan.srcH);
        }
        plan.outW = r.outW;
        plan.outH = r.outH;
    }
    int64_t top = 0, bottom = 0, left = 0, right = 0;
    if (r.padding) {
        if (r.padTop < 0 || r.padBottom < 0 || r.padLeft < 0 || r.padRight < 0) {
            return Fail(error, "batch %u: padding %d,%d,%d,%d (top, bottom, left, right) is negative", k, r.padTop,
                        r.padBottom, r.padLeft, r.padRight);
        }
        top = r.padTop;
        bottom = r.padBottom;
        left = r.padLeft;
        right = r.padRight;
    }
    for (int c = 0; c < 4; ++c) {
        if (r.mean[c] < 0 || r.mean[c] > 255) {
            return Fail(error, "batch %u: mean %d,%d,%d,%d out of range 0..255", k, r.mean[0], r.mean[1], r.mean[2],
                        r.mean[3]);
        }
    }
    if (r.rotate >= 4) {
        return Fail(error, "batch %u: rotateValue %u out of range 0..3", k, r.rotate);
    }
    const bool quarter = r.rotate == 1 || r.rotate == 3;
    plan.dstW = left + (quarter ? plan.outH : plan.outW) + right;
    plan.dstH = top + (quarter ? plan.outW : plan.outH) + bottom;
    if (plan.dstW != shape.width || plan.dstH != shape.height) {
        return Fail(error, "batch %u: output %lldx%lld does not match the network input %ux%u", k,
                    static_cast<long long>(plan.dstW), static_cast<long long>(plan.dstH), shape.width, shape.height);
    }
    return 0;
}

// Reads the converted pixel at frame column x, row y into c[0..2].
class PixelSource {
public:
    PixelSource(const Header& h, const uint8_t* image) : h_(h), image_(image) {}

    void Get(int32_t x, int32_t y, int32_t c[3]) const {
        const size_t w = static_cast<size_t>(h_.width);
        int32_t raw[3];
        if (h_.inputFormat == kFormatYuv420Sp) {
            const uint8_t* pair = image_ + w * static_cast<size_t>(h_.height) + w * static_cast<size_t>(y / 2) +
                                  static_cast<size_t>(x & ~1);
            raw[0] = image_[w * static_cast<size_t>(y) + static_cast<size_t>(x)];
            raw[1] = h_.chromaSwap ? pair[1] : pair[0];
            raw[2] = h_.chromaSwap ? pair[0] : pair[1];
        } else {
            const uint8_t* p = image_ + (w * static_cast<size_t>(y) + static_cast<size_t>(x)) * 4;
            const int first = h_.channelSwap ? 1 : 0;
            raw[0] = p[first];
            raw[1] = p[first + 1];
            raw[2] = p[first + 2];
        }
        if (!h_.csc) {
            c[0] = raw[0];
            c[1] = raw[1];
            c[2] = raw[2];
            return;
        }
        for (int i = 0; i < 3; ++i) {
            int32_t sum = 0;
            for (int j = 0; j < 3; ++j) {
                sum += h_.matrix[3 * i + j] * (raw[j] - h_.inputBias[j]);
            }
            int32_t v = ((sum + 128) >> 8) + h_.outputBias[i];
            c[i] = v < 0 ? 0 : (v > 255 ? 255 : v);
        }
    }

private:
    const Header& h_;
    const uint8_t* image_;
};

constexpr uint32_t kWeightOne = 2048;  // 11-bit fixed point
constexpr int kWeightShift = 22;       // two weights multiplied

// Source taps of one resized row or column, relative to the region: pixel i0 with weight w0 and
// pixel i1 with the rest of kWeightOne. Nearest sampling has i0 == i1.
struct Tap {
    int32_t i0;
    int32_t i1;
    uint32_t w0;
};

int32_t ClampIndex(int64_t i, int32_t in) { return static_cast<int32_t>(i < 0 ? 0 : (i > in - 1 ? in - 1 : i)); }

// How a record samples: copied, nearest at the pixel's corner, or bilinear at half-pixel centres.
enum class Sampling { kCopy, kNearest, kBilinear };

Sampling SamplingOf(const Record& r) {
    if (!r.resize) {
        return Sampling::kCopy;
    }
    return r.inW < r.outW || r.inH < r.outH ? Sampling::kBilinear : Sampling::kNearest;
}

// Columns (start = cropX) and rows (start = cropY) differ only in the nearest rule: columns step
// through a running single-precision sum, rows multiply.
std::vector<Tap> MakeTaps(int32_t start, int32_t in, int32_t out, Sampling sampling, bool columns) {
    std::vector<Tap> taps(static_cast<size_t>(out));
    if (sampling == Sampling::kCopy) {
        for (int32_t j = 0; j < out; ++j) {
            taps[j] = {j, j, kWeightOne};
        }
    } else if (sampling == Sampling::kNearest) {
        const float step = static_cast<float>(in) / static_cast<float>(out);
        float x = static_cast<float>(start);
        for (int32_t j = 0; j < out; ++j) {
            const int64_t source =
                columns ? static_cast<int64_t>(x) : start + static_cast<int64_t>(step * static_cast<float>(j));
            const int32_t i = ClampIndex(source - start, in);
            taps[j] = {i, i, kWeightOne};
            x += step;
        }
    } else {
        const double scale = static_cast<double>(in) / static_cast<double>(out);
        for (int32_t j = 0; j < out; ++j) {
            const float f = static_cast<float>(scale * (j + 0.5) - 0.5);
            const float lower = std::floor(f);
            const uint32_t w0 = static_cast<uint32_t>((lower - f + 1.0f) * static_cast<float>(kWeightOne));
            const int64_t i0 = static_cast<int64_t>(lower);
            taps[j] = {ClampIndex(i0, in), ClampIndex(i0 + 1, in), w0};
        }
    }
    return taps;
}

void RunEntry(const Plan& plan, const PixelSource& source, const NpuStageOutputShape& shape, float* dst) {
    const Record& r = plan.rec;
    const Sampling sampling = SamplingOf(r);
    const std::vector<Tap> cols = MakeTaps(plan.srcX, plan.srcW, plan.outW, sampling, true);
    const std::vector<Tap> rows = MakeTaps(plan.srcY, plan.srcH, plan.outH, sampling, false);
    const int64_t top = r.padding ? r.padTop : 0;
    const int64_t left = r.padding ? r.padLeft : 0;
    const size_t planeSize = static_cast<size_t>(shape.width) * shape.height;
    const uint32_t channels = shape.channels;
    for (int32_t i = 0; i < plan.outH; ++i) {
        const Tap& ty = rows[i];
        const int32_t y0 = plan.srcY + ty.i0;
        const int32_t y1 = plan.srcY + ty.i1;
        const uint32_t wy0 = ty.w0;
        const uint32_t wy1 = kWeightOne - ty.w0;
        for (int32_t j = 0; j < plan.outW; ++j) {
            const Tap& tx = cols[j];
            const int32_t x0 = plan.srcX + tx.i0;
            const int32_t x1 = plan.srcX + tx.i1;
            int32_t pixel[3];
            if (x0 == x1 && y0 == y1) {
                source.Get(x0, y0, pixel);  // one source pixel: the blend would give it back exactly
            } else {
                int32_t p00[3], p01[3], p10[3], p11[3];
                source.Get(x0, y0, p00);
                source.Get(x1, y0, p01);
                source.Get(x0, y1, p10);
                source.Get(x1, y1, p11);
                const uint32_t wx0 = tx.w0;
                const uint32_t wx1 = kWeightOne - tx.w0;
                for (int c = 0; c < 3; ++c) {
                    const uint32_t sum =
                        wx0 * wy0 * static_cast<uint32_t>(p00[c]) + wx0 * wy1 * static_cast<uint32_t>(p10[c]) +
                        wx1 * wy0 * static_cast<uint32_t>(p01[c]) + wx1 * wy1 * static_cast<uint32_t>(p11[c]);
                    pixel[c] = static_cast<int32_t>(sum >> kWeightShift);
                }
            }
            int64_t row = 0;
            int64_t col = 0;
            switch (r.rotate) {
                case 1:
                    row = j;
                    col = plan.outH - 1 - i;
                    break;
                case 2:
                    row = plan.outH - 1 - i;
                    col = plan.outW - 1 - j;
                    break;
                case 3:
                    row = plan.outW - 1 - j;
                    col = i;
                    break;
                default:
                    row = i;
                    col = j;
                    break;
            }
            const size_t pos = static_cast<size_t>((top + row) * shape.width + left + col);
            for (uint32_t c = 0; c < channels; ++c) {
                const float normalised =
                    (static_cast<float>(pixel[c]) - static_cast<float>(r.mean[c]) - r.min[c]) * r.var[c];
                if (shape.nhwc) {
                    dst[pos * channels + c] = normalised;
                } else {
                    dst[c * planeSize + pos] = normalised;
                }
            }
        }
    }
}

}  // namespace

float NpuStageHalfToFloat(uint16_t value) {
    const bool negative = (value & 0x8000u) != 0;
    const int exponent = (value >> 10) & 0x1F;
    const int mantissa = value & 0x3FF;
    float magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        magnitude = mantissa == 0 ? INFINITY : NAN;
    } else {
        magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    }
    return negative ? -magnitude : magnitude;
}

bool RunNpuDynamicStage(const void* image, size_t imageBytes, const void* block, size_t blockBytes,
                        const NpuStageOutputShape& shape, std::vector<float>& out, std::string& error) {
    out.clear();
    error.clear();
    if (image == nullptr || block == nullptr) {
        Fail(error, "image or parameter block is null");
        return false;
    }
    if (blockBytes < kHeaderBytes) {
        Fail(error, "block of %zu bytes is shorter than its %zu-byte header", blockBytes, kHeaderBytes);
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    const Header header = ReadHeader(bytes);
    if (CheckHeader(header, imageBytes, blockBytes, shape, error) != 0) {
        return false;
    }
    Plan plans[kMaxBatch];
    for (uint32_t k = 0; k < header.batchNum; ++k) {
        plans[k].rec = ReadRecord(bytes + kHeaderBytes + kRecordBytes * k);
        if (CheckRecord(k, header, shape, plans[k], error) != 0) {
            return false;
        }
    }
    const size_t entrySize = static_cast<size_t>(shape.channels) * shape.height * shape.width;
    try {
        out.assign(entrySize * header.batchNum, 0.0f);
    } catch (const std::bad_alloc&) {
        out.clear();
        Fail(error, "no memory for %u network inputs of %zu values", header.batchNum, entrySize);
        return false;
    }
    const PixelSource source(header, static_cast<const uint8_t*>(image));
    for (uint32_t k = 0; k < header.batchNum; ++k) {
        RunEntry(plans[k], source, shape, out.data() + entrySize * k);
    }
    return true;
}

}  // namespace ovra
