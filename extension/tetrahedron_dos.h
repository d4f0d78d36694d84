// The linear tetrahedron method's density of states on a Gamma-centred mesh:
// the parallel kernel of the module function tetrahedron_dos
// (tetrahedron_binding.cpp).
//
// Every cell of an n0 x n1 x n2 mesh (C order, last index fastest) is cut into
// the same few tetrahedra, given as integer steps from the cell's first corner
// to their four vertices. With the vertex frequencies of one band sorted,
// v0 <= v1 <= v2 <= v3, a tetrahedron's density g(x) and the shares I_v(x) of
// its vertices are phonopy's (no Bloechl correction); they are evaluated at
// the sampling points x with v0 <= x < v3. Three sums:
//
//   whole mesh   sum over every tetrahedron and band of g(x);
//   projected    the same with g(x) sum_v I_v(x) p_v, p_v the per-mode weights
//                of the vertex (one column per weight);
//   per point    sum over the given mesh points p, with weights c_p, of
//                c_p sum over the tetrahedra t that contain p of I_p(t) g_t(x),
//                a tetrahedron of each kind at each of its four vertices.
//
// The first two guard every quotient of vertex differences (zero where the
// divisor is below 1e-10 in magnitude); the per-point sum evaluates each
// branch of the formula with its own differences, which are positive there.
// The work is cut into blocks whose sizes depend on the problem alone; each
// block is summed in order into its own accumulator and the blocks are added
// in order, so the results do not depend on the thread count.
#ifndef QUORVEL_TETRAHEDRON_DOS_H
#define QUORVEL_TETRAHEDRON_DOS_H

#include <cstdint>

// Everything the kernel reads, checked. Arrays not in use are null.
struct TetraDosInput {
    // (n_rows, n_bands) frequencies, and for every mesh point its row (null:
    // mesh point i is row i).
    const double* frequencies;
    int64_t n_rows;
    int64_t n_bands;
    const int64_t* rows;
    int64_t mesh[3];
    // (n_tetra, 4, 3) steps from a cell's first corner to the vertices, each
    // reduced to 0 ... mesh[axis] - 1.
    const int64_t* steps;
    int64_t n_tetra;
    // (n_freq,) sampling points, non-decreasing.
    const double* points;
    int64_t n_freq;
    // Projected sum: (n_rows, n_bands, width) per-mode weights.
    const double* projections;
    int64_t width;
    // Per-point sum: the mesh points and their weights (n_centres each).
    const int64_t* centres;
    const double* centre_weights;
    int64_t n_centres;
};

// Writes the sum of the input's form into out (n_freq doubles, or n_freq x
// width with projections), with up to n_threads threads. Needs no interpreter
// lock. Returns false, out untouched, when memory is short.
bool tetrahedron_sums(const TetraDosInput& in, int n_threads, double* out);

#endif  // QUORVEL_TETRAHEDRON_DOS_H
