#include "engine/tarvik/face_angle/epnp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

#include "engine/tarvik/common/tarvik_log_internal.h"

namespace ovra {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
// The single-precision value of 3.14159, used in double precision.
constexpr double kPi = 3.141590118408203;
constexpr int kMaxDim = 1000;
constexpr int kMaxSweeps = 30;

// The decomposition keeps every stored entry, singular value and update term at single precision.
inline double Sp(double x) { return static_cast<double>(static_cast<float>(x)); }

double Pythag(double a, double b) {
    double absa = std::fabs(a);
    double absb = std::fabs(b);
    if (absa > absb) {
        double r = absb / absa;
        return absa * std::sqrt(1.0 + r * r);
    }
    if (absb == 0.0) {
        return 0.0;
    }
    double r = absa / absb;
    return absb * std::sqrt(1.0 + r * r);
}

// Working values of one solve live in the object that needs them when they are few: every matrix and
// vector of a solve with up to ten correspondences (the face model has eight) fits, so a solve
// allocates nothing; larger ones come from the heap, without throwing.
constexpr int kInlineValues = 256;
constexpr int kInlineRows = 32;

// A zeroed working vector; null (== nullptr) when its allocation failed.
class WorkVector {
public:
    explicit WorkVector(int n) {
        if (n <= 0) {
            return;
        }
        if (n <= kInlineValues) {
            data_ = inline_;
        } else {
            heap_.reset(new (std::nothrow) double[n]);
            data_ = heap_.get();
        }
        if (data_ != nullptr) {
            std::fill(data_, data_ + n, 0.0);
        }
    }
    WorkVector(const WorkVector&) = delete;
    WorkVector& operator=(const WorkVector&) = delete;

    double* get() const { return data_; }
    double& operator[](int i) const { return data_[i]; }
    bool operator==(std::nullptr_t) const { return data_ == nullptr; }

private:
    double inline_[kInlineValues];
    std::unique_ptr<double[]> heap_;
    double* data_ = nullptr;
};

// A zeroed working matrix as row pointers over one block of rows x cols values.
class RowMatrix {
public:
    RowMatrix(int rows, int cols) {
        if (rows <= 0 || cols <= 0) {
            return;
        }
        const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
        double* block = inlineValues_;
        double** pointers = inlineRows_;
        if (count > static_cast<size_t>(kInlineValues) || rows > kInlineRows) {
            heapValues_.reset(new (std::nothrow) double[count]);
            heapRows_.reset(new (std::nothrow) double*[rows]);
            block = heapValues_.get();
            pointers = heapRows_.get();
            if (block == nullptr || pointers == nullptr) {
                return;
            }
        }
        std::fill(block, block + count, 0.0);
        for (int r = 0; r < rows; ++r) {
            pointers[r] = block + static_cast<size_t>(r) * static_cast<size_t>(cols);
        }
        data_ = pointers;
    }
    RowMatrix(const RowMatrix&) = delete;
    RowMatrix& operator=(const RowMatrix&) = delete;

    bool Ok() const { return data_ != nullptr; }
    double** Get() { return data_; }
    double* operator[](int r) { return data_[r]; }

private:
    double inlineValues_[kInlineValues];
    double* inlineRows_[kInlineRows];
    std::unique_ptr<double[]> heapValues_;
    std::unique_ptr<double*[]> heapRows_;
    double** data_ = nullptr;
};

}  // namespace

Epnp::Epnp(uint32_t maxCorrespondences) : maxCorrespondences_(maxCorrespondences) {}

Epnp::~Epnp() {
    delete[] worldPoints_;
    delete[] imagePoints_;
    delete[] alphas_;
    delete[] cameraPoints_;
}

int Epnp::Init() {
    if (maxCorrespondences_ == 0) {
        return 0;
    }
    if (worldPoints_ != nullptr || imagePoints_ != nullptr || alphas_ != nullptr || cameraPoints_ != nullptr) {
        TK_LOGE("Epnp: Class pointer variable is not nullptr");
        return -1;
    }
    size_t n = maxCorrespondences_;
    worldPoints_ = new (std::nothrow) double[3 * n]();
    imagePoints_ = new (std::nothrow) double[2 * n]();
    alphas_ = new (std::nothrow) double[4 * n]();
    cameraPoints_ = new (std::nothrow) double[3 * n]();
    if (worldPoints_ == nullptr || imagePoints_ == nullptr || alphas_ == nullptr || cameraPoints_ == nullptr) {
        return -1;
    }
    return 0;
}

void Epnp::SetInternalParameters(double uc, double vc, double fu, double fv) {
    uc_ = uc;
    vc_ = vc;
    fu_ = fu;
    fv_ = fv;
}

void Epnp::ResetCorrespondences() { correspondenceNum_ = 0; }

void Epnp::AddCorrespondence(double X, double Y, double Z, double u, double v) {
    if (correspondenceNum_ >= maxCorrespondences_ || worldPoints_ == nullptr || imagePoints_ == nullptr) {
        return;
    }
    worldPoints_[3 * correspondenceNum_] = X;
    worldPoints_[3 * correspondenceNum_ + 1] = Y;
    worldPoints_[3 * correspondenceNum_ + 2] = Z;
    imagePoints_[2 * correspondenceNum_] = u;
    imagePoints_[2 * correspondenceNum_ + 1] = v;
    ++correspondenceNum_;
}

