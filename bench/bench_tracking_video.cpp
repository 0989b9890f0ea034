// Tracking on real video: Megamind.avi from opencv-doc, reference boxes from the face detector
// (BlazeFace through TKFaceDetection640) re-run on every frame. As in a camera host loop, both
// trackers are re-initialised from the reference every 5th frame and track in between; the mean IoU
// of their boxes against the reference on the frames in between is printed beside each other
// ("TRACK_IOU ours … kcf …"), then one tracking step of each is timed on the same frames, by turns
// in one benchmark (bench_pair.h).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_nn_common_utils.h"
#include "bench/bench_pair.h"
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

// One tracking step of each tracker from the first frame with a face to the next, by turns: ours on
// the NV12 frame, KCF on the BGR one. Not the same algorithm, so the check is the job: each side's
// box on the next frame overlaps the detector's by an IoU of at least 0.6.
tarvik_test::Pair MakeTrackVideoPair() {
    struct State {
        std::shared_ptr<ovra::TKFaceTracking> ours = ovra::CreateTKFaceTracking();
        cv::Ptr<cv::TrackerKCF> kcf = cv::TrackerKCF::create();
        size_t first = 1;
        ovra::AIImageInfo next;
        std::vector<ovra::TKFaceBBox> out;
        cv::Rect kcfBox;
    };
    auto st = std::make_shared<State>();
    while (st->first + 1 < g_frames.size() && !(g_frames[st->first].hasFace && g_frames[st->first + 1].hasFace)) {
        ++st->first;
    }
    tarvik_test::Pair pair;
    if (st->first + 1 >= g_frames.size()) {
        pair.check = [] { return std::string("no two frames in a row with a reference face"); };
        pair.ours = pair.peer = [](size_t) {};
        return pair;
    }
    Frame& f = g_frames[st->first];
    st->ours->Start();
    st->ours->Init(Nv12Image(f), {f.face}, {false});
    st->next = Nv12Image(g_frames[st->first + 1]);
    st->kcf->init(f.bgr, cv::Rect(cv::Point(int(f.face.left), int(f.face.top)),
                                  cv::Point(int(f.face.right), int(f.face.bottom))));
    st->kcf->update(f.bgr, st->kcfBox);  // KCF trains on its first update
    pair.ours = [st](size_t) {
        st->out.clear();
        st->ours->Update(st->next, st->out);
        benchmark::DoNotOptimize(st->out.data());
    };
    pair.peer = [st](size_t) {
        st->kcf->update(g_frames[st->first + 1].bgr, st->kcfBox);
        benchmark::DoNotOptimize(st->kcfBox);
    };
    pair.check = [st] {
        const ovra::TKFaceBBox& reference = g_frames[st->first + 1].face;
        const cv::Rect& r = st->kcfBox;
        const ovra::TKFaceBBox kcf{1.0f, float(r.x), float(r.y), float(r.x + r.width), float(r.y + r.height), 0};
        const float oursIou = st->out.empty() ? 0.0f : ovra::FaceNNCommonUtils::GetBboxIOU(st->out[0], reference);
        const float kcfIou = ovra::FaceNNCommonUtils::GetBboxIOU(kcf, reference);
        if (oursIou < 0.6f || kcfIou < 0.6f) {
            return "IoU with the detector's box: ours " + std::to_string(oursIou) + ", KCF " + std::to_string(kcfIou);
        }
        return std::string();
    };
    return pair;
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    if (!LoadVideoWithReference()) {
        return 1;
    }
    CompareOnVideo();
    tarvik_test::RegisterPair("track_video", MakeTrackVideoPair);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
