// Dynamical-matrix kernels for one q-point.
//
// Matrices are 3N x 3N complex, row-major, real and imaginary parts
// interleaved (18 N^2 doubles); block (i, j) holds rows 3i..3i+2 and columns
// 3j..3j+2. The kernels that build the matrix or a correction to it fill only
// the blocks with j >= i and leave the blocks below the block diagonal zero:
// the solver reads only the upper triangle. Gradients hold three complex
// values (x, y, z) per element, 54 N^2 doubles, complete in both triangles.
// Kernels validate nothing; non-finite values flow into the outputs.
#ifndef QUORVEL_DYN_MAT_H
#define QUORVEL_DYN_MAT_H

#include <cstdint>

#include "load_libs.h"

// Fourier interpolation of the force constants over the supercell images,
// and, when want_grads is set, the q-gradient of the conjugated matrix.
// When phase_index is not null, entry (c, i, j, k) of the images takes its
// cosine and sine from row phase_index[...] of phases (see fill_phase_table)
// instead of evaluating them: many images share one lattice vector.
void calculate_dyn_mat_at_q(const double* q, int64_t n_atoms, int64_t n_cells,
                            int64_t max_images, const int32_t* n_sc_images,
                            const int32_t* sc_image_i, const int32_t* cell_origins,
                            const int32_t* image_origins, const double* fc_mats,
                            const double* image_vecs_cart, int want_grads, double* dyn_mat,
                            double* dyn_mat_grad, const int32_t* phase_index,
                            const double* phases);

// Integer vectors given as steps from their smallest components: vector u is
// lo[k] + steps[3u + k] along axis k, with steps[3u + k] < span[k].
struct AxisSteps {
    const int32_t* steps;
    int32_t lo[3];
    int32_t span[3];
};

// cos and sin of 2 pi q.R for each of n vectors R (doubles, n x 3):
// phases[2u] = cos, [2u+1] = sin. With axes, each phase is the product of
// three per-axis phases (one sin/cos per axis step), and axis_work holds
// 2 (span[0] + span[1] + span[2]) doubles; without, one sin/cos per vector.
void fill_phase_table(const double* q, int64_t n, const double* vectors, const AxisSteps* axes,
                      double* axis_work, double* phases);

// Ewald dipole-dipole correction of one q-point into out (18 N^2 doubles).
// phase_work holds 8N + 9N(N+1) + 2 n_dcells doubles of scratch, and another
// 2 (span[0] + span[1] + span[2]) when cell_axes (the cells as integer steps)
// is not null. When grad_out is not null, the q-gradient of the conjugated
// correction is added into grad_out (both block triangles), using grad_work
// (54 N^2 doubles) as scratch.
void calculate_dipole_correction(const double* q, int64_t n_atoms, const double* cell_vectors,
                                 const double* recip_vectors, const double* atom_r,
                                 const double* born, double lambda, const double* dielectric,
                                 const double* H_ab, const double* cells, int64_t n_dcells,
                                 const double* gvec_phases, const double* gvecs_cart,
                                 int64_t n_gvecs, const double* dipole_q0, double* out,
                                 double* phase_work, double* grad_out, double* grad_work,
                                 const AxisSteps* cell_axes);

// t = za * m * zb^T for a complex 3 x 3 block m whose elements lie `stride`
// doubles apart along a row and `row` doubles apart between rows (real part
// first, imaginary part next); za and zb are real, t is 18 doubles.
void born_transform(const double* za, const double* zb, const double* m, int64_t row,
                    int64_t stride, double* t);

// Adds the complex 3 x 3 block t (row-major re/im pairs) to elements
// (3i + a, 3j + b) of a 3N x 3N array out whose elements are `width` doubles
// apart (the pair read `at` doubles into each), and, when j > i, its conjugate
// transpose to elements (3j + b, 3i + a): a block of a Hermitian matrix and
// its mirror.
inline void add_block_and_mirror(const double* t, int64_t n3, int64_t i, int64_t j, int width,
                                 int at, double* out) {
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            const double re = t[2 * (3 * a + b)];
            const double im = t[2 * (3 * a + b) + 1];
            double* upper = out + width * ((3 * i + a) * n3 + 3 * j + b) + at;
            upper[0] += re;
            upper[1] += im;
            if (j > i) {
                double* lower = out + width * ((3 * j + b) * n3 + 3 * i + a) + at;
                lower[0] += re;
                lower[1] -= im;
            }
        }
    }
}

// Direction-dependent correction at Gamma for a direction given in fractional
// reciprocal coordinates; scratch holds 3N doubles.
void calculate_gamma_correction(const double* direction, int64_t n_atoms,
                                const double* cell_vectors, const double* recip_vectors,
                                const double* born, const double* dielectric, double* out,
                                double* scratch);

// Multiplies each of the 9 N^2 elements (width doubles each) by its weight.
void mass_weight_dyn_mat(const double* mass_weights, int64_t n_atoms, int width, double* buf);

// Workspace of the solver, sized once by a query for matrices of order 3N.
struct ZheevdWork {
    int lwork;
    int lrwork;
    int liwork;
    double* work;   // lwork complex values
    double* rwork;  // lrwork doubles
    int* iwork;     // liwork ints
};

// Asks the solver for its optimal workspace for order 3N; returns its INFO.
int query_zheevd_work(int64_t n_atoms, zheevd_fn zheevd, int* lwork, int* lrwork, int* liwork);

// Diagonalises the Hermitian matrix whose upper triangle dyn_mat holds.
// Eigenvalues go to evals in ascending order; row m of dyn_mat becomes the
// complex conjugate of the unit eigenvector of eigenvalue m. query_info is the
// INFO of the workspace query: when nonzero, the failure is reported and
// nothing is changed. Returns the solver's INFO.
int diagonalise_dyn_mat_zheevd(int64_t n_atoms, const double* q, double* dyn_mat, double* evals,
                               zheevd_fn zheevd, int query_info, const ZheevdWork* work);

// Eigenvalues to signed frequencies, in place: x -> copysign(sqrt(|x|), x).
void evals_to_freqs(int64_t n_atoms, double* evals);

// Relative tolerance of degenerate modes: neighbouring frequencies closer than
// this times the largest |frequency| of the q-point belong to one set (1e-4
// THz, phonopy's choice, is 1.3e-5 of NaCl's highest frequency, 0.6e-5 of
// silicon's).
constexpr double DEGENERACY_TOL = 1e-5;

// Doubles of scratch that calculate_mode_gradients needs for N atoms.
int64_t mode_gradient_work_length(int64_t n_atoms);

// Adds e_m^H (dD/dq_d) e_m / (2 f_m) for every mode m and direction d into
// out (3N x 3 complex), from the blocked products of mode_gradient_kernels.h;
// work holds mode_gradient_work_length(N) doubles of
// scratch and eig_work hermitian_work_length(3N, true) more, for the
// eigenvectors of degenerate sets. Within each set of degenerate modes (DEGENERACY_TOL) the e_m are
// first rotated, inside the set, to the basis in which the gradient along
// the Cartesian direction (1, 2, 3) is diagonal, its eigenvalues ascending
// with the modes (degenerate perturbation theory): the values then do not
// depend on the basis the solver picked. evecs itself is not changed. For a
// negative (imaginary) frequency this is the derivative of |f| with the sign
// of f; a zero frequency gives non-finite values for that mode only.
void calculate_mode_gradients(int64_t n_atoms, const double* freqs, const double* evecs,
                              const double* dyn_mat_grad, double* out, double* work,
                              double* eig_work);

#endif  // QUORVEL_DYN_MAT_H
