// The tetrahedron-method density of states: the module function
// tetrahedron_dos, the checks of its inputs, and the parallel sums.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL QUORVEL_NPY_ARRAY_API
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>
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

// ---------------------------------------------------------------------------
// The module function and the checks of its arguments. Each check sets a
// TypeError or ValueError naming the argument and returns false on failure.

namespace {

// "(a, b, c)" of an array's shape into buf.
void format_shape(char* buf, size_t cap, PyArrayObject* arr) {
    const int ndim = PyArray_NDIM(arr);
    size_t used = std::snprintf(buf, cap, "(");
    for (int k = 0; k < ndim && used < cap; ++k) {
        used += std::snprintf(buf + used, cap - used, "%lld%s",
                              static_cast<long long>(PyArray_DIM(arr, k)),
                              k + 1 < ndim ? ", " : (ndim == 1 ? "," : ""));
    }
    if (used < cap) {
        std::snprintf(buf + used, cap - used, ")");
    }
}

bool shape_error(PyArrayObject* arr, const char* name, const char* expected) {
    char actual[160];
    format_shape(actual, sizeof actual, arr);
    PyErr_Format(PyExc_ValueError, "%s must have shape %s, got %s", name, expected, actual);
    return false;
}

// An ndarray of the type (float64 or int64, native byte order), with ndim
// dimensions, C-contiguous and aligned, and writeable if asked.
bool check_array(PyObject* obj, const char* name, int typenum, int ndim, const char* expected,
                 bool writeable = false) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a numpy.ndarray, got %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (!PyArray_EquivTypenums(PyArray_TYPE(arr), typenum) || !PyArray_ISNOTSWAPPED(arr)) {
        PyErr_Format(PyExc_TypeError, "%s must have dtype %s in native byte order, got %S", name,
                     typenum == NPY_FLOAT64 ? "float64" : "int64",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
        return false;
    }
    if (PyArray_NDIM(arr) != ndim) {
        return shape_error(arr, name, expected);
    }
    if (!PyArray_IS_C_CONTIGUOUS(arr) || !PyArray_ISALIGNED(arr)) {
        PyErr_Format(PyExc_ValueError, "%s must be C-contiguous and aligned", name);
        return false;
    }
    if (writeable && !PyArray_ISWRITEABLE(arr)) {
        PyErr_Format(PyExc_ValueError, "%s must be writeable", name);
        return false;
    }
    return true;
}

int64_t dim(PyObject* obj, int k) {
    return PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), k);
}

template <typename T>
const T* data_of(PyObject* obj) {
    return static_cast<const T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(obj)));
}

// Every entry in [0, bound).
bool check_indices(const int64_t* values, int64_t n, int64_t bound, const char* name,
                   const char* what) {
    for (int64_t i = 0; i < n; ++i) {
        if (values[i] < 0 || values[i] >= bound) {
            PyErr_Format(PyExc_ValueError,
                         "%s must hold %s in 0 ... %lld, got %lld at position %lld", name, what,
                         static_cast<long long>(bound - 1), static_cast<long long>(values[i]),
                         static_cast<long long>(i));
            return false;
        }
    }
    return true;
}

bool check_finite(const double* values, int64_t n, const char* name) {
    for (int64_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) {
            PyErr_Format(PyExc_ValueError, "%s must be finite, got a non-finite value at flat "
                         "position %lld", name, static_cast<long long>(i));
            return false;
        }
    }
    return true;
}

struct DosArguments {
    PyObject* frequencies;
    PyObject* rows;
    PyObject* mesh;
    PyObject* tetrahedra;
    PyObject* points;
    PyObject* projections;
    PyObject* centres;
    PyObject* centre_weights;
    PyObject* out;
    int n_threads;
};

