// The landmark geometry end to end through the real runtime. Probe networks with the models' exact
// output shapes return, for every point, the centre of the bright dot in one quadrant of the crop
// (tools/containers/probes_landmark.py). A synthetic upright scene holds faces whose eye and mouth
// corners are bright dots at known positions; the frame is really turned by each degree and the
// dots turn with it; every returned point must lie within 1.5 pixels, scaled by the crop's resize
// factor, of the dot it stands for, on the CPU path (device 1) and through the emulated NPU stage
// (device 0), with the crop turned by the pre-processing and with the host turning the frame and
// the rotation decorator turning the points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_cv_common_utils.h"
#include "engine/tarvik/face_direction/face_direction.h"
#include "engine/tarvik/face_landmark/face_landmark_decorator_cpu_rotate.h"
#include "engine/tarvik/face_landmark/face_landmark_variants.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/model_container/sha256_internal.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::AIImageInfo;
using ovra::Dims;
using ovra::FaceDetailResults;
using ovra::TKFaceBBox;

ovra::TarvikRegister gProbeModels("ProbeLandmarkModels", nullptr,
                                  {"PROBE_LANDMARK19", "p19.omc", "PROBE_LANDMARK145", "p145.omc", "PROBE_DIRECTION",
                                   "pdir.omc"},
                                  {{Dims(1, 3, 128, 128)}, {Dims(1, 3, 128, 128)}, {Dims(1, 3, 112, 112)}},
                                  {{Dims(1, 38, 1, 1)}, {Dims(1, 290, 1, 1), Dims(1, 145, 1, 1)}, {Dims(1, 4, 1, 1)}});

constexpr uint8_t kBackground = 40;
constexpr uint8_t kBright = 250;
constexpr uint32_t kSceneW = 640;
constexpr uint32_t kSceneH = 480;

std::string ProbeDir() {
    const char* dir = std::getenv("TARVIK_LANDMARK_PROBE_DIR");
    return dir != nullptr ? std::string(dir) + "/" : std::string("./");
}

// A container for probe `name`; NPU containers take (image, block) pairs of c channels.
std::string WriteContainer(const std::string& name, int device, uint32_t n, uint32_t c, uint32_t side, int outputs) {
    const std::string sha = ovra::Sha256HexOfFile(ProbeDir() + name + ".onnx");
    const std::string path = ProbeDir() + name + (device == 1 ? "_cpu.omc" : "_npu.omc");
    std::ofstream out(path);
    out << "tarvik-omc 1\nbackend onnx\nnetwork " << name << ".onnx\nsha256 " << sha << "\n";
    if (device == 1) {
        out << "input tensor nhwc " << n << " 3 " << side << " " << side << "\n";
    } else {
        out << "input aipp nchw " << n << " " << c << " " << side << " " << side << "\n";
    }
    out << "network_layout nchw\n";
    for (int k = 0; k < outputs; ++k) {
        out << "output out" << k << "\n";
    }
    out << "reference_input " << name << ".ref_in.bin\nreference_output " << name << ".ref_out.bin\n"
        << "reference_tolerance 0.001\n";
    return path;
}

struct Point {
    float x, y;
};

// One synthetic face of the upright scene: the box and its four dots (eye corners, mouth corners,
// in the order of the probe's quadrants: top-left, top-right, bottom-left, bottom-right).
struct Face {
    TKFaceBBox box;
    Point dots[4];
    float radius;
};

Face MakeFace(float l, float t, float w, float h) {
    Face f;
    f.box.left = l;
    f.box.top = t;
    f.box.right = l + w;
    f.box.bottom = t + h;
    const float fx[4] = {0.25f, 0.75f, 0.3f, 0.7f};
    const float fy[4] = {0.25f, 0.25f, 0.8f, 0.8f};
    for (int k = 0; k < 4; ++k) {
        f.dots[k] = {l + fx[k] * w, t + fy[k] * h};
    }
    f.radius = std::max(2.5f, 0.04f * std::max(w, h));
    return f;
}

bool Inside(const Face& f, int k) {
    const Point& p = f.dots[k];
    return p.x - f.radius >= 0 && p.y - f.radius >= 0 && p.x + f.radius <= kSceneW && p.y + f.radius <= kSceneH;
}

