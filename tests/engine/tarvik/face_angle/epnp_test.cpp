#include "engine/tarvik/face_angle/epnp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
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

void Fill(Epnp& epnp, const std::vector<Point3>& model, const Rotation& r, const double t[3]) {
    tarvik_test::AddProjections(epnp, kCamera, model, r, t);
}

struct PoseCase {
    const char* name;
    bool model8;
    double rx, ry, rz;
    double tx, ty, tz;
};

class EpnpExactPose : public ::testing::TestWithParam<PoseCase> {};

// Exact projections: the solver returns the true rotation and translation with a reprojection error
// at the single-precision level of its decomposition.
TEST_P(EpnpExactPose, RecoversTheTruePose) {
    const PoseCase& c = GetParam();
    std::vector<Point3> model = c.model8 ? tarvik_test::Model8() : tarvik_test::Model16();
    Epnp epnp(static_cast<uint32_t>(model.size()));
    ASSERT_EQ(epnp.Init(), 0);
    Rotation truth = FromEuler(c.rx, c.ry, c.rz);
    const double t[3] = {c.tx, c.ty, c.tz};
    Fill(epnp, model, truth, t);
    double r[3][3] = {};
    double tEst[3] = {};
    double err = epnp.ComputePose(r, tEst, 3);
    EXPECT_GE(err, 0.0);
    EXPECT_LT(err, 0.01);
    // The null space comes from a single-precision decomposition.
    EXPECT_LT(AngleBetween(r, truth.m), 0.05);
    double rotErr = 0.0;
    double transErr = 0.0;
    Epnp::RelativeError(rotErr, transErr, truth.m, t, r, tEst);
    EXPECT_LT(rotErr, 1e-3);
    EXPECT_LT(transErr, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Poses, EpnpExactPose,
                         ::testing::Values(PoseCase{"m8_frontal", true, 0, 0, 0, 0, 0, 2500},
                                           PoseCase{"m8_yaw", true, 0, 45, 0, 30, -20, 2600},
                                           PoseCase{"m8_mixed", true, -35, 50, 80, -60, 40, 3000},
                                           PoseCase{"m8_roll", true, 10, -20, -85, 0, 0, 2200},
                                           PoseCase{"m16_frontal", false, 0, 0, 0, 0, 0, 600},
                                           PoseCase{"m16_pitch", false, 55, 0, 0, 10, 5, 650},
                                           PoseCase{"m16_mixed", false, -40, -55, 60, -25, 15, 700},
                                           PoseCase{"m16_roll", false, 20, 30, 89, 0, 0, 550}),
                         [](const ::testing::TestParamInfo<PoseCase>& info) { return info.param.name; });

TEST(Epnp, CorrespondencesBeyondTheCapacityAreIgnored) {
    std::vector<Point3> model = tarvik_test::Model8();
    Epnp epnp(static_cast<uint32_t>(model.size()));
    ASSERT_EQ(epnp.Init(), 0);
    Rotation truth = FromEuler(20, -30, 40);
    const double t[3] = {15, -10, 2500};
    Fill(epnp, model, truth, t);
    // Two wild correspondences that would ruin the pose if they were kept.
    epnp.AddCorrespondence(500, 500, -300, 10, 10);
    epnp.AddCorrespondence(-800, 0, 900, 600, 470);
    double r[3][3] = {};
    double tEst[3] = {};
    double err = epnp.ComputePose(r, tEst, 3);
    EXPECT_LT(err, 0.01);
    EXPECT_LT(AngleBetween(r, truth.m), 0.02);
}

TEST(Epnp, RefusedSolvesLeaveTheOutputsUntouched) {
    struct Case {
        const char* name;
        uint32_t capacity;
        bool addPoints;
        int size;
    };
    const Case cases[] = {
        {"size 2", 8, true, 2},
        {"no correspondences", 8, false, 3},
        {"capacity 0", 0, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Epnp epnp(c.capacity);
        ASSERT_EQ(epnp.Init(), 0);
        if (c.addPoints) {
            const double t[3] = {0, 0, 2500};
            Fill(epnp, tarvik_test::Model8(), FromEuler(0, 10, 0), t);
        }
        double r[3][3] = {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}};
        double tEst[3] = {7, 7, 7};
        EXPECT_EQ(epnp.ComputePose(r, tEst, c.size), -1.0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(tEst[i], 7.0);
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(r[i][j], 7.0);
            }
        }
    }
}