// The mesh: three positive sizes whose product fits in 62 bits.
bool read_mesh(PyObject* obj, TetraDosInput* in, int64_t* n_points) {
    if (!check_array(obj, "mesh", NPY_INT64, 1, "(3,)")) {
        return false;
    }
    if (dim(obj, 0) != 3) {
        return shape_error(reinterpret_cast<PyArrayObject*>(obj), "mesh", "(3,)");
    }
    const int64_t* m = data_of<int64_t>(obj);
    int64_t product = 1;
    for (int a = 0; a < 3; ++a) {
        if (m[a] < 1) {
            PyErr_Format(PyExc_ValueError, "mesh must hold three positive sizes, got %lld at "
                         "position %d", static_cast<long long>(m[a]), a);
            return false;
        }
        if (__builtin_mul_overflow(product, m[a], &product) || product > (int64_t{1} << 62)) {
            PyErr_SetString(PyExc_ValueError, "mesh has too many points (more than 2**62)");
            return false;
        }
        in->mesh[a] = m[a];
    }
    *n_points = product;
    return true;
}

// The tetrahedra's steps, reduced to 0 ... mesh - 1, into *steps (freed by
// the caller).
bool read_tetrahedra(PyObject* obj, TetraDosInput* in, int64_t** steps) {
    if (!check_array(obj, "tetrahedra", NPY_INT64, 3, "(n_tetra, 4, 3)")) {
        return false;
    }
    if (dim(obj, 0) < 1 || dim(obj, 1) != 4 || dim(obj, 2) != 3) {
        return shape_error(reinterpret_cast<PyArrayObject*>(obj), "tetrahedra",
                           "(n_tetra, 4, 3) with n_tetra >= 1");
    }
    in->n_tetra = dim(obj, 0);
    const int64_t* s = data_of<int64_t>(obj);
    *steps = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * 12 * in->n_tetra));
    if (*steps == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    for (int64_t i = 0; i < 12 * in->n_tetra; ++i) {
        const int64_t n = in->mesh[i % 3];
        const int64_t r = s[i] % n;
        (*steps)[i] = r < 0 ? r + n : r;
    }
    in->steps = *steps;
    return true;
}

bool read_points(PyObject* obj, TetraDosInput* in) {
    if (!check_array(obj, "points", NPY_FLOAT64, 1, "(n_freq,)")) {
        return false;
    }
    in->points = data_of<double>(obj);
    in->n_freq = dim(obj, 0);
    if (!check_finite(in->points, in->n_freq, "points")) {
        return false;
    }
    for (int64_t k = 1; k < in->n_freq; ++k) {
        if (in->points[k] < in->points[k - 1]) {
            PyErr_Format(PyExc_ValueError, "points must be in increasing order, but position "
                         "%lld is below the one before it", static_cast<long long>(k));
            return false;
        }
    }
    return true;
}

bool read_optional(const DosArguments& a, TetraDosInput* in, int64_t n_points) {
    if (a.projections != Py_None) {
        if (!check_array(a.projections, "projections", NPY_FLOAT64, 3,
                         "(n_rows, n_bands, width)")) {
            return false;
        }
        if (dim(a.projections, 0) != in->n_rows || dim(a.projections, 1) != in->n_bands) {
            char expected[120];
            std::snprintf(expected, sizeof expected, "(%lld, %lld, width) as frequencies",
                          static_cast<long long>(in->n_rows),
                          static_cast<long long>(in->n_bands));
            return shape_error(reinterpret_cast<PyArrayObject*>(a.projections), "projections",
                               expected);
        }
        in->projections = data_of<double>(a.projections);
        in->width = dim(a.projections, 2);
    }
    if ((a.centres == Py_None) != (a.centre_weights == Py_None)) {
        PyErr_Format(PyExc_ValueError, "centres and centre_weights go together, got only %s",
                     a.centres != Py_None ? "centres" : "centre_weights");
        return false;
    }
    if (a.centres == Py_None) {
        return true;
    }
    if (in->projections != nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "projections need the whole mesh: pass centres=None with them");
        return false;
    }
    if (!check_array(a.centres, "centres", NPY_INT64, 1, "(n_centres,)") ||
        !check_array(a.centre_weights, "centre_weights", NPY_FLOAT64, 1, "(n_centres,)")) {
        return false;
    }
    in->n_centres = dim(a.centres, 0);
    if (dim(a.centre_weights, 0) != in->n_centres) {
        char expected[80];
        std::snprintf(expected, sizeof expected, "(%lld,) as centres",
                      static_cast<long long>(in->n_centres));
        return shape_error(reinterpret_cast<PyArrayObject*>(a.centre_weights),
                           "centre_weights", expected);
    }
    in->centres = data_of<int64_t>(a.centres);
    in->centre_weights = data_of<double>(a.centre_weights);
    return check_indices(in->centres, in->n_centres, n_points, "centres", "mesh points") &&
           check_finite(in->centre_weights, in->n_centres, "centre_weights");
}

