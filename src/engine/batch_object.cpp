/*
 * Exposes the engine to Python: source tuples become Source objects, each pair of them a LayerJob,
 * and finished records tuples of floats. batch_add parses and queues a layer, batch_wait starts
 * the batch and lets it run without the interpreter lock, and batch_result reads a layer back by
 * the index batch_add returned. Layers go in before the first wait, and a result comes out only
 * once its layer is done. Malformed arguments raise at once, while a source the engine cannot read
 * becomes a failed layer. Borrowed Python memory stays held until the batch is deleted.
 */
#include "batch_object.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kernels/fp_flags.hpp"
#include "scheduler.hpp"
#include "shared/float_tuple.hpp"

namespace snr::engine {
namespace {

kernels::Log10Loop numpys_log10;

// Buffer views of the memory sources, released once the batch is gone.
struct BufferViews {
    // Each view has its own allocation because an exporter may point shape or strides into the
    // Py_buffer itself; moving the struct as the vector grows would leave those pointers dangling.
    std::vector<std::unique_ptr<Py_buffer>> views;
    // PyBuffer_Release touches reference counts, so this must run with the interpreter lock held.
    ~BufferViews() {
        for (const std::unique_ptr<Py_buffer>& view : views) PyBuffer_Release(view.get());
    }
};

// Both pointers are null from tp_alloc until batch_new fills them, so batch_dealloc can also end
// an object whose construction stopped halfway.
struct BatchObject {
    PyObject_HEAD
    Batch* batch;
    // Must outlive batch: the memory sources point straight into these views and copy nothing.
    BufferViews* buffers;
    PassSettings settings;
};

BatchObject* as_batch(PyObject* self) { return reinterpret_cast<BatchObject*>(self); }

// ---- sources ------------------------------------------------------------------------
//
// A malformed source tuple is the caller's error: a Python exception. One
// that is well formed but names what the engine cannot read (an element type it
// does not convert, an absurd shape: what a hostile dump's header may say)
// is the layer's: its `refusal`, which it fails with, the run going on.

bool element_format(PyObject* text, kernels::ElementFormat* format, std::string* refusal) {
    // PyUnicode_AsUTF8 sets its own exception for a str with lone surrogates; the TypeError below
    // is for an argument that is not a str at all.
    const char* utf8 = PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
    if (utf8 == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a dtype string is required");
        return false;
    }
    // Still returns true: the dtype is well formed, only not readable. A caller must look at
    // refusal before it uses format.
    if (!kernels::parse_element_format(utf8, format)) *refusal = std::string("unsupported element type ") + utf8;
    return true;
}

bool extents(PyObject* sequence, std::vector<std::ptrdiff_t>* out) {
    OwnedRef items = steal(PySequence_Fast(sequence, "a shape must be a sequence of ints"));
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t extent = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(items.get(), i));
        // -1 is both a possible extent and the error value, so only a pending exception tells them
        // apart.
        if (extent == -1 && PyErr_Occurred()) return false;
        out->push_back(extent);  // a negative one is refused with the region
    }
    return true;
}

bool memory_source(PyObject* spec, BufferViews* buffers, std::unique_ptr<Source>* source, std::string* refusal) {
    PyObject *kind, *object, *dtype;
    if (!PyArg_ParseTuple(spec, "UOU", &kind, &object, &dtype)) return false;
    kernels::ElementFormat format;
    if (!element_format(dtype, &format, refusal)) return false;
    // Checked before the buffer is requested, so a refused dtype leaves no view on the object.
    if (!refusal->empty()) return true;
    auto view = std::make_unique<Py_buffer>();
    // This request makes the exporter fill in shape and strides and accepts read-only memory, so
    // both arrays can be copied below without a null check. A zero-dimensional buffer gives two
    // empty vectors.
    if (PyObject_GetBuffer(object, view.get(), PyBUF_RECORDS_RO) < 0) return false;
    // Taken before the move: the Py_buffer stays at this address once the list owns it. From then
    // on an error return needs no release here, since the view goes with the batch.
    Py_buffer* held = view.get();
    buffers->views.push_back(std::move(view));
    // The values are converted by the caller's dtype, not by the buffer's own format. A float64
    // array passed as "<f4" has 8-byte items against 4, and would otherwise be read at the wrong
    // width.
    if (held->itemsize != format.size) {
        PyErr_SetString(PyExc_ValueError, "the buffer's item size does not match its dtype");
        return false;
    }
    std::vector<std::ptrdiff_t> shape(held->shape, held->shape + held->ndim);
    std::vector<std::ptrdiff_t> strides(held->strides, held->strides + held->ndim);
    *source = std::make_unique<Source>(
        Source::memory(static_cast<const char*>(held->buf), std::move(shape), std::move(strides), format));
    return true;
}

