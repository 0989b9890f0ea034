// The real networks packaged under the registered model names: each container proves on load that
// OpenCV computes the network as its own runtime did (the self-check), a changed network file is
// refused, and the landmark network puts its points on the eyes, nose and mouth of a real face.
// The containers come from `make models` (tools/containers/fetch_models.sh); without them the
// tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/model_service/model_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/onnx_backend/onnx_backend.h"
#include "tests/platform/onnx_backend/real_frames.h"
#include "tests/support/log_capture.h"

namespace {

struct RealModel {
    const char* name;
    const char* file;
    ovra::TensorDimension input;
};

const RealModel kModels[] = {
    {"TK_FACE_LANDMARK", "face_landmark.omc", {5, 1, 128, 128, 0, 0, ""}},
    {"TK_FACE_LANDMARK_BASE", "face_landmark_base.omc", {1, 1, 128, 128, 0, 0, ""}},
    {"TK_FACE_SEGMENTATION", "face_segmentation.omc", {1, 3, 256, 256, 0, 0, ""}},
    {"TK_FACE_ATTRIBUTE", "face_attribute.omc", {5, 3, 128, 128, 0, 0, ""}},
};

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

ovra::Options Cpu() { return tarvik_test::DeviceOptions(1); }

class RealNetworks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ovra::RegisterOnnxBackend();
        // The registration table's entries for these models (the engines register the same).
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "FaceLandmark", nullptr,
            {"TK_FACE_LANDMARK_BASE", "face_landmark_base.omc", "TK_FACE_LANDMARK", "face_landmark.omc"},
            {{{1, 1, 128, 128}}, {{5, 1, 128, 128}}},
            {{{1, 142, 1, 1}, {1, 3, 1, 1}, {1, 4, 1, 1}}, {{5, 142, 1, 1}, {5, 3, 1, 1}, {5, 4, 1, 1}}});
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("FaceSegmentation", nullptr,
                                                               {"TK_FACE_SEGMENTATION", "face_segmentation.omc"},
                                                               {{{1, 3, 256, 256}}}, {{{1, 1, 16, 16}}});
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "FaceAttribute", nullptr, {"TK_FACE_ATTRIBUTE", "face_attribute.omc"}, {{{5, 3, 128, 128}}},
            {{{5, 5, 1, 1}, {5, 2, 1, 1}, {5, 3, 1, 1}, {5, 4, 1, 1}, {5, 2, 1, 1}}});
    }
    void SetUp() override {
        for (const RealModel& m : kModels) {
            if (!Exists(tarvik_test::ModelsDir() + m.file)) {
                GTEST_SKIP() << m.file << " is not in " << tarvik_test::ModelsDir()
                             << ": the real networks were not fetched (make models)";
            }
        }
    }
};

TEST_F(RealNetworks, EveryContainerPassesItsSelfCheckOnLoad) {
    for (const RealModel& m : kModels) {
        for (const char* suffix : {".omc", "_aipp.omc"}) {
            std::string path = tarvik_test::ModelsDir() + m.file;
            path = path.substr(0, path.size() - 4) + suffix;
            ovra::Options options = Cpu();
            if (std::string(suffix) == "_aipp.omc") {
                options = tarvik_test::DeviceOptions(0);
            }
            tarvik_test::LogCapture capture;
            EXPECT_NE(ovra::ModelServiceFactory::CreateModelService(path, m.name, options), nullptr)
                << path << ": " << (capture.Messages(3).empty() ? "" : capture.Messages(3).back());
        }
    }
}