TEST(Epnp, SecondInitIsRefused) {
    tarvik_test::LogCapture capture;
    Epnp epnp(8);
    EXPECT_EQ(epnp.Init(), 0);
    EXPECT_EQ(epnp.Init(), -1);
    EXPECT_TRUE(capture.Has(3, "Epnp: Class pointer variable is not nullptr"));
}

// Each approximation's reprojection error goes to the debug log, never to the host's standard
// output; the smallest one is returned.
TEST(Epnp, LogsTheThreeErrorsAndReturnsTheSmallest) {
    std::vector<Point3> model = tarvik_test::Model16();
    Epnp epnp(static_cast<uint32_t>(model.size()));
    ASSERT_EQ(epnp.Init(), 0);
    Rotation truth = FromEuler(-20, 35, 10);
    const double t[3] = {5, 5, 600};
    Fill(epnp, model, truth, t);
    // A little disturbance so that the errors are not all zero.
    epnp.ResetCorrespondences();
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 2.0);
    for (const Point3& p : model) {
        double u = 0.0;
        double v = 0.0;
        Project(kCamera, truth, t, p, u, v);
        epnp.AddCorrespondence(p.x, p.y, p.z, u + noise(rng), v + noise(rng));
    }
    double r[3][3] = {};
    double tEst[3] = {};
    tarvik_test::LogCapture log;
    ::testing::internal::CaptureStdout();
    double err = epnp.ComputePose(r, tEst, 3);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    std::vector<double> logged;
    for (const std::string& message : log.Messages(0)) {
        const std::string prefix = "reprojection error " + std::to_string(logged.size()) + ": ";
        if (message.rfind(prefix, 0) == 0) {
            logged.push_back(std::stod(message.substr(prefix.size())));
        }
    }
    ASSERT_EQ(logged.size(), 3u);
    double smallest = logged[0];
    for (double e : logged) {
        smallest = e < smallest ? e : smallest;
    }
    EXPECT_GT(err, 0.0);
    EXPECT_NEAR(err, smallest, 1e-6);
    EXPECT_EQ(epnp.ReprojectionError(r, tEst), err);
}

TEST(Epnp, DecomposeRotation) {
    const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double a[3] = {9, 9, 9};
    Epnp::DecomposeRotation(identity, a, 3);
    EXPECT_EQ(a[0], 0.0);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(a[2], 0.0);

    const double c = std::cos(M_PI / 6.0);
    const double s = std::sin(M_PI / 6.0);
    const double roll[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    Epnp::DecomposeRotation(roll, a, 3);
    EXPECT_EQ(a[0], 0.0);
    EXPECT_EQ(a[1], 0.0);
    // The divisor is 3.14159 at single precision, not pi.
    EXPECT_NEAR(a[2], 30.000024, 5e-7);

    // Known pitch, yaw and roll (a[0] is the x angle with its sign inverted).
    Rotation r = FromEuler(-12.0, 25.0, -40.0);
    Epnp::DecomposeRotation(r.m, a, 3);
    EXPECT_NEAR(a[0], 12.0, 1e-4);
    EXPECT_NEAR(a[1], 25.0, 1e-4);
    EXPECT_NEAR(a[2], -40.0, 1e-4);

    double untouched[3] = {9, 9, 9};
    Epnp::DecomposeRotation(r.m, untouched, 2);
    EXPECT_EQ(untouched[0], 9.0);
}

TEST(Epnp, SignAndMax) {
    EXPECT_EQ(Epnp::Sign(5, 0), -5.0);
    EXPECT_EQ(Epnp::Sign(-5, 1), 5.0);
    EXPECT_EQ(Epnp::Sign(5, -1), -5.0);
    EXPECT_EQ(Epnp::Max(2, 3), 3.0);
    EXPECT_EQ(Epnp::Max(3, 2), 3.0);
}

TEST(Epnp, QuaternionsAndRelativeError) {
    const double theta = 0.7;
    Rotation rz = FromEuler(0, 0, theta * 180.0 / M_PI);
    double q[4] = {};
    Epnp::MatToQuat(rz.m, q, 4);
    EXPECT_NEAR(q[0], 0.0, 1e-12);
    EXPECT_NEAR(q[1], 0.0, 1e-12);
    EXPECT_NEAR(q[2], -std::sin(theta / 2), 1e-12);
    EXPECT_NEAR(q[3], std::cos(theta / 2), 1e-12);

    // Rotations through the other branches still give unit quaternions.
    for (const Rotation& r : {FromEuler(180, 0, 0), FromEuler(0, 170, 0), FromEuler(0, 0, 175)}) {
        Epnp::MatToQuat(r.m, q, 4);
        EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-12);
    }

    const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const double t1[3] = {0, 0, 10};
    const double t2[3] = {0, 3, 14};
    double rotErr = 0.0;
    double transErr = 0.0;
    Epnp::RelativeError(rotErr, transErr, identity, t1, rz.m, t2);
    EXPECT_NEAR(rotErr, 2.0 * std::sin(theta / 4), 1e-12);
    EXPECT_NEAR(transErr, 0.5, 1e-12);
}

