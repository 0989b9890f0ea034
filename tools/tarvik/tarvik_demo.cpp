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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/face_detection/face_detection_service.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/tarvik_factory.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/touch_detection/touch_detection.h"
#include "platform/log/ai_log.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tools/host/host_frames.h"
#include "tools/host/host_loop.h"
#include "tools/host/quiet_stderr.h"
#include "tools/tarvik/tarvik_draw.h"
#include "tools/tarvik/tarvik_jsonl.h"
#include "tools/tarvik/tarvik_objects.h"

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
    bool touch = false;  // --touch X,Y: the object under that point of the frame on detection frames
    int touchX = 0;
    int touchY = 0;
    int verifyFaces = 1;
    float verifyBelow = 0.02f;
};

void Usage(FILE* to) {
    const Args d;
    std::fprintf(to,
                 "usage: tarvik [options]\n"
                 "  --input FILE         video or image (default %s)\n"
                 "  --detector letterbox|stretch|multitask  letterbox: the frame resized with its aspect\n"
                 "                       kept, boxes keep the face's shape; stretch: the frame stretched\n"
                 "                       to the network's square, boxes take the frame's aspect;\n"
                 "                       multitask: faces and objects of seven categories from the\n"
                 "                       factory's \"Detection\" kind (multitask_tiny.omc)\n"
                 "                       (default %s)\n"
                 "  --touch X,Y          a touched point in frame pixels: on every detection frame the\n"
                 "                       object under it from \"TouchDetection\" (touchDetection.omc)\n"
                 "  --model FILE         face detector container for --device 1; with --device 0 its\n"
                 "                       \"_aipp\" twin is used; the per-face models are read from its\n"
                 "                       folder (default blazeface_letterbox.omc, with --detector stretch\n"
                 "                       blazeface_back.omc, in $TARVIK_MODELS_DIR, else in models/)\n"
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
                 "  --verify-faces 0|1   1: the face/non-face engine (face_classification.omc) judges each\n"
                 "                       detected box; a box it calls non-face goes neither to the trackers\n"
                 "                       nor to the smoother (default %d)\n"
                 "  --verify-below P     a box whose face confidence is below P is not a face (default %.2f)\n"
                 "  --help               this text\n",
                 d.input.c_str(), d.detector.c_str(), d.out.c_str(), d.device, d.rotate, d.detectEvery,
                 static_cast<double>(d.redetectBelow), d.maxFrames, d.verifyFaces, static_cast<double>(d.verifyBelow));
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

// As SetInt, for a number from low to high.
bool SetFloat(const std::string& option, const char* v, float low, float high, const char* expected, float& field) {
    char* end = nullptr;
    const float p = std::strtof(v, &end);
    if (end == v || *end != '\0' || !(p >= low && p <= high)) {
        std::fprintf(stderr, "tarvik: %s %s: expected %s\n", option.c_str(), v, expected);
        return false;
    }
    field = p;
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
                           k == "--rotate" || k == "--detect-every" || k == "--max-frames" || k == "--redetect-below" ||
                           k == "--touch" || k == "--verify-faces" || k == "--verify-below";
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
            if (std::string(v) != "letterbox" && std::string(v) != "stretch" && std::string(v) != "multitask") {
                std::fprintf(stderr, "tarvik: --detector %s: expected letterbox, stretch or multitask\n", v);
                return 2;
            }
            a.detector = v;
        } else if (k == "--model") {
            a.model = v;
        } else if (k == "--touch") {
            const std::string text = v;
            const size_t comma = text.find(',');
            if (comma == std::string::npos || !ParseInt(text.substr(0, comma).c_str(), a.touchX) ||
                !ParseInt(text.substr(comma + 1).c_str(), a.touchY) || a.touchX < 0 || a.touchY < 0) {
                std::fprintf(stderr, "tarvik: --touch %s: expected X,Y, two whole numbers from 0 (frame pixels)\n", v);
                return 2;
            }
            a.touch = true;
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
            if (!SetFloat(k, v, 0.0f, 2.0f, "a score from 0 to 2", a.redetectBelow)) return 2;
        } else if (k == "--verify-faces") {
            if (!SetInt(
                    k, v, [](int d) { return d == 0 || d == 1; }, "0 or 1", a.verifyFaces))
                return 2;
        } else if (k == "--verify-below") {
            if (!SetFloat(k, v, 0.0f, 1.0f, "a confidence from 0 to 1", a.verifyBelow)) return 2;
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

std::string DirName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The models folder: $TARVIK_MODELS_DIR (the folder make models fills), else models/.
std::string ModelsDir() {
    const char* dir = std::getenv("TARVIK_MODELS_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "models";
}

// SIGINT and SIGTERM end the run between two frames; the outputs are then not written.
volatile std::sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int signal) { g_stopSignal = signal; }

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // A second signal ends the program at once.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The detector the tool drives, with its pre-processing and decoding timed so that the network's
// own time is what remains.
struct DetectorTimes {
    double preMs = 0, postMs = 0;
    bool split = true;  // false for an engine the factory made (its steps are not timed apart)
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
    const ovra::Options options = tarvik_host::DeviceOptions(device);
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
    ovra::Options options = tarvik_host::DeviceOptions(device);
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

// The face/non-face engine that judges the detected boxes, when its model is in the folder.
void CreateVerifier(const std::string& folder, int device, tarvik_host::HostEngines& engines) {
    if (!IsFile(folder + "/face_classification.omc")) {
        std::fprintf(stderr,
                     "tarvik: face verdicts left out: no face_classification.omc for device %d in the models folder\n",
                     device);
        return;
    }
    const ovra::Options options = tarvik_host::DeviceOptions(device);
    engines.verifier = ovra::TarvikFactory().CreateFaceClassification("TK_FACE_CLASSIFICATION", options);
    if (engines.verifier == nullptr) {
        std::fprintf(stderr, "tarvik: face verdicts left out: the factory refused its engine (see the log above)\n");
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

// The output folder and files of a run. The files are written under temporary names in the output
// folder and take their names only when the run succeeds; otherwise the temporary files and the
// folders the run created are removed again. Nothing else is touched.
class OutputFiles {
public:
    ~OutputFiles() {
        if (committed_) {
            return;
        }
        if (jsonl_.is_open()) {
            jsonl_.close();
        }
        for (const File& f : files_) {
            if (f.made) {
                unlink(f.temporary.c_str());
            }
        }
        for (auto d = madeDirs_.rbegin(); d != madeDirs_.rend(); ++d) {
            rmdir(d->c_str());
        }
    }

    // Checks that the outputs can take their names, makes the folder and opens the JSON lines; false
    // with the message printed.
    bool Open(const std::string& dir, bool isImage) {
        const std::string names[] = {"demo.jsonl", isImage ? "demo.png" : "demo.mp4"};
        for (const std::string& name : names) {
            File f;
            f.final = dir + "/" + name;
            f.temporary = dir + "/.tarvik-" + std::to_string(getpid()) + "-" + name;
            struct stat st;
            if (lstat(f.final.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                std::fprintf(stderr, "tarvik: %s exists and is not a file: nothing written\n", f.final.c_str());
                return false;
            }
            if (lstat(f.temporary.c_str(), &st) == 0) {
                std::fprintf(stderr, "tarvik: %s is in the way: nothing written\n", f.temporary.c_str());
                return false;
            }
            files_.push_back(f);
        }
        if (!MakeDirs(dir)) {
            std::fprintf(stderr, "tarvik: cannot create the output folder \"%s\": %s\n", dir.c_str(),
                         std::strerror(errno));
            return false;
        }
        jsonl_.open(files_[0].temporary);
        files_[0].made = jsonl_.is_open();
        if (!jsonl_) {
            std::fprintf(stderr, "tarvik: cannot write in the output folder \"%s\": %s\n", dir.c_str(),
                         std::strerror(errno));
            return false;
        }
        return true;
    }

    const std::string& JsonlPath() const { return files_[0].final; }
    const std::string& PicturePath() const { return files_[1].final; }

    bool WriteLine(const std::string& line) {
        jsonl_ << line << "\n";
        if (!jsonl_) {
            std::fprintf(stderr, "tarvik: cannot write %s\n", JsonlPath().c_str());
            return false;
        }
        return true;
    }

    bool WriteImage(const cv::Mat& canvas) {
        bool written = false;
        {
            tarvik_host::QuietStderr quiet;
            written = cv::imwrite(files_[1].temporary, canvas);
        }
        files_[1].made = files_[1].made || IsFile(files_[1].temporary);
        if (!written) {
            std::fprintf(stderr, "tarvik: cannot write %s\n", PicturePath().c_str());
        }
        return written;
    }

    bool WriteVideoFrame(const cv::Mat& canvas, double fps) {
        if (!video_.isOpened()) {
            const std::string& path = files_[1].temporary;
            bool h264 = false, mpeg4 = false;
            {
                tarvik_host::QuietStderr quiet;
                // H.264 plays in browsers; MPEG-4 part 2 where this OpenCV cannot write it.
                h264 = video_.open(path, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), fps, canvas.size());
                if (!h264) {
                    mpeg4 = video_.open(path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, canvas.size());
                }
            }
            files_[1].made = IsFile(path);
            if (!h264 && !mpeg4) {
                std::fprintf(stderr, "tarvik: cannot write %s\n", PicturePath().c_str());
                return false;
            }
            if (!h264) {
                std::fprintf(stderr,
                             "tarvik: this OpenCV cannot write H.264; %s is MPEG-4 part 2, which browsers do "
                             "not play\n",
                             PicturePath().c_str());
            }
        }
        tarvik_host::QuietStderr quiet;
        video_.write(canvas);
        return true;
    }

    // Ends the files and gives them their names; false with the message printed.
    bool Commit() {
        {
            tarvik_host::QuietStderr quiet;
            video_.release();
        }
        jsonl_.close();
        if (jsonl_.fail()) {
            std::fprintf(stderr, "tarvik: cannot write %s\n", JsonlPath().c_str());
            return false;
        }
        // The picture first: a run that fails here leaves the earlier demo.jsonl as it was.
        for (size_t i = files_.size(); i-- > 0;) {
            if (rename(files_[i].temporary.c_str(), files_[i].final.c_str()) != 0) {
                std::fprintf(stderr, "tarvik: cannot write %s: %s\n", files_[i].final.c_str(), std::strerror(errno));
                return false;
            }
        }
        committed_ = true;
        return true;
    }

private:
    struct File {
        std::string final, temporary;
        bool made = false;  // the temporary file is this run's own
    };

    // mkdir -p, remembering the folders it made; false with errno set when a part cannot be made.
    bool MakeDirs(const std::string& path) {
        std::string part;
        for (size_t i = 0; i <= path.size(); ++i) {
            if ((i == path.size() || path[i] == '/') && !part.empty()) {
                if (mkdir(part.c_str(), 0755) == 0) {
                    madeDirs_.push_back(part);
                } else if (errno != EEXIST) {
                    return false;
                }
            }
            if (i < path.size()) {
                part += path[i];
            }
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        return true;
    }

    std::vector<File> files_;
    std::vector<std::string> madeDirs_;
    std::ofstream jsonl_;
    cv::VideoWriter video_;
    bool committed_ = false;
};

// The input: an image (one frame) or a video, read with OpenCV's back-ends kept quiet; their
// failures are reported here in one line.
class Input {
public:
    bool Open(const std::string& path) {
        path_ = path;
        tarvik_host::QuietStderr quiet;
        isImage_ = cv::haveImageReader(path);
        if (isImage_) {
            still_ = cv::imread(path, cv::IMREAD_COLOR);
        } else {
            // FFmpeg reads video files (and is what OpenCV would pick for them); the other back-ends
            // it would probe after a refusal only add their own noise and leaks.
            capture_.open(path, cv::CAP_FFMPEG);
        }
        const bool opened = isImage_ ? !still_.empty() : capture_.isOpened();
        quiet.Restore();
        if (!opened) {
            std::fprintf(stderr, "tarvik: cannot read \"%s\" as an image or a video\n", path.c_str());
            return false;
        }
        fps_ = isImage_ ? 1.0 : std::max(1.0, capture_.get(cv::CAP_PROP_FPS));
        total_ = isImage_ ? 1 : static_cast<int>(capture_.get(cv::CAP_PROP_FRAME_COUNT));
        return true;
    }

    // The next frame; false at the end.
    bool Read(int index, cv::Mat& frame) {
        if (isImage_) {
            frame = still_;
            return index == 0;
        }
        tarvik_host::QuietStderr quiet;
        return capture_.read(frame);
    }

    bool IsImage() const { return isImage_; }
    double Fps() const { return fps_; }
    int Total() const { return total_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    bool isImage_ = false;
    cv::VideoCapture capture_;
    cv::Mat still_;
    double fps_ = 1.0;
    int total_ = 0;
};

// The part of a frame the loop takes. The NPU stage reads widths that are a multiple of 16 and even
// heights, in the sensor frame and in the upright frame the detector reads; a frame turned by a
// quarter needs both sides a multiple of 16. Larger frames lose the columns and rows beyond (said
// once per frame size); smaller ones are refused.
class FrameCut {
public:
    explicit FrameCut(int rotate) : turned_(rotate == 90 || rotate == 270) {}

    // False, with the message printed, when the frame is too small.
    bool Take(int index, const cv::Mat& frame, cv::Rect& kept) {
        const int w = frame.cols & ~15, h = turned_ ? frame.rows & ~15 : frame.rows & ~1;
        if (w < 16 || h < (turned_ ? 16 : 2)) {
            std::fprintf(stderr, "tarvik: frame %d is %d x %d pixels: the loop needs at least 16 x %d pixels%s\n",
                         index, frame.cols, frame.rows, turned_ ? 16 : 2,
                         turned_ ? " when turned by 90 or 270 degrees" : "");
            return false;
        }
        kept = cv::Rect(0, 0, w, h);
        if ((w != frame.cols || h != frame.rows) && (frame.cols != saidW_ || frame.rows != saidH_)) {
            saidW_ = frame.cols;
            saidH_ = frame.rows;
            std::fprintf(stderr, "tarvik: frames of %d x %d pixels are cut to their top-left %d x %d: %s\n", frame.cols,
                         frame.rows, w, h,
                         turned_ ? "turned by 90 or 270 degrees, the NPU stage reads a width and a height that are "
                                   "multiples of 16"
                                 : "the NPU stage reads a width that is a multiple of 16 and an even height");
        }
        return true;
    }

private:
    bool turned_;
    int saidW_ = 0, saidH_ = 0;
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
        if (s == tarvik_host::kStageDetect && detector.split) {
            const double network = t.stageMs[i] - detector.preMs - detector.postMs;
            PrintRow("  pre-processing", runs, detector.preMs, t.frames);
            PrintRow(device == 0 ? "  network + NPU stage" : "  network", runs, network, t.frames);
            PrintRow("  decoding", runs, detector.postMs, t.frames);
        }
    }
    PrintRow("all (frame conversion too)", t.frames, t.allMs, t.frames);
    std::printf("%-26s %7s %12s %12.1f\n", "frames per second", "", "", t.frames * 1000.0 / std::max(t.allMs, 1e-9));
}

// The detector, the tracking and smoothing services and the per-face engines, in the host loop.
struct Pipeline {
    DetectorTimes detectorTimes;
    ModelFolder folder;
    tarvik_host::HostLoop loop;
    std::shared_ptr<ovra::TouchDetection> touch;  // with --touch

    // False with the message printed.
    bool Start(const Args& args, const std::string& model) {
        ovra::SetLogMinLevel(ovra::AI_LOG_ERROR);
        ovra::RegisterOnnxBackend();
        tarvik_host::HostEngines engines;
        const bool multitask = args.detector == "multitask";
        if (!multitask) {
            engines.detector = CreateDetector(args.detector, model, args.device, detectorTimes);
            if (engines.detector == nullptr) {
                std::fprintf(stderr, "tarvik: the detector refused \"%s\" (see the log above)\n", model.c_str());
                return false;
            }
        }
        engines.tracking = ovra::TarvikFactory().CreateFaceTracking();
        // The per-face engines find their model files in the folder of the detector's container.
        const std::string models =
            folder.Prepare(DirName(args.model), args.device,
                           {"face_landmark.omc", "face_attribute.omc", "face_segmentation.omc",
                            "face_classification.omc", "multitask_tiny.omc", "touchDetection.omc"});
        if (models.empty()) {
            std::fprintf(stderr, "tarvik: cannot make a scratch folder for the device 0 models\n");
            return false;
        }
        if (multitask) {
            detectorTimes.split = false;
            engines.detector = tarvik_tool::CreateMultitaskDetector(models, args.device);
            if (engines.detector == nullptr) {
                std::fprintf(stderr,
                             "tarvik: the factory gave no \"Detection\" engine for \"%s\" (see the log above)\n",
                             model.c_str());
                return false;
            }
        }
        if (args.touch) {
            touch = tarvik_tool::CreateTouchDetector(models, args.device);
            if (touch == nullptr) {
                std::fprintf(stderr,
                             "tarvik: the factory gave no \"TouchDetection\" engine (touchDetection.omc in %s)\n",
                             DirName(args.model).c_str());
                return false;
            }
        }
        CreateFaceEngines(models, args.device, engines);
        if (args.verifyFaces == 1) {
            CreateVerifier(models, args.device, engines);
        }
        tarvik_host::HostLoopSettings settings;
        settings.verifyThreshold = args.verifyBelow;
        settings.detectEvery = args.detectEvery;
        settings.holdTracker = args.holdTracker;
        settings.redetectBelowPeak = args.redetectBelow;
        settings.facesOnUprightFrame = false;  // the crops are turned (aippRotate 1)
        settings.detectObjects = multitask;
        if (engines.tracking == nullptr || loop.Init(engines, settings) != 0) {
            std::fprintf(stderr, "tarvik: the tracking or smoothing service did not start\n");
            return false;
        }
        return true;
    }
};

// The command line and the files it names: 0 to run, -1 after --help, else the exit status (a bad
// value or a missing file, already reported). Sets model to the container the detector loads.
int ReadCommandLine(int argc, char** argv, Args& args, std::string& model) {
    const int parsed = ParseArgs(argc, argv, args);
    if (parsed == 1) {
        Usage(stdout);
        return -1;
    }
    if (parsed != 0) {
        return 2;
    }
    if (!IsFile(args.input)) {
        std::fprintf(stderr, "tarvik: input \"%s\" does not exist or is not a file\n", args.input.c_str());
        return 1;
    }
    if (args.model.empty()) {
        args.model = ModelsDir() + "/" +
                     (args.detector == "letterbox"   ? "blazeface_letterbox.omc"
                      : args.detector == "multitask" ? "multitask_tiny.omc"
                                                     : "blazeface_back.omc");
    }
    model = args.model;
    if (args.device == 0) {
        const size_t dot = model.rfind(".omc");
        model = (dot == std::string::npos ? model : model.substr(0, dot)) + "_aipp.omc";
    }
    if (!IsFile(model)) {
        std::fprintf(stderr, "tarvik: model container \"%s\" does not exist (make models fetches it)\n", model.c_str());
        return 1;
    }
    return 0;
}

// One frame as the camera delivers it: the content turned by --rotate, in NV12 and, for device 1,
// in BGR.
struct CameraFrame {
    cv::Mat bgr;
    std::vector<uint8_t> nv12;
    tarvik_host::HostFrame host;

    void Make(const cv::Mat& upright, int rotate, int device) {
        bgr = upright.clone();
        if (rotate != 0) {
            // The camera delivers the content turned; the degree field tells the engines.
            const int code = rotate == 90 ? cv::ROTATE_90_CLOCKWISE
                                          : (rotate == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
            cv::rotate(bgr, bgr, code);
        }
        host = tarvik_host::MakeHostFrame(bgr, nv12, device, rotate);
    }
};

void Accumulate(const tarvik_host::HostFrameResult& result, double frameMs, Totals& totals) {
    totals.allMs += frameMs;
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
    ++totals.frames;
}

// The frames through the loop into the outputs: 0 when every frame was read, else the exit status
// (1 for a fault, already reported; 128 + the signal when a signal stopped the run).
int RunFrames(const Args& args, Input& input, Pipeline& pipeline, OutputFiles& outputs, Totals& totals) {
    const bool terminal = isatty(STDERR_FILENO) != 0;
    FrameCut cut(args.rotate);
    CameraFrame camera;
    cv::Mat frame;
    for (int index = 0; args.maxFrames == 0 || index < args.maxFrames; ++index) {
        if (g_stopSignal != 0 || !input.Read(index, frame)) {
            break;
        }
        cv::Rect kept;
        if (!cut.Take(index, frame, kept)) {
            return 1;
        }
        const auto t0 = Clock::now();
        camera.Make(frame(kept), args.rotate, args.device);
        tarvik_host::HostFrameResult result;
        pipeline.loop.Process(index, camera.host, result);
        const ovra::AIImageInfo& image = camera.host.image;
        if (pipeline.touch != nullptr && result.detection &&
            tarvik_tool::RunTouch(*pipeline.touch, image, args.touchX, args.touchY, result.touch) == 0) {
            for (ovra::DetectionBox& b : result.touch) {  // fractions of the frame -> pixels
                b.x1 *= image.width;
                b.x2 *= image.width;
                b.y1 *= image.height;
                b.y2 *= image.height;
            }
        }
        Accumulate(result, Ms(Clock::now() - t0), totals);
        if (!outputs.WriteLine(tarvik_tool::FrameJson(result, args.rotate))) {
            return 1;
        }
        cv::Mat canvas = camera.bgr.clone();
        tarvik_tool::DrawFrameResult(canvas, result);
        if (!(input.IsImage() ? outputs.WriteImage(canvas) : outputs.WriteVideoFrame(canvas, input.Fps()))) {
            return 1;
        }
        ProgressBar(totals.frames, input.Total(), terminal);
    }
    if (terminal && totals.frames > 0) std::fprintf(stderr, "\n");
    if (g_stopSignal != 0) {
        std::fprintf(stderr, "tarvik: stopped by %s after %d frames: nothing written\n",
                     g_stopSignal == SIGINT ? "SIGINT" : "SIGTERM", totals.frames);
        return 128 + g_stopSignal;
    }
    if (totals.frames == 0) {
        std::fprintf(stderr, "tarvik: no frame read from \"%s\"\n", input.Path().c_str());
        return 1;
    }
    return 0;
}

void Report(const Totals& totals, const DetectorTimes& detectorTimes, int device, const OutputFiles& outputs) {
    PrintTimes(totals, detectorTimes, device);
    std::printf("detection frames with a face: %d of %d\n", totals.detectionFramesWithFace, totals.detectionFrames);
    if (totals.failedFrames > 0) {
        std::printf("frames with a failed stage: %d (see \"failed_stage\" in the JSON lines)\n", totals.failedFrames);
    }
    std::printf("wrote %s and %s (%d frames)\n", outputs.PicturePath().c_str(), outputs.JsonlPath().c_str(),
                totals.frames);
}

}  // namespace

// Phases: the command line, the input, the engines, the outputs, the frames, the report. A run that
// does not reach the end leaves no output behind.
int main(int argc, char** argv) {
    InstallStopHandlers();
    Args args;
    std::string model;
    const int checked = ReadCommandLine(argc, argv, args, model);
    if (checked != 0) {
        return checked < 0 ? 0 : checked;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    Input input;
    if (!input.Open(args.input)) {
        return 1;
    }
    Pipeline pipeline;
    if (!pipeline.Start(args, model)) {
        return 1;
    }
    OutputFiles outputs;
    if (g_stopSignal == 0 && !outputs.Open(args.out, input.IsImage())) {
        return 1;
    }
    Totals totals;
    const int ran = RunFrames(args, input, pipeline, outputs, totals);
    if (ran != 0) {
        return ran;
    }
    if (!outputs.Commit()) {
        return 1;
    }
    Report(totals, pipeline.detectorTimes, args.device, outputs);
    return 0;
}
