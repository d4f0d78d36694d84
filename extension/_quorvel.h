// The _quorvel extension module: calculate_phonons and its parallel body.
//
// Beyond the attributes every call reads, calculate_phonons looks for six
// optional attributes of the force-constants object (absent, None, or a
// lookup that raises: the default):
//   _eigen_solver     "zheevd" (default): LAPACK's zheevd borrowed from SciPy;
//                     "native": the module's own solver (eigen_solver.h), which
//                     needs no SciPy, takes no lock and scales with threads.
//                     Anything else is a ValueError.
//   _dipole_kernel    "blocked" (default): the dipole correction and its
//                     gradient summed for blocks of q-points (dipole_block.h);
//                     "per_qpoint": calculate_dipole_correction (dyn_mat.h) at
//                     each q-point. The two agree to rounding. Checked on every
//                     call, used only with use_dipole; anything else is a
//                     ValueError.
//   _gauge_positions  float64 (N, 3) fractional positions tau_j: when
//                     eigenvectors are returned, atom j's components of each
//                     returned row are multiplied by exp(-2 pi i q.tau_j).
//   _gauge_turns      float64 (n_qpts, N), read only with _gauge_positions:
//                     entry (i, j) is added to q.tau_j of q-point i (the
//                     caller's G.tau_j modulo 1 for a q-point it reduced by a
//                     lattice vector G), so the phase is exp(-2 pi i (q.tau_j + t)).
//   _phase_index,     int32 (n_cells, N, N, max_images) and float64
//   _phase_lattice    (n_lattice, 3), together: the lattice vector row of each
//                     image entry read and the distinct lattice vectors
//                     (phase_tables.h), used instead of building them per
//                     call once checked; unusable tables are a ValueError.
// When the diagonalisation fails at some q-points (either solver), each prints
// its line and, after the run, the call issues one RuntimeWarning with their
// count and the first of them. docs/extension.md says more.
#ifndef QUORVEL_MODULE_H
#define QUORVEL_MODULE_H

#include <cstdint>

#include "dyn_mat.h"
#include "load_libs.h"

// Everything the parallel pipeline reads: raw addresses, sizes and switches.
// Arrays not in use are null.
struct PipelineInput {
    int64_t n_atoms;
    int64_t n_qpts;
    int64_t n_cells;
    int64_t max_images;
    int64_t n_split;
    int64_t n_dcells;
    int64_t n_gvecs;
    bool want_evecs;
    bool want_grads;
    bool use_offset;
    bool use_dipole;
    bool use_splitting;
    double lambda;
    zheevd_fn zheevd;
    // The module's own solver instead of zheevd.
    bool native_solver;
    // The dipole correction (with use_dipole) q-point by q-point, by
    // calculate_dipole_correction, instead of summed for blocks of q-points.
    bool dipole_per_qpoint;
    // Optional (N x 3 doubles, fractional positions): each returned eigenvector
    // row has atom j's components multiplied by exp(-2 pi i q.tau_j).
    const double* gauge_positions;
    const double* gauge_turns;  // N per q-point, or null
    const double* cell_vectors;
    const double* recip_vectors;
    const double* qpts;
    const int32_t* split_indices;
    const double* split_dirs;
    const double* fc_mats;
    const int32_t* image_origins;
    const double* dyn_mat_offset;
    const double* mass_weights;
    const double* image_vecs_cart;
    const int32_t* n_sc_images;
    const int32_t* sc_image_i;
    const int32_t* cell_origins;
    const double* atom_r;
    const double* born;
    const double* dielectric;
    const double* H_ab;
    const double* cells;
    const double* gvec_phases;
    const double* gvecs_cart;
    const double* dipole_q0;
    // Optional: the dipole cells as integer steps.
    const AxisSteps* cell_axes;
    // Optional: the distinct lattice vectors R = cell origin + image origin
    // (n_lattice x 3 doubles), per image entry the row of its R, and the
    // same vectors as integer steps.
    int64_t n_lattice;
    const double* lattice_vectors;
    const int32_t* phase_index;
    const AxisSteps* lattice_axes;
    double* freqs_out;
    double* evecs_out;
    double* grads_out;
};

#endif  // QUORVEL_MODULE_H
