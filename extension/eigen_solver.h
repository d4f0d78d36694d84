// The module's own Hermitian eigen-solver, for the small dense matrices of
// phonon problems (order 3N = 3 ... a few hundred).
//
// Householder reduction to a real symmetric tridiagonal matrix (the unitary
// diagonal that makes the off-diagonal real is folded into the
// back-transformation), implicit QL iteration with Wilkinson shifts, and the
// reflectors applied to the tridiagonal eigenvectors. The matrix is scaled by
// a power of two first, so no intermediate overflows or underflows for any
// finite input. It calls no BLAS or LAPACK routine, takes no lock and
// allocates nothing: the caller hands it a workspace of
// hermitian_work_length(order, vectors) doubles, once per thread. Its inner
// loops are compiled twice, for AVX2 with FMA and for plain x86-64, and the
// faster one the processor supports is picked at load time. From order
// DC_MIN_ORDER (eigen_dc.h) on, the reduction is a one-pass variant and, with
// eigenvectors, the tridiagonal stage is divide and conquer and the reflectors
// are applied in blocks (eigen_dc.cpp); the contract below is the same.
//
// The input is the dynamical-matrix layout of the pipeline: order x order
// complex values, row-major, real and imaginary parts interleaved; only the
// upper triangle (column >= row) is read, and the imaginary parts of the
// diagonal are ignored. On success the eigenvalues are in ascending order and,
// when vectors are asked for, row m of the matrix buffer is the complex
// conjugate of a unit eigenvector of eigenvalue m: the layout zheevd leaves
// when it is handed the row-major buffer as a column-major matrix.
#ifndef QUORVEL_EIGEN_SOLVER_H
#define QUORVEL_EIGEN_SOLVER_H

#include <cstdint>

// Doubles of workspace that hermitian_eigen needs for this order.
int64_t hermitian_work_length(int64_t order, bool vectors);

// Eigenvalues (and, with vectors, eigenvectors) of the Hermitian matrix in a.
// Returns 0 on success; -1 when the matrix holds a NaN or an infinity; a
// positive count of unconverged eigenvalues when the QL iteration has not
// converged within 30 sweeps per eigenvalue. On failure every eigenvalue
// and, with vectors, every element of a is NaN. Without vectors, a is
// scratch on return.
int hermitian_eigen(int64_t order, double* a, double* evals, bool vectors, double* work);

// The pipeline's step: diagonalises one q-point's matrix of order 3N with
// hermitian_eigen and, on failure, prints one line naming the q-point (3
// doubles, fractional) to standard output. Returns hermitian_eigen's result.
int diagonalise_dyn_mat_native(int64_t n_atoms, const double* q, double* dyn_mat, double* evals,
                               bool vectors, double* work);

#endif  // QUORVEL_EIGEN_SOLVER_H
