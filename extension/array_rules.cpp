/*
 * Walks a table of rules over the arrays of one call and turns the first mismatch into a Python
 * exception. For each rule that the host says applies, check_rule tests type, dtype, shape and
 * layout, and only then does the host look at the values. The ArraySizes passed along is the
 * shared state: an array that passes fills its slots still UNKNOWN, so table order decides which
 * array defines a size and which ones are held to it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The NumPy C API is reached through a function table of this name. NO_IMPORT_ARRAY only declares
// it here, so import_array must have filled it under the same name before these checks run. Both
// macros must come before the include.
#define PY_ARRAY_UNIQUE_SYMBOL QUORVEL_NPY_ARRAY_API
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include "array_rules.h"

#include <cstdio>
#include <cstring>

namespace {

const char* dtype_label(int typenum) {
    switch (typenum) {
        case NPY_FLOAT64:
            return "float64";
        case NPY_INT32:
            return "int32";
        case NPY_INT64:
            return "int64";
        case NPY_COMPLEX128:
            return "complex128";
        default:
            return "?";
    }
}

// "(a, b, c)" of n sizes into buf, a size below 0 shown by its label; a
// single size as "(a,)".
void format_sizes(char* buf, size_t cap, const int64_t* sizes, const char* const* labels,
                  int n) {
    // snprintf returns the length it wanted to write, so after a truncation used can exceed cap.
    // The loop condition and the last test stop there, before cap - used wraps around as an
    // unsigned number.
    size_t used = std::snprintf(buf, cap, "(");
    for (int k = 0; k < n && used < cap; ++k) {
        // Sizes 4, 3 give "(4, 3)"; a single 4 gives "(4,)", as Python prints a tuple.
        const char* sep = k + 1 < n ? ", " : (n == 1 ? "," : "");
        if (sizes[k] >= 0) {
            used += std::snprintf(buf + used, cap - used, "%lld%s",
                                  static_cast<long long>(sizes[k]), sep);
        } else {
            used += std::snprintf(buf + used, cap - used, "%s%s", labels[k], sep);
        }
    }
    if (used < cap) {
        std::snprintf(buf + used, cap - used, ")");
    }
}

// The rule's expected shape with the sizes known now, and its note.
void format_expected(char* buf, size_t cap, const ArrayRule& rule, const ArraySizes& s) {
    // Five entries, as in ArrayRule::shape, so rule.ndim must not exceed 5.
    int64_t sizes[5];
    const char* labels[5];
    for (int k = 0; k < rule.ndim; ++k) {
        sizes[k] = s.value[rule.shape[k]];
        labels[k] = s.label[rule.shape[k]];
    }
    format_sizes(buf, cap, sizes, labels, rule.ndim);
    if (rule.note != nullptr) {
        const size_t used = std::strlen(buf);
        std::snprintf(buf + used, cap - used, "%s", rule.note);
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

bool check_dtype(PyArrayObject* arr, const ArrayRule& rule, const ArrayWording& wording) {
    // Equivalent type numbers pass, such as two C integer types of the same width and sign. The
    // type number says nothing of byte order, hence the second test.
    if (PyArray_EquivTypenums(PyArray_TYPE(arr), rule.typenum) && PyArray_ISNOTSWAPPED(arr)) {
        return true;
    }
    PyObject* got = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
    const char* got_text = got != nullptr ? PyUnicode_AsUTF8(got) : nullptr;
    if (got_text == nullptr) {
        // Failing to describe the dtype must not replace the TypeError set below.
        PyErr_Clear();
        got_text = "another dtype";
    }
    // Without always_native_order, float32 data is told only "float64", while byte-swapped float64
    // is told that the order is the problem.
    const bool native = wording.always_native_order || !PyArray_ISNOTSWAPPED(arr);
    PyErr_Format(PyExc_TypeError, "%s must have dtype %s%s, got %s", rule.name,
                 dtype_label(rule.typenum), native ? " in native byte order" : "", got_text);
    // got_text may point into this string, so it is released only after the message is formatted.
    Py_XDECREF(got);
    return false;
}

// Whether every dimension has its known size (and rows, if needed).
bool sizes_match(PyArrayObject* arr, const ArrayRule& rule, const ArraySizes& s) {
    // The caller must have matched the number of dimensions first. UNKNOWN and ANY are both
    // negative and accept any size here.
    for (int k = 0; k < rule.ndim; ++k) {
        const int64_t size = s.value[rule.shape[k]];
        if (size >= 0 && PyArray_DIM(arr, k) != size) {
            return false;
        }
    }
    return !rule.need_rows || PyArray_DIM(arr, 0) >= 1;
}

bool size_error(PyObject* obj, const ArrayRule& rule, const ArraySizes& s) {
    char expected[256];
    format_expected(expected, sizeof expected, rule, s);
    if (rule.allow_empty) {
        const size_t used = std::strlen(expected);
        std::snprintf(expected + used, sizeof expected - used, " or a first dimension of 0");
    }
    return shape_error(obj, rule.name, expected);
}

bool check_layout(PyArrayObject* arr, const ArrayRule& rule, const ArrayWording& wording) {
    if (wording.joint_layout) {
        if (!PyArray_IS_C_CONTIGUOUS(arr) || !PyArray_ISALIGNED(arr)) {
            PyErr_Format(PyExc_ValueError, "%s must be C-contiguous and aligned", rule.name);
            return false;
        }
    } else if (!PyArray_IS_C_CONTIGUOUS(arr)) {
        PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", rule.name);
        return false;
    } else if (!PyArray_ISALIGNED(arr)) {
        PyErr_Format(PyExc_ValueError, "%s must be aligned", rule.name);
        return false;
    }
    if (rule.output && !PyArray_ISWRITEABLE(arr)) {
        PyErr_Format(PyExc_ValueError, "%s must be writeable", rule.name);
        return false;
    }
    return true;
}

// One array against its rule; then the unknown sizes it is the first to show.
bool check_rule(const ArrayRule& rule, PyObject* obj, ArraySizes* sizes,
                const ArrayWording& wording, bool* has_rows) {
    *has_rows = true;
    if (!check_is_array(obj, rule.name)) {
        return false;
    }
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (rule.allow_empty) {
        if (PyArray_NDIM(arr) < 1) {
            PyErr_Format(PyExc_ValueError,
                         "%s must have at least one dimension, got a 0-d array", rule.name);
            return false;
        }
        // Returns before the dtype, dimension and layout checks and leaves the size slots as they
        // were, so an empty array defines no size for later ones.
        if (PyArray_DIM(arr, 0) == 0) {
            *has_rows = false;
            return true;
        }
    }
    if (!check_dtype(arr, rule, wording)) {
        return false;
    }
    const bool ndim_ok = PyArray_NDIM(arr) == rule.ndim;
    // The order decides which fault is reported when an array has several: one with both a wrong
    // size and a wrong layout is told its layout here, its shape in the other branch.
    if (wording.sizes_after_layout) {
        if (!ndim_ok) {
            if (rule.ndim_text != nullptr) {
                return shape_error(obj, rule.name, rule.ndim_text);
            }
            return size_error(obj, rule, *sizes);
        }
        if (!check_layout(arr, rule, wording)) {
            return false;
        }
        if (!sizes_match(arr, rule, *sizes)) {
            return size_error(obj, rule, *sizes);
        }
    } else {
        // The short circuit keeps sizes_match from reading dimensions that the array lacks.
        if (!ndim_ok || !sizes_match(arr, rule, *sizes)) {
            return size_error(obj, rule, *sizes);
        }
        if (!check_layout(arr, rule, wording)) {
            return false;
        }
    }
    // Reached only when each check has passed. If a slot is UNKNOWN, a (10, 3) array sets it to 10
    // and a later (12, 3) array using it fails; ANY is left as it is.
    for (int k = 0; k < rule.ndim; ++k) {
        int64_t& size = sizes->value[rule.shape[k]];
        if (size == UNKNOWN) {
            size = PyArray_DIM(arr, k);
        }
    }
    return true;
}

}  // namespace

// The object must already be known to be an ndarray. The result is false in each case, so that a
// check can return it directly.
bool shape_error(PyObject* obj, const char* name, const char* expected) {
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
    const int ndim = PyArray_NDIM(arr);
    int64_t dims[NPY_MAXDIMS];
    for (int k = 0; k < ndim; ++k) {
        dims[k] = PyArray_DIM(arr, k);
    }
    char actual[256];
    // Real dimensions are not negative, so the null labels are not read.
    format_sizes(actual, sizeof actual, dims, nullptr, ndim);
    PyErr_Format(PyExc_ValueError, "%s must have shape %s, got %s", name, expected, actual);
    return false;
}

bool check_rules(const ArrayRule* rules, int n_rules, PyObject* const* arrays,
                 ArraySizes* sizes, const ArrayWording& wording, ArrayHost* host) {
    for (int r = 0; r < n_rules; ++r) {
        const ArrayRule& rule = rules[r];
        const int applies = host->applies(rule);
        if (applies < 0) {
            return false;
        }
        if (applies == 0) {
            continue;
        }
        PyObject* obj = arrays[rule.array];
        bool has_rows = true;
        // The host runs only after the rule has passed; when has_rows is false, it must not rely
        // on the dtype or on the other dimensions.
        if (!check_rule(rule, obj, sizes, wording, &has_rows) ||
            !host->passed(rule, obj, has_rows)) {
            return false;
        }
    }
    return true;
}