// ---- linear algebra ----

struct Matrix {
    explicit Matrix(int r, int c) : rows(r), cols(c), data(r, std::vector<double>(c, 0.0)), ptrs(r) {
        for (int i = 0; i < r; ++i) {
            ptrs[i] = data[i].data();
        }
    }
    Matrix(const Matrix& other) : Matrix(other.rows, other.cols) {
        for (int i = 0; i < rows; ++i) {
            std::copy(other.data[i].begin(), other.data[i].end(), data[i].begin());
        }
    }
    Matrix& operator=(const Matrix&) = delete;
    double** Get() { return ptrs.data(); }
    int rows;
    int cols;
    std::vector<std::vector<double>> data;
    std::vector<double*> ptrs;
};

struct SvdCase {
    int m;
    int n;
    int rank;  // < n makes a rank-deficient matrix
};

class EpnpDsvd : public ::testing::TestWithParam<SvdCase> {};

// A = U diag(w) V^T with orthonormal U and V, values descending and non-negative, at single precision.
TEST_P(EpnpDsvd, DecomposesAndOrders) {
    const SvdCase& c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.m * 31 + c.n * 7 + c.rank));
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Matrix a(c.m, c.n);
    // Rank-limited: sum of rank outer products.
    for (int k = 0; k < c.rank; ++k) {
        std::vector<double> x(c.m), y(c.n);
        for (double& e : x) e = dist(rng);
        for (double& e : y) e = dist(rng);
        for (int i = 0; i < c.m; ++i) {
            for (int j = 0; j < c.n; ++j) {
                a.data[i][j] += x[i] * y[j] * 100.0;
            }
        }
    }
    Matrix original = a;
    Matrix v(c.n, c.n);
    std::vector<double> w(c.n);
    ASSERT_EQ(Epnp::Dsvd(a.Get(), c.m, c.n, w.data(), v.Get()), 1);
    double maxAbs = 0.0;
    for (auto& row : original.data) {
        for (double e : row) maxAbs = std::max(maxAbs, std::fabs(e));
    }
    for (int k = 0; k < c.n; ++k) {
        EXPECT_GE(w[k], 0.0);
        if (k > 0) {
            EXPECT_GE(w[k - 1], w[k]);
        }
    }
    // Every value the decomposition stores is a single-precision one (an optimiser that drops the
    // round trip through float gives full double values here).
    auto single = [](double x) { return static_cast<double>(static_cast<float>(x)) == x; };
    for (int k = 0; k < c.n; ++k) {
        EXPECT_TRUE(single(w[k])) << "w[" << k << "]";
    }
    for (int i = 0; i < c.m; ++i) {
        for (int j = 0; j < c.n; ++j) {
            EXPECT_TRUE(single(a.data[i][j])) << "U[" << i << "][" << j << "]";
        }
    }
    for (int i = 0; i < c.n; ++i) {
        for (int j = 0; j < c.n; ++j) {
            EXPECT_TRUE(single(v.data[i][j])) << "V[" << i << "][" << j << "]";
        }
    }
    for (int k = c.rank; k < c.n; ++k) {
        EXPECT_LT(w[k], 1e-5 * w[0]);
    }
    for (int i = 0; i < c.m; ++i) {
        for (int j = 0; j < c.n; ++j) {
            double sum = 0.0;
            for (int k = 0; k < c.n; ++k) {
                sum += a.data[i][k] * w[k] * v.data[j][k];
            }
            EXPECT_NEAR(sum, original.data[i][j], 1e-5 * maxAbs * c.n);
        }
    }
    for (int p = 0; p < c.n; ++p) {
        for (int q = 0; q < c.n; ++q) {
            double vv = 0.0;
            for (int i = 0; i < c.n; ++i) vv += v.data[i][p] * v.data[i][q];
            EXPECT_NEAR(vv, p == q ? 1.0 : 0.0, 1e-5);
            if (p < c.rank && q < c.rank) {
                double uu = 0.0;
                for (int i = 0; i < c.m; ++i) uu += a.data[i][p] * a.data[i][q];
                EXPECT_NEAR(uu, p == q ? 1.0 : 0.0, 1e-5);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EpnpDsvd,
                         ::testing::Values(SvdCase{1, 1, 1}, SvdCase{3, 3, 3}, SvdCase{3, 3, 2}, SvdCase{6, 4, 4},
                                           SvdCase{6, 5, 5}, SvdCase{7, 3, 3}, SvdCase{12, 12, 12}, SvdCase{12, 12, 8},
                                           SvdCase{32, 12, 12}));

TEST(Epnp, DsvdRefusesBadShapes) {
    Matrix a(2, 3);
    Matrix v(3, 3);
    double w[3] = {};
    EXPECT_EQ(Epnp::Dsvd(a.Get(), 2, 3, w, v.Get()), 0);
    EXPECT_EQ(Epnp::Dsvd(a.Get(), 2, 0, w, v.Get()), -1);
}

TEST(Epnp, SolversFindTheLeastSquaresSolution) {
    // Consistent overdetermined system: both solvers return the exact solution.
    const double xTrue[4] = {1.5, -2.0, 0.25, 3.0};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Matrix a(6, 4);
    double b[6] = {};
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 4; ++j) {
            a.data[i][j] = dist(rng);
            b[i] += a.data[i][j] * xTrue[j];
        }
    }
    Matrix aSvd = a;
    double x[4] = {};
    Epnp::Solver(aSvd.Get(), 6, 4, b, x);
    for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(x[j], xTrue[j], 1e-4);
    }
    double bQr[6];
    std::copy(b, b + 6, bQr);
    double xQr[4] = {};
    Epnp::QrSolve(a.Get(), 6, 4, bQr, xQr);
    for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(xQr[j], xTrue[j], 1e-12);
    }
}

