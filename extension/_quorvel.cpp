// The _quorvel module: its definition and initialisation, and the binding of
// calculate_phonons (arguments, attributes, the checks of its inputs from the
// table ARRAY_RULES, the call of the pipeline, its errors and warning).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL QUORVEL_NPY_ARRAY_API
#include <numpy/arrayobject.h>
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "_quorvel.h"
#include "array_rules.h"
#include "eigen_batch.h"
#include "kernel_isa.h"
#include "load_libs.h"
#include "phase_tables.h"
#include "pipeline.h"
#include "py_util.h"
#include "util.h"

namespace {

// zheevd takes its workspace lengths as 32-bit integers; the longest,
// LRWORK = 1 + 5n + 2n^2 reals for a matrix of order n = 3N, must fit.
constexpr int64_t zheevd_lrwork(int64_t n_atoms) {
    return 1 + 5 * (3 * n_atoms) + 2 * (3 * n_atoms) * (3 * n_atoms);
}
// Largest N for which the 32-bit solver's workspace lengths still fit.
constexpr int64_t MAX_ATOMS = 10922;
static_assert(zheevd_lrwork(MAX_ATOMS) <= INT32_MAX && zheevd_lrwork(MAX_ATOMS + 1) > INT32_MAX,
              "MAX_ATOMS is the largest N whose zheevd workspace fits in 32 bits");

// ---------------------------------------------------------------------------
// Input checks. Each sets a TypeError or ValueError naming the argument and
// returns false on failure.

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

// One of two names in the object's optional attribute `name`: 0 when it is
// absent (or None) or the first, 1 for the second, -1 with ValueError set.
int read_two_way_choice(PyObject* fc_obj, const char* name, const char* first,
                        const char* second) {
    PyObject* value = optional_attr(fc_obj, name);
    if (value == nullptr) {
        return 0;
    }
    int choice = -1;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, first) == 0) {
            choice = 0;
        } else if (PyUnicode_CompareWithASCIIString(value, second) == 0) {
            choice = 1;
        }
    }
    if (choice < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be '%s' or '%s', got %.200R", name, first,
                     second, value);
    }
    Py_DECREF(value);
    return choice;
}

// The eigen-solver of _eigen_solver: 0 for "zheevd" (the default), 1 for
// "native" (the module's own), -1 with ValueError set.
int read_solver_choice(PyObject* fc_obj) {
    return read_two_way_choice(fc_obj, "_eigen_solver", "zheevd", "native");
}

// The dipole kernel of _dipole_kernel: 0 for "blocked" (the default, the sums
// for blocks of q-points), 1 for "per_qpoint" (calculate_dipole_correction at
// each q-point), -1 with ValueError set.
int read_dipole_kernel_choice(PyObject* fc_obj) {
    return read_two_way_choice(fc_obj, "_dipole_kernel", "blocked", "per_qpoint");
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
// dictionary entry, in the order in which they are checked (array_rules.h).

// Every array a call may read or write, whatever its source, by its index in
// the call's list (null when not read).
namespace arr {
enum : int {
    CELL_VECTORS,
    RECIP_VECTORS,
    QPTS,
    FC_MATS,
    N_SC_IMAGES,
    SC_IMAGE_I,
    CELL_ORIGINS,
    IMAGE_ORIGINS,
    MASS_WEIGHTS,
    DYN_MAT_OFFSET,
    FREQS_OUT,
    EVECS_OUT,
    GRADS_OUT,
    IMAGE_VECS_CART,
    SPLIT_INDICES,
    SPLIT_DIRS,
    BORN,
    DIELECTRIC,
    ATOM_R,
    CELLS,
    H_AB,
    GVEC_PHASES,
    GVECS_CART,
    DIPOLE_Q0,
    GAUGE,
    GAUGE_TURNS,
    PHASE_INDEX,
    PHASE_LATTICE,
    COUNT,
};
}  // namespace arr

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
    N_EXTENTS,
};
const char* const EXTENT_LABELS[N_EXTENTS] = {
    "",        "",         "",           "",         "n_qpts",  "n_cells",
    "max_images", "n_images", "n_split", "n_dcells", "n_gvecs", "n_lattice"};

