#include "engine/tarvik/face_detection/ZuTracking/algo/cv_tracker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/algo/tracker_kernels_internal.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_api.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

constexpr float kPadding = kTrackerPadding;
constexpr int32_t kGrid = 24;
constexpr float kKernelSigma2 = 0.36f;  // sigma^2 of the Gaussian kernel
constexpr float kLambda = 1e-4f;        // regularisation of the filter
constexpr double kMinPlausibleOverlap = 0.35;

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); }

// Forward transform of an interleaved grid b into o: (b, b + 1) -> (o, o + 1).
inline void Forward(const float* in, float* out) { FftApply2d(in, in + 1, out, out + 1, kGrid, -1); }
// Backward (unnormalised) transform: (b + 1, b) -> (o + 1, o).
inline void Backward(const float* in, float* out) { FftApply2d(in + 1, in, out + 1, out, kGrid, 1); }

// Origin of a window of the given length centred on c, kept inside [0, limit).
inline int32_t PlaceWindow(int32_t c, int32_t length, int32_t limit) {
    const int32_t half = ((length - 1 < 0) ? length : length - 1) >> 1;
    int32_t x0 = c - half;
    if (x0 < 1) {
        x0 = 0;
    }
    if (x0 + length - 1 >= limit) {
        x0 = limit - length;
    }
    return x0;
}

float* NewFloats(int32_t count) { return new (std::nothrow) float[count](); }

// Bytes from one source row to the next: the stride, or the width when the rows are packed (a
// stride of 0).
int32_t RowPitch(const YUVBuffer& src) { return src.stride > 0 ? src.stride : src.width; }

}  // namespace

double IoU(const RoI& a, const RoI& b, bool overFirst) {
    const int32_t ix = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const int32_t iy = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    if (ix <= 0 || iy <= 0) {
        return 0.0;
    }
    const double inter = static_cast<double>(ix + 1) * (iy + 1);
    const double areaA = static_cast<double>(a.width + 1) * (a.height + 1);
    const double areaB = static_cast<double>(b.width + 1) * (b.height + 1);
    return overFirst ? inter / areaA : inter / (areaA + areaB - inter);
}

CVTracker::CVTracker(int trackerId)
    : mHasFace(false),
      mHoldDetection(false),
      mTrackerId(trackerId),
      mPadding(kPadding),
      mFftSize(kGrid),
      sizeX(kGrid),
      sizeY(kGrid),
      mFeatureLen(kGrid * kGrid),
      mDetectionInfo(),
      mResultInfo(),
      mSearchRoi(),
      mRefRoi(),
      mXFeat(nullptr),
      mXEnergy(0.0f),
      mZFeat(nullptr),
      mZEnergy(0.0f),
      mYf(nullptr),
      mAlphaf(nullptr),
      mKf(nullptr),
      mYBuffer(),
      mHannWinPtr(nullptr),
      mSpecA(nullptr),
      mSpecB(nullptr),
      mSpecC(nullptr),
      mCorr(nullptr),
      mResponse(nullptr) {}

CVTracker::~CVTracker() { DeInit(); }

void CVTracker::ReleaseArrays() {
    float** arrays[] = {&mXFeat, &mZFeat, &mYf,    &mAlphaf, &mKf,      &mHannWinPtr,
                        &mSpecA, &mSpecB, &mSpecC, &mCorr,   &mResponse};
    for (float** a : arrays) {
        delete[] * a;
        *a = nullptr;
    }
}

void CVTracker::DeInit() {
    delete[] mYBuffer.data;
    mYBuffer.data = nullptr;
    ReleaseArrays();
    mXEnergy = 0.0f;
    mZEnergy = 0.0f;
}

