/*
 * Checks at import that the numpy found at run time can serve code built against numpy 1.x. The
 * function table is taken from numpy's capsule, then its own entries are called to compare ABI
 * version, feature level and byte order. A step that fails leaves a Python exception pending,
 * which check_numpy_abi turns into the context of an ImportError.
 */
#include "shared/numpy_abi.hpp"

#include "shared/ref.hpp"

namespace snr {
namespace {

// What this module is built against: numpy 1.x's ABI, feature level 0xE.
constexpr unsigned int kNumpyAbiVersion = 0x1000009;
constexpr unsigned int kNumpyFeatureVersion = 0xE;
constexpr int kNumpyLittleEndian = 1;

// Positions in numpy's C-API table (fixed for the whole of numpy 1.x).
constexpr int kGetNDArrayCVersion = 0;
constexpr int kGetEndianness = 210;
constexpr int kGetNDArrayCFeatureVersion = 211;

using VersionFunction = unsigned int (*)();
using EndiannessFunction = int (*)();

template <typename Function>
Function table_entry(void** table, int index) {
    return reinterpret_cast<Function>(table[index]);
}

void** numpy_api_table() {
    OwnedRef multiarray = steal(PyImport_ImportModule("numpy.core._multiarray_umath"));
    if (!multiarray) return nullptr;
    OwnedRef capsule = steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) return nullptr;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return nullptr;
    }
    // The null name must match the capsule's own: PyCapsule_GetPointer fails with an exception set
    // if the capsule carries a name.
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
    return table;
}

bool table_is_compatible(void** table) {
    const unsigned int abi = table_entry<VersionFunction>(table, kGetNDArrayCVersion)();
    // The ABI version must match exactly, whereas the feature level below is a minimum: 0xF would
    // pass, 0xD would not.
    if (abi != kNumpyAbiVersion) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     kNumpyAbiVersion, abi);
        return false;
    }
    const unsigned int feature = table_entry<VersionFunction>(table, kGetNDArrayCFeatureVersion)();
    if (feature < kNumpyFeatureVersion) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against API version 0x%x but this version of numpy is 0x%x",
                     kNumpyFeatureVersion, feature);
        return false;
    }
    if (table_entry<EndiannessFunction>(table, kGetEndianness)() != kNumpyLittleEndian) {
        PyErr_SetString(PyExc_RuntimeError, "module compiled as little endian, but numpy is not");
        return false;
    }
    return true;
}

// Replaces the pending exception by ImportError(message), keeping the former
// as its context.
void raise_import_error_with_context(const char* message) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    OwnedRef cause_type = steal(type), cause = steal(value), cause_traceback = steal(traceback);
    // Fetching detaches the traceback from the exception, so it is attached again here or the
    // context would be shown without it.
    if (cause && cause_traceback) PyException_SetTraceback(cause.get(), cause_traceback.get());
    OwnedRef error = steal(PyObject_CallFunction(PyExc_ImportError, "s", message));
    // If the ImportError cannot be created, the exception raised by that attempt stays pending, so
    // the caller still finds one set.
    if (!error) return;
    if (cause) PyException_SetContext(error.get(), cause.release());
    // PyException_SetContext and PyErr_Restore both take over the references they are given, hence
    // the release calls and the new reference to the borrowed PyExc_ImportError.
    PyErr_Restore(new_ref(PyExc_ImportError).release(), error.release(), nullptr);
}

}  // namespace

bool check_numpy_abi() {
    void** table = numpy_api_table();
    if (table != nullptr && table_is_compatible(table)) return true;
    raise_import_error_with_context("numpy.core.multiarray failed to import");
    return false;
}

}  // namespace snr
