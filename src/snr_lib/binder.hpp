// Argument binding and the conversions of typed parameters.
//
// Every parameter of every module function is required and may be given by
// position or by keyword. The functions are METH_VARARGS | METH_KEYWORDS so
// that they see the keyword dict exactly as the caller built it (a vectorcall
// entry would have the interpreter reject non-string keywords first, with a
// message that lacks the function's name).
#pragma once

#include "frame.hpp"

namespace snr {

// Interns the parameter names of the function table; run once at start-up.
bool intern_parameter_names();

// Fills `values` with the arguments of a call of `id`, or raises the
// TypeError of the first binding error. The references are owned for the
// whole call: code that the call runs may empty the keyword dict the caller
// passed, which would otherwise free the arguments under the function.
bool bind_arguments(Fn id, PyObject* args, PyObject* kwargs, OwnedRef* values);

// The host's real-number conversion (a float directly, otherwise __float__,
// or __index__ without it) followed by rounding to the nearest float32;
// magnitudes beyond the float32 range become infinities.
bool to_float32(PyObject* object, float* value);

// Conversion to a signed 32-bit integer: ints by value, other objects through
// their __int__.
bool to_int32(PyObject* object, int* value);

}  // namespace snr
