// tarvik: runs a video or an image through the host loop of a camera service: face detection every
// Nth frame on the frame turned upright, correlation tracking in between, the smoothing service's
// identifiers and box smoothing, and the per-face engines. Writes an annotated video (or PNG for an
// image) and one JSON line per frame, and prints the time of every stage.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/log/ai_log.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tools/host/host_frames.h"
#include "tools/host/host_loop.h"
#include "tools/host/quiet_stdout.h"
#include "tools/tarvik/tarvik_draw.h"
#include "tools/tarvik/tarvik_jsonl.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvik_host::BgrToNv12;
using tarvik_host::WrapBuffer;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Args {
    std::string input = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
    std::string detector = "letterbox";
    std::string model;  // empty: the detector's container in models/
    std::string out = "out";
    int device = 1;
    int rotate = 0;
    int detectEvery = 5;
    int maxFrames = 0;
    bool holdTracker = false;
    float redetectBelow = 0.7f;
};

void Usage(FILE* to) {
    const Args d;
    std::fprintf(to,
                 "usage: tarvik [options]\n"
                 "  --input FILE         video or image (default %s)\n"
                 "  --detector letterbox|stretch  letterbox: the frame resized with its aspect kept, boxes\n"
                 "                       keep the face's shape; stretch: the frame stretched to the\n"
                 "                       network's square, boxes take the frame's aspect (default %s)\n"
                 "  --model FILE         face detector container for --device 1; with --device 0 its\n"
                 "                       \"_aipp\" twin is used; the per-face models are read from its\n"
                 "                       folder (default models/blazeface_letterbox.omc, with --detector\n"
                 "                       stretch models/blazeface_back.omc)\n"
                 "  --out DIR            output folder, created if missing (default %s): demo.mp4 (H.264)\n"
                 "                       or demo.png for an image, and demo.jsonl, one line per frame\n"
                 "  --device 0|1         1: BGR frames, CPU pre-processing; 0: NV12 frames, NPU dynamic\n"
                 "                       pre-processing block (default %d)\n"
                 "  --rotate 0|90|180|270  turn the content clockwise before the loop, as a sensor mounted\n"
                 "                       that way delivers it (default %d)\n"
                 "  --detect-every N     detector on every Nth frame, tracker in between (default %d)\n"
                 "  --hold-tracker       trackers repeat the detected box instead of tracking\n"
                 "  --redetect-below P   run the detector early when a tracker peak falls below P, before\n"
                 "                       the box smoother rejects the face; 0 keeps the fixed cadence\n"
                 "                       (default %.2f)\n"
                 "  --max-frames N       stop after N frames, 0 for all (default %d)\n"
                 "  --help               this text\n",
                 d.input.c_str(), d.detector.c_str(), d.out.c_str(), d.device, d.rotate, d.detectEvery,
                 static_cast<double>(d.redetectBelow), d.maxFrames);
}

bool ParseInt(const char* text, int& value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < -1000000 || v > 1000000) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

// Sets field from v when v is a whole number that accepts takes; otherwise names the option, the
// value and what was expected.
bool SetInt(const std::string& option, const char* v, bool (*accepts)(int), const char* expected, int& field) {
    int n = 0;
    if (!ParseInt(v, n) || !accepts(n)) {
        std::fprintf(stderr, "tarvik: %s %s: expected %s\n", option.c_str(), v, expected);
        return false;
    }
    field = n;
    return true;
}

