// The tetrahedron-method density of states: the parallel sums (no Python;
// the module function is in tetrahedron_binding.cpp).
#include <omp.h>

#include "tetrahedron_dos.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Vertex differences below this count as zero (phonopy's guard).
constexpr double EPSILON = 1e-10;

// The work is cut into at most this many blocks, each with its own
// accumulator of n_freq x width doubles.
constexpr int64_t MAX_BLOCKS = 1024;

// Accumulators of the blocks in flight at once: as many as fit in this many
// doubles (32 MB), and one per thread if that is more, up to THREAD_DOUBLES
// (1 GB) in all.
constexpr int64_t BUFFER_DOUBLES = int64_t{1} << 22;
constexpr int64_t THREAD_DOUBLES = int64_t{1} << 27;

// The accumulators are added up by threads of at least this many entries each.
constexpr int64_t REDUCE_ENTRIES = 8192;

// ---------------------------------------------------------------------------
// One tetrahedron and band: its vertex frequencies sorted, v[0] <= ... <= v[3].
// Sampling point x belongs to the branch of the formula given by the first
// sampling points at or above v0, v1, v2 and v3: [k0, k1) is v0 <= x < v1,
// [k1, k2) is v1 <= x < v2 and [k2, k3) is v2 <= x < v3.

// The sorted sampling points, and a guess of where a value falls among them
// for points that are about evenly spaced (any order of points is right, only
// slower to search when uneven).
struct Samples {
    const double* x;
    int64_t n;
    double start;
    double scale;
};

Samples make_samples(const double* x, int64_t n) {
    Samples s{x, n, n > 0 ? x[0] : 0.0, 0.0};
    if (n > 1 && x[n - 1] > x[0]) {
        s.scale = static_cast<double>(n - 1) / (x[n - 1] - x[0]);
    }
    return s;
}

// The first sampling point at or above value (n if none): from the guess,
// a few steps, then bisection.
inline int64_t first_at_least(const Samples& s, double value) {
    const double guess = (value - s.start) * s.scale;
    int64_t k = !(guess > 0.0) ? 0
                : guess >= static_cast<double>(s.n) ? s.n
                                                    : static_cast<int64_t>(guess);
    if (k < s.n && s.x[k] < value) {
        for (int step = 0; step < 4; ++step) {
            ++k;
            if (k == s.n || s.x[k] >= value) {
                return k;
            }
        }
        return std::lower_bound(s.x + k + 1, s.x + s.n, value) - s.x;
    }
    for (int step = 0; step < 4; ++step) {
        if (k == 0 || s.x[k - 1] < value) {
            return k;
        }
        --k;
    }
    return std::lower_bound(s.x, s.x + k, value) - s.x;
}

struct Branches {
    int64_t k0, k1, k2, k3;
};

// The branches of the sampling points; false when no point lies in [v0, v3).
inline bool find_branches(const Samples& s, const double* v, Branches* b) {
    int64_t k = first_at_least(s, v[0]);
    if (k == s.n || s.x[k] >= v[3]) {
        return false;
    }
    b->k0 = k;
    while (k < s.n && s.x[k] < v[1]) {
        ++k;
    }
    b->k1 = k;
    while (k < s.n && s.x[k] < v[2]) {
        ++k;
    }
    b->k2 = k;
    while (k < s.n && s.x[k] < v[3]) {
        ++k;
    }
    b->k3 = k;
    return true;
}

// 1 / d, and 0 where |d| < EPSILON: the quotients (x - m) / (n - m) of
// phonopy's formula are 0 for vanishing differences.
inline double guarded_inverse(double d) {
    return std::fabs(d) < EPSILON ? 0.0 : 1.0 / d;
}

// The four values in increasing order.
inline void sort_values(const double* in, double* v) {
    const double a = std::min(in[0], in[1]);
    const double b = std::max(in[0], in[1]);
    const double c = std::min(in[2], in[3]);
    const double d = std::max(in[2], in[3]);
    const double e = std::max(a, c);
    const double f = std::min(b, d);
    v[0] = std::min(a, c);
    v[1] = std::min(e, f);
    v[2] = std::max(e, f);
    v[3] = std::max(b, d);
}

// Sorted position of vertex i (equal values in vertex order, as a stable sort).
inline int rank_of(const double* in, int i) {
    int r = 0;
    for (int j = 0; j < 4; ++j) {
        r += j < i ? in[j] <= in[i] : (j > i && in[j] < in[i]);
    }
    return r;
}

