// tarvik: runs a video or image through the host loop of a camera service: face detection every Nth
// frame, correlation tracking in between, and the smoothing service's matching, identifiers and box
// smoothing on every frame. Writes an annotated video and one JSON line per frame.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/face_smooth_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/log/ai_log.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tools/host/host_frames.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvik_host::BgrToNv12;
using tarvik_host::WrapBuffer;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Args {
    std::string input = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
    std::string model = "models/blazeface_back.omc";
    std::string out = "out";
    int device = 1;
    int rotate = 0;
    int detectEvery = 5;
    int maxFrames = 0;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: tarvik [--input FILE] [--device 0|1] [--rotate 0|90|180|270] [--detect-every N]\n"
                 "              [--model CONTAINER.omc] [--out DIR] [--max-frames N]\n"
                 "  --device 1: BGR frames through the CPU pre-processing (default)\n"
                 "  --device 0: NV12 frames through the NPU dynamic pre-processing block\n"
                 "  --model: the CPU container; with --device 0 its \"_aipp\" twin is used\n");
}

bool ParseInt(const char* text, int& value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < -1000000 || v > 1000000) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

bool ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const bool hasValue = i + 1 < argc;
        if (k == "--help" || k == "-h") {
            return false;
        } else if (k == "--input" && hasValue) {
            a.input = argv[++i];
        } else if (k == "--model" && hasValue) {
            a.model = argv[++i];
        } else if (k == "--out" && hasValue) {
            a.out = argv[++i];
        } else if (k == "--device" && hasValue) {
            if (!ParseInt(argv[++i], a.device) || (a.device != 0 && a.device != 1)) return false;
        } else if (k == "--rotate" && hasValue) {
            if (!ParseInt(argv[++i], a.rotate) || (a.rotate % 90 != 0) || a.rotate < 0 || a.rotate > 270) return false;
        } else if (k == "--detect-every" && hasValue) {
            if (!ParseInt(argv[++i], a.detectEvery) || a.detectEvery < 1) return false;
        } else if (k == "--max-frames" && hasValue) {
            if (!ParseInt(argv[++i], a.maxFrames) || a.maxFrames < 0) return false;
        } else {
            std::fprintf(stderr, "tarvik: unknown or incomplete option %s\n", k.c_str());
            return false;
        }
    }
    return true;
}

// The detector the demo drives, with its pre-processing and decoding timed.
class TimedDetector : public ovra::TKFaceDetection640 {
public:
    double preMs = 0, postMs = 0;
    int32_t PreProcess(const ovra::AIImageInfo& image, std::vector<ovra::EngineAippParam>& params,
                       std::vector<std::shared_ptr<ovra::IAITensor>>& inputs) override {
        const auto t0 = Clock::now();
        const int32_t r = TKFaceDetection640::PreProcess(image, params, inputs);
        preMs += Ms(Clock::now() - t0);
        return r;
    }
    int32_t PostProcess(const ovra::AIImageInfo& image, const std::vector<ovra::EngineAippParam>& params,
                        std::vector<float*> outputs, ovra::DetectionResults& results,
                        ovra::DetectionConfig config) override {
        const auto t0 = Clock::now();
        const int32_t r = TKFaceDetection640::PostProcess(image, params, outputs, results, config);
        postMs += Ms(Clock::now() - t0);
        return r;
    }
};

std::string BoxJson(const ovra::TKFaceBBox& b) {
    char buf[200];
    std::snprintf(buf, sizeof(buf), "{\"id\":%d,\"conf\":%.4f,\"box\":[%.1f,%.1f,%.1f,%.1f]}", b.faceID, b.faceConf,
                  b.left, b.top, b.right, b.bottom);
    return buf;
}

std::string BoxesJson(const std::vector<ovra::TKFaceBBox>& boxes) {
    std::string s = "[";
    for (size_t i = 0; i < boxes.size(); ++i) {
        s += (i ? "," : "") + BoxJson(boxes[i]);
    }
    return s + "]";
}

cv::Scalar IdColour(int id) {
    static const cv::Scalar colours[] = {{60, 220, 60},  {60, 160, 255}, {255, 120, 60},
                                         {220, 60, 220}, {60, 220, 220}, {255, 220, 60}};
    return id < 0 ? cv::Scalar(0, 0, 255) : colours[id % 6];
}

