// Traceback entries for exceptions that leave a module function.
//
// A native function has no Python frame, so each failure gets a synthetic
// one: a code object named "calvora.snr_lib.<function>" whose file and line
// are those of the function's error exit in this source tree, and a frame
// whose globals are the module namespace, as for Python code in the module.
#include <string>
#include <vector>

#include "frame.hpp"
// after Python.h (via frame.hpp): PyFrame_New
#include <frameobject.h>

#include "function_table.hpp"

namespace snr {
namespace {

struct CodeForExit {
    const char* file;
    int line;
    PyObject* code;  // kept for the life of the process
};

std::vector<CodeForExit> codes[kFunctionCount];

PyObject* code_for_exit(Fn id, const char* file, int line) {
    for (const CodeForExit& known : codes[index_of(id)]) {
        if (known.file == file && known.line == line) return known.code;
    }
    const std::string name = std::string("calvora.snr_lib.") + function_spec(id).name;
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name.c_str(), line));
    if (code != nullptr) codes[index_of(id)].push_back({file, line, code});
    return code;
}

}  // namespace

void add_traceback_entry(Fn id, const char* file, int line) {
    // Making the frame must not disturb the pending exception, so it is set
    // aside meanwhile; should the frame itself fail, the entry is left out.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* code = code_for_exit(id, file, line);
    OwnedRef frame;
    if (code != nullptr) {
        frame = steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), module_namespace(), nullptr)));
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace snr
