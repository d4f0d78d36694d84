// The _quorvel module: the entry point calculate_phonons, the checks of its
// inputs, and the parallel loop over q-points.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL QUORVEL_NPY_ARRAY_API
#include <numpy/arrayobject.h>
#include <omp.h>

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "_quorvel.h"
#include "dipole_block.h"
#include "dyn_mat.h"
#include "eigen_solver.h"
#include "kernel_isa.h"
#include "load_libs.h"
#include "phase_tables.h"
#include "py_util.h"
#include "tetrahedron_dos.h"
#include "util.h"

namespace {

// Largest thread team a call starts; more threads than this only add overhead.
constexpr int64_t MAX_TEAM = 256;

// zheevd takes its workspace lengths as 32-bit integers; the longest,
// LRWORK = 1 + 5n + 2n^2 reals for a matrix of order n = 3N, must fit.
constexpr int64_t zheevd_lrwork(int64_t n_atoms) {
    return 1 + 5 * (3 * n_atoms) + 2 * (3 * n_atoms) * (3 * n_atoms);
}
// Largest N for which the 32-bit solver's workspace lengths still fit.
constexpr int64_t MAX_ATOMS = 10922;
static_assert(zheevd_lrwork(MAX_ATOMS) <= INT32_MAX && zheevd_lrwork(MAX_ATOMS + 1) > INT32_MAX,
              "MAX_ATOMS is the largest N whose zheevd workspace fits in 32 bits");

// 2 pi, rounded to the nearest double.
constexpr double TWO_PI = 6.283185307179586;

// ---------------------------------------------------------------------------
// Input checks. Each sets a TypeError or ValueError naming the argument and
// returns false on failure.

// One expected dimension: a fixed size, or any size (size < 0) shown by label.
struct Dim {
    int64_t size;
    const char* label;
};

const char* dtype_label(int typenum) {
    switch (typenum) {
        case NPY_FLOAT64:
            return "float64";
        case NPY_INT32:
            return "int32";
        case NPY_COMPLEX128:
            return "complex128";
        default:
            return "?";
    }
}

// Appends "(a, b, c)" for the expected dimensions to buf.
void format_expected(char* buf, size_t cap, const Dim* dims, int ndim) {
    size_t used = 0;
    used += std::snprintf(buf + used, cap - used, "(");
    for (int k = 0; k < ndim && used < cap; ++k) {
        const char* sep = (k + 1 < ndim || ndim == 1) ? (k + 1 < ndim ? ", " : ",") : "";
        if (dims[k].size >= 0) {
            used += std::snprintf(buf + used, cap - used, "%lld%s",
                                  static_cast<long long>(dims[k].size), sep);
        } else {
            used += std::snprintf(buf + used, cap - used, "%s%s", dims[k].label, sep);
        }
    }
    if (used < cap) {
        std::snprintf(buf + used, cap - used, ")");
    }
}

void format_actual(char* buf, size_t cap, PyArrayObject* arr) {
    const int ndim = PyArray_NDIM(arr);
    size_t used = 0;
    used += std::snprintf(buf + used, cap - used, "(");
    for (int k = 0; k < ndim && used < cap; ++k) {
        const char* sep = (k + 1 < ndim || ndim == 1) ? (k + 1 < ndim ? ", " : ",") : "";
        used += std::snprintf(buf + used, cap - used, "%lld%s",
                              static_cast<long long>(PyArray_DIM(arr, k)), sep);
    }
    if (used < cap) {
        std::snprintf(buf + used, cap - used, ")");
    }
}

bool check_is_array(PyObject* obj, const char* name) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a numpy.ndarray, got %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    return true;
}

// The array's type, layout and shape. With allow_empty, an array whose first
// dimension is 0 passes whatever its other dimensions (the output or input
// is then not used).
bool check_array(PyObject* obj, const char* name, int typenum, const Dim* dims, int ndim,
                 bool writeable, bool allow_empty = false) {
    if (!check_is_array(obj, name)) {
        return false;
    }
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (allow_empty && PyArray_NDIM(arr) >= 1 && PyArray_DIM(arr, 0) == 0) {
        return true;
    }
    if (!PyArray_EquivTypenums(PyArray_TYPE(arr), typenum) || !PyArray_ISNOTSWAPPED(arr)) {
        PyObject* got = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
        const char* got_text = got != nullptr ? PyUnicode_AsUTF8(got) : nullptr;
        if (got_text == nullptr) {
            PyErr_Clear();
            got_text = "another dtype";
        }
        PyErr_Format(PyExc_TypeError, "%s must have dtype %s%s, got %s", name,
                     dtype_label(typenum), PyArray_ISNOTSWAPPED(arr) ? "" : " in native byte order",
                     got_text);
        Py_XDECREF(got);
        return false;
    }
    bool shape_ok = PyArray_NDIM(arr) == ndim;
    for (int k = 0; shape_ok && k < ndim; ++k) {
        if (dims[k].size >= 0 && PyArray_DIM(arr, k) != dims[k].size) {
            shape_ok = false;
        }
    }
    if (!shape_ok) {
        char expected[256];
        char actual[256];
        format_expected(expected, sizeof expected, dims, ndim);
        format_actual(actual, sizeof actual, arr);
        PyErr_Format(PyExc_ValueError, "%s must have shape %s%s, got %s", name, expected,
                     allow_empty ? " or a first dimension of 0" : "", actual);
        return false;
    }
    if (!PyArray_IS_C_CONTIGUOUS(arr)) {
        PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", name);
        return false;
    }
    if (!PyArray_ISALIGNED(arr)) {
        PyErr_Format(PyExc_ValueError, "%s must be aligned", name);
        return false;
    }
    if (writeable && !PyArray_ISWRITEABLE(arr)) {
        PyErr_Format(PyExc_ValueError, "%s must be writeable", name);
        return false;
    }
    return true;
}

// First dimension of an array that has at least one.
bool first_dim(PyObject* obj, const char* name, int64_t* size) {
    if (!check_is_array(obj, name)) {
        return false;
    }
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) < 1) {
        PyErr_Format(PyExc_ValueError, "%s must have at least one dimension, got a 0-d array",
                     name);
        return false;
    }
    *size = PyArray_DIM(arr, 0);
    return true;
}

template <typename T>
const T* data_of(PyObject* obj) {
    return static_cast<const T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(obj)));
}

template <typename T>
T* mutable_data_of(PyObject* obj) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(obj)));
}

// Every image count is at most max_images and every image entry read is a
// row of image_origins.
bool check_images(const int32_t* counts, const int32_t* indices, int64_t n_pairs,
                  int64_t max_images, int64_t n_images) {
    for (int64_t p = 0; p < n_pairs; ++p) {
        const int32_t n = counts[p];
        if (n > max_images) {
            PyErr_Format(PyExc_ValueError,
                         "_n_sc_images entries must be at most max_images = %lld (the last "
                         "dimension of _sc_image_i), got %d at flat index %lld",
                         static_cast<long long>(max_images), n, static_cast<long long>(p));
            return false;
        }
        for (int32_t k = 0; k < n; ++k) {
            const int32_t m = indices[p * max_images + k];
            if (m < 0 || m >= n_images) {
                PyErr_Format(PyExc_ValueError,
                             "_sc_image_i entries must be rows of image_origins (0 to %lld), "
                             "got %d at flat index %lld",
                             static_cast<long long>(n_images - 1), m,
                             static_cast<long long>(p * max_images + k));
                return false;
            }
        }
    }
    return true;
}