void ProgressBar(int done, int total, bool terminal) {
    if (!terminal) {
        return;
    }
    const int width = 40;
    const int filled = total > 0 ? done * width / total : 0;
    std::fprintf(stderr, "\r[%s%s] %d/%d", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(width - filled), '.').c_str(), done, total);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        Usage();
        return 2;
    }
    ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
    ovra::RegisterOnnxBackend();

    cv::VideoCapture capture;
    cv::Mat still = cv::imread(args.input, cv::IMREAD_COLOR);
    if (still.empty() && !capture.open(args.input)) {
        std::fprintf(stderr, "tarvik: cannot read \"%s\" as an image or a video\n", args.input.c_str());
        return 1;
    }
    const double fps = still.empty() ? std::max(1.0, capture.get(cv::CAP_PROP_FPS)) : 1.0;
    const int total = still.empty() ? static_cast<int>(capture.get(cv::CAP_PROP_FRAME_COUNT)) : 1;

    std::string model = args.model;
    if (args.device == 0) {
        const size_t dot = model.rfind(".omc");
        model = (dot == std::string::npos ? model : model.substr(0, dot)) + "_aipp.omc";
    }
    if (access(model.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "tarvik: model container \"%s\" not found (make demo fetches it)\n", model.c_str());
        return 1;
    }
    // The host registers the network it brings: one 256x256 input, a 20-record detection table.
    const std::string modelName = "TK_FACE_DETECTION_BLAZEFACE";
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("HostFaceDetection", nullptr, {modelName, "blazeface.omc"},
                                                           {{{1, 3, 256, 256}}}, {{{1, 1, 20, 7}}});
    ovra::Options options;
    options.device = static_cast<uint32_t>(args.device);
    options.dimOrder = args.device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = args.device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    TimedDetector detector;
    if (detector.Init(model, modelName, options) != 0) {
        std::fprintf(stderr, "tarvik: the detector refused \"%s\" (see the log above)\n", model.c_str());
        return 1;
    }
    auto tracking = ovra::CreateTKFaceTracking();
    if (tracking == nullptr || tracking->Start() != 0) {
        std::fprintf(stderr, "tarvik: the tracking service did not start\n");
        return 1;
    }
    ovra::FaceSmoothService smoothing;
    if (smoothing.Init() != 0) {
        std::fprintf(stderr, "tarvik: the smoothing service did not start\n");
        return 1;
    }

    mkdir(args.out.c_str(), 0755);
    std::ofstream jsonl(args.out + "/demo.jsonl");
    cv::VideoWriter writer;
    const bool terminal = isatty(STDERR_FILENO) != 0;
    double detMs = 0, trackMs = 0, smoothMs = 0, totalMs = 0;
    int frames = 0, detectionFrames = 0, detectionFramesWithFace = 0;
    std::vector<uint8_t> nv12, rotated;
    cv::Mat frame;
    for (int index = 0;; ++index) {
        if (still.empty()) {
            if (!capture.read(frame)) break;
        } else {
            if (index > 0) break;
            frame = still;
        }
        if (args.maxFrames > 0 && index >= args.maxFrames) break;
        const auto t0 = Clock::now();
        // The NPU stage reads widths that are a multiple of 16: the frame is cut to one.
        cv::Mat bgr = frame(cv::Rect(0, 0, frame.cols & ~15, frame.rows & ~1)).clone();
        if (args.rotate != 0) {
            // The camera delivers the content turned; the degree field tells the engines.
            const int code = args.rotate == 90 ? cv::ROTATE_90_CLOCKWISE
                                               : (args.rotate == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
            cv::rotate(bgr, bgr, code);
            bgr = bgr(cv::Rect(0, 0, bgr.cols & ~15, bgr.rows & ~1)).clone();
        }
        BgrToNv12(bgr, nv12);
        ovra::AIImageInfo bgrImage;
        bgrImage.width = static_cast<float>(bgr.cols);
        bgrImage.height = static_cast<float>(bgr.rows);
        bgrImage.stride = bgrImage.width;
        bgrImage.degree = args.rotate;
        bgrImage.format = ovra::TK_IMAGE_BGR888;
        bgrImage.imageTensor = WrapBuffer(bgr.data, bgr.total() * 3);
        ovra::AIImageInfo yuvImage = bgrImage;
        yuvImage.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
        yuvImage.imageTensor = WrapBuffer(nv12.data(), nv12.size());

        const bool detect = index % args.detectEvery == 0;
        std::vector<ovra::TKFaceBBox> detected, tracked, faces;
        if (detect) {
            const auto d0 = Clock::now();
            ovra::DetectionResults results;
            ovra::DetectionConfig config;
            config.faceDetection = true;
            detector.Process(args.device == 1 ? bgrImage : yuvImage, results, config);
            detected = results.faceBboxes;
            detMs += Ms(Clock::now() - d0);
            faces = detected;
            ++detectionFrames;
            detectionFramesWithFace += detected.empty() ? 0 : 1;
        } else {
            const auto k0 = Clock::now();
            tracking->Update(yuvImage, tracked);
            trackMs += Ms(Clock::now() - k0);
            faces = tracked;
        }
        const auto s0 = Clock::now();
        smoothing.IsImageSizeChanged(bgrImage);
        std::vector<bool> highIou(faces.size(), false);
        smoothing.MatchHistoryInfos(faces, highIou, false);
        const std::vector<ovra::TKFaceBBox> matched = faces;
        smoothing.SmoothingFaceBbox(bgrImage, true, faces);
        smoothMs += Ms(Clock::now() - s0);
        if (detect) {
            const auto k0 = Clock::now();
            std::vector<bool> hold(faces.size(), false);
            tracking->Init(yuvImage, faces, hold);
            trackMs += Ms(Clock::now() - k0);
        }
        tracking->RefreshTrackingFlag(faces);
        smoothing.UpdateHistoryInfos();
        totalMs += Ms(Clock::now() - t0);

        // One line per frame: every stage's boxes and the smoother's verdict per face.
        std::ostringstream line;
        line << "{\"frame\":" << index << ",\"source\":\"" << (detect ? "detector" : "tracker") << "\""
             << ",\"detector\":" << BoxesJson(detected) << ",\"tracker\":" << BoxesJson(tracked) << ",\"faces\":[";
        for (size_t i = 0; i < faces.size(); ++i) {
            line << (i ? "," : "") << "{\"id\":" << matched[i].faceID << ",\"verdict\":\""
                 << (faces[i].faceID < 0 ? "rejected" : "kept") << "\",\"input\":" << BoxJson(matched[i])
                 << ",\"smoothed\":" << BoxJson(faces[i]) << "}";
        }
        line << "]}";
        jsonl << line.str() << "\n";

        cv::Mat canvas = bgr.clone();
        for (size_t i = 0; i < faces.size(); ++i) {
            const ovra::TKFaceBBox& b = faces[i];
            const int id = b.faceID;
            const cv::Rect r(cv::Point(static_cast<int>(b.left), static_cast<int>(b.top)),
                             cv::Point(static_cast<int>(b.right), static_cast<int>(b.bottom)));
            cv::rectangle(canvas, r, IdColour(id), 2);
            char label[64];
            std::snprintf(label, sizeof(label), "%s%d %.2f", id < 0 ? "x" : "#", id < 0 ? matched[i].faceID : id,
                          matched[i].faceConf);
            cv::putText(canvas, label, r.tl() + cv::Point(0, -4), cv::FONT_HERSHEY_SIMPLEX, 0.5, IdColour(id), 1);
        }
        cv::putText(canvas, detect ? "D" : "T", {8, 20}, cv::FONT_HERSHEY_SIMPLEX, 0.6,
                    detect ? cv::Scalar(0, 200, 255) : cv::Scalar(255, 200, 0), 2);
        if (!writer.isOpened()) {
            writer.open(args.out + "/demo.mp4", cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, canvas.size());
            if (!writer.isOpened()) {
                std::fprintf(stderr, "tarvik: cannot write %s/demo.mp4\n", args.out.c_str());
                return 1;
            }
        }
        writer.write(canvas);
        ++frames;
        ProgressBar(frames, total, terminal);
    }
    if (terminal) std::fprintf(stderr, "\n");
    if (frames == 0) {
        std::fprintf(stderr, "tarvik: no frame read from \"%s\"\n", args.input.c_str());
        return 1;
    }
    const double network = detMs - detector.preMs - detector.postMs;
    std::printf("\n%-22s %10s\n", "stage", "ms/frame");
    std::printf("%-22s %10.3f\n", "pre-processing", detector.preMs / frames);
    std::printf("%-22s %10.3f\n", args.device == 0 ? "network + NPU stage" : "network", network / frames);
    std::printf("%-22s %10.3f\n", "decoding", detector.postMs / frames);
    std::printf("%-22s %10.3f\n", "tracking", trackMs / frames);
    std::printf("%-22s %10.3f\n", "smoothing", smoothMs / frames);
    std::printf("%-22s %10.3f\n", "all", totalMs / frames);
    std::printf("%-22s %10.1f\n", "frames per second", frames * 1000.0 / std::max(totalMs, 1e-9));
    std::printf("detection frames with a face: %d of %d\n", detectionFramesWithFace, detectionFrames);
    std::printf("wrote %s/demo.mp4 and %s/demo.jsonl (%d frames)\n", args.out.c_str(), args.out.c_str(), frames);
    return 0;
}
