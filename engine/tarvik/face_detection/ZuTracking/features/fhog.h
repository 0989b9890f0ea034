// Histogram-of-oriented-gradient feature maps in the form of Felzenszwalb et al. (fHOG): 9
// orientation sectors (18 contrast-sensitive, 9 insensitive bins), bilinear spreading of every
// pixel into the four nearest cells, block normalisation, truncation at 0.2, and a projection to 31
// features per cell ("general") or 9 ("simple", insensitive bins only).
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_FEATURES_FHOG_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_FEATURES_FHOG_H

#include <cstdint>

namespace ovra {

// Rows of `width` pixels, channels interleaved; nChannels 1 or 3.
struct ZUTrackingInputImg {
    int32_t height;
    int32_t width;
    uint8_t* data;
    int32_t nChannels;
};

// Feature maps for cell size k (1 ... 4): sizeX = width / k, sizeY = height / k cells of 27
// (general) or 9 (simple) features. map, r and alfa must be cleared by the caller; dx and dy hold
// width * height * nChannels entries, r one per pixel, alfa two per pixel. 0, or 1 on bad input.
int32_t GetHogFeaturesGenAcc(ZUTrackingInputImg img, int32_t k, float* map, int16_t* dx, int16_t* dy, float* r,
                             int32_t* alfa);
int32_t GetHogFeaturesSmpAcc(ZUTrackingInputImg img, int32_t k, float* map, int16_t* dx, int16_t* dy, float* r,
                             int32_t* alfa);

// n = trunc(a / 4): map holds (n + 2) x (n + 2) cells; the n x n inner cells are normalised by the
// four 2 x 2 block energies around them, truncated at 0.2 and copied back over the start of map
// (108 or 36 values per cell). partOfNorm holds (n + 2)^2 floats, newMap n * n * 108 (or 36).
int32_t NormalizeAndTruncateGenAcc2(uint32_t a, float* map, float* partOfNorm, float* newMap);
int32_t NormalizeAndTruncateSmpAcc2(uint32_t a, float* map, float* partOfNorm, float* newMap);
// In place, n * n cells: 108 -> 31 and 36 -> 9 features.
void PCAFeatureMapsGeneral(uint32_t a, float* map);
void PCAFeatureMapsSimple(uint32_t a, float* map);

// Steps.
void CalcGradient2Acc(const uint8_t* data, int32_t width, int32_t height, int32_t nChannels, int16_t* dx, int16_t* dy);
void CalGrad1Chan(const uint8_t* data, int32_t width, int32_t height, int16_t* dx, int16_t* dy);
void CalGrad3Chan(const uint8_t* data, int32_t width, int32_t height, int16_t* dx, int16_t* dy);
void CalcSecBin(float* cosines, float* sines, int32_t cosLen, int32_t sinLen);
void CalcAlpha(const float* cosines, const float* sines, int16_t** dx, int16_t** dy, int32_t height, int32_t width,
               int32_t nChannels, float** r, int32_t** alfa);
void Proc1Channel(const float* cosines, const float* sines, const int16_t* dx, const int16_t* dy, int32_t height,
                  int32_t width, float* r, int32_t* alfa);
void Proc3Channel(const float* cosines, const float* sines, const int16_t* dx, const int16_t* dy, int32_t height,
                  int32_t width, float* r, int32_t* alfa);
void FindPosNegMaxVal(int32_t& sensitive, int32_t& insensitive, const float* cosines, const float* sines, float dx,
                      float dy, float& best);
void SetXYTmpVal(int32_t value, int16_t a, int16_t b, int32_t& best, int16_t& outA, int16_t& outB);
void CalcNearestVal(int32_t k, int32_t* nearest);
void CalcWeightVal(int32_t k, float* w);
// The four spread weights of pixel p (offsets ii, jj in its cell): own cell, next row of cells,
// next column, diagonal. A missing magnitude or weight array gives zeros.
void InitHogCalc(const float* r, const float* w, int32_t p, int32_t ii, int32_t jj, float* weights);
// Accumulates cell (i, j) of a map of sizeX x sizeY cells (27 or 9 features).
void HogValCalcGen(int32_t i, int32_t j, int32_t k, int32_t sizeX, int32_t sizeY, int32_t width, int32_t height,
                   const float* r, const int32_t* alfa, const int32_t* nearest, const float* w, float* map);
void HogValCalcSmp(int32_t i, int32_t j, int32_t k, int32_t sizeX, int32_t sizeY, int32_t width, int32_t height,
                   const float* r, const int32_t* alfa, const int32_t* nearest, const float* w, float* map);
// partOfNorm[c] = sum of the squares of the first `leading` of the p features of each cell.
void CalValOfNorm(const float* map, int32_t cells, int32_t p, int32_t leading, float* partOfNorm);
void CalcTruncation(float** data, uint32_t n, float alfa);
// One cell's 12p (general) or 4p (simple) normalised values; f4 scales the first block, f1 the last.
void NormCalcNewDataGen(int32_t p, int32_t pos1, int32_t pos2, const float* map, float f1, float f2, float f3, float f4,
                        float* newMap);
void NormCalcNewDataSmp(int32_t p, int32_t pos1, int32_t pos2, const float* map, float f1, float f2, float f3, float f4,
                        float* newMap);

}  // namespace ovra

#endif