// Adds g(x) of the sorted vertices to acc at the sampling points, every
// quotient guarded.
inline void add_density(const Samples& s, const double* v, const Branches& b, double* acc) {
    const double scale = 3.0 * guarded_inverse(v[3] - v[0]);
    const double r20 = guarded_inverse(v[2] - v[0]);
    const double r13 = guarded_inverse(v[1] - v[3]);
    if (b.k1 > b.k0) {
        const double c = scale * guarded_inverse(v[1] - v[0]) * r20;
        for (int64_t k = b.k0; k < b.k1; ++k) {
            const double a = s.x[k] - v[0];
            acc[k] += c * a * a;
        }
    }
    if (b.k2 > b.k1) {
        const double r21 = guarded_inverse(v[2] - v[1]);
        for (int64_t k = b.k1; k < b.k2; ++k) {
            const double x = s.x[k];
            const double f12 = (v[2] - x) * r21;
            const double f21 = (x - v[1]) * r21;
            acc[k] += scale * (f12 * ((x - v[0]) * r20) + f21 * ((x - v[3]) * r13));
        }
    }
    if (b.k3 > b.k2) {
        const double c = scale * r13 * guarded_inverse(v[2] - v[3]);
        for (int64_t k = b.k2; k < b.k3; ++k) {
            const double d = s.x[k] - v[3];
            acc[k] += c * d * d;
        }
    }
}

// g(x) I_v(x) at x for the sorted vertices v (every quotient guarded; the
// middle branch's shares are 0 where its denominator is below EPSILON), with
// r the guarded inverses of v1 - v0, v2 - v0, v3 - v0, v1 - v3, v2 - v3 and
// v2 - v1.
inline void weighted_shares(const double* v, const double* r, double x, double* gs) {
    const double a = x - v[0];
    const double d = x - v[3];
    const double scale = r[2];  // g I_v = (3 g_raw / span) (i_v / 3) = g_raw i_v / span
    const double f30 = a * r[2];
    if (x < v[1]) {
        const double f10 = a * r[0];
        const double f20 = a * r[1];
        const double g = scale * f10 * f20;
        gs[0] = g * ((1.0 - f10) + (1.0 - f20) + (1.0 - f30));
        gs[1] = g * f10;
        gs[2] = g * f20;
        gs[3] = g * f30;
    } else if (x >= v[2]) {
        const double f13 = d * r[3];
        const double f23 = d * r[4];
        const double g = scale * f13 * f23;
        gs[0] = g * (1.0 - f30);
        gs[1] = g * f13;
        gs[2] = g * f23;
        gs[3] = g * (f30 + (1.0 - f13) + (1.0 - f23));
    } else {
        const double f12 = (v[2] - x) * r[5];
        const double f21 = (x - v[1]) * r[5];
        const double f20 = a * r[1];
        const double f13 = d * r[3];
        const double den = f12 * f20 + f21 * f13;
        if (den >= EPSILON) {
            gs[0] = scale * ((1.0 - f30) * den + (1.0 - f20) * f20 * f12);
            gs[1] = scale * (f12 * den + f13 * f13 * f21);
            gs[2] = scale * (f21 * den + f20 * f20 * f12);
            gs[3] = scale * (f30 * den + (1.0 - f13) * f13 * f21);
        } else {
            gs[0] = gs[1] = gs[2] = gs[3] = 0.0;
        }
    }
}

// Adds weight g(x) I_c(x) of the sorted vertices' position c to acc at the
// sampling points. Each branch uses its own differences, positive wherever it
// has points; near the ends the shares are polynomials C a^2 (alpha - beta a)
// in a = x - v0 (or v3 - x).
inline void add_vertex_density(const Samples& s, const double* v, int c, double weight,
                               const Branches& b, double* acc) {
    const double q30 = 1.0 / (v[3] - v[0]);
    if (b.k1 > b.k0) {
        const double q[3] = {1.0 / (v[1] - v[0]), 1.0 / (v[2] - v[0]), q30};
        const double cw = weight * q[0] * q[1] * q30;
        const double alpha = c == 0 ? 3.0 : 0.0;
        const double beta = c == 0 ? q[0] + q[1] + q30 : -q[c - 1];
        for (int64_t k = b.k0; k < b.k1; ++k) {
            const double a = s.x[k] - v[0];
            acc[k] += cw * a * a * (alpha - beta * a);
        }
    }
    if (b.k2 > b.k1) {
        const double q20 = 1.0 / (v[2] - v[0]);
        const double q21 = 1.0 / (v[2] - v[1]);
        const double q31 = 1.0 / (v[3] - v[1]);
        const double w = weight * q30;
        for (int64_t k = b.k1; k < b.k2; ++k) {
            const double x = s.x[k];
            const double f12 = (v[2] - x) * q21;
            const double f21 = 1.0 - f12;
            const double f20 = (x - v[0]) * q20;
            const double f13 = (v[3] - x) * q31;
            const double f30 = (x - v[0]) * q30;
            const double den = f12 * f20 + f21 * f13;
            if (!(den >= EPSILON)) {
                continue;
            }
            double share;
            switch (c) {
                case 0:
                    share = (1.0 - f30) * den + (1.0 - f20) * f20 * f12;
                    break;
                case 1:
                    share = f12 * den + f13 * f13 * f21;
                    break;
                case 2:
                    share = f21 * den + f20 * f20 * f12;
                    break;
                default:
                    share = f30 * den + (1.0 - f13) * f13 * f21;
                    break;
            }
            acc[k] += w * share;
        }
    }
    if (b.k3 > b.k2) {
        const double q[3] = {q30, 1.0 / (v[3] - v[1]), 1.0 / (v[3] - v[2])};
        const double cw = weight * q[1] * q[2] * q30;
        const double alpha = c == 3 ? 3.0 : 0.0;
        const double beta = c == 3 ? q[0] + q[1] + q[2] : -q[c];
        for (int64_t k = b.k2; k < b.k3; ++k) {
            const double d = v[3] - s.x[k];
            acc[k] += cw * d * d * (alpha - beta * d);
        }
    }
}

