// EPnP pose solver (Lepetit, Moreno-Noguer and Fua): the model points are written as weighted sums of
// four control points, whose camera coordinates lie in the null space of a 2n x 12 system; three
// approximations of the null-space coefficients are refined by Gauss-Newton and the one with the
// smallest reprojection error wins. The solver carries its own dense linear algebra.
// General matrices travel as arrays of row pointers, each row allocated on its own.
#ifndef TARVIK_ENGINE_TARVIK_FACE_ANGLE_EPNP_H
#define TARVIK_ENGINE_TARVIK_FACE_ANGLE_EPNP_H

#include <cstdint>

namespace ovra {

class Epnp {
public:
    explicit Epnp(uint32_t maxCorrespondences);
    ~Epnp();
    Epnp(const Epnp&) = delete;
    Epnp& operator=(const Epnp&) = delete;

    // 0, or -1 when the buffers exist already or cannot be allocated.
    int Init();
    void SetInternalParameters(double uc, double vc, double fu, double fv);
    void ResetCorrespondences();
    // Ignored once the capacity is reached.
    void AddCorrespondence(double X, double Y, double Z, double u, double v);
    // Reprojection error of the chosen solution, or -1 (R and t untouched) on failure.
    double ComputePose(double R[3][3], double t[3], int size);
    // a[0] about x (sign inverted), a[1] about y, a[2] about z, in degrees.
    static void DecomposeRotation(const double R[3][3], double* angles, int size);

    double ReprojectionError(const double R[3][3], const double t[3]) const;
    static void MatToQuat(const double R[3][3], double* q, int size);
    static void RelativeError(double& rotErr, double& transErr, const double Rtrue[3][3], const double ttrue[3],
                              const double Rest[3][3], const double test[3]);

    // Singular value decomposition A = U diag(w) V^T (A m x n, m >= n, becomes U); values descending.
    // 1 on success, 0 when m < n or scratch allocation fails, -1 when n is out of 1..1000.
    static int Dsvd(double** a, int m, int n, double* w, double** v);
    // Least squares A x = b by SVD (A is overwritten by U).
    static void Solver(double** a, int m, int n, const double* b, double* x);
    // Back-substitution through an already decomposed matrix; singular values up to threshold are dropped.
    static void SingularValueDecompositionSolve(double** u, const double* w, double** v, int m, int n, const double* b,
                                                double* x, double threshold);
    // Least squares A x = b by Householder QR (A and b are overwritten).
    static void QrSolve(double** a, int m, int n, double* b, double* x);
    // P (n x n) = A^T A for A with m rows and n columns.
    static void MulTransposed(double** a, int m, int n, double** p);
    static void TransposeMatrix(double** a, double** b, int m, int n);
    static void InvertMatrix(const double a[3][3], double b[3][3]);
    static void CopyRAndT(const double Rsrc[3][3], const double tsrc[3], double Rdst[3][3], double tdst[3]);
    static double Dot(const double* v1, const double* v2);
    static double Dist2(const double* p1, const double* p2);
    static double Sign(double a, double b);
    static double Max(double a, double b);

    // Steps of ComputePose, public so that each can be exercised on its own.
    void ChooseControlPoints();
    void ComputeBarycentricCoordinates();
    void FillM(double** m, int row, const double* alphas, double u, double v) const;
    static void ComputeL6x10(double** ut, double** l6x10);
    void ComputeRho(double* rho, int size) const;
    static void FindBetasApprox1(double** l6x10, const double* rho, double* betas, int size);
    static void FindBetasApprox2(double** l6x10, const double* rho, double* betas, int size);
    static void FindBetasApprox3(double** l6x10, const double* rho, double* betas, int size);
    static void ComputeAAndBGaussNewton(double** l6x10, const double* rho, const double* betas, double** a, int sizeA,
                                        double* b, int sizeB);
    static void GaussNewton(double** l6x10, const double* rho, double* betas, int size);
    double computeRAndT(double** ut, const double* betas, double R[3][3], double t[3]);
    void ComputeCcs(const double* betas, double** ut);
    void ComputePcs();
    void SolveForSign();
    void EstimateRAndT(double R[3][3], double t[3]);

private:
    // One decomposition's working storage, column-major (defined in the source file). The steps are
    // compiled per matrix size the solver uses (kM rows, kN columns; 0: the sizes in the storage).
    struct SvdColumns;
    template <int kM, int kN>
    static void DsvdColumns(const SvdColumns& s);
    template <int kM, int kN>
    static void DsvdBidiagonal(const SvdColumns& s, double& anorm, double& g);
    template <int kM, int kN>
    static void DsvdLeftHandReduction(const SvdColumns& s, int i, double& g, double& scale);
    template <int kM, int kN>
    static void DsvdRightHandTransform(const SvdColumns& s, double g);
    template <int kM, int kN>
    static void DsvdLeftHandTransform(const SvdColumns& s);
    template <int kM, int kN>
    static bool DvsdGetFlag(const double* w, const double* rv1, int k, int& l);
    template <int kM, int kN>
    static void DvsdDiagonalizeBidiagonal(const SvdColumns& s, double anorm);
    // B (count values, at most 5) = least-squares solution of the given columns of L against rho.
    static void SolveColumns(double** l6x10, const double* rho, const int* columns, int count, double* b);
    template <int kM, int kN, class Matrix>
    static void QrSolveStepOne(Matrix a, int rows, int cols, double* d1, double* d2);
    template <int kM, int kN, class Matrix>
    static void QrSolveStepTwo(Matrix a, int rows, int cols, double* b, double* x, const double* d1, const double* d2);

    double uc_ = 0.0;
    double vc_ = 0.0;
    double fu_ = 0.0;
    double fv_ = 0.0;
    double* imagePoints_ = nullptr;
    double* alphas_ = nullptr;
    double* cameraPoints_ = nullptr;
    double* worldPoints_ = nullptr;
    uint32_t maxCorrespondences_ = 0;
    uint32_t correspondenceNum_ = 0;
    double controlPointsWorld_[4][3] = {};
    double controlPointsCamera_[4][3] = {};
};

}  // namespace ovra

#endif