// 0 to run, 1 when --help was asked, 2 on a bad command line (already reported).
int ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--help" || k == "-h") {
            return 1;
        }
        if (k == "--hold-tracker") {
            a.holdTracker = true;
            continue;
        }
        const bool known = k == "--input" || k == "--detector" || k == "--model" || k == "--out" || k == "--device" ||
                           k == "--rotate" || k == "--detect-every" || k == "--max-frames" || k == "--redetect-below";
        if (!known) {
            std::fprintf(stderr, "tarvik: unknown option %s (see tarvik --help)\n", k.c_str());
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tarvik: %s needs a value (see tarvik --help)\n", k.c_str());
            return 2;
        }
        const char* v = argv[++i];
        if (k == "--input") {
            a.input = v;
        } else if (k == "--detector") {
            if (std::string(v) != "letterbox" && std::string(v) != "stretch") {
                std::fprintf(stderr, "tarvik: --detector %s: expected letterbox or stretch\n", v);
                return 2;
            }
            a.detector = v;
        } else if (k == "--model") {
            a.model = v;
        } else if (k == "--out") {
            a.out = v;
        } else if (k == "--device") {
            if (!SetInt(
                    k, v, [](int d) { return d == 0 || d == 1; }, "0 or 1", a.device))
                return 2;
        } else if (k == "--rotate") {
            const auto quarter = [](int d) { return d == 0 || d == 90 || d == 180 || d == 270; };
            if (!SetInt(k, v, quarter, "0, 90, 180 or 270", a.rotate)) return 2;
        } else if (k == "--detect-every") {
            if (!SetInt(
                    k, v, [](int d) { return d >= 1; }, "a whole number from 1", a.detectEvery))
                return 2;
        } else if (k == "--redetect-below") {
            char* end = nullptr;
            const float p = std::strtof(v, &end);
            if (end == v || *end != '\0' || !(p >= 0.0f && p <= 2.0f)) {
                std::fprintf(stderr, "tarvik: --redetect-below %s: expected a score from 0 to 2\n", v);
                return 2;
            }
            a.redetectBelow = p;
        } else if (k == "--max-frames") {
            if (!SetInt(
                    k, v, [](int d) { return d >= 0; }, "a whole number from 0", a.maxFrames))
                return 2;
        }
    }
    return 0;
}

bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// mkdir -p; false with errno set when a part cannot be made.
bool MakeDirs(const std::string& path) {
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
        if (i < path.size()) {
            part += path[i];
        }
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The detector the tool drives, with its pre-processing and decoding timed so that the network's
// own time is what remains.
struct DetectorTimes {
    double preMs = 0, postMs = 0;
};

template <class Detector>
class Timed : public Detector {
public:
    explicit Timed(DetectorTimes& times) : times_(times) {}
    int32_t PreProcess(const ovra::AIImageInfo& image, std::vector<ovra::EngineAippParam>& params,
                       std::vector<std::shared_ptr<ovra::IAITensor>>& inputs) override {
        const auto t0 = Clock::now();
        const int32_t r = Detector::PreProcess(image, params, inputs);
        times_.preMs += Ms(Clock::now() - t0);
        return r;
    }
    int32_t PostProcess(const ovra::AIImageInfo& image, const std::vector<ovra::EngineAippParam>& params,
                        std::vector<float*> outputs, ovra::DetectionResults& results,
                        ovra::DetectionConfig config) override {
        const auto t0 = Clock::now();
        const int32_t r = Detector::PostProcess(image, params, outputs, results, config);
        times_.postMs += Ms(Clock::now() - t0);
        return r;
    }

private:
    DetectorTimes& times_;
};

// The face detector the host brings: MediaPipe BlazeFace in a container, registered under the
// host's own model name. "letterbox": the frame resized with its aspect kept and padded, score and
// distance tensors per stride (faces keep their shape); "stretch": the frame stretched to the square
// input, a 20-record detection table (boxes take the frame's aspect).
std::shared_ptr<ovra::DetectionBase> CreateDetector(const std::string& kind, const std::string& model, int device,
                                                    DetectorTimes& times) {
    ovra::Options options;
    options.device = static_cast<uint32_t>(device);
    options.dimOrder = device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    std::shared_ptr<ovra::DetectionBase> detector;
    std::string modelName;
    if (kind == "letterbox") {
        modelName = "TK_FACE_DETECTION_BLAZEFACE_LETTERBOX";
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "HostFaceDetectionLetterbox", nullptr, {modelName, "blazeface_letterbox.omc"}, {{{1, 3, 256, 256}}},
            {{{1, 2, 16, 16}, {1, 8, 16, 16}, {1, 2, 8, 8}, {1, 8, 8, 8}, {1, 2, 16, 8}, {1, 8, 16, 8}}});
        detector = std::make_shared<Timed<ovra::TKFaceSCRFDDetectionUNI>>(times);
    } else {
        modelName = "TK_FACE_DETECTION_BLAZEFACE";
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "HostFaceDetection", nullptr, {modelName, "blazeface.omc"}, {{{1, 3, 256, 256}}}, {{{1, 1, 20, 7}}});
        detector = std::make_shared<Timed<ovra::TKFaceDetection640>>(times);
    }
    if (detector->Init(model, modelName, options) != 0) {
        return nullptr;
    }
    return detector;
}

