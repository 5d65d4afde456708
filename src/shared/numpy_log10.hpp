// Finding numpy's float64 log10 inner loop, which kernels/decibels.hpp calls.
#pragma once

#include "kernels/decibels.hpp"
#include "shared/ref.hpp"

namespace snr {

// The float64 -> float64 loop of `ufunc` (numpy's log10 ufunc object, of
// numpy's ufunc type: the caller checks that); false if it has none.
bool find_float64_loop(PyObject* ufunc, kernels::Log10Loop* loop);

}  // namespace snr
