#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "phase_tables.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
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
void for_each_read_entry(const PipelineInput& in, Visit&& visit) {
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

// Sets a ValueError from a message formatted with printf conversions (the
// interpreter's own formatter has none for doubles).
void set_value_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_value_error(const char* format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    PyErr_SetString(PyExc_ValueError, text);
}

}  // namespace

void build_phase_index(PipelineInput* in, int32_t** index_out, double** lattice_out) {
    *index_out = nullptr;
    *lattice_out = nullptr;
    const int64_t n = in->n_atoms;
    const int64_t n_entries = in->n_cells * n * n * in->max_images;
    if (n_entries <= 0) {
        return;
    }
    int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
    int64_t hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    bool any = false;
    for_each_read_entry(*in, [&](int64_t, const int64_t* r) {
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
    for_each_read_entry(*in, [&](int64_t entry, const int64_t* r) {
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
    in->n_lattice = n_lattice;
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

bool check_phase_tables(const PipelineInput& in) {
    const double* lattice = in.lattice_vectors;
    for (int64_t u = 0; u < 3 * in.n_lattice; ++u) {
        const double v = lattice[u];
        if (!(std::fabs(v) <= LATTICE_COMPONENT_LIMIT) || v != std::nearbyint(v)) {
            set_value_error(
                "_phase_lattice must hold whole numbers of magnitude at most 2**32, got %.17g "
                "at row %lld",
                v, static_cast<long long>(u / 3));
            return false;
        }
    }
    bool ok = true;
    for_each_read_entry(in, [&](int64_t entry, const int64_t* r) {
        const int32_t row = in.phase_index[entry];
        if (row < 0 || row >= in.n_lattice) {
            set_value_error(
                "_phase_index entries must be rows of _phase_lattice, which has %lld rows; got "
                "%d at flat index %lld",
                static_cast<long long>(in.n_lattice), row, static_cast<long long>(entry));
            ok = false;
            return false;
        }
        const double* v = lattice + 3 * int64_t{row};
        if (v[0] != static_cast<double>(r[0]) || v[1] != static_cast<double>(r[1]) ||
            v[2] != static_cast<double>(r[2])) {
            set_value_error(
                "_phase_index entry at flat index %lld names row %d of _phase_lattice, (%.17g, "
                "%.17g, %.17g), but the entry's lattice vector (cell origin + image origin) is "
                "(%lld, %lld, %lld): the tables do not belong to these images",
                static_cast<long long>(entry), row, v[0], v[1], v[2],
                static_cast<long long>(r[0]), static_cast<long long>(r[1]),
                static_cast<long long>(r[2]));
            ok = false;
            return false;
        }
        return true;
    });
    return ok;
}