// The batched networks run on only their filled places give those places' outputs of the whole batch
// (the same arithmetic on the same images; a small tolerance for the runtime's choice of kernels by
// batch size) and zeros after them.
TEST_F(RealNetworks, FilledPlacesGiveTheWholeBatchsOutputs) {
    for (const RealModel& m : kModels) {
        if (m.input.n < 2) {
            continue;
        }
        auto service = ovra::ModelServiceFactory::CreateModelService(tarvik_test::ModelsDir() + m.file, m.name, Cpu());
        ASSERT_NE(service, nullptr) << m.name;
        std::shared_ptr<ovra::IAITensor> input;
        ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor({m.input.n, 3, m.input.h, m.input.w, 0, 0, ""}, input, 0), 0);
        auto tensor = std::static_pointer_cast<ovra::AISimpleTensor>(input);
        auto* data = static_cast<float*>(tensor->GetBuffer());
        uint32_t state = 12345;
        for (uint32_t i = 0; i < tensor->GetSize() / 4; ++i) {
            state = state * 1664525u + 1013904223u;
            data[i] = static_cast<float>(state >> 8) / 16777216.0f;
        }
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
        std::vector<float*> whole;
        ASSERT_EQ(service->Process(inputs, whole), 0);
        std::vector<std::vector<float>> expected;
        for (size_t o = 0; o < whole.size(); ++o) {
            expected.emplace_back(whole[o], whole[o] + service->GetOutputElementCount(o));
        }
        for (uint32_t filled : {2u, 1u}) {
            service->SetFilledBatch(filled);
            std::vector<float*> part;
            ASSERT_EQ(service->Process(inputs, part), 0) << m.name << " filled " << filled;
            ASSERT_EQ(part.size(), expected.size());
            for (size_t o = 0; o < part.size(); ++o) {
                const size_t perPlace = expected[o].size() / m.input.n;
                for (size_t i = 0; i < expected[o].size(); ++i) {
                    const float want = i < perPlace * filled ? expected[o][i] : 0.0f;
                    ASSERT_NEAR(part[o][i], want, 1e-4f * std::max(1.0f, std::fabs(want)))
                        << m.name << " output " << o << " value " << i << " filled " << filled;
                }
            }
        }
    }
}

TEST_F(RealNetworks, AChangedNetworkFileIsRefused) {
    // A copy of the base landmark container whose network differs in one byte.
    const std::string from = tarvik_test::ModelsDir() + "face_landmark_base";
    const std::string to = ::testing::TempDir() + "tampered_landmark";
    for (const char* ext : {".omc", ".ref_in.bin", ".ref_out.bin"}) {
        std::ifstream in(from + ext, std::ios::binary);
        std::ofstream(to + ext, std::ios::binary) << in.rdbuf();
    }
    std::ifstream in(from + ".onnx", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    std::ofstream(to + ".onnx", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The manifest names its network by file name; point it at the tampered copy.
    std::ifstream manifestIn(to + ".omc");
    std::string manifest((std::istreambuf_iterator<char>(manifestIn)), std::istreambuf_iterator<char>());
    const std::string original = "face_landmark_base.";
    for (size_t at = manifest.find(original); at != std::string::npos; at = manifest.find(original, at)) {
        manifest.replace(at, original.size(), "tampered_landmark.");
    }
    std::ofstream(to + ".omc") << manifest;

    tarvik_test::LogCapture capture;
    EXPECT_EQ(ovra::ModelServiceFactory::CreateModelService(to + ".omc", "TK_FACE_LANDMARK_BASE", Cpu()), nullptr);
    bool named = false;
    for (const std::string& m : capture.Messages(3)) {
        named = named || m.find("sha256") != std::string::npos;
    }
    EXPECT_TRUE(named) << "the refusal does not name the digest";
}

// Hand-marked regions of messi5.jpg (frame pixels), checked by eye on the PNG the test writes.
struct Region {
    const char* what;
    int first, last;  // landmark indices
    float left, top, right, bottom;
};

TEST_F(RealNetworks, LandmarksLieOnTheEyesNoseAndMouth) {
    const cv::Mat frame = tarvik_test::LoadDataFrame("messi5.jpg", -1);
    ASSERT_FALSE(frame.empty());
    // The face box of the letterboxed detector, cropped as the landmark engine crops it on the CPU: a
    // square 1.2 times the box, B, G, R as p / 255, interleaved.
    const float l = 223.5f, t = 99.1f, r = 257.8f, b = 133.6f;
    const float side = std::max(r - l, b - t) * 1.2f;
    const float cl = l - (side - (r - l)) / 2, ct = t - (side - (b - t)) / 2;
    cv::Mat crop;
    const cv::Mat warp =
        (cv::Mat_<double>(2, 3) << 128.0 / side, 0, -cl * 128.0 / side, 0, 128.0 / side, -ct * 128.0 / side);
    cv::warpAffine(frame, crop, warp, cv::Size(128, 128), cv::INTER_LINEAR);

    auto service = ovra::ModelServiceFactory::CreateModelService(tarvik_test::ModelsDir() + "face_landmark_base.omc",
                                                                 "TK_FACE_LANDMARK_BASE", Cpu());
    ASSERT_NE(service, nullptr);
    std::shared_ptr<ovra::IAITensor> input;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor({1, 3, 128, 128, 0, 0, ""}, input, 0), 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    for (int i = 0; i < 128 * 128 * 3; ++i) {
        data[i] = static_cast<float>(crop.data[i]) / 255.0f;
    }
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    std::vector<float*> outputs;
    ASSERT_EQ(service->Process(inputs, outputs), 0);
    ASSERT_EQ(outputs.size(), 3u);

    std::vector<cv::Point2f> points(71);
    cv::Mat canvas = frame.clone();
    for (int j = 0; j < 71; ++j) {
        points[j] = {cl + outputs[0][2 * j] * side, ct + outputs[0][2 * j + 1] * side};
        cv::circle(canvas, points[j], 1, {0, 255, 0}, -1);
    }
    // The head is turned towards the image's right: the near eye is narrow, the mouth is off centre.
    const Region regions[] = {
        {"left eye", 12, 17, 232, 104, 245, 112},
        {"right eye", 18, 23, 245, 104, 256, 112},
        {"nose", 24, 31, 242, 106, 252, 122},
        {"mouth", 32, 51, 237, 118, 253, 130},
        {"left eye outer corner", 15, 15, 232, 105, 237, 110},
    };
    for (const Region& g : regions) {
        cv::rectangle(canvas, cv::Point2f(g.left, g.top), cv::Point2f(g.right, g.bottom), {0, 0, 255}, 1);
    }
    cv::Mat big;
    cv::resize(canvas(cv::Rect(200, 80, 80, 70)), big, cv::Size(), 6, 6, cv::INTER_NEAREST);
    cv::imwrite("real_landmarks_messi5.png", big);
    for (const Region& g : regions) {
        for (int j = g.first; j <= g.last; ++j) {
            EXPECT_TRUE(points[j].x >= g.left && points[j].x <= g.right && points[j].y >= g.top &&
                        points[j].y <= g.bottom)
                << g.what << ": point " << j << " at (" << points[j].x << ", " << points[j].y << ")";
        }
    }
    // Face mesh says nothing of pose and occlusion: those outputs are zero.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(outputs[1][k], 0.0f);
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(outputs[2][k], 0.0f);
    }
}

}  // namespace

