#include "engine/tarvik/face_angle/epnp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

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
    explicit WorkVector(int n, bool zeroed = true) {
        if (n <= 0) {
            return;
        }
        if (n <= kInlineValues) {
            data_ = inline_;
        } else {
            heap_.reset(new (std::nothrow) double[n]);
            data_ = heap_.get();
        }
        if (data_ != nullptr && zeroed) {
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

// Entry (r, c) of a matrix: through row pointers, or in one row-major or column-major block.
struct RowPointers {
    double** rows;
    double& operator()(int r, int c) const { return rows[r][c]; }
};
struct RowMajor {
    double* d;
    int ld;
    double& operator()(int r, int c) const { return d[r * ld + c]; }
};
struct ColumnMajor {
    double* d;
    int ld;
    double& operator()(int r, int c) const { return d[c * ld + r]; }
};

// M^T M (12 x 12) for the 2n x 12 matrix M whose rows 2i and 2i + 1 FillM gives, without forming M:
// row 2i of M is zero in the y columns and row 2i + 1 in the x columns, so each entry is summed over
// the rows where neither factor is one of those zeros, in the order of the rows: an exact zero term
// adds nothing to a sum that starts at +0, so the sums are those of the full product (a non-finite
// correspondence leaves the decomposition non-finite either way). False when the working block
// cannot be allocated.
bool ProductOfM(const double* alphas, const double* image, int n, double uc, double vc, double fu, double fv,
                double* mtm) {
    // Per control point j, the non-zero entries of its three columns: x (even rows), y (odd rows),
    // z of the even rows and z of the odd rows, n values each.
    WorkVector block(16 * n, false);
    if (block == nullptr) {
        return false;
    }
    double* terms = block.get();
    for (int i = 0; i < n; ++i) {
        const double du = uc - image[2 * i];
        const double dv = vc - image[2 * i + 1];
        for (int j = 0; j < 4; ++j) {
            const double alpha = alphas[4 * i + j];
            terms[(4 * j) * n + i] = alpha * fu;
            terms[(4 * j + 1) * n + i] = alpha * fv;
            terms[(4 * j + 2) * n + i] = alpha * du;
            terms[(4 * j + 3) * n + i] = alpha * dv;
        }
    }
    for (int j = 0; j < 4; ++j) {
        const double* xj = terms + (4 * j) * n;
        const double* yj = xj + n;
        const double* zej = yj + n;
        const double* zoj = zej + n;
        for (int k = j; k < 4; ++k) {
            const double* xk = terms + (4 * k) * n;
            const double* yk = xk + n;
            const double* zek = yk + n;
            const double* zok = zek + n;
            double xx = 0.0;
            double xz = 0.0;
            double zx = 0.0;
            double yy = 0.0;
            double yz = 0.0;
            double zy = 0.0;
            double zz = 0.0;
            for (int i = 0; i < n; ++i) {
                xx += xj[i] * xk[i];
                xz += xj[i] * zek[i];
                zx += zej[i] * xk[i];
                yy += yj[i] * yk[i];
                yz += yj[i] * zok[i];
                zy += zoj[i] * yk[i];
                zz += zej[i] * zek[i];
                zz += zoj[i] * zok[i];
            }
            const double block3[3][3] = {{xx, 0.0, xz}, {0.0, yy, yz}, {zx, zy, zz}};
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    mtm[(3 * k + b) * 12 + 3 * j + a] = block3[a][b];
                    mtm[(3 * j + a) * 12 + 3 * k + b] = block3[a][b];
                }
            }
        }
    }
    return true;
}

}  // namespace

