// The module frame: the module definition, the create and exec steps of
// multi-phase initialisation, and module-level name resolution.
//
// The module is a process-wide singleton. What start-up records lives in
// static storage until the process ends; nothing is torn down at shutdown.
#include <cstdint>
#include <string>

#include "binder.hpp"
#include "frame.hpp"
#include "function_table.hpp"
#include "fast_path_guards.hpp"
#include "shared/float_tuple.hpp"
#include "shared/numpy_abi.hpp"

namespace snr {
namespace {

constexpr const char kQualifiedName[] = "calvora.snr_lib";

struct ModuleState {
    bool interpreter_known = false;
    int64_t interpreter_id = -1;
    PyObject* module = nullptr;    // strong; null while the module is absent
    PyObject* globals = nullptr;  // strong: the module's dict
    PyObject* builtins = nullptr;  // strong: the builtins module
    PyObject* functions[kFunctionCount] = {};  // strong: the bound function objects
};

ModuleState state;
Names interned;

PyMethodDef method_defs[kFunctionCount];
std::string method_docs[kFunctionCount];

// ---- names and lookups -------------------------------------------------------

bool intern(PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

bool intern_names() {
    Names& n = interned;
    bool ok = intern(n.np, "np") && intern(n.pd, "pd") && intern(n.dtype, "dtype") &&
              intern(n.float32, "float32") && intern(n.abs, "abs") && intern(n.sum, "sum") &&
              intern(n.mean, "mean") && intern(n.square, "square") && intern(n.var, "var") &&
              intern(n.log10, "log10") && intern(n.nan, "nan") && intern(n.array, "array") &&
              intern(n.read_csv, "read_csv") && intern(n.fx, "fx") && intern(n.names, "names");
    for (int f = 0; ok && f < kFunctionCount; ++f) {
        ok = intern(n.function[f], function_spec(static_cast<Fn>(f)).name);
    }
    return ok && intern_parameter_names();
}

}  // namespace

const Names& names() { return interned; }

PyObject* module_namespace() { return state.globals; }

OwnedRef lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(state.globals, name);
    if (value != nullptr) return new_ref(value);
    if (PyErr_Occurred()) return {};
    OwnedRef builtin = steal(PyObject_GetAttr(state.builtins, name));
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return builtin;
}

OwnedRef lookup_global_attr(PyObject* global, PyObject* attribute) {
    OwnedRef owner = lookup_global(global);
    if (!owner) return {};
    return steal(PyObject_GetAttr(owner.get(), attribute));
}

OwnedRef float_tuple(std::initializer_list<float> values) {
    return float_tuple(values.begin(), static_cast<Py_ssize_t>(values.size()));
}

bool is_own_function(BorrowedRef object, Fn id) { return object.get() == state.functions[index_of(id)]; }

bool assertions_enabled() {
    // Py_OptimizeFlag is the flag that `python -O` sets; it is read on every
    // use so that a change made while running is honoured.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return Py_OptimizeFlag == 0;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

void raise_assertion_error() { PyErr_SetNone(PyExc_AssertionError); }

namespace {

// ---- create step ---------------------------------------------------------------

bool check_single_interpreter() {
    const int64_t current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (current == -1) return false;
    if (!state.interpreter_known) {
        state.interpreter_known = true;
        state.interpreter_id = current;
        return true;
    }
    if (current == state.interpreter_id) return true;
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return false;
}

// Copies spec.<from> into the module namespace as <to>; a missing attribute
// is skipped, and so is None where `none_allowed` is false.
bool copy_spec_attribute(PyObject* spec, PyObject* globals, const char* from, const char* to, bool none_allowed) {
    OwnedRef value = steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (!none_allowed && value.get() == Py_None) return true;
    return PyDict_SetItemString(globals, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    if (!check_single_interpreter()) return nullptr;
    if (state.module != nullptr) return new_ref(state.module).release();
    OwnedRef name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    OwnedRef module = steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* globals = PyModule_GetDict(module.get());
    if (globals == nullptr || !copy_spec_attribute(spec, globals, "loader", "__loader__", true) ||
        !copy_spec_attribute(spec, globals, "origin", "__file__", true) ||
        !copy_spec_attribute(spec, globals, "parent", "__package__", true) ||
        !copy_spec_attribute(spec, globals, "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module.release();
}

// ---- exec step -------------------------------------------------------------------

void forget_module() {
    Py_CLEAR(state.module);
    Py_CLEAR(state.globals);
    Py_CLEAR(state.builtins);
    for (PyObject*& function : state.functions) Py_CLEAR(function);
}

bool record_module(PyObject* module) {
    state.module = new_ref(module).release();
    state.globals = new_ref(PyModule_GetDict(module)).release();
    state.builtins = new_ref(PyImport_AddModule("builtins")).release();
    return state.builtins != nullptr && PyObject_SetAttrString(module, "__builtins__", state.builtins) == 0 &&
           intern_names();
}

bool enter_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = PyDict_GetItemString(modules, kQualifiedName);
    return entry != nullptr || PyDict_SetItemString(modules, kQualifiedName, module) == 0;
}

// `import <module_name> as <bound_name>`.
bool bind_import(const char* module_name, PyObject* bound_name) {
    OwnedRef name = steal(PyUnicode_FromString(module_name));
    if (!name) return false;
    OwnedRef module = steal(PyImport_ImportModuleLevelObject(name.get(), state.globals, nullptr, nullptr, 0));
    return module && PyDict_SetItem(state.globals, bound_name, module.get()) == 0;
}

// What the fast paths compare against: the numpy that `np` was bound to.
bool capture_numpy() { return numpy::capture(PyDict_GetItem(state.globals, interned.np)); }

// `from itertools import product`.
bool bind_product() {
    OwnedRef itertools = steal(PyImport_ImportModule("itertools"));
    if (!itertools) return false;
    OwnedRef product = steal(PyObject_GetAttrString(itertools.get(), "product"));
    if (!product) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError, "cannot import name product");
        }
        return false;
    }
    return PyDict_SetItemString(state.globals, "product", product.get()) == 0;
}

// The docstring carries the signature for introspection ("name($module, a, b)\n--\n\n");
// the interpreter strips it from __doc__, which is None when nothing follows.
void describe_function(int f) {
    const FunctionSpec& spec = function_spec(static_cast<Fn>(f));
    std::string& doc = method_docs[f];
    doc = std::string(spec.name) + "($module";
    for (int i = 0; i < spec.parameter_count; ++i) doc += std::string(", ") + spec.parameters[i];
    doc += ")\n--\n\n";
    if (spec.doc != nullptr) doc += spec.doc;
    method_defs[f] = {spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(spec.entry)),
                      METH_VARARGS | METH_KEYWORDS, doc.c_str()};
}

bool bind_functions(PyObject* module) {
    OwnedRef module_name = steal(PyUnicode_FromString(kQualifiedName));
    if (!module_name) return false;
    for (int f = 0; f < kFunctionCount; ++f) {
        describe_function(f);
        state.functions[f] = PyCFunction_NewEx(&method_defs[f], module, module_name.get());
        if (state.functions[f] == nullptr ||
            PyDict_SetItem(state.globals, interned.function[f], state.functions[f]) < 0) {
            return false;
        }
    }
    return true;
}

bool bind_test_dict() {
    OwnedRef test = steal(PyDict_New());
    return test && PyDict_SetItemString(state.globals, "__test__", test.get()) == 0;
}

int exec_module(PyObject* module) {
    if (state.module != nullptr) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'snr_lib' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // The three float32 constants are compile-time values of the kernels;
    // they are never entries of the namespace.
    const bool ready = record_module(module) && check_numpy_abi() && enter_in_sys_modules(module) &&
                       bind_import("numpy", interned.np) && capture_numpy() && bind_import("pandas", interned.pd) &&
                       bind_product() && bind_functions(module) && bind_test_dict();
    if (ready) return 0;
    forget_module();  // a later import starts again from the create step
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // What is true of this module: its state is process-wide and the create
    // step's test of the interpreter is not synchronised, so it may run only
    // under the main interpreter's lock. Interpreters that share that lock
    // reach the create step, which refuses every interpreter but the first
    // with its own message; the import system turns away those with a lock
    // of their own before any of the module's code runs.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "snr_lib",
    nullptr,  // no docstring
    0,        // no per-module state
    no_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace snr

PyMODINIT_FUNC PyInit_snr_lib() { return PyModuleDef_Init(&snr::module_def); }