int32_t CVTracker::Init() {
    mPadding = kPadding;
    mFftSize = kGrid;
    sizeX = kGrid;
    sizeY = kGrid;
    mFeatureLen = sizeX * sizeY;
    delete[] mYBuffer.data;
    if (memset_s(&mDetectionInfo, sizeof(mDetectionInfo), 0, sizeof(mDetectionInfo)) != 0 ||
        memset_s(&mResultInfo, sizeof(mResultInfo), 0, sizeof(mResultInfo)) != 0 ||
        memset_s(&mSearchRoi, sizeof(mSearchRoi), 0, sizeof(mSearchRoi)) != 0 ||
        memset_s(&mRefRoi, sizeof(mRefRoi), 0, sizeof(mRefRoi)) != 0 ||
        memset_s(&mYBuffer, sizeof(mYBuffer), 0, sizeof(mYBuffer)) != 0) {
        TK_LOGE("tracker memset_s failed");
        return 1;
    }
    mYBuffer.data = nullptr;
    ReleaseArrays();
    float** complexArrays[] = {&mXFeat, &mZFeat, &mYf, &mAlphaf, &mKf, &mSpecA, &mSpecB, &mSpecC};
    for (float** a : complexArrays) {
        *a = NewFloats(2 * mFeatureLen);
    }
    float** realArrays[] = {&mHannWinPtr, &mCorr, &mResponse};
    for (float** a : realArrays) {
        *a = NewFloats(mFeatureLen);
    }
    for (float** a : complexArrays) {
        if (*a == nullptr) {
            TK_LOGE("tracker arrays malloc is failed");
            ReleaseArrays();
            return 1;
        }
    }
    for (float** a : realArrays) {
        if (*a == nullptr) {
            TK_LOGE("tracker arrays malloc is failed");
            ReleaseArrays();
            return 1;
        }
    }
    if (CreateHanningWin() != 0 || CreateGaussianPeak() != 0) {
        return 1;
    }
    mYBuffer.roiX = 0;
    mYBuffer.roiY = 0;
    mYBuffer.roiWidth = sizeX;
    mYBuffer.roiHeight = sizeY;
    mYBuffer.format = 1;
    mYBuffer.width = sizeX;
    mYBuffer.height = sizeY;
    mYBuffer.stride = sizeX;
    mYBuffer.dataSize = mFeatureLen;
    mYBuffer.planeSize = mFeatureLen;
    mYBuffer.data = new (std::nothrow) uint8_t[mFeatureLen]();
    if (mYBuffer.data == nullptr) {
        TK_LOGE("mYBuffer malloc is failed");
        return 1;
    }
    return 0;
}

int32_t CVTracker::CreateHanningWin() {
    if (sizeX < 2 || sizeY < 2) {
        TK_LOGE("input param error, sizeX(%d), sizeY(%d)", sizeX, sizeY);
        return 1;
    }
    const float twoPi = 6.28318f;
    float hy[kGrid];
    float hx[kGrid];
    for (int32_t i = 0; i < sizeY; ++i) {
        hy[i] = (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(sizeY - 1))) * 0.5f;
    }
    for (int32_t i = 0; i < sizeX; ++i) {
        hx[i] = (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(sizeX - 1))) * 0.5f;
    }
    for (int32_t r = 0; r < sizeY; ++r) {
        for (int32_t c = 0; c < sizeX; ++c) {
            mHannWinPtr[r * sizeX + c] = hy[r] * hx[c];
        }
    }
    return 0;
}

int32_t CVTracker::CreateGaussianPeak() {
    if (std::fabs(mPadding) < FLT_EPSILON) {
        return 1;
    }
    const float sigma = std::sqrt(static_cast<float>(mFeatureLen)) / mPadding * 0.1f;
    if (std::fabs(sigma) < FLT_EPSILON) {
        return 1;
    }
    const float mult = -0.5f / (sigma * sigma);
    for (int32_t r = 0; r < sizeY; ++r) {
        for (int32_t c = 0; c < sizeX; ++c) {
            const float dr = static_cast<float>(r - sizeY / 2);
            const float dc = static_cast<float>(c - sizeX / 2);
            mZFeat[2 * (r * sizeX + c)] = std::exp(mult * (dr * dr + dc * dc));
            mZFeat[2 * (r * sizeX + c) + 1] = 0.0f;
        }
    }
    Forward(mZFeat, mYf);
    return 0;
}