namespace {

// The segmentation engine's crop: the box 5 % wider on each side, stretched to 256 x 256, channels
// B, G, R as (p - mean) * var with its means and half-precision factors, interleaved.
std::vector<float> SegmentationInput(const cv::Mat& frame, float l, float t, float r, float b) {
    const float bw = r - l, bh = b - t;
    const int x0 = static_cast<int>(std::max(l - 0.05f * bw, 0.0f)) & ~1;
    const int y0 = static_cast<int>(std::max(t - 0.05f * bh, 0.0f)) & ~1;
    const int x1 = static_cast<int>(std::min(r + 0.05f * bw, static_cast<float>(frame.cols))) & ~1;
    const int y1 = static_cast<int>(std::min(b + 0.05f * bh, static_cast<float>(frame.rows))) & ~1;
    cv::Mat crop;
    cv::resize(frame(cv::Rect(x0, y0, x1 - x0, y1 - y0)), crop, cv::Size(256, 256), 0, 0, cv::INTER_LINEAR);
    const float mean[3] = {104, 116, 124};
    const float var[3] = {0.0174255f, 0.0175018f, 0.0171204f};
    std::vector<float> out(256 * 256 * 3);
    for (int i = 0; i < 256 * 256; ++i) {
        for (int k = 0; k < 3; ++k) {
            out[3 * i + k] = (static_cast<float>(crop.data[3 * i + k]) - mean[k]) * var[k];
        }
    }
    return out;
}

TEST_F(RealNetworks, TheMaskCoversTheHeadAndNotTheBackground) {
    const cv::Mat frame = tarvik_test::LoadDataFrame("messi5.jpg", -1);
    ASSERT_FALSE(frame.empty());
    auto service = ovra::ModelServiceFactory::CreateModelService(tarvik_test::ModelsDir() + "face_segmentation.omc",
                                                                 "TK_FACE_SEGMENTATION", Cpu());
    ASSERT_NE(service, nullptr);
    std::shared_ptr<ovra::IAITensor> input;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor({1, 3, 256, 256, 0, 0, ""}, input, 0), 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    std::vector<float*> outputs;
    auto cell = [&](int row, int col) { return outputs[0][row * 16 + col] > 0.5f; };

    // The detector's face box: all of it is the person.
    std::vector<float> tight = SegmentationInput(frame, 223.5f, 99.1f, 257.8f, 133.6f);
    std::copy(tight.begin(), tight.end(), data);
    ASSERT_EQ(service->Process(inputs, outputs), 0);
    int set = 0;
    for (int j = 0; j < 256; ++j) {
        set += outputs[0][j] > 0.5f ? 1 : 0;
    }
    EXPECT_GE(set, 230) << "of 256 cells";
    // A box three times as large: the head in the middle, the pitch above it is background.
    std::vector<float> wide = SegmentationInput(frame, 180.0f, 60.0f, 300.0f, 180.0f);
    std::copy(wide.begin(), wide.end(), data);
    ASSERT_EQ(service->Process(inputs, outputs), 0);
    EXPECT_TRUE(cell(5, 7) && cell(8, 8) && cell(10, 8));
    EXPECT_FALSE(cell(0, 0) || cell(0, 15) || cell(3, 0) || cell(3, 15));
}

}  // namespace