double Epnp::ComputePose(double R[3][3], double t[3], int size) {
    if (size < 3) {
        return -1.0;
    }
    ChooseControlPoints();
    ComputeBarycentricCoordinates();
    int n = static_cast<int>(correspondenceNum_);
    if (n == 0 || 2 * n >= 1002 || correspondenceNum_ > maxCorrespondences_) {
        return -1.0;
    }

    RowMatrix ut(12, 12);
    {
        RowMatrix m(2 * n, 12);
        if (!m.Ok()) {
            return -1.0;
        }
        for (int i = 0; i < n; ++i) {
            FillM(m.Get(), 2 * i, alphas_ + 4 * i, imagePoints_[2 * i], imagePoints_[2 * i + 1]);
        }
        RowMatrix mtm(12, 12);
        RowMatrix v(12, 12);
        WorkVector d(12);
        if (!mtm.Ok() || !v.Ok() || !ut.Ok() || d == nullptr) {
            return -1.0;
        }
        MulTransposed(m.Get(), 2 * n, 12, mtm.Get());
        Dsvd(mtm.Get(), 12, 12, d.get(), v.Get());
        TransposeMatrix(mtm.Get(), ut.Get(), 12, 12);
    }

    RowMatrix l6x10(6, 10);
    if (!l6x10.Ok()) {
        return -1.0;
    }
    double rho[6] = {};
    ComputeL6x10(ut.Get(), l6x10.Get());
    ComputeRho(rho, 6);

    double betas[3][4] = {};
    double rs[3][3][3] = {};
    double ts[3][3] = {};
    double errors[3] = {};
    using FindBetas = void (*)(double**, const double*, double*, int);
    const FindBetas approximations[3] = {&Epnp::FindBetasApprox1, &Epnp::FindBetasApprox2, &Epnp::FindBetasApprox3};
    for (int k = 0; k < 3; ++k) {
        approximations[k](l6x10.Get(), rho, betas[k], 6);
        GaussNewton(l6x10.Get(), rho, betas[k], 6);
        errors[k] = computeRAndT(ut.Get(), betas[k], rs[k], ts[k]);
        // The library keeps the host's standard output clean: the errors go to the debug log.
        TK_LOGD("reprojection error %d: %f", k, errors[k]);
    }

    int chosen = 0;
    if (errors[1] < errors[0]) {
        chosen = 1;
    }
    if (errors[2] < errors[chosen]) {
        chosen = 2;
    }
    CopyRAndT(rs[chosen], ts[chosen], R, t);
    return errors[chosen];
}

void Epnp::ChooseControlPoints() {
    if (worldPoints_ == nullptr) {
        return;
    }
    int n = static_cast<int>(correspondenceNum_);
    for (int j = 0; j < 3; ++j) {
        controlPointsWorld_[0][j] = 0.0;
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < 3; ++j) {
            controlPointsWorld_[0][j] += worldPoints_[3 * i + j];
        }
    }
    if (n > 0) {
        for (int j = 0; j < 3; ++j) {
            controlPointsWorld_[0][j] /= n;
        }
    }

    RowMatrix p(n, 3);
    RowMatrix s(3, 3);
    RowMatrix v(3, 3);
    double w[3] = {};
    if (!s.Ok() || !v.Ok()) {
        return;
    }
    if (p.Ok()) {
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < 3; ++j) {
                p[i][j] = worldPoints_[3 * i + j] - controlPointsWorld_[0][j];
            }
        }
        MulTransposed(p.Get(), n, 3, s.Get());
    }
    Dsvd(s.Get(), 3, 3, w, v.Get());
    for (int j = 1; j < 4; ++j) {
        double k = n > 0 ? std::sqrt(w[j - 1] / n) : 0.0;
        for (int i = 0; i < 3; ++i) {
            controlPointsWorld_[j][i] = controlPointsWorld_[0][i] + k * v[j - 1][i];
        }
    }
}

void Epnp::ComputeBarycentricCoordinates() {
    if (correspondenceNum_ == 0 || worldPoints_ == nullptr || alphas_ == nullptr) {
        return;
    }
    double cc[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 1; j < 4; ++j) {
            cc[i][j - 1] = controlPointsWorld_[j][i] - controlPointsWorld_[0][i];
        }
    }
    double ccInv[3][3];
    InvertMatrix(cc, ccInv);
    for (uint32_t i = 0; i < correspondenceNum_; ++i) {
        const double* pi = worldPoints_ + 3 * i;
        double* a = alphas_ + 4 * i;
        for (int j = 0; j < 3; ++j) {
            a[1 + j] = ccInv[j][0] * (pi[0] - controlPointsWorld_[0][0]) +
                       ccInv[j][1] * (pi[1] - controlPointsWorld_[0][1]) +
                       ccInv[j][2] * (pi[2] - controlPointsWorld_[0][2]);
        }
        a[0] = 1.0 - a[1] - a[2] - a[3];
    }
}