// With splitting, every Gamma-equivalent q-point needs a direction.
bool check_split_rows(const double* qpts, int64_t n_qpts, const int32_t* split_indices,
                      int64_t n_split) {
    unsigned char* listed = static_cast<unsigned char*>(std::calloc(n_qpts > 0 ? n_qpts : 1, 1));
    if (listed == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    for (int64_t j = 0; j < n_split; ++j) {
        const int32_t row = split_indices[j];
        if (row >= 0 && row < n_qpts) {
            listed[row] = 1;
        }
    }
    bool ok = true;
    for (int64_t i = 0; i < n_qpts; ++i) {
        if (!listed[i] && is_gamma(qpts + 3 * i)) {
            PyErr_Format(PyExc_ValueError,
                         "qpts row %lld is Gamma-equivalent but is not listed in split_indices; "
                         "with use_splitting set every Gamma-equivalent q-point needs a row of "
                         "split_dirs",
                         static_cast<long long>(i));
            ok = false;
            break;
        }
    }
    std::free(listed);
    return ok;
}

// ---------------------------------------------------------------------------
// Per-thread buffers, all allocated before any q-point is processed.

struct ThreadBuffers {
    double* corr;      // 18 N^2: dipole (per-q-point path), then Gamma correction
    double* dyn_mat;   // 18 N^2: the matrix when no eigenvectors are returned
    double* grad;      // 54 N^2: q-gradient of the matrix
    double* phase;     // 8 N + 9 N (N + 1): phases and packed sums of the per-q-point dipole path
    double* dip_grad;  // 54 N^2: scratch of the dipole correction's gradient
    double* gamma;     // 3 N: per-atom vectors of the Gamma correction
    double* modes;     // scratch of the mode gradients (mode_gradient_work_length)
    double* phases;    // 2 n_lattice: cos and sin of each distinct lattice vector
    double* eig;       // workspace of the module's own solver (also of the mode gradients)
    double* gauge;     // 2 N: exp(-2 pi i q.tau_j) of the gauge positions
    double* dip_block; // the dipole sums of a block of q-points (dipole_block_work_length)
    ZheevdWork zw;
    void* block;       // the one allocation behind all of the above
};

// Doubles of per-axis phases that fill_phase_table needs for these axes.
uint64_t axis_work_length(const AxisSteps* axes) {
    return axes == nullptr ? 0
                           : 2 * (static_cast<uint64_t>(axes->span[0]) + axes->span[1] +
                                  axes->span[2]);
}

// The dipole tables of a call, as the blocked sums read them.
DipoleTables dipole_tables(const PipelineInput& in) {
    return DipoleTables{in.n_atoms,  in.cell_vectors, in.recip_vectors, in.atom_r, in.born,
                        in.lambda,   in.dielectric,   in.H_ab,          in.cells,  in.n_dcells,
                        in.gvec_phases, in.gvecs_cart, in.n_gvecs,      in.dipole_q0,
                        in.cell_axes,   in.want_grads};
}

// The dipole correction (and its gradient) is summed for blocks of q-points,
// unless the object asked for the per-q-point kernel.
bool dipole_in_blocks(const PipelineInput& in) {
    return in.use_dipole && !in.dipole_per_qpoint;
}

// Doubles in one 64-byte cache line: every piece of a thread's block starts on
// a line of its own.
constexpr uint64_t LINE_DOUBLES = 8;

// Doubles a piece of `count` occupies: whole lines, and one line more, so that
// a kernel's vector access just past its piece never reaches the next one.
constexpr uint64_t piece_span(uint64_t count) {
    return (count + LINE_DOUBLES - 1) / LINE_DOUBLES * LINE_DOUBLES + LINE_DOUBLES;
}

// Lays out one thread's buffers in a single block; returns false when the
// sizes overflow or the allocation fails.
bool allocate_buffers(const PipelineInput& in, const int* sizes, ThreadBuffers* b) {
    const uint64_t n = static_cast<uint64_t>(in.n_atoms);
    const uint64_t mat = 18 * n * n;
    const bool blocked = dipole_in_blocks(in);
    const bool per_qpoint = in.use_dipole && !blocked;
    // The correction buffer holds the per-q-point dipole correction and the
    // Gamma correction; the blocked sums add into the matrix directly.
    const bool need_corr = per_qpoint || in.use_splitting;
    const bool vectors = in.want_evecs || in.want_grads;
    uint64_t counts[11] = {
        need_corr ? mat : 0,
        in.want_evecs ? 0 : mat,
        in.want_grads ? 3 * mat : 0,
        // the per-q-point kernel's phases, packed sums and cell phases
        per_qpoint ? 8 * n + 9 * n * (n + 1) + 2 * static_cast<uint64_t>(in.n_dcells) +
                         axis_work_length(in.cell_axes)
                   : 0,
        // and the scratch of its gradient
        (per_qpoint && in.want_grads) ? 3 * mat : 0,
        in.use_splitting ? 3 * n : 0,
        in.want_grads ? static_cast<uint64_t>(mode_gradient_work_length(in.n_atoms)) : 0,
        in.phase_index != nullptr
            ? 2 * static_cast<uint64_t>(in.n_lattice) + axis_work_length(in.lattice_axes)
            : 0,
        // own solver's workspace, with the gauge phases behind it; with zheevd
        // and gradients, the workspace of the degenerate sets' small problems
        (in.native_solver || in.want_grads)
            ? static_cast<uint64_t>(hermitian_work_length(3 * in.n_atoms, vectors))
            : 0,
        // zheevd's workspace: lwork complex, lrwork doubles, liwork ints (last)
        in.native_solver ? 0
                         : 2 * static_cast<uint64_t>(sizes[0]) + static_cast<uint64_t>(sizes[1]) +
                               (static_cast<uint64_t>(sizes[2]) + 1) / 2,
        blocked ? static_cast<uint64_t>(dipole_block_work_length(dipole_tables(in))) : 0,
    };
    if (in.gauge_positions != nullptr) {
        counts[8] += 2 * n;
    }
    uint64_t total = 0;
    for (uint64_t c : counts) {
        total += piece_span(c);
    }
    if (total > (UINT64_MAX / 16) || total * sizeof(double) > static_cast<uint64_t>(SIZE_MAX)) {
        return false;
    }
    total = total > 0 ? total : LINE_DOUBLES;  // aligned_alloc wants a whole line at least
    double* base = static_cast<double*>(std::aligned_alloc(
        LINE_DOUBLES * sizeof(double), static_cast<size_t>(total * sizeof(double))));
    if (base == nullptr) {
        return false;
    }
    b->block = base;
    double* p = base;
    double* pieces[11];
    for (int k = 0; k < 11; ++k) {
        pieces[k] = counts[k] > 0 ? p : nullptr;
        p += piece_span(counts[k]);
    }
    b->corr = pieces[0];
    b->dyn_mat = pieces[1];
    b->grad = pieces[2];
    b->phase = pieces[3];
    b->dip_grad = pieces[4];
    b->gamma = pieces[5];
    b->modes = pieces[6];
    b->phases = pieces[7];
    b->eig = pieces[8];
    b->dip_block = pieces[10];
    b->gauge = in.gauge_positions == nullptr
                   ? nullptr
                   : pieces[8] + ((in.native_solver || in.want_grads)
                                      ? hermitian_work_length(3 * in.n_atoms, vectors)
                                      : 0);
    b->zw.lwork = sizes[0];
    b->zw.lrwork = sizes[1];
    b->zw.liwork = sizes[2];
    b->zw.work = pieces[9];
    b->zw.rwork = pieces[9] != nullptr ? pieces[9] + 2 * static_cast<uint64_t>(sizes[0]) : nullptr;
    b->zw.iwork = pieces[9] != nullptr ? reinterpret_cast<int*>(b->zw.rwork + sizes[1]) : nullptr;
    return true;
}

// ---------------------------------------------------------------------------
// The pipeline.

// GNU OpenMP's thread pool does not survive fork(): a child that starts a team
// of more than one thread waits for ever on workers that do not exist. The
// child handler marks the process, and a child then computes on one thread.
bool FORKED_CHILD = false;
pthread_once_t FORK_HANDLER_ONCE = PTHREAD_ONCE_INIT;

void mark_forked_child() { FORKED_CHILD = true; }

void install_fork_handler() { pthread_atfork(nullptr, nullptr, mark_forked_child); }

// Multiplies atom j's components of every row of the matrix of eigenvector
// rows by exp(-2 pi i (q.tau_j + turns[j])), turns[j] = 0 when turns is null;
// phase holds 2N doubles of scratch.
void apply_gauge(const double* q, int64_t n, const double* positions, const double* turns,
                 double* phase, double* rows) {
    for (int64_t j = 0; j < n; ++j) {
        const double* t = positions + 3 * j;
        const double extra = turns != nullptr ? turns[j] : 0.0;
        const double arg = -TWO_PI * ((q[0] * t[0] + q[1] * t[1] + q[2] * t[2]) + extra);
        sincos(arg, &phase[2 * j + 1], &phase[2 * j]);
    }
    const int64_t n3 = 3 * n;
    for (int64_t m = 0; m < n3; ++m) {
        double* row = rows + 2 * n3 * m;
        for (int64_t j = 0; j < n; ++j) {
            const double pr = phase[2 * j];
            const double pi = phase[2 * j + 1];
            for (int64_t a = 0; a < 3; ++a) {
                double* e = row + 2 * (3 * j + a);
                const double re = e[0] * pr - e[1] * pi;
                const double im = e[0] * pi + e[1] * pr;
                e[0] = re;
                e[1] = im;
            }
        }
    }
}

// Runs every step of one q-point; returns the solver's status (0: success).
// With the dipole correction, lane >= 0 is the q-point's place in the block
// whose sums dip_block holds; lane < 0 computes its correction here.
int process_qpoint(const PipelineInput& in, const ThreadBuffers& b, int64_t i, int query_info,
                   const DipoleTables& tables, int64_t lane) {
    const int64_t n = in.n_atoms;
    const int64_t len = 18 * n * n;
    const double* q = in.qpts + 3 * i;
    double* freqs = in.freqs_out + 3 * n * i;
    double* mat = in.want_evecs ? in.evecs_out + len * i : b.dyn_mat;
    double* grad = in.want_grads ? b.grad : nullptr;

    if (in.phase_index != nullptr) {
        fill_phase_table(q, in.n_lattice, in.lattice_vectors, in.lattice_axes,
                         b.phases + 2 * in.n_lattice, b.phases);
    }
    calculate_dyn_mat_at_q(q, n, in.n_cells, in.max_images, in.n_sc_images, in.sc_image_i,
                           in.cell_origins, in.image_origins, in.fc_mats, in.image_vecs_cart,
                           in.want_grads ? 1 : 0, mat, grad, in.phase_index, b.phases);
    if (in.use_dipole && lane >= 0) {
        dipole_block_add(tables, b.dip_block, lane, mat, grad);
    } else if (in.use_dipole) {
        calculate_dipole_correction(q, n, in.cell_vectors, in.recip_vectors, in.atom_r, in.born,
                                    in.lambda, in.dielectric, in.H_ab, in.cells, in.n_dcells,
                                    in.gvec_phases, in.gvecs_cart, in.n_gvecs, in.dipole_q0,
                                    b.corr, b.phase, grad, b.dip_grad, in.cell_axes);
        add_arrays(len, b.corr, mat);
    }
    if (in.use_offset) {
        add_arrays(len, in.dyn_mat_offset, mat);
    }
    if (in.use_splitting && is_gamma(q)) {
        int64_t split_row = -1;
        for (int64_t j = 0; j < in.n_split; ++j) {
            if (in.split_indices[j] == i) {
                split_row = j;
                break;
            }
        }
        // Every Gamma-equivalent row was checked to be listed before the run.
        if (split_row >= 0) {
            calculate_gamma_correction(in.split_dirs + 3 * split_row, n, in.cell_vectors,
                                       in.recip_vectors, in.born, in.dielectric, b.corr,
                                       b.gamma);
            add_arrays(len, b.corr, mat);
        }
    }
    mass_weight_dyn_mat(in.mass_weights, n, 2, mat);
    const int info =
        in.native_solver
            ? diagonalise_dyn_mat_native(n, q, mat, freqs, in.want_evecs || in.want_grads, b.eig)
            : diagonalise_dyn_mat_zheevd(n, q, mat, freqs, in.zheevd, query_info, &b.zw);
    evals_to_freqs(n, freqs);
    if (in.want_grads) {
        mass_weight_dyn_mat(in.mass_weights, n, 6, grad);
        calculate_mode_gradients(n, freqs, mat, grad, in.grads_out + 18 * n * i, b.modes, b.eig);
    }
    if (in.want_evecs && in.gauge_positions != nullptr) {
        apply_gauge(q, n, in.gauge_positions,
                    in.gauge_turns != nullptr ? in.gauge_turns + n * i : nullptr, b.gauge,
                    mat);
    }
    return info;
}

// Per thread: the q-points whose diagonalisation failed, and the first of them.
struct Failures {
    int64_t count;
    int64_t first;
};

void run_pipeline(const PipelineInput& in, ThreadBuffers* buffers, int team, int query_info,
                  Failures* failures) {
#pragma omp parallel num_threads(team)
    {
        const int64_t n_team = omp_get_num_threads();
        const int64_t t = omp_get_thread_num();
        const ThreadBuffers& b = buffers[t];
        // Static contiguous blocks: the first `extra` threads take one more.
        const int64_t base = in.n_qpts / n_team;
        const int64_t extra = in.n_qpts % n_team;
        const int64_t start = t < extra ? t * (base + 1) : t * base + extra;
        const int64_t count = t < extra ? base + 1 : base;
        const DipoleTables tables = dipole_tables(in);
        const bool blocked = dipole_in_blocks(in);
        Failures f{0, -1};
        // With the blocked dipole kernel, the dipole sums of each block of
        // q-points first, then every other step q-point by q-point; with the
        // per-q-point kernel, every step q-point by q-point.
        for (int64_t i0 = start; i0 < start + count; i0 += DIPOLE_BLOCK) {
            const int64_t n_block =
                start + count - i0 < DIPOLE_BLOCK ? start + count - i0 : DIPOLE_BLOCK;
            if (blocked) {
                dipole_block_sums(tables, in.qpts + 3 * i0, n_block, b.dip_block);
            }
            for (int64_t l = 0; l < n_block; ++l) {
                const int64_t i = i0 + l;
                if (process_qpoint(in, b, i, query_info, tables, blocked ? l : -1) != 0) {
                    f.first = f.count == 0 ? i : f.first;
                    ++f.count;
                }
            }
        }
        failures[t] = f;
    }
}

// The thread team of a call: n_threads, but no more threads than q-points or
// MAX_TEAM, and one in a forked child.
int64_t team_size(int64_t n_threads, int64_t n_qpts) {
    pthread_once(&FORK_HANDLER_ONCE, install_fork_handler);
    int64_t team = FORKED_CHILD ? 1 : n_threads;
    team = team < n_qpts ? team : n_qpts;
    team = team < MAX_TEAM ? team : MAX_TEAM;
    return team > 1 ? team : 1;
}

// The per-call tables of the phases: the ones built here, freed by free_tables.
struct CallTables {
    int32_t* built_index = nullptr;
    double* built_lattice = nullptr;
    int32_t* lattice_steps = nullptr;
    int32_t* cell_steps = nullptr;
    AxisSteps lattice_axes{};
    AxisSteps cell_axes{};
};

// The phase tables come with the object (checked) or are built here, and
// the lattice vectors and the dipole cells as integer steps where they can be.
void prepare_tables(PipelineInput* in, CallTables* t) {
    if (in->phase_index == nullptr) {
        build_phase_index(in, &t->built_index, &t->built_lattice);
        in->phase_index = t->built_index;
        in->lattice_vectors = t->built_lattice;
    } else if (in->n_lattice == 0) {
        // No image entry is read: nothing to share.
        in->phase_index = nullptr;
        in->lattice_vectors = nullptr;
    }
    t->lattice_steps = build_axis_steps(in->lattice_vectors, in->n_lattice, &t->lattice_axes);
    in->lattice_axes = t->lattice_steps != nullptr ? &t->lattice_axes : nullptr;
    t->cell_steps = in->use_dipole ? build_axis_steps(in->cells, in->n_dcells, &t->cell_axes)
                                   : nullptr;
    in->cell_axes = t->cell_steps != nullptr ? &t->cell_axes : nullptr;
}

void free_tables(CallTables* t) {
    std::free(t->built_index);
    std::free(t->built_lattice);
    std::free(t->lattice_steps);
    std::free(t->cell_steps);
}

// Allocates the buffers of the thread team, runs the pipeline and frees them.
// Returns false with MemoryError set when the buffers cannot be had; on
// success *failed holds the failed q-points and the first of them.
bool compute(PipelineInput in, int64_t n_threads, Failures* failed) {
    const int64_t team = team_size(n_threads, in.n_qpts);
    CallTables tables;
    prepare_tables(&in, &tables);

    int sizes[3] = {0, 0, 0};
    const int query_info =
        in.native_solver
            ? 0
            : query_zheevd_work(in.n_atoms, in.zheevd, &sizes[0], &sizes[1], &sizes[2]);
    ThreadBuffers* buffers =
        static_cast<ThreadBuffers*>(std::calloc(static_cast<size_t>(team), sizeof(ThreadBuffers)));
    bool ok = buffers != nullptr;
    for (int64_t t = 0; ok && t < team; ++t) {
        ok = allocate_buffers(in, sizes, &buffers[t]);
    }
    Failures* failures =
        ok ? static_cast<Failures*>(std::calloc(static_cast<size_t>(team), sizeof(Failures)))
           : nullptr;
    ok = ok && failures != nullptr;
    if (ok) {
        run_pipeline(in, buffers, static_cast<int>(team), query_info, failures);
        *failed = Failures{0, -1};
        for (int64_t t = 0; t < team; ++t) {
            if (failures[t].count > 0 && failed->count == 0) {
                failed->first = failures[t].first;
            }
            failed->count += failures[t].count;
        }
    }
    std::free(failures);
    if (buffers != nullptr) {
        for (int64_t t = 0; t < team; ++t) {
            std::free(buffers[t].block);
        }
        std::free(buffers);
    }
    free_tables(&tables);
    if (!ok) {
        PyErr_SetString(PyExc_MemoryError,
                        "calculate_phonons could not allocate its per-thread buffers");
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Entry point.

// The attribute references a call holds; all released by release_refs.
struct CallRefs {
    PyObject* crystal = nullptr;
    PyObject* n_sc_images = nullptr;
    PyObject* sc_image_i = nullptr;
    PyObject* cell_origins = nullptr;
    PyObject* dipole_init_data = nullptr;
    PyObject* born = nullptr;
    PyObject* dielectric = nullptr;
    PyObject* atom_r = nullptr;
    PyObject* gauge = nullptr;
    PyObject* gauge_turns = nullptr;
    PyObject* phase_index = nullptr;
    PyObject* phase_lattice = nullptr;
};

void release_refs(CallRefs* refs) {
    Py_XDECREF(refs->crystal);
    Py_XDECREF(refs->n_sc_images);
    Py_XDECREF(refs->sc_image_i);
    Py_XDECREF(refs->cell_origins);
    Py_XDECREF(refs->dipole_init_data);
    Py_XDECREF(refs->born);
    Py_XDECREF(refs->dielectric);
    Py_XDECREF(refs->atom_r);
    Py_XDECREF(refs->gauge);
    Py_XDECREF(refs->gauge_turns);
    Py_XDECREF(refs->phase_index);
    Py_XDECREF(refs->phase_lattice);
}

// Optional attributes of the force-constants object, beyond the ones every
// call reads: an absent attribute, one whose lookup raises, or None leaves
// the default. Returns null for the default, else a new reference.
// The lookup that reports an absent attribute without raising (and so without
// building an AttributeError, which costs more than the rest of a small call's
// reading) is public from Python 3.13 on.
PyObject* optional_attr(PyObject* obj, const char* name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_GetOptionalAttrString(obj, name, &value);
#else
    PyObject* key = PyUnicode_InternFromString(name);
    const int found = key != nullptr ? _PyObject_LookupAttr(obj, key, &value) : -1;
    Py_XDECREF(key);
#endif
    if (found <= 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (value == Py_None) {
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

// The eigen-solver the object asks for in its optional attribute
// _eigen_solver: "zheevd" (the default) or "native" (the module's own).
// Returns 0 for zheevd, 1 for the own solver, -1 with ValueError set.
int read_solver_choice(PyObject* fc_obj) {
    PyObject* value = optional_attr(fc_obj, "_eigen_solver");
    if (value == nullptr) {
        return 0;
    }
    int choice = -1;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "zheevd") == 0) {
            choice = 0;
        } else if (PyUnicode_CompareWithASCIIString(value, "native") == 0) {
            choice = 1;
        }
    }
    if (choice < 0) {
        PyErr_Format(PyExc_ValueError, "_eigen_solver must be 'zheevd' or 'native', got %.200R",
                     value);
    }
    Py_DECREF(value);
    return choice;
}

// The dipole kernel the object asks for in its optional attribute
// _dipole_kernel: "blocked" (the default, the sums for blocks of q-points) or
// "per_qpoint" (calculate_dipole_correction at each q-point). Returns 0 for
// blocked, 1 for per-q-point, -1 with ValueError set.
int read_dipole_kernel_choice(PyObject* fc_obj) {
    PyObject* value = optional_attr(fc_obj, "_dipole_kernel");
    if (value == nullptr) {
        return 0;
    }
    int choice = -1;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "blocked") == 0) {
            choice = 0;
        } else if (PyUnicode_CompareWithASCIIString(value, "per_qpoint") == 0) {
            choice = 1;
        }
    }
    if (choice < 0) {
        PyErr_Format(PyExc_ValueError,
                     "_dipole_kernel must be 'blocked' or 'per_qpoint', got %.200R", value);
    }
    Py_DECREF(value);
    return choice;
}