void CropAndBilinearResizeYNormal(const YUVBuffer& src, YUVBuffer& dst) {
    const float ry = static_cast<float>(src.roiHeight) / static_cast<float>(dst.roiHeight);
    const float rx = static_cast<float>(src.roiWidth) / static_cast<float>(dst.roiWidth);
    // The right and lower neighbours are clamped to the frame's pixels: a region ending at the last
    // column or row reads no further, not even the padding of a row pitch wider than the frame.
    const int32_t lastCol = src.width - 1;
    const int32_t lastRow = src.height - 1;
    const size_t pitch = static_cast<size_t>(RowPitch(src));
    const TrkBilinearRowFn row = TrkSelectKernels().bilinearRow;
    // The rows read each tap's byte and the one right of it. A tap at the last column (its right
    // neighbour clamped onto itself) becomes the pair that ends there with all the weight on the
    // right: the same value. A plane one byte wide has no pair: its rows are read through two-byte
    // copies of their only byte.
    const bool oneColumn = lastCol < 1;
    // Column taps and weights a chunk at a time, on the stack, once for all rows: resampling
    // allocates nothing.
    constexpr int32_t kChunk = 64;
    int32_t cols[kChunk];
    uint16_t wx[kChunk];
    for (int32_t x0 = 0; x0 < dst.roiWidth; x0 += kChunk) {
        const int32_t n = std::min(kChunk, dst.roiWidth - x0);
        for (int32_t j = 0; j < n; ++j) {
            const float fx = rx * static_cast<float>(x0 + j);
            const int32_t ix = static_cast<int32_t>(std::floor(fx));
            int32_t w = static_cast<int32_t>(std::floor((fx - static_cast<float>(ix)) * 2048.0f));
            int32_t c = std::min(src.roiX + ix, lastCol);
            if (oneColumn) {
                c = 0;
            } else if (c == lastCol) {
                c = lastCol - 1;
                w = kTrkWeightOne;
            }
            cols[j] = c;
            wx[j] = static_cast<uint16_t>(w);
        }
        for (int32_t y = 0; y < dst.roiHeight; ++y) {
            const float fy = ry * static_cast<float>(y);
            const int32_t iy = static_cast<int32_t>(std::floor(fy));
            const int32_t wy = static_cast<int32_t>(std::floor((fy - static_cast<float>(iy)) * 2048.0f));
            const int32_t row0 = std::min(src.roiY + iy, lastRow);
            const int32_t row1 = std::min(row0 + 1, lastRow);
            const uint8_t* p0 = src.data + static_cast<size_t>(row0) * pitch;
            const uint8_t* p1 = src.data + static_cast<size_t>(row1) * pitch;
            uint8_t pair0[2];
            uint8_t pair1[2];
            if (oneColumn) {
                pair0[0] = pair0[1] = p0[0];
                pair1[0] = pair1[1] = p1[0];
                p0 = pair0;
                p1 = pair1;
            }
            row(p0, p1, cols, wx, n, wy, dst.data + static_cast<size_t>(dst.roiY + y) * dst.width + dst.roiX + x0);
        }
    }
}

void CropAndDownSampleResizeYNormal(const YUVBuffer& src, YUVBuffer& dst) {
    int32_t* cols = new (std::nothrow) int32_t[dst.roiWidth];
    if (cols == nullptr) {
        TK_LOGE("CropAndDownSampleResizeYNormal malloc is failed");
        return;
    }
    const float rx = static_cast<float>(src.roiWidth) / static_cast<float>(dst.roiWidth);
    const float ry = static_cast<float>(src.roiHeight) / static_cast<float>(dst.roiHeight);
    float f = static_cast<float>(src.roiX);
    for (int32_t x = 0; x < dst.roiWidth; ++x) {
        cols[x] = static_cast<int32_t>(f);
        f += rx;
    }
    const TrkNearestRowFn rowFn = TrkSelectKernels().nearestRow;
    for (int32_t y = 0; y < dst.roiHeight; ++y) {
        const int32_t row = src.roiY + static_cast<int32_t>(ry * static_cast<float>(y));
        rowFn(src.data + static_cast<size_t>(row) * RowPitch(src), cols, dst.roiWidth,
              dst.data + static_cast<size_t>(y) * dst.roiWidth);
    }
    delete[] cols;
}

