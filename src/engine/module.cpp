// calvora._engine: the comparison engine, built from the same kernels as
// calvora.snr_lib, with the interpreter lock released while they run and
// the work spread over threads. Its figures equal snr_lib's bit for bit;
// the Python front end (calvora/engine.py) hands to snr_lib whatever the
// kernels cannot decide exactly.
//
// The thread pool and numpy's log10 loop are process-wide, so the module
// is for the main interpreter only.
#include "batch_object.hpp"
#include "fault_guard.hpp"
#include "kernels/dispatch.hpp"
#include "shared/numpy_abi.hpp"
#include "shared/numpy_log10.hpp"

namespace snr::engine {
namespace {

struct ModuleState {
    PyObject* batch_type;
};

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// numpy's log10 ufunc and its float64 loop; an empty loop if numpy's
// log10 is not a ufunc this module can read (every figure then goes
// through snr_lib).
bool find_log10(kernels::Log10Loop* loop) {
    OwnedRef umath = steal(PyImport_ImportModule("numpy.core.umath"));
    if (!umath) return false;
    OwnedRef log10 = steal(PyObject_GetAttrString(umath.get(), "log10"));
    OwnedRef numpy = steal(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    OwnedRef ufunc_type = steal(PyObject_GetAttrString(numpy.get(), "ufunc"));
    if (!log10 || !ufunc_type) return false;
    if (PyType_Check(ufunc_type.get()) && Py_TYPE(log10.get()) == reinterpret_cast<PyTypeObject*>(ufunc_type.get())) {
        find_float64_loop(log10.get(), loop);
    }
    return true;
}

PyObject* kernel(PyObject*, PyObject*) { return PyUnicode_FromString(kernels::isa_name(kernels::kernel_isa())); }

int exec_module(PyObject* module) {
    kernels::Log10Loop log10;
    if (!check_numpy_abi() || !find_log10(&log10)) return -1;
    OwnedRef batch_type = make_batch_type(module, log10);
    if (!batch_type || PyModule_AddObject(module, "Batch", new_ref(batch_type).release()) < 0) return -1;
    state_of(module)->batch_type = batch_type.release();
    install_fault_handler();
    return 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    Py_VISIT(state_of(module)->batch_type);
    return 0;
}

int clear_module(PyObject* module) {
    Py_CLEAR(state_of(module)->batch_type);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyMethodDef module_methods[] = {
    {"kernel", kernel, METH_NOARGS, "kernel() -> the instruction set of the kernels: 'avx2' or 'baseline'"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_engine",
    "The comparison engine: layer statistics on several threads, bit for bit those of calvora.snr_lib.",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace snr::engine

PyMODINIT_FUNC PyInit__engine() { return PyModuleDef_Init(&snr::engine::module_def); }
