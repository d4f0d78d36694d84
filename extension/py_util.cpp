/*
 * Reads named dictionary entries and object attributes into C values, reporting failure by return
 * code instead of a Python exception. The typed attribute readers go through attr_from_pyobj,
 * which hands them a new reference that they release after the conversion; the dictionary readers
 * work on borrowed entries and release nothing. A type check comes before each conversion, so an
 * int where a float is expected is refused, not converted.
 */
#include "py_util.h"

#include <climits>
#include <cstdio>

namespace {

void print_line(const char* format, const char* name) {
    std::printf(format, name);
    // C's stdout has its own buffer, separate from that of Python's sys.stdout; without the flush
    // the line could appear late or out of order.
    std::fflush(stdout);
}

}  // namespace

int val_from_pydict(PyObject* dict, const char* key, PyObject** value) {
    PyObject* entry = PyDict_GetItemString(dict, key);
    if (entry == nullptr) {
        print_line("Couldn't retrieve %s from dict\n", key);
        return 1;
    }
    *value = entry;
    return 0;
}

int double_from_pydict(PyObject* dict, const char* key, double* value) {
    PyObject* entry = PyDict_GetItemString(dict, key);
    if (entry == nullptr) {
        print_line("Couldn't retrieve %s from dict\n", key);
        return 1;
    }
    if (!PyFloat_Check(entry)) {
        print_line("Incorrect type for %s\n", key);
        return 1;
    }
    *value = PyFloat_AsDouble(entry);
    return 0;
}

// Existence query, then fetch. An attribute whose lookup raises counts as absent.
int attr_from_pyobj(PyObject* obj, const char* name, PyObject** value) {
    if (!PyObject_HasAttrString(obj, name)) {
        print_line("Object has no attr %s\n", name);
        return 1;
    }
    PyObject* attr = PyObject_GetAttrString(obj, name);
    if (attr == nullptr) {
        // The attribute vanished between the two queries (a property that
        // raises only sometimes); report it as absent.
        PyErr_Clear();
        print_line("Object has no attr %s\n", name);
        return 1;
    }
    *value = attr;
    return 0;
}

int int_from_pyobj(PyObject* obj, const char* name, int32_t* value) {
    PyObject* attr = nullptr;
    if (attr_from_pyobj(obj, name, &attr) != 0) {
        return 1;
    }
    int status = 0;
    if (!PyLong_Check(attr)) {
        print_line("Incorrect type for %s\n", name);
        status = 1;
    } else {
        int overflow = 0;
        long long converted = PyLong_AsLongLongAndOverflow(attr, &overflow);
        // -1 is also a valid value, so only a pending exception marks an error. An integer too
        // large for long long gives -1 with overflow set and no exception, which the next branch
        // catches.
        if (converted == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            status = READ_OUT_OF_RANGE;
        } else if (overflow != 0 || converted < INT32_MIN || converted > INT32_MAX) {
            status = READ_OUT_OF_RANGE;
        } else {
            *value = static_cast<int32_t>(converted);
        }
    }
    // Reached on success and on failure alike, so the reference from attr_from_pyobj is released
    // exactly once.
    Py_DECREF(attr);
    return status;
}

int double_from_pyobj(PyObject* obj, const char* name, double* value) {
    PyObject* attr = nullptr;
    if (attr_from_pyobj(obj, name, &attr) != 0) {
        return 1;
    }
    int status = 0;
    if (!PyFloat_Check(attr)) {
        print_line("Incorrect type for %s\n", name);
        status = 1;
    } else {
        *value = PyFloat_AsDouble(attr);
    }
    Py_DECREF(attr);
    return status;
}