void CVTracker::GetFeatures(const YUVBuffer& frame, YUVBuffer& patch, float* out, float& energy) {
    energy = 0.0f;
    // The window is cut to the frame: a frame smaller than the window (or a frame of another size
    // than the one the window was placed on) must not be read outside its plane.
    RoI win = mSearchRoi;
    const int32_t x1 = Clamp(win.x, 0, frame.width);
    const int32_t y1 = Clamp(win.y, 0, frame.height);
    const int32_t x2 = Clamp(win.x + win.width, 0, frame.width);
    const int32_t y2 = Clamp(win.y + win.height, 0, frame.height);
    win = {x1, y1, x2 - x1, y2 - y1};
    const int32_t n = patch.roiWidth * patch.roiHeight;
    if (frame.data == nullptr || win.width < 1 || win.height < 1) {
        for (int32_t i = 0; i < n; ++i) {
            out[2 * i] = 0.0f;
            out[2 * i + 1] = 0.0f;
        }
        return;
    }
    YUVBuffer src = frame;
    src.roiX = win.x;
    src.roiY = win.y;
    src.roiWidth = win.width;
    src.roiHeight = win.height;
    if (win.width < 25 || win.height < 25) {
        CropAndBilinearResizeYNormal(src, patch);
    } else {
        CropAndDownSampleResizeYNormal(src, patch);
    }
    const TrkKernels kernels = TrkSelectKernels();
    const uint8_t* p = patch.data;
    uint32_t sum = 0;
    uint8_t lo = 255;
    uint8_t hi = 0;
    kernels.patchStats(p, n, &sum, &lo, &hi);
    const float mean = static_cast<float>(sum) / static_cast<float>(n);
    const float range = static_cast<float>(hi) - static_cast<float>(lo);
    // A uniform patch carries nothing to correlate: its features are zero rather than 0 / 0.
    const float scale = range > 0.0f ? 1.0f / range : 0.0f;
    energy = kernels.patchFeatures(p, mHannWinPtr, n, mean, scale, out);
}

void CVTracker::GaussianCorrelation(const float* x1, const float* x2, float energy1, float energy2) {
    Forward(x1, mSpecA);
    Forward(x2, mSpecB);
    MulSpectrums(mSpecA, mSpecB, mSpecC, true);
    Backward(mSpecC, mSpecA);
    // The correlation goes straight from the transform into the kernel values; mCorr stays zero.
    TrkSelectKernels().gaussianKernel(mSpecA, mFeatureLen, energy1 + energy2, static_cast<float>(mFeatureLen),
                                      kKernelSigma2, mSpecC);
    Forward(mSpecC, mKf);
}

void CVTracker::ComplexMultiplication(const float* a, const float* b, float* out) const {
    MulSpectrums(a, b, out, false);
}

void CVTracker::MulSpectrums(const float* a, const float* b, float* out, bool conjugate) const {
    ::MulSpectrums(a, b, out, sizeY, sizeX, conjugate ? 1 : 0);
}

void CVTracker::ComplexDivision(const float* a, const float* b, float* out, float lambda) const {
    const int32_t count = sizeX * sizeY;
    for (int32_t i = 0; i < count; ++i) {
        const float br = b[2 * i] + lambda;
        const float bi = b[2 * i + 1];
        const float m = br * br + bi * bi;
        if (std::fabs(m) >= FLT_EPSILON) {
            out[2 * i] = (br * a[2 * i] + bi * a[2 * i + 1]) / m;
            out[2 * i + 1] = (br * a[2 * i + 1] - a[2 * i] * bi) / m;
        }
    }
}

int32_t CVTracker::UpdateDetectionInfo(const YUVBuffer& frame, const RoIInfo& detection) {
    mHasFace = true;
    mDetectionInfo = detection;
    if (mHoldDetection) {
        return 0;
    }
    if (InitRefRoI(frame.width, frame.height, detection.roi) != 0) {
        return 1;
    }
    GetFeatures(frame, mYBuffer, mXFeat, mXEnergy);
    GaussianCorrelation(mXFeat, mXFeat, mXEnergy, mXEnergy);
    ComplexDivision(mYf, mKf, mAlphaf, kLambda);
    mResultInfo = mDetectionInfo;
    return 0;
}