// One RuntimeWarning for the q-points whose diagonalisation failed. Returns
// false when the warning was turned into an exception.
bool warn_failures(const Failures& failed, int64_t n_qpts, const double* qpts) {
    const double* q = qpts + 3 * failed.first;
    char text[320];
    std::snprintf(text, sizeof text,
                  "the eigen-solver failed at %lld of %lld q-points, first at row %lld of qpts "
                  "(q = %g %g %g); their frequencies, eigenvectors and gradients are not valid",
                  static_cast<long long>(failed.count), static_cast<long long>(n_qpts),
                  static_cast<long long>(failed.first), q[0], q[1], q[2]);
    return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) == 0;
}

// Borrowed entries of the dipole dictionary.
struct DipoleEntries {
    double lambda = 0.0;
    PyObject* H_ab = nullptr;
    PyObject* cells = nullptr;
    PyObject* gvec_phases = nullptr;
    PyObject* gvecs_cart = nullptr;
    PyObject* dipole_q0 = nullptr;
};

struct Arguments {
    PyObject* fc_obj;
    PyObject* cell_vectors;
    PyObject* recip_vectors;
    PyObject* qpts;
    PyObject* split_indices;
    PyObject* split_dirs;
    PyObject* fc_mats;
    PyObject* image_origins;
    PyObject* dyn_mat_offset;
    PyObject* mass_weights;
    int use_dipole;
    int use_splitting;
    PyObject* freqs_out;
    PyObject* evecs_out;
    PyObject* grads_out;
    PyObject* image_vecs_cart;
    int n_threads;
};