void Epnp::FillM(double** m, int row, const double* alphas, double u, double v) const {
    double* m1 = m[row];
    double* m2 = m[row + 1];
    for (int i = 0; i < 4; ++i) {
        m1[3 * i] = alphas[i] * fu_;
        m1[3 * i + 1] = 0.0;
        m1[3 * i + 2] = alphas[i] * (uc_ - u);
        m2[3 * i] = 0.0;
        m2[3 * i + 1] = alphas[i] * fv_;
        m2[3 * i + 2] = alphas[i] * (vc_ - v);
    }
}

void Epnp::MulTransposed(double** a, int m, int n, double** p) {
    if (m < 1 || m > kMaxDim || n < 1 || n > kMaxDim) {
        return;
    }
    // The columns of A as rows, so that every product runs along contiguous memory.
    RowMatrix at(n, m);
    if (!at.Ok()) {
        return;
    }
    TransposeMatrix(a, at.Get(), m, n);
    for (int i = 0; i < n; ++i) {
        for (int j = i; j < n; ++j) {
            double sum = 0.0;
            const double* ri = at[i];
            const double* rj = at[j];
            for (int k = 0; k < m; ++k) {
                sum += ri[k] * rj[k];
            }
            p[i][j] = sum;
            p[j][i] = sum;
        }
    }
}

void Epnp::TransposeMatrix(double** a, double** b, int m, int n) {
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            b[j][i] = a[i][j];
        }
    }
}

// ---- Golub-Reinsch singular value decomposition ----

void Epnp::DsvdLeftHandReduction(double** a, int m, int n, int i, double& g, double& scale) {
    double s = 0.0;
    for (int k = i; k < m; ++k) {
        scale += std::fabs(a[k][i]);
    }
    if (scale <= kEpsilon) {
        return;
    }
    for (int k = i; k < m; ++k) {
        a[k][i] = Sp(a[k][i] / scale);
        s += a[k][i] * a[k][i];
    }
    double f = a[i][i];
    g = -Sign(std::sqrt(s), f);
    double h = f * g - s;
    a[i][i] = Sp(f - g);
    for (int j = i + 1; j < n; ++j) {
        double sum = 0.0;
        for (int k = i; k < m; ++k) {
            sum += a[k][i] * a[k][j];
        }
        double ratio = sum / h;
        for (int k = i; k < m; ++k) {
            a[k][j] = Sp(a[k][j] + Sp(ratio * a[k][i]));
        }
    }
    for (int k = i; k < m; ++k) {
        a[k][i] = Sp(a[k][i] * scale);
    }
}

