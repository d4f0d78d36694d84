// The own Hermitian eigen-solver for a batch of small matrices of one order,
// diagonalised in lockstep, one matrix per vector lane: the long dependent
// chains of one matrix's QL iteration (a square root and divisions per
// rotation) then run side by side for several matrices.
//
// The steps are those of hermitian_eigen (eigen_solver.h): a scaling of each
// matrix by a power of two of its own, Householder reduction to a real
// tridiagonal matrix, implicit QL with Wilkinson shifts, the back-
// transformation. Every arithmetic step is done for all lanes at once; where
// the lanes' matrices differ (a column already tridiagonal, a deflation, the
// end of a lane's iteration) a lane outside its own path keeps its values by
// selection, never by an arithmetic identity, and no operation mixes lanes.
// So a matrix's results do not depend on the matrices beside it, on its lane
// or on how many lanes are filled, and a batch of fewer matrices than lanes
// is filled with zero matrices whose results are dropped.
//
// Layouts as hermitian_eigen: each matrix order x order complex values,
// row-major, only its upper triangle read; on success its eigenvalues
// ascending and, with vectors, row m of its buffer the complex conjugate of a
// unit eigenvector of eigenvalue m.
#ifndef QUORVEL_EIGEN_BATCH_H
#define QUORVEL_EIGEN_BATCH_H

#include <cstdint>

// The largest order the pipeline diagonalises in batches (with the own
// solver); larger ones go one by one through hermitian_eigen. Measured on
// AVX2 (benchmarks/bench_solver.py), the batches are faster than the
// one-matrix QL solver at every order up to 126 at least; above 63 the
// one-matrix path is the divide-and-conquer one's to take.
constexpr int64_t BATCH_MAX_ORDER = 63;

// The most lanes of any build.
constexpr int64_t MAX_BATCH_LANES = 8;

// Matrices diagonalised together in this process's build (kernel_isa.h).
int64_t batch_lanes();

// Doubles of workspace hermitian_eigen_batch needs for this order.
int64_t batch_work_length(int64_t order, bool vectors);

// Diagonalises the count (1 ... batch_lanes()) matrices a[0] ... a[count - 1]
// of this order; the eigenvalues of matrix l go to evals[l], its status to
// status[l]: 0 on success, -1 when it holds a NaN or an infinity, else the
// number of eigenvalues the QL iteration left unconverged (30 sweeps per
// eigenvalue). A failed matrix has every eigenvalue and, with vectors, every
// element NaN. Without vectors the matrices are scratch on return.
void hermitian_eigen_batch(int64_t order, int64_t count, double* const* a, double* const* evals,
                           bool vectors, double* work, int* status);

// The pipeline's step for count consecutive q-points (3 doubles each, from
// q): hermitian_eigen_batch on their matrices of order 3N and, for each one
// that failed, one line naming it on standard output, as
// diagonalise_dyn_mat_native prints it.
void diagonalise_batch_native(int64_t n_atoms, int64_t count, const double* q, double* const* mats,
                              double* const* evals, bool vectors, double* work, int* status);

#endif  // QUORVEL_EIGEN_BATCH_H
