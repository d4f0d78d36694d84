// Tables that let the interpolation form one phase per distinct lattice vector
// instead of one per image entry: many image entries share a lattice vector
// R = cell origin + image origin.
//
// The force-constants object may bring them (the optional attributes
// _phase_index and _phase_lattice, built once with the model); otherwise each
// call builds them. Both forms give the same phases, bit for bit.
#ifndef QUORVEL_PHASE_TABLES_H
#define QUORVEL_PHASE_TABLES_H

#include <cstdint>

#include "dyn_mat.h"

// The image entries of the interpolation, as its inputs give them.
struct ImageEntries {
    int64_t n_atoms;
    int64_t n_cells;
    int64_t max_images;
    const int32_t* n_sc_images;   // (n_cells, N, N)
    const int32_t* sc_image_i;    // (n_cells, N, N, max_images)
    const int32_t* cell_origins;  // (n_cells, 3)
    const int32_t* image_origins; // (n_images, 3)
};

// The distinct lattice vectors of the image entries the interpolation reads
// (block j >= i, k below its count) into *lattice_out (*n_lattice x 3
// doubles), and for each such entry the row of its vector into *index_out
// (indexed like _sc_image_i; other entries unset). Leaves both null and
// *n_lattice unchanged when the vectors span too large a box, no entry is read
// or memory is short: the interpolation then evaluates every image's phase
// itself. The caller frees both.
void build_phase_index(const ImageEntries& images, int64_t* n_lattice, int32_t** index_out,
                       double** lattice_out);

// n vectors (doubles, n x 3) as integer steps from their smallest components
// into *out, when they are all whole numbers and their axes are short enough
// for per-axis phases to pay off; null otherwise (one phase per vector then).
// Returns the steps (n x 3), which the caller frees.
int32_t* build_axis_steps(const double* vectors, int64_t n, AxisSteps* out);

// What check_phase_tables found wrong, and where.
enum class PhaseTableFault {
    none,
    lattice_not_whole,  // lattice row `row` holds `value`, not a whole number within 2^32
    row_outside,        // image entry `entry` names row `row`, not a row of the lattice
    wrong_vector,       // entry `entry` names row `row`, whose vector is not its own `vector`
};
struct PhaseTableCheck {
    PhaseTableFault fault;
    int64_t entry;
    int64_t row;
    double value;
    int64_t vector[3];
};

// Tables brought by the object (index, n_lattice x 3 lattice vectors): every
// lattice row a whole vector within the range of lattice vectors, and every
// entry the interpolation reads naming the row of its own vector. The image
// entries must have been checked before. Returns the first fault found.
PhaseTableCheck check_phase_tables(const ImageEntries& images, const int32_t* index,
                                   const double* lattice, int64_t n_lattice);

#endif  // QUORVEL_PHASE_TABLES_H