int32_t CVTracker::DoTracking(const YUVBuffer& frame, RoIInfo& result) {
    if (mHoldDetection) {
        result = mDetectionInfo;
        result.score = mDetectionInfo.conf;
        return 0;
    }
    GetFeatures(frame, mYBuffer, mZFeat, mZEnergy);
    if (!(mZEnergy > 0.0f) || !(mXEnergy > 0.0f)) {
        // A uniform patch (now or at learning) gives a flat response: the face stays where it was
        // and the score is 0, which the box smoother rejects.
        mResultInfo.score = 0.0f;
        result = mResultInfo;
        return 0;
    }
    GaussianCorrelation(mZFeat, mXFeat, mZEnergy, mXEnergy);
    ComplexMultiplication(mAlphaf, mKf, mKf);
    RespondVal peak;
    GetRespondValue(peak);
    GetResultRoI(frame, peak, result);
    return 0;
}

float CVTracker::ComputeMaxResponse(const float* map, float& peak, int& x, int& y) const {
    float maxValue = 0.0f;
    float minValue = 1.0f;
    bool found = false;
    int px = 0;
    int py = 0;
    for (int32_t r = 0; r < sizeY; ++r) {
        for (int32_t c = 0; c < sizeX; ++c) {
            const float v = map[r * sizeX + c];
            if (v > maxValue) {
                maxValue = v;
                px = c;
                py = r;
                found = true;
            }
            if (v < minValue) {
                minValue = v;
            }
        }
    }
    const float len = static_cast<float>(mFeatureLen);
    float var = 0.0f;
    for (int32_t i = 0; i < mFeatureLen; ++i) {
        const float d = map[i] - minValue;
        var += d * d;
    }
    var /= len;
    peak = maxValue;
    if (found) {
        x = px;
        y = py;
    }
    const float spread = maxValue - minValue;
    return var > FLT_EPSILON ? spread * spread / var : 0.0f;
}

int32_t CVTracker::GetRespondValue(RespondVal& out) {
    Backward(mKf, mSpecC);
    const float len = static_cast<float>(mFeatureLen);
    for (int32_t i = 0; i < mFeatureLen; ++i) {
        mResponse[i] = mSpecC[2 * i] / len;
    }
    float maxValue = 0.0f;
    int px = 0;
    int py = 0;
    const float sharpness = ComputeMaxResponse(mResponse, maxValue, px, py);
    out.peakValue = maxValue;
    out.peakSharpness = sharpness;
    out.offsetX = static_cast<float>(px);
    out.offsetY = static_cast<float>(py);
    if (px > 0 && px < sizeX - 1) {
        const float l = mResponse[py * sizeX + px - 1];
        const float r = mResponse[py * sizeX + px + 1];
        const float den = 2.0f * maxValue - r - l;
        if (den > 1e-6f) {
            out.offsetX = static_cast<float>(out.offsetX + 0.5 * static_cast<double>(r - l) / den);
        }
    }
    if (py > 0 && py < sizeY - 1) {
        const float u = mResponse[(py - 1) * sizeX + px];
        const float d = mResponse[(py + 1) * sizeX + px];
        const float den = 2.0f * maxValue - d - u;
        if (den > 1e-6f) {
            out.offsetY = static_cast<float>(out.offsetY + 0.5 * static_cast<double>(d - u) / den);
        }
    }
    out.offsetX -= static_cast<float>(sizeX) * 0.5f;
    out.offsetY -= static_cast<float>(sizeY) * 0.5f;
    return 0;
}

