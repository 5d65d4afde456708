// A tuple of float32 values as Python floats, as both modules hand back
// statistics and records.
#pragma once

#include "shared/ref.hpp"

namespace snr {

// A new tuple of `values[0 .. n)` widened to Python floats.
inline OwnedRef float_tuple(const float* values, Py_ssize_t n) {
    OwnedRef tuple = steal(PyTuple_New(n));
    if (!tuple) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) return {};
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple;
}

}  // namespace snr
