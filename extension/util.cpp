/*
 * Plain loops and closed-form 3 x 3 formulas that work only on the caller's arrays, with no
 * allocation, shared state or argument checks.
 */
#include "util.h"

#include <cmath>

void add_arrays(int64_t n, const double* addend, double* target) {
    for (int64_t k = 0; k < n; ++k) {
        target[k] = target[k] + addend[k];
    }
}

void multiply_array(int64_t n, double* array, double factor) {
    for (int64_t k = 0; k < n; ++k) {
        array[k] = array[k] * factor;
    }
}

// Copies upwards, so overlapping ranges come out right only when destination starts at or below
// source.
void copy_array(int64_t n, const double* source, double* destination) {
    for (int64_t k = 0; k < n; ++k) {
        destination[k] = source[k];
    }
}

double det_array(const double* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

int is_gamma(const double* q) {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        // Whole-number shifts drop out: (1, 0, -2) sums to 0 and gives 1, while (0.5, 0, 0) sums
        // to 0.5 and gives 0.
        sum += std::fabs(q[k] - std::round(q[k]));
    }
    // A non-finite component makes the sum NaN, and NaN < tol is false.
    return sum < GAMMA_TOL ? 1 : 0;
}

// Equals det_array with the middle term's minus sign absorbed; negative when a, b, c are
// left-handed.
double cell_volume(const double* cell) {
    return cell[0] * (cell[4] * cell[8] - cell[5] * cell[7]) +
           cell[1] * (cell[5] * cell[6] - cell[3] * cell[8]) +
           cell[2] * (cell[3] * cell[7] - cell[4] * cell[6]);
}

void invert_3x3(const double* m, double* inv) {
    const double det = det_array(m);
    // Each entry is the cofactor of the transposed position over det. inv must not overlap m,
    // whose entries are read until the last line. A zero det is not caught and yields infinities
    // or NaN.
    inv[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    inv[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    inv[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    inv[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    inv[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    inv[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    inv[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    inv[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    inv[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}