void Epnp::DsvdBidiagonal(double** a, int m, int n, double* w, double* rv1, double& anorm, double& g) {
    double scale = 0.0;
    g = 0.0;
    anorm = 0.0;
    for (int i = 0; i < n; ++i) {
        int l = i + 1;
        rv1[i] = Sp(scale * g);
        g = 0.0;
        scale = 0.0;
        if (i < m) {
            DsvdLeftHandReduction(a, m, n, i, g, scale);
        }
        w[i] = Sp(scale * g);
        g = 0.0;
        scale = 0.0;
        if (i < m && i != n - 1) {
            double s = 0.0;
            for (int k = l; k < n; ++k) {
                scale += std::fabs(a[i][k]);
            }
            if (scale > kEpsilon) {
                for (int k = l; k < n; ++k) {
                    a[i][k] = Sp(a[i][k] / scale);
                    s += a[i][k] * a[i][k];
                }
                double f = a[i][l];
                g = -Sign(std::sqrt(s), f);
                double h = f * g - s;
                a[i][l] = Sp(f - g);
                for (int k = l; k < n; ++k) {
                    rv1[k] = Sp(a[i][k] / h);
                }
                for (int j = l; j < m; ++j) {
                    double sum = 0.0;
                    for (int k = l; k < n; ++k) {
                        sum += a[j][k] * a[i][k];
                    }
                    for (int k = l; k < n; ++k) {
                        a[j][k] = Sp(a[j][k] + Sp(sum * rv1[k]));
                    }
                }
                for (int k = l; k < n; ++k) {
                    a[i][k] = Sp(a[i][k] * scale);
                }
            }
        }
        anorm = Max(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
    }
}

void Epnp::DsvdRightHandTransform(double** a, int n, double** v, const double* rv1, double g) {
    int l = n;
    for (int i = n - 1; i >= 0; --i) {
        if (i < n - 1) {
            if (std::fabs(g) > kEpsilon) {
                // Double division avoids a possible underflow.
                for (int j = l; j < n; ++j) {
                    v[j][i] = Sp((a[i][j] / a[i][l]) / g);
                }
                for (int j = l; j < n; ++j) {
                    double s = 0.0;
                    for (int k = l; k < n; ++k) {
                        s += a[i][k] * v[k][j];
                    }
                    for (int k = l; k < n; ++k) {
                        v[k][j] = Sp(v[k][j] + Sp(s * v[k][i]));
                    }
                }
            }
            for (int j = l; j < n; ++j) {
                v[i][j] = 0.0;
                v[j][i] = 0.0;
            }
        }
        v[i][i] = 1.0;
        g = rv1[i];
        l = i;
    }
}

void Epnp::DsvdLeftHandTransform(double** a, int m, int n, const double* w) {
    for (int i = (m < n ? m : n) - 1; i >= 0; --i) {
        int l = i + 1;
        double g = w[i];
        for (int j = l; j < n; ++j) {
            a[i][j] = 0.0;
        }
        if (std::fabs(g) > kEpsilon) {
            g = 1.0 / g;
            for (int j = l; j < n; ++j) {
                double s = 0.0;
                for (int k = l; k < m; ++k) {
                    s += a[k][i] * a[k][j];
                }
                double f = (s / a[i][i]) * g;
                for (int k = i; k < m; ++k) {
                    a[k][j] = Sp(a[k][j] + Sp(f * a[k][i]));
                }
            }
            for (int j = i; j < m; ++j) {
                a[j][i] = Sp(a[j][i] * g);
            }
        } else {
            for (int j = i; j < m; ++j) {
                a[j][i] = 0.0;
            }
        }
        a[i][i] = Sp(a[i][i] + 1.0);
    }
}

// Split test: true when the superdiagonal entry above l (l > 0) must be cancelled first because
// the diagonal entry w[l-1] is negligible; false when rv1[l] itself is negligible.
bool Epnp::DvsdGetFlag(const double* w, const double* rv1, int k, int& l) {
    for (l = k; l >= 0; --l) {
        if (l == 0 || std::fabs(rv1[l]) < kEpsilon) {
            return false;
        }
        if (std::fabs(w[l - 1]) < kEpsilon) {
            return true;
        }
    }
    l = 0;
    return false;
}

void Epnp::DvsdDiagonalizeBidiagonal(double** a, int m, int n, double* w, double** v, double* rv1, double anorm) {
    for (int k = n - 1; k >= 0; --k) {
        for (int its = 0; its < kMaxSweeps; ++its) {
            int l = k;
            bool flag = DvsdGetFlag(w, rv1, k, l);
            if (flag) {
                int nm = l - 1;
                double c = 0.0;
                double s = 1.0;
                for (int i = l; i <= k; ++i) {
                    double f = s * rv1[i];
                    rv1[i] = Sp(c * rv1[i]);
                    if (std::fabs(f) + anorm == anorm) {
                        break;
                    }
                    double g = w[i];
                    double h = Pythag(f, g);
                    w[i] = Sp(h);
                    if (std::fabs(h) <= kEpsilon) {
                        break;
                    }
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (int j = 0; j < m; ++j) {
                        double y = a[j][nm];
                        double z = a[j][i];
                        a[j][nm] = Sp(y * c + z * s);
                        a[j][i] = Sp(z * c - y * s);
                    }
                }
            }
            double z = w[k];
            if (l == k) {
                if (z < 0.0) {
                    w[k] = -z;
                    for (int j = 0; j < n; ++j) {
                        v[j][k] = -v[j][k];
                    }
                }
                break;
            }
            // Shift from the bottom 2 x 2 minor.
            double x = w[l];
            int nm = k - 1;
            double y = w[nm];
            double g = rv1[nm];
            double h = rv1[k];
            double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = Pythag(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + Sign(g, f))) - h)) / x;
            // Next QR transformation.
            double c = 1.0;
            double s = 1.0;
            for (int j = l; j <= nm; ++j) {
                int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = Pythag(f, h);
                rv1[j] = Sp(z);
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int jj = 0; jj < n; ++jj) {
                    double vx = v[jj][j];
                    double vz = v[jj][i];
                    v[jj][j] = Sp(vx * c + vz * s);
                    v[jj][i] = Sp(vz * c - vx * s);
                }
                z = Pythag(f, h);
                w[j] = Sp(z);
                // The rotation is arbitrary when z = 0.
                if (std::fabs(z) > kEpsilon) {
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int jj = 0; jj < m; ++jj) {
                    double ay = a[jj][j];
                    double az = a[jj][i];
                    a[jj][j] = Sp(ay * c + az * s);
                    a[jj][i] = Sp(az * c - ay * s);
                }
            }
            rv1[l] = 0.0;
            rv1[k] = Sp(f);
            w[k] = Sp(x);
        }
    }
}

int Epnp::Dsvd(double** a, int m, int n, double* w, double** v) {
    if (m < n) {
        return 0;
    }
    if (n < 1 || n > kMaxDim) {
        return -1;
    }
    WorkVector rv1(n);
    if (rv1 == nullptr) {
        return 0;
    }
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            a[i][j] = Sp(a[i][j]);
        }
    }
    double anorm = 0.0;
    double g = 0.0;
    DsvdBidiagonal(a, m, n, w, rv1.get(), anorm, g);
    DsvdRightHandTransform(a, n, v, rv1.get(), g);
    DsvdLeftHandTransform(a, m, n, w);
    DvsdDiagonalizeBidiagonal(a, m, n, w, v, rv1.get(), anorm);

    // Descending order, columns of U and V following their values.
    for (int i = 0; i < n - 1; ++i) {
        int best = i;
        for (int j = i + 1; j < n; ++j) {
            if (w[j] > w[best]) {
                best = j;
            }
        }
        if (best == i) {
            continue;
        }
        double tw = w[i];
        w[i] = w[best];
        w[best] = tw;
        for (int r = 0; r < m; ++r) {
            double ta = a[r][i];
            a[r][i] = a[r][best];
            a[r][best] = ta;
        }
        for (int r = 0; r < n; ++r) {
            double tv = v[r][i];
            v[r][i] = v[r][best];
            v[r][best] = tv;
        }
    }
    return 1;
}