// When a rule applies; the switches it reads are set by earlier rules.
enum When : uint8_t {
    ALWAYS,
    GRADS,         // grads_out has rows
    SPLITTING,     // use_splitting
    TENSORS,       // use_dipole or use_splitting: the Born charges and the dielectric tensor
    DIPOLE,        // use_dipole
    GAUGE,         // evecs_out has rows and _gauge_positions is given
    GAUGE_TURNS,   // as GAUGE, and _gauge_turns is given
    PHASE_TABLES,  // _phase_index and _phase_lattice are given
};

// The rules of the three arrays that may come empty (a first dimension of 0:
// not used) record whether they have rows in the switches use_offset,
// want_evecs and want_grads.
const ArrayRule ARRAY_RULES[] = {
    {"cell_vectors", arr::CELL_VECTORS, NPY_FLOAT64, 2, {THREE, THREE}, ALWAYS, false, false,
     false, nullptr, nullptr},
    {"recip_vectors", arr::RECIP_VECTORS, NPY_FLOAT64, 2, {THREE, THREE}, ALWAYS, false, false,
     false, nullptr, nullptr},
    {"qpts", arr::QPTS, NPY_FLOAT64, 2, {N_QPTS, THREE}, ALWAYS, false, false, false, nullptr,
     nullptr},
    {"fc_mats", arr::FC_MATS, NPY_FLOAT64, 3, {N_CELLS, MODES, MODES}, ALWAYS, false, false,
     false, nullptr, nullptr},
    {"_n_sc_images", arr::N_SC_IMAGES, NPY_INT32, 3, {N_CELLS, ATOMS, ATOMS}, ALWAYS, false,
     false, false, nullptr, nullptr},
    {"_sc_image_i", arr::SC_IMAGE_I, NPY_INT32, 4, {N_CELLS, ATOMS, ATOMS, MAX_IMAGES}, ALWAYS,
     false, false, false, nullptr, nullptr},
    {"cell_origins", arr::CELL_ORIGINS, NPY_INT32, 2, {N_CELLS, THREE}, ALWAYS, false, false,
     false, nullptr, nullptr},
    {"image_origins", arr::IMAGE_ORIGINS, NPY_INT32, 2, {N_IMAGES, THREE}, ALWAYS, false, false,
     false, nullptr, nullptr},
    {"mass_weights", arr::MASS_WEIGHTS, NPY_FLOAT64, 2, {MODES, MODES}, ALWAYS, false, false,
     false, nullptr, nullptr},
    {"dyn_mat_offset", arr::DYN_MAT_OFFSET, NPY_COMPLEX128, 2, {MODES, MODES}, ALWAYS, false,
     true, false, nullptr, nullptr},
    {"freqs_out", arr::FREQS_OUT, NPY_FLOAT64, 2, {N_QPTS, MODES}, ALWAYS, true, false, false,
     nullptr, nullptr},
    {"evecs_out", arr::EVECS_OUT, NPY_COMPLEX128, 3, {N_QPTS, MODES, MODES}, ALWAYS, true, true,
     false, nullptr, nullptr},
    {"grads_out", arr::GRADS_OUT, NPY_COMPLEX128, 3, {N_QPTS, MODES, THREE}, ALWAYS, true, true,
     false, nullptr, nullptr},
    {"image_vecs_cart", arr::IMAGE_VECS_CART, NPY_FLOAT64, 5,
     {N_CELLS, ATOMS, ATOMS, MAX_IMAGES, THREE}, GRADS, false, false, false, nullptr, nullptr},
    {"split_indices", arr::SPLIT_INDICES, NPY_INT32, 1, {N_SPLIT}, SPLITTING, false, false,
     false, nullptr, nullptr},
    {"split_dirs", arr::SPLIT_DIRS, NPY_FLOAT64, 2, {N_SPLIT, THREE}, SPLITTING, false, false,
     false, nullptr, nullptr},
    {"_born", arr::BORN, NPY_FLOAT64, 3, {ATOMS, THREE, THREE}, TENSORS, false, false, false,
     nullptr, nullptr},
    {"_dielectric", arr::DIELECTRIC, NPY_FLOAT64, 2, {THREE, THREE}, TENSORS, false, false,
     false, nullptr, nullptr},
    {"crystal.atom_r", arr::ATOM_R, NPY_FLOAT64, 2, {ATOMS, THREE}, DIPOLE, false, false, false,
     nullptr, nullptr},
    {"_dipole_init_data['cells']", arr::CELLS, NPY_FLOAT64, 2, {N_DCELLS, THREE}, DIPOLE, false,
     false, false, nullptr, nullptr},
    {"_dipole_init_data['H_ab']", arr::H_AB, NPY_FLOAT64, 4,
     {N_DCELLS, ATOM_PAIRS, THREE, THREE}, DIPOLE, false, false, false, nullptr, nullptr},
    {"_dipole_init_data['gvec_phases']", arr::GVEC_PHASES, NPY_COMPLEX128, 2, {N_GVECS, ATOMS},
     DIPOLE, false, false, false, nullptr, nullptr},
    {"_dipole_init_data['gvecs_cart']", arr::GVECS_CART, NPY_FLOAT64, 2, {N_GVECS, THREE},
     DIPOLE, false, false, false, nullptr, nullptr},
    {"_dipole_init_data['dipole_q0']", arr::DIPOLE_Q0, NPY_COMPLEX128, 3, {ATOMS, THREE, THREE},
     DIPOLE, false, false, false, nullptr, nullptr},
    {"_gauge_positions", arr::GAUGE, NPY_FLOAT64, 2, {ATOMS, THREE}, GAUGE, false, false, false,
     nullptr, nullptr},
    {"_gauge_turns", arr::GAUGE_TURNS, NPY_FLOAT64, 2, {N_QPTS, ATOMS}, GAUGE_TURNS, false,
     false, false, nullptr, nullptr},
    {"_phase_index", arr::PHASE_INDEX, NPY_INT32, 4, {N_CELLS, ATOMS, ATOMS, MAX_IMAGES},
     PHASE_TABLES, false, false, false, nullptr, nullptr},
    {"_phase_lattice", arr::PHASE_LATTICE, NPY_FLOAT64, 2, {N_LATTICE, THREE}, PHASE_TABLES,
     false, false, false, nullptr, nullptr},
};

