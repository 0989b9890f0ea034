// Synthetic poses for the head-pose tests: the two face models, rotations from Euler angles and exact
// pinhole projections.
#ifndef TARVIK_TESTS_SUPPORT_POSE_FIXTURE_H
#define TARVIK_TESTS_SUPPORT_POSE_FIXTURE_H

#include <cmath>
#include <vector>

namespace tarvik_test {

struct Point3 {
    double x, y, z;
};

// The 8-point model of the 71-point layout, its origin at entry 1.
inline std::vector<Point3> Model8() {
    return {{0, -210, 100},   {0, 0, 0},        {-270, -200, 125}, {-100, -200, 125},
            {100, -200, 125}, {270, -200, 125}, {-125, 150, 125},  {125, 150, 125}};
}

// The 16-point model of the 19- and 145-point layouts, its origin at entry 10.
inline std::vector<Point3> Model16() {
    return {{-62.346189, -40.947061, 51.202482},
            {-52.514371, -50.355254, 44.216207},
            {-12.862496, -48.272218, 24.980662},
            {10.829853, -48.976492, 24.896856},
            {49.964224, -50.887806, 42.297495},
            {58.827068, -41.775714, 48.563806},
            {-47.274073, -29.05687, 43.986049},
            {-20.875051, -28.340201, 36.836972},
            {18.039085, -28.617765, 36.282314},
            {43.944022, -29.671974, 41.842223},
            {0, 0, 0},
            {-30.14305, 37.027257, 34.70775},
            {-7.911373, 27.443592, 14.336705},
            {7.14866, 27.450001, 14.226065},
            {27.567629, 36.494465, 33.730667},
            {-0.845234, 48.810188, 13.356434}};
}

struct Rotation {
    double m[3][3];
};

// R = Rz(rz) * Ry(ry) * Rx(rx), angles in degrees.
inline Rotation FromEuler(double rxDeg, double ryDeg, double rzDeg) {
    const double k = M_PI / 180.0;
    double cx = std::cos(rxDeg * k), sx = std::sin(rxDeg * k);
    double cy = std::cos(ryDeg * k), sy = std::sin(ryDeg * k);
    double cz = std::cos(rzDeg * k), sz = std::sin(rzDeg * k);
    Rotation r = {{{cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
                   {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
                   {-sy, cy * sx, cy * cx}}};
    return r;
}

// Angle in degrees of the rotation taking a to b.
inline double AngleBetween(const double a[3][3], const double b[3][3]) {
    double trace = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            trace += a[k][i] * b[k][i];
        }
    }
    double c = (trace - 1.0) / 2.0;
    c = c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
    return std::acos(c) * 180.0 / M_PI;
}

struct Camera {
    double uc, vc, fu, fv;
};

inline void Project(const Camera& cam, const Rotation& r, const double t[3], const Point3& p, double& u, double& v) {
    double xc = r.m[0][0] * p.x + r.m[0][1] * p.y + r.m[0][2] * p.z + t[0];
    double yc = r.m[1][0] * p.x + r.m[1][1] * p.y + r.m[1][2] * p.z + t[1];
    double zc = r.m[2][0] * p.x + r.m[2][1] * p.y + r.m[2][2] * p.z + t[2];
    u = cam.uc + cam.fu * xc / zc;
    v = cam.vc + cam.fv * yc / zc;
}

// Hands a solver (Epnp) the camera and the exact projections of the model under r and t.
template <typename Solver>
void AddProjections(Solver& solver, const Camera& cam, const std::vector<Point3>& model, const Rotation& r,
                    const double t[3]) {
    solver.SetInternalParameters(cam.uc, cam.vc, cam.fu, cam.fv);
    solver.ResetCorrespondences();
    for (const Point3& p : model) {
        double u = 0.0;
        double v = 0.0;
        Project(cam, r, t, p, u, v);
        solver.AddCorrespondence(p.x, p.y, p.z, u, v);
    }
}

}  // namespace tarvik_test

#endif