// Reads the attributes and dictionary entries. Returns false with the
// RuntimeError of the failing group set.
bool read_inputs(const Arguments& a, CallRefs* refs, DipoleEntries* dip, int32_t* n_atoms) {
    if (attr_from_pyobj(a.fc_obj, "crystal", &refs->crystal) ||
        attr_from_pyobj(a.fc_obj, "_n_sc_images", &refs->n_sc_images) ||
        attr_from_pyobj(a.fc_obj, "_sc_image_i", &refs->sc_image_i) ||
        attr_from_pyobj(a.fc_obj, "cell_origins", &refs->cell_origins)) {
        PyErr_Format(PyExc_RuntimeError, "Failed to read attributes from object\n");
        return false;
    }
    if (a.use_dipole) {
        if (attr_from_pyobj(a.fc_obj, "_dipole_init_data", &refs->dipole_init_data)) {
            PyErr_Format(PyExc_RuntimeError, "Failed to read dipole init data from object\n");
            return false;
        }
        if (!PyDict_Check(refs->dipole_init_data)) {
            PyErr_Format(PyExc_TypeError, "_dipole_init_data must be a dict, got %.200s",
                         Py_TYPE(refs->dipole_init_data)->tp_name);
            return false;
        }
    }
    // The Gamma correction needs the two tensors even without the dipole sum.
    if (a.use_dipole || a.use_splitting) {
        if (attr_from_pyobj(a.fc_obj, "_born", &refs->born) ||
            attr_from_pyobj(a.fc_obj, "_dielectric", &refs->dielectric)) {
            PyErr_Format(PyExc_RuntimeError, "Failed to read dipole attributes from object\n");
            return false;
        }
    }
    if (a.use_dipole) {
        PyObject* d = refs->dipole_init_data;
        if (double_from_pydict(d, "lambda", &dip->lambda) ||
            val_from_pydict(d, "H_ab", &dip->H_ab) || val_from_pydict(d, "cells", &dip->cells) ||
            val_from_pydict(d, "gvec_phases", &dip->gvec_phases) ||
            val_from_pydict(d, "gvecs_cart", &dip->gvecs_cart) ||
            val_from_pydict(d, "dipole_q0", &dip->dipole_q0)) {
            PyErr_Format(PyExc_RuntimeError, "Failed to read dipole attributes from object\n");
            return false;
        }
    }
    const int status = int_from_pyobj(refs->crystal, "n_atoms", n_atoms);
    if (status == READ_OUT_OF_RANGE) {
        PyErr_Format(PyExc_ValueError, "crystal.n_atoms must fit in a 32-bit signed integer");
        return false;
    }
    if (status != 0 || attr_from_pyobj(refs->crystal, "atom_r", &refs->atom_r)) {
        PyErr_Format(PyExc_RuntimeError, "Failed to read attributes from Crystal object\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The array checks, as a table: one rule per array argument, attribute or
// dictionary entry, in the order in which they are checked.

// Every array a call may read or write, whatever its source; null when not read.
struct CallArrays {
    PyObject* cell_vectors;
    PyObject* recip_vectors;
    PyObject* qpts;
    PyObject* fc_mats;
    PyObject* n_sc_images;
    PyObject* sc_image_i;
    PyObject* cell_origins;
    PyObject* image_origins;
    PyObject* mass_weights;
    PyObject* dyn_mat_offset;
    PyObject* freqs_out;
    PyObject* evecs_out;
    PyObject* grads_out;
    PyObject* image_vecs_cart;
    PyObject* split_indices;
    PyObject* split_dirs;
    PyObject* born;
    PyObject* dielectric;
    PyObject* atom_r;
    PyObject* cells;
    PyObject* H_ab;
    PyObject* gvec_phases;
    PyObject* gvecs_cart;
    PyObject* dipole_q0;
    PyObject* gauge;
    PyObject* gauge_turns;
    PyObject* phase_index;
    PyObject* phase_lattice;
};

// One dimension of an expected shape: 3, a multiple of N, or a named size.
// The first array in the table with a dimension of a named size sets that
// size (the message then shows its name); later arrays must match it.
enum Extent : uint8_t {
    THREE,
    ATOMS,       // N
    MODES,       // 3N
    ATOM_PAIRS,  // N (N + 1) / 2
    N_QPTS,
    N_CELLS,
    MAX_IMAGES,
    N_IMAGES,
    N_SPLIT,
    N_DCELLS,
    N_GVECS,
    N_LATTICE,
};
constexpr int FIRST_NAMED = N_QPTS;
constexpr int N_NAMED = N_LATTICE - N_QPTS + 1;
const char* const NAMED_LABELS[N_NAMED] = {"n_qpts",  "n_cells",  "max_images", "n_images",
                                           "n_split", "n_dcells", "n_gvecs",    "n_lattice"};

// When a rule applies; the switches it reads are set by earlier rules.
enum class When : uint8_t {
    ALWAYS,
    GRADS,         // grads_out has rows
    SPLITTING,     // use_splitting
    TENSORS,       // use_dipole or use_splitting: the Born charges and the dielectric tensor
    DIPOLE,        // use_dipole
    GAUGE,         // evecs_out has rows and _gauge_positions is given
    GAUGE_TURNS,   // as GAUGE, and _gauge_turns is given
    PHASE_TABLES,  // _phase_index and _phase_lattice are given
};

struct ArrayRule {
    const char* name;  // as the messages name it
    PyObject* CallArrays::*array;
    int typenum;
    int ndim;
    Extent shape[5];
    When when;
    bool output;  // must be writeable
    // When set, a first dimension of 0 passes whatever the rest of the array
    // (the array is then not used), and the switch records whether it has rows.
    bool PipelineInput::*rows_switch;
};

const ArrayRule ARRAY_RULES[] = {
    {"cell_vectors", &CallArrays::cell_vectors, NPY_FLOAT64, 2, {THREE, THREE}, When::ALWAYS,
     false, nullptr},
    {"recip_vectors", &CallArrays::recip_vectors, NPY_FLOAT64, 2, {THREE, THREE}, When::ALWAYS,
     false, nullptr},
    {"qpts", &CallArrays::qpts, NPY_FLOAT64, 2, {N_QPTS, THREE}, When::ALWAYS, false, nullptr},
    {"fc_mats", &CallArrays::fc_mats, NPY_FLOAT64, 3, {N_CELLS, MODES, MODES}, When::ALWAYS,
     false, nullptr},
    {"_n_sc_images", &CallArrays::n_sc_images, NPY_INT32, 3, {N_CELLS, ATOMS, ATOMS},
     When::ALWAYS, false, nullptr},
    {"_sc_image_i", &CallArrays::sc_image_i, NPY_INT32, 4, {N_CELLS, ATOMS, ATOMS, MAX_IMAGES},
     When::ALWAYS, false, nullptr},
    {"cell_origins", &CallArrays::cell_origins, NPY_INT32, 2, {N_CELLS, THREE}, When::ALWAYS,
     false, nullptr},
    {"image_origins", &CallArrays::image_origins, NPY_INT32, 2, {N_IMAGES, THREE}, When::ALWAYS,
     false, nullptr},
    {"mass_weights", &CallArrays::mass_weights, NPY_FLOAT64, 2, {MODES, MODES}, When::ALWAYS,
     false, nullptr},
    {"dyn_mat_offset", &CallArrays::dyn_mat_offset, NPY_COMPLEX128, 2, {MODES, MODES},
     When::ALWAYS, false, &PipelineInput::use_offset},
    {"freqs_out", &CallArrays::freqs_out, NPY_FLOAT64, 2, {N_QPTS, MODES}, When::ALWAYS, true,
     nullptr},
    {"evecs_out", &CallArrays::evecs_out, NPY_COMPLEX128, 3, {N_QPTS, MODES, MODES},
     When::ALWAYS, true, &PipelineInput::want_evecs},
    {"grads_out", &CallArrays::grads_out, NPY_COMPLEX128, 3, {N_QPTS, MODES, THREE},
     When::ALWAYS, true, &PipelineInput::want_grads},
    {"image_vecs_cart", &CallArrays::image_vecs_cart, NPY_FLOAT64, 5,
     {N_CELLS, ATOMS, ATOMS, MAX_IMAGES, THREE}, When::GRADS, false, nullptr},
    {"split_indices", &CallArrays::split_indices, NPY_INT32, 1, {N_SPLIT}, When::SPLITTING,
     false, nullptr},
    {"split_dirs", &CallArrays::split_dirs, NPY_FLOAT64, 2, {N_SPLIT, THREE}, When::SPLITTING,
     false, nullptr},
    {"_born", &CallArrays::born, NPY_FLOAT64, 3, {ATOMS, THREE, THREE}, When::TENSORS, false,
     nullptr},
    {"_dielectric", &CallArrays::dielectric, NPY_FLOAT64, 2, {THREE, THREE}, When::TENSORS,
     false, nullptr},
    {"crystal.atom_r", &CallArrays::atom_r, NPY_FLOAT64, 2, {ATOMS, THREE}, When::DIPOLE, false,
     nullptr},
    {"_dipole_init_data['cells']", &CallArrays::cells, NPY_FLOAT64, 2, {N_DCELLS, THREE},
     When::DIPOLE, false, nullptr},
    {"_dipole_init_data['H_ab']", &CallArrays::H_ab, NPY_FLOAT64, 4,
     {N_DCELLS, ATOM_PAIRS, THREE, THREE}, When::DIPOLE, false, nullptr},
    {"_dipole_init_data['gvec_phases']", &CallArrays::gvec_phases, NPY_COMPLEX128, 2,
     {N_GVECS, ATOMS}, When::DIPOLE, false, nullptr},
    {"_dipole_init_data['gvecs_cart']", &CallArrays::gvecs_cart, NPY_FLOAT64, 2,
     {N_GVECS, THREE}, When::DIPOLE, false, nullptr},
    {"_dipole_init_data['dipole_q0']", &CallArrays::dipole_q0, NPY_COMPLEX128, 3,
     {ATOMS, THREE, THREE}, When::DIPOLE, false, nullptr},
    {"_gauge_positions", &CallArrays::gauge, NPY_FLOAT64, 2, {ATOMS, THREE}, When::GAUGE, false,
     nullptr},
    {"_gauge_turns", &CallArrays::gauge_turns, NPY_FLOAT64, 2, {N_QPTS, ATOMS},
     When::GAUGE_TURNS, false, nullptr},
    {"_phase_index", &CallArrays::phase_index, NPY_INT32, 4, {N_CELLS, ATOMS, ATOMS, MAX_IMAGES},
     When::PHASE_TABLES, false, nullptr},
    {"_phase_lattice", &CallArrays::phase_lattice, NPY_FLOAT64, 2, {N_LATTICE, THREE},
     When::PHASE_TABLES, false, nullptr},
};

CallArrays gather_arrays(const Arguments& a, const CallRefs& refs, const DipoleEntries& dip) {
    CallArrays arrays{};
    arrays.cell_vectors = a.cell_vectors;
    arrays.recip_vectors = a.recip_vectors;
    arrays.qpts = a.qpts;
    arrays.fc_mats = a.fc_mats;
    arrays.n_sc_images = refs.n_sc_images;
    arrays.sc_image_i = refs.sc_image_i;
    arrays.cell_origins = refs.cell_origins;
    arrays.image_origins = a.image_origins;
    arrays.mass_weights = a.mass_weights;
    arrays.dyn_mat_offset = a.dyn_mat_offset;
    arrays.freqs_out = a.freqs_out;
    arrays.evecs_out = a.evecs_out;
    arrays.grads_out = a.grads_out;
    arrays.image_vecs_cart = a.image_vecs_cart;
    arrays.split_indices = a.split_indices;
    arrays.split_dirs = a.split_dirs;
    arrays.born = refs.born;
    arrays.dielectric = refs.dielectric;
    arrays.atom_r = refs.atom_r;
    arrays.cells = dip.cells;
    arrays.H_ab = dip.H_ab;
    arrays.gvec_phases = dip.gvec_phases;
    arrays.gvecs_cart = dip.gvecs_cart;
    arrays.dipole_q0 = dip.dipole_q0;
    arrays.gauge = refs.gauge;
    arrays.gauge_turns = refs.gauge_turns;
    arrays.phase_index = refs.phase_index;
    arrays.phase_lattice = refs.phase_lattice;
    return arrays;
}

bool rule_applies(When when, const PipelineInput& in, const CallArrays& arrays) {
    switch (when) {
        case When::ALWAYS:
            return true;
        case When::GRADS:
            return in.want_grads;
        case When::SPLITTING:
            return in.use_splitting;
        case When::TENSORS:
            return in.use_dipole || in.use_splitting;
        case When::DIPOLE:
            return in.use_dipole;
        case When::GAUGE:
            return in.want_evecs && arrays.gauge != nullptr;
        case When::GAUGE_TURNS:
            return in.want_evecs && arrays.gauge != nullptr && arrays.gauge_turns != nullptr;
        case When::PHASE_TABLES:
            return arrays.phase_index != nullptr;
    }
    return false;
}

// The expected size of one dimension; a named size not set yet is any size.
Dim expected_dim(Extent extent, int64_t n, const int64_t* sizes) {
    switch (extent) {
        case THREE:
            return {3, ""};
        case ATOMS:
            return {n, ""};
        case MODES:
            return {3 * n, ""};
        case ATOM_PAIRS:
            return {n * (n + 1) / 2, ""};
        default:
            return {sizes[extent - FIRST_NAMED], NAMED_LABELS[extent - FIRST_NAMED]};
    }
}

// Checks one array against its rule; then sets the named sizes it is the
// first to show, and its rows switch.
bool check_rule(const ArrayRule& rule, PyObject* obj, int64_t n, int64_t* sizes,
                PipelineInput* in) {
    const bool switched = rule.rows_switch != nullptr;
    int64_t rows = 0;
    if (switched && !first_dim(obj, rule.name, &rows)) {
        return false;
    }
    Dim dims[5];
    for (int k = 0; k < rule.ndim; ++k) {
        dims[k] = expected_dim(rule.shape[k], n, sizes);
    }
    if (!check_array(obj, rule.name, rule.typenum, dims, rule.ndim, rule.output, switched)) {
        return false;
    }
    if (switched) {
        in->*rule.rows_switch = rows > 0;
        if (rows == 0) {
            return true;
        }
    }
    for (int k = 0; k < rule.ndim; ++k) {
        const int named = rule.shape[k] - FIRST_NAMED;
        if (named >= 0 && sizes[named] < 0) {
            sizes[named] = PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), k);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The checks beyond single arrays.

bool check_counts(int32_t n_atoms, int n_threads) {
    if (n_atoms < 0) {
        PyErr_Format(PyExc_ValueError, "crystal.n_atoms must be at least 0, got %d", n_atoms);
        return false;
    }
    if (n_atoms > MAX_ATOMS) {
        PyErr_Format(PyExc_ValueError,
                     "crystal.n_atoms must be at most %lld for the 32-bit eigen-solver, got %d",
                     static_cast<long long>(MAX_ATOMS), n_atoms);
        return false;
    }
    if (n_threads < 1) {
        PyErr_Format(PyExc_ValueError, "n_threads must be at least 1, got %d", n_threads);
        return false;
    }
    return true;
}

// The two phase tables come together or not at all.
bool check_phase_tables_paired(const CallArrays& arrays) {
    if ((arrays.phase_index == nullptr) != (arrays.phase_lattice == nullptr)) {
        PyErr_Format(PyExc_ValueError, "_phase_index and _phase_lattice go together, got only %s",
                     arrays.phase_index != nullptr ? "_phase_index" : "_phase_lattice");
        return false;
    }
    return true;
}

template <typename T>
const T* data_if(bool used, PyObject* obj) {
    return used ? data_of<T>(obj) : nullptr;
}

// The data addresses of the checked arrays; null for those not used.
void take_addresses(const CallArrays& arr, PipelineInput* in) {
    const bool tensors = in->use_dipole || in->use_splitting;
    const bool dipole = in->use_dipole;
    in->cell_vectors = data_of<double>(arr.cell_vectors);
    in->recip_vectors = data_of<double>(arr.recip_vectors);
    in->qpts = data_of<double>(arr.qpts);
    in->fc_mats = data_of<double>(arr.fc_mats);
    in->image_origins = data_of<int32_t>(arr.image_origins);
    in->mass_weights = data_of<double>(arr.mass_weights);
    in->n_sc_images = data_of<int32_t>(arr.n_sc_images);
    in->sc_image_i = data_of<int32_t>(arr.sc_image_i);
    in->cell_origins = data_of<int32_t>(arr.cell_origins);
    in->dyn_mat_offset = data_if<double>(in->use_offset, arr.dyn_mat_offset);
    in->image_vecs_cart = data_if<double>(in->want_grads, arr.image_vecs_cart);
    in->split_indices = data_if<int32_t>(in->use_splitting, arr.split_indices);
    in->split_dirs = data_if<double>(in->use_splitting, arr.split_dirs);
    in->born = data_if<double>(tensors, arr.born);
    in->dielectric = data_if<double>(tensors, arr.dielectric);
    in->atom_r = data_if<double>(dipole, arr.atom_r);
    in->H_ab = data_if<double>(dipole, arr.H_ab);
    in->cells = data_if<double>(dipole, arr.cells);
    in->gvec_phases = data_if<double>(dipole, arr.gvec_phases);
    in->gvecs_cart = data_if<double>(dipole, arr.gvecs_cart);
    in->dipole_q0 = data_if<double>(dipole, arr.dipole_q0);
    in->gauge_positions = data_if<double>(in->want_evecs && arr.gauge != nullptr, arr.gauge);
    in->gauge_turns = data_if<double>(
        in->want_evecs && arr.gauge != nullptr && arr.gauge_turns != nullptr, arr.gauge_turns);
    in->phase_index = data_if<int32_t>(arr.phase_index != nullptr, arr.phase_index);
    in->lattice_vectors = data_if<double>(arr.phase_index != nullptr, arr.phase_lattice);
    in->freqs_out = mutable_data_of<double>(arr.freqs_out);
    in->evecs_out = in->want_evecs ? mutable_data_of<double>(arr.evecs_out) : nullptr;
    in->grads_out = in->want_grads ? mutable_data_of<double>(arr.grads_out) : nullptr;
}

// Checks every array the call will use and fills the pipeline's input.
bool validate(const Arguments& a, const CallRefs& refs, const DipoleEntries& dip,
              int32_t n_atoms, PipelineInput* in) {
    if (!check_counts(n_atoms, a.n_threads)) {
        return false;
    }
    const CallArrays arrays = gather_arrays(a, refs, dip);
    if (!check_phase_tables_paired(arrays)) {
        return false;
    }
    in->n_atoms = n_atoms;
    in->use_dipole = a.use_dipole != 0;
    in->use_splitting = a.use_splitting != 0;
    int64_t sizes[N_NAMED];
    for (int64_t& size : sizes) {
        size = -1;
    }
    for (const ArrayRule& rule : ARRAY_RULES) {
        if (rule_applies(rule.when, *in, arrays) &&
            !check_rule(rule, arrays.*rule.array, in->n_atoms, sizes, in)) {
            return false;
        }
    }
    // Sizes of arrays not in use (no splitting, no dipole, no tables) are 0.
    auto size_of = [&sizes](Extent extent) {
        const int64_t size = sizes[extent - FIRST_NAMED];
        return size > 0 ? size : 0;
    };
    in->n_qpts = size_of(N_QPTS);
    in->n_cells = size_of(N_CELLS);
    in->max_images = size_of(MAX_IMAGES);
    in->n_split = size_of(N_SPLIT);
    in->n_dcells = size_of(N_DCELLS);
    in->n_gvecs = size_of(N_GVECS);
    in->n_lattice = size_of(N_LATTICE);
    in->lambda = dip.lambda;
    take_addresses(arrays, in);

    const int64_t n = in->n_atoms;
    if (!check_images(in->n_sc_images, in->sc_image_i, in->n_cells * n * n, in->max_images,
                      size_of(N_IMAGES))) {
        return false;
    }
    if (in->use_splitting &&
        !check_split_rows(in->qpts, in->n_qpts, in->split_indices, in->n_split)) {
        return false;
    }
    return in->phase_index == nullptr || check_phase_tables(*in);
}

// The three integer arguments, by position. An integer outside the 32-bit
// range would make the argument parser raise an OverflowError that does not
// say which argument; it is refused here, naming it, before parsing. Anything
// else (a non-integer included) is left to the parser.
bool check_int_args(PyObject* args) {
    static const struct {
        Py_ssize_t position;
        const char* name;
    } int_args[3] = {{10, "use_dipole"}, {11, "use_splitting"}, {16, "n_threads"}};
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 17) {
        return true;
    }
    for (const auto& arg : int_args) {
        PyObject* obj = PyTuple_GET_ITEM(args, arg.position);
        if (PyFloat_Check(obj) || !PyIndex_Check(obj)) {
            continue;
        }
        PyObject* index = PyNumber_Index(obj);
        if (index == nullptr) {
            PyErr_Clear();
            continue;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
            PyErr_Format(PyExc_ValueError, "%s must fit in a 32-bit signed integer", arg.name);
            return false;
        }
    }
    return true;
}

PyObject* calculate_phonons(PyObject* /*self*/, PyObject* args) {
    Arguments a{};
    if (!check_int_args(args)) {
        return nullptr;
    }
    if (!PyArg_ParseTuple(args, "OO!O!O!O!O!O!O!O!O!iiO!O!O!O!i", &a.fc_obj, &PyArray_Type,
                          &a.cell_vectors, &PyArray_Type, &a.recip_vectors, &PyArray_Type,
                          &a.qpts, &PyArray_Type, &a.split_indices, &PyArray_Type,
                          &a.split_dirs, &PyArray_Type, &a.fc_mats, &PyArray_Type,
                          &a.image_origins, &PyArray_Type, &a.dyn_mat_offset, &PyArray_Type,
                          &a.mass_weights, &a.use_dipole, &a.use_splitting, &PyArray_Type,
                          &a.freqs_out, &PyArray_Type, &a.evecs_out, &PyArray_Type,
                          &a.grads_out, &PyArray_Type, &a.image_vecs_cart, &a.n_threads)) {
        return nullptr;
    }
    const int solver = read_solver_choice(a.fc_obj);
    if (solver < 0) {
        return nullptr;
    }
    const int dipole_kernel = read_dipole_kernel_choice(a.fc_obj);
    if (dipole_kernel < 0) {
        return nullptr;
    }
    zheevd_fn zheevd = nullptr;
    if (solver == 0) {
        zheevd = get_zheevd();
        if (zheevd == nullptr) {
            PyErr_Format(PyExc_RuntimeError, "Could not load zheevd function\n");
            return nullptr;
        }
    }
    CallRefs refs;
    DipoleEntries dip;
    PipelineInput in{};
    int32_t n_atoms = 0;
    refs.gauge = optional_attr(a.fc_obj, "_gauge_positions");
    refs.gauge_turns = optional_attr(a.fc_obj, "_gauge_turns");
    refs.phase_index = optional_attr(a.fc_obj, "_phase_index");
    refs.phase_lattice = optional_attr(a.fc_obj, "_phase_lattice");
    bool ok = read_inputs(a, &refs, &dip, &n_atoms) && validate(a, refs, dip, n_atoms, &in);
    Failures failed{0, -1};
    if (ok) {
        in.zheevd = zheevd;
        in.native_solver = solver == 1;
        in.dipole_per_qpoint = dipole_kernel == 1;
        // The call's thread count stays the calling thread's OpenMP default
        // after the call, as the module's contract has it; the team itself is
        // sized in compute (never more threads than q-points).
        omp_set_num_threads(a.n_threads);
        // With no atoms or no q-points there is nothing to write.
        if (in.n_atoms > 0 && in.n_qpts > 0) {
            ok = compute(in, a.n_threads, &failed);
        }
    }
    release_refs(&refs);
    if (!ok) {
        return nullptr;
    }
    if (failed.count > 0 && !warn_failures(failed, in.n_qpts, in.qpts)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef _quorvel_methods[] = {
    {"calculate_phonons", calculate_phonons, METH_VARARGS, nullptr},
    {"tetrahedron_dos", tetrahedron_dos, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef _quorvel_module_def = {
    PyModuleDef_HEAD_INIT, "_quorvel", nullptr, -1, _quorvel_methods,
    nullptr,               nullptr,    nullptr, nullptr,
};

// The module's kernel attributes: kernel_isa, the instruction set of the
// kernels compiled more than once (kernel_isa.h), and available_isas, the
// builds this processor runs. Returns false with an exception set.
bool add_kernel_attributes(PyObject* module) {
    PyObject* available = PyTuple_New(0);
    if (available == nullptr) {
        return false;
    }
    bool ok = true;
    const KernelIsa builds[] = {KernelIsa::generic, KernelIsa::avx2, KernelIsa::avx512};
    for (KernelIsa isa : builds) {
        if (!processor_runs(isa)) {
            continue;
        }
        PyObject* name = PyUnicode_FromString(kernel_isa_name(isa));
        ok = name != nullptr && _PyTuple_Resize(&available, PyTuple_GET_SIZE(available) + 1) == 0;
        if (!ok) {
            Py_XDECREF(name);
            break;
        }
        PyTuple_SET_ITEM(available, PyTuple_GET_SIZE(available) - 1, name);  // steals name
    }
    ok = ok && PyModule_AddStringConstant(module, "kernel_isa", kernel_isa_name(kernel_isa())) == 0;
    // PyModule_AddObject takes the reference only when it succeeds.
    if (ok && PyModule_AddObject(module, "available_isas", available) == 0) {
        available = nullptr;
    } else {
        ok = false;
    }
    Py_XDECREF(available);
    return ok;
}

}  // namespace

PyMODINIT_FUNC PyInit__quorvel(void) {
    import_array();
    // A QUORVEL_ISA this processor cannot honour stops the import: results
    // from another build than the one asked for would pass for it.
    const char* refused = kernel_isa_error();
    if (refused != nullptr) {
        PyErr_SetString(PyExc_ImportError, refused);
        return nullptr;
    }
    PyObject* module = PyModule_Create2(&_quorvel_module_def, 1013);
    if (module != nullptr && !add_kernel_attributes(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
