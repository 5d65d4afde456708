// Finding numpy's float64 log10 inner loop, which kernels/decibels.hpp calls.
#pragma once

#include "kernels/decibels.hpp"
#include "shared/ref.hpp"

namespace snr {

// The float64 -> float64 loop of `object` (numpy's log10), read from its
// ufunc layout; false unless its type is `ufunc_type` (numpy.ufunc) itself,
// or if it has no such loop. Neither may be null.
bool find_float64_loop(PyObject* object, PyObject* ufunc_type, kernels::Log10Loop* loop);

}  // namespace snr
