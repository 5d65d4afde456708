// The tests that let a native fast path stand in for numpy's Python-level
// calls: only while the namespace's `np` is the numpy that start-up found,
// with its functions untouched, the arrays are plain native-order float32
// ndarrays and the thread's ufunc error state and buffer size are numpy's
// defaults is the native result provably the one numpy's calls would give.
#pragma once

#include <cstddef>

#include "kernels/decibels.hpp"
#include "shared/ref.hpp"

namespace snr::numpy {

// Records numpy's module, ndarray and float32 types, and the functions that
// the fast paths replace. Run once, right after start-up binds `np`.
bool capture(PyObject* numpy_module);

// True while `np` in the namespace (or builtins) is numpy and np.float32,
// np.abs, np.sum, np.mean, np.square and np.var are numpy's own.
bool statistics_functions_are_numpys();

// The float64 loop of numpy's log10 ufunc while np.log10 in the namespace
// is that ufunc, else null.
const kernels::Log10Loop* numpys_log10_loop();

// The ufunc buffer size while the calling thread's error state is numpy's
// default ([8192, 521, None], or none set); 0 otherwise.
std::ptrdiff_t default_buffer_size();

// A plain ndarray of native-order float32 values, aligned, with at least one
// dimension, whose elements lie contiguously in memory order.
struct Float32Buffer {
    const float* data;
    std::ptrdiff_t count;  // elements
};
bool float32_buffer(PyObject* object, Float32Buffer* buffer);

}  // namespace snr::numpy
