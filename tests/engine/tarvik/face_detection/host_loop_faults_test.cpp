// The host loop (tarvik_host::HostLoop: detector, trackers, smoothing) on a framework that fails
// under it: one model run in ten fails at random (an error, a short output, outputs full of NaN)
// and the detector's periodic reload fails one time in ten. Nothing may crash or hang, every failed
// detection frame reports status 1 with the detection stage and its log line, a detection that
// succeeds gives what the detector gives on that frame without faults, every box stays finite and
// inside the frame, and heap use stays flat.
//
// TARVIK_LOOP_FRAMES sets the length (default 1500; the long run takes 10000).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/log_capture.h"
#include "tests/support/synthetic_scene.h"
#include "tools/host/host_loop.h"

namespace {

using ovra::AIImageInfo;
using ovra::ProgrammableFault;
using ovra::TKFaceBBox;

const char* const kModel = "TK_TEST_LOOP_DET";
const char* const kPath = "/test/loop_det.omc";
constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kFace = 64;
constexpr int kDetectEvery = 5;
constexpr int kReloadEvery = 100;  // a host reloads its models, e.g. when the camera session changes

int LoopFrames() {
    const char* text = std::getenv("TARVIK_LOOP_FRAMES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 1500;
}

size_t HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

// Where the face of frame i is: a slow loop through the frame, partly leaving it on the left.
void FacePosition(int i, int& x, int& y) {
    x = static_cast<int>(110.0 + 140.0 * std::sin(i / 45.0));
    y = static_cast<int>(80.0 + 50.0 * std::cos(i / 70.0));
}

bool Plausible(const TKFaceBBox& b) {
    return std::isfinite(b.left) && std::isfinite(b.top) && std::isfinite(b.right) && std::isfinite(b.bottom) &&
           std::isfinite(b.faceConf) && b.left >= 0.0f && b.top >= 0.0f && b.right <= kW && b.bottom <= kH;
}

struct LoopFigures {
    int frames = 0;
    int detectionFrames = 0;
    int failedDetections = 0;
    int reloads = 0;
    int failedReloads = 0;
    size_t maxFaces = 0;
    size_t heapWarm = 0;
    size_t heapEnd = 0;
    double seconds = 0.0;
    // Per frame: the detector's first box and how many it gave, where the detection went through
    // (reserved up front, so that the record itself does not count as heap growth).
    std::vector<TKFaceBBox> detections;
    std::vector<uint8_t> detected;
    std::vector<uint8_t> faceCounts;
};

bool Inside(const std::vector<TKFaceBBox>& boxes) { return std::all_of(boxes.begin(), boxes.end(), Plausible); }

// The expected error lines of a failed detection frame, by what the framework did.
std::string FailureLine(ProgrammableFault fault, bool loaded) {
    if (!loaded) {
        return "modelService_ is nullptr!";
    }
    switch (fault) {
        case ProgrammableFault::kRunError:
            return std::string(kModel) + " model process failed!";
        case ProgrammableFault::kShortOutput:
            return "output 0 holds 280 bytes, its shape needs 560!";
        case ProgrammableFault::kNanOutput:
            return std::string(kModel) + " output 0 holds no finite value!";
        default:
            return "";
    }
}

class HostLoopFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("HostLoopFaultsKind", nullptr, {kModel, "loop_det.omc"},
                                                               {{{1, 3, 120, 160}}}, {{{1, 20, 7, 1}}});
    }

    void SetUp() override {
        // The network: the face of the frame being processed, as a detection-table record, after
        // checking that the pre-processed input arrived whole.
        ovra::ProgrammableModel model;
        model.onRun = [this](const ovra::ProgrammableModelCall& call) {
            const ovra::AITensorView in = ovra::ViewTensor(call.inputs.empty() ? nullptr : call.inputs[0]);
            if (in.data == nullptr || in.size != 120u * 160u * 3u * 4u) {
                return 1;
            }
            auto* table = static_cast<float*>(ovra::ViewTensor(call.outputs[0]).data);
            int x = 0;
            int y = 0;
            FacePosition(frameIndex_, x, y);
            const ovra::RoI truth = scene_.Truth(x, y);
            table[2] = 0.95f;
            table[3] = static_cast<float>(truth.x) / kW;
            table[4] = static_cast<float>(truth.y) / kH;
            table[5] = static_cast<float>(truth.x + truth.width) / kW;
            table[6] = static_cast<float>(truth.y + truth.height) / kH;
            return 0;
        };
        ovra::BindProgrammableModel(kModel, model);
    }

