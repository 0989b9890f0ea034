// Head pose: the EPnP solver beside OpenCV's EPnP on the same eight correspondences, and the face
// angle service on a frame of ten faces.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "bench/bench_pair.h"
#include "engine/tarvik/face_angle/epnp.h"
#include "engine/tarvik/face_angle/face_angle_variants.h"

namespace {

// object[i] and image[i] are one correspondence, so both vectors must keep the same order and
// length. The single f serves as the focal length of both axes.
struct Scene {
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    double uc = 320.0, vc = 240.0, f = 640.0;
};

// The 8-point face model seen with pitch 15, yaw -25, roll 10 degrees at 2500 units.
Scene MakeScene() {
    Scene s;
    s.object = {{0, -210, 100},   {0, 0, 0},        {-270, -200, 125}, {-100, -200, 125},
                {100, -200, 125}, {270, -200, 125}, {-125, 150, 125},  {125, 150, 125}};
    // A rotation vector in radians (axis times angle), not three Euler angles; its components are
    // close to the quoted degrees, 0.26 rad being 14.9.
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.26, -0.44, 0.17);
    cv::Mat tvec = (cv::Mat_<double>(3, 1) << 20.0, -15.0, 2500.0);
    cv::Mat k = (cv::Mat_<double>(3, 3) << s.f, 0, s.uc, 0, s.f, s.vc, 0, 0, 1);
    // No distortion and no added noise, so the points fit the pose up to rounding. The model point
    // (0, 0, 0) lands at 320 + 640 * 20 / 2500 = 325.12, 240 - 640 * 15 / 2500 = 236.16.
    cv::projectPoints(s.object, rvec, tvec, k, cv::noArray(), s.image);
    return s;
}

// Our EPnP and OpenCV's on the same eight correspondences, timed by turns. Both must give the same
// rotation: our decomposition carries single-precision accuracy, so within 1e-4 per element.
tarvik_test::Pair Epnp8Pair() {
    // Owned jointly by the three lambdas, so it lives as long as the pair; the check reads the r
    // and rvec that the last calls left here.
    struct Sides {
        Scene s = MakeScene();
        ovra::Epnp epnp{8};
        double r[3][3] = {};
        double t[3] = {};
        cv::Mat k;
        cv::Mat rvec;
        cv::Mat tvec;
    };
    auto sides = std::make_shared<Sides>();
    sides->k = (cv::Mat_<double>(3, 3) << sides->s.f, 0, sides->s.uc, 0, sides->s.f, sides->s.vc, 0, 0, 1);
    // Init runs once, outside the timed calls; its result is kept for the check, which can end the
    // benchmark with a message.
    const bool ready = sides->epnp.Init() == 0;
    tarvik_test::Pair p;
    p.ours = [sides](size_t) {
        Scene& s = sides->s;
        // Loading the camera and the points is part of our timed call.
        sides->epnp.SetInternalParameters(s.uc, s.vc, s.f, s.f);
        sides->epnp.ResetCorrespondences();
        for (size_t i = 0; i < s.object.size(); ++i) {
            sides->epnp.AddCorrespondence(s.object[i].x, s.object[i].y, s.object[i].z, s.image[i].x, s.image[i].y);
        }
        benchmark::DoNotOptimize(sides->epnp.ComputePose(sides->r, sides->t, 3));
        benchmark::DoNotOptimize(sides->r);
    };
    p.peer = [sides](size_t) {
        // The false means no extrinsic guess: rvec and tvec are only outputs, so a call does not
        // start from the previous pose.
        benchmark::DoNotOptimize(cv::solvePnP(sides->s.object, sides->s.image, sides->k, cv::noArray(), sides->rvec,
                                              sides->tvec, false, cv::SOLVEPNP_EPNP));
        benchmark::DoNotOptimize(sides->rvec.data);
    };
    p.check = [sides, ready]() -> std::string {
        if (!ready) {
            return "Init failed";
        }
        cv::Mat rotation;
        // OpenCV returns a rotation vector, which must become a 3 x 3 matrix before elements can
        // be compared.
        cv::Rodrigues(sides->rvec, rotation);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Written as a negated <= so that a NaN on either side counts as a difference.
                if (!(std::fabs(sides->r[i][j] - rotation.at<double>(i, j)) <= 1e-4)) {
                    return "R[" + std::to_string(i) + "][" + std::to_string(j) + "]: ours " +
                           std::to_string(sides->r[i][j]) + ", peer " + std::to_string(rotation.at<double>(i, j));
                }
            }
        }
        return std::string();
    };
    return p;
}

// The initialiser runs before main, so the pair is registered by the time benchmarks are selected;
// Epnp8Pair itself is not called yet.
const int kRegistered = [] {
    tarvik_test::RegisterPair("epnp8", Epnp8Pair);
    return 0;
}();

// Ten faces of 71 landmarks per frame through the registered face angle engine.
void FaceAngle10Faces(benchmark::State& state) {
    Scene s = MakeScene();
    const int landmarks[8] = {24, 26, 15, 12, 18, 21, 32, 38};
    std::vector<ovra::TKFacePoints> faces(10);
    for (int f = 0; f < 10; ++f) {
        faces[f].pointNum = 71;
        for (int k = 0; k < 8; ++k) {
            // Face 0 is the projected scene itself. The k * f term also stretches the others, so
            // they are not mere shifts: face 9 moves point 7 by +63 in x and -27 + 18.9 = -8.1 in
            // y.
            faces[f].x[landmarks[k]] = static_cast<float>(s.image[k].x + 7.0 * f);
            faces[f].y[landmarks[k]] = static_cast<float>(s.image[k].y - 3.0 * f + 0.3 * k * f);
        }
    }
    ovra::AIImageInfo image;
    image.width = 640.0f;
    image.height = 480.0f;
    std::shared_ptr<ovra::TKFaceAngle> engine = ovra::CreateTKFaceAngle71();
    if (engine == nullptr || engine->Init() != 0) {
        state.SkipWithError("Init failed");
        return;
    }
    std::vector<ovra::TKFaceEulerAngle> angles;
    angles.reserve(10);
    for (auto _ : state) {
        // Drops the last frame's angles but keeps the reserved room for ten.
        angles.clear();
        benchmark::DoNotOptimize(engine->Process(image, faces, angles));
        benchmark::DoNotOptimize(angles.data());
    }
}

}  // namespace

BENCHMARK(FaceAngle10Faces)->Name("face_angle_10_faces");

BENCHMARK_MAIN();
