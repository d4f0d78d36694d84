/*
 * Resolves a LAPACK routine at run time by walking from a SciPy module to its capsule table, then
 * to the capsule and the address inside it. Each step needs the one before, so a failure jumps to
 * one shared exit that drops the references and returns the still-null cache.
 */
#include "load_libs.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>

namespace {

// The routine, null until the first successful lookup; never reset.
zheevd_fn ZHEEVD_POINTER = nullptr;

}  // namespace

zheevd_fn get_zheevd() {
    if (ZHEEVD_POINTER != nullptr) {
        return ZHEEVD_POINTER;
    }
    PyGILState_STATE gil_state = PyGILState_Ensure();
    PyObject* module = nullptr;
    PyObject* capi = nullptr;
    PyObject* capsule = nullptr;  // borrowed
    const char* capsule_name = nullptr;
    // All locals are declared before the first goto, since C++ forbids jumping past an
    // initialisation.
    void* address = nullptr;

    module = PyImport_ImportModule("scipy.linalg.cython_lapack");
    if (module == nullptr) {
        std::printf("Error: could not load the scipy.linalg module.");
        std::fflush(stdout);
        goto done;
    }
    capi = PyObject_GetAttrString(module, "__pyx_capi__");
    if (capi == nullptr || !PyDict_Check(capi)) {
        // A missing attribute is reported by the line, not by the exception.
        if (capi == nullptr) {
            PyErr_Clear();
        }
        std::printf("Error: could not load the C-api functions from scipy.linalg.");
        std::fflush(stdout);
        goto done;
    }
    capsule = PyDict_GetItemString(capi, "zheevd");
    if (capsule == nullptr) {
        std::printf("Error: could not load the zheevd function from the cython api.");
        std::fflush(stdout);
        goto done;
    }
    capsule_name = PyCapsule_GetName(capsule);
    // A capsule may legally have a null name, so only a pending exception marks a failure.
    if (capsule_name == nullptr && PyErr_Occurred()) {
        goto done;
    }
    // The lookup demands a matching name, so the capsule's own is passed back.
    address = PyCapsule_GetPointer(capsule, capsule_name);
    if (address != nullptr) {
        ZHEEVD_POINTER = reinterpret_cast<zheevd_fn>(address);
    }

done:
    Py_XDECREF(capi);
    Py_XDECREF(module);
    PyGILState_Release(gil_state);
    return ZHEEVD_POINTER;
}
