// The host loop of a camera service (tarvik_host::HostLoop, as tools/tarvik runs it) over a few
// frames: a detector whose boxes are any values (non-finite, huge, far outside the frame) or which
// fails, tracking frames in between, the cut detector reading each frame's luma, held faces, and the
// smoothing service matching, smoothing and rejecting on every frame. Frame descriptions may
// disagree with their buffers (width, height, stride, buffer size and orientation are all fuzzed),
// and the cadence, the slow-down and the hold are fuzzed too. The tracker's boxes are finite and
// inside the frame, at most one per slot.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/host/host_loop.h"

namespace {

using tarvik_fuzz::Reader;

constexpr int64_t kMaxFrameBytes = 1 << 20;

struct Frame {
    ovra::AIImageInfo image;
    std::vector<uint8_t> pixels;
};

// A frame description: an ordinary one, or any floats; its buffer what a YUV 4:2:0 frame of that
// description needs, give or take.
void ReadFrame(Reader& in, Frame& f) {
    if (in.U8() % 4 == 0) {
        f.image.width = in.F32();
        f.image.height = in.F32();
        f.image.stride = in.F32();
    } else {
        f.image.width = static_cast<float>(8 + in.U8());
        f.image.height = static_cast<float>(8 + in.U8());
        const uint8_t pad = in.U8();
        f.image.stride = pad >= 0xF0 ? 0.0f : f.image.width + static_cast<float>(pad % 4);
    }
    f.image.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
    const uint8_t turn = in.U8();
    f.image.degree = turn < 0xF0 ? 90 * (turn % 4) : static_cast<int32_t>(turn);
    const uint8_t kind = in.U8();
    const int32_t delta = in.I32();
    if (kind % 8 == 0) {
        f.image.imageTensor = nullptr;
        return;
    }
    const double w = f.image.width, h = f.image.height, s = f.image.stride;
    double need = 0.0;
    if (std::isfinite(w) && std::isfinite(h) && std::isfinite(s) && w > 0.0 && h > 0.0) {
        need = std::floor(h) * std::floor(w > s ? w : s) * 1.5;
    }
    int64_t bytes = need > static_cast<double>(kMaxFrameBytes) ? kMaxFrameBytes : static_cast<int64_t>(need);
    bytes += kind % 8 == 1 ? delta % 65536 : 0;
    bytes = bytes < 0 ? 0 : (bytes > kMaxFrameBytes ? kMaxFrameBytes : bytes);
    // A textured frame that moves from frame to frame, so that the trackers have something to follow.
    const uint8_t shift = in.U8();
    f.pixels.resize(static_cast<size_t>(bytes));
    for (size_t i = 0; i < f.pixels.size(); ++i) {
        const size_t x = i % 97, y = i / 97;
        f.pixels[i] = static_cast<uint8_t>(((x + shift) / 8 + y / 8) % 2 ? 200 : 40);
    }
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    tensor->SetBuffer(f.pixels.data(), static_cast<int32_t>(f.pixels.size()), false);
    f.image.imageTensor = tensor;
}

// Boxes a host hands over: inside the frame, or any floats.
std::vector<ovra::TKFaceBBox> ReadBoxes(Reader& in, const ovra::AIImageInfo& image) {
    std::vector<ovra::TKFaceBBox> boxes(in.U8() % 13);
    for (ovra::TKFaceBBox& b : boxes) {
        if (in.U8() % 4 == 0) {
            b.faceConf = in.F32();
            b.left = in.F32();
            b.top = in.F32();
            b.right = in.F32();
            b.bottom = in.F32();
            b.faceID = in.I32();
            continue;
        }
        const float w = std::isfinite(image.width) ? image.width : 64.0f;
        const float h = std::isfinite(image.height) ? image.height : 64.0f;
        b.faceConf = static_cast<float>(in.U8()) / 255.0f;
        b.left = w * static_cast<float>(in.U8()) / 255.0f;
        b.top = h * static_cast<float>(in.U8()) / 255.0f;
        b.right = b.left + w * static_cast<float>(in.U8()) / 255.0f;
        b.bottom = b.top + h * static_cast<float>(in.U8()) / 255.0f;
        b.faceID = static_cast<int8_t>(in.U8());
    }
    return boxes;
}

// The detector of the fuzzed host: the boxes it was handed for the next frame, or a failure.
class FuzzDetector : public ovra::DetectionBase {
public:
    int32_t Process(const ovra::AIImageInfo&, ovra::DetectionResults& results, ovra::DetectionConfig) override {
        results.faceBboxes = boxes;
        return fail ? 1 : 0;
    }
    int32_t InitPreProcessParams(const std::string&) override { return 0; }
    int32_t PostProcess(const ovra::AIImageInfo&, const std::vector<ovra::EngineAippParam>&, std::vector<float*>,
                        ovra::DetectionResults&, ovra::DetectionConfig) override {
        return 0;
    }
    std::vector<ovra::TKFaceBBox> boxes;
    bool fail = false;
};

void CheckTracked(const std::vector<ovra::TKFaceBBox>& boxes, const ovra::AIImageInfo& image) {
    TARVIK_FUZZ_CHECK(boxes.size() <= 10, "%zu tracked boxes", boxes.size());
    for (const ovra::TKFaceBBox& b : boxes) {
        TARVIK_FUZZ_CHECK(std::isfinite(b.left) && std::isfinite(b.top) && std::isfinite(b.right) &&
                              std::isfinite(b.bottom) && std::isfinite(b.faceConf),
                          "tracked box %f %f %f %f conf %f", b.left, b.top, b.right, b.bottom, b.faceConf);
        TARVIK_FUZZ_CHECK(b.left >= 0 && b.top >= 0 && (!(image.width >= 0) || b.right <= image.width) &&
                              (!(image.height >= 0) || b.bottom <= image.height),
                          "tracked box %f %f %f %f outside %f x %f", b.left, b.top, b.right, b.bottom, image.width,
                          image.height);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik_fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    auto detector = std::make_shared<FuzzDetector>();
    tarvik_host::HostEngines engines;
    engines.detector = detector;
    engines.tracking = ovra::CreateTKFaceTracking();
    TARVIK_FUZZ_CHECK(engines.tracking != nullptr && engines.tracking->Start() == 0,
                      "the tracking service did not start");
    const uint8_t mode = in.U8();
    tarvik_host::HostLoopSettings settings;
    settings.detectEvery = 1 + mode % 4;
    settings.enableSlowDown = (mode & 4) != 0;
    settings.holdTracker = (mode & 8) != 0;
    settings.detectCuts = (mode & 16) == 0;
    settings.holdMissingFrames = (mode & 32) != 0 ? 0 : 3;
    settings.redetectBelowPeak = (mode & 64) != 0 ? 0.0f : 0.7f;
    tarvik_host::HostLoop loop;
    TARVIK_FUZZ_CHECK(loop.Init(engines, settings) == 0, "the host loop did not start");

    const int frames = 1 + in.U8() % 8;
    tarvik_host::HostFrameResult result;
    for (int index = 0; index < frames && in.Remaining() > 0; ++index) {
        Frame frame;
        ReadFrame(in, frame);
        detector->boxes = ReadBoxes(in, frame.image);
        detector->fail = in.U8() % 8 == 0;
        tarvik_host::HostFrame host;
        host.image = frame.image;
        host.yuv = frame.image;
        loop.Process(index, host, result);
        CheckTracked(result.tracked, frame.image);
        TARVIK_FUZZ_CHECK(
            result.smoothed.size() == result.matched.size() && result.heldInput.size() == result.matched.size(),
            "%zu smoothed and %zu held flags for %zu boxes", result.smoothed.size(), result.heldInput.size(),
            result.matched.size());
        TARVIK_FUZZ_NOTE("frame %d (%s%s): %zu faces, status %d", index, result.detection ? "detect" : "track",
                         result.cut ? ", cut" : "", result.faces.size(), result.status);
    }
    engines.tracking->Stop();
    return 0;
}
