// Readers of named values from Python objects and dictionaries.
//
// Each returns 0 on success and nonzero on failure, after printing one line
// to standard output that names the value; none sets a Python exception.
// The output is left untouched on failure. Call with the interpreter lock held.
#ifndef QUORVEL_PY_UTIL_H
#define QUORVEL_PY_UTIL_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

// Status of int_from_pyobj for an integer that does not fit in 32 bits.
constexpr int READ_OUT_OF_RANGE = 2;

// Borrowed entry `key` of `dict`, of any type.
int val_from_pydict(PyObject* dict, const char* key, PyObject** value);
// Entry `key` of `dict`, which must be a float (or a float subtype).
int double_from_pydict(PyObject* dict, const char* key, double* value);
// New reference to attribute `name` of `obj`; the caller releases it.
int attr_from_pyobj(PyObject* obj, const char* name, PyObject** value);
// Attribute `name` of `obj`, which must be an int (bool included). Returns
// READ_OUT_OF_RANGE, printing nothing, when it does not fit in 32 bits.
int int_from_pyobj(PyObject* obj, const char* name, int32_t* value);
// Attribute `name` of `obj`, which must be a float (or a float subtype). The
// module reads no float attribute today; this completes the family of readers.
int double_from_pyobj(PyObject* obj, const char* name, double* value);

#endif  // QUORVEL_PY_UTIL_H
