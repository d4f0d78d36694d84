// The module function tetrahedron_dos: its arguments, their checks (a table of
// array rules and the checks of their values) and the call of the kernel
// (tetrahedron_dos.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// With NO_IMPORT_ARRAY this name refers to a NumPy API table defined in another source file, so
// import_array must have run there before the table is used here.
#define PY_ARRAY_UNIQUE_SYMBOL QUORVEL_NPY_ARRAY_API
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "_quorvel.h"
#include "array_rules.h"
#include "tetrahedron_dos.h"

PyDoc_STRVAR(tetrahedron_dos_doc,
             "tetrahedron_dos(frequencies, rows, mesh, tetrahedra, points, projections,\n"
             "                centres, centre_weights, out, n_threads)\n"
             "--\n\n"
             "Linear tetrahedron density of states on a Gamma-centred mesh, written\n"
             "into out; returns None.\n\n"
             "frequencies: float64 (n_rows, n_bands), finite. rows: int64 (n_points,),\n"
             "the row of each mesh point, or None (row i is point i). mesh: int64 (3,),\n"
             "positive. tetrahedra: int64 (n_tetra, 4, 3), steps from a cell's first\n"
             "corner to its vertices. points: float64 (n_freq,), finite, non-decreasing.\n"
             "projections: float64 (n_rows, n_bands, width) or None. centres,\n"
             "centre_weights: int64 and float64 (n_centres,) or both None; not with\n"
             "projections. out: float64 (n_freq,), or (n_freq, width) with projections,\n"
             "writeable. n_threads: int >= 1.\n\n"
             "Fills out with the whole-mesh sum, the projected sums, or the sum over the\n"
             "centres. Raises TypeError for a non-array or a wrong dtype, ValueError for a\n"
             "wrong shape, layout or value (out is then untouched), MemoryError when the\n"
             "accumulators cannot be had.");
const char* const TETRAHEDRON_DOS_DOC = tetrahedron_dos_doc;

