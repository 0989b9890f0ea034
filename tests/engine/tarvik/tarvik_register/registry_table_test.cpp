// After the library has loaded, its registry holds exactly the engine kinds and the model table the
// library promises: every kind with its create function, every model with its file and its input
// and output shapes. Only the library is linked, so nothing else has registered.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/tarvik/tarvik_register/face_engine_mgr.h"

namespace {

using ovra::FaceEngineMgr;
using Shape = std::vector<uint32_t>;  // n, c, h, w

// The name of the function at address, demangled ("ovra::CreateTKFaceAngle71()"), or "".
std::string FunctionName(void* address) {
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr) {
        return "";
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
}

const std::map<std::string, std::string> kKinds = {
    {"FaceClassification", "ovra::CreateTKFaceClassification224()"},
    {"FaceTracking", "ovra::CreateTKFaceTracking()"},
    {"FaceDirection", "ovra::CreateTKFaceDirectionFromLandmark71()"},
    {"FaceLandmark", "ovra::CreateTKFaceLandmark71Pose()"},
    {"FaceAttribute", "ovra::CreateTKFaceAttribute16()"},
    {"FaceAngle", "ovra::CreateTKFaceAngle71()"},
    {"FaceSegmentation", "ovra::CreateTKFaceSegmentation16()"},
    {"TouchDetection", "ovra::CreateTouchDetection()"},
    {"Detection", "ovra::CreateMultitaskEngine()"},
};

struct Model {
    std::string file;
    std::vector<Shape> inputs;
    std::vector<Shape> outputs;
};

// The 24 outputs of a multitask model: for each grid k its box, face score, object and coarse
// tensors, then for each grid its face-score, box, landmark and coarse tensors.
std::vector<Shape> MultitaskOutputs(const uint32_t (&grids)[3][2], const uint32_t (&coarse)[3][2]) {
    std::vector<Shape> out;
    for (int k = 0; k < 3; ++k) {
        const uint32_t h = grids[k][0], w = grids[k][1];
        out.push_back({1, 4, h, w});
        out.push_back({1, 1, h, w});
        out.push_back({1, 7, h, w});
        out.push_back({1, 1, coarse[k][0], coarse[k][1]});
    }
    for (int k = 0; k < 3; ++k) {
        const uint32_t h = grids[k][0], w = grids[k][1];
        out.push_back({1, 1, h, w});
        out.push_back({1, 4, h, w});
        out.push_back({1, 2, h, w});
        out.push_back({1, 1, coarse[k][0], coarse[k][1]});
    }
    return out;
}

std::map<std::string, Model> ExpectedModels() {
    const uint32_t tinyGrids[3][2] = {{48, 64}, {24, 32}, {12, 16}};
    const uint32_t tinyCoarse[3][2] = {{12, 16}, {6, 8}, {3, 4}};
    const uint32_t baseGrids[3][2] = {{40, 52}, {20, 26}, {10, 13}};
    const uint32_t baseCoarse[3][2] = {{10, 13}, {5, 7}, {4, 5}};
    return {
        {"TK_FACE_CLASSIFICATION", {"face_classification.omc", {{1, 3, 224, 224}}, {{1, 2, 1, 1}}}},
        {"TK_FACE_LANDMARK_BASE",
         {"face_landmark_base.omc", {{1, 1, 128, 128}}, {{1, 142, 1, 1}, {1, 3, 1, 1}, {1, 4, 1, 1}}}},
        {"TK_FACE_LANDMARK", {"face_landmark.omc", {{5, 1, 128, 128}}, {{5, 142, 1, 1}, {5, 3, 1, 1}, {5, 4, 1, 1}}}},
        {"TK_FACE_ATTRIBUTE",
         {"face_attribute.omc",
          {{5, 3, 128, 128}},
          {{5, 5, 1, 1}, {5, 2, 1, 1}, {5, 3, 1, 1}, {5, 4, 1, 1}, {5, 2, 1, 1}}}},
        {"TK_FACE_SEGMENTATION", {"face_segmentation.omc", {{1, 3, 256, 256}}, {{1, 1, 16, 16}}}},
        {"TouchDetection", {"touchDetection.omc", {{1, 3, 480, 480}}, {{4725, 1, 1, 1}, {4725, 4, 1, 1}}}},
        {"DETECTION", {"multitask_tiny.omc", {{1, 3, 576, 768}}, MultitaskOutputs(tinyGrids, tinyCoarse)}},
        {"DETECTION_BASE",
         {"multitask_svey.omc", {{1, 1, 480, 624}, {1, 3, 240, 312}}, MultitaskOutputs(baseGrids, baseCoarse)}},
        {"TK_FACE_DETECTION_UV",
         {"face_detection_uv.omc", {{1, 3, 576, 768}}, MultitaskOutputs(tinyGrids, tinyCoarse)}},
    };
}

std::vector<Shape> Shapes(const std::vector<ovra::TensorDimension>& dims) {
    std::vector<Shape> shapes;
    for (const auto& d : dims) {
        EXPECT_EQ(d.dataType, 0);
        EXPECT_EQ(d.size, 0u);
        EXPECT_TRUE(d.name.empty());
        shapes.push_back({d.n, d.c, d.h, d.w});
    }
    return shapes;
}

TEST(RegistryTable, HoldsExactlyTheKindsWithTheirCreateFunctions) {
    FaceEngineMgr& mgr = FaceEngineMgr::GetInstance();
    std::vector<std::string> expected;
    for (const auto& kind : kKinds) {
        expected.push_back(kind.first);
    }
    EXPECT_EQ(mgr.GetEngineNames(), expected);
    for (const auto& kind : kKinds) {
        EXPECT_EQ(FunctionName(mgr.GetEngineCreateFunc(kind.first)), kind.second) << kind.first;
    }
}

TEST(RegistryTable, HoldsExactlyTheModelsWithTheirFilesAndShapes) {
    FaceEngineMgr& mgr = FaceEngineMgr::GetInstance();
    const std::map<std::string, Model> models = ExpectedModels();
    std::vector<std::string> expected;
    for (const auto& m : models) {
        expected.push_back(m.first);
    }
    EXPECT_EQ(mgr.GetModelNames(), expected);
    for (const auto& m : models) {
        // Every registered file ends in ".omc" and has no ".ms": all lie in the first directory.
        EXPECT_EQ(mgr.GetModelPath(m.first), "/vendor/etc/models/Tarvik/build/" + m.second.file) << m.first;
        EXPECT_EQ(Shapes(mgr.GetEngineInputDims(m.first)), m.second.inputs) << m.first;
        EXPECT_EQ(Shapes(mgr.GetEngineOutputDims(m.first)), m.second.outputs) << m.first;
    }
}

}  // namespace