// The folder the factory resolves the per-face models in. Device 1 reads the CPU containers of the
// models folder directly; device 0 needs their "_aipp" twins under the registered file names, so a
// scratch folder (removed at exit) holds the folder's files with the twins under those names.
class ModelFolder {
public:
    ~ModelFolder() {
        for (const std::string& l : links_) {
            unlink(l.c_str());
        }
        if (!scratch_.empty()) {
            rmdir(scratch_.c_str());
        }
    }
    // The folder to hand the registry, or "" when the scratch folder cannot be made.
    std::string Prepare(const std::string& models, int device, const std::vector<std::string>& files) {
        if (device == 1) {
            return models;
        }
        char pattern[] = "/tmp/tarvik_models_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return "";
        }
        scratch_ = pattern;
        char absolute[4096];
        const std::string base = realpath(models.c_str(), absolute) != nullptr ? absolute : models;
        // Every file of the models folder (a container names its network files relative to
        // itself), then the registered names taken by the twins.
        if (DIR* dir = opendir(base.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                const bool taken = std::find(files.begin(), files.end(), name) != files.end();
                if (name[0] != '.' && !taken && IsFile(base + "/" + name)) {
                    Link(base + "/" + name, name);
                }
            }
            closedir(dir);
        }
        for (const std::string& f : files) {
            const std::string twin = base + "/" + f.substr(0, f.size() - 4) + "_aipp.omc";
            if (IsFile(twin)) {
                Link(twin, f);
            }
        }
        return scratch_;
    }

private:
    // A hard link where the file system allows it, else a copy: a container refuses network files
    // that lead outside its folder, as a symbolic link would.
    void Link(const std::string& target, const std::string& name) {
        const std::string copy = scratch_ + "/" + name;
        bool made = link(target.c_str(), copy.c_str()) == 0;
        if (!made && IsFile(target)) {
            std::ifstream in(target, std::ios::binary);
            std::ofstream out(copy, std::ios::binary);
            out << in.rdbuf();
            made = static_cast<bool>(out);
        }
        if (made || IsFile(copy)) {
            links_.push_back(copy);
        }
    }

    std::string scratch_;
    std::vector<std::string> links_;
};

// The per-face engines through the factory, by registered name. A stage whose model file is not in
// the folder is left out, and said so.
void CreateFaceEngines(const std::string& folder, int device, tarvik_host::HostEngines& engines) {
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(folder, folder);
    ovra::Options options;
    options.device = static_cast<uint32_t>(device);
    options.dimOrder = device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    // The pre-processing turns each crop of a turned sensor frame (the NPU stage on device 0, the CPU
    // service on device 1), so the per-face stages never wait for the whole frame to be turned.
    options.aippRotate = true;
    ovra::TarvikFactory factory;
    const auto missing = [&](const char* file, const char* stage) {
        if (IsFile(folder + "/" + file)) {
            return false;
        }
        std::fprintf(stderr, "tarvik: %s left out: no %s for device %d in the models folder\n", stage, file, device);
        return true;
    };
    const auto refused = [](bool empty, const char* stage) {
        if (empty) {
            std::fprintf(stderr, "tarvik: %s left out: the factory refused its engine (see the log above)\n", stage);
        }
    };
    if (!missing("face_landmark.omc", "landmarks")) {
        engines.landmark = factory.CreateFaceLandmark("TK_FACE_LANDMARK", options);
        refused(engines.landmark == nullptr, "landmarks");
    }
    engines.angle = factory.CreateFaceAngle();
    refused(engines.angle == nullptr, "face angle");
    engines.direction = factory.CreateFaceDirection("TK_FACE_DIRECTION", options);
    refused(engines.direction == nullptr, "face direction");
    if (!missing("face_attribute.omc", "attributes")) {
        engines.attribute = factory.CreateFaceAttribute("TK_FACE_ATTRIBUTE", options);
        refused(engines.attribute == nullptr, "attributes");
    }
    if (!missing("face_segmentation.omc", "segmentation")) {
        engines.segmentation = factory.CreateFaceSegmentation("TK_FACE_SEGMENTATION", options);
        refused(engines.segmentation == nullptr, "segmentation");
    }
}

