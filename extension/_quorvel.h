// The _quorvel extension module: what its binding files share.
//
// Each module function is a binding (the Python-facing code: arguments, the
// checks of its arrays from a table of rules, array_rules.h, the exceptions)
// over a kernel that needs no interpreter (pipeline.h for calculate_phonons,
// tetrahedron_dos.h for tetrahedron_dos). _quorvel.cpp defines the module
// and calculate_phonons; tetrahedron_binding.cpp defines tetrahedron_dos.
// The optional attributes of the force-constants object that
// calculate_phonons reads, and which file may include which, are in
// docs/extension.md.
#ifndef QUORVEL_MODULE_H
#define QUORVEL_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The module function tetrahedron_dos and its docstring.
PyObject* tetrahedron_dos(PyObject* self, PyObject* args);
extern const char* const TETRAHEDRON_DOS_DOC;

// The module function _hermitian_batch (eigen_batch_binding.cpp) and its docstring.
PyObject* hermitian_batch(PyObject* self, PyObject* args);
extern const char* const HERMITIAN_BATCH_DOC;

#endif  // QUORVEL_MODULE_H