bool file_source(PyObject* spec, std::unique_ptr<Source>* source, std::string* refusal) {
    PyObject *kind, *path, *dtype, *shape, *identity;
    long long offset;
    int fortran_order;
    // PyUnicode_FSConverter stores a new bytes reference, unlike the borrowed ones around it. If a
    // later argument fails, the parser releases it itself, so it is taken over only after success.
    if (!PyArg_ParseTuple(spec, "UO&LUOpO", &kind, PyUnicode_FSConverter, &path, &offset, &dtype, &shape,
                          &fortran_order, &identity)) {
        return false;
    }
    OwnedRef path_bytes = steal(path);
    FileRegion region;
    region.path = std::string(PyBytes_AS_STRING(path_bytes.get()), PyBytes_GET_SIZE(path_bytes.get()));
    region.offset = offset;
    region.fortran_order = fortran_order != 0;
    kernels::ElementFormat format;
    // A refused dtype does not stop here: the shape and identity are still parsed, so a malformed
    // one raises even when the dtype would be refused.
    if (!element_format(dtype, &format, refusal) || !extents(shape, &region.shape)) return false;
    if (identity != Py_None) {
        unsigned long long device, inode;
        long long size, modified_ns;
        // K takes the device and inode as unsigned 64-bit values without an overflow check,
        // whereas L raises for a size or time out of range.
        if (!PyArg_ParseTuple(identity, "KKLL", &device, &inode, &size, &modified_ns)) return false;
        region.check_identity = true;
        region.identity = {device, inode, size, modified_ns};
    }
    if (!refusal->empty()) {
        *refusal = region.path + ": " + *refusal;
        return true;
    }
    *refusal = region_refusal(region, format);
    // Nothing is opened yet: the file is opened when the layer's open phase runs, and a failure
    // there becomes the layer's error.
    if (refusal->empty()) *source = std::make_unique<Source>(Source::file(std::move(region), format));
    return true;
}

// The Source of a source tuple: false with a Python exception, or true with either
// the source or a refusal.
bool parse_source(PyObject* spec, BufferViews* buffers, std::unique_ptr<Source>* source, std::string* refusal) {
    // The tuple and its length are checked first because the GET macros below do no checking of
    // their own.
    if (!PyTuple_Check(spec) || PyTuple_GET_SIZE(spec) < 1 || !PyUnicode_Check(PyTuple_GET_ITEM(spec, 0))) {
        PyErr_SetString(PyExc_TypeError, "a source is a tuple led by 'memory' or 'file'");
        return false;
    }
    PyObject* kind = PyTuple_GET_ITEM(spec, 0);
    // This comparison raises nothing, so a nonzero result simply means another word. Only a memory
    // source needs the buffer list; a file source keeps no Python object.
    if (PyUnicode_CompareWithASCIIString(kind, "memory") == 0) return memory_source(spec, buffers, source, refusal);
    if (PyUnicode_CompareWithASCIIString(kind, "file") == 0) return file_source(spec, source, refusal);
    PyErr_SetString(PyExc_ValueError, "a source is 'memory' or 'file'");
    return false;
}

// ---- results --------------------------------------------------------------------------

