// The eigenvector path of the own Hermitian eigen-solver for larger orders.
//
// After the Householder reduction (eigen_solver.cpp) has left a real
// symmetric tridiagonal matrix, its reflectors and the unitary diagonal that
// made the matrix real, this path finds the tridiagonal eigenpairs by divide
// and conquer and applies the reflectors in blocks:
//
// - Divide and conquer (Cuppen): the tridiagonal matrix is torn in two by a
//   rank-one change, the halves are solved recursively (QL below LEAF rows),
//   and the eigenproblem of diag(D) + rho z z^T is solved for the merge. Small
//   components of z and close pairs of D are deflated (Givens rotations); the
//   roots of the secular equation are found in shifted coordinates by the
//   two-pole ("middle way") rational step, safeguarded by bisection; z is
//   recomputed from the roots (Gu and Eisenstat) so that the eigenvectors are
//   orthogonal to working precision however close the roots; the merged
//   eigenvectors are one matrix product per half.
// - Back-transformation: the reflectors in blocks of DC_BLOCK, each block
//   I - V T V^H (compact WY), applied with register-blocked complex products.
//
// Both parts allocate nothing (the caller's workspace) and are compiled for
// AVX2 with FMA and for plain x86-64 like the rest of the solver.
#ifndef QUORVEL_EIGEN_DC_H
#define QUORVEL_EIGEN_DC_H

#include <cstdint>

// Orders from which hermitian_eigen takes this path (the reduction with or
// without eigenvectors, the rest with them).
constexpr int64_t DC_MIN_ORDER = 48;

// Doubles of workspace this path needs beyond the solver's own for this order.
int64_t dc_work_length(int64_t n);

// What the reduction leaves, in the solver's working planes (leading dimension ld):
// row k of (sr, si) from column k+1 on is reflector k (scale tau[k], 0: none),
// phr/phi the unitary diagonal, d and e (e[n-1] unused) the real tridiagonal
// matrix. q, yr and yi are n x ld planes of scratch, work dc_work_length(n)
// doubles. On success returns 0, the eigenvalues (of the scaled matrix) in
// evals ascending, and row m of out (n x n complex, interleaved) the conjugate
// of eigenvector m. Otherwise returns the count of unconverged eigenvalues
// and leaves evals and out unwritten.
struct DcInput {
    int64_t n;
    int64_t ld;
    const double* sr;
    const double* si;
    const double* tau;
    const double* phr;
    const double* phi;
    double* d;
    double* e;
    double* q;
    double* yr;
    double* yi;
    double* rc;  // the QL leaves' rotation queues (eigen_solver.cpp's sizes)
    double* rs;
    double* work;
};

int dc_vectors_avx2(const DcInput& in, double* evals, double* out);
int dc_vectors_generic(const DcInput& in, double* evals, double* out);

// The Householder reduction for these orders (with or without eigenvectors):
// one pass over the trailing block per step. sr, si: the upper triangle's
// planes (leading dimension ld), left as the solver's reduction leaves them;
// tau, e: reflector scales and |alpha|; (ar, ai): alpha per step, or the
// element itself where no reflector was needed. work: dc_reduce_length(n) doubles.
int64_t dc_reduce_length(int64_t n);
void dc_reduce_avx2(int64_t n, int64_t ld, double* sr, double* si, double* tau, double* e,
                    double* ar, double* ai, double* work);
void dc_reduce_generic(int64_t n, int64_t ld, double* sr, double* si, double* tau, double* e,
                       double* ar, double* ai, double* work);

// The solver's QL iteration on one leaf (eigen_solver.cpp): d, e (e[n-1] = 0)
// of order n, z an n x ld identity on entry, row m eigenvector m on return
// (eigenvalues unsorted). Returns the count of unconverged eigenvalues.
int tridiagonal_ql_avx2(int64_t n, int64_t ld, double* d, double* e, double* z, double* rc,
                        double* rs);
int tridiagonal_ql_generic(int64_t n, int64_t ld, double* d, double* e, double* z, double* rc,
                           double* rs);

#endif  // QUORVEL_EIGEN_DC_H
