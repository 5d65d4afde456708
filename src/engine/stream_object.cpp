#include "stream_object.hpp"

#include <memory>
#include <new>

#include "batch_object.hpp"
#include "pair_stream.hpp"

namespace snr::engine {
namespace {

struct StreamObject {
    PyObject_HEAD
    PairStream* stream;
};

StreamObject* as_stream(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"records", "chunk", "strict", "error_given", nullptr};
    Py_ssize_t records, chunk;
    int strict, error_given;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "nnpp", const_cast<char**>(keywords), &records, &chunk, &strict,
                                     &error_given)) {
        return nullptr;
    }
    if (records < 0 || chunk < 1) {
        PyErr_SetString(PyExc_ValueError, "records must not be negative, nor chunk below 1");
        return nullptr;
    }
    OwnedRef self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    try {
        as_stream(self.get())->stream =
            new PairStream(records, error_given ? kernels::ErrorKind::given : kernels::ErrorKind::output_less_reference,
                           pass_settings(chunk, strict != 0));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return self.release();
}

void stream_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete as_stream(self)->stream;
    type->tp_free(self);
    Py_DECREF(type);
}

// A float32 C-contiguous buffer of shape (records, n); n through `columns`.
bool rows_of(PyObject* object, Py_ssize_t records, Py_buffer* view, Py_ssize_t* columns) {
    if (PyObject_GetBuffer(object, view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    const bool float32 = view->itemsize == 4 && view->format != nullptr &&
                         (view->format[0] == 'f' || (view->format[0] == '<' && view->format[1] == 'f'));
    if (!float32 || view->ndim != 2 || view->shape[0] != records) {
        PyBuffer_Release(view);
        PyErr_SetString(PyExc_ValueError, "a piece is a float32 C-contiguous array of shape (records, n)");
        return false;
    }
    *columns = view->shape[1];
    return true;
}

PyObject* stream_feed(PyObject* self, PyObject* args) {
    PairStream* stream = as_stream(self)->stream;
    PyObject *reference_object, *second_object;
    if (!PyArg_ParseTuple(args, "OO", &reference_object, &second_object)) return nullptr;
    Py_buffer reference, second;
    Py_ssize_t n, second_n;
    if (!rows_of(reference_object, stream->records(), &reference, &n)) return nullptr;
    if (!rows_of(second_object, stream->records(), &second, &second_n)) {
        PyBuffer_Release(&reference);
        return nullptr;
    }
    if (n != second_n) {
        PyBuffer_Release(&reference);
        PyBuffer_Release(&second);
        PyErr_SetString(PyExc_ValueError, "the two pieces differ in length");
        return nullptr;
    }
    bool fed = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        stream->feed(static_cast<const float*>(reference.buf), static_cast<const float*>(second.buf), n);
    } catch (const std::bad_alloc&) {
        fed = false;
    }
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&reference);
    PyBuffer_Release(&second);
    if (!fed) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

PyObject* stream_end_pass(PyObject* self, PyObject*) {
    PairStream* stream = as_stream(self)->stream;
    if (stream->pass() > 2) {
        PyErr_SetString(PyExc_RuntimeError, "both passes have ended");
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    stream->end_pass();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* stream_result(PyObject* self, PyObject*) {
    const PairStream* stream = as_stream(self)->stream;
    if (stream->pass() <= 2) {
        PyErr_SetString(PyExc_RuntimeError, "the passes have not ended");
        return nullptr;
    }
    return result_rows(stream->results()).release();
}

PyMethodDef stream_methods[] = {
    {"feed", stream_feed, METH_VARARGS, "feed(reference, second): the next run of every record"},
    {"end_pass", stream_end_pass, METH_NOARGS, "end_pass(): ends the first pass, then the second"},
    {"result", stream_result, METH_NOARGS, "result() -> [row per record]"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_methods, stream_methods},
    {Py_tp_doc, const_cast<char*>("The records of arrays fed piece by piece, in two passes.")},
    {0, nullptr},
};

PyType_Spec stream_spec = {"calvora._engine.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT, stream_slots};

}  // namespace

OwnedRef make_stream_type(PyObject* module) {
    return steal(PyType_FromModuleAndSpec(module, &stream_spec, nullptr));
}

}  // namespace snr::engine