// ---------------------------------------------------------------------------
// The sums over blocks of items (cells of the mesh, or the given points).

// Mesh coordinates of a flat C-order index.
inline void coordinates(const int64_t* mesh, int64_t flat, int64_t* i) {
    i[2] = flat % mesh[2];
    flat /= mesh[2];
    i[1] = flat % mesh[1];
    i[0] = flat / mesh[1];
}

// Rows of the four vertices base + offsets[v] (offsets in 0 ... mesh - 1).
inline void vertex_rows(const TetraDosInput& in, const int64_t* base, const int64_t* offsets,
                        int64_t* row) {
    for (int v = 0; v < 4; ++v) {
        int64_t flat = 0;
        for (int a = 0; a < 3; ++a) {
            int64_t j = base[a] + offsets[3 * v + a];
            if (j >= in.mesh[a]) {
                j -= in.mesh[a];
            }
            flat = flat * in.mesh[a] + j;
        }
        row[v] = in.rows != nullptr ? in.rows[flat] : flat;
    }
}

// The frequencies f of one band at the four vertex rows, and v, them sorted.
inline void band_values(const TetraDosInput& in, const int64_t* row, int64_t band, double* f,
                        double* v) {
    for (int k = 0; k < 4; ++k) {
        f[k] = in.frequencies[row[k] * in.n_bands + band];
    }
    sort_values(f, v);
}

// Adds the tetrahedra of cells [begin, end) to acc.
void add_cells(const TetraDosInput& in, const Samples& s, int64_t begin, int64_t end,
               double* acc) {
    const int64_t nb = in.n_bands;
    const int64_t width = in.width;
    for (int64_t cell = begin; cell < end; ++cell) {
        int64_t base[3];
        coordinates(in.mesh, cell, base);
        for (int64_t t = 0; t < in.n_tetra; ++t) {
            int64_t row[4];
            vertex_rows(in, base, in.steps + 12 * t, row);
            for (int64_t band = 0; band < nb; ++band) {
                double f[4];
                double v[4];
                band_values(in, row, band, f, v);
                Branches b;
                if (!find_branches(s, v, &b)) {
                    continue;
                }
                if (in.projections == nullptr) {
                    add_density(s, v, b, acc);
                    continue;
                }
                // The weights of the vertices in sorted order.
                const double* p[4];
                for (int k = 0; k < 4; ++k) {
                    p[rank_of(f, k)] = in.projections + (row[k] * nb + band) * width;
                }
                const double r[6] = {guarded_inverse(v[1] - v[0]), guarded_inverse(v[2] - v[0]),
                                     guarded_inverse(v[3] - v[0]), guarded_inverse(v[1] - v[3]),
                                     guarded_inverse(v[2] - v[3]), guarded_inverse(v[2] - v[1])};
                for (int64_t k = b.k0; k < b.k3; ++k) {
                    double gs[4];
                    weighted_shares(v, r, s.x[k], gs);
                    double* out = acc + k * width;
                    for (int64_t c = 0; c < width; ++c) {
                        out[c] += gs[0] * p[0][c] + gs[1] * p[1][c] + gs[2] * p[2][c] +
                                  gs[3] * p[3][c];
                    }
                }
            }
        }
    }
}

