// The module function _hermitian_batch: the batched eigen-solver
// (eigen_batch.h) on matrices from Python, for its tests and benchmarks.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Both macros must precede arrayobject.h: with NO_IMPORT_ARRAY this file only refers to the NumPy
// API table under that symbol, and the table has to be defined and filled by another source file
// of the module.
#define PY_ARRAY_UNIQUE_SYMBOL QUORVEL_NPY_ARRAY_API
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstdlib>

#include "_quorvel.h"
#include "eigen_batch.h"

PyDoc_STRVAR(hermitian_batch_doc,
             "_hermitian_batch(matrices, evals, status, vectors)\n"
             "--\n\n"
             "The batched own eigen-solver on k matrices of one order n, in groups of\n"
             "batch_lanes consecutive matrices (the last group filled up with zero\n"
             "matrices), as calculate_phonons runs it; returns None.\n\n"
             "matrices: complex128 (k, n, n), C-contiguous, writeable; its upper\n"
             "triangles are read and, with vectors, row m of each becomes the\n"
             "conjugate of a unit eigenvector of eigenvalue m. evals: float64 (k, n),\n"
             "C-contiguous, writeable. status: int32 (k,), writeable: 0, -1 for a NaN\n"
             "or infinity, or the count of unconverged eigenvalues. vectors: bool.");
const char* const HERMITIAN_BATCH_DOC = hermitian_batch_doc;

namespace {

// On a mismatch, sets the Python exception and returns false, so the caller only has to return
// nullptr. Nothing is converted: the results are written into the caller's own buffers, and a
// converted copy would lose them.
bool check(PyObject* obj, const char* name, int type, int ndim) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array", name);
        return false;
    }
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_TYPE(arr) != type || PyArray_NDIM(arr) != ndim ||
        !PyArray_IS_C_CONTIGUOUS(arr) || !PyArray_ISWRITEABLE(arr)) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be a writeable C-contiguous %d-dimensional array of %s", name,
                     ndim, type == NPY_COMPLEX128 ? "complex128" : type == NPY_FLOAT64 ? "float64"
                                                                                     : "int32");
        return false;
    }
    return true;
}

}  // namespace

PyObject* hermitian_batch(PyObject* /*self*/, PyObject* args) {
    PyObject* mats = nullptr;
    PyObject* evals = nullptr;
    PyObject* status = nullptr;
    int vectors = 0;
    // The three objects are borrowed references; the args tuple keeps them alive, also while the
    // GIL is released below.
    if (!PyArg_ParseTuple(args, "OOOp", &mats, &evals, &status, &vectors)) {
        return nullptr;
    }
    if (!check(mats, "matrices", NPY_COMPLEX128, 3) || !check(evals, "evals", NPY_FLOAT64, 2) ||
        !check(status, "status", NPY_INT32, 1)) {
        return nullptr;
    }
    PyArrayObject* m = reinterpret_cast<PyArrayObject*>(mats);
    PyArrayObject* e = reinterpret_cast<PyArrayObject*>(evals);
    PyArrayObject* s = reinterpret_cast<PyArrayObject*>(status);
    const int64_t k = PyArray_DIM(m, 0);
    const int64_t n = PyArray_DIM(m, 1);
    // The dimension counts were checked above, so each index here exists. k = 0 passes and leaves
    // the loop below with nothing to do.
    if (PyArray_DIM(m, 2) != n || PyArray_DIM(e, 0) != k || PyArray_DIM(e, 1) != n ||
        PyArray_DIM(s, 0) != k || n < 1 || n > 4096) {
        PyErr_SetString(PyExc_ValueError,
                        "matrices must have shape (k, n, n) with 1 <= n <= 4096, evals (k, n) "
                        "and status (k,)");
        return nullptr;
    }
    const int64_t lanes = batch_lanes();
    // aligned_alloc wants a size that is a multiple of the alignment, so the doubles are counted
    // in 64-byte blocks of eight, plus one. With four lanes, n = 3 and vectors, 312 doubles give
    // 320 / 8 = 40 blocks, 2560 bytes.
    double* work = static_cast<double*>(std::aligned_alloc(
        64, static_cast<size_t>((batch_work_length(n, vectors != 0) + 8) / 8 * 64)));
    if (work == nullptr) {
        return PyErr_NoMemory();
    }
    double* base = static_cast<double*>(PyArray_DATA(m));
    double* ebase = static_cast<double*>(PyArray_DATA(e));
    int* sbase = static_cast<int*>(PyArray_DATA(s));
    // No Python API call and no return may stand between the two macros; everything needed is
    // already in raw pointers.
    Py_BEGIN_ALLOW_THREADS;
    // Room for one group's pointers; lanes must not exceed 64.
    double* a[64];
    double* w[64];
    for (int64_t i0 = 0; i0 < k; i0 += lanes) {
        // The last group may be short: k = 10 with four lanes gives groups of 4, 4 and 2.
        const int64_t count = k - i0 < lanes ? k - i0 : lanes;
        for (int64_t l = 0; l < count; ++l) {
            // A complex element is two doubles, hence the factor 2; with n = 3, matrix 5 starts at
            // double 90.
            a[l] = base + 2 * n * n * (i0 + l);
            w[l] = ebase + n * (i0 + l);
        }
        // A failed matrix raises no exception; it shows only in its status entry and its NaN
        // results.
        hermitian_eigen_batch(n, count, a, w, vectors != 0, work, sbase + i0);
    }
    Py_END_ALLOW_THREADS;
    std::free(work);
    Py_RETURN_NONE;
}
