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
#include "load_libs.h"
#include "py_util.h"
#include "util.h"

namespace {

// Largest thread team a call starts; more threads than this only add overhead.
constexpr int64_t MAX_TEAM = 256;
// Largest N for which the 32-bit solver's workspace lengths still fit.
constexpr int64_t MAX_ATOMS = 10922;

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

// Lays out one thread's buffers in a single block; returns false when the
// sizes overflow or the allocation fails.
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

// The dipole correction (and its gradient) is summed for blocks of q-points.
bool dipole_in_blocks(const PipelineInput& in) { return in.use_dipole; }

bool allocate_buffers(const PipelineInput& in, const int* sizes, ThreadBuffers* b) {
    const uint64_t n = static_cast<uint64_t>(in.n_atoms);
    const uint64_t mat = 18 * n * n;
    const bool need_corr = in.use_dipole || in.use_splitting;
    const bool vectors = in.want_evecs || in.want_grads;
    uint64_t counts[11] = {
        need_corr ? mat : 0,
        in.want_evecs ? 0 : mat,
        in.want_grads ? 3 * mat : 0,
        (in.use_dipole && !dipole_in_blocks(in))
                      ? 8 * n + 9 * n * (n + 1) + 2 * static_cast<uint64_t>(in.n_dcells) +
                            axis_work_length(in.cell_axes)
                      : 0,
        (in.use_dipole && in.want_grads && !dipole_in_blocks(in)) ? 3 * mat : 0,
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
        dipole_in_blocks(in) ? static_cast<uint64_t>(dipole_block_work_length(dipole_tables(in)))
                             : 0,
    };
    if (in.gauge_positions != nullptr) {
        counts[8] += 2 * n;
    }
    uint64_t total = 0;
    for (uint64_t c : counts) {
        total += c + 8;  // keep each piece 64-byte aligned
    }
    if (total > (UINT64_MAX / 16) || total * sizeof(double) > static_cast<uint64_t>(SIZE_MAX)) {
        return false;
    }
    double* base = static_cast<double*>(std::malloc(static_cast<size_t>(total * sizeof(double))));
    if (base == nullptr) {
        return false;
    }
    b->block = base;
    double* p = base;
    double* pieces[11];
    for (int k = 0; k < 11; ++k) {
        pieces[k] = counts[k] > 0 ? p : nullptr;
        p += counts[k] + 8;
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
// rows by exp(-2 pi i q.tau_j); phase holds 2N doubles of scratch.
void apply_gauge(const double* q, int64_t n, const double* positions, double* phase,
                 double* rows) {
    for (int64_t j = 0; j < n; ++j) {
        const double* t = positions + 3 * j;
        const double arg = -6.283185307179586 * (q[0] * t[0] + q[1] * t[1] + q[2] * t[2]);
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
        apply_gauge(q, n, in.gauge_positions, b.gauge, mat);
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
        // The dipole sums of each block of q-points first, then every other
        // step q-point by q-point.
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

// The distinct lattice vectors R = cell origin + image origin of the image
// entries the interpolation reads, and for each entry the row of its R, so
// that each q-point forms one phase per distinct R (fill_phase_table), shared
// by the images that use it. Leaves both null when the vectors span too large
// a box or memory is short; the interpolation then evaluates every image's
// phase itself.
void build_phase_index(PipelineInput* in, int32_t** index_out, double** lattice_out) {
    *index_out = nullptr;
    *lattice_out = nullptr;
    const int64_t n = in->n_atoms;
    const int64_t mi = in->max_images;
    const int64_t n_entries = in->n_cells * n * n * mi;
    if (n_entries <= 0) {
        return;
    }
    int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
    int64_t hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    bool any = false;
    auto for_each_entry = [&](auto&& visit) {
        for (int64_t c = 0; c < in->n_cells; ++c) {
            for (int64_t i = 0; i < n; ++i) {
                for (int64_t j = i; j < n; ++j) {
                    const int64_t pair = (c * n + i) * n + j;
                    const int32_t count = in->n_sc_images[pair];
                    for (int32_t k = 0; k < count; ++k) {
                        const int64_t m = in->sc_image_i[pair * mi + k];
                        int64_t r[3];
                        for (int d = 0; d < 3; ++d) {
                            r[d] = static_cast<int64_t>(in->cell_origins[3 * c + d]) +
                                   in->image_origins[3 * m + d];
                        }
                        visit(pair * mi + k, r);
                    }
                }
            }
        }
    };
    for_each_entry([&](int64_t, const int64_t* r) {
        any = true;
        for (int d = 0; d < 3; ++d) {
            lo[d] = r[d] < lo[d] ? r[d] : lo[d];
            hi[d] = r[d] > hi[d] ? r[d] : hi[d];
        }
    });
    if (!any) {
        return;
    }
    int64_t span[3];
    for (int d = 0; d < 3; ++d) {
        span[d] = hi[d] - lo[d] + 1;
        if (span[d] > (int64_t{1} << 22)) {
            return;
        }
    }
    const int64_t box = span[0] * span[1] * span[2];
    if (box > (int64_t{1} << 22)) {
        return;
    }
    int32_t* grid = static_cast<int32_t*>(std::calloc(static_cast<size_t>(box), sizeof(int32_t)));
    int32_t* index =
        static_cast<int32_t*>(std::malloc(static_cast<size_t>(n_entries) * sizeof(int32_t)));
    if (grid == nullptr || index == nullptr) {
        std::free(grid);
        std::free(index);
        return;
    }
    int32_t n_lattice = 0;
    for_each_entry([&](int64_t entry, const int64_t* r) {
        const int64_t cell = ((r[0] - lo[0]) * span[1] + (r[1] - lo[1])) * span[2] + (r[2] - lo[2]);
        if (grid[cell] == 0) {
            grid[cell] = ++n_lattice;
        }
        index[entry] = grid[cell] - 1;
    });
    double* lattice =
        static_cast<double*>(std::malloc(static_cast<size_t>(n_lattice) * 3 * sizeof(double)));
    if (lattice == nullptr) {
        std::free(grid);
        std::free(index);
        return;
    }
    for (int64_t cell = 0; cell < box; ++cell) {
        if (grid[cell] > 0) {
            double* r = lattice + 3 * static_cast<int64_t>(grid[cell] - 1);
            r[0] = static_cast<double>(lo[0] + cell / (span[1] * span[2]));
            r[1] = static_cast<double>(lo[1] + (cell / span[2]) % span[1]);
            r[2] = static_cast<double>(lo[2] + cell % span[2]);
        }
    }
    std::free(grid);
    in->n_lattice = n_lattice;
    *index_out = index;
    *lattice_out = lattice;
}

// n vectors (doubles, n x 3) as integer steps from their smallest components,
// when they are all whole numbers and their axes are short enough for
// per-axis phases to pay off; null otherwise (one phase per vector then).
int32_t* build_axis_steps(const double* vectors, int64_t n, AxisSteps* out) {
    if (vectors == nullptr || n <= 0) {
        return nullptr;
    }
    constexpr double LIMIT = 1 << 20;
    double lo[3] = {LIMIT, LIMIT, LIMIT};
    double hi[3] = {-LIMIT, -LIMIT, -LIMIT};
    for (int64_t u = 0; u < n; ++u) {
        for (int k = 0; k < 3; ++k) {
            const double v = vectors[3 * u + k];
            if (!(std::fabs(v) < LIMIT) || v != std::nearbyint(v)) {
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
    if (static_cast<int64_t>(out->span[0]) + out->span[1] + out->span[2] > 4096) {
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

// Allocates the buffers of `team` threads, runs the pipeline and frees them.
// Returns false with MemoryError set when the buffers cannot be had; on
// success *failed holds the failed q-points and the first of them.
bool compute(PipelineInput in, int64_t n_threads, Failures* failed) {
    pthread_once(&FORK_HANDLER_ONCE, install_fork_handler);
    int64_t team = FORKED_CHILD ? 1 : n_threads;
    if (team > in.n_qpts) team = in.n_qpts;
    if (team > MAX_TEAM) team = MAX_TEAM;
    if (team < 1) team = 1;

    int32_t* phase_index = nullptr;
    double* lattice = nullptr;
    build_phase_index(&in, &phase_index, &lattice);
    in.phase_index = phase_index;
    in.lattice_vectors = lattice;
    AxisSteps lattice_axes{};
    int32_t* lattice_steps = build_axis_steps(lattice, in.n_lattice, &lattice_axes);
    in.lattice_axes = lattice_steps != nullptr ? &lattice_axes : nullptr;
    AxisSteps cell_axes{};
    int32_t* cell_steps = in.use_dipole ? build_axis_steps(in.cells, in.n_dcells, &cell_axes)
                                        : nullptr;
    in.cell_axes = cell_steps != nullptr ? &cell_axes : nullptr;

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
    std::free(phase_index);
    std::free(lattice);
    std::free(cell_steps);
    std::free(lattice_steps);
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
}

// Optional attributes of the force-constants object, beyond the ones every
// call reads: an absent attribute, one whose lookup raises, or None leaves
// the default. Returns null for the default, else a new reference.
PyObject* optional_attr(PyObject* obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj, name);
    if (value == nullptr) {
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

// Checks every array the call will use and fills the pipeline's input.
bool validate(const Arguments& a, const CallRefs& refs, const DipoleEntries& dip,
              int32_t n_atoms_read, PipelineInput* in) {
    if (n_atoms_read < 0) {
        PyErr_Format(PyExc_ValueError, "crystal.n_atoms must be at least 0, got %d",
                     n_atoms_read);
        return false;
    }
    if (n_atoms_read > MAX_ATOMS) {
        PyErr_Format(PyExc_ValueError,
                     "crystal.n_atoms must be at most %lld for the 32-bit eigen-solver, got %d",
                     static_cast<long long>(MAX_ATOMS), n_atoms_read);
        return false;
    }
    if (a.n_threads < 1) {
        PyErr_Format(PyExc_ValueError, "n_threads must be at least 1, got %d", a.n_threads);
        return false;
    }
    const int64_t n = n_atoms_read;
    const int64_t n3 = 3 * n;
    in->n_atoms = n;

    const Dim d33[2] = {{3, ""}, {3, ""}};
    if (!check_array(a.cell_vectors, "cell_vectors", NPY_FLOAT64, d33, 2, false) ||
        !check_array(a.recip_vectors, "recip_vectors", NPY_FLOAT64, d33, 2, false)) {
        return false;
    }
    const Dim d_qpts[2] = {{-1, "n_qpts"}, {3, ""}};
    if (!check_array(a.qpts, "qpts", NPY_FLOAT64, d_qpts, 2, false)) {
        return false;
    }
    const int64_t n_qpts = PyArray_DIM(reinterpret_cast<PyArrayObject*>(a.qpts), 0);
    in->n_qpts = n_qpts;

    const Dim d_fc[3] = {{-1, "n_cells"}, {n3, ""}, {n3, ""}};
    if (!check_array(a.fc_mats, "fc_mats", NPY_FLOAT64, d_fc, 3, false)) {
        return false;
    }
    const int64_t n_cells = PyArray_DIM(reinterpret_cast<PyArrayObject*>(a.fc_mats), 0);
    in->n_cells = n_cells;

    const Dim d_nsc[3] = {{n_cells, ""}, {n, ""}, {n, ""}};
    const Dim d_sci[4] = {{n_cells, ""}, {n, ""}, {n, ""}, {-1, "max_images"}};
    const Dim d_co[2] = {{n_cells, ""}, {3, ""}};
    const Dim d_io[2] = {{-1, "n_images"}, {3, ""}};
    if (!check_array(refs.n_sc_images, "_n_sc_images", NPY_INT32, d_nsc, 3, false) ||
        !check_array(refs.sc_image_i, "_sc_image_i", NPY_INT32, d_sci, 4, false) ||
        !check_array(refs.cell_origins, "cell_origins", NPY_INT32, d_co, 2, false) ||
        !check_array(a.image_origins, "image_origins", NPY_INT32, d_io, 2, false)) {
        return false;
    }
    const int64_t max_images = PyArray_DIM(reinterpret_cast<PyArrayObject*>(refs.sc_image_i), 3);
    const int64_t n_images = PyArray_DIM(reinterpret_cast<PyArrayObject*>(a.image_origins), 0);
    in->max_images = max_images;

    const Dim d_mat[2] = {{n3, ""}, {n3, ""}};
    if (!check_array(a.mass_weights, "mass_weights", NPY_FLOAT64, d_mat, 2, false)) {
        return false;
    }
    int64_t offset_rows = 0;
    if (!first_dim(a.dyn_mat_offset, "dyn_mat_offset", &offset_rows) ||
        !check_array(a.dyn_mat_offset, "dyn_mat_offset", NPY_COMPLEX128, d_mat, 2, false, true)) {
        return false;
    }
    in->use_offset = offset_rows > 0;

    const Dim d_freqs[2] = {{n_qpts, ""}, {n3, ""}};
    const Dim d_evecs[3] = {{n_qpts, ""}, {n3, ""}, {n3, ""}};
    const Dim d_grads[3] = {{n_qpts, ""}, {n3, ""}, {3, ""}};
    int64_t evec_rows = 0;
    int64_t grad_rows = 0;
    if (!check_array(a.freqs_out, "freqs_out", NPY_FLOAT64, d_freqs, 2, true) ||
        !first_dim(a.evecs_out, "evecs_out", &evec_rows) ||
        !check_array(a.evecs_out, "evecs_out", NPY_COMPLEX128, d_evecs, 3, true, true) ||
        !first_dim(a.grads_out, "grads_out", &grad_rows) ||
        !check_array(a.grads_out, "grads_out", NPY_COMPLEX128, d_grads, 3, true, true)) {
        return false;
    }
    in->want_evecs = evec_rows > 0;
    in->want_grads = grad_rows > 0;
    if (in->want_grads) {
        const Dim d_ivc[5] = {{n_cells, ""}, {n, ""}, {n, ""}, {max_images, ""}, {3, ""}};
        if (!check_array(a.image_vecs_cart, "image_vecs_cart", NPY_FLOAT64, d_ivc, 5, false)) {
            return false;
        }
    }

    in->use_dipole = a.use_dipole != 0;
    in->use_splitting = a.use_splitting != 0;
    in->n_split = 0;
    if (in->use_splitting) {
        const Dim d_si[1] = {{-1, "n_split"}};
        if (!check_array(a.split_indices, "split_indices", NPY_INT32, d_si, 1, false)) {
            return false;
        }
        const int64_t n_split = PyArray_DIM(reinterpret_cast<PyArrayObject*>(a.split_indices), 0);
        const Dim d_sd[2] = {{n_split, ""}, {3, ""}};
        if (!check_array(a.split_dirs, "split_dirs", NPY_FLOAT64, d_sd, 2, false)) {
            return false;
        }
        in->n_split = n_split;
    }
    if (in->use_dipole || in->use_splitting) {
        const Dim d_born[3] = {{n, ""}, {3, ""}, {3, ""}};
        if (!check_array(refs.born, "_born", NPY_FLOAT64, d_born, 3, false) ||
            !check_array(refs.dielectric, "_dielectric", NPY_FLOAT64, d33, 2, false)) {
            return false;
        }
    }
    in->n_dcells = 0;
    in->n_gvecs = 0;
    if (in->use_dipole) {
        const Dim d_atom_r[2] = {{n, ""}, {3, ""}};
        const Dim d_cells[2] = {{-1, "n_dcells"}, {3, ""}};
        if (!check_array(refs.atom_r, "crystal.atom_r", NPY_FLOAT64, d_atom_r, 2, false) ||
            !check_array(dip.cells, "_dipole_init_data['cells']", NPY_FLOAT64, d_cells, 2,
                         false)) {
            return false;
        }
        const int64_t n_dcells = PyArray_DIM(reinterpret_cast<PyArrayObject*>(dip.cells), 0);
        const Dim d_hab[4] = {{n_dcells, ""}, {n * (n + 1) / 2, ""}, {3, ""}, {3, ""}};
        const Dim d_gp[2] = {{-1, "n_gvecs"}, {n, ""}};
        if (!check_array(dip.H_ab, "_dipole_init_data['H_ab']", NPY_FLOAT64, d_hab, 4, false) ||
            !check_array(dip.gvec_phases, "_dipole_init_data['gvec_phases']", NPY_COMPLEX128,
                         d_gp, 2, false)) {
            return false;
        }
        const int64_t n_gvecs =
            PyArray_DIM(reinterpret_cast<PyArrayObject*>(dip.gvec_phases), 0);
        const Dim d_gc[2] = {{n_gvecs, ""}, {3, ""}};
        const Dim d_q0[3] = {{n, ""}, {3, ""}, {3, ""}};
        if (!check_array(dip.gvecs_cart, "_dipole_init_data['gvecs_cart']", NPY_FLOAT64, d_gc,
                         2, false) ||
            !check_array(dip.dipole_q0, "_dipole_init_data['dipole_q0']", NPY_COMPLEX128, d_q0,
                         3, false)) {
            return false;
        }
        in->n_dcells = n_dcells;
        in->n_gvecs = n_gvecs;
    }

    in->zheevd = nullptr;
    in->lambda = dip.lambda;
    in->cell_vectors = data_of<double>(a.cell_vectors);
    in->recip_vectors = data_of<double>(a.recip_vectors);
    in->qpts = data_of<double>(a.qpts);
    in->fc_mats = data_of<double>(a.fc_mats);
    in->image_origins = data_of<int32_t>(a.image_origins);
    in->mass_weights = data_of<double>(a.mass_weights);
    in->n_sc_images = data_of<int32_t>(refs.n_sc_images);
    in->sc_image_i = data_of<int32_t>(refs.sc_image_i);
    in->cell_origins = data_of<int32_t>(refs.cell_origins);
    in->dyn_mat_offset = in->use_offset ? data_of<double>(a.dyn_mat_offset) : nullptr;
    in->image_vecs_cart = in->want_grads ? data_of<double>(a.image_vecs_cart) : nullptr;
    in->split_indices = in->use_splitting ? data_of<int32_t>(a.split_indices) : nullptr;
    in->split_dirs = in->use_splitting ? data_of<double>(a.split_dirs) : nullptr;
    const bool tensors = in->use_dipole || in->use_splitting;
    in->born = tensors ? data_of<double>(refs.born) : nullptr;
    in->dielectric = tensors ? data_of<double>(refs.dielectric) : nullptr;
    in->atom_r = in->use_dipole ? data_of<double>(refs.atom_r) : nullptr;
    in->H_ab = in->use_dipole ? data_of<double>(dip.H_ab) : nullptr;
    in->cells = in->use_dipole ? data_of<double>(dip.cells) : nullptr;
    in->gvec_phases = in->use_dipole ? data_of<double>(dip.gvec_phases) : nullptr;
    in->gvecs_cart = in->use_dipole ? data_of<double>(dip.gvecs_cart) : nullptr;
    in->dipole_q0 = in->use_dipole ? data_of<double>(dip.dipole_q0) : nullptr;
    in->freqs_out = mutable_data_of<double>(a.freqs_out);
    in->evecs_out = in->want_evecs ? mutable_data_of<double>(a.evecs_out) : nullptr;
    in->grads_out = in->want_grads ? mutable_data_of<double>(a.grads_out) : nullptr;

    if (!check_images(in->n_sc_images, in->sc_image_i, n_cells * n * n, max_images, n_images)) {
        return false;
    }
    if (in->use_splitting &&
        !check_split_rows(in->qpts, n_qpts, in->split_indices, in->n_split)) {
        return false;
    }
    in->gauge_positions = nullptr;
    if (in->want_evecs && refs.gauge != nullptr) {
        const Dim d_pos[2] = {{n, ""}, {3, ""}};
        if (!check_array(refs.gauge, "_gauge_positions", NPY_FLOAT64, d_pos, 2, false)) {
            return false;
        }
        in->gauge_positions = data_of<double>(refs.gauge);
    }
    return true;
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
    bool ok = read_inputs(a, &refs, &dip, &n_atoms) && validate(a, refs, dip, n_atoms, &in);
    Failures failed{0, -1};
    if (ok) {
        in.zheevd = zheevd;
        in.native_solver = solver == 1;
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

PyMethodDef quorvel_methods[] = {
    {"calculate_phonons", calculate_phonons, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef _quorvel_module_def = {
    PyModuleDef_HEAD_INIT, "_quorvel", nullptr, -1, quorvel_methods,
    nullptr,               nullptr,    nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quorvel(void) {
    import_array();
    return PyModule_Create2(&_quorvel_module_def, 1013);
}