// A singular Gauss-Newton system is reported on standard error; the unknowns of the unfactored columns
// become 0 and the factored ones are still solved, with no division by a zero scale.
TEST(Epnp, QrSolveOnASingularSystem) {
    Matrix a(6, 4);
    double b[6] = {};
    for (int i = 0; i < 6; ++i) {
        a.data[i][0] = i + 1.0;
        b[i] = 2.0 * (i + 1.0);
    }
    double x[4] = {9, 9, 9, 9};
    ::testing::internal::CaptureStderr();
    Epnp::QrSolve(a.Get(), 6, 4, b, x);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "God damnit, A is singular, this shouldn't happen.\n");
    EXPECT_NEAR(x[0], 2.0, 1e-12);
    EXPECT_EQ(x[1], 0.0);
    EXPECT_EQ(x[2], 0.0);
    EXPECT_EQ(x[3], 0.0);

    Matrix zero(6, 4);
    double bz[6] = {1, 2, 3, 4, 5, 6};
    double xz[4] = {9, 9, 9, 9};
    ::testing::internal::CaptureStderr();
    Epnp::QrSolve(zero.Get(), 6, 4, bz, xz);
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
    for (double e : xz) {
        EXPECT_EQ(e, 0.0);
    }
}

TEST(Epnp, InvertMatrix) {
    const double a[3][3] = {{2, 1, 0}, {1, 3, 1}, {0, 1, 4}};
    double b[3][3];
    Epnp::InvertMatrix(a, b);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += a[i][k] * b[k][j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12);
        }
    }
}

}  // namespace
