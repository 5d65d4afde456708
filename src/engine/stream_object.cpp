#include "stream_object.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "batch_object.hpp"
#include "kernels/fp_flags.hpp"
#include "pair_stream.hpp"
#include "threads.hpp"

namespace snr::engine {
namespace {

struct StreamObject {
    PyObject_HEAD
    PairStream* stream;
    // Both under the interpreter lock. busy: a call is feeding or ending a
    // pass with the lock released; broken: a feed ran out of memory half
    // way, so some records have the piece and others not.
    bool busy;
    bool broken;
};

StreamObject* as_stream(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

// A stream is fed by one thread at a time: the pieces' order is the order
// of the sums, which several threads at once would leave to chance.
bool usable(const StreamObject* stream) {
    if (stream->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the stream is in use by another thread: feed it from one thread at a time");
        return false;
    }
    if (stream->broken) {
        PyErr_SetString(PyExc_RuntimeError, "an earlier feed ran out of memory: the stream's sums are incomplete");
        return false;
    }
    return true;
}

// Marks the stream busy while a call runs without the interpreter lock.
class BusyScope {
public:
    explicit BusyScope(StreamObject* stream) : stream_(stream) { stream_->busy = true; }
    ~BusyScope() { stream_->busy = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    StreamObject* stream_;
};

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"records", "chunk", "strict", "error_given", "length", nullptr};
    Py_ssize_t records, chunk, length = PairStream::kUnknownLength;
    int strict, error_given;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "nnpp|n", const_cast<char**>(keywords), &records, &chunk, &strict,
                                     &error_given, &length)) {
        return nullptr;
    }
    if (records < 0 || records > kMaxRecords || chunk < 1 || chunk > kMaxChunk) {
        PyErr_SetString(PyExc_ValueError, "records must be from 0 to 2**22, and chunk from 1 to 2**24");
        return nullptr;
    }
    if (length < PairStream::kUnknownLength) {
        PyErr_SetString(PyExc_ValueError, "length must be the values of each record, or -1 where unknown");
        return nullptr;
    }
    OwnedRef self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    try {
        as_stream(self.get())->stream =
            new PairStream(records, error_given ? kernels::ErrorKind::given : kernels::ErrorKind::output_less_reference,
                           pass_settings(chunk, strict != 0), length);
    } catch (const std::exception&) {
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

// Why a piece of n values (the second side's second_n) cannot be fed to
// `stream`, raised as a Python error (true); false when it can.
bool refuse_lengths(const PairStream& stream, Py_ssize_t n, Py_ssize_t second_n) {
    if (n != second_n) {
        PyErr_SetString(PyExc_ValueError, "the two pieces differ in length");
    } else if (stream.pass() == 2 && n > stream.length() - stream.fed()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the second pass is fed more values than the first: both passes take the same pieces");
    } else {
        return false;
    }
    return true;
}

// What feed and feed_codes share once their arguments are parsed: the
// stream's state checked, the reference's buffer and the second side's
// taken (`take_second(&view, &columns)`, which sets the error and returns
// false when it refuses the object), the lengths checked, and
// `feed(reference, second, n)` run without the interpreter's lock.
template <typename TakeSecond, typename Feed>
PyObject* feed_pieces(StreamObject* object, PyObject* reference_object, TakeSecond take_second, Feed feed) {
    PairStream* stream = object->stream;
    if (stream->pass() > 2) {
        PyErr_SetString(PyExc_RuntimeError, "both passes have ended");
        return nullptr;
    }
    // Busy from here: exporting a buffer may run Python code, and so let
    // another thread in.
    BusyScope busy(object);
    Py_buffer reference, second;
    Py_ssize_t n, second_n;
    if (!rows_of(reference_object, stream->records(), &reference, &n)) return nullptr;
    if (!take_second(&second, &second_n)) {
        PyBuffer_Release(&reference);
        return nullptr;
    }
    const bool refused = refuse_lengths(*stream, n, second_n);
    bool fed = true;
    if (!refused) {
        Py_BEGIN_ALLOW_THREADS
        try {
            feed(reference, second, n);
        } catch (const std::exception&) {  // bad_alloc, or a vector's length_error
            fed = false;
        }
        Py_END_ALLOW_THREADS
    }
    PyBuffer_Release(&reference);
    PyBuffer_Release(&second);
    if (refused) return nullptr;
    if (!fed) {
        object->broken = true;
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject* stream_feed(PyObject* self, PyObject* args) {
    StreamObject* object = as_stream(self);
    PyObject *reference_object, *second_object;
    if (!PyArg_ParseTuple(args, "OO", &reference_object, &second_object) || !usable(object)) return nullptr;
    const Py_ssize_t records = object->stream->records();
    PairStream* stream = object->stream;
    return feed_pieces(
        object, reference_object,
        [&](Py_buffer* view, Py_ssize_t* columns) { return rows_of(second_object, records, view, columns); },
        [&](const Py_buffer& reference, const Py_buffer& second, Py_ssize_t n) {
            stream->feed(static_cast<const float*>(reference.buf), static_cast<const float*>(second.buf), n);
        });
}

// The integer type of a C-contiguous buffer of codes: 'B', 'b', 'H' or
// 'h' (with a byte-order mark of this machine's order), or 0.
char code_type(const Py_buffer& view) {
    const char* format = view.format == nullptr ? "B" : view.format;
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    const char type = format[0] != '\0' && format[1] == '\0' ? format[0] : 0;
    const bool fits = (type == 'B' || type == 'b') ? view.itemsize == 1 : (type == 'H' || type == 'h') && view.itemsize == 2;
    return fits ? type : 0;
}

// A C-contiguous buffer of 8- or 16-bit integer codes of shape (records,
// n); n through `columns`, the type (see code_type) through `type`.
bool codes_of(PyObject* object, Py_ssize_t records, Py_buffer* view, Py_ssize_t* columns, char* type) {
    if (PyObject_GetBuffer(object, view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    *type = code_type(*view);
    if (*type == 0 || view->ndim != 2 || view->shape[0] != records) {
        PyBuffer_Release(view);
        PyErr_SetString(PyExc_ValueError, "codes are a C-contiguous array of 8- or 16-bit integers of shape (records, n)");
        return false;
    }
    *columns = view->shape[1];
    return true;
}

template <typename Code>
void feed_typed(PairStream* stream, const Py_buffer& reference, const Py_buffer& codes, Py_ssize_t n, float zero_point,
                float scale) {
    stream->feed_codes(static_cast<const float*>(reference.buf), static_cast<const Code*>(codes.buf), n, zero_point,
                       scale);
}

// Feeds codes of `type` (see code_type).
void feed_codes_of(char type, PairStream* stream, const Py_buffer& reference, const Py_buffer& codes, Py_ssize_t n,
                   float zero_point, float scale) {
    switch (type) {
        case 'B': feed_typed<unsigned char>(stream, reference, codes, n, zero_point, scale); break;
        case 'b': feed_typed<signed char>(stream, reference, codes, n, zero_point, scale); break;
        case 'H': feed_typed<unsigned short>(stream, reference, codes, n, zero_point, scale); break;
        default: feed_typed<short>(stream, reference, codes, n, zero_point, scale); break;
    }
}

PyObject* stream_feed_codes(PyObject* self, PyObject* args) {
    StreamObject* object = as_stream(self);
    PyObject *reference_object, *codes_object;
    float zero_point, scale;
    if (!PyArg_ParseTuple(args, "OOff", &reference_object, &codes_object, &zero_point, &scale) || !usable(object)) {
        return nullptr;
    }
    const Py_ssize_t records = object->stream->records();
    PairStream* stream = object->stream;
    char type = 0;
    return feed_pieces(
        object, reference_object,
        [&](Py_buffer* view, Py_ssize_t* columns) { return codes_of(codes_object, records, view, columns, &type); },
        [&](const Py_buffer& reference, const Py_buffer& codes, Py_ssize_t n) {
            feed_codes_of(type, stream, reference, codes, n, zero_point, scale);
        });
}

// One feed of feed_streams: its stream and buffers once they are taken,
// or why it was refused; and whether it ran out of memory. It holds its
// stream (the buffers hold their arrays): the caller's list may lose them
// while the feeds run without the lock.
struct PendingFeed {
    OwnedRef held;
    StreamObject* object = nullptr;  // the stream, once the feed is taken
    Py_buffer reference{}, second{};
    int buffers = 0;  // of reference and second, held
    Py_ssize_t n = 0;
    char type = 0;  // of the codes (see code_type), 0 for float32 values
    float zero_point = 0.0f, scale = 0.0f;
    OwnedRef refusal;  // the exception that the feed stands for, when it is not run
    bool out_of_memory = false;

    PendingFeed() = default;
    PendingFeed(const PendingFeed&) = delete;
    PendingFeed& operator=(const PendingFeed&) = delete;
    ~PendingFeed() {
        if (buffers > 1) PyBuffer_Release(&second);
        if (buffers > 0) PyBuffer_Release(&reference);
        if (object != nullptr) object->busy = false;
    }
    Py_ssize_t values() const { return n * object->stream->records(); }
};

// The exception set now, taken as the feed's refusal.
void refuse_with_raised(PendingFeed* feed) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    feed->refusal = steal(value);
    if (feed->object != nullptr) {
        feed->object->busy = false;
        feed->object = nullptr;
    }
}

void refuse(PendingFeed* feed, PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    refuse_with_raised(feed);
}

// Takes one feed's arguments, as feed and feed_codes take theirs, and
// marks its stream busy; a feed that either would refuse is refused.
// `earlier`: the feeds taken before, none of which may have the same stream.
void take_feed(PyObject* stream_type, PyObject* item, PendingFeed* feed, const PendingFeed* earlier,
               std::size_t count) {
    PyObject *stream_object, *reference_object, *second_object;
    const bool codes = PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 5;
    const bool parsed =
        codes ? PyArg_ParseTuple(item, "O!OOff", stream_type, &stream_object, &reference_object, &second_object,
                                 &feed->zero_point, &feed->scale)
              : PyTuple_Check(item) && PyArg_ParseTuple(item, "O!OO", stream_type, &stream_object, &reference_object,
                                                        &second_object);
    if (!parsed) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a feed is (stream, reference, second) or "
                                                                "(stream, reference, codes, zero_point, scale)");
        refuse_with_raised(feed);
        return;
    }
    StreamObject* object = as_stream(stream_object);
    for (std::size_t i = 0; i < count; ++i) {
        if (earlier[i].object == object) {
            refuse(feed, PyExc_ValueError, "a stream is fed once per call: its pieces come in order");
            return;
        }
    }
    if (!usable(object)) {
        refuse_with_raised(feed);
        return;
    }
    PairStream* stream = object->stream;
    if (stream->pass() > 2) {
        refuse(feed, PyExc_RuntimeError, "both passes have ended");
        return;
    }
    // Busy from here, as in feed_pieces: exporting a buffer may run Python
    // code, and so let another thread in.
    feed->held = new_ref(stream_object);
    feed->object = object;
    object->busy = true;
    Py_ssize_t second_n;
    if (!rows_of(reference_object, stream->records(), &feed->reference, &feed->n)) {
        refuse_with_raised(feed);
        return;
    }
    feed->buffers = 1;
    const bool taken = codes ? codes_of(second_object, stream->records(), &feed->second, &second_n, &feed->type)
                             : rows_of(second_object, stream->records(), &feed->second, &second_n);
    if (!taken) {
        refuse_with_raised(feed);
        return;
    }
    feed->buffers = 2;
    if (refuse_lengths(*stream, feed->n, second_n)) refuse_with_raised(feed);
}

// Runs a taken feed, without the interpreter lock; the codes are read under
// the caller's floating-point control bits, on whatever thread this is.
void run_feed(PendingFeed* feed, unsigned control) {
    PairStream* stream = feed->object->stream;
    const auto* reference = static_cast<const float*>(feed->reference.buf);
    try {
        if (feed->type == 0) {
            stream->feed(reference, static_cast<const float*>(feed->second.buf), feed->n);
            return;
        }
        kernels::FpControlScope environment(control);
        feed_codes_of(feed->type, stream, feed->reference, feed->second, feed->n, feed->zero_point, feed->scale);
    } catch (const std::exception&) {  // bad_alloc, or a vector's length_error
        feed->out_of_memory = true;
    }
}

// At least this many values for each thread that a call starts: a thread
// costs about as much to start as feeding them takes.
constexpr Py_ssize_t kValuesPerThread = Py_ssize_t{1} << 18;

// The feeds' outcomes, in order: None for a feed run, else the exception
// it stands for.
OwnedRef feed_outcomes(std::vector<PendingFeed>& feeds) {
    for (PendingFeed& feed : feeds) {
        if (feed.object != nullptr && feed.out_of_memory) {
            feed.object->broken = true;  // some records have the piece, others not
            PyErr_NoMemory();
            refuse_with_raised(&feed);
        }
    }
    OwnedRef outcomes = steal(PyList_New(static_cast<Py_ssize_t>(feeds.size())));
    if (!outcomes) return outcomes;
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        PyObject* outcome = feeds[i].refusal ? feeds[i].refusal.release() : new_ref(Py_None).release();
        PyList_SET_ITEM(outcomes.get(), static_cast<Py_ssize_t>(i), outcome);
    }
    return outcomes;
}

PyObject* stream_end_pass(PyObject* self, PyObject*) {
    StreamObject* object = as_stream(self);
    PairStream* stream = object->stream;
    if (!usable(object)) return nullptr;
    if (stream->pass() > 2) {
        PyErr_SetString(PyExc_RuntimeError, "both passes have ended");
        return nullptr;
    }
    if (stream->pass() == 2 && stream->fed() != stream->length()) {
        PyErr_Format(PyExc_RuntimeError,
                     "the second pass was fed %zd values of each record, the first %zd: both passes take the same "
                     "pieces",
                     static_cast<Py_ssize_t>(stream->fed()), static_cast<Py_ssize_t>(stream->length()));
        return nullptr;
    }
    BusyScope busy(object);
    Py_BEGIN_ALLOW_THREADS
    stream->end_pass();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* stream_result(PyObject* self, PyObject*) {
    const StreamObject* object = as_stream(self);
    if (!usable(object)) return nullptr;
    if (object->stream->pass() <= 2) {
        PyErr_SetString(PyExc_RuntimeError, "the passes have not ended");
        return nullptr;
    }
    return result_rows(object->stream->results()).release();
}

PyMethodDef stream_methods[] = {
    {"feed", stream_feed, METH_VARARGS,
     "feed(reference, second): the next run of every record, float32 C-contiguous arrays of shape\n"
     "(records, n). RuntimeError while another thread feeds or ends a pass (one thread at a time),\n"
     "after both passes, or when the second pass would get more values than the first."},
    {"feed_codes", stream_feed_codes, METH_VARARGS,
     "feed_codes(reference, codes, zero_point, scale): feed(reference, second) with second the integer\n"
     "codes (8 or 16 bits, C-contiguous, of reference's shape) read as (code - zero_point) * scale in\n"
     "float32; zero_point a float of fewer than 17 bits' integer, scale float32's. The same errors."},
    {"end_pass", stream_end_pass, METH_NOARGS,
     "end_pass(): ends the first pass, then the second. RuntimeError after both, while another\n"
     "thread uses the stream, or when the second pass got fewer values than the first."},
    {"result", stream_result, METH_NOARGS,
     "result() -> [row per record]. RuntimeError before both passes have ended."},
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

PyObject* feed_streams(PyObject* stream_type, PyObject* args) {
    PyObject* feed_list;
    int threads;
    if (!PyArg_ParseTuple(args, "O!i", &PyList_Type, &feed_list, &threads)) return nullptr;
    const auto count = static_cast<std::size_t>(PyList_GET_SIZE(feed_list));
    std::vector<PendingFeed> feeds;
    std::vector<std::size_t> taken;
    try {
        feeds = std::vector<PendingFeed>(count);
        taken.reserve(count);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // The list as it is now: taking a feed may run Python code that changes it.
    OwnedRef items = steal(PyList_GetSlice(feed_list, 0, static_cast<Py_ssize_t>(count)));
    if (!items) return nullptr;
    Py_ssize_t values = 0;
    for (std::size_t i = 0; i < count; ++i) {
        take_feed(stream_type, PyList_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), &feeds[i], feeds.data(), i);
        if (feeds[i].object == nullptr) continue;
        taken.push_back(i);
        values += feeds[i].values();
    }
    // The longest first, so that the threads end together.
    std::sort(taken.begin(), taken.end(),
              [&](std::size_t a, std::size_t b) { return feeds[a].values() > feeds[b].values(); });
    const std::size_t helpers = std::min<std::size_t>(
        {static_cast<std::size_t>(std::max(threads, 1) - 1), taken.empty() ? 0 : taken.size() - 1,
         static_cast<std::size_t>(values / kValuesPerThread)});
    const unsigned control = kernels::current_fp_control();
    Py_BEGIN_ALLOW_THREADS
    run_on_threads(taken.size(), helpers, [&](std::size_t k) { run_feed(&feeds[taken[k]], control); });
    Py_END_ALLOW_THREADS
    return feed_outcomes(feeds).release();
}

}  // namespace snr::engine