// calculate_phonons' wording: the whole shape before the layout, the byte
// order named only when it is the fault, contiguity and alignment apart.
constexpr ArrayWording CALL_WORDING = {false, false, false};

using CallArrays = PyObject* [arr::COUNT];

void gather_arrays(const Arguments& a, const CallRefs& refs, const DipoleEntries& dip,
                   CallArrays arrays) {
    arrays[arr::CELL_VECTORS] = a.cell_vectors;
    arrays[arr::RECIP_VECTORS] = a.recip_vectors;
    arrays[arr::QPTS] = a.qpts;
    arrays[arr::FC_MATS] = a.fc_mats;
    arrays[arr::N_SC_IMAGES] = refs.n_sc_images;
    arrays[arr::SC_IMAGE_I] = refs.sc_image_i;
    arrays[arr::CELL_ORIGINS] = refs.cell_origins;
    arrays[arr::IMAGE_ORIGINS] = a.image_origins;
    arrays[arr::MASS_WEIGHTS] = a.mass_weights;
    arrays[arr::DYN_MAT_OFFSET] = a.dyn_mat_offset;
    arrays[arr::FREQS_OUT] = a.freqs_out;
    arrays[arr::EVECS_OUT] = a.evecs_out;
    arrays[arr::GRADS_OUT] = a.grads_out;
    arrays[arr::IMAGE_VECS_CART] = a.image_vecs_cart;
    arrays[arr::SPLIT_INDICES] = a.split_indices;
    arrays[arr::SPLIT_DIRS] = a.split_dirs;
    arrays[arr::BORN] = refs.born;
    arrays[arr::DIELECTRIC] = refs.dielectric;
    arrays[arr::ATOM_R] = refs.atom_r;
    arrays[arr::CELLS] = dip.cells;
    arrays[arr::H_AB] = dip.H_ab;
    arrays[arr::GVEC_PHASES] = dip.gvec_phases;
    arrays[arr::GVECS_CART] = dip.gvecs_cart;
    arrays[arr::DIPOLE_Q0] = dip.dipole_q0;
    arrays[arr::GAUGE] = refs.gauge;
    arrays[arr::GAUGE_TURNS] = refs.gauge_turns;
    arrays[arr::PHASE_INDEX] = refs.phase_index;
    arrays[arr::PHASE_LATTICE] = refs.phase_lattice;
}