// ---- least squares ----

void Epnp::SingularValueDecompositionSolve(double** u, const double* w, double** v, int m, int n, const double* b,
                                           double* x, double threshold) {
    double floor = w[0] * kEpsilon * n;
    if (threshold < floor) {
        threshold = floor;
    }
    for (int j = 0; j < n; ++j) {
        x[j] = 0.0;
    }
    for (int k = 0; k < n; ++k) {
        if (!(w[k] > threshold)) {
            continue;
        }
        double proj = 0.0;
        for (int l = 0; l < m; ++l) {
            proj += u[l][k] * b[l];
        }
        proj /= w[k];
        for (int j = 0; j < n; ++j) {
            x[j] += proj * v[j][k];
        }
    }
}

void Epnp::Solver(double** a, int m, int n, const double* b, double* x) {
    if (m < 1 || m > kMaxDim || n < 1 || n > kMaxDim) {
        return;
    }
    WorkVector w(n);
    RowMatrix v(n, n);
    if (w == nullptr || !v.Ok()) {
        return;
    }
    Dsvd(a, m, n, w.get(), v.Get());
    SingularValueDecompositionSolve(a, w.get(), v.Get(), m, n, b, x, 0.0);
}

void Epnp::QrSolveStepOne(double** a, int m, int n, double* d1, double* d2) {
    for (int k = 0; k < n; ++k) {
        double eta = 0.0;
        for (int i = k; i < m; ++i) {
            double elt = std::fabs(a[i][k]);
            if (eta < elt) {
                eta = elt;
            }
        }
        if (eta == 0.0) {
            d1[k] = 0.0;
            d2[k] = 0.0;
            std::fputs("God damnit, A is singular, this shouldn't happen.\n", stderr);
            return;
        }
        double sum = 0.0;
        for (int i = k; i < m; ++i) {
            a[i][k] /= eta;
            sum += a[i][k] * a[i][k];
        }
        double sigma = std::sqrt(sum);
        if (a[k][k] < 0.0) {
            sigma = -sigma;
        }
        a[k][k] += sigma;
        d1[k] = sigma * a[k][k];
        d2[k] = -eta * sigma;
        for (int j = k + 1; j < n; ++j) {
            double s = 0.0;
            for (int i = k; i < m; ++i) {
                s += a[i][k] * a[i][j];
            }
            double tau = s / d1[k];
            for (int i = k; i < m; ++i) {
                a[i][j] -= tau * a[i][k];
            }
        }
    }
}

// Columns left unfactored by a singular system have zero scales: they are skipped and their unknowns
// set to 0, which leaves the least-squares solution over the columns factored before them.
void Epnp::QrSolveStepTwo(double** a, int m, int n, double* b, double* x, const double* d1, const double* d2) {
    for (int j = 0; j < n; ++j) {
        if (d1[j] == 0.0) {
            continue;
        }
        double tau = 0.0;
        for (int i = j; i < m; ++i) {
            tau += a[i][j] * b[i];
        }
        tau /= d1[j];
        for (int i = j; i < m; ++i) {
            b[i] -= tau * a[i][j];
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        if (d2[i] == 0.0) {
            x[i] = 0.0;
            continue;
        }
        double sum = 0.0;
        for (int j = i + 1; j < n; ++j) {
            sum += a[i][j] * x[j];
        }
        x[i] = (b[i] - sum) / d2[i];
    }
}

void Epnp::QrSolve(double** a, int m, int n, double* b, double* x) {
    if (m < 1 || m > kMaxDim || n < 1 || n > m) {
        return;
    }
    WorkVector d1(m);
    WorkVector d2(m);
    if (d1 == nullptr || d2 == nullptr) {
        return;
    }
    QrSolveStepOne(a, m, n, d1.get(), d2.get());
    QrSolveStepTwo(a, m, n, b, x, d1.get(), d2.get());
}

// ---- null-space coefficients ----

void Epnp::ComputeL6x10(double** ut, double** l6x10) {
    const double* v[4] = {ut[11], ut[10], ut[9], ut[8]};
    double dv[4][6][3];
    for (int i = 0; i < 4; ++i) {
        int a = 0;
        int b = 1;
        for (int j = 0; j < 6; ++j) {
            for (int c = 0; c < 3; ++c) {
                dv[i][j][c] = v[i][3 * a + c] - v[i][3 * b + c];
            }
            ++b;
            if (b > 3) {
                ++a;
                b = a + 1;
            }
        }
    }
    for (int i = 0; i < 6; ++i) {
        double* row = l6x10[i];
        row[0] = Dot(dv[0][i], dv[0][i]);
        row[1] = 2.0 * Dot(dv[0][i], dv[1][i]);
        row[2] = Dot(dv[1][i], dv[1][i]);
        row[3] = 2.0 * Dot(dv[0][i], dv[2][i]);
        row[4] = 2.0 * Dot(dv[1][i], dv[2][i]);
        row[5] = Dot(dv[2][i], dv[2][i]);
        row[6] = 2.0 * Dot(dv[0][i], dv[3][i]);
        row[7] = 2.0 * Dot(dv[1][i], dv[3][i]);
        row[8] = 2.0 * Dot(dv[2][i], dv[3][i]);
        row[9] = Dot(dv[3][i], dv[3][i]);
    }
}

void Epnp::ComputeRho(double* rho, int size) const {
    if (size < 6) {
        return;
    }
    rho[0] = Dist2(controlPointsWorld_[0], controlPointsWorld_[1]);
    rho[1] = Dist2(controlPointsWorld_[0], controlPointsWorld_[2]);
    rho[2] = Dist2(controlPointsWorld_[0], controlPointsWorld_[3]);
    rho[3] = Dist2(controlPointsWorld_[1], controlPointsWorld_[2]);
    rho[4] = Dist2(controlPointsWorld_[1], controlPointsWorld_[3]);
    rho[5] = Dist2(controlPointsWorld_[2], controlPointsWorld_[3]);
}

namespace {

// Solves L restricted to the given columns against rho; false when the working matrix is missing.
bool SolveColumns(double** l6x10, const double* rho, const int* columns, int count, double* b) {
    RowMatrix sub(6, count);
    if (!sub.Ok()) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < count; ++j) {
            sub[i][j] = l6x10[i][columns[j]];
        }
    }
    Epnp::Solver(sub.Get(), 6, count, rho, b);
    return true;
}

