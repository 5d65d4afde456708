// calvora._engine: the comparison engine, built from the same kernels as
// calvora.snr_lib, with the interpreter lock released while they run and
// the work spread over threads. Its figures equal snr_lib's bit for bit;
// the Python front end (calvora/engine/) hands to snr_lib whatever the
// kernels cannot decide exactly.
//
// The thread pool and numpy's log10 loop are process-wide, so the module
// is for the main interpreter only.
#include "batch_object.hpp"
#include "fault_guard.hpp"
#include "file_heads.hpp"
#include "stream_object.hpp"
#include "kernels/dispatch.hpp"
#include "shared/numpy_abi.hpp"
#include "shared/numpy_log10.hpp"

#include <exception>
#include <new>

namespace snr::engine {
namespace {

// Both references are owned by the module. CPython hands out module state zeroed, so a pointer not
// yet set is null, and traverse_module and clear_module cope with an exec_module that failed
// halfway.
struct ModuleState {
    PyObject* batch_type;
    PyObject* stream_type;
};

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// numpy's log10 ufunc and its float64 loop; an empty loop if numpy's
// log10 is not a ufunc this module can read (every figure then goes
// through snr_lib).
bool find_log10(kernels::Log10Loop* loop) {
    // Only a failed import or attribute lookup returns false, with the Python exception already
    // set, and that makes the import of this module fail. What find_float64_loop makes of the
    // ufunc does not change the result.
    OwnedRef umath = steal(PyImport_ImportModule("numpy.core.umath"));
    if (!umath) return false;
    OwnedRef log10 = steal(PyObject_GetAttrString(umath.get(), "log10"));
    if (!log10) return false;
    OwnedRef numpy = steal(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    OwnedRef ufunc_type = steal(PyObject_GetAttrString(numpy.get(), "ufunc"));
    if (!ufunc_type) return false;
    find_float64_loop(log10.get(), ufunc_type.get(), loop);
    return true;
}

// The Stream type lives in the module's state, not in a global, so this wrapper fetches it for
// feed_streams.
PyObject* feed_streams_of(PyObject* module, PyObject* args) {
    return feed_streams(state_of(module)->stream_type, args);
}

PyObject* kernel(PyObject*, PyObject*) { return PyUnicode_FromString(kernels::isa_name(kernels::kernel_isa())); }

// Appends each path in the file system's encoding; the lock must be held. On false a Python
// exception is set and `paths` may hold the items converted so far. The size is read anew on each
// turn because converting an os.PathLike item runs its __fspath__, which could change the list.
bool fs_paths(PyObject* path_list, std::vector<std::string>* paths) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path_list); ++i) {
        PyObject* converted = nullptr;
        if (!PyUnicode_FSConverter(PyList_GET_ITEM(path_list, i), &converted)) return false;
        // The converter gives a new reference; owning it before the copy means it is dropped even
        // when emplace_back throws.
        OwnedRef encoded = steal(converted);
        paths->emplace_back(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
    }
    return true;
}

// Py_BuildValue is variadic and reads its arguments by the format alone, so the casts must match
// it: K is unsigned long long, L is long long.
OwnedRef identity_tuple(const FileIdentity& identity) {
    return steal(Py_BuildValue("(KKLL)", static_cast<unsigned long long>(identity.device),
                               static_cast<unsigned long long>(identity.inode), static_cast<long long>(identity.size),
                               static_cast<long long>(identity.modified_ns)));
}

// Text from a header's bytes, which need not be UTF-8: what is not shows
// as backslash escapes.
OwnedRef header_text(const std::string& bytes) {
    // A byte 0xff, for instance, becomes the four characters \xff, so odd bytes do not raise a
    // decoding error while a header is being reported.
    return steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace"));
}

// (descr, fortran_order, shape, data offset), followed by `extra` if given.
OwnedRef header_tuple(const NpyHeader& header, PyObject* extra) {
    // An empty OwnedRef returned from here means that a Python exception is set. Leaving the loop
    // early is fine: the slots not filled yet are null, which a tuple's deallocation accepts.
    OwnedRef shape = steal(PyTuple_New(static_cast<Py_ssize_t>(header.shape.size())));
    if (!shape) return shape;
    for (std::size_t d = 0; d < header.shape.size(); ++d) {
        PyObject* extent = PyLong_FromLongLong(header.shape[d]);
        if (extent == nullptr) return OwnedRef();
        PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(d), extent);
    }
    OwnedRef descr = header_text(header.descr);
    if (!descr) return descr;
    PyObject* fortran_order = header.fortran_order ? Py_True : Py_False;
    const auto offset = static_cast<long long>(header.data_offset);
    // The O format takes references of its own, so descr and shape are still released here, and
    // the borrowed Py_True or Py_False needs no handling.
    if (extra == nullptr) return steal(Py_BuildValue("(OOOL)", descr.get(), fortran_order, shape.get(), offset));
    return steal(Py_BuildValue("(OOOLO)", descr.get(), fortran_order, shape.get(), offset, extra));
}