void ProgressBar(int done, int total, bool terminal) {
    if (!terminal) {
        return;
    }
    const int width = 40;
    const int filled = total > 0 ? std::min(width, done * width / total) : 0;
    std::fprintf(stderr, "\r[%s%s] %d/%d", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(width - filled), '.').c_str(), done, total);
    std::fflush(stderr);
}

// Output files that are removed again unless the run succeeds.
class Outputs {
public:
    ~Outputs() {
        if (!keep_) {
            for (const std::string& f : files_) {
                std::remove(f.c_str());
            }
        }
    }
    void Add(const std::string& f) { files_.push_back(f); }
    void Keep() { keep_ = true; }

private:
    std::vector<std::string> files_;
    bool keep_ = false;
};

struct Totals {
    int frames = 0;
    int detectionFrames = 0;
    int detectionFramesWithFace = 0;
    int failedFrames = 0;
    double allMs = 0;
    std::array<double, tarvik_host::kStageCount> stageMs{};
    std::array<int, tarvik_host::kStageCount> stageCalls{};
    std::array<int, tarvik_host::kStageCount> stageFaces{};
};

// faces: the faces a per-face stage ran on, for its cost per face (the networks run only the batch
// places the faces fill, so this is what one more face costs); 0 leaves the two columns empty.
void PrintRow(const char* name, int calls, double ms, int frames, int faces = 0) {
    std::printf("%-26s %7d %12.3f %12.3f", name, calls, calls > 0 ? ms / calls : 0.0, ms / std::max(frames, 1));
    if (faces > 0) {
        std::printf(" %7d %12.3f", faces, ms / faces);
    }
    std::printf("\n");
}