namespace {

// The arguments, by their index in the call's list of arrays.
enum DosArray : int {
    // Same order as the Python signature: tetrahedron_dos parses each argument into the slot of
    // its index, and both the rules and DosChecks find it there.
    FREQUENCIES,
    ROWS,
    MESH,
    TETRAHEDRA,
    POINTS,
    PROJECTIONS,
    CENTRES,
    CENTRE_WEIGHTS,
    OUT,
    N_ARRAYS,
};

// The size slots of the rules.
enum DosSize : uint8_t {
    // These index both the value and the label of ArraySizes, so a new slot also needs a label at
    // the same position in validate.
    THREE,
    FOUR,
    N_POINTS,  // the product of the mesh, set once the mesh is read
    N_ROWS,
    N_BANDS,
    ANY_BANDS,  // any number of bands, shown as n_bands
    N_TETRA,
    N_FREQ,
    WIDTH,
    N_CENTRES,
    N_SIZES,
};

// When a rule applies.
enum DosWhen : uint8_t {
    ALWAYS,
    NO_ROWS,        // rows is None: a row of frequencies per mesh point
    WITH_ROWS,      // rows given
    PROJECTED,      // projections given
    WITH_CENTRES,   // centres and centre_weights given (checked to come together)
    PLAIN_OUT,      // out of the sum without projections
    PROJECTED_OUT,  // out of the projected sum
};

// The arrays in the order in which they are checked.
const ArrayRule DOS_RULES[] = {
    {"frequencies", FREQUENCIES, NPY_FLOAT64, 2, {N_ROWS, N_BANDS}, ALWAYS, false, false, false,
     nullptr, nullptr},
    {"mesh", MESH, NPY_INT64, 1, {THREE}, ALWAYS, false, false, false, nullptr, nullptr},
    {"frequencies", FREQUENCIES, NPY_FLOAT64, 2, {N_POINTS, ANY_BANDS}, NO_ROWS, false, false,
     false, ", a row per mesh point", nullptr},
    {"rows", ROWS, NPY_INT64, 1, {N_POINTS}, WITH_ROWS, false, false, false,
     ", one per mesh point", nullptr},
    {"tetrahedra", TETRAHEDRA, NPY_INT64, 3, {N_TETRA, FOUR, THREE}, ALWAYS, false, false, true,
     " with n_tetra >= 1", "(n_tetra, 4, 3)"},
    {"points", POINTS, NPY_FLOAT64, 1, {N_FREQ}, ALWAYS, false, false, false, nullptr, nullptr},
    {"projections", PROJECTIONS, NPY_FLOAT64, 3, {N_ROWS, N_BANDS, WIDTH}, PROJECTED, false,
     false, false, " as frequencies", "(n_rows, n_bands, width)"},
    {"centres", CENTRES, NPY_INT64, 1, {N_CENTRES}, WITH_CENTRES, false, false, false, nullptr,
     nullptr},
    {"centre_weights", CENTRE_WEIGHTS, NPY_FLOAT64, 1, {N_CENTRES}, WITH_CENTRES, false, false,
     false, " as centres", "(n_centres,)"},
    {"out", OUT, NPY_FLOAT64, 1, {N_FREQ}, PLAIN_OUT, true, false, false, " as points", nullptr},
    {"out", OUT, NPY_FLOAT64, 2, {N_FREQ, WIDTH}, PROJECTED_OUT, true, false, false,
     " (points, projection columns)", nullptr},
};

// tetrahedron_dos names every array once in its messages, and the layout in one.
constexpr ArrayWording DOS_WORDING = {true, true, true};

// Every entry in [0, bound).
bool check_indices(const int64_t* values, int64_t n, int64_t bound, const char* name,
                   const char* what) {
    // An empty array passes, and with bound 0 every entry fails. The error names the first bad
    // entry: with bound 5, a value of 5 at index 2 reports the range 0 ... 4, got 5 at position 2.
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
        // The reported position counts through the flattened array: for frequencies with 3 bands,
        // position 7 is row 2, band 1.
        if (!std::isfinite(values[i])) {
            PyErr_Format(PyExc_ValueError, "%s must be finite, got a non-finite value at flat "
                         "position %lld", name, static_cast<long long>(i));
            return false;
        }
    }
    return true;
}

// The mesh: three positive sizes whose product fits in 62 bits.
bool read_mesh(PyObject* obj, TetraDosInput* in, int64_t* n_points) {
    const int64_t* m = data_of<int64_t>(obj);
    int64_t product = 1;
    for (int a = 0; a < 3; ++a) {
        if (m[a] < 1) {
            PyErr_Format(PyExc_ValueError, "mesh must hold three positive sizes, got %lld at "
                         "position %d", static_cast<long long>(m[a]), a);
            return false;
        }
        // The builtin catches a product beyond int64, the second test one that fits but exceeds
        // 2**62. Sizes 2**31, 2**31, 1 give exactly 2**62 and pass; with 2 as the last size the
        // product 2**63 overflows.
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
    in->n_tetra = dim_of(obj, 0);
    const int64_t* s = data_of<int64_t>(obj);
    *steps = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * 12 * in->n_tetra));
    if (*steps == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    // Twelve steps per tetrahedron, 4 vertices by 3 axes, with the axis running fastest, so i % 3
    // picks the mesh size that goes with the step.
    for (int64_t i = 0; i < 12 * in->n_tetra; ++i) {
        const int64_t n = in->mesh[i % 3];
        // The remainder keeps the sign of the step: for n = 4, -1 gives -1 and then 3, while 5
        // gives 1. The kernel depends on this range, since it wraps a vertex by subtracting the
        // mesh size at most once.
        const int64_t r = s[i] % n;
        (*steps)[i] = r < 0 ? r + n : r;
    }
    in->steps = *steps;
    return true;
}