// Which rules apply to a call, from its switches; the empty arrays' rows.
class CallChecks final : public ArrayHost {
public:
    CallChecks(const CallArrays& arrays, PipelineInput* in) : arrays_(arrays), in_(in) {}

    int applies(const ArrayRule& rule) override {
        const PipelineInput& in = *in_;
        switch (rule.when) {
            case GRADS:
                return in.want_grads;
            case SPLITTING:
                return in.use_splitting;
            case TENSORS:
                return in.use_dipole || in.use_splitting;
            case DIPOLE:
                return in.use_dipole;
            case GAUGE:
                return in.want_evecs && arrays_[arr::GAUGE] != nullptr;
            case GAUGE_TURNS:
                return in.want_evecs && arrays_[arr::GAUGE] != nullptr &&
                       arrays_[arr::GAUGE_TURNS] != nullptr;
            case PHASE_TABLES:
                return arrays_[arr::PHASE_INDEX] != nullptr;
            default:
                return 1;
        }
    }

    bool passed(const ArrayRule& rule, PyObject* /*obj*/, bool has_rows) override {
        switch (rule.array) {
            case arr::DYN_MAT_OFFSET:
                in_->use_offset = has_rows;
                break;
            case arr::EVECS_OUT:
                in_->want_evecs = has_rows;
                break;
            case arr::GRADS_OUT:
                in_->want_grads = has_rows;
                break;
            default:
                break;
        }
        return true;
    }

private:
    const CallArrays& arrays_;
    PipelineInput* in_;
};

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
    const bool index = arrays[arr::PHASE_INDEX] != nullptr;
    if (index != (arrays[arr::PHASE_LATTICE] != nullptr)) {
        PyErr_Format(PyExc_ValueError, "_phase_index and _phase_lattice go together, got only %s",
                     index ? "_phase_index" : "_phase_lattice");
        return false;
    }
    return true;
}