// Ten faces: cut by each border and two corners, and inside.
std::vector<Face> TenFaces() {
    return {MakeFace(-12, 40, 64, 72),  MakeFace(150, -10, 64, 72), MakeFace(600, 150, 64, 72),
            MakeFace(300, 420, 64, 72), MakeFace(-10, 420, 64, 72), MakeFace(150, 200, 64, 72),
            MakeFace(300, 120, 64, 72), MakeFace(450, 300, 64, 72), MakeFace(590, 10, 64, 72),
            MakeFace(440, 40, 60, 70)};
}

// A face larger than the frame whose four dots are inside it.
std::vector<Face> HugeFace() { return {MakeFace(-100, -100, 860, 700)}; }

// A face more than half outside the left border: its crop needs more padding than the NPU stage
// takes (63 model pixels), so the crop is squeezed; its right eye and mouth corner are inside.
std::vector<Face> CutFace() { return {MakeFace(-110, 150, 200, 200)}; }

enum class Scene { kTen, kHuge, kCut };

// The point in the frame turned clockwise by degree (continuous coordinates).
Point Turn(Point p, int degree) {
    switch (degree) {
        case 90:
            return {kSceneH - p.y, p.x};
        case 180:
            return {kSceneW - p.x, kSceneH - p.y};
        case 270:
            return {p.y, kSceneW - p.x};
        default:
            return p;
    }
}

TKFaceBBox TurnBox(const TKFaceBBox& b, int degree) {
    const Point a = Turn({b.left, b.top}, degree);
    const Point c = Turn({b.right, b.bottom}, degree);
    TKFaceBBox out = b;
    out.left = std::min(a.x, c.x);
    out.right = std::max(a.x, c.x);
    out.top = std::min(a.y, c.y);
    out.bottom = std::max(a.y, c.y);
    return out;
}

// The upright scene as luminance: dots are discs of bright pixels (pixel centres within the radius).
std::vector<uint8_t> PaintLuma(const std::vector<Face>& faces, const std::vector<TKFaceBBox>& bars = {}) {
    std::vector<uint8_t> y(static_cast<size_t>(kSceneW) * kSceneH, kBackground);
    for (const Face& f : faces) {
        for (const Point& p : f.dots) {
            for (int r = std::max(0, static_cast<int>(p.y - f.radius) - 1);
                 r <= std::min<int>(kSceneH - 1, static_cast<int>(p.y + f.radius) + 1); ++r) {
                for (int c = std::max(0, static_cast<int>(p.x - f.radius) - 1);
                     c <= std::min<int>(kSceneW - 1, static_cast<int>(p.x + f.radius) + 1); ++c) {
                    const float dx = c + 0.5f - p.x;
                    const float dy = r + 0.5f - p.y;
                    if (dx * dx + dy * dy <= f.radius * f.radius) {
                        y[static_cast<size_t>(r) * kSceneW + c] = kBright;
                    }
                }
            }
        }
    }
    for (const TKFaceBBox& b : bars) {
        for (int r = std::max(0, static_cast<int>(b.top)); r < std::min<int>(kSceneH, static_cast<int>(b.bottom));
             ++r) {
            for (int c = std::max(0, static_cast<int>(b.left)); c < std::min<int>(kSceneW, static_cast<int>(b.right));
                 ++c) {
                y[static_cast<size_t>(r) * kSceneW + c] = kBright;
            }
        }
    }
    return y;
}

// A frame of the library: packed BGR (grey) for device 1, NV12 for device 0, owning its pixels.
struct Frame {
    std::vector<uint8_t> pixels;
    AIImageInfo image;
};

std::shared_ptr<ovra::IAITensor> Wrap(std::vector<uint8_t>& pixels) {
    auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    tensor->SetBuffer(pixels.data(), static_cast<int32_t>(pixels.size()), false);
    return tensor;
}