// beta0 and beta1 from B0, B1, B2 (the squares and the cross term of the first two coefficients).
void FirstTwoBetas(const double* b, double* betas) {
    if (b[0] < 0.0) {
        betas[0] = std::sqrt(-b[0]);
        betas[1] = b[2] < 0.0 ? std::sqrt(-b[2]) : 0.0;
    } else {
        betas[0] = std::sqrt(b[0]);
        betas[1] = b[2] > 0.0 ? std::sqrt(b[2]) : 0.0;
    }
    if (b[1] < 0.0) {
        betas[0] = -betas[0];
    }
}

}  // namespace

// betas10 = [B11 B12 B22 B13 B23 B33 B14 B24 B34 B44]; this approximation uses B11 B12 B13 B14.
void Epnp::FindBetasApprox1(double** l6x10, const double* rho, double* betas, int size) {
    if (size < 6) {
        return;
    }
    const int columns[4] = {0, 1, 3, 6};
    double b[4] = {};
    if (!SolveColumns(l6x10, rho, columns, 4, b)) {
        return;
    }
    if (b[0] < 0.0) {
        betas[0] = std::sqrt(-b[0]);
        betas[1] = -b[1] / betas[0];
        betas[2] = -b[2] / betas[0];
        betas[3] = -b[3] / betas[0];
    } else {
        betas[0] = std::sqrt(b[0]);
        betas[1] = b[1] / betas[0];
        betas[2] = b[2] / betas[0];
        betas[3] = b[3] / betas[0];
    }
}

// Uses B11 B12 B22.
void Epnp::FindBetasApprox2(double** l6x10, const double* rho, double* betas, int size) {
    if (size < 6) {
        return;
    }
    const int columns[3] = {0, 1, 2};
    double b[3] = {};
    if (!SolveColumns(l6x10, rho, columns, 3, b)) {
        return;
    }
    FirstTwoBetas(b, betas);
    betas[2] = 0.0;
    betas[3] = 0.0;
}

// Uses B11 B12 B22 B13 B23.
void Epnp::FindBetasApprox3(double** l6x10, const double* rho, double* betas, int size) {
    if (size < 6) {
        return;
    }
    const int columns[5] = {0, 1, 2, 3, 4};
    double b[5] = {};
    if (!SolveColumns(l6x10, rho, columns, 5, b)) {
        return;
    }
    FirstTwoBetas(b, betas);
    betas[2] = b[3] / betas[0];
    betas[3] = 0.0;
}

void Epnp::ComputeAAndBGaussNewton(double** l6x10, const double* rho, const double* betas, double** a, int sizeA,
                                   double* b, int sizeB) {
    if (sizeA <= 23 || sizeB <= 5) {
        return;
    }
    for (int i = 0; i < 6; ++i) {
        const double* l = l6x10[i];
        double* row = a[i];
        row[0] = 2 * l[0] * betas[0] + l[1] * betas[1] + l[3] * betas[2] + l[6] * betas[3];
        row[1] = l[1] * betas[0] + 2 * l[2] * betas[1] + l[4] * betas[2] + l[7] * betas[3];
        row[2] = l[3] * betas[0] + l[4] * betas[1] + 2 * l[5] * betas[2] + l[8] * betas[3];
        row[3] = l[6] * betas[0] + l[7] * betas[1] + l[8] * betas[2] + 2 * l[9] * betas[3];
        b[i] = rho[i] - (l[0] * betas[0] * betas[0] + l[1] * betas[0] * betas[1] + l[2] * betas[1] * betas[1] +
                         l[3] * betas[0] * betas[2] + l[4] * betas[1] * betas[2] + l[5] * betas[2] * betas[2] +
                         l[6] * betas[0] * betas[3] + l[7] * betas[1] * betas[3] + l[8] * betas[2] * betas[3] +
                         l[9] * betas[3] * betas[3]);
    }
}

