// The level-3 part of the mode gradients: for every mode m and Cartesian
// component d, e_m^H G_d e_m, with e_m the rows of the eigenvector matrix and
// G_d the three components of a q-gradient of the dynamical matrix.
//
// The products G_d E are formed as register-blocked complex matrix products
// over raw arrays (no BLAS), three rows (one atom) against a strip of modes
// at a time, and reduced with conj(E) column by column as each strip is
// finished, so no product matrix is ever stored. When the blocks below the
// block diagonal of every G_d are exactly the conjugate transposes of the
// mirrored blocks above it (the gradient the pipeline forms, with symmetric
// mass weights), only the upper block triangle is multiplied:
// e^H G e = e^H G_diag e + 2 Re(e^H G_upper e), half the operations. Any
// other gradient is multiplied in full. The loops are compiled for AVX-512,
// for AVX2 with FMA and for plain x86-64; the widest the processor has is
// picked at load time. Results agree with the plain sum to rounding and do
// not depend on the thread count.
#ifndef QUORVEL_MODE_GRADIENT_KERNELS_H
#define QUORVEL_MODE_GRADIENT_KERNELS_H

#include <cstdint>

// Doubles of scratch that gradient_expectations needs for order n (3N).
int64_t gradient_expectation_work_length(int64_t order);

// True when, for every pair of atoms i > j and each component, the block
// (i, j) of the gradient equals the conjugate transpose of block (j, i)
// exactly (element (r, c) holds 6 doubles: x, y, z, each real then
// imaginary, as in dyn_mat.h).
bool lower_blocks_mirror_upper(int64_t order, const double* grad);

// val[2d n + m] and val[(2d + 1) n + m] receive the real and imaginary parts
// of e_m^H G_d e_m, for the n x n complex eigenvector rows evecs (row m is e_m,
// interleaved) and the gradient grad (n x n elements of 6 doubles). order is
// a multiple of 3 (rows are taken an atom at a time). work holds
// gradient_expectation_work_length(order) doubles, and keeps the
// eigenvectors' planes that gradient_columns reads.
void gradient_expectations(int64_t order, const double* evecs, const double* grad, double* val,
                           double* work);

// The columns of the modes first ... first + k - 1 of the products G_d E (the
// whole matrix), from the work that gradient_expectations has just filled for
// the same eigenvectors: cols[(l order + r) k + j] is component l / 2 of row
// r for mode first + j, its real part for even l, its imaginary part for odd
// l; 6 order k doubles.
void gradient_columns(int64_t order, const double* grad, int64_t first, int64_t k,
                      const double* work, double* cols);

#endif  // QUORVEL_MODE_GRADIENT_KERNELS_H