bool read_points(PyObject* obj, TetraDosInput* in) {
    in->points = data_of<double>(obj);
    in->n_freq = dim_of(obj, 0);
    // Must come before the order check: a NaN compares false with everything and would slip
    // through it.
    if (!check_finite(in->points, in->n_freq, "points")) {
        return false;
    }
    // Equal neighbours pass. The kernel finds its sampling points by bisection, which needs this
    // order.
    for (int64_t k = 1; k < in->n_freq; ++k) {
        if (in->points[k] < in->points[k - 1]) {
            PyErr_Format(PyExc_ValueError, "points must be in increasing order, but position "
                         "%lld is below the one before it", static_cast<long long>(k));
            return false;
        }
    }
    return true;
}

// The checks of a call: which rules apply, and the values of the arrays that
// passed, into the kernel's input.
class DosChecks final : public ArrayHost {
public:
    DosChecks(PyObject* const* arrays, TetraDosInput* in, ArraySizes* sizes)
        : arrays_(arrays), in_(in), sizes_(sizes) {}

    int64_t* steps = nullptr;  // freed by the caller

    // Returns 1 if the rule concerns this call, 0 if not, and -1 with a Python exception set when
    // the optional arguments contradict each other.
    int applies(const ArrayRule& rule) override {
        const bool rows = arrays_[ROWS] != Py_None;
        const bool projected = arrays_[PROJECTIONS] != Py_None;
        switch (rule.when) {
            case NO_ROWS:
                return !rows;
            case WITH_ROWS:
                return rows;
            case PROJECTED:
                return projected;
            case WITH_CENTRES:
                // The pairing is checked at the rule for centres, which stands before the one for
                // centre_weights. By then both are given or both are None, so the second rule need
                // only look at centres.
                return rule.array == CENTRES ? centres_apply(projected)
                                             : arrays_[CENTRES] != Py_None;
            case PLAIN_OUT:
                return !projected;
            case PROJECTED_OUT:
                return projected;
            default:
                // ALWAYS ends up here.
                return 1;
        }
    }

    // Stores the array's address and sizes in the kernel's input and checks its values; false
    // means a Python exception is set. The addresses are borrowed, so the arrays must outlive the
    // kernel call.
    bool passed(const ArrayRule& rule, PyObject* obj, bool /*has_rows*/) override {
        switch (rule.array) {
            case FREQUENCIES:
                // Without rows, frequencies comes by a second time under NO_ROWS, just to have its
                // row count compared with the mesh; its values were read the first time.
                if (rule.when != ALWAYS) {
                    return true;
                }
                in_->frequencies = data_of<double>(obj);
                in_->n_rows = dim_of(obj, 0);
                in_->n_bands = dim_of(obj, 1);
                return check_finite(in_->frequencies, in_->n_rows * in_->n_bands,
                                    "frequencies");
            case MESH:
                // Fills the size slot that the later rules for frequencies and rows refer to and
                // that bounds the centres, so mesh has to stand before them in DOS_RULES.
                return read_mesh(obj, in_, &sizes_->value[N_POINTS]);
            case ROWS:
                in_->rows = data_of<int64_t>(obj);
                // Needs n_rows from frequencies and the point count from mesh, both read by
                // earlier rules. The kernel uses these entries as row numbers without checking
                // them again.
                return check_indices(in_->rows, sizes_->value[N_POINTS], in_->n_rows, "rows",
                                     "rows of frequencies");
            case TETRAHEDRA:
                return read_tetrahedra(obj, in_, &steps);
            case POINTS:
                return read_points(obj, in_);
            case PROJECTIONS:
                // A non-null address is what switches the kernel to projected sums; when it stays
                // null, the kernel takes a width of 1 and ignores in_->width.
                in_->projections = data_of<double>(obj);
                in_->width = dim_of(obj, 2);
                return true;
            case CENTRE_WEIGHTS:
                // Both arrays are read here, once the weights have passed too. Non-null centres
                // make the kernel sum over the given points instead of all mesh cells.
                in_->n_centres = dim_of(obj, 0);
                in_->centres = data_of<int64_t>(arrays_[CENTRES]);
                in_->centre_weights = data_of<double>(obj);
                return check_indices(in_->centres, in_->n_centres, sizes_->value[N_POINTS],
                                     "centres", "mesh points") &&
                       check_finite(in_->centre_weights, in_->n_centres, "centre_weights");
            // CENTRES waits for its weights, and OUT has no input values to read.
            default:
                return true;
        }
    }

private:
    // The centres come with their weights, and without projections.
    int centres_apply(bool projected) {
        const bool centres = arrays_[CENTRES] != Py_None;
        if (centres != (arrays_[CENTRE_WEIGHTS] != Py_None)) {
            PyErr_Format(PyExc_ValueError, "centres and centre_weights go together, got only %s",
                         centres ? "centres" : "centre_weights");
            return -1;
        }
        // The kernel's sum over centres applies one weight per point and never reads projections,
        // so the combination has no meaning there.
        if (centres && projected) {
            PyErr_SetString(PyExc_ValueError,
                            "projections need the whole mesh: pass centres=None with them");
            return -1;
        }
        return centres;
    }

