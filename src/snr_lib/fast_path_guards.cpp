#include "fast_path_guards.hpp"

#include <cstdint>

#include "frame.hpp"
#include "shared/numpy_layouts.hpp"
#include "shared/numpy_log10.hpp"

namespace snr::numpy {
namespace {

using numpy_layout::ArrayDescr;
using numpy_layout::ArrayObject;

constexpr long kDefaultBufferSize = 8192;
constexpr long kDefaultErrorMask = 521;  // divide, over, invalid: warn; under: ignore

struct Captured {
    PyObject* module = nullptr;
    PyTypeObject* ndarray = nullptr;
    PyTypeObject* float32 = nullptr;
    // np.float32 and the functions of the statistics, with their names.
    PyObject* names[6] = {};
    PyObject* functions[6] = {};
    PyObject* log10 = nullptr;
    kernels::Log10Loop log10_loop;
    PyObject* error_state_key = nullptr;
} captured;

// numpy's attribute `name` as np.<name> would give it (borrowed): numpy is a
// plain module, whose attributes are the entries of its dict.
PyObject* numpy_attribute(PyObject* numpy_module, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(numpy_module), name);
    if (value == nullptr) PyErr_Clear();
    return value;
}

PyObject* numpy_attribute(PyObject* numpy_module, const char* name) {
    return PyDict_GetItemString(PyModule_GetDict(numpy_module), name);
}

// What start-up's numpy holds; a fast path is never taken where anything
// expected is missing or of an unexpected kind.
bool read_numpy(PyObject* numpy_module, Captured* found) {
    if (!PyModule_CheckExact(numpy_module)) return false;
    found->module = numpy_module;
    const Names& n = names();
    PyObject* const statistics_names[6] = {n.float32, n.abs, n.sum, n.mean, n.square, n.var};
    for (int i = 0; i < 6; ++i) {
        found->names[i] = statistics_names[i];
        found->functions[i] = numpy_attribute(numpy_module, statistics_names[i]);
        if (found->functions[i] == nullptr) return false;
    }
    PyObject* ndarray = numpy_attribute(numpy_module, "ndarray");
    PyObject* ufunc = numpy_attribute(numpy_module, "ufunc");
    found->log10 = numpy_attribute(numpy_module, n.log10);
    if (ndarray == nullptr || !PyType_Check(ndarray) || !PyType_Check(found->functions[0]) || ufunc == nullptr ||
        found->log10 == nullptr) {
        return false;
    }
    found->ndarray = reinterpret_cast<PyTypeObject*>(ndarray);
    found->float32 = reinterpret_cast<PyTypeObject*>(found->functions[0]);
    return find_float64_loop(found->log10, ufunc, &found->log10_loop);
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// True when every key is an exact str. Only then can a lookup not run
// Python code: a key of another type whose hash collides would have its
// __eq__ called, which could rebind names at a moment the numpy calls would
// not, so the fast paths stay off for such a dict.
bool only_str_keys(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// ---- numpy's own Python code behind np.sum, np.mean and np.var ---------------
//
// For a plain array those run Python functions of numpy's (_wrapreduction,
// _mean, _var, ...) that read the globals of a few numpy modules. The native
// statistics stand in for them only while those modules hold what start-up
// found in them and the functions keep their code and defaults.

constexpr const char* kHelperModules[] = {
    "numpy.core.fromnumeric", "numpy.core._methods",     "numpy.core.umath",
    "numpy.core.multiarray",  "numpy.core.numerictypes", "numpy.core.overrides",
};
constexpr int kHelperModuleCount = sizeof kHelperModules / sizeof kHelperModules[0];
constexpr int kMaxWatchedFunctions = 10;

struct WatchedModule {
    PyObject* globals;   // the module's dict
    PyObject* snapshot;  // a copy of it taken at start-up
    uint64_t version;    // the version last compared with the copy
    bool intact;
};

struct WatchedFunction {
    PyObject* function;
    PyObject* code;
    PyObject* defaults;
    PyObject* keyword_defaults;
};

struct Helpers {
    bool known = false;
    WatchedModule modules[kHelperModuleCount] = {};
    WatchedFunction functions[kMaxWatchedFunctions] = {};
    int function_count = 0;
} helpers;

bool watch_function(PyObject* function) {
    if (function == nullptr || !PyFunction_Check(function) || helpers.function_count == kMaxWatchedFunctions) {
        return false;
    }
    helpers.functions[helpers.function_count++] = {new_ref(function).release(), PyFunction_GET_CODE(function),
                                                   PyFunction_GET_DEFAULTS(function),
                                                   PyFunction_GET_KW_DEFAULTS(function)};
    return true;
}

// np.sum and the like, and what they wrap: Python functions (numpy 1.20) or
// a dispatcher around one (1.25 and later).
bool watch_public_function(PyObject* public_function) {
    if (PyFunction_Check(public_function) && !watch_function(public_function)) return false;
    OwnedRef wrapped = steal(PyObject_GetAttrString(public_function, "__wrapped__"));
    return watch_function(wrapped.get());
}

bool read_helpers() {
    for (int i = 0; i < kHelperModuleCount; ++i) {
        OwnedRef module = steal(PyImport_ImportModule(kHelperModules[i]));
        if (!module || !PyModule_CheckExact(module.get())) return false;
        PyObject* globals = PyModule_GetDict(module.get());
        if (!only_str_keys(globals)) return false;
        PyObject* snapshot = PyDict_Copy(globals);
        if (snapshot == nullptr) return false;
        helpers.modules[i] = {new_ref(globals).release(), snapshot, dict_version(globals), true};
    }
    PyObject* fromnumeric = helpers.modules[0].globals;
    PyObject* methods = helpers.modules[1].globals;
    const int sum = 2, mean = 3, var = 5;  // positions in captured.functions
    return watch_public_function(captured.functions[sum]) && watch_public_function(captured.functions[mean]) &&
           watch_public_function(captured.functions[var]) &&
           watch_function(PyDict_GetItemString(fromnumeric, "_wrapreduction")) &&
           watch_function(PyDict_GetItemString(methods, "_mean")) &&
           watch_function(PyDict_GetItemString(methods, "_var")) &&
           watch_function(PyDict_GetItemString(methods, "_count_reduce_items"));
}

// Any numpy this module does not know (a failure here) keeps the native
// statistics off; start-up goes on.
void watch_helpers() {
    helpers.known = read_helpers();
    if (PyErr_Occurred()) PyErr_Clear();
}

// The warnings machinery adds __warningregistry__ to the globals of a module
// whose code warned; that changes nothing numpy computes.
bool is_warning_registry(PyObject* key) { return PyUnicode_CompareWithASCIIString(key, "__warningregistry__") == 0; }

Py_ssize_t entries_but_registry(PyObject* globals) {
    PyObject* registry = PyDict_GetItemString(globals, "__warningregistry__");
    return PyDict_GET_SIZE(globals) - (registry != nullptr ? 1 : 0);
}

bool same_entries(PyObject* globals, PyObject* snapshot) {
    if (!only_str_keys(globals) || entries_but_registry(globals) != entries_but_registry(snapshot)) return false;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(snapshot, &position, &key, &value)) {
        if (!is_warning_registry(key) && PyDict_GetItem(globals, key) != value) return false;
    }
    return true;
}

bool helpers_intact() {
    if (!helpers.known) return false;
    for (int i = 0; i < helpers.function_count; ++i) {
        const WatchedFunction& f = helpers.functions[i];
        if (PyFunction_GET_CODE(f.function) != f.code || PyFunction_GET_DEFAULTS(f.function) != f.defaults ||
            PyFunction_GET_KW_DEFAULTS(f.function) != f.keyword_defaults) {
            return false;
        }
    }
    for (WatchedModule& module : helpers.modules) {
        const uint64_t version = dict_version(module.globals);
        if (version != module.version) {
            module.intact = same_entries(module.globals, module.snapshot);
            module.version = version;
        }
        if (!module.intact) return false;
    }
    return true;
}

}  // namespace

bool capture(PyObject* numpy_module) {
    if (captured.module != nullptr) return true;  // start-up after an earlier failed one
    PyObject* key = PyUnicode_InternFromString("UFUNC_PYVALS");
    if (key == nullptr) return false;
    Captured found;
    if (!read_numpy(numpy_module, &found)) {
        Py_DECREF(key);
        return true;  // not numpy as the fast paths know it: they stay off
    }
    // Kept for the life of the process, like everything start-up records.
    Py_INCREF(found.module);
    Py_INCREF(found.ndarray);
    Py_INCREF(found.log10);
    for (PyObject* function : found.functions) Py_INCREF(function);
    found.error_state_key = key;
    captured = found;
    watch_helpers();
    return true;
}

namespace {

// Whether `np` is numpy with its statistics functions and log10 untouched,
// remembered while neither the module namespace nor numpy's dict changes:
// every change to a dict gives it a new version tag, and the answer reads
// nothing but those two dicts (numpy is a plain module, whose attributes are
// its dict's entries), so an unchanged pair of versions means an unchanged
// answer.
struct Verdict {
    bool statistics;
    bool log10;
};

Verdict look_at_numpy(PyObject* namespace_dict, PyObject* numpy_dict) {
    if (!only_str_keys(namespace_dict) || !only_str_keys(numpy_dict)) return {false, false};
    // `np` found in builtins rather than the namespace takes numpy's calls.
    if (PyDict_GetItem(namespace_dict, names().np) != captured.module) return {false, false};
    bool statistics = true;
    for (int i = 0; i < 6; ++i) statistics = statistics && PyDict_GetItem(numpy_dict, captured.names[i]) == captured.functions[i];
    return {statistics, PyDict_GetItem(numpy_dict, names().log10) == captured.log10};
}

Verdict numpy_verdict() {
    static bool known = false;
    static uint64_t namespace_version = 0, numpy_version = 0;
    static Verdict verdict = {false, false};
    // Assigning numpy.__class__ changes how its attributes are found
    // without touching its dict, so the type is checked on every use.
    if (captured.module == nullptr || !PyModule_CheckExact(captured.module)) return {false, false};
    PyObject* namespace_dict = module_namespace();
    PyObject* numpy_dict = PyModule_GetDict(captured.module);
    const uint64_t current_namespace = dict_version(namespace_dict);
    const uint64_t current_numpy = dict_version(numpy_dict);
    if (!known || current_namespace != namespace_version || current_numpy != numpy_version) {
        verdict = look_at_numpy(namespace_dict, numpy_dict);
        known = true;
        namespace_version = current_namespace;
        numpy_version = current_numpy;
    }
    return verdict;
}

}  // namespace

bool statistics_functions_are_numpys() { return numpy_verdict().statistics && helpers_intact(); }

const kernels::Log10Loop* numpys_log10_loop() { return numpy_verdict().log10 ? &captured.log10_loop : nullptr; }

std::ptrdiff_t default_buffer_size() {
    PyObject* thread_state = PyThreadState_GetDict();
    if (thread_state == nullptr) return 0;
    PyObject* state = PyDict_GetItemWithError(thread_state, captured.error_state_key);
    if (state == nullptr) {
        if (!PyErr_Occurred()) return kDefaultBufferSize;
        PyErr_Clear();
        return 0;
    }
    if (!PyList_CheckExact(state) || PyList_GET_SIZE(state) != 3) return 0;
    PyObject* buffer_size = PyList_GET_ITEM(state, 0);
    PyObject* error_mask = PyList_GET_ITEM(state, 1);
    if (!PyLong_CheckExact(buffer_size) || !PyLong_CheckExact(error_mask) || PyList_GET_ITEM(state, 2) != Py_None) {
        return 0;
    }
    const long size = PyLong_AsLong(buffer_size), mask = PyLong_AsLong(error_mask);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return size == kDefaultBufferSize && mask == kDefaultErrorMask ? kDefaultBufferSize : 0;
}

bool float32_buffer(PyObject* object, Float32Buffer* buffer) {
    if (captured.ndarray == nullptr || Py_TYPE(object) != captured.ndarray) return false;
    const auto* array = reinterpret_cast<const ArrayObject*>(object);
    const ArrayDescr* descr = array->descr;
    if (descr->type_num != numpy_layout::kFloat || descr->typeobj != captured.float32 || descr->elsize != 4 ||
        descr->byteorder == '>' || descr->subarray != nullptr || descr->names != nullptr) {
        return false;
    }
    const int contiguous = numpy_layout::kCContiguous | numpy_layout::kFContiguous;
    if (array->nd < 1 || (array->flags & numpy_layout::kAligned) == 0 || (array->flags & contiguous) == 0) {
        return false;
    }
    std::ptrdiff_t count = 1;
    for (int axis = 0; axis < array->nd; ++axis) count *= array->dimensions[axis];
    buffer->data = reinterpret_cast<const float*>(array->data);
    buffer->count = count;
    return true;
}

}  // namespace snr::numpy