// Python tells the outcomes apart by the tuple: (None, errno), (problem text, identity) or the
// five items of a readable header. The errno is tested first, before the identity or the parse is
// looked at.
OwnedRef npy_head_item(const NpyHead& head) {
    if (head.error != 0) return steal(Py_BuildValue("(Oi)", Py_None, head.error));
    OwnedRef identity = identity_tuple(head.identity);
    if (!identity) return identity;
    if (head.parse.status != NpyParse::ok) {
        OwnedRef problem = header_text(head.parse.problem);
        if (!problem) return problem;
        return steal(PyTuple_Pack(2, problem.get(), identity.get()));
    }
    return header_tuple(head.header, identity.get());
}

// The headers of .npy files, read on several threads.
PyObject* read_npy_headers(PyObject*, PyObject* args) {
    PyObject* path_list;
    int threads;
    if (!PyArg_ParseTuple(args, "O!i", &PyList_Type, &path_list, &threads)) return nullptr;
    std::vector<std::string> paths;
    std::vector<NpyHead> heads;
    bool read = true;
    try {
        // The paths are copied into C++ strings while the lock is held, so the reading below
        // touches no Python object.
        if (!fs_paths(path_list, &paths)) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_BEGIN_ALLOW_THREADS
    try {
        heads = read_npy_heads(paths, threads);
    } catch (const std::exception&) {  // bad_alloc: nothing else throws here
        // Only a flag is set: the exception must not skip Py_END_ALLOW_THREADS, which takes the
        // lock back, and raising MemoryError needs that lock.
        read = false;
    }
    Py_END_ALLOW_THREADS
    if (!read) return PyErr_NoMemory();
    OwnedRef result = steal(PyList_New(static_cast<Py_ssize_t>(heads.size())));
    if (!result) return nullptr;
    for (std::size_t i = 0; i < heads.size(); ++i) {
        OwnedRef item = npy_head_item(heads[i]);
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference, hence release(). Items stay in the order of
        // `heads`.
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return result.release();
}

// The header that a bytes object (a file's first bytes) starts with.
PyObject* parse_npy_header_bytes(PyObject*, PyObject* head) {
    // METH_O passes the argument unchecked, and the PyBytes macros below are valid only on a bytes
    // object.
    if (!PyBytes_Check(head)) {
        PyErr_SetString(PyExc_TypeError, "parse_npy_header() takes bytes");
        return nullptr;
    }
    NpyHeader header;
    const NpyParseResult parse =
        parse_npy_header(std::string_view(PyBytes_AS_STRING(head), static_cast<std::size_t>(PyBytes_GET_SIZE(head))),
                         &header);
    switch (parse.status) {
        case NpyParse::ok:
            return header_tuple(header, nullptr).release();
        case NpyParse::needs:
            // An int instead of a tuple asks the caller to come back with at least that many
            // bytes. Empty bytes give 10; ten bytes of a version 2 file give 12; after that the
            // answer is the full header size.
            return PyLong_FromSize_t(parse.needed);
        case NpyParse::malformed:
            break;
    }
    OwnedRef problem = header_text(parse.problem);
    // If the text could not be built, the exception from that attempt is still set, so returning
    // null is right either way.
    if (problem) PyErr_SetObject(PyExc_ValueError, problem.get());
    return nullptr;
}

// Runs once per module object, after its creation. The numpy ABI is checked before anything of
// numpy's is used, and -1 is returned with a Python exception set.
int exec_module(PyObject* module) {
    kernels::Log10Loop log10;
    if (!check_numpy_abi() || !find_log10(&log10)) return -1;
    set_numpys_log10(log10);
    OwnedRef batch_type = make_batch_type(module);
    // Two references are needed: the one from new_ref goes to the module's attribute, the original
    // to the module's state.
    if (!batch_type || PyModule_AddObject(module, "Batch", new_ref(batch_type).release()) < 0) return -1;
    state_of(module)->batch_type = batch_type.release();
    OwnedRef stream_type = make_stream_type(module);
    if (!stream_type || PyModule_AddObject(module, "Stream", new_ref(stream_type).release()) < 0) return -1;
    state_of(module)->stream_type = stream_type.release();
    // Comes last, so that an import that fails earlier leaves no handler behind.
    install_fault_handler();
    return 0;
}

// Reports the references held in the state to the cycle collector, which could not otherwise free
// a cycle running through them. Py_VISIT skips null.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    Py_VISIT(state_of(module)->batch_type);
    Py_VISIT(state_of(module)->stream_type);
    return 0;
}

// Py_CLEAR nulls the pointer before dropping the reference, so the collector and then free_module
// may both call this.
int clear_module(PyObject* module) {
    Py_CLEAR(state_of(module)->batch_type);
    Py_CLEAR(state_of(module)->stream_type);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyMethodDef module_methods[] = {
    {"kernel", kernel, METH_NOARGS, "kernel() -> the instruction set of the kernels: 'avx2' or 'baseline'"},
    {"feed_streams", feed_streams_of, METH_VARARGS,
     "feed_streams(feeds, threads) -> [None, or the exception of a feed refused, per feed]\n\n"
     "Each feed (stream, reference, second) or (stream, reference, codes, zero_point, scale), as\n"
     "Stream.feed and Stream.feed_codes take them, each stream at most once; the feeds run on up\n"
     "to `threads` threads without the interpreter lock. A feed refused is not run; the others are."},
    {"parse_npy_header", parse_npy_header_bytes, METH_O,
     "parse_npy_header(head) -> (descr, fortran_order, shape, data offset), or the number of bytes\n"
     "that the header needs when `head` (a file's first bytes) holds less; ValueError saying\n"
     "what is wrong with a header that is no .npy header."},
    {"read_npy_headers", read_npy_headers, METH_VARARGS,
     "read_npy_headers(paths, threads) -> [(descr, fortran_order, shape, data offset, identity), or\n"
     "(None, errno) where a file cannot be read, or (problem, identity) where its header is no\n"
     ".npy header]\n\n"
     "Files are opened without blocking: a path that is not a regular file (a named pipe, a\n"
     "socket, a device) is never read and gives (None, errno.ESPIPE); a folder (None, errno.EISDIR)."},
    {nullptr, nullptr, 0, nullptr},
};

// With an exec slot the module is initialised in phases: CPython creates the object, then calls
// exec_module. The second slot exists only from Python 3.12 on, where it makes an import in a
// subinterpreter raise ImportError; older interpreters would reject its unknown id.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The initialisers are positional and must keep PyModuleDef's order. The size makes CPython
// allocate a ModuleState for each module object.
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

// Returns the definition, not a module; the interpreter builds the module from it. The name after
// PyInit_ must match the extension's import name.
PyMODINIT_FUNC PyInit__engine() { return PyModuleDef_Init(&snr::engine::module_def); }