// The data addresses of the checked arrays; null for those not used.
void take_addresses(const CallArrays& arrays, PipelineInput* in) {
    const bool tensors = in->use_dipole || in->use_splitting;
    const bool dipole = in->use_dipole;
    const bool gauge = in->want_evecs && arrays[arr::GAUGE] != nullptr;
    const bool tables = arrays[arr::PHASE_INDEX] != nullptr;
    auto doubles = [&arrays](bool used, int k) {
        return used ? data_of<double>(arrays[k]) : nullptr;
    };
    auto ints = [&arrays](bool used, int k) {
        return used ? data_of<int32_t>(arrays[k]) : nullptr;
    };
    in->cell_vectors = doubles(true, arr::CELL_VECTORS);
    in->recip_vectors = doubles(true, arr::RECIP_VECTORS);
    in->qpts = doubles(true, arr::QPTS);
    in->fc_mats = doubles(true, arr::FC_MATS);
    in->image_origins = ints(true, arr::IMAGE_ORIGINS);
    in->mass_weights = doubles(true, arr::MASS_WEIGHTS);
    in->n_sc_images = ints(true, arr::N_SC_IMAGES);
    in->sc_image_i = ints(true, arr::SC_IMAGE_I);
    in->cell_origins = ints(true, arr::CELL_ORIGINS);
    in->dyn_mat_offset = doubles(in->use_offset, arr::DYN_MAT_OFFSET);
    in->image_vecs_cart = doubles(in->want_grads, arr::IMAGE_VECS_CART);
    in->split_indices = ints(in->use_splitting, arr::SPLIT_INDICES);
    in->split_dirs = doubles(in->use_splitting, arr::SPLIT_DIRS);
    in->born = doubles(tensors, arr::BORN);
    in->dielectric = doubles(tensors, arr::DIELECTRIC);
    in->atom_r = doubles(dipole, arr::ATOM_R);
    in->H_ab = doubles(dipole, arr::H_AB);
    in->cells = doubles(dipole, arr::CELLS);
    in->gvec_phases = doubles(dipole, arr::GVEC_PHASES);
    in->gvecs_cart = doubles(dipole, arr::GVECS_CART);
    in->dipole_q0 = doubles(dipole, arr::DIPOLE_Q0);
    in->gauge_positions = doubles(gauge, arr::GAUGE);
    in->gauge_turns = doubles(gauge && arrays[arr::GAUGE_TURNS] != nullptr, arr::GAUGE_TURNS);
    in->phase_index = ints(tables, arr::PHASE_INDEX);
    in->lattice_vectors = doubles(tables, arr::PHASE_LATTICE);
    in->freqs_out = mutable_data_of<double>(arrays[arr::FREQS_OUT]);
    in->evecs_out = in->want_evecs ? mutable_data_of<double>(arrays[arr::EVECS_OUT]) : nullptr;
    in->grads_out = in->want_grads ? mutable_data_of<double>(arrays[arr::GRADS_OUT]) : nullptr;
}

// The phase tables the object brought: the ValueError of their first fault.
bool check_given_phase_tables(const PipelineInput& in) {
    const ImageEntries images{in.n_atoms,     in.n_cells,    in.max_images, in.n_sc_images,
                              in.sc_image_i,  in.cell_origins, in.image_origins};
    const PhaseTableCheck found =
        check_phase_tables(images, in.phase_index, in.lattice_vectors, in.n_lattice);
    // Formatted here: the interpreter's own formatter has no conversion for doubles.
    char text[400];
    switch (found.fault) {
        case PhaseTableFault::none:
            return true;
        case PhaseTableFault::lattice_not_whole:
            std::snprintf(text, sizeof text,
                          "_phase_lattice must hold whole numbers of magnitude at most 2**32, got "
                          "%.17g at row %lld",
                          found.value, static_cast<long long>(found.row));
            break;
        case PhaseTableFault::row_outside:
            std::snprintf(text, sizeof text,
                          "_phase_index entries must be rows of _phase_lattice, which has %lld "
                          "rows; got %d at flat index %lld",
                          static_cast<long long>(in.n_lattice), static_cast<int>(found.row),
                          static_cast<long long>(found.entry));
            break;
        case PhaseTableFault::wrong_vector: {
            const double* v = in.lattice_vectors + 3 * found.row;
            std::snprintf(text, sizeof text,
                          "_phase_index entry at flat index %lld names row %d of _phase_lattice, "
                          "(%.17g, %.17g, %.17g), but the entry's lattice vector (cell origin + "
                          "image origin) is (%lld, %lld, %lld): the tables do not belong to "
                          "these images",
                          static_cast<long long>(found.entry), static_cast<int>(found.row), v[0],
                          v[1], v[2], static_cast<long long>(found.vector[0]),
                          static_cast<long long>(found.vector[1]),
                          static_cast<long long>(found.vector[2]));
            break;
        }
    }
    PyErr_SetString(PyExc_ValueError, text);
    return false;
}