// The upright luminance as a frame of the device's format, turned clockwise by degree with the
// library's frame rotation.
Frame MakeFrame(const std::vector<uint8_t>& luma, int device, int degree) {
    AIImageInfo upright;
    upright.width = kSceneW;
    upright.height = kSceneH;
    upright.stride = kSceneW;
    std::vector<uint8_t> src;
    if (device == 1) {
        upright.format = ovra::TK_IMAGE_BGR888;
        src.resize(luma.size() * 3);
        for (size_t i = 0; i < luma.size(); ++i) {
            src[3 * i] = src[3 * i + 1] = src[3 * i + 2] = luma[i];
        }
    } else {
        upright.format = 0;  // YUV 4:2:0 semi-planar for the rotation
        src = luma;
        src.resize(luma.size() * 3 / 2, 128);
    }
    Frame f;
    f.pixels.resize(src.size());
    EXPECT_EQ(ovra::FaceCVCommonUtils::RotateImageClockwise(upright, f.image, src.data(), f.pixels.data(),
                                                            static_cast<ovra::TKDegree>(degree)),
              0);
    f.image.format = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    f.image.degree = degree;
    f.image.imageTensor = Wrap(f.pixels);
    return f;
}

ovra::Options DeviceOptions(int device) {
    ovra::Options options;
    options.device = static_cast<uint32_t>(device);
    options.dimOrder = device == 1 ? 0 : 1;
    options.modelType = 0;
    options.imgFormat = device == 1 ? ovra::TK_IMAGE_BGR888 : ovra::TK_IMAGE_YUV420SP_NATIVE;
    options.aippRotate = true;
    return options;
}

// Which dot point k of a model stands for (the probe's quadrant of the point).
int DotOf(uint32_t points, uint32_t k) {
    static const std::map<uint32_t, int> assign71 = {{24, 0}, {26, 0}, {25, 1}, {29, 1}, {35, 2},
                                                     {45, 2}, {54, 2}, {68, 3}, {41, 3}};
    if (points == 71) {
        const auto it = assign71.find(k);
        if (it != assign71.end()) {
            return it->second;
        }
    }
    return static_cast<int>(k % 4);
}

struct ModelCase {
    const char* name;
    const char* model;  // registered model name
    const char* probe;  // probe file base name, with the channel count of the NPU input
    uint32_t batch;
    uint32_t npuChannels;
    uint32_t points;
    int outputs;
};

enum class Path { kAippTurn, kHostTurnAndDecorator };

struct ProbeCase {
    ModelCase model;
    int device;
    Path path;
    Scene scene;
    uint32_t modelType;  // element type of the outputs: 0 float32, 1 float16, 4 uint8
};

std::string CaseName(const ::testing::TestParamInfo<ProbeCase>& info) {
    const ProbeCase& c = info.param;
    const char* scenes[3] = {"_ten", "_huge", "_cut"};
    std::string name = std::string(c.model.name) + "_dev" + std::to_string(c.device) +
                       (c.path == Path::kAippTurn ? "_aipp" : "_decorator") + scenes[static_cast<int>(c.scene)];
    if (c.modelType != 0) {
        name += "_type" + std::to_string(c.modelType);
    }
    return name;
}

std::shared_ptr<ovra::TKFaceLandmark> CreateEngine(const ModelCase& m) {
    if (m.points == 19) {
        return std::make_shared<ovra::TKFaceLandmark19>();
    }
    if (m.points == 145) {
        return std::make_shared<ovra::TKFaceLandmark145>();
    }
    return ovra::CreateTKFaceLandmark71Pose();
}

class LandmarkProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(LandmarkProbe, PointsLandOnThePaintedDots) {
    ovra::RegisterOnnxBackend();
    const ProbeCase& c = GetParam();
    const ModelCase& m = c.model;
    const std::string probe = std::string(m.probe) + "_b" + std::to_string(m.batch) + "_c";
    const std::string name =
        m.points == 71 ? probe + (c.device == 1 ? "3" : std::to_string(m.npuChannels)) : std::string(m.probe) + "_c3";
    const std::string path = WriteContainer(name, c.device, m.batch, c.device == 1 ? 3 : m.npuChannels, 128, m.outputs);
    std::shared_ptr<ovra::TKFaceLandmark> engine = CreateEngine(m);
    ovra::Options options = DeviceOptions(c.device);
    options.modelType = c.modelType;
    ASSERT_EQ(engine->Init(path, m.model, options), 0);
    ovra::TKFaceLandmarkDecoratorCPURotate decorator(engine);
    // An output value on [0, 1] comes back within half a float16 step or half a quantisation step.
    const float valueTolerance = c.modelType == 0 ? 1e-6f : c.modelType == 1 ? 1.0f / 4096.0f : 0.5f / 255.0f;

