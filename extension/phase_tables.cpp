#include "phase_tables.h"

#include <cmath>
#include <cstdlib>

namespace {

// The lookup grid of build_phase_index has one int32 per integer point of the
// box the vectors span; at most 2^22 points (16 MB), beyond which the vectors
// are too spread out for the tables to pay off.
constexpr int64_t MAX_GRID_POINTS = int64_t{1} << 22;

// Per-axis phases are formed when the three axes together have at most this
// many steps: 2 doubles each, 64 kB, stay in the second-level cache.
constexpr int64_t MAX_AXIS_STEPS = 4096;
// Components the axis steps accept: whole numbers well inside int32, so that
// the conversions and the differences from the smallest cannot overflow.
constexpr double AXIS_COMPONENT_LIMIT = 1 << 20;

// A lattice vector of the interpolation is a cell origin plus an image origin,
// two int32 vectors: its components lie within +-2^32.
constexpr double LATTICE_COMPONENT_LIMIT = 4294967296.0;

// Calls visit(entry, r) for every image entry the interpolation reads, in
// the order it reads them, with r its lattice vector.
template <typename Visit>
void for_each_read_entry(const ImageEntries& in, Visit&& visit) {
    const int64_t n = in.n_atoms;
    const int64_t mi = in.max_images;
    for (int64_t c = 0; c < in.n_cells; ++c) {
        const int32_t* origin = in.cell_origins + 3 * c;
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = i; j < n; ++j) {
                const int64_t pair = (c * n + i) * n + j;
                const int32_t count = in.n_sc_images[pair];
                for (int32_t k = 0; k < count; ++k) {
                    const int64_t entry = pair * mi + k;
                    const int32_t* image = in.image_origins + 3 * int64_t{in.sc_image_i[entry]};
                    const int64_t r[3] = {int64_t{origin[0]} + image[0],
                                          int64_t{origin[1]} + image[1],
                                          int64_t{origin[2]} + image[2]};
                    if (!visit(entry, r)) {
                        return;
                    }
                }
            }
        }
    }
}

}  // namespace

void build_phase_index(const ImageEntries& images, int64_t* n_lattice_out, int32_t** index_out,
                       double** lattice_out) {
    *index_out = nullptr;
    *lattice_out = nullptr;
    const int64_t n = images.n_atoms;
    const int64_t n_entries = images.n_cells * n * n * images.max_images;
    if (n_entries <= 0) {
        return;
    }
    int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
    int64_t hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    bool any = false;
    for_each_read_entry(images, [&](int64_t, const int64_t* r) {
        any = true;
        for (int d = 0; d < 3; ++d) {
            lo[d] = r[d] < lo[d] ? r[d] : lo[d];
            hi[d] = r[d] > hi[d] ? r[d] : hi[d];
        }
        return true;
    });
    if (!any) {
        return;
    }
    // Multiplied in turn, each partial product checked: no overflow.
    int64_t span[3];
    int64_t box = 1;
    for (int d = 0; d < 3; ++d) {
        span[d] = hi[d] - lo[d] + 1;
        if (span[d] > MAX_GRID_POINTS || box * span[d] > MAX_GRID_POINTS) {
            return;
        }
        box *= span[d];
    }
    int32_t* grid = static_cast<int32_t*>(std::calloc(static_cast<size_t>(box), sizeof(int32_t)));
    int32_t* index =
        static_cast<int32_t*>(std::malloc(static_cast<size_t>(n_entries) * sizeof(int32_t)));
    if (grid == nullptr || index == nullptr) {
        std::free(grid);
        std::free(index);
        return;
    }
    // Rows in the order of first use; grid holds row + 1, 0 for unused points.
    int32_t n_lattice = 0;
    for_each_read_entry(images, [&](int64_t entry, const int64_t* r) {
        const int64_t point =
            ((r[0] - lo[0]) * span[1] + (r[1] - lo[1])) * span[2] + (r[2] - lo[2]);
        if (grid[point] == 0) {
            grid[point] = ++n_lattice;
        }
        index[entry] = grid[point] - 1;
        return true;
    });
    double* lattice =
        static_cast<double*>(std::malloc(static_cast<size_t>(n_lattice) * 3 * sizeof(double)));
    if (lattice == nullptr) {
        std::free(grid);
        std::free(index);
        return;
    }
    for (int64_t point = 0; point < box; ++point) {
        if (grid[point] > 0) {
            double* r = lattice + 3 * static_cast<int64_t>(grid[point] - 1);
            r[0] = static_cast<double>(lo[0] + point / (span[1] * span[2]));
            r[1] = static_cast<double>(lo[1] + (point / span[2]) % span[1]);
            r[2] = static_cast<double>(lo[2] + point % span[2]);
        }
    }
    std::free(grid);
    *n_lattice_out = n_lattice;
    *index_out = index;
    *lattice_out = lattice;
}