    PyObject* const* arrays_;
    TetraDosInput* in_;
    ArraySizes* sizes_;
};

bool validate(PyObject* const* arrays, int n_threads, TetraDosInput* in, int64_t** steps) {
    // This return leaves *steps unset, so the caller must start it at null.
    if (n_threads < 1) {
        PyErr_Format(PyExc_ValueError, "n_threads must be at least 1, got %d", n_threads);
        return false;
    }
    ArraySizes sizes{};
    const char* const labels[N_SIZES] = {"",        "",        "n_points", "n_rows", "n_bands",
                                         "n_bands", "n_tetra", "n_freq",   "width",  "n_centres"};
    // Sizes start out unknown; the fixed ones are set below, and N_POINTS once the mesh is read.
    for (int k = 0; k < N_SIZES; ++k) {
        sizes.value[k] = UNKNOWN;
        sizes.label[k] = labels[k];
    }
    sizes.value[THREE] = 3;
    sizes.value[FOUR] = 4;
    // The rule using this slot is there for the row count alone; the number of bands is settled by
    // the first rule for frequencies.
    sizes.value[ANY_BANDS] = ANY;
    DosChecks checks(arrays, in, &sizes);
    const bool ok = check_rules(DOS_RULES, sizeof DOS_RULES / sizeof DOS_RULES[0], arrays,
                                &sizes, DOS_WORDING, &checks);
    *steps = checks.steps;
    // The steps are handed over even when a later rule failed, so that the caller can free them in
    // either case.
    return ok;
}

}  // namespace

PyObject* tetrahedron_dos(PyObject* /*self*/, PyObject* args) {
    PyObject* arrays[N_ARRAYS] = {};
    int n_threads = 0;
    // The parsed references are borrowed; the args tuple keeps the arrays alive for the whole
    // call, including the time without the interpreter lock.
    if (!PyArg_ParseTuple(args, "OOOOOOOOOi:tetrahedron_dos", &arrays[FREQUENCIES],
                          &arrays[ROWS], &arrays[MESH], &arrays[TETRAHEDRA], &arrays[POINTS],
                          &arrays[PROJECTIONS], &arrays[CENTRES], &arrays[CENTRE_WEIGHTS],
                          &arrays[OUT], &n_threads)) {
        return nullptr;
    }
    // Zeroed, because the kernel reads null rows, projections and centres as not given.
    TetraDosInput in{};
    int64_t* steps = nullptr;
    bool ok = validate(arrays, n_threads, &in, &steps);
    if (ok) {
        double* out = mutable_data_of<double>(arrays[OUT]);
        // The kernel works on raw addresses alone, so other Python threads may run meanwhile. The
        // macro opens a block that its counterpart closes, hence ok and out are declared before
        // it.
        Py_BEGIN_ALLOW_THREADS
        ok = tetrahedron_sums(in, n_threads, out);
        Py_END_ALLOW_THREADS
        if (!ok) {
            // Raised only after the lock is held again. The kernel returns false just when an
            // allocation fails, which happens before it writes to out.
            PyErr_NoMemory();
        }
    }
    // Runs after success, a failed check or a failed kernel; steps is still null if the tetrahedra
    // were never reached, and freeing null does nothing.
    std::free(steps);
    if (!ok) {
        return nullptr;
    }
    Py_RETURN_NONE;
}
