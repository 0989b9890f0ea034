// OpenCV's EPnP as the independent oracle, on the same correspondences and camera.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/tarvik/face_angle/epnp.h"
#include "tests/support/pose_fixture.h"

namespace {

using ovra::Epnp;
using tarvik_test::AngleBetween;
using tarvik_test::Camera;
using tarvik_test::FromEuler;
using tarvik_test::Point3;
using tarvik_test::Project;
using tarvik_test::Rotation;

const Camera kCamera = {320.0, 240.0, 640.0, 640.0};

struct Draw {
    Rotation truth;
    double t[3];
    std::vector<cv::Point2d> image;
};

// Random well-conditioned pose: pitch and yaw within 60 degrees, roll within 90 degrees, the face
// near the optical axis at a depth where it spans 100 to 200 pixels.
Draw MakeDraw(std::mt19937& rng, const std::vector<Point3>& model, double depth, double noiseSigma) {
    std::uniform_real_distribution<double> py(-60.0, 60.0);
    std::uniform_real_distribution<double> roll(-90.0, 90.0);
    std::uniform_real_distribution<double> shift(-0.05, 0.05);
    std::uniform_real_distribution<double> scale(0.9, 1.2);
    std::normal_distribution<double> noise(0.0, noiseSigma > 0.0 ? noiseSigma : 1.0);
    Draw d;
    double rx = py(rng);
    double ry = py(rng);
    double rz = roll(rng);
    d.truth = FromEuler(rx, ry, rz);
    d.t[2] = depth * scale(rng);
    d.t[0] = shift(rng) * d.t[2];
    d.t[1] = shift(rng) * d.t[2];
    for (const Point3& p : model) {
        double u = 0.0;
        double v = 0.0;
        Project(kCamera, d.truth, d.t, p, u, v);
        if (noiseSigma > 0.0) {
            u += noise(rng);
            v += noise(rng);
        }
        d.image.emplace_back(u, v);
    }
    return d;
}

bool SolveOurs(const std::vector<Point3>& model, const Draw& d, double r[3][3], const Camera& cam = kCamera) {
    Epnp epnp(static_cast<uint32_t>(model.size()));
    if (epnp.Init() != 0) {
        return false;
    }
    epnp.SetInternalParameters(cam.uc, cam.vc, cam.fu, cam.fv);
    for (size_t i = 0; i < model.size(); ++i) {
        epnp.AddCorrespondence(model[i].x, model[i].y, model[i].z, d.image[i].x, d.image[i].y);
    }
    double t[3] = {};
    return epnp.ComputePose(r, t, 3) >= 0.0;
}

bool SolveOpenCv(const std::vector<Point3>& model, const Draw& d, double r[3][3], const Camera& cam = kCamera) {
    std::vector<cv::Point3d> object;
    for (const Point3& p : model) {
        object.emplace_back(p.x, p.y, p.z);
    }
    cv::Mat k = (cv::Mat_<double>(3, 3) << cam.fu, 0, cam.uc, 0, cam.fv, cam.vc, 0, 0, 1);
    cv::Mat rvec;
    cv::Mat tvec;
    if (!cv::solvePnP(object, d.image, k, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_EPNP)) {
        return false;
    }
    cv::Mat rm;
    cv::Rodrigues(rvec, rm);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = rm.at<double>(i, j);
        }
    }
    return true;
}

struct ModelCase {
    const char* name;
    bool model8;
    double depth;
};

class EpnpAgainstOpenCv : public ::testing::TestWithParam<ModelCase> {
protected:
    std::vector<Point3> Model() const { return GetParam().model8 ? tarvik_test::Model8() : tarvik_test::Model16(); }
};

TEST_P(EpnpAgainstOpenCv, ExactProjectionsAgree) {
    std::vector<Point3> model = Model();
    std::mt19937 rng(GetParam().model8 ? 11u : 12u);
    double worst = 0.0;
    for (int i = 0; i < 200; ++i) {
        Draw d = MakeDraw(rng, model, GetParam().depth, 0.0);
        double ours[3][3];
        double cv[3][3];
        ASSERT_TRUE(SolveOurs(model, d, ours));
        ASSERT_TRUE(SolveOpenCv(model, d, cv));
        double diff = AngleBetween(ours, cv);
        worst = std::max(worst, diff);
        EXPECT_LT(diff, 0.1) << "draw " << i;
        EXPECT_LT(AngleBetween(ours, d.truth.m), 0.1) << "draw " << i;
    }
    std::fprintf(stderr, "%s: worst ours-vs-OpenCV rotation difference %.6f deg\n", GetParam().name, worst);
}