void Epnp::GaussNewton(double** l6x10, const double* rho, double* betas, int size) {
    if (size < 6) {
        return;
    }
    const int iterations = 5;
    RowMatrix a(6, 4);
    if (!a.Ok()) {
        return;
    }
    double b[6] = {};
    double x[4] = {};
    for (int k = 0; k < iterations; ++k) {
        ComputeAAndBGaussNewton(l6x10, rho, betas, a.Get(), 24, b, 6);
        QrSolve(a.Get(), 6, 4, b, x);
        for (int i = 0; i < 4; ++i) {
            betas[i] += x[i];
        }
    }
}

// ---- pose from the coefficients ----

double Epnp::computeRAndT(double** ut, const double* betas, double R[3][3], double t[3]) {
    ComputeCcs(betas, ut);
    ComputePcs();
    SolveForSign();
    EstimateRAndT(R, t);
    return ReprojectionError(R, t);
}

void Epnp::ComputeCcs(const double* betas, double** ut) {
    for (int j = 0; j < 4; ++j) {
        controlPointsCamera_[j][0] = 0.0;
        controlPointsCamera_[j][1] = 0.0;
        controlPointsCamera_[j][2] = 0.0;
    }
    for (int i = 0; i < 4; ++i) {
        const double* v = ut[11 - i];
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 3; ++k) {
                controlPointsCamera_[j][k] += betas[i] * v[3 * j + k];
            }
        }
    }
}

void Epnp::ComputePcs() {
    if (alphas_ == nullptr || cameraPoints_ == nullptr || correspondenceNum_ == 0) {
        return;
    }
    for (uint32_t i = 0; i < correspondenceNum_; ++i) {
        const double* a = alphas_ + 4 * i;
        double* pc = cameraPoints_ + 3 * i;
        for (int j = 0; j < 3; ++j) {
            pc[j] = a[0] * controlPointsCamera_[0][j] + a[1] * controlPointsCamera_[1][j] +
                    a[2] * controlPointsCamera_[2][j] + a[3] * controlPointsCamera_[3][j];
        }
    }
}

void Epnp::SolveForSign() {
    if (cameraPoints_ == nullptr || correspondenceNum_ == 0 || cameraPoints_[2] >= 0.0) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            controlPointsCamera_[i][j] = -controlPointsCamera_[i][j];
        }
    }
    for (uint32_t i = 0; i < 3 * correspondenceNum_; ++i) {
        cameraPoints_[i] = -cameraPoints_[i];
    }
}

void Epnp::EstimateRAndT(double R[3][3], double t[3]) {
    if (cameraPoints_ == nullptr || worldPoints_ == nullptr || correspondenceNum_ == 0) {
        return;
    }
    double pc0[3] = {};
    double pw0[3] = {};
    uint32_t n = correspondenceNum_;
    for (uint32_t i = 0; i < n; ++i) {
        for (int j = 0; j < 3; ++j) {
            pc0[j] += cameraPoints_[3 * i + j];
            pw0[j] += worldPoints_[3 * i + j];
        }
    }
    for (int j = 0; j < 3; ++j) {
        pc0[j] /= n;
        pw0[j] /= n;
    }
    RowMatrix h(3, 3);
    RowMatrix v(3, 3);
    double w[3] = {};
    if (!h.Ok() || !v.Ok()) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const double* pc = cameraPoints_ + 3 * i;
        const double* pw = worldPoints_ + 3 * i;
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                h[j][k] += (pc[j] - pc0[j]) * (pw[k] - pw0[k]);
            }
        }
    }
    Dsvd(h.Get(), 3, 3, w, v.Get());
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            R[i][j] = Dot(h[i], v[j]);
        }
    }
    double det = R[0][0] * R[1][1] * R[2][2] + R[0][1] * R[1][2] * R[2][0] + R[0][2] * R[1][0] * R[2][1] -
                 R[0][2] * R[1][1] * R[2][0] - R[0][1] * R[1][0] * R[2][2] - R[0][0] * R[1][2] * R[2][1];
    if (det < 0.0) {
        R[2][0] = -R[2][0];
        R[2][1] = -R[2][1];
        R[2][2] = -R[2][2];
    }
    for (int i = 0; i < 3; ++i) {
        t[i] = pc0[i] - Dot(R[i], pw0);
    }
}