    const std::vector<Face> faces = c.scene == Scene::kTen    ? TenFaces()
                                    : c.scene == Scene::kHuge ? HugeFace()
                                                              : CutFace();
    const std::vector<uint8_t> luma = PaintLuma(faces);
    const Frame upright = MakeFrame(luma, c.device, 0);
    ovra::TKFaceDirectionFromLandmark71 direction;
    for (const int degree : {0, 90, 180, 270}) {
        SCOPED_TRACE("degree " + std::to_string(degree));
        const Frame turned = MakeFrame(luma, c.device, degree);
        std::vector<TKFaceBBox> turnedBoxes;
        std::vector<TKFaceBBox> uprightBoxes;
        for (const Face& f : faces) {
            turnedBoxes.push_back(TurnBox(f.box, degree));
            uprightBoxes.push_back(f.box);
        }
        // The engine sees either the turned frame with its degree, or the frame the host turned
        // upright with the degree its points are to be turned to.
        AIImageInfo seen = turned.image;
        std::vector<TKFaceBBox> seenBoxes = turnedBoxes;
        if (c.path == Path::kHostTurnAndDecorator) {
            seen = upright.image;
            seen.degree = degree;
            seenBoxes = uprightBoxes;
        }
        FaceDetailResults results;
        if (c.path == Path::kAippTurn) {
            ASSERT_EQ(engine->Process(seen, seenBoxes, results), 0);
        } else {
            ASSERT_EQ(decorator.Process(seen, seenBoxes, results), 0);
        }
        ASSERT_EQ(results.facePoints.size(), faces.size());
        // The resize factor of each face's crop, from the records the engine builds for it.
        AIImageInfo prepared = seen;
        if (c.path == Path::kHostTurnAndDecorator) {
            prepared.degree = 0;
        }
        std::vector<ovra::EngineAippParam> params;
        ASSERT_EQ(engine->PreProcess(prepared, seenBoxes, params), 0);
        if (c.scene == Scene::kCut) {
            const ovra::EnginePaddingParam& pad = params[0].padding;
            EXPECT_EQ(std::max({pad.paddingLeft, pad.paddingTop, pad.paddingRight, pad.paddingBottom}), 63u);
        }
        for (size_t i = 0; i < faces.size(); ++i) {
            const ovra::TKFacePoints& p = results.facePoints[i];
            ASSERT_EQ(p.pointNum, m.points) << "face " << i;
            const float factor = std::max({1.0f, static_cast<float>(params[i].resize.inputW) / params[i].resize.outputW,
                                           static_cast<float>(params[i].resize.inputH) / params[i].resize.outputH});
            const float tolerance = 1.5f * factor;
            for (uint32_t k = 0; k < m.points; ++k) {
                const int dot = DotOf(m.points, k);
                if (!Inside(faces[i], dot)) {
                    continue;
                }
                const Point expected = Turn(faces[i].dots[dot], degree);
                EXPECT_NEAR(p.x[k], expected.x, tolerance) << "face " << i << " point " << k;
                EXPECT_NEAR(p.y[k], expected.y, tolerance) << "face " << i << " point " << k;
            }
        }
        if (m.points == 71) {
            ASSERT_EQ(results.faceAngles.size(), faces.size());
            ASSERT_EQ(results.faceOcclusions.size(), faces.size());
            // The probe's pose (0.25, 0.5, 1.0) radians as pitch, yaw and roll in degrees.
            const float toDegrees = 180.0f / 3.1415927f;
            const float angleTolerance = valueTolerance * toDegrees + 1e-3f;
            EXPECT_NEAR(results.faceAngles[0].pitch, -0.25f * toDegrees, angleTolerance);
            EXPECT_NEAR(results.faceAngles[0].yaw, -0.5f * toDegrees, angleTolerance);
            EXPECT_NEAR(results.faceAngles[0].roll, -toDegrees, angleTolerance);
            EXPECT_NEAR(results.faceOcclusions[faces.size() - 1].occlusion[3], 0.75f, valueTolerance + 1e-6f);
            // The direction of each face whose four dots are in the frame is the frame's degree.
            std::vector<ovra::TKDegree> degrees;
            ASSERT_EQ(direction.Process(results.facePoints, degrees), 0);
            ASSERT_EQ(degrees.size(), faces.size());
            for (size_t i = 0; i < faces.size(); ++i) {
                if (Inside(faces[i], 0) && Inside(faces[i], 1) && Inside(faces[i], 2) && Inside(faces[i], 3)) {
                    EXPECT_EQ(degrees[i], degree) << "face " << i;
                }
            }
        }
    }
}