void PrintTimes(const Totals& t, const DetectorTimes& detector, int device) {
    std::printf("\n%-26s %7s %12s %12s %7s %12s\n", "stage", "calls", "ms/call", "ms/frame", "faces", "ms/face");
    const int runs = t.stageCalls[tarvik_host::kStageDetect];
    for (int s = 0; s < tarvik_host::kStageCount; ++s) {
        const size_t i = static_cast<size_t>(s);
        PrintRow(tarvik_host::HostStageName(s), t.stageCalls[i], t.stageMs[i], t.frames, t.stageFaces[i]);
        if (s == tarvik_host::kStageDetect) {
            const double network = t.stageMs[i] - detector.preMs - detector.postMs;
            PrintRow("  pre-processing", runs, detector.preMs, t.frames);
            PrintRow(device == 0 ? "  network + NPU stage" : "  network", runs, network, t.frames);
            PrintRow("  decoding", runs, detector.postMs, t.frames);
        }
    }
    PrintRow("all (frame conversion too)", t.frames, t.allMs, t.frames);
    std::printf("%-26s %7s %12s %12.1f\n", "frames per second", "", "", t.frames * 1000.0 / std::max(t.allMs, 1e-9));
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    const int parsed = ParseArgs(argc, argv, args);
    if (parsed == 1) {
        Usage(stdout);
        return 0;
    }
    if (parsed != 0) {
        return 2;
    }
    if (!IsFile(args.input)) {
        std::fprintf(stderr, "tarvik: input \"%s\" does not exist or is not a file\n", args.input.c_str());
        return 1;
    }
    if (args.model.empty()) {
        args.model =
            std::string("models/") + (args.detector == "letterbox" ? "blazeface_letterbox.omc" : "blazeface_back.omc");
    }
    std::string model = args.model;
    if (args.device == 0) {
        const size_t dot = model.rfind(".omc");
        model = (dot == std::string::npos ? model : model.substr(0, dot)) + "_aipp.omc";
    }
    if (!IsFile(model)) {
        std::fprintf(stderr, "tarvik: model container \"%s\" does not exist (make models fetches it)\n", model.c_str());
        return 1;
    }
    ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
    ovra::RegisterOnnxBackend();

    const bool isImage = cv::haveImageReader(args.input);
    cv::VideoCapture capture;
    cv::Mat still;
    if (isImage) {
        still = cv::imread(args.input, cv::IMREAD_COLOR);
    } else {
        capture.open(args.input);
    }
    if (isImage ? still.empty() : !capture.isOpened()) {
        std::fprintf(stderr, "tarvik: cannot read \"%s\" as an image or a video\n", args.input.c_str());
        return 1;
    }
    const double fps = isImage ? 1.0 : std::max(1.0, capture.get(cv::CAP_PROP_FPS));
    const int total = isImage ? 1 : static_cast<int>(capture.get(cv::CAP_PROP_FRAME_COUNT));

    DetectorTimes detectorTimes;
    auto detector = CreateDetector(args.detector, model, args.device, detectorTimes);
    if (detector == nullptr) {
        std::fprintf(stderr, "tarvik: the detector refused \"%s\" (see the log above)\n", model.c_str());
        return 1;
    }
    ovra::TarvikFactory factory;
    tarvik_host::HostEngines engines;
    engines.detector = detector;
    engines.tracking = factory.CreateFaceTracking();
    // The per-face engines find their model files in the folder of the detector's container.
    ModelFolder folder;
    const std::string models = folder.Prepare(DirName(args.model), args.device,
                                              {"face_landmark.omc", "face_attribute.omc", "face_segmentation.omc"});
    if (models.empty()) {
        std::fprintf(stderr, "tarvik: cannot make a scratch folder for the device 0 models\n");
        return 1;
    }
    CreateFaceEngines(models, args.device, engines);
    tarvik_host::HostLoopSettings settings;
    settings.detectEvery = args.detectEvery;
    settings.holdTracker = args.holdTracker;
    settings.redetectBelowPeak = args.redetectBelow;
    settings.facesOnUprightFrame = false;  // the crops are turned (aippRotate 1)
    tarvik_host::HostLoop loop;
    if (engines.tracking == nullptr || loop.Init(engines, settings) != 0) {
        std::fprintf(stderr, "tarvik: the tracking or smoothing service did not start\n");
        return 1;
    }

    if (!MakeDirs(args.out)) {
        std::fprintf(stderr, "tarvik: cannot create the output folder \"%s\": %s\n", args.out.c_str(),
                     std::strerror(errno));
        return 1;
    }
    Outputs outputs;
    const std::string jsonlPath = args.out + "/demo.jsonl";
    const std::string picturePath = args.out + (isImage ? "/demo.png" : "/demo.mp4");
    std::ofstream jsonl;
    cv::VideoWriter writer;
    const bool terminal = isatty(STDERR_FILENO) != 0;
    Totals totals;
    tarvik_host::QuietStdout quiet;
    std::vector<uint8_t> nv12;
    cv::Mat frame;
    for (int index = 0;; ++index) {
        if (args.maxFrames > 0 && index >= args.maxFrames) break;
        if (isImage) {
            if (index > 0) break;
            frame = still;
        } else if (!capture.read(frame)) {
            break;
        }
        // The NPU stage reads widths that are a multiple of 16 and even heights, in the sensor frame
        // and in the upright frame the detector reads.
        const bool turned = args.rotate == 90 || args.rotate == 270;
        const int cutW = frame.cols & ~15, cutH = turned ? frame.rows & ~15 : frame.rows & ~1;
        if (cutW < 16 || cutH < (turned ? 16 : 2)) {
            std::fprintf(stderr,
                         "tarvik: frame %d is %d x %d pixels: the loop needs at least 16 x %d (a width that is a "
                         "multiple of 16%s)\n",
                         index, frame.cols, frame.rows, turned ? 16 : 2,
                         turned ? " and, turned, a height that is one too" : " and an even height");
            return 1;
        }
        const auto t0 = Clock::now();
        cv::Mat bgr = frame(cv::Rect(0, 0, cutW, cutH)).clone();
        if (args.rotate != 0) {
            // The camera delivers the content turned; the degree field tells the engines.
            const int code = args.rotate == 90 ? cv::ROTATE_90_CLOCKWISE
                                               : (args.rotate == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
            cv::rotate(bgr, bgr, code);
        }
        BgrToNv12(bgr, nv12);
        tarvik_host::HostFrame hostFrame;
        ovra::AIImageInfo& yuv = hostFrame.yuv;
        yuv.width = static_cast<float>(bgr.cols);
        yuv.height = static_cast<float>(bgr.rows);
        yuv.stride = yuv.width;
        yuv.degree = args.rotate;
        yuv.format = ovra::TK_IMAGE_YUV420SP_NATIVE;
        yuv.imageTensor = WrapBuffer(nv12.data(), nv12.size());
        hostFrame.image = yuv;
        if (args.device == 1) {
            hostFrame.image.format = ovra::TK_IMAGE_BGR888;
            hostFrame.image.imageTensor = WrapBuffer(bgr.data, bgr.total() * 3);
        }
        tarvik_host::HostFrameResult result;
        loop.Process(index, hostFrame, result);
        totals.allMs += Ms(Clock::now() - t0);
        for (size_t s = 0; s < result.stageMs.size(); ++s) {
            totals.stageMs[s] += result.stageMs[s];
            totals.stageCalls[s] += result.stageCalls[s];
            totals.stageFaces[s] += result.stageFaces[s];
        }
        totals.failedFrames += result.status != 0 ? 1 : 0;
        if (result.detection) {
            ++totals.detectionFrames;
            totals.detectionFramesWithFace += result.detected.empty() ? 0 : 1;
        }

        if (!jsonl.is_open()) {
            outputs.Add(jsonlPath);
            jsonl.open(jsonlPath);
            if (!jsonl) {
                std::fprintf(stderr, "tarvik: cannot write %s\n", jsonlPath.c_str());
                return 1;
            }
        }
        jsonl << tarvik_tool::FrameJson(result, args.rotate) << "\n";

        cv::Mat canvas = bgr.clone();
        tarvik_tool::DrawFrameResult(canvas, result);
        if (isImage) {
            outputs.Add(picturePath);
            if (!cv::imwrite(picturePath, canvas)) {
                std::fprintf(stderr, "tarvik: cannot write %s\n", picturePath.c_str());
                return 1;
            }
        } else {
            if (!writer.isOpened()) {
                outputs.Add(picturePath);
                // H.264 plays in browsers; MPEG-4 part 2 where this OpenCV cannot write it.
                writer.open(picturePath, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), fps, canvas.size());
                if (!writer.isOpened()) {
                    std::fprintf(stderr,
                                 "tarvik: this OpenCV cannot write H.264; %s is MPEG-4 part 2, which "
                                 "browsers do not play\n",
                                 picturePath.c_str());
                    writer.open(picturePath, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, canvas.size());
                }
                if (!writer.isOpened()) {
                    std::fprintf(stderr, "tarvik: cannot write %s\n", picturePath.c_str());
                    return 1;
                }
            }
            writer.write(canvas);
        }
        ++totals.frames;
        ProgressBar(totals.frames, total, terminal);
    }
    quiet.Restore();
    if (terminal) std::fprintf(stderr, "\n");
    if (totals.frames == 0) {
        std::fprintf(stderr, "tarvik: no frame read from \"%s\"\n", args.input.c_str());
        return 1;
    }
    writer.release();
    jsonl.close();
    outputs.Keep();
    PrintTimes(totals, detectorTimes, args.device);
    std::printf("detection frames with a face: %d of %d\n", totals.detectionFramesWithFace, totals.detectionFrames);
    if (totals.failedFrames > 0) {
        std::printf("frames with a failed stage: %d (see \"failed_stage\" in the JSON lines)\n", totals.failedFrames);
    }
    std::printf("wrote %s and %s (%d frames)\n", picturePath.c_str(), jsonlPath.c_str(), totals.frames);
    return 0;
}