double Epnp::ReprojectionError(const double R[3][3], const double t[3]) const {
    if (worldPoints_ == nullptr) {
        return -1.0;
    }
    if (correspondenceNum_ == 0) {
        return 0.0;
    }
    double sum = 0.0;
    for (uint32_t i = 0; i < correspondenceNum_; ++i) {
        const double* pw = worldPoints_ + 3 * i;
        double xc = Dot(R[0], pw) + t[0];
        double yc = Dot(R[1], pw) + t[1];
        double invZc = 1.0 / (Dot(R[2], pw) + t[2]);
        double ue = uc_ + fu_ * xc * invZc;
        double ve = vc_ + fv_ * yc * invZc;
        double du = imagePoints_[2 * i] - ue;
        double dv = imagePoints_[2 * i + 1] - ve;
        sum += std::sqrt(du * du + dv * dv);
    }
    return sum / correspondenceNum_;
}

// ---- rotations and small utilities ----

void Epnp::DecomposeRotation(const double R[3][3], double* angles, int size) {
    if (size < 3) {
        return;
    }
    angles[0] = std::atan2(R[2][1], R[2][2]) * 180.0 / (-kPi);
    angles[1] = std::atan2(-R[2][0], std::sqrt(R[2][1] * R[2][1] + R[2][2] * R[2][2])) * 180.0 / kPi;
    angles[2] = std::atan2(R[1][0], R[0][0]) * 180.0 / kPi;
}

void Epnp::MatToQuat(const double R[3][3], double* q, int size) {
    if (size < 4) {
        return;
    }
    double tr = R[0][0] + R[1][1] + R[2][2];
    double s;
    if (tr > 0.0) {
        q[0] = R[1][2] - R[2][1];
        q[1] = R[2][0] - R[0][2];
        q[2] = R[0][1] - R[1][0];
        q[3] = tr + 1.0;
        s = q[3];
    } else if (R[0][0] > R[1][1] && R[0][0] > R[2][2]) {
        q[0] = 1.0 + R[0][0] - R[1][1] - R[2][2];
        q[1] = R[1][0] + R[0][1];
        q[2] = R[2][0] + R[0][2];
        q[3] = R[1][2] - R[2][1];
        s = q[0];
    } else if (R[1][1] > R[2][2]) {
        q[0] = R[1][0] + R[0][1];
        q[1] = 1.0 + R[1][1] - R[0][0] - R[2][2];
        q[2] = R[2][1] + R[1][2];
        q[3] = R[2][0] - R[0][2];
        s = q[1];
    } else {
        q[0] = R[2][0] + R[0][2];
        q[1] = R[2][1] + R[1][2];
        q[2] = 1.0 + R[2][2] - R[0][0] - R[1][1];
        q[3] = R[0][1] - R[1][0];
        s = q[2];
    }
    double scale = 0.5 / std::sqrt(s);
    for (int i = 0; i < 4; ++i) {
        q[i] *= scale;
    }
}

void Epnp::RelativeError(double& rotErr, double& transErr, const double Rtrue[3][3], const double ttrue[3],
                         const double Rest[3][3], const double test[3]) {
    double qt[4];
    double qe[4];
    MatToQuat(Rtrue, qt, 4);
    MatToQuat(Rest, qe, 4);
    double diff = 0.0;
    double sum = 0.0;
    double norm = 0.0;
    for (int i = 0; i < 4; ++i) {
        diff += (qt[i] - qe[i]) * (qt[i] - qe[i]);
        sum += (qt[i] + qe[i]) * (qt[i] + qe[i]);
        norm += qt[i] * qt[i];
    }
    double e1 = std::sqrt(diff) / std::sqrt(norm);
    double e2 = std::sqrt(sum) / std::sqrt(norm);
    rotErr = e1 < e2 ? e1 : e2;
    double dt = 0.0;
    double nt = 0.0;
    for (int i = 0; i < 3; ++i) {
        dt += (ttrue[i] - test[i]) * (ttrue[i] - test[i]);
        nt += ttrue[i] * ttrue[i];
    }
    transErr = std::sqrt(dt) / std::sqrt(nt);
}

void Epnp::InvertMatrix(const double a[3][3], double b[3][3]) {
    double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    double c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    double c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    double invDet = 1.0 / (a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02);
    b[0][0] = c00 * invDet;
    b[1][0] = c01 * invDet;
    b[2][0] = c02 * invDet;
    b[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) * invDet;
    b[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) * invDet;
    b[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) * invDet;
    b[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) * invDet;
    b[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) * invDet;
    b[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) * invDet;
}

void Epnp::CopyRAndT(const double Rsrc[3][3], const double tsrc[3], double Rdst[3][3], double tdst[3]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            Rdst[i][j] = Rsrc[i][j];
        }
        tdst[i] = tsrc[i];
    }
}

double Epnp::Dot(const double* v1, const double* v2) { return v1[0] * v2[0] + v1[1] * v2[1] + v1[2] * v2[2]; }

double Epnp::Dist2(const double* p1, const double* p2) {
    return (p1[0] - p2[0]) * (p1[0] - p2[0]) + (p1[1] - p2[1]) * (p1[1] - p2[1]) + (p1[2] - p2[2]) * (p1[2] - p2[2]);
}

double Epnp::Sign(double a, double b) { return b > 0.0 ? std::fabs(a) : -std::fabs(a); }

double Epnp::Max(double a, double b) { return a > b ? a : b; }

}  // namespace ovra