// The decomposition works on column-major copies: entry (r, c) of a matrix with leading dimension ld
// at [c * ld + r]. The rotations of U and V and the Householder column steps then run along
// contiguous memory, and the row step accumulates its row sums side by side; every sum still adds its
// terms in the published order, so the results are those of the row-pointer form. U is accumulated
// only when wantU is set and V only when v is given: neither feeds the other or the singular values.
struct Epnp::SvdColumns {
    double* a;  // m x n, leading dimension lda; becomes U when wantU is set
    int lda;
    int m;
    int n;
    double* w;  // n singular values
    double* v;  // n x n, leading dimension ldv, or null when V is not needed
    int ldv;
    double* rv1;   // n
    double* sums;  // m
    bool wantU;
};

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

    // M^T M (12 x 12, symmetric) and its decomposition; only U is read, as U^T's rows.
    double mtm[144];
    if (!ProductOfM(alphas_, imagePoints_, n, uc_, vc_, fu_, fv_, mtm)) {
        return -1.0;
    }
    double w[12];
    double rv1[12];
    double sums[12];
    const SvdColumns svd = {mtm, 12, 12, 12, w, nullptr, 0, rv1, sums, true};
    DsvdColumns<12, 12>(svd);
    // Column c of U, stored contiguously, is row c of U^T.
    double* ut[12];
    for (int c = 0; c < 12; ++c) {
        ut[c] = mtm + 12 * c;
    }

    double lValues[60];
    double* l6x10[6];
    for (int i = 0; i < 6; ++i) {
        l6x10[i] = lValues + 10 * i;
    }
    double rho[6] = {};
    ComputeL6x10(ut, l6x10);
    ComputeRho(rho, 6);

    double betas[3][4] = {};
    double rs[3][3][3] = {};
    double ts[3][3] = {};
    double errors[3] = {};
    using FindBetas = void (*)(double**, const double*, double*, int);
    const FindBetas approximations[3] = {&Epnp::FindBetasApprox1, &Epnp::FindBetasApprox2, &Epnp::FindBetasApprox3};
    for (int k = 0; k < 3; ++k) {
        approximations[k](l6x10, rho, betas[k], 6);
        GaussNewton(l6x10, rho, betas[k], 6);
        errors[k] = computeRAndT(ut, betas[k], rs[k], ts[k]);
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

    // S = P^T P with P the model points less the centroid (column-major; symmetric).
    double sc[9] = {};
    if (n >= 1 && n <= kMaxDim) {
        double s00 = 0.0;
        double s01 = 0.0;
        double s02 = 0.0;
        double s11 = 0.0;
        double s12 = 0.0;
        double s22 = 0.0;
        for (int i = 0; i < n; ++i) {
            const double p0 = worldPoints_[3 * i] - controlPointsWorld_[0][0];
            const double p1 = worldPoints_[3 * i + 1] - controlPointsWorld_[0][1];
            const double p2 = worldPoints_[3 * i + 2] - controlPointsWorld_[0][2];
            s00 += p0 * p0;
            s01 += p0 * p1;
            s02 += p0 * p2;
            s11 += p1 * p1;
            s12 += p1 * p2;
            s22 += p2 * p2;
        }
        sc[0] = s00;
        sc[1] = s01;
        sc[2] = s02;
        sc[3] = s01;
        sc[4] = s11;
        sc[5] = s12;
        sc[6] = s02;
        sc[7] = s12;
        sc[8] = s22;
    }
    // Only V and the singular values are read.
    double w[3];
    double vc[9];
    double rv1[3];
    double sums[3];
    const SvdColumns svd = {sc, 3, 3, 3, w, vc, 3, rv1, sums, false};
    DsvdColumns<3, 3>(svd);
    for (int j = 1; j < 4; ++j) {
        double k = n > 0 ? std::sqrt(w[j - 1] / n) : 0.0;
        for (int i = 0; i < 3; ++i) {
            // Row j - 1 of V.
            controlPointsWorld_[j][i] = controlPointsWorld_[0][i] + k * vc[3 * i + j - 1];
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

namespace {

// dst[k] += f * src[k], each term and sum at single precision.
inline void AddScaled(double* __restrict dst, const double* __restrict src, double f, int count) {
    for (int k = 0; k < count; ++k) {
        dst[k] = Sp(dst[k] + Sp(f * src[k]));
    }
}

// (x, y) <- (x c + y s, y c - x s), entry by entry, at single precision.
inline void RotatePair(double* __restrict x, double* __restrict y, int count, double c, double s) {
#pragma GCC unroll 1
    for (int k = 0; k < count; ++k) {
        double xk = x[k];
        double yk = y[k];
        x[k] = Sp(xk * c + yk * s);
        y[k] = Sp(yk * c - xk * s);
    }
}

// The public Sign, Max and Dot, inlined where the solver uses them.
inline double SignOf(double a, double b) { return b > 0.0 ? std::fabs(a) : -std::fabs(a); }

inline double MaxOf(double a, double b) { return a > b ? a : b; }

inline double Dot3(const double* v1, const double* v2) { return v1[0] * v2[0] + v1[1] * v2[1] + v1[2] * v2[2]; }

inline double DotN(const double* x, const double* y, int count) {
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
        sum += x[k] * y[k];
    }
    return sum;
}

}  // namespace

template <int kM, int kN>
void Epnp::DsvdLeftHandReduction(const SvdColumns& s, int i, double& g, double& scale) {
    const int m = kM > 0 ? kM : s.m;
    const int n = kN > 0 ? kN : s.n;
    const int lda = kM > 0 ? kM : s.lda;
    double* ci = s.a + i * lda;
    double sum2 = 0.0;
    for (int k = i; k < m; ++k) {
        scale += std::fabs(ci[k]);
    }
    if (scale <= kEpsilon) {
        return;
    }
    for (int k = i; k < m; ++k) {
        ci[k] = Sp(ci[k] / scale);
        sum2 += ci[k] * ci[k];
    }
    double f = ci[i];
    g = -SignOf(std::sqrt(sum2), f);
    double h = f * g - sum2;
    ci[i] = Sp(f - g);
    for (int j = i + 1; j < n; ++j) {
        double* cj = s.a + j * lda;
        double ratio = DotN(ci + i, cj + i, m - i) / h;
        AddScaled(cj + i, ci + i, ratio, m - i);
    }
    for (int k = i; k < m; ++k) {
        ci[k] = Sp(ci[k] * scale);
    }
}

template <int kM, int kN>
void Epnp::DsvdBidiagonal(const SvdColumns& s, double& anorm, double& g) {
    const int m = kM > 0 ? kM : s.m;
    const int n = kN > 0 ? kN : s.n;
    const int lda = kM > 0 ? kM : s.lda;
    double* a = s.a;
    double* rv1 = s.rv1;
    double* w = s.w;
    double scale = 0.0;
    g = 0.0;
    anorm = 0.0;
    // m >= n: every column has a Householder step.
    for (int i = 0; i < n; ++i) {
        int l = i + 1;
        rv1[i] = Sp(scale * g);
        g = 0.0;
        scale = 0.0;
        DsvdLeftHandReduction<kM, kN>(s, i, g, scale);
        w[i] = Sp(scale * g);
        g = 0.0;
        scale = 0.0;
        if (i != n - 1) {
            double sum2 = 0.0;
            for (int k = l; k < n; ++k) {
                scale += std::fabs(a[k * lda + i]);
            }
            if (scale > kEpsilon) {
                for (int k = l; k < n; ++k) {
                    double& aik = a[k * lda + i];
                    aik = Sp(aik / scale);
                    sum2 += aik * aik;
                }
                double f = a[l * lda + i];
                g = -SignOf(std::sqrt(sum2), f);
                double h = f * g - sum2;
                a[l * lda + i] = Sp(f - g);
                for (int k = l; k < n; ++k) {
                    rv1[k] = Sp(a[k * lda + i] / h);
                }
                // Row j's sum over the columns, for all rows below i at once.
                double* sums = s.sums;
                for (int j = l; j < m; ++j) {
                    sums[j] = 0.0;
                }
                for (int k = l; k < n; ++k) {
                    const double* ck = a + k * lda;
                    const double aik = ck[i];
                    for (int j = l; j < m; ++j) {
                        sums[j] += ck[j] * aik;
                    }
                }
                for (int k = l; k < n; ++k) {
                    AddScaled(a + k * lda + l, sums + l, rv1[k], m - l);
                }
                for (int k = l; k < n; ++k) {
                    double& aik = a[k * lda + i];
                    aik = Sp(aik * scale);
                }
            }
        }
        anorm = MaxOf(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
    }
}

template <int kM, int kN>
void Epnp::DsvdRightHandTransform(const SvdColumns& s, double g) {
    const int n = kN > 0 ? kN : s.n;
    const int lda = kM > 0 ? kM : s.lda;
    const int ldv = kN > 0 ? kN : s.ldv;
    const double* a = s.a;
    double* v = s.v;
    // Row i of A gathered once per step; the row sums' scratch is free again (m >= n).
    double* row = s.sums;
    int l = n;
    for (int i = n - 1; i >= 0; --i) {
        double* vi = v + i * ldv;
        if (i < n - 1) {
            if (std::fabs(g) > kEpsilon) {
                for (int k = l; k < n; ++k) {
                    row[k] = a[k * lda + i];
                }
                // Double division avoids a possible underflow.
                for (int j = l; j < n; ++j) {
                    vi[j] = Sp((row[j] / row[l]) / g);
                }
                for (int j = l; j < n; ++j) {
                    double* vj = v + j * ldv;
                    double sum = DotN(row + l, vj + l, n - l);
                    AddScaled(vj + l, vi + l, sum, n - l);
                }
            }
            for (int j = l; j < n; ++j) {
                v[j * ldv + i] = 0.0;
                vi[j] = 0.0;
            }
        }
        vi[i] = 1.0;
        g = s.rv1[i];
        l = i;
    }
}

template <int kM, int kN>
void Epnp::DsvdLeftHandTransform(const SvdColumns& s) {
    const int m = kM > 0 ? kM : s.m;
    const int n = kN > 0 ? kN : s.n;
    const int lda = kM > 0 ? kM : s.lda;
    double* a = s.a;
    for (int i = n - 1; i >= 0; --i) {
        int l = i + 1;
        double g = s.w[i];
        double* ci = a + i * lda;
        for (int j = l; j < n; ++j) {
            a[j * lda + i] = 0.0;
        }
        if (std::fabs(g) > kEpsilon) {
            g = 1.0 / g;
            for (int j = l; j < n; ++j) {
                double* cj = a + j * lda;
                double f = (DotN(ci + l, cj + l, m - l) / ci[i]) * g;
                AddScaled(cj + i, ci + i, f, m - i);
            }
            for (int j = i; j < m; ++j) {
                ci[j] = Sp(ci[j] * g);
            }
        } else {
            for (int j = i; j < m; ++j) {
                ci[j] = 0.0;
            }
        }
        ci[i] = Sp(ci[i] + 1.0);
    }
}

// Split test: true when the superdiagonal entry above l (l > 0) must be cancelled first because
// the diagonal entry w[l-1] is negligible; false when rv1[l] itself is negligible.
template <int kM, int kN>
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

template <int kM, int kN>
void Epnp::DvsdDiagonalizeBidiagonal(const SvdColumns& s, double anorm) {
    const int m = kM > 0 ? kM : s.m;
    const int n = kN > 0 ? kN : s.n;
    double* a = s.wantU ? s.a : nullptr;
    const int lda = kM > 0 ? kM : s.lda;
    double* v = s.v;
    const int ldv = kN > 0 ? kN : s.ldv;
    double* w = s.w;
    double* rv1 = s.rv1;
    for (int k = n - 1; k >= 0; --k) {
        for (int its = 0; its < kMaxSweeps; ++its) {
            int l = k;
            bool flag = DvsdGetFlag<kM, kN>(w, rv1, k, l);
            if (flag) {
                int nm = l - 1;
                double c = 0.0;
                double sn = 1.0;
                for (int i = l; i <= k; ++i) {
                    double f = sn * rv1[i];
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
                    sn = -f * h;
                    if (a != nullptr) {
                        RotatePair(a + nm * lda, a + i * lda, m, c, sn);
                    }
                }
            }
            double z = w[k];
            if (l == k) {
                if (z < 0.0) {
                    w[k] = -z;
                    if (v != nullptr) {
                        double* vk = v + k * ldv;
                        for (int j = 0; j < n; ++j) {
                            vk[j] = -vk[j];
                        }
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
            // The sign on a line of its own: where the compiler fuses multiply-adds, the next line
            // then fuses the same product it always has, and the results stay bit for bit.
            const double sg = SignOf(g, f);
            f = ((x - z) * (x + z) + h * ((y / (f + sg)) - h)) / x;
            // Next QR transformation.
            double c = 1.0;
            double sn = 1.0;
            for (int j = l; j <= nm; ++j) {
                int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = sn * g;
                g = c * g;
                z = Pythag(f, h);
                rv1[j] = Sp(z);
                c = f / z;
                sn = h / z;
                f = x * c + g * sn;
                g = g * c - x * sn;
                h = y * sn;
                y *= c;
                if (v != nullptr) {
                    RotatePair(v + j * ldv, v + i * ldv, n, c, sn);
                }
                z = Pythag(f, h);
                w[j] = Sp(z);
                // The rotation is arbitrary when z = 0.
                if (std::fabs(z) > kEpsilon) {
                    z = 1.0 / z;
                    c = f * z;
                    sn = h * z;
                }
                f = c * g + sn * y;
                x = c * y - sn * g;
                if (a != nullptr) {
                    RotatePair(a + j * lda, a + i * lda, m, c, sn);
                }
            }
            rv1[l] = 0.0;
            rv1[k] = Sp(f);
            w[k] = Sp(x);
        }
    }
}

template <int kM, int kN>
void Epnp::DsvdColumns(const SvdColumns& s) {
    const int m = kM > 0 ? kM : s.m;
    const int n = kN > 0 ? kN : s.n;
    const int lda = kM > 0 ? kM : s.lda;
    const int ldv = kN > 0 ? kN : s.ldv;
    for (int j = 0; j < n; ++j) {
        double* cj = s.a + j * lda;
        for (int i = 0; i < m; ++i) {
            cj[i] = Sp(cj[i]);
        }
    }
    double anorm = 0.0;
    double g = 0.0;
    DsvdBidiagonal<kM, kN>(s, anorm, g);
    if (s.v != nullptr) {
        DsvdRightHandTransform<kM, kN>(s, g);
    }
    if (s.wantU) {
        DsvdLeftHandTransform<kM, kN>(s);
    }
    DvsdDiagonalizeBidiagonal<kM, kN>(s, anorm);

    // Descending order, columns of U and V following their values.
    double* w = s.w;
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
        std::swap(w[i], w[best]);
        if (s.wantU) {
            std::swap_ranges(s.a + i * lda, s.a + i * lda + m, s.a + best * lda);
        }
        if (s.v != nullptr) {
            std::swap_ranges(s.v + i * ldv, s.v + i * ldv + n, s.v + best * ldv);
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
    // A, V, rv1 and the row sums in one column-major block.
    const size_t mn = static_cast<size_t>(m) * static_cast<size_t>(n);
    const size_t total =
        mn + static_cast<size_t>(n) * static_cast<size_t>(n) + static_cast<size_t>(n) + static_cast<size_t>(m);
    if (total > static_cast<size_t>(INT32_MAX)) {
        return 0;
    }
    WorkVector scratch(static_cast<int>(total));
    if (scratch == nullptr) {
        return 0;
    }
    double* at = scratch.get();
    double* vt = at + mn;
    double* rv1 = vt + static_cast<size_t>(n) * static_cast<size_t>(n);
    double* sums = rv1 + n;
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            at[static_cast<size_t>(j) * m + i] = a[i][j];
        }
    }
    const SvdColumns s = {at, m, m, n, w, vt, n, rv1, sums, true};
    DsvdColumns<0, 0>(s);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            a[i][j] = at[static_cast<size_t>(j) * m + i];
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            v[i][j] = vt[static_cast<size_t>(j) * n + i];
        }
    }
    return 1;
}

// ---- least squares ----

namespace {

// x = V diag(1 / w) U^T b over the singular values above the threshold (raised to at least
// w[0] eps n, w[0] being the largest).
template <class UMatrix, class VMatrix>
void BackSubstitute(UMatrix u, const double* w, VMatrix v, int m, int n, const double* b, double* x, double threshold) {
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
            proj += u(l, k) * b[l];
        }
        proj /= w[k];
        for (int j = 0; j < n; ++j) {
            x[j] += proj * v(j, k);
        }
    }
}

}  // namespace

void Epnp::SingularValueDecompositionSolve(double** u, const double* w, double** v, int m, int n, const double* b,
                                           double* x, double threshold) {
    BackSubstitute(RowPointers{u}, w, RowPointers{v}, m, n, b, x, threshold);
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

template <int kM, int kN, class Matrix>
void Epnp::QrSolveStepOne(Matrix a, int rows, int cols, double* d1, double* d2) {
    const int m = kM > 0 ? kM : rows;
    const int n = kN > 0 ? kN : cols;
#pragma GCC unroll 4
    for (int k = 0; k < n; ++k) {
        double eta = 0.0;
        for (int i = k; i < m; ++i) {
            double elt = std::fabs(a(i, k));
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
            a(i, k) /= eta;
            sum += a(i, k) * a(i, k);
        }
        double sigma = std::sqrt(sum);
        if (a(k, k) < 0.0) {
            sigma = -sigma;
        }
        a(k, k) += sigma;
        d1[k] = sigma * a(k, k);
        d2[k] = -eta * sigma;
        for (int j = k + 1; j < n; ++j) {
            double s = 0.0;
            for (int i = k; i < m; ++i) {
                s += a(i, k) * a(i, j);
            }
            double tau = s / d1[k];
            for (int i = k; i < m; ++i) {
                a(i, j) -= tau * a(i, k);
            }
        }
    }
}

// Columns left unfactored by a singular system have zero scales: they are skipped and their unknowns
// set to 0, which leaves the least-squares solution over the columns factored before them.
template <int kM, int kN, class Matrix>
void Epnp::QrSolveStepTwo(Matrix a, int rows, int cols, double* b, double* x, const double* d1, const double* d2) {
    const int m = kM > 0 ? kM : rows;
    const int n = kN > 0 ? kN : cols;
#pragma GCC unroll 4
    for (int j = 0; j < n; ++j) {
        if (d1[j] == 0.0) {
            continue;
        }
        double tau = 0.0;
        for (int i = j; i < m; ++i) {
            tau += a(i, j) * b[i];
        }
        tau /= d1[j];
        for (int i = j; i < m; ++i) {
            b[i] -= tau * a(i, j);
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        if (d2[i] == 0.0) {
            x[i] = 0.0;
            continue;
        }
        double sum = 0.0;
        for (int j = i + 1; j < n; ++j) {
            sum += a(i, j) * x[j];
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
    QrSolveStepOne<0, 0>(RowPointers{a}, m, n, d1.get(), d2.get());
    QrSolveStepTwo<0, 0>(RowPointers{a}, m, n, b, x, d1.get(), d2.get());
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
        row[0] = Dot3(dv[0][i], dv[0][i]);
        row[1] = 2.0 * Dot3(dv[0][i], dv[1][i]);
        row[2] = Dot3(dv[1][i], dv[1][i]);
        row[3] = 2.0 * Dot3(dv[0][i], dv[2][i]);
        row[4] = 2.0 * Dot3(dv[1][i], dv[2][i]);
        row[5] = Dot3(dv[2][i], dv[2][i]);
        row[6] = 2.0 * Dot3(dv[0][i], dv[3][i]);
        row[7] = 2.0 * Dot3(dv[1][i], dv[3][i]);
        row[8] = 2.0 * Dot3(dv[2][i], dv[3][i]);
        row[9] = Dot3(dv[3][i], dv[3][i]);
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

// The selected columns of L as a 6 x count column-major block, decomposed with U and V and solved.
void Epnp::SolveColumns(double** l6x10, const double* rho, const int* columns, int count, double* b) {
    double sub[30];
    for (int j = 0; j < count; ++j) {
        for (int i = 0; i < 6; ++i) {
            sub[6 * j + i] = l6x10[i][columns[j]];
        }
    }
    double w[5];
    double v[25];
    double rv1[5];
    double sums[6];
    const SvdColumns svd = {sub, 6, 6, count, w, v, count, rv1, sums, true};
    DsvdColumns<6, 0>(svd);
    BackSubstitute(ColumnMajor{sub, 6}, w, ColumnMajor{v, count}, 6, count, rho, b, 0.0);
}

namespace {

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
    SolveColumns(l6x10, rho, columns, 4, b);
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
    SolveColumns(l6x10, rho, columns, 3, b);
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
    SolveColumns(l6x10, rho, columns, 5, b);
    FirstTwoBetas(b, betas);
    betas[2] = b[3] / betas[0];
    betas[3] = 0.0;
}

namespace {

// The Gauss-Newton system at the current betas: A (6 x 4), the Jacobian of the six distance
// constraints, and b (6), their residuals.
template <class LMatrix, class AMatrix>
void GaussNewtonSystem(LMatrix l, const double* rho, const double* betas, AMatrix a, double* b) {
    for (int i = 0; i < 6; ++i) {
        a(i, 0) = 2 * l(i, 0) * betas[0] + l(i, 1) * betas[1] + l(i, 3) * betas[2] + l(i, 6) * betas[3];
        a(i, 1) = l(i, 1) * betas[0] + 2 * l(i, 2) * betas[1] + l(i, 4) * betas[2] + l(i, 7) * betas[3];
        a(i, 2) = l(i, 3) * betas[0] + l(i, 4) * betas[1] + 2 * l(i, 5) * betas[2] + l(i, 8) * betas[3];
        a(i, 3) = l(i, 6) * betas[0] + l(i, 7) * betas[1] + l(i, 8) * betas[2] + 2 * l(i, 9) * betas[3];
    }
    // b in a loop of its own: the products it shares with A (l1 b0, l3 b0, ...) are then formed
    // apart, and where the compiler fuses multiply-adds it fuses the same ones as in a system formed
    // through row pointers (results stay bit for bit).
    for (int i = 0; i < 6; ++i) {
        b[i] = rho[i] - (l(i, 0) * betas[0] * betas[0] + l(i, 1) * betas[0] * betas[1] + l(i, 2) * betas[1] * betas[1] +
                         l(i, 3) * betas[0] * betas[2] + l(i, 4) * betas[1] * betas[2] + l(i, 5) * betas[2] * betas[2] +
                         l(i, 6) * betas[0] * betas[3] + l(i, 7) * betas[1] * betas[3] + l(i, 8) * betas[2] * betas[3] +
                         l(i, 9) * betas[3] * betas[3]);
    }
}

}  // namespace

void Epnp::ComputeAAndBGaussNewton(double** l6x10, const double* rho, const double* betas, double** a, int sizeA,
                                   double* b, int sizeB) {
    if (sizeA <= 23 || sizeB <= 5) {
        return;
    }
    GaussNewtonSystem(RowPointers{l6x10}, rho, betas, RowPointers{a}, b);
}

void Epnp::GaussNewton(double** l6x10, const double* rho, double* betas, int size) {
    if (size < 6) {
        return;
    }
    const int iterations = 5;
    double at[24];
    double b[6] = {};
    double x[4] = {};
    for (int k = 0; k < iterations; ++k) {
        GaussNewtonSystem(RowPointers{l6x10}, rho, betas, RowMajor{at, 4}, b);
        double d1[6] = {};
        double d2[6] = {};
        QrSolveStepOne<6, 4>(RowMajor{at, 4}, 6, 4, d1, d2);
        QrSolveStepTwo<6, 4>(RowMajor{at, 4}, 6, 4, b, x, d1, d2);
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
    // H = sum of (pc - pc0)(pw - pw0)^T, column-major.
    double hc[9] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const double* pc = cameraPoints_ + 3 * i;
        const double* pw = worldPoints_ + 3 * i;
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                hc[3 * k + j] += (pc[j] - pc0[j]) * (pw[k] - pw0[k]);
            }
        }
    }
    double w[3];
    double vc[9];
    double rv1[3];
    double sums[3];
    const SvdColumns svd = {hc, 3, 3, 3, w, vc, 3, rv1, sums, true};
    DsvdColumns<3, 3>(svd);
    for (int i = 0; i < 3; ++i) {
        const double ui[3] = {hc[i], hc[3 + i], hc[6 + i]};
        for (int j = 0; j < 3; ++j) {
            const double vj[3] = {vc[j], vc[3 + j], vc[6 + j]};
            R[i][j] = Dot3(ui, vj);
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
        t[i] = pc0[i] - Dot3(R[i], pw0);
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
        double xc = Dot3(R[0], pw) + t[0];
        double yc = Dot3(R[1], pw) + t[1];
        double invZc = 1.0 / (Dot3(R[2], pw) + t[2]);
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

double Epnp::Sign(double a, double b) { return SignOf(a, b); }

double Epnp::Max(double a, double b) { return MaxOf(a, b); }

}  // namespace ovra