bool check_out(PyObject* obj, const TetraDosInput& in) {
    const bool projected = in.projections != nullptr;
    char expected[120];
    if (projected) {
        std::snprintf(expected, sizeof expected, "(%lld, %lld) (points, projection columns)",
                      static_cast<long long>(in.n_freq), static_cast<long long>(in.width));
    } else {
        std::snprintf(expected, sizeof expected, "(%lld,) as points",
                      static_cast<long long>(in.n_freq));
    }
    if (!check_array(obj, "out", NPY_FLOAT64, projected ? 2 : 1, expected, true)) {
        return false;
    }
    if (dim(obj, 0) != in.n_freq || (projected && dim(obj, 1) != in.width)) {
        return shape_error(reinterpret_cast<PyArrayObject*>(obj), "out", expected);
    }
    return true;
}

bool validate(const DosArguments& a, TetraDosInput* in, int64_t** steps) {
    if (a.n_threads < 1) {
        PyErr_Format(PyExc_ValueError, "n_threads must be at least 1, got %d", a.n_threads);
        return false;
    }
    if (!check_array(a.frequencies, "frequencies", NPY_FLOAT64, 2, "(n_rows, n_bands)")) {
        return false;
    }
    in->frequencies = data_of<double>(a.frequencies);
    in->n_rows = dim(a.frequencies, 0);
    in->n_bands = dim(a.frequencies, 1);
    if (!check_finite(in->frequencies, in->n_rows * in->n_bands, "frequencies")) {
        return false;
    }
    int64_t n_points = 0;
    if (!read_mesh(a.mesh, in, &n_points)) {
        return false;
    }
    if (a.rows == Py_None) {
        if (in->n_rows != n_points) {
            char expected[120];
            std::snprintf(expected, sizeof expected, "(%lld, n_bands), a row per mesh point",
                          static_cast<long long>(n_points));
            return shape_error(reinterpret_cast<PyArrayObject*>(a.frequencies), "frequencies",
                               expected);
        }
    } else {
        char expected[80];
        std::snprintf(expected, sizeof expected, "(%lld,), one per mesh point",
                      static_cast<long long>(n_points));
        if (!check_array(a.rows, "rows", NPY_INT64, 1, expected)) {
            return false;
        }
        if (dim(a.rows, 0) != n_points) {
            return shape_error(reinterpret_cast<PyArrayObject*>(a.rows), "rows", expected);
        }
        in->rows = data_of<int64_t>(a.rows);
        if (!check_indices(in->rows, n_points, in->n_rows, "rows", "rows of frequencies")) {
            return false;
        }
    }
    return read_tetrahedra(a.tetrahedra, in, steps) && read_points(a.points, in) &&
           read_optional(a, in, n_points) && check_out(a.out, *in);
}

}  // namespace

PyObject* tetrahedron_dos(PyObject* /*self*/, PyObject* args) {
    DosArguments a{};
    if (!PyArg_ParseTuple(args, "OOOOOOOOOi:tetrahedron_dos", &a.frequencies, &a.rows,
                          &a.mesh, &a.tetrahedra, &a.points, &a.projections, &a.centres,
                          &a.centre_weights, &a.out, &a.n_threads)) {
        return nullptr;
    }
    TetraDosInput in{};
    int64_t* steps = nullptr;
    bool ok = validate(a, &in, &steps);
    if (ok) {
        double* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.out)));
        Py_BEGIN_ALLOW_THREADS
        ok = tetrahedron_sums(in, a.n_threads, out);
        Py_END_ALLOW_THREADS
        if (!ok) {
            PyErr_NoMemory();
        }
    }
    std::free(steps);
    if (!ok) {
        return nullptr;
    }
    Py_RETURN_NONE;
}