namespace {

// The attribute engine's crop: a square 1.2 times the box, B, G, R as p / 255, interleaved.
void AttributeInput(const cv::Mat& frame, float l, float t, float r, float b, float* out) {
    const float side = std::max(r - l, b - t) * 1.2f;
    const float cl = l - (side - (r - l)) / 2, ct = t - (side - (b - t)) / 2;
    const cv::Mat warp =
        (cv::Mat_<double>(2, 3) << 128.0 / side, 0, -cl * 128.0 / side, 0, 128.0 / side, -ct * 128.0 / side);
    cv::Mat crop;
    cv::warpAffine(frame, crop, warp, cv::Size(128, 128), cv::INTER_LINEAR);
    for (int i = 0; i < 128 * 128 * 3; ++i) {
        out[i] = static_cast<float>(crop.data[i]) * 0.0039215087890625f;
    }
}

int Largest(const float* v, int n) {
    int m = 0;
    for (int k = 1; k < n; ++k) {
        m = v[k] > v[m] ? k : m;
    }
    return m;
}

TEST_F(RealNetworks, AttributesOfRealFaces) {
    const cv::Mat messi = tarvik_test::LoadDataFrame("messi5.jpg", -1);
    const cv::Mat frame90 = tarvik_test::LoadDataFrame("Megamind.avi", 90);
    const cv::Mat frame210 = tarvik_test::LoadDataFrame("Megamind.avi", 210);
    ASSERT_FALSE(messi.empty() || frame90.empty() || frame210.empty());
    auto service = ovra::ModelServiceFactory::CreateModelService(tarvik_test::ModelsDir() + "face_attribute.omc",
                                                                 "TK_FACE_ATTRIBUTE", Cpu());
    ASSERT_NE(service, nullptr);
    std::shared_ptr<ovra::IAITensor> input;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor({5, 3, 128, 128, 0, 0, ""}, input, 0), 0);
    auto* data = static_cast<float*>(std::static_pointer_cast<ovra::AISimpleTensor>(input)->GetBuffer());
    const size_t face = 128 * 128 * 3;
    // The letterboxed detector's boxes: Messi, the woman and the man behind her in frame 90, Megamind.
    AttributeInput(messi, 223.5f, 99.1f, 257.8f, 133.6f, data);
    AttributeInput(frame90, 231.7f, 178.7f, 369.4f, 316.9f, data + face);
    AttributeInput(frame90, 468.5f, 183.1f, 539.0f, 254.0f, data + 2 * face);
    AttributeInput(frame210, 267.0f, 127.4f, 537.8f, 399.2f, data + 3 * face);
    std::fill(data + 4 * face, data + 5 * face, 0.5f);
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    std::vector<float*> outputs;
    ASSERT_EQ(service->Process(inputs, outputs), 0);
    ASSERT_EQ(outputs.size(), 5u);
    struct Expected {
        const char* who;
        int ageClass;    // of 6, 24, 43, 58, 83
        bool male;       // value 0 is the male probability
        int expression;  // largest of happy, neutral, surprised, negative
    };
    const Expected expected[] = {
        {"Messi", 1, true, 3}, {"the woman", 1, false, 2}, {"the man behind", 2, true, 1}, {"Megamind", 0, true, 2}};
    for (int i = 0; i < 4; ++i) {
        const Expected& e = expected[i];
        EXPECT_EQ(Largest(outputs[0] + 5 * i, 5), e.ageClass) << e.who;
        EXPECT_EQ(outputs[1][2 * i] > outputs[1][2 * i + 1], e.male) << e.who;
        EXPECT_NEAR(outputs[1][2 * i] + outputs[1][2 * i + 1], 1.0f, 1e-4f) << e.who;
        EXPECT_EQ(Largest(outputs[3] + 4 * i, 4), e.expression) << e.who;
        // Race and eye state: the networks cannot say.
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(outputs[2][3 * i + k], 0.0f);
        }
        EXPECT_EQ(outputs[4][2 * i], 0.0f);
        EXPECT_EQ(outputs[4][2 * i + 1], 0.0f);
    }
}

}  // namespace