int32_t* build_axis_steps(const double* vectors, int64_t n, AxisSteps* out) {
    if (vectors == nullptr || n <= 0) {
        return nullptr;
    }
    double lo[3] = {AXIS_COMPONENT_LIMIT, AXIS_COMPONENT_LIMIT, AXIS_COMPONENT_LIMIT};
    double hi[3] = {-AXIS_COMPONENT_LIMIT, -AXIS_COMPONENT_LIMIT, -AXIS_COMPONENT_LIMIT};
    for (int64_t u = 0; u < n; ++u) {
        for (int k = 0; k < 3; ++k) {
            const double v = vectors[3 * u + k];
            if (!(std::fabs(v) < AXIS_COMPONENT_LIMIT) || v != std::nearbyint(v)) {
                return nullptr;
            }
            lo[k] = v < lo[k] ? v : lo[k];
            hi[k] = v > hi[k] ? v : hi[k];
        }
    }
    for (int k = 0; k < 3; ++k) {
        out->lo[k] = static_cast<int32_t>(lo[k]);
        out->span[k] = static_cast<int32_t>(hi[k] - lo[k]) + 1;
    }
    if (int64_t{out->span[0]} + out->span[1] + out->span[2] > MAX_AXIS_STEPS) {
        return nullptr;
    }
    int32_t* steps =
        static_cast<int32_t*>(std::malloc(static_cast<size_t>(n) * 3 * sizeof(int32_t)));
    if (steps == nullptr) {
        return nullptr;
    }
    for (int64_t u = 0; u < n; ++u) {
        for (int k = 0; k < 3; ++k) {
            steps[3 * u + k] = static_cast<int32_t>(vectors[3 * u + k]) - out->lo[k];
        }
    }
    out->steps = steps;
    return steps;
}

PhaseTableCheck check_phase_tables(const ImageEntries& images, const int32_t* index,
                                   const double* lattice, int64_t n_lattice) {
    PhaseTableCheck found{PhaseTableFault::none, -1, -1, 0.0, {0, 0, 0}};
    for (int64_t u = 0; u < 3 * n_lattice; ++u) {
        const double v = lattice[u];
        if (!(std::fabs(v) <= LATTICE_COMPONENT_LIMIT) || v != std::nearbyint(v)) {
            found.fault = PhaseTableFault::lattice_not_whole;
            found.row = u / 3;
            found.value = v;
            return found;
        }
    }
    for_each_read_entry(images, [&](int64_t entry, const int64_t* r) {
        const int32_t row = index[entry];
        found.entry = entry;
        found.row = row;
        if (row < 0 || row >= n_lattice) {
            found.fault = PhaseTableFault::row_outside;
            return false;
        }
        const double* v = lattice + 3 * int64_t{row};
        if (v[0] != static_cast<double>(r[0]) || v[1] != static_cast<double>(r[1]) ||
            v[2] != static_cast<double>(r[2])) {
            found.fault = PhaseTableFault::wrong_vector;
            found.vector[0] = r[0];
            found.vector[1] = r[1];
            found.vector[2] = r[2];
            return false;
        }
        return true;
    });
    return found;
}