    void TearDown() override {
        ovra::ClearProgrammableFaults();
        ovra::ClearProgrammableModels();
    }

    static ovra::Options CpuOptions() {
        ovra::Options o;
        o.device = 1;
        o.dimOrder = 0;
        o.modelType = 0;
        o.imgFormat = ovra::TK_IMAGE_BGR888;
        return o;
    }

    // The loop over the clip; detectEvery 1 with faults off gives the detector's answer on every
    // frame, the oracle of the faulty run.
    LoopFigures Run(int frames, bool faults, int detectEvery) {
        LoopFigures f;
        f.detections.resize(static_cast<size_t>(frames));
        f.detected.resize(static_cast<size_t>(frames), 0);
        f.faceCounts.resize(static_cast<size_t>(frames), 0);
        if (faults) {
            ovra::SetProgrammableFaults({2026, 10, ovra::kAllProgrammableFaults});
        } else {
            ovra::ClearProgrammableFaults();
        }
        auto detector = std::make_shared<ovra::TKFaceDetection640>();
        bool loaded = detector->Init(kPath, kModel, CpuOptions()) == 0;
        EXPECT_TRUE(loaded);  // a first load always succeeds
        tarvik_host::HostEngines engines;
        engines.detector = detector;
        engines.tracking = ovra::CreateTKFaceTracking();
        EXPECT_EQ(engines.tracking->Start(), 0);
        tarvik_host::HostLoopSettings settings;
        settings.detectEvery = detectEvery;
        tarvik_host::HostLoop loop;
        EXPECT_EQ(loop.Init(engines, settings), 0);
        std::vector<uint8_t> bgr(static_cast<size_t>(kW) * kH * 3);
        tarvik_host::HostFrameResult result;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            frameIndex_ = i;
            int x = 0;
            int y = 0;
            FacePosition(i, x, y);
            scene_.Render(x, y);
            for (size_t p = 0; p < static_cast<size_t>(kW) * kH; ++p) {
                bgr[3 * p] = bgr[3 * p + 1] = bgr[3 * p + 2] = scene_.frame[p];
            }
            tarvik_host::HostFrame frame;
            frame.image.width = kW;
            frame.image.height = kH;
            frame.image.stride = kW;
            frame.image.format = ovra::TK_IMAGE_BGR888;
            auto bgrTensor = std::make_shared<ovra::AISimpleTensor>();
            bgrTensor->SetBuffer(bgr.data(), static_cast<int32_t>(bgr.size()), false);
            frame.image.imageTensor = bgrTensor;
            frame.yuv = frame.image;
            frame.yuv.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
            auto yuvTensor = std::make_shared<ovra::AISimpleTensor>();
            yuvTensor->SetBuffer(scene_.frame.data(), static_cast<int32_t>(scene_.frame.size()), false);
            frame.yuv.imageTensor = yuvTensor;

            // The host reloads the detector the loop holds, and tries again while it is not loaded.
            if (i > 0 && (i % kReloadEvery == 0 || (!loaded && i % kDetectEvery == 0))) {
                detector->Deinit();
                loaded = detector->Init(kPath, kModel, CpuOptions()) == 0;
                ++f.reloads;
                if (!loaded) {
                    ++f.failedReloads;
                    EXPECT_EQ(ovra::LastProgrammableFault(), ProgrammableFault::kLoadFailure) << "frame " << i;
                }
            }
            tarvik_test::LogCapture capture;
            const int32_t status = loop.Process(i, frame, result);
            if (result.stageCalls[tarvik_host::kStageDetect] > 0) {
                ++f.detectionFrames;
                const ProgrammableFault fault = loaded ? ovra::LastProgrammableFault() : ProgrammableFault::kNone;
                const std::string line = FailureLine(fault, loaded);
                if (line.empty()) {
                    EXPECT_EQ(status, 0) << "frame " << i;
                    EXPECT_TRUE(result.detection) << "frame " << i;
                    f.detected[static_cast<size_t>(i)] = status == 0 ? 1 : 0;
                } else {
                    ++f.failedDetections;
                    EXPECT_EQ(status, 1) << "frame " << i;
                    EXPECT_EQ(result.failedStage, tarvik_host::kStageDetect) << "frame " << i;
                    EXPECT_FALSE(result.detection) << "frame " << i;
                    EXPECT_TRUE(capture.Has(3, line)) << "frame " << i << ": " << line;
                    EXPECT_TRUE(result.detected.empty()) << "frame " << i;
                }
                f.detections[static_cast<size_t>(i)] = result.detected.empty() ? TKFaceBBox{} : result.detected[0];
                f.faceCounts[static_cast<size_t>(i)] =
                    static_cast<uint8_t>(std::min<size_t>(result.detected.size(), 255));
            } else {
                EXPECT_EQ(status, 0) << "frame " << i;
            }
            f.maxFaces = std::max(f.maxFaces, result.faces.size());
            EXPECT_TRUE(Inside(result.detected) && Inside(result.tracked) && Inside(result.matched)) << "frame " << i;
            for (const tarvik_host::HostFace& face : result.faces) {
                EXPECT_TRUE(Plausible(face.box)) << "frame " << i;
            }
            // The largest heap in use over the second tenth to the half of the run, and over the
            // second half (maxima, so that a frame without a loaded model is no low outlier).
            if (i % 10 == 0 && i >= frames / 10) {
                size_t& peak = i < frames / 2 ? f.heapWarm : f.heapEnd;
                peak = std::max(peak, HeapInUse());
            }
            ++f.frames;
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return f;
    }