// Checks every array the call will use and fills the pipeline's input.
bool validate(const Arguments& a, const CallRefs& refs, const DipoleEntries& dip,
              int32_t n_atoms, PipelineInput* in) {
    if (!check_counts(n_atoms, a.n_threads)) {
        return false;
    }
    CallArrays arrays;
    gather_arrays(a, refs, dip, arrays);
    if (!check_phase_tables_paired(arrays)) {
        return false;
    }
    in->n_atoms = n_atoms;
    in->use_dipole = a.use_dipole != 0;
    in->use_splitting = a.use_splitting != 0;
    const int64_t n = n_atoms;
    ArraySizes sizes{};
    for (int k = 0; k < N_EXTENTS; ++k) {
        sizes.value[k] = UNKNOWN;
        sizes.label[k] = EXTENT_LABELS[k];
    }
    sizes.value[THREE] = 3;
    sizes.value[ATOMS] = n;
    sizes.value[MODES] = 3 * n;
    sizes.value[ATOM_PAIRS] = n * (n + 1) / 2;
    CallChecks checks(arrays, in);
    if (!check_rules(ARRAY_RULES, sizeof ARRAY_RULES / sizeof ARRAY_RULES[0], arrays, &sizes,
                     CALL_WORDING, &checks)) {
        return false;
    }
    // Sizes of arrays not in use (no splitting, no dipole, no tables) are 0.
    auto size_of = [&sizes](Extent extent) {
        const int64_t size = sizes.value[extent];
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

    if (!check_images(in->n_sc_images, in->sc_image_i, in->n_cells * n * n, in->max_images,
                      size_of(N_IMAGES))) {
        return false;
    }
    if (in->use_splitting &&
        !check_split_rows(in->qpts, in->n_qpts, in->split_indices, in->n_split)) {
        return false;
    }
    return in->phase_index == nullptr || check_given_phase_tables(*in);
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
        PipelineStatus status = PipelineStatus::done;
        if (in.n_atoms > 0 && in.n_qpts > 0) {
            // The pipeline reads and writes only the arrays whose references
            // this call holds, and calls no Python: other Python threads run
            // meanwhile (the package finishes one call's velocities while the
            // next call computes).
            Py_BEGIN_ALLOW_THREADS
            status = compute(in, a.n_threads, &failed);
            Py_END_ALLOW_THREADS
        }
        if (status == PipelineStatus::out_of_memory) {
            PyErr_SetString(PyExc_MemoryError,
                            "calculate_phonons could not allocate its per-thread buffers");
            ok = false;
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

// calculate_phonons and the module carry no docstring, as their contract has
// it (docs/extension.md documents both); tetrahedron_dos has one.
PyMethodDef _quorvel_methods[] = {
    {"calculate_phonons", calculate_phonons, METH_VARARGS, nullptr},
    {"tetrahedron_dos", tetrahedron_dos, METH_VARARGS, TETRAHEDRON_DOS_DOC},
    {"_hermitian_batch", hermitian_batch, METH_VARARGS, HERMITIAN_BATCH_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef _quorvel_module_def = {
    PyModuleDef_HEAD_INIT, "_quorvel", nullptr, -1, _quorvel_methods,
    nullptr,               nullptr,    nullptr,    nullptr,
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
    // The batched solver's lanes, and the largest order the pipeline sends to it.
    ok = ok &&
         PyModule_AddIntConstant(module, "batch_lanes", static_cast<long>(batch_lanes())) == 0;
    ok = ok && PyModule_AddIntConstant(module, "batch_max_order",
                                       static_cast<long>(BATCH_MAX_ORDER)) == 0;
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
