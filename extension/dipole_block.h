// The Ewald dipole-dipole correction for a block of q-points at once.
//
// The real-space sum is a real matrix product, H (9 N(N+1)/2 x n_dcells)
// times the cells' [cos, sin] for the block's q-points, so each tensor is read
// once per block instead of once per q-point; the reciprocal sum runs over the
// G-vectors with the block's q-points side by side in vector lanes. Every
// q-point takes one lane and is computed by the same arithmetic whatever
// block or lane it lands in: the results do not depend on how the q-points
// are grouped, and so not on the thread count. They agree with
// calculate_dipole_correction (the per-q-point path) to rounding, the
// gradient included.
#ifndef QUORVEL_DIPOLE_BLOCK_H
#define QUORVEL_DIPOLE_BLOCK_H

#include <cstdint>

#include "dyn_mat.h"

// q-points per block.
constexpr int64_t DIPOLE_BLOCK = 8;

// The q-independent inputs of the correction, as calculate_dipole_correction
// takes them.
struct DipoleTables {
    int64_t n_atoms;
    const double* cell_vectors;
    const double* recip_vectors;
    const double* atom_r;
    const double* born;
    double lambda;
    const double* dielectric;
    const double* H_ab;
    const double* cells;
    int64_t n_dcells;
    const double* gvec_phases;
    const double* gvecs_cart;
    int64_t n_gvecs;
    const double* dipole_q0;
    const AxisSteps* cell_axes;  // null: one sin/cos per cell
    // With gradients, the q-gradient of the conjugated correction is summed
    // too, and dipole_block_add adds it to the matrix's gradient.
    bool want_grads;
};

// Doubles of scratch that one block needs.
int64_t dipole_block_work_length(const DipoleTables& d);

// The Ewald sums of the n_block (1 ... DIPOLE_BLOCK) q-points whose rows
// start at qpts, kept in work until dipole_block_add reads them.
void dipole_block_sums(const DipoleTables& d, const double* qpts, int64_t n_block, double* work);

// Adds the correction of member `lane` of the last block summed in work to
// the blocks j >= i of the dynamical matrix mat: the Born charges applied to
// the summed blocks, the q = 0 term subtracted from the diagonal blocks.
// With want_grads, the q-gradient of the conjugated correction is added to
// grad (54 N^2 doubles, both block triangles, as calculate_dipole_correction
// adds it).
void dipole_block_add(const DipoleTables& d, const double* work, int64_t lane, double* mat,
                      double* grad);

#endif  // QUORVEL_DIPOLE_BLOCK_H
