// Tracking on real video: Megamind.avi from opencv-doc, reference boxes from the face detector
// (BlazeFace through TKFaceDetection640) re-run on every frame. As in a camera host loop, both
// trackers are re-initialised from the reference every 5th frame and track in between; the mean IoU
// of their boxes against the reference on the frames in between is printed beside each other
// ("TRACK_IOU ours … kcf …"), then one tracking step of each is timed on the same frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/log/ai_log.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tools/host/host_frames.h"

namespace {

struct Frame {
    cv::Mat bgr;
    std::vector<uint8_t> nv12;
    bool hasFace = false;
    ovra::TKFaceBBox face;  // the largest reference face
};

std::vector<Frame> g_frames;

ovra::AIImageInfo Nv12Image(Frame& f) {
    ovra::AIImageInfo image;
    image.width = static_cast<float>(f.bgr.cols);
    image.height = static_cast<float>(f.bgr.rows);
    image.stride = image.width;
    image.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
    image.imageTensor = tarvik_host::WrapBuffer(f.nv12.data(), f.nv12.size());
    return image;
}

bool LoadVideoWithReference() {
    const char* dir = std::getenv("TARVIK_MODELS_DIR");
    const std::string model = std::string(dir != nullptr ? dir : "models") + "/blazeface_back.omc";
    ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
    ovra::RegisterOnnxBackend();
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("HostFaceDetection", nullptr,
                                                           {"TK_FACE_DETECTION_BLAZEFACE", "blazeface.omc"},
                                                           {{{1, 3, 256, 256}}}, {{{1, 1, 20, 7}}});
    ovra::Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    options.imgFormat = ovra::TK_IMAGE_BGR888;
    ovra::TKFaceDetection640 detector;
    if (detector.Init(model, "TK_FACE_DETECTION_BLAZEFACE", options) != 0) {
        std::fprintf(stderr, "bench_tracking_video: no face detector at %s (make models)\n", model.c_str());
        return false;
    }
    cv::VideoCapture cap("/usr/share/doc/opencv-doc/examples/data/Megamind.avi");
    cv::Mat frame;
    while (cap.read(frame)) {
        Frame f;
        f.bgr = frame(cv::Rect(0, 0, frame.cols & ~15, frame.rows & ~1)).clone();
        tarvik_host::BgrToNv12(f.bgr, f.nv12);
        ovra::AIImageInfo image;
        image.width = static_cast<float>(f.bgr.cols);
        image.height = static_cast<float>(f.bgr.rows);
        image.stride = image.width;
        image.format = ovra::TK_IMAGE_BGR888;
        image.imageTensor = tarvik_host::WrapBuffer(f.bgr.data, f.bgr.total() * 3);
        ovra::DetectionResults results;
        detector.Process(image, results, ovra::DetectionConfig{true, false});
        float bestArea = 0;
        for (const auto& b : results.faceBboxes) {
            const float area = (b.right - b.left) * (b.bottom - b.top);
            if (area > bestArea) {
                bestArea = area;
                f.face = b;
                f.hasFace = true;
            }
        }
        g_frames.push_back(std::move(f));
    }
    return !g_frames.empty();
}

void CompareOnVideo() {
    auto ours = ovra::CreateTKFaceTracking();
    ours->Start();
    cv::Ptr<cv::TrackerKCF> kcf;
    double sumOurs = 0, sumKcf = 0;
    int count = 0;
    bool active = false;
    for (size_t i = 0; i < g_frames.size(); ++i) {
        Frame& f = g_frames[i];
        ovra::AIImageInfo image = Nv12Image(f);
        if (i % 5 == 0) {
            active = f.hasFace;
            if (active) {
                ours->Init(image, {f.face}, {false});
                kcf = cv::TrackerKCF::create();
                kcf->init(f.bgr, cv::Rect(cv::Point(int(f.face.left), int(f.face.top)),
                                          cv::Point(int(f.face.right), int(f.face.bottom))));
                cv::Rect warm;
                kcf->update(f.bgr, warm);  // KCF trains on its first update
            }
            continue;
        }
        if (!active || !f.hasFace) {
            continue;
        }
        std::vector<ovra::TKFaceBBox> tracked;
        ours->Update(image, tracked);
        cv::Rect r;
        const bool found = kcf->update(f.bgr, r);
        ovra::TKFaceBBox k{1.0f, float(r.x), float(r.y), float(r.x + r.width), float(r.y + r.height), 0};
        sumOurs += tracked.empty() ? 0.0 : ovra::FaceNNCommonUtils::GetBboxIOU(tracked[0], f.face);
        sumKcf += found ? ovra::FaceNNCommonUtils::GetBboxIOU(k, f.face) : 0.0;
        ++count;
    }
    std::printf("TRACK_IOU ours %.3f kcf %.3f over %d tracked frames of Megamind.avi\n", sumOurs / count,
                sumKcf / count, count);
}

void BM_TrackVideoOurs(benchmark::State& state) {
    auto ours = ovra::CreateTKFaceTracking();
    ours->Start();
    size_t first = 1;
    while (first < g_frames.size() && !g_frames[first].hasFace) ++first;
    ovra::AIImageInfo start = Nv12Image(g_frames[first]);
    ours->Init(start, {g_frames[first].face}, {false});
    ovra::AIImageInfo next = Nv12Image(g_frames[first + 1]);
    std::vector<ovra::TKFaceBBox> out;
    for (auto _ : state) {
        out.clear();
        ours->Update(next, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_TrackVideoKcf(benchmark::State& state) {
    size_t first = 1;
    while (first < g_frames.size() && !g_frames[first].hasFace) ++first;
    const auto& f = g_frames[first];
    auto kcf = cv::TrackerKCF::create();
    kcf->init(f.bgr,
              cv::Rect(cv::Point(int(f.face.left), int(f.face.top)), cv::Point(int(f.face.right), int(f.face.bottom))));
    cv::Rect r;
    kcf->update(f.bgr, r);
    for (auto _ : state) {
        kcf->update(g_frames[first + 1].bgr, r);
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    if (!LoadVideoWithReference()) {
        return 1;
    }
    CompareOnVideo();
    benchmark::RegisterBenchmark("track_video/ours", BM_TrackVideoOurs)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("track_video/peer", BM_TrackVideoKcf)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