int32_t CVTracker::GetResultRoI(const YUVBuffer& frame, const RespondVal& peak, RoIInfo& out) {
    const int32_t W = frame.width;
    const int32_t H = frame.height;
    const RoI d = mDetectionInfo.roi;
    const RoI s = mSearchRoi;
    const RoI r = mRefRoi;
    mResultInfo.score = peak.peakValue;
    // The window keeps the reference size, cut to this frame.
    const int32_t sw = Clamp(r.width, 0, W);
    const int32_t sh = Clamp(r.height, 0, H);
    const int32_t nx = d.x + static_cast<int32_t>(peak.offsetX * static_cast<float>(s.width) / sizeX) + s.x - r.x;
    const int32_t ny = d.y + static_cast<int32_t>(peak.offsetY * static_cast<float>(s.height) / sizeY) + s.y - r.y;
    mSearchRoi.width = sw;
    mSearchRoi.height = sh;
    mSearchRoi.x = Clamp(PlaceWindow(nx + d.width / 2, sw, W), 0, W);
    mSearchRoi.y = Clamp(PlaceWindow(ny + d.height / 2, sh, H), 0, H);

    const int32_t x1 = Clamp(nx, 0, W);
    const int32_t x2 = (nx + d.width < 1) ? 0 : std::min(nx + d.width - 1, W - 1);
    const int32_t y1 = Clamp(ny, 0, H);
    const int32_t y2 = (ny + d.height < 1) ? 0 : std::min(ny + d.height - 1, H - 1);
    const int32_t newW = x2 - x1 + 1;
    const int32_t newH = y2 - y1 + 1;

    const RoI prev = mResultInfo.roi;
    const int32_t ix = std::min(x2 + 1, prev.x + prev.width) - std::max(x1, prev.x);
    const int32_t iy = std::min(y2 + 1, prev.y + prev.height) - std::max(y1, prev.y);
    double ratio = 0.0;
    if (ix > 0 && iy > 0) {
        ratio = static_cast<double>(ix + 1) * (iy + 1) / (static_cast<double>(newW + 1) * (newH + 1));
    }
    TK_LOGD("tracking iou is %0.2f", ratio);
    if (ratio < kMinPlausibleOverlap) {
        mResultInfo.score = 0.0f;
        TK_LOGW("tracking iou is too low %0.2f", ratio);
    }
    mResultInfo.roi = {x1, y1, newW, newH};
    out = mResultInfo;
    return 0;
}

int32_t CVTracker::InitRefRoI(int32_t imageWidth, int32_t imageHeight, const RoI& box) {
    if (imageWidth < 1 || imageHeight < 1) {
        TK_LOGE("incorrect width[%d] height[%d]", imageWidth, imageHeight);
        return 1;
    }
    // The padded window is compared in float before any conversion: a box far outside the frame
    // must not overflow the integer window arithmetic.
    const float padW = mPadding * static_cast<float>(box.width);
    const float padH = mPadding * static_cast<float>(box.height);
    if (!(std::fabs(padW) <= kMaxTrackedCoordinate && std::fabs(padH) <= kMaxTrackedCoordinate &&
          std::fabs(static_cast<float>(box.x)) <= kMaxTrackedCoordinate &&
          std::fabs(static_cast<float>(box.y)) <= kMaxTrackedCoordinate)) {
        TK_LOGE("incorrect roi x[%d] y[%d] width[%d] height[%d]", box.x, box.y, box.width, box.height);
        return 1;
    }
    const int32_t pw = std::min(static_cast<int32_t>(padW), imageWidth);
    const int32_t ph = std::min(static_cast<int32_t>(padH), imageHeight);
    const int32_t cx = box.x + box.width / 2;
    const int32_t cy = box.y + box.height / 2;
    mRefRoi = {PlaceWindow(cx, pw, imageWidth), PlaceWindow(cy, ph, imageHeight), pw, ph};
    mSearchRoi = mRefRoi;
    return 0;
}

void CVTracker::UpdateRefRoI(int32_t imageWidth, int32_t imageHeight, const RoI& /*ignored*/, const RoI& box) {
    mSearchRoi.width = Clamp(mRefRoi.width, 0, imageWidth);
    mSearchRoi.height = Clamp(mRefRoi.height, 0, imageHeight);
    mSearchRoi.x = Clamp(PlaceWindow(box.x + box.width / 2, mSearchRoi.width, imageWidth), 0, imageWidth);
    mSearchRoi.y = Clamp(PlaceWindow(box.y + box.height / 2, mSearchRoi.height, imageHeight), 0, imageHeight);
}

void CVTracker::CropRoI(int32_t imageWidth, int32_t imageHeight, const RoI& box, RoI& out) {
    const int32_t x1 = Clamp(box.x, 0, imageWidth);
    const int32_t x2 = (box.x + box.width < 1) ? 0 : std::min(box.x + box.width - 1, imageWidth - 1);
    const int32_t y1 = Clamp(box.y, 0, imageHeight);
    const int32_t y2 = (box.y + box.height < 1) ? 0 : std::min(box.y + box.height - 1, imageHeight - 1);
    out = {x1, y1, x2 - x1 + 1, y2 - y1 + 1};
}

}  // namespace ovra
