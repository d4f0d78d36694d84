// Small array, complex-number and cell-geometry helpers shared by the kernels.
//
// Complex values are two consecutive doubles, real part first. A 3 x 3 matrix
// is nine doubles in row-major order. Counts are 64-bit so that flat offsets
// into large outputs never overflow.
#ifndef QUORVEL_UTIL_H
#define QUORVEL_UTIL_H

#include <cstdint>

// target[k] += addend[k] for k = 0 ... n-1; n <= 0 does nothing.
void add_arrays(int64_t n, const double* addend, double* target);
// array[k] *= factor for k = 0 ... n-1; n <= 0 does nothing.
void multiply_array(int64_t n, double* array, double factor);
// destination[k] = source[k] for k = 0 ... n-1; n <= 0 does nothing. No
// kernel needs it today; it belongs with the other element-wise helpers.
void copy_array(int64_t n, const double* source, double* destination);
// Determinant of a row-major 3 x 3 matrix, expanded along the first row.
double det_array(const double* m);
// Inverse of a row-major 3 x 3 matrix by cofactors (det_array != 0).
void invert_3x3(const double* m, double* inv);
// Largest summed distance of a q-point's components to their nearest integers
// below which it counts as Gamma: a few units of rounding of numbers of order 1
// (the spacing of doubles in [1, 2) is 2.2e-16), far below any q-point a mesh
// or path produces near Gamma.
constexpr double GAMMA_TOL = 1e-15;
// 1 when the summed distances of the three components to their nearest
// integers are below GAMMA_TOL (q is a reciprocal-lattice vector), else 0.
int is_gamma(const double* q);
// Signed volume a . (b x c) of the cell whose rows are a, b, c.
double cell_volume(const double* cell);

// out = a * b. out must not share storage with a or b.
inline void cmult(const double* a, const double* b, double* out) {
    out[0] = a[0] * b[0] - a[1] * b[1];
    out[1] = a[0] * b[1] + a[1] * b[0];
}

// out = a * conj(b). out must not share storage with a or b.
inline void cmult_conj(const double* a, const double* b, double* out) {
    out[0] = a[0] * b[0] + a[1] * b[1];
    out[1] = a[1] * b[0] - a[0] * b[1];
}

#endif  // QUORVEL_UTIL_H