const ModelCase kPose5{"pose71_batch5", "TK_FACE_LANDMARK", "lm71", 5, 1, 71, 3};
const ModelCase kPose1{"pose71_batch1", "TK_FACE_LANDMARK_BASE", "lm71", 1, 1, 71, 3};
const ModelCase kLandmark145{"landmark145", "PROBE_LANDMARK145", "lm145", 1, 3, 145, 2};
const ModelCase kLandmark19{"landmark19", "PROBE_LANDMARK19", "lm19", 1, 3, 19, 1};

std::vector<ProbeCase> AllCases() {
    std::vector<ProbeCase> cases;
    for (const ModelCase& m : {kPose5, kPose1, kLandmark145, kLandmark19}) {
        for (const int device : {1, 0}) {
            for (const Path path : {Path::kAippTurn, Path::kHostTurnAndDecorator}) {
                for (const Scene scene : {Scene::kTen, Scene::kHuge, Scene::kCut}) {
                    cases.push_back({m, device, path, scene, 0});
                }
            }
        }
    }
    // The same geometry with float16 and 8-bit outputs.
    for (const uint32_t type : {1u, 4u}) {
        for (const int device : {1, 0}) {
            cases.push_back({kPose5, device, Path::kAippTurn, Scene::kTen, type});
            cases.push_back({kLandmark145, device, Path::kAippTurn, Scene::kTen, type});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Geometry, LandmarkProbe, ::testing::ValuesIn(AllCases()), CaseName);

// Faces whose crop the NPU stage would refuse beside good faces of the same batch: a crop under
// the stage's 16-pixel resize input, and a box so much larger than the frame that its crop is padded
// by about 62 model pixels on both sides of each axis (a resize output under 16). Each is refused alone, with an empty
// record at its place and a log line naming its box and the rule; the good faces keep their points.
struct RefusedFace {
    TKFaceBBox box;
    const char* rule;  // the start of the rule in the log line
};

class StageRefusalProbe : public ::testing::TestWithParam<ModelCase> {};

TEST_P(StageRefusalProbe, OnlyTheRefusedFaceLosesItsPoints) {
    ovra::RegisterOnnxBackend();
    const ModelCase& m = GetParam();
    const std::string probe = std::string(m.probe) + "_b" + std::to_string(m.batch) + "_c";
    const std::string name = m.points == 71 ? probe + std::to_string(m.npuChannels) : std::string(m.probe) + "_c3";
    const std::string path = WriteContainer(name, 0, m.batch, m.npuChannels, 128, m.outputs);
    std::shared_ptr<ovra::TKFaceLandmark> engine = CreateEngine(m);
    ASSERT_EQ(engine->Init(path, m.model, DeviceOptions(0)), 0);

    const std::vector<Face> good = {MakeFace(150, 200, 64, 72), MakeFace(300, 120, 64, 72), MakeFace(450, 300, 64, 72),
                                    MakeFace(440, 40, 60, 70)};
    const Frame frame = MakeFrame(PaintLuma(good), 0, 0);
    TKFaceBBox tiny;
    tiny.left = 300;
    tiny.top = 300;
    tiny.right = 308;
    tiny.bottom = 308;
    TKFaceBBox enormous;
    enormous.left = 300;
    enormous.top = -15000;
    enormous.right = 310;
    enormous.bottom = 15480;
    for (const RefusedFace& refused : {RefusedFace{tiny, "resize input "}, RefusedFace{enormous, "resize output "}}) {
        // The refused face between good ones of the same batch of five.
        std::vector<TKFaceBBox> boxes = {good[0].box, good[1].box, refused.box, good[2].box, good[3].box};
        const size_t at = 2;
        tarvik_test::LogCapture capture;
        FaceDetailResults results;
        ASSERT_EQ(engine->Process(frame.image, boxes, results), 0);
        ASSERT_EQ(results.facePoints.size(), boxes.size());
        std::vector<ovra::EngineAippParam> params;
        ASSERT_EQ(engine->PreProcess(frame.image, boxes, params), 0);
        for (size_t i = 0, g = 0; i < boxes.size(); ++i) {
            if (i == at) {
                EXPECT_EQ(results.facePoints[i].pointNum, 0u);
                continue;
            }
            const Face& f = good[g++];
            const ovra::TKFacePoints& p = results.facePoints[i];
            ASSERT_EQ(p.pointNum, m.points) << "face " << i;
            const float factor = std::max({1.0f, static_cast<float>(params[i].resize.inputW) / params[i].resize.outputW,
                                           static_cast<float>(params[i].resize.inputH) / params[i].resize.outputH});
            for (uint32_t k = 0; k < m.points; ++k) {
                const Point& expected = f.dots[DotOf(m.points, k)];
                EXPECT_NEAR(p.x[k], expected.x, 1.5f * factor) << "face " << i << " point " << k;
                EXPECT_NEAR(p.y[k], expected.y, 1.5f * factor) << "face " << i << " point " << k;
            }
        }
        if (m.points == 71) {
            ASSERT_EQ(results.faceAngles.size(), boxes.size());
            ASSERT_EQ(results.faceOcclusions.size(), boxes.size());
            EXPECT_EQ(results.faceAngles[at].yaw, 0.0f);
            EXPECT_EQ(results.faceOcclusions[at].occlusion[3], 0.0f);
            EXPECT_NE(results.faceOcclusions[at + 1].occlusion[3], 0.0f);
        }
        char prefix[160];
        std::snprintf(prefix, sizeof(prefix), "faceBbox is invalid: [%f %f %f %f], the NPU stage refuses its crop: %s",
                      static_cast<double>(refused.box.left), static_cast<double>(refused.box.top),
                      static_cast<double>(refused.box.right), static_cast<double>(refused.box.bottom), refused.rule);
        std::vector<std::string> refusals;
        for (const std::string& message : capture.Messages(3)) {
            if (message.rfind("faceBbox is invalid", 0) == 0) {
                refusals.push_back(message);
            }
        }
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].rfind(prefix, 0), 0u) << refusals[0];
        EXPECT_FALSE(capture.Has("aippService_ process failed!"));
    }
}