// Adds the given points [begin, end) to acc, each with the tetrahedra around
// it: around (n_tetra x 4 entries of 12) holds the steps from the point to the
// vertices of each tetrahedron with the point at vertex e % 4.
void add_centres(const TetraDosInput& in, const Samples& s, const int64_t* around,
                 int64_t begin, int64_t end, double* acc) {
    const int64_t nb = in.n_bands;
    const int64_t n_around = 4 * in.n_tetra;
    for (int64_t i = begin; i < end; ++i) {
        const double weight = in.centre_weights[i];
        int64_t base[3];
        coordinates(in.mesh, in.centres[i], base);
        for (int64_t e = 0; e < n_around; ++e) {
            int64_t row[4];
            vertex_rows(in, base, around + 12 * e, row);
            const int central = static_cast<int>(e % 4);
            for (int64_t band = 0; band < nb; ++band) {
                double f[4];
                double v[4];
                band_values(in, row, band, f, v);
                Branches b;
                if (find_branches(s, v, &b)) {
                    add_vertex_density(s, v, rank_of(f, central), weight, b, acc);
                }
            }
        }
    }
}

// The steps from a point to the vertices of the tetrahedra that contain it.
int64_t* build_around(const TetraDosInput& in) {
    int64_t* around = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * 48 * in.n_tetra));
    if (around == nullptr) {
        return nullptr;
    }
    for (int64_t t = 0; t < in.n_tetra; ++t) {
        const int64_t* s = in.steps + 12 * t;
        for (int c = 0; c < 4; ++c) {
            int64_t* d = around + 12 * (4 * t + c);
            for (int v = 0; v < 4; ++v) {
                for (int a = 0; a < 3; ++a) {
                    const int64_t step = s[3 * v + a] - s[3 * c + a];
                    d[3 * v + a] = step < 0 ? step + in.mesh[a] : step;
                }
            }
        }
    }
    return around;
}

}  // namespace

bool tetrahedron_sums(const TetraDosInput& in, int n_threads, double* out) {
    const int64_t width = in.projections != nullptr ? in.width : 1;
    const int64_t size = in.n_freq * width;
    const bool per_point = in.centres != nullptr;
    const int64_t n_items = per_point ? in.n_centres : in.mesh[0] * in.mesh[1] * in.mesh[2];
    if (size == 0) {
        return true;
    }
    if (n_items == 0 || in.n_bands == 0) {
        std::memset(out, 0, sizeof(double) * size);
        return true;
    }
    // Blocks of at least enough tetrahedra to outweigh clearing and adding
    // their accumulators.
    const int64_t per_item = (per_point ? 4 : 1) * in.n_tetra * in.n_bands;
    const int64_t block = std::max((n_items + MAX_BLOCKS - 1) / MAX_BLOCKS,
                                   (size + 16 * per_item - 1) / (16 * per_item));
    const int64_t n_blocks = (n_items + block - 1) / block;
    // Blocks in flight: their grouping changes no sum (the blocks are added
    // in order whatever the groups), so it may follow the memory at hand.
    const int64_t per_thread = std::min<int64_t>(n_threads, THREAD_DOUBLES / size);
    int64_t wave = std::min(n_blocks, std::max<int64_t>({per_thread, BUFFER_DOUBLES / size, 1}));
    double* buffers = nullptr;
    while (wave >= 1) {
        buffers = static_cast<double*>(std::malloc(sizeof(double) * size * (wave + 1)));
        if (buffers != nullptr) {
            break;
        }
        wave /= 2;
    }
    int64_t* around = per_point ? build_around(in) : nullptr;
    if (buffers == nullptr || (per_point && around == nullptr)) {
        std::free(buffers);
        std::free(around);
        return false;
    }
    double* total = buffers + size * wave;
    const Samples samples = make_samples(in.points, in.n_freq);
    std::memset(total, 0, sizeof(double) * size);
    for (int64_t start = 0; start < n_blocks; start += wave) {
        const int64_t count = std::min(wave, n_blocks - start);
        const int team = static_cast<int>(std::min<int64_t>(n_threads, count));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
        for (int64_t w = 0; w < count; ++w) {
            double* acc = buffers + size * w;
            std::memset(acc, 0, sizeof(double) * size);
            const int64_t begin = (start + w) * block;
            const int64_t end = std::min(n_items, begin + block);
            if (per_point) {
                add_centres(in, samples, around, begin, end, acc);
            } else {
                add_cells(in, samples, begin, end, acc);
            }
        }
        const int reduce_team = static_cast<int>(
            std::min<int64_t>(n_threads, std::max<int64_t>(1, size / REDUCE_ENTRIES)));
#pragma omp parallel for num_threads(reduce_team) schedule(static)
        for (int64_t e = 0; e < size; ++e) {
            double s = total[e];
            for (int64_t w = 0; w < count; ++w) {
                s += buffers[size * w + e];
            }
            total[e] = s;
        }
    }
    std::memcpy(out, total, sizeof(double) * size);
    std::free(buffers);
    std::free(around);
    return true;
}

