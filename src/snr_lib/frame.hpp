// What every module function shares: its identity in the function table,
// the interned names it looks up, module-level name resolution, assertions
// and the single error exit that adds the function's traceback entry.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "shared/ref.hpp"

namespace snr {

// The module functions, in the order in which start-up binds them.
enum class Fn : int {
    load_txt,
    get_vector_stats,
    cal_snr,
    cal_emnr,
    cal_smnr,
    cal_snr_parameters_per_channel_v2,
    cal_snr_parameters,
    cal_snr_parameters_per_channel,
    count
};
constexpr int kFunctionCount = static_cast<int>(Fn::count);
constexpr int index_of(Fn id) { return static_cast<int>(id); }

// Interned strings, made once at start-up and kept for the life of the process.
struct Names {
    PyObject* np;
    PyObject* pd;
    PyObject* dtype;
    PyObject* float32;
    PyObject* abs;
    PyObject* sum;
    PyObject* mean;
    PyObject* square;
    PyObject* var;
    PyObject* log10;
    PyObject* nan;
    PyObject* array;
    PyObject* read_csv;
    PyObject* fx;
    PyObject* names;
    PyObject* function[kFunctionCount];  // each module function's own name
};
const Names& names();

// The module namespace recorded at start-up (borrowed; lives until the
// process ends).
PyObject* module_namespace();

// Resolves a module-level name as a function body does, at the moment of use:
// the module namespace first, then the `builtins` module; NameError otherwise.
OwnedRef lookup_global(PyObject* name);

// `global.attribute`, e.g. np.sum: both looked up now.
OwnedRef lookup_global_attr(PyObject* global, PyObject* attribute);

// True while the namespace entry just looked up is this module's own function
// object `id`, so that calling its native body directly is indistinguishable
// from a Python-level call.
bool is_own_function(BorrowedRef object, Fn id);

// A new tuple of float32 values widened to Python floats.
OwnedRef float_tuple(std::initializer_list<float> values);

// Assertions run only while the interpreter's optimisation flag is 0; the flag
// is read each time an assertion is reached.
bool assertions_enabled();
// Raises the built-in AssertionError with no message.
void raise_assertion_error();

// Adds the traceback entry "calvora.snr_lib.<function>" to the pending
// exception. Each function calls this once, at its one error exit, whether it
// was entered from Python or directly by another module function.
void add_traceback_entry(Fn id, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// The error exit of a Python-level entry point: adds the entry, returns null.
inline PyObject* error_exit(Fn id, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    add_traceback_entry(id, file, line);
    return nullptr;
}

}  // namespace snr
