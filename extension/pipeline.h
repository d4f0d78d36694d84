// The parallel pipeline of calculate_phonons: every step of each q-point,
// with the thread team's buffers, on raw addresses. No Python: the binding
// (_quorvel.cpp) checks the inputs before and raises after.
#ifndef QUORVEL_PIPELINE_H
#define QUORVEL_PIPELINE_H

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

// The q-points whose diagonalisation failed, and the first of them (-1: none).
struct Failures {
    int64_t count;
    int64_t first;
};

enum class PipelineStatus {
    done,
    // The per-thread buffers could not be had; no output was written.
    out_of_memory,
};

// Runs every q-point of in with up to n_threads threads (never more than
// q-points, one in a forked child). The phase tables come with in or are built
// here. On done, *failed holds the failed q-points. Needs no interpreter lock.
PipelineStatus compute(PipelineInput in, int64_t n_threads, Failures* failed);

#endif  // QUORVEL_PIPELINE_H
