#include "engine/tarvik/face_detection/ZuTracking/features/fhog.h"

#include <cfloat>
#include <cmath>
#include <new>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/securec/securec.h"

namespace ovra {

namespace {

constexpr int32_t kSectors = 9;
constexpr int32_t kBoundaries = 10;   // sector boundaries 0 ... 9 (k pi / 9)
constexpr int32_t kGenFeatures = 27;  // 9 insensitive + 18 sensitive bins
constexpr int32_t kSmpFeatures = 9;
constexpr int32_t kMaxCellSize = 4;  // the spreading tables hold four offsets
constexpr float kTruncation = 0.2f;
constexpr float kInvSqrt18 = 0.23570228f;

enum class HogKind { kGeneral, kSimple };

// Sum of the four energies of the 2 x 2 block with top-left (row, col) of a (side x side) grid.
inline float BlockNorm(const float* e, int32_t side, int32_t row, int32_t col) {
    const float sum =
        e[row * side + col] + e[row * side + col + 1] + e[(row + 1) * side + col] + e[(row + 1) * side + col + 1];
    return 1.0f / (std::sqrt(sum) + FLT_EPSILON);
}

void Accumulate(HogKind kind, int32_t i, int32_t j, int32_t k, int32_t sizeX, int32_t sizeY, int32_t width,
                int32_t height, const float* r, const int32_t* alfa, const int32_t* nearest, const float* w,
                float* map) {
    const int32_t p = kind == HogKind::kGeneral ? kGenFeatures : kSmpFeatures;
    for (int32_t ii = 0; ii < k; ++ii) {
        const int32_t row = i * k + ii;
        if (row >= height - 1) {
            break;
        }
        for (int32_t jj = 0; jj < k; ++jj) {
            const int32_t col = j * k + jj;
            if (col >= width - 1) {
                break;
            }
            const int32_t pixel = row * width + col;
            float weights[4];
            InitHogCalc(r, w, pixel, ii, jj, weights);
            const int32_t s = alfa[2 * pixel];
            const int32_t t = alfa[2 * pixel + 1];
            const int32_t ni = i + nearest[ii];
            const int32_t nj = j + nearest[jj];
            const bool rowOk = ni >= 0 && ni < sizeY;
            const bool colOk = nj >= 0 && nj < sizeX;
            const int32_t cells[4][2] = {{i, j}, {ni, j}, {i, nj}, {ni, nj}};
            const bool valid[4] = {true, rowOk, colOk, rowOk && colOk};
            for (int32_t c = 0; c < 4; ++c) {
                if (!valid[c]) {
                    continue;
                }
                float* cell = map + (cells[c][0] * sizeX + cells[c][1]) * p;
                cell[s] += weights[c];
                if (kind == HogKind::kGeneral) {
                    cell[kSectors + t] += weights[c];
                }
            }
        }
    }
}

int32_t GetHogFeatures(HogKind kind, const ZUTrackingInputImg& img, int32_t k, float* map, int16_t* dx, int16_t* dy,
                       float* r, int32_t* alfa) {
    const bool general = kind == HogKind::kGeneral;
    if (img.nChannels != 1 && img.nChannels != 3) {
        if (general) {
            TK_LOGE(",GetHogFeaturesGenAcc error img.nChannels %d\n", img.nChannels);
        } else {
            TK_LOGE(",GetHogFeaturesSmpAcc error img.nChannels %d\n", img.nChannels);
        }
        return 1;
    }
    if (k == 0) {
        if (general) {
            TK_LOGE(",GetHogFeaturesGenAcc error divided by  %d\n", k);
        } else {
            TK_LOGE(",GetHogFeaturesSmpAcc error divided by  %d\n", k);
        }
        return 1;
    }
    // The spreading tables have room for cell sizes up to 4.
    if (k < 0 || k > kMaxCellSize) {
        if (general) {
            TK_LOGE(",GetHogFeaturesGenAcc error cell size %d\n", k);
        } else {
            TK_LOGE(",GetHogFeaturesSmpAcc error cell size %d\n", k);
        }
        return 1;
    }
    if (img.data == nullptr || map == nullptr || dx == nullptr || dy == nullptr || r == nullptr || alfa == nullptr) {
        TK_LOGE("CalcGradient2Acc! nullptr pointer");
        return 1;
    }
    CalcGradient2Acc(img.data, img.width, img.height, img.nChannels, dx, dy);
    float* cosines = new (std::nothrow) float[kBoundaries];
    float* sines = new (std::nothrow) float[kBoundaries];
    if (cosines == nullptr || sines == nullptr) {
        delete[] cosines;
        delete[] sines;
        TK_LOGE("CalcSecBin error for input parameter is nullptr.");
        return 1;
    }
    CalcSecBin(cosines, sines, kBoundaries, kBoundaries);
    CalcAlpha(cosines, sines, &dx, &dy, img.height, img.width, img.nChannels, &r, &alfa);
    int32_t nearest[kMaxCellSize];
    float w[2 * kMaxCellSize];
    CalcNearestVal(k, nearest);
    CalcWeightVal(k, w);
    const int32_t sizeX = img.width / k;
    const int32_t sizeY = img.height / k;
    for (int32_t i = 0; i < sizeY; ++i) {
        for (int32_t j = 0; j < sizeX; ++j) {
            if (general) {
                HogValCalcGen(i, j, k, sizeX, sizeY, img.width, img.height, r, alfa, nearest, w, map);
            } else {
                HogValCalcSmp(i, j, k, sizeX, sizeY, img.width, img.height, r, alfa, nearest, w, map);
            }
        }
    }
    delete[] cosines;
    delete[] sines;
    return 0;
}

int32_t NormalizeAndTruncate(HogKind kind, uint32_t a, float* map, float* partOfNorm, float* newMap) {
    const bool general = kind == HogKind::kGeneral;
    if (map == nullptr || partOfNorm == nullptr || newMap == nullptr) {
        TK_LOGE("CalValOfNorm error for input parameter is nullptr.");
        return 1;
    }
    const int32_t p = general ? kGenFeatures : kSmpFeatures;
    const int32_t out = 4 * p;  // 108 or 36 per cell
    const int32_t n = static_cast<int32_t>(static_cast<float>(a) * 0.25f);
    const int32_t side = n + 2;
    CalValOfNorm(map, side * side, p, kSectors, partOfNorm);
    for (int32_t i = 1; i <= n; ++i) {
        for (int32_t j = 1; j <= n; ++j) {
            const float n1 = BlockNorm(partOfNorm, side, i, j);
            const float n2 = BlockNorm(partOfNorm, side, i - 1, j);
            const float n3 = BlockNorm(partOfNorm, side, i, j - 1);
            const float n4 = BlockNorm(partOfNorm, side, i - 1, j - 1);
            const int32_t pos1 = (i * side + j) * p;
            const int32_t pos2 = ((i - 1) * n + (j - 1)) * out;
            // The block norms are given last-first: the first block takes N1.
            if (general) {
                NormCalcNewDataGen(kSectors, pos1, pos2, map, n4, n3, n2, n1, newMap);
            } else {
                NormCalcNewDataSmp(kSectors, pos1, pos2, map, n4, n3, n2, n1, newMap);
            }
        }
    }
    const uint32_t count = static_cast<uint32_t>(n * n * out);
    CalcTruncation(&newMap, count, kTruncation);
    const int rc = memcpy_s(map, count * sizeof(float), newMap, count * sizeof(float));
    if (rc != 0) {
        TK_LOGE(",NormalizeAndTruncateAcc2 memcpy_s error %d\n", rc);
        return rc;
    }
    return 0;
}

}  // namespace

int32_t GetHogFeaturesGenAcc(ZUTrackingInputImg img, int32_t k, float* map, int16_t* dx, int16_t* dy, float* r,
                             int32_t* alfa) {
    return GetHogFeatures(HogKind::kGeneral, img, k, map, dx, dy, r, alfa);
}

int32_t GetHogFeaturesSmpAcc(ZUTrackingInputImg img, int32_t k, float* map, int16_t* dx, int16_t* dy, float* r,
                             int32_t* alfa) {
    return GetHogFeatures(HogKind::kSimple, img, k, map, dx, dy, r, alfa);
}

int32_t NormalizeAndTruncateGenAcc2(uint32_t a, float* map, float* partOfNorm, float* newMap) {
    return NormalizeAndTruncate(HogKind::kGeneral, a, map, partOfNorm, newMap);
}

int32_t NormalizeAndTruncateSmpAcc2(uint32_t a, float* map, float* partOfNorm, float* newMap) {
    return NormalizeAndTruncate(HogKind::kSimple, a, map, partOfNorm, newMap);
}

void PCAFeatureMapsGeneral(uint32_t a, float* map) {
    if (map == nullptr) {
        TK_LOGE("PCAFeatureMapsGeneral error for input parameter is nullptr.");
        return;
    }
    const int32_t n = static_cast<int32_t>(static_cast<float>(a) * 0.25f);
    float in[4 * kGenFeatures];
    for (int32_t c = 0; c < n * n; ++c) {
        for (int32_t q = 0; q < 4 * kGenFeatures; ++q) {
            in[q] = map[c * 4 * kGenFeatures + q];
        }
        float* out = map + c * 31;
        for (int32_t q = 0; q < 18; ++q) {
            out[q] = 0.5f * (in[36 + q] + in[54 + q] + in[72 + q] + in[90 + q]);
        }
        for (int32_t q = 0; q < kSectors; ++q) {
            out[18 + q] = 0.5f * (in[q] + in[9 + q] + in[18 + q] + in[27 + q]);
        }
        for (int32_t m = 0; m < 4; ++m) {
            float sum = 0.0f;
            for (int32_t q = 0; q < 18; ++q) {
                sum += in[36 + 18 * m + q];
            }
            out[27 + m] = kInvSqrt18 * sum;
        }
    }
}

void PCAFeatureMapsSimple(uint32_t a, float* map) {
    if (map == nullptr) {
        TK_LOGE("PCAFeatureMapsSimple error for input parameter is nullptr.");
        return;
    }
    const int32_t n = static_cast<int32_t>(static_cast<float>(a) * 0.25f);
    float in[4 * kSmpFeatures];
    for (int32_t c = 0; c < n * n; ++c) {
        for (int32_t q = 0; q < 4 * kSmpFeatures; ++q) {
            in[q] = map[c * 4 * kSmpFeatures + q];
        }
        for (int32_t q = 0; q < kSectors; ++q) {
            map[c * kSmpFeatures + q] = 0.5f * (in[q] + in[9 + q] + in[18 + q] + in[27 + q]);
        }
    }
}

void CalcGradient2Acc(const uint8_t* data, int32_t width, int32_t height, int32_t nChannels, int16_t* dx, int16_t* dy) {
    if (data == nullptr || dx == nullptr || dy == nullptr) {
        TK_LOGE("CalcGradient2Acc! nullptr pointer");
        return;
    }
    if (nChannels == 3) {
        CalGrad3Chan(data, width, height, dx, dy);
    } else {
        CalGrad1Chan(data, width, height, dx, dy);
    }
}

namespace {
void Gradients(const uint8_t* data, int32_t width, int32_t height, int32_t channels, int16_t* dx, int16_t* dy) {
    for (int32_t row = 1; row < height - 1; ++row) {
        for (int32_t col = 1; col < width - 1; ++col) {
            for (int32_t ch = 0; ch < channels; ++ch) {
                const int32_t at = (row * width + col) * channels + ch;
                dx[at] = static_cast<int16_t>(data[at + channels] - data[at - channels]);
                dy[at] = static_cast<int16_t>(data[at + width * channels] - data[at - width * channels]);
            }
        }
    }
}
}  // namespace

void CalGrad1Chan(const uint8_t* data, int32_t width, int32_t height, int16_t* dx, int16_t* dy) {
    if (data == nullptr || dx == nullptr || dy == nullptr) {
        TK_LOGE("CalGrad1Chan error for input parameter is nullptr.");
        return;
    }
    Gradients(data, width, height, 1, dx, dy);
}

void CalGrad3Chan(const uint8_t* data, int32_t width, int32_t height, int16_t* dx, int16_t* dy) {
    if (data == nullptr || dx == nullptr || dy == nullptr) {
        TK_LOGE("CalGrad3Chan error for input parameter is nullptr.");
        return;
    }
    Gradients(data, width, height, 3, dx, dy);
}

void CalcSecBin(float* cosines, float* sines, int32_t cosLen, int32_t sinLen) {
    if (cosines == nullptr || sines == nullptr) {
        TK_LOGE("CalcSecBin error for input parameter is nullptr.");
        return;
    }
    if (cosLen < kBoundaries || sinLen < kBoundaries) {
        TK_LOGE("CalcSecBin error for may out of boundary.");
        return;
    }
    const float pi = 3.14159265f;
    for (int32_t k = 0; k < kBoundaries; ++k) {
        const float angle = static_cast<float>(k) * pi / static_cast<float>(kSectors);
        cosines[k] = std::cos(angle);
        sines[k] = std::sin(angle);
    }
}

void FindPosNegMaxVal(int32_t& sensitive, int32_t& insensitive, const float* cosines, const float* sines, float dx,
                      float dy, float& best) {
    if (cosines == nullptr || sines == nullptr) {
        TK_LOGE("FindPosNegMaxVal error for input parameter is nullptr.");
        return;
    }
    best = cosines[0] * dx + sines[0] * dy;
    sensitive = 0;
    insensitive = 0;
    for (int32_t s = 0; s < kSectors; ++s) {
        const float d = cosines[s] * dx + sines[s] * dy;
        if (d > best) {
            best = d;
            sensitive = s;
            insensitive = s;
        } else if (-d > best) {
            best = -d;
            sensitive = s + kSectors;
            insensitive = s;
        }
    }
}

void SetXYTmpVal(int32_t value, int16_t a, int16_t b, int32_t& best, int16_t& outA, int16_t& outB) {
    if (value > best) {
        best = value;
        outA = a;
        outB = b;
    }
}

namespace {
void SectorOf(const float* cosines, const float* sines, int16_t gx, int16_t gy, int32_t pixel, float* r,
              int32_t* alfa) {
    const float fx = static_cast<float>(gx);
    const float fy = static_cast<float>(gy);
    r[pixel] = std::sqrt(fx * fx + fy * fy);
    int32_t sensitive = 0;
    int32_t insensitive = 0;
    float best = 0.0f;
    FindPosNegMaxVal(sensitive, insensitive, cosines, sines, fx, fy, best);
    alfa[2 * pixel] = insensitive;
    alfa[2 * pixel + 1] = sensitive;
}
}  // namespace

void Proc1Channel(const float* cosines, const float* sines, const int16_t* dx, const int16_t* dy, int32_t height,
                  int32_t width, float* r, int32_t* alfa) {
    if (cosines == nullptr || sines == nullptr || dx == nullptr || dy == nullptr || r == nullptr || alfa == nullptr) {
        TK_LOGE("CalcAlpha error for input parameter is nullptr.");
        return;
    }
    for (int32_t row = 1; row < height - 1; ++row) {
        for (int32_t col = 1; col < width - 1; ++col) {
            const int32_t p = row * width + col;
            SectorOf(cosines, sines, dx[p], dy[p], p, r, alfa);
        }
    }
}

void Proc3Channel(const float* cosines, const float* sines, const int16_t* dx, const int16_t* dy, int32_t height,
                  int32_t width, float* r, int32_t* alfa) {
    if (cosines == nullptr || sines == nullptr || dx == nullptr || dy == nullptr || r == nullptr || alfa == nullptr) {
        TK_LOGE("Proc3Channel error for input parameter is nullptr.");
        return;
    }
    for (int32_t row = 1; row < height - 1; ++row) {
        for (int32_t col = 1; col < width - 1; ++col) {
            const int32_t p = row * width + col;
            // The strongest channel (ties keep the earlier one) gives magnitude and sector.
            int16_t gx = dx[3 * p];
            int16_t gy = dy[3 * p];
            int32_t best = gx * gx + gy * gy;
            for (int32_t ch = 1; ch < 3; ++ch) {
                const int16_t cx = dx[3 * p + ch];
                const int16_t cy = dy[3 * p + ch];
                SetXYTmpVal(cx * cx + cy * cy, cx, cy, best, gx, gy);
            }
            SectorOf(cosines, sines, gx, gy, p, r, alfa);
        }
    }
}

void CalcAlpha(const float* cosines, const float* sines, int16_t** dx, int16_t** dy, int32_t height, int32_t width,
               int32_t nChannels, float** r, int32_t** alfa) {
    if (cosines == nullptr || sines == nullptr || dx == nullptr || dy == nullptr || r == nullptr || alfa == nullptr ||
        *dx == nullptr || *dy == nullptr || *r == nullptr || *alfa == nullptr) {
        TK_LOGE("CalcAlpha error for input parameter is nullptr.");
        return;
    }
    if (nChannels == 3) {
        Proc3Channel(cosines, sines, *dx, *dy, height, width, *r, *alfa);
    } else {
        Proc1Channel(cosines, sines, *dx, *dy, height, width, *r, *alfa);
    }
}

void CalcNearestVal(int32_t k, int32_t* nearest) {
    if (nearest == nullptr) {
        TK_LOGE("CalcNearestVal error for input parameter is nullptr.");
        return;
    }
    const int32_t h = static_cast<int32_t>(static_cast<float>(k) * 0.5f);
    for (int32_t q = 0; q < k; ++q) {
        nearest[q] = q < h ? -1 : 1;
    }
}

void CalcWeightVal(int32_t k, float* w) {
    if (w == nullptr) {
        TK_LOGE("CalcWeightVal error for input parameter is nullptr.");
        return;
    }
    const int32_t h = static_cast<int32_t>(static_cast<float>(k) * 0.5f);
    const float hf = static_cast<float>(h);
    for (int32_t q = 0; q < k; ++q) {
        const float qf = static_cast<float>(q);
        float a;
        float b;
        if (q < h) {
            a = hf - qf - 0.5f;
            b = hf + qf + 0.5f;
        } else {
            a = qf - hf + 0.5f;
            b = hf - qf - 0.5f + static_cast<float>(k);
        }
        const float ab = a * b / (a + b);
        w[2 * q] = (1.0f / a) * ab;
        w[2 * q + 1] = (1.0f / b) * ab;
    }
}

void InitHogCalc(const float* r, const float* w, int32_t p, int32_t ii, int32_t jj, float* weights) {
    if (weights == nullptr) {
        TK_LOGE("InitHogCalc error for input parameter is nullptr.");
        return;
    }
    if (r == nullptr || w == nullptr) {
        TK_LOGE("InitHogCalc error for input parameter is nullptr.");
        weights[0] = weights[1] = weights[2] = weights[3] = 0.0f;
        return;
    }
    weights[0] = r[p] * w[2 * ii] * w[2 * jj];
    weights[1] = r[p] * w[2 * ii + 1] * w[2 * jj];
    weights[2] = r[p] * w[2 * ii] * w[2 * jj + 1];
    weights[3] = r[p] * w[2 * ii + 1] * w[2 * jj + 1];
}

void HogValCalcGen(int32_t i, int32_t j, int32_t k, int32_t sizeX, int32_t sizeY, int32_t width, int32_t height,
                   const float* r, const int32_t* alfa, const int32_t* nearest, const float* w, float* map) {
    if (alfa == nullptr || nearest == nullptr || map == nullptr) {
        TK_LOGE("HogValCalcGen is error for input parameter is nullptr.");
        return;
    }
    Accumulate(HogKind::kGeneral, i, j, k, sizeX, sizeY, width, height, r, alfa, nearest, w, map);
}

void HogValCalcSmp(int32_t i, int32_t j, int32_t k, int32_t sizeX, int32_t sizeY, int32_t width, int32_t height,
                   const float* r, const int32_t* alfa, const int32_t* nearest, const float* w, float* map) {
    if (alfa == nullptr || nearest == nullptr || map == nullptr) {
        TK_LOGE("HogValCalcSmp is error for input parameter is nullptr.");
        return;
    }
    Accumulate(HogKind::kSimple, i, j, k, sizeX, sizeY, width, height, r, alfa, nearest, w, map);
}

void CalValOfNorm(const float* map, int32_t cells, int32_t p, int32_t leading, float* partOfNorm) {
    if (map == nullptr || partOfNorm == nullptr) {
        TK_LOGE("CalValOfNorm error for input parameter is nullptr.");
        return;
    }
    for (int32_t c = 0; c < cells; ++c) {
        float sum = 0.0f;
        for (int32_t q = 0; q < leading; ++q) {
            sum += map[c * p + q] * map[c * p + q];
        }
        partOfNorm[c] = sum;
    }
}

void CalcTruncation(float** data, uint32_t n, float alfa) {
    if (data == nullptr || *data == nullptr) {
        TK_LOGE("CalcTruncation error for input parameter is nullptr.");
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if ((*data)[i] > alfa) {
            (*data)[i] = alfa;
        }
    }
}

void NormCalcNewDataGen(int32_t p, int32_t pos1, int32_t pos2, const float* map, float f1, float f2, float f3, float f4,
                        float* newMap) {
    if (map == nullptr || newMap == nullptr) {
        TK_LOGE("NormCalcNewDataGen error for input parameter is nullptr.");
        return;
    }
    const float factors[4] = {f4, f3, f2, f1};
    for (int32_t b = 0; b < 4; ++b) {
        for (int32_t q = 0; q < p; ++q) {
            newMap[pos2 + b * p + q] = map[pos1 + q] * factors[b];
        }
        for (int32_t q = 0; q < 2 * p; ++q) {
            newMap[pos2 + 4 * p + b * 2 * p + q] = map[pos1 + p + q] * factors[b];
        }
    }
}

void NormCalcNewDataSmp(int32_t p, int32_t pos1, int32_t pos2, const float* map, float f1, float f2, float f3, float f4,
                        float* newMap) {
    if (map == nullptr || newMap == nullptr) {
        TK_LOGE("NormCalcNewDataSmp error for input parameter is nullptr.");
        return;
    }
    const float factors[4] = {f4, f3, f2, f1};
    for (int32_t b = 0; b < 4; ++b) {
        for (int32_t q = 0; q < p; ++q) {
            newMap[pos2 + b * p + q] = map[pos1 + q] * factors[b];
        }
    }
}

}  // namespace ovra
