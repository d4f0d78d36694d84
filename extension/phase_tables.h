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

#include "_quorvel.h"

// The distinct lattice vectors of the image entries the interpolation reads
// (block j >= i, k below its count) into *lattice_out (n_lattice x 3 doubles,
// in->n_lattice set), and for each such entry the row of its vector into
// *index_out (indexed like _sc_image_i; other entries unset). Leaves both null
// when the vectors span too large a box, no entry is read or memory is short:
// the interpolation then evaluates every image's phase itself. The caller
// frees both.
void build_phase_index(PipelineInput* in, int32_t** index_out, double** lattice_out);

// n vectors (doubles, n x 3) as integer steps from their smallest components
// into *out, when they are all whole numbers and their axes are short enough
// for per-axis phases to pay off; null otherwise (one phase per vector then).
// Returns the steps (n x 3), which the caller frees.
int32_t* build_axis_steps(const double* vectors, int64_t n, AxisSteps* out);

// Tables brought by the object (in.phase_index, in.lattice_vectors,
// in.n_lattice): every lattice row a whole vector within the range of lattice
// vectors, and every entry the interpolation reads naming the row of its own
// vector. The image entries must have been checked before. Returns false with
// ValueError set.
bool check_phase_tables(const PipelineInput& in);

#endif  // QUORVEL_PHASE_TABLES_H