// With 1-pixel noise the mean angular error against the truth stays within 1.2x OpenCV's on the
// same draws.
TEST_P(EpnpAgainstOpenCv, NoisyAccuracyMatchesOpenCv) {
    std::vector<Point3> model = Model();
    std::mt19937 rng(GetParam().model8 ? 21u : 22u);
    const int draws = 300;
    double oursSum = 0.0;
    double cvSum = 0.0;
    for (int i = 0; i < draws; ++i) {
        Draw d = MakeDraw(rng, model, GetParam().depth, 1.0);
        double ours[3][3];
        double cv[3][3];
        ASSERT_TRUE(SolveOurs(model, d, ours));
        ASSERT_TRUE(SolveOpenCv(model, d, cv));
        oursSum += AngleBetween(ours, d.truth.m);
        cvSum += AngleBetween(cv, d.truth.m);
    }
    double oursMean = oursSum / draws;
    double cvMean = cvSum / draws;
    std::fprintf(stderr, "%s: mean angular error ours %.4f deg, OpenCV %.4f deg (ratio %.3f)\n", GetParam().name,
                 oursMean, cvMean, oursMean / cvMean);
    EXPECT_GT(cvMean, 0.0);
    EXPECT_LE(oursMean, 1.2 * cvMean);
}

INSTANTIATE_TEST_SUITE_P(Models, EpnpAgainstOpenCv,
                         ::testing::Values(ModelCase{"model8", true, 2500.0}, ModelCase{"model16", false, 600.0}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

// The face angle service's own setting on a 720 x 528 video frame: focal length = frame width,
// principal point at the centre, the model origin (the centre landmark) on the optical axis, the
// 8-point face about 150 pixels wide. Each pose of the table is solved from exact projections and
// from 40 draws with 0.5-pixel noise; ours must match the truth as closely as OpenCV's EPnP does.
struct TablePose {
    double pitch, yaw, roll;
};

TEST(EpnpAgainstOpenCvServiceCamera, PoseTableAgainstTheTruth) {
    const Camera cam = {360.0, 264.0, 720.0, 720.0};
    const double depth = 720.0 * 540.0 / 150.0;
    const TablePose table[] = {{0, 0, 0},     {0, 40, 0},    {0, -40, 0},    {40, 0, 0},     {-40, 0, 0},
                               {0, 0, 40},    {0, 0, -40},   {20, 20, 20},   {-20, 30, -10}, {40, 40, 0},
                               {-40, -40, 0}, {30, -40, 40}, {-40, 40, -40}, {10, -25, 35},  {40, 40, 40}};
    std::mt19937 rng(31u);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::vector<Point3> model = tarvik_test::Model8();
    double worstGap = 0.0;
    for (const TablePose& pose : table) {
        Draw d;
        d.truth = FromEuler(pose.pitch, pose.yaw, pose.roll);
        d.t[0] = 0.0;
        d.t[1] = 0.0;
        d.t[2] = depth;
        std::vector<cv::Point2d> exact;
        for (const Point3& p : model) {
            double u = 0.0;
            double v = 0.0;
            Project(cam, d.truth, d.t, p, u, v);
            exact.emplace_back(u, v);
        }
        double ours[3][3];
        double ocv[3][3];
        d.image = exact;
        ASSERT_TRUE(SolveOurs(model, d, ours, cam));
        ASSERT_TRUE(SolveOpenCv(model, d, ocv, cam));
        EXPECT_LT(AngleBetween(ours, d.truth.m), 0.05) << pose.pitch << " " << pose.yaw << " " << pose.roll;
        EXPECT_LT(AngleBetween(ours, ocv), 0.05) << pose.pitch << " " << pose.yaw << " " << pose.roll;

        const int draws = 40;
        double oursSum = 0.0;
        double cvSum = 0.0;
        double gap = 0.0;
        for (int i = 0; i < draws; ++i) {
            for (size_t k = 0; k < model.size(); ++k) {
                d.image[k] = cv::Point2d(exact[k].x + noise(rng), exact[k].y + noise(rng));
            }
            ASSERT_TRUE(SolveOurs(model, d, ours, cam));
            ASSERT_TRUE(SolveOpenCv(model, d, ocv, cam));
            oursSum += AngleBetween(ours, d.truth.m);
            cvSum += AngleBetween(ocv, d.truth.m);
            gap = std::max(gap, AngleBetween(ours, ocv));
        }
        worstGap = std::max(worstGap, gap);
        std::fprintf(stderr, "PYR %4.0f %4.0f %4.0f: mean error ours %.3f deg, OpenCV %.3f deg, largest gap %.3f deg\n",
                     pose.pitch, pose.yaw, pose.roll, oursSum / draws, cvSum / draws, gap);
        EXPECT_LE(oursSum / draws, 1.2 * cvSum / draws + 0.05) << pose.pitch << " " << pose.yaw << " " << pose.roll;
    }
    std::fprintf(stderr, "largest ours-vs-OpenCV gap with 0.5 px noise: %.3f deg\n", worstGap);
}

}  // namespace