OwnedRef triple(const kernels::Statistics& statistics) {
    const float values[3] = {statistics.variance, statistics.mean, statistics.mean_square};
    return float_tuple(values, 3);
}

OwnedRef result_row(const RecordState& state) {
    const RecordResult& result = state.result;
    switch (result.status) {
        case RecordStatus::done: {
            // One slot more than the record's fields, the last for variance_snr.
            float row[kernels::kRecordFields + 1];
            std::copy(result.record, result.record + kernels::kRecordFields, row);
            row[kernels::kRecordFields] = result.variance_snr;
            return float_tuple(row, kernels::kRecordFields + 1);
        }
        // A layer whose records hold no values ends here: a layout of outer 2, records 3, inner 0
        // gives three rows of NaN.
        case RecordStatus::empty: {
            float nan[kernels::kRecordFields + 1];
            for (float& value : nan) value = std::numeric_limits<float>::quiet_NaN();
            return float_tuple(nan, kernels::kRecordFields + 1);
        }
        case RecordStatus::numpy_statistics: return new_ref(Py_None);
        case RecordStatus::numpy_record: {
            OwnedRef sig = triple(result.sig), err = triple(result.err);
            // The failed call has already set the exception, and an empty reference passes it on.
            if (!sig || !err) return {};
            return steal(PyTuple_Pack(2, sig.get(), err.get()));
        }
    }
    // A status without a case of its own also gives None, as numpy_statistics does.
    return new_ref(Py_None);
}

}  // namespace

void set_numpys_log10(const kernels::Log10Loop& log10) { numpys_log10 = log10; }

// The control bits are read here, on the thread that makes the batch, and put in force around each
// pass on whichever thread runs it. Changing the rounding mode afterwards does not affect a batch
// already made.
PassSettings pass_settings(std::ptrdiff_t chunk, bool strict) {
    return PassSettings{chunk, strict, kernels::current_fp_control(), kernels::current_x87_control(), numpys_log10};
}

OwnedRef result_rows(const std::vector<RecordState>& states) {
    OwnedRef rows = steal(PyList_New(static_cast<Py_ssize_t>(states.size())));
    if (!rows) return {};
    for (std::size_t i = 0; i < states.size(); ++i) {
        OwnedRef row = result_row(states[i]);
        // The list may be dropped half filled: PyList_New leaves its slots null, and freeing a
        // list skips those.
        if (!row) return {};
        // PyList_SET_ITEM takes over the reference, hence release().
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row.release());
    }
    return rows;
}

namespace {

// ---- methods --------------------------------------------------------------------------

PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"threads", "chunk", "strict", nullptr};
    int threads, strict;
    Py_ssize_t chunk;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "inp", const_cast<char**>(keywords), &threads, &chunk, &strict)) {
        return nullptr;
    }
    if (threads < 1 || chunk < 1 || chunk > kMaxChunk) {
        PyErr_SetString(PyExc_ValueError, "threads must be positive, and chunk from 1 to 2**24");
        return nullptr;
    }
    // From here each early return drops self, which runs batch_dealloc on whatever has been set.
    OwnedRef self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    BatchObject* batch = as_batch(self.get());
    try {
        // If a later allocation throws, batch_dealloc deletes these views and finds batch still
        // null, which delete ignores.
        batch->buffers = new BufferViews;
        // tp_alloc gave zeroed memory; a PassSettings needs no destructor.
        new (&batch->settings) PassSettings(pass_settings(chunk, strict != 0));
        batch->batch = new Batch(threads);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return self.release();
}

void batch_dealloc(PyObject* self) {
    BatchObject* batch = as_batch(self);
    // Read before tp_free, after which self may no longer be touched.
    PyTypeObject* type = Py_TYPE(self);
    // The workers must have left the batch before the memory they read is
    // released; they need no interpreter lock to finish.
    Py_BEGIN_ALLOW_THREADS
    delete batch->batch;
    // The lock is back before the buffers go, since releasing a view calls into Python objects.
    Py_END_ALLOW_THREADS
    delete batch->buffers;
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type, taken by tp_alloc; without this the
    // type would leak.
    Py_DECREF(type);
}