    tarvik_test::Scene scene_{kW, kH, kFace};
    int frameIndex_ = 0;
};

TEST_F(HostLoopFaults, FailedFramesAreReportedAndTheLoopRecovers) {
    const int frames = LoopFrames();
    const LoopFigures clean = Run(frames, false, 1);
    ASSERT_EQ(clean.failedDetections, 0);
    ASSERT_EQ(clean.detectionFrames, frames);
    const LoopFigures faulty = Run(frames, true, kDetectEvery);
    ASSERT_EQ(faulty.frames, frames);
    const ovra::ProgrammableFaultCounts counts = ovra::GetProgrammableFaultCounts();

    // The detector sees the frame and nothing of its past: every detection that went through gives
    // the fault-free answer on that frame, the frames right after a failure included.
    int compared = 0;
    for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
        ASSERT_EQ(clean.faceCounts[i], 1u) << "frame " << i;
        if (faulty.detected[i] == 0) {
            continue;
        }
        ++compared;
        EXPECT_EQ(faulty.faceCounts[i], 1u) << "frame " << i;
        const TKFaceBBox& a = faulty.detections[i];
        const TKFaceBBox& b = clean.detections[i];
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.top, b.top);
        EXPECT_EQ(a.right, b.right);
        EXPECT_EQ(a.bottom, b.bottom);
        EXPECT_EQ(a.faceConf, b.faceConf);
    }
    // A failed detection is due again on the next frame: the faulty run detects more often than
    // every fifth frame, never less.
    EXPECT_GE(faulty.detectionFrames, frames / kDetectEvery);
    const uint64_t runFaults = counts.runErrors + counts.shortOutputs + counts.nanOutputs;
    EXPECT_GT(runFaults, 0u);
    EXPECT_EQ(compared + faulty.failedDetections, faulty.detectionFrames);
    EXPECT_LE(faulty.maxFaces, 10u);
    // Heap in use, the first half of the run against the second (glibc's count; the sanitizer
    // builds report 0 here and check for leaks themselves).
    EXPECT_LE(faulty.heapEnd, faulty.heapWarm + 64 * 1024);
    std::printf(
        "host loop: %d frames in %.2f s, %d detection frames, %d failed (%llu run errors, %llu short outputs, "
        "%llu NaN outputs, %d without a model), %d reloads of which %d failed, %d detections equal to the "
        "fault-free run, heap %zu -> %zu bytes\n",
        faulty.frames, faulty.seconds, faulty.detectionFrames, faulty.failedDetections,
        static_cast<unsigned long long>(counts.runErrors), static_cast<unsigned long long>(counts.shortOutputs),
        static_cast<unsigned long long>(counts.nanOutputs), faulty.failedDetections - static_cast<int>(runFaults),
        faulty.reloads, faulty.failedReloads, compared, faulty.heapWarm, faulty.heapEnd);
}

}  // namespace