INSTANTIATE_TEST_SUITE_P(Npu, StageRefusalProbe, ::testing::Values(kPose5, kLandmark145),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// The four class scores of the direction probe are the brightness of four bands of the crop: a bar
// along the top of the upright face makes the class of each turned frame its degree.
class DirectionProbe : public ::testing::TestWithParam<int> {};

TEST_P(DirectionProbe, ClassFollowsTheTurnOfTheFace) {
    ovra::RegisterOnnxBackend();
    const int device = GetParam();
    const std::string path = WriteContainer("dir112_c3", device, 1, 3, 112, 1);
    ovra::TKFaceDirection112 engine;
    ASSERT_EQ(engine.Init(path, "PROBE_DIRECTION", DeviceOptions(device)), 0);
    TKFaceBBox box;
    box.left = 250;
    box.top = 150;
    box.right = 380;
    box.bottom = 300;
    TKFaceBBox bar = box;
    bar.left = box.left + 13;
    bar.right = box.right - 13;
    bar.top = box.top - 7.5f;
    bar.bottom = box.top + 30;
    const std::vector<uint8_t> luma = PaintLuma({}, {bar});
    for (const int degree : {0, 90, 180, 270}) {
        const Frame turned = MakeFrame(luma, device, degree);
        std::vector<ovra::TKDegree> degrees;
        ASSERT_EQ(engine.Process(turned.image, {TurnBox(box, degree)}, degrees), 0);
        EXPECT_EQ(degrees, std::vector<ovra::TKDegree>{static_cast<ovra::TKDegree>(degree)});
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, DirectionProbe, ::testing::Values(1, 0));

}  // namespace
