#include "engine/tarvik/face_angle/face_angle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/face_angle/face_angle_variants.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "tests/support/log_capture.h"
#include "tests/support/pose_fixture.h"

namespace {

using ovra::AIImageInfo;
using ovra::TKFaceAngle;
using ovra::TKFaceEulerAngle;
using ovra::TKFacePoints;
using tarvik_test::Camera;
using tarvik_test::FromEuler;
using tarvik_test::LogCapture;
using tarvik_test::Point3;
using tarvik_test::Project;
using tarvik_test::Rotation;

constexpr float kWidth = 640.0f;
constexpr float kHeight = 480.0f;

AIImageInfo Image() {
    AIImageInfo image;
    image.width = kWidth;
    image.height = kHeight;
    image.stride = kWidth;
    return image;
}

struct Layout {
    const char* name;
    std::shared_ptr<TKFaceAngle> (*create)();
    std::vector<int> indices;  // landmark of each model row
    int center;
    std::vector<Point3> model;
    uint32_t points;  // landmarks of the layout
};

std::vector<Point3> Model14() {
    std::vector<Point3> m16 = tarvik_test::Model16();
    std::vector<Point3> m14;
    for (size_t k = 0; k < m16.size(); ++k) {
        if (k != 2 && k != 3) {
            m14.push_back(m16[k]);
        }
    }
    return m14;
}

template <typename T>
std::shared_ptr<TKFaceAngle> Create() {
    return std::make_shared<T>();
}

std::vector<Layout> Layouts() {
    return {
        {"angle19",
         &Create<ovra::TKFaceAngle19>,
         {1, 2, 0, 3, 4, 5, 7, 6, 9, 10, 18, 12, 13, 14, 15, 16},
         18,
         tarvik_test::Model16(),
         19},
        {"angle71", &ovra::CreateTKFaceAngle71, {24, 26, 15, 12, 18, 21, 32, 38}, 26, tarvik_test::Model8(), 71},
        {"angle106",
         &Create<ovra::TKFaceAngle106>,
         {43, 48, 105, 101, 35, 39, 89, 93, 86, 52, 63, 67, 61, 53},
         86,
         Model14(),
         106},
        {"angle145",
         &Create<ovra::TKFaceAngle145>,
         {33, 35, 41, 57, 51, 49, 65, 71, 90, 84, 105, 121, 123, 125, 127, 130},
         105,
         tarvik_test::Model16(),
         145},
    };
}

// Landmarks of a face seen under (pitch, yaw, roll) with its centre landmark at (cx, cy); every
// landmark the layout does not use holds a wild value.
TKFacePoints MakeFace(const Layout& layout, double pitch, double yaw, double roll, float cx, float cy) {
    TKFacePoints face;
    for (uint32_t i = 0; i < ovra::TK_FACE_POINTS_CAPACITY; ++i) {
        face.x[i] = 5000.0f + 37.0f * i;
        face.y[i] = -3000.0f - 11.0f * i;
    }
    const double extent = layout.model.size() == 8 ? 540.0 : 120.0;
    const double t[3] = {0.0, 0.0, extent * 4.5};
    const Camera cam = {kWidth / 2.0, kHeight / 2.0, kWidth, kWidth};
    Rotation r = FromEuler(-pitch, yaw, roll);
    for (size_t k = 0; k < layout.model.size(); ++k) {
        double u = 0.0;
        double v = 0.0;
        Project(cam, r, t, layout.model[k], u, v);
        face.x[layout.indices[k]] = static_cast<float>(cx + (u - cam.uc));
        face.y[layout.indices[k]] = static_cast<float>(cy + (v - cam.vc));
    }
    face.pointNum = layout.points;
    return face;
}

class FaceAngleLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(FaceAngleLayout, RecoversThePoseOfEachFaceInOrder) {
    const Layout& layout = GetParam();
    std::shared_ptr<TKFaceAngle> engine = layout.create();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->Init(), 0);
    struct Pose {
        double pitch, yaw, roll;
        float cx, cy;
    };
    const Pose poses[] = {{0, 0, 0, 320, 240}, {20, -35, 15, 150, 300}, {-25, 40, -70, 500, 100}};
    std::vector<TKFacePoints> faces;
    for (const Pose& p : poses) {
        faces.push_back(MakeFace(layout, p.pitch, p.yaw, p.roll, p.cx, p.cy));
    }
    std::vector<TKFaceEulerAngle> angles(1);  // results are appended
    LogCapture capture;
    ASSERT_EQ(engine->Process(Image(), faces, angles), 0);
    ASSERT_EQ(angles.size(), 4u);
    EXPECT_TRUE(capture.Has(0, "TKFaceAngle enter."));
    std::vector<std::string> info = capture.Messages(1);
    ASSERT_EQ(info.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const TKFaceEulerAngle& a = angles[i + 1];
        EXPECT_NEAR(a.pitch, poses[i].pitch, 0.05) << i;
        EXPECT_NEAR(a.yaw, poses[i].yaw, 0.05) << i;
        EXPECT_NEAR(a.roll, poses[i].roll, 0.05) << i;
        char expected[64];
        std::snprintf(expected, sizeof(expected), "angle: PYR[%.2f %.2f %.2f]", a.pitch, a.yaw, a.roll);
        EXPECT_EQ(info[i], expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, FaceAngleLayout, ::testing::ValuesIn(Layouts()),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

TEST(FaceAngle, ProcessBeforeInitIsRefused) {
    LogCapture capture;
    std::shared_ptr<TKFaceAngle> engine = ovra::CreateTKFaceAngle71();
    ASSERT_NE(engine, nullptr);
    std::vector<TKFacePoints> faces = {MakeFace(Layouts()[1], 0, 0, 0, 320, 240)};
    std::vector<TKFaceEulerAngle> angles;
    EXPECT_EQ(engine->Process(Image(), faces, angles), 1);
    EXPECT_TRUE(angles.empty());
    EXPECT_TRUE(capture.Has(3, "TKFaceAngle is not initialized!"));
    EXPECT_TRUE(capture.Has(3, "PostProcess failed!"));

    // After Deinit the solver is gone again.
    ASSERT_EQ(engine->Init(), 0);
    EXPECT_EQ(engine->Init(), 0);
    EXPECT_EQ(engine->Process(Image(), faces, angles), 0);
    EXPECT_EQ(angles.size(), 1u);
    EXPECT_EQ(engine->Deinit(), 0);
    EXPECT_EQ(engine->Process(Image(), faces, angles), 1);
    EXPECT_EQ(angles.size(), 1u);
}

TEST(FaceAngle, NoFacesAppendNothing) {
    std::shared_ptr<TKFaceAngle> engine = ovra::CreateTKFaceAngle71();
    ASSERT_EQ(engine->Init(), 0);
    std::vector<TKFacePoints> faces;
    std::vector<TKFaceEulerAngle> angles;
    EXPECT_EQ(engine->Process(Image(), faces, angles), 0);
    EXPECT_TRUE(angles.empty());
}

// Degenerate landmark sets give whatever pose the solver finds, but never a crash, and every face
// still gets its own record at its own index.
TEST(FaceAngle, DegenerateFacesKeepTheRecordsAligned) {
    const Layout layout = Layouts()[1];
    std::shared_ptr<TKFaceAngle> engine = layout.create();
    ASSERT_EQ(engine->Init(), 0);
    std::vector<TKFacePoints> faces;
    faces.push_back(MakeFace(layout, 10, 20, 30, 300, 200));
    TKFacePoints zeros;  // all landmarks at zero
    zeros.pointNum = layout.points;
    faces.push_back(zeros);
    TKFacePoints line = MakeFace(layout, 0, 0, 0, 300, 200);
    for (int j : layout.indices) {
        line.y[j] = 200.0f;  // collinear
    }
    faces.push_back(line);
    faces.push_back(MakeFace(layout, -15, -25, 5, 100, 400));
    std::vector<TKFaceEulerAngle> angles;
    ASSERT_EQ(engine->Process(Image(), faces, angles), 0);
    ASSERT_EQ(angles.size(), faces.size());
    EXPECT_NEAR(angles[0].pitch, 10, 0.05);
    EXPECT_NEAR(angles[0].yaw, 20, 0.05);
    EXPECT_NEAR(angles[0].roll, 30, 0.05);
    EXPECT_NEAR(angles[3].pitch, -15, 0.05);
    EXPECT_NEAR(angles[3].yaw, -25, 0.05);
    EXPECT_NEAR(angles[3].roll, 5, 0.05);
}

// A record without the landmarks the pose reads (the landmark engine's refused face has 0 points)
// or with a non-finite used landmark gets a pose marked absent and fails the call; the faces around
// it are still solved at their own index.
TEST(FaceAngle, FacesWithoutUsablePointsGetAnAbsentPose) {
    const Layout layout = Layouts()[1];
    std::shared_ptr<TKFaceAngle> engine = layout.create();
    ASSERT_EQ(engine->Init(), 0);
    TKFacePoints refused;  // as the landmark engine hands back a face it refused
    TKFacePoints shortRecord = MakeFace(layout, 0, 0, 0, 300, 200);
    shortRecord.pointNum = 19;  // the layout reads up to landmark 38
    TKFacePoints withNan = MakeFace(layout, 0, 0, 0, 300, 200);
    withNan.x[layout.indices[3]] = std::numeric_limits<float>::quiet_NaN();
    TKFacePoints infCentre = MakeFace(layout, 0, 0, 0, 300, 200);
    infCentre.y[layout.center] = std::numeric_limits<float>::infinity();
    TKFacePoints tooMany = MakeFace(layout, 0, 0, 0, 300, 200);
    tooMany.pointNum = ovra::TK_FACE_POINTS_CAPACITY + 1;
    for (const TKFacePoints& bad : {refused, shortRecord, withNan, infCentre, tooMany}) {
        std::vector<TKFacePoints> faces = {MakeFace(layout, 10, 20, 30, 300, 200), bad,
                                           MakeFace(layout, -15, -25, 5, 100, 400)};
        std::vector<TKFaceEulerAngle> angles;
        LogCapture capture;
        EXPECT_EQ(engine->Process(Image(), faces, angles), 1);
        ASSERT_EQ(angles.size(), 3u);
        EXPECT_NEAR(angles[0].yaw, 20, 0.05);
        EXPECT_TRUE(std::isnan(angles[1].yaw) && std::isnan(angles[1].pitch) && std::isnan(angles[1].roll));
        EXPECT_NEAR(angles[2].yaw, -25, 0.05);
        char expected[96];
        std::snprintf(expected, sizeof(expected), "face 1 has %u points, the pose needs 39 finite ones!", bad.pointNum);
        EXPECT_TRUE(capture.Has(3, expected)) << bad.pointNum;
        EXPECT_TRUE(capture.Has(3, "PostProcess failed!"));
        EXPECT_EQ(capture.Messages(1).size(), 2u);  // two solved faces
    }
}

TEST(FaceAngle, RegisteredAsFaceAngleWithoutModels) {
    using Create = std::shared_ptr<TKFaceAngle> (*)();
    void* func = ovra::FaceEngineMgr::GetInstance().GetEngineCreateFunc("FaceAngle");
    ASSERT_NE(func, nullptr);
    EXPECT_EQ(func, ovra::TarvikCreateFuncPtr(&ovra::CreateTKFaceAngle71));
    std::shared_ptr<TKFaceAngle> engine = reinterpret_cast<Create>(func)();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->Init(), 0);
    // It reads the 71-point layout.
    std::vector<TKFacePoints> faces = {MakeFace(Layouts()[1], 5, -30, 12, 320, 240)};
    std::vector<TKFaceEulerAngle> angles;
    ASSERT_EQ(engine->Process(Image(), faces, angles), 0);
    ASSERT_EQ(angles.size(), 1u);
    EXPECT_NEAR(angles[0].yaw, -30, 0.05);
}

}  // namespace