PyObject* batch_add(PyObject* self, PyObject* args) {
    BatchObject* batch = as_batch(self);
    PyObject *reference_spec, *second_spec;
    int error_given;
    Py_ssize_t outer, records, inner;
    if (!PyArg_ParseTuple(args, "OOpnnn", &reference_spec, &second_spec, &error_given, &outer, &records, &inner)) {
        return nullptr;
    }
    if (batch->batch->started()) {
        // The workers read the list of layers without a lock.
        PyErr_SetString(PyExc_RuntimeError, "no layer can be added once wait() has started the batch");
        return nullptr;
    }
    // Zero is allowed and means no values. Whether the product overflows or matches the arrays is
    // checked by LayerJob, which fails the layer instead of raising.
    if (outer < 0 || records < 0 || inner < 0) {
        PyErr_SetString(PyExc_ValueError, "a layout of negative extent");
        return nullptr;
    }
    try {
        std::unique_ptr<Source> reference, second;
        std::string refusal, second_refusal;
        // The second source is parsed even when the first was refused, so a malformed one still
        // raises. If it does, a view already taken for the first stays held until the batch is
        // deleted.
        if (!parse_source(reference_spec, batch->buffers, &reference, &refusal) ||
            !parse_source(second_spec, batch->buffers, &second, &second_refusal)) {
            return nullptr;
        }
        // With both refused, the first reason is the one reported.
        if (refusal.empty()) refusal = std::move(second_refusal);
        std::unique_ptr<LayerJob> layer;
        // No refusal means that both pointers are set, so they can be dereferenced below.
        if (refusal.empty()) {
            const kernels::ErrorKind kind =
                error_given ? kernels::ErrorKind::given : kernels::ErrorKind::output_less_reference;
            // Running out of memory for one layer's records fails that layer alone; the outer
            // handler covers the rest and raises MemoryError.
            try {
                layer = std::make_unique<LayerJob>(std::move(*reference), std::move(*second), kind,
                                                   Layout{outer, records, inner}, batch->settings);
            } catch (const std::exception&) {  // bad_alloc, or a vector's length_error
                refusal = "not enough memory for its records";
            }
        }
        // A refused layer takes an index too, so indexes keep matching the order of the add()
        // calls.
        if (!layer) layer = LayerJob::refused(std::move(refusal), batch->settings);
        batch->batch->add(std::move(layer));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // The new layer is the last one, so the first call returns 0.
    return PyLong_FromSize_t(batch->batch->size() - 1);
}

PyObject* batch_wait(PyObject* self, PyObject* timeout_object) {
    const double timeout = PyFloat_AsDouble(timeout_object);
    if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
    Batch* batch = as_batch(self)->batch;
    // At most about thirty years: a larger timeout (or an infinite or NaN
    // one) would overflow the clock's nanoseconds.
    constexpr double kForever = 1e9;
    // NaN is tested first because max and min would both pass it through. A timeout of -5 becomes
    // 0 and infinity becomes 1e9 seconds, which is 1e18 nanoseconds and fits the signed 64-bit
    // limit of about 9.2e18.
    const auto seconds = std::chrono::duration<double>(std::isnan(timeout) ? kForever
                                                                            : std::min(std::max(timeout, 0.0), kForever));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(seconds);
    // Declared out here because the two thread macros enclose a block of their own. A timeout of 0
    // still starts the batch, so add() raises afterwards.
    bool finished;
    // Started here, under the interpreter lock, so that add() sees it.
    batch->start();
    Py_BEGIN_ALLOW_THREADS
    finished = batch->work_until(deadline);
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(finished);
}

PyObject* batch_progress(PyObject* self, PyObject*) {
    const Batch* batch = as_batch(self)->batch;
    // The two counts are read one after the other while workers may be running, so they need not
    // belong to the same instant. The casts match the exact types that n and L read from the
    // argument list.
    return Py_BuildValue("(nL)", static_cast<Py_ssize_t>(batch->layers_done()),
                         static_cast<long long>(batch->bytes_done()));
}

PyObject* batch_cancel(PyObject* self, PyObject*) {
    as_batch(self)->batch->cancel("cancelled");
    Py_RETURN_NONE;
}

PyObject* batch_result(PyObject* self, PyObject* index_object) {
    const Batch* batch = as_batch(self)->batch;
    // Accepts whatever has __index__; a number too large for Py_ssize_t raises IndexError, like
    // one out of range.
    const Py_ssize_t index = PyNumber_AsSsize_t(index_object, PyExc_IndexError);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    // Negative indexes are refused, not counted from the end, and the sign is tested before the
    // cast, which would turn -1 into a huge value.
    if (index < 0 || static_cast<std::size_t>(index) >= batch->size()) {
        PyErr_SetString(PyExc_IndexError, "no such layer");
        return nullptr;
    }
    const LayerJob& layer = batch->layer(static_cast<std::size_t>(index));
    // Must come before the error or the records are read: workers write both until the layer's
    // finish() marks it done.
    if (!layer.done()) {
        PyErr_SetString(PyExc_RuntimeError, "the layer is not done");
        return nullptr;
    }
    if (!layer.error().empty()) {
        // A path in the message comes back as the str it was given as,
        // bytes that are not UTF-8 included (surrogate escapes).
        const std::string& error = layer.error();
        OwnedRef message = steal(PyUnicode_DecodeFSDefaultAndSize(error.data(), static_cast<Py_ssize_t>(error.size())));
        if (!message) return nullptr;
        // N hands the reference over to the tuple, where O would add one and leak the message. A
        // failed layer has an empty list for its rows.
        return Py_BuildValue("(N[])", message.release());
    }
    OwnedRef rows = result_rows(layer.results());
    if (!rows) return nullptr;
    // None goes in by O, which adds a reference; the rows go in by N, which takes the one held
    // here.
    return Py_BuildValue("(ON)", Py_None, rows.release());
}

PyMethodDef batch_methods[] = {
    {"add", batch_add, METH_VARARGS,
     "add(reference, second, error_given, outer, records, inner) -> index\n\n"
     "A source is (\"memory\", object, dtype_str), an object exporting a buffer, or (\"file\", path,\n"
     "offset, dtype_str, shape, fortran_order, identity or None). dtype_str is numpy's dtype.str of a\n"
     "bool, integer or float dtype, long double (\"<f16\") included, or \"<bfloat16\" (\">bfloat16\"),\n"
     "whose values are widened to float32 exactly.\n"
     "Raises TypeError or ValueError for a malformed source, RuntimeError once wait() has started\n"
     "the batch. A source the engine cannot read (another dtype, a negative or overflowing\n"
     "extent) and a layout that does not fit the arrays or has more than 2**22 records make a\n"
     "layer that fails: result(index) gives the reason."},
    {"wait", batch_wait, METH_O, "wait(timeout) -> True once every layer is done"},
    {"progress", batch_progress, METH_NOARGS, "progress() -> (layers done, bytes read)"},
    {"cancel", batch_cancel, METH_NOARGS, "cancel(): the layers not yet done end as failed"},
    {"result", batch_result, METH_O, "result(index) -> (error or None, rows)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot batch_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(batch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_methods, batch_methods},
    {Py_tp_doc, const_cast<char*>("Layers to compare on several threads.")},
    {0, nullptr},
};

// Without the base type flag, Python code cannot subclass Batch. The item size is 0 because
// instances have a fixed size.
PyType_Spec batch_spec = {"calvora._engine.Batch", sizeof(BatchObject), 0, Py_TPFLAGS_DEFAULT, batch_slots};

}  // namespace

// Each call makes a new type tied to the given module. On failure the result is empty and the
// Python exception is set.
OwnedRef make_batch_type(PyObject* module) {
    return steal(PyType_FromModuleAndSpec(module, &batch_spec, nullptr));
}

}  // namespace snr::engine
