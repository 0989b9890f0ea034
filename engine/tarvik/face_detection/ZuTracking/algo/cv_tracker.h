// Kernelized correlation filter that follows one face between detector runs: a single grey-level
// feature channel on a 24 x 24 grid, a Gaussian kernel, and the module's own 24 x 24 FFT.
#ifndef TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_ALGO_CV_TRACKER_H
#define TARVIK_ENGINE_TARVIK_FACE_DETECTION_ZUTRACKING_ALGO_CV_TRACKER_H

#include <cstdint>

namespace ovra {

// The search window is the face box enlarged by this factor on each axis.
constexpr float kTrackerPadding = 2.5f;
// Coordinates and padded extents beyond this are refused: the window arithmetic adds a few of them
// (and the frame's sides) in 32 bits.
constexpr float kMaxTrackedCoordinate = 1073741824.0f;  // 2^30

// Rectangle in frame pixels.
struct RoI {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// One tracked face.
struct RoIInfo {
    RoI roi;
    float conf = 0.0f;   // detection confidence
    int32_t status = 0;  // 1 when built from a detection; carried along
    float score = 0.0f;  // response peak after tracking, 0 for an implausible move
    int32_t faceID = 0;
};

// Peak of a response map; offsets in cells.
struct RespondVal {
    float peakValue = 0.0f;
    float peakSharpness = 0.0f;
    float offsetX = 0.0f;
    float offsetY = 0.0f;
};

// An image plane with a region of interest. The resampling routines step rows by `width`.
struct YUVBuffer {
    int32_t roiX = 0;
    int32_t roiY = 0;
    int32_t roiWidth = 0;
    int32_t roiHeight = 0;
    int32_t format = 0;  // 0 camera frame, 1 luma-only plane
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t dataSize = 0;
    int32_t planeSize = 0;
    uint8_t* data = nullptr;
};

// Overlap of two boxes with inclusive-style areas ((w + 1)(h + 1)); over the first box's area when
// overFirst, otherwise over the union.
double IoU(const RoI& a, const RoI& b, bool overFirst);

class CVTracker {
public:
    explicit CVTracker(int trackerId);
    ~CVTracker();
    CVTracker(const CVTracker&) = delete;
    CVTracker& operator=(const CVTracker&) = delete;

    // (Re)allocates and zeroes every array, builds the window and the target, allocates the patch.
    int32_t Init();
    void DeInit();

    // Learns the face from a detection (nothing when mHoldDetection is set).
    int32_t UpdateDetectionInfo(const YUVBuffer& frame, const RoIInfo& detection);
    // Tracks the face into a new frame.
    int32_t DoTracking(const YUVBuffer& frame, RoIInfo& result);

    int32_t InitRefRoI(int32_t imageWidth, int32_t imageHeight, const RoI& box);
    void UpdateRefRoI(int32_t imageWidth, int32_t imageHeight, const RoI& ignored, const RoI& box);
    void CropRoI(int32_t imageWidth, int32_t imageHeight, const RoI& box, RoI& out);
    void GetFeatures(const YUVBuffer& frame, YUVBuffer& patch, float* out, float& energy);
    int32_t CreateHanningWin();
    int32_t CreateGaussianPeak();
    void GaussianCorrelation(const float* x1, const float* x2, float energy1, float energy2);
    int32_t GetRespondValue(RespondVal& out);
    int32_t GetResultRoI(const YUVBuffer& frame, const RespondVal& peak, RoIInfo& out);
    float ComputeMaxResponse(const float* map, float& peak, int& x, int& y) const;
    void ComplexMultiplication(const float* a, const float* b, float* out) const;
    void MulSpectrums(const float* a, const float* b, float* out, bool conjugate) const;
    void ComplexDivision(const float* a, const float* b, float* out, float lambda) const;

    bool mHasFace;
    bool mHoldDetection;
    int32_t mTrackerId;
    float mPadding;
    int32_t mFftSize;
    int32_t sizeX;
    int32_t sizeY;
    int32_t mFeatureLen;
    RoIInfo mDetectionInfo;
    RoIInfo mResultInfo;
    RoI mSearchRoi;
    RoI mRefRoi;
    float* mXFeat;
    float mXEnergy;
    float* mZFeat;
    float mZEnergy;
    float* mYf;
    float* mAlphaf;
    float* mKf;
    YUVBuffer mYBuffer;
    float* mHannWinPtr;
    float* mSpecA;
    float* mSpecB;
    float* mSpecC;
    float* mCorr;
    float* mResponse;

private:
    void ReleaseArrays();
};

// Luma resampling of src's region into dst's region: bilinear with 11-bit weights, and nearest by
// truncation for down-sampling (dst written as a packed plane).
void CropAndBilinearResizeYNormal(const YUVBuffer& src, YUVBuffer& dst);
void CropAndDownSampleResizeYNormal(const YUVBuffer& src, YUVBuffer& dst);

}  // namespace ovra

#endif
