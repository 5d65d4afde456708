// SNR analysis: the per-layer record (cal_snr_parameters) and its two
// per-channel forms (cal_snr_parameters_per_channel and _v2).
//
// The analysis reaches the statistics and the ratio metrics by name through
// the module namespace at each use, so a replacement bound into the module is
// honoured; while a name still holds the module's own function, its native
// body is called directly, which a Python caller cannot tell apart.
#include <cmath>

#include "binder.hpp"
#include "functions.hpp"
#include "kernels/statistics.hpp"

namespace snr {
namespace {

using kernels::Statistics;

OwnedRef one_tuple(PyObject* item) { return steal(PyTuple_Pack(1, item)); }

OwnedRef lookup_function(Fn id) { return lookup_global(names().function[index_of(id)]); }

// ---- unpacking a statistics triple ------------------------------------------

bool raise_too_many_values() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(3));
    return false;
}

bool raise_need_more_values(Py_ssize_t count) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
    return false;
}

// `a, b, c = result`: a tuple or list directly, any other object by iteration,
// which must then be exhausted.
bool unpack_three(PyObject* result, OwnedRef (&items)[3]) {
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(result);
        if (size > 3) return raise_too_many_values();
        if (size < 3) return raise_need_more_values(size);
        for (int i = 0; i < 3; ++i) items[i] = new_ref(PySequence_Fast_GET_ITEM(result, i));
        return true;
    }
    OwnedRef iterator = steal(PyObject_GetIter(result));
    if (!iterator) return false;
    for (int i = 0; i < 3; ++i) {
        items[i] = steal(PyIter_Next(iterator.get()));
        if (!items[i]) return PyErr_Occurred() ? false : raise_need_more_values(i);
    }
    if (OwnedRef extra = steal(PyIter_Next(iterator.get()))) return raise_too_many_values();
    return !PyErr_Occurred();
}

// The items are converted only once all three are taken (and held: a
// conversion may run code that changes the list they came from).
bool statistics_of(PyObject* result, Statistics* statistics) {
    OwnedRef items[3];
    return unpack_three(result, items) && to_float32(items[0].get(), &statistics->variance) &&
           to_float32(items[1].get(), &statistics->mean) && to_float32(items[2].get(), &statistics->mean_square);
}

// ---- calls of the other module functions --------------------------------------

// get_vector_stats(vector, snr_cache, key), unpacked and rounded to float32.
bool layer_statistics(PyObject* vector, PyObject* snr_cache, PyObject* key, Statistics* statistics) {
    OwnedRef function = lookup_function(Fn::get_vector_stats);
    if (!function) return false;
    OwnedRef result;
    if (is_own_function(function, Fn::get_vector_stats)) {
        result = get_vector_stats_call(vector, snr_cache, key);
    } else {
        PyObject* arguments[] = {vector, snr_cache, key};
        result = steal(PyObject_Vectorcall(function.get(), arguments, 3, nullptr));
    }
    return result && statistics_of(result.get(), statistics);
}

// cal_snr, cal_emnr or cal_smnr of two float32 values, rounded to float32.
bool ratio_figure(Fn id, float first, float second, float* figure) {
    OwnedRef function = lookup_function(id);
    if (!function) return false;
    if (is_own_function(function, id)) return ratio_metric_call(id, first, second, figure);
    OwnedRef first_argument = steal(PyFloat_FromDouble(first));
    OwnedRef second_argument = steal(PyFloat_FromDouble(second));
    if (!first_argument || !second_argument) return false;
    PyObject* arguments[] = {first_argument.get(), second_argument.get()};
    OwnedRef result = steal(PyObject_Vectorcall(function.get(), arguments, 2, nullptr));
    return result && to_float32(result.get(), figure);
}

// `analysis` is what the namespace held under cal_snr_parameters when the
// channel's step began.
OwnedRef call_layer_analysis(const OwnedRef& analysis, PyObject* sig, PyObject* err, PyObject* snr_cache,
                             PyObject* sig_key, PyObject* err_key) {
    if (is_own_function(analysis, Fn::cal_snr_parameters)) {
        return cal_snr_parameters_call(sig, err, snr_cache, sig_key, err_key);
    }
    PyObject* arguments[] = {sig, err, snr_cache, sig_key, err_key};
    return steal(PyObject_Vectorcall(analysis.get(), arguments, 5, nullptr));
}

// ---- the per-layer record ---------------------------------------------------------

// 1 when both vectors have length 0; the length of err is taken only when
// that of sig is 0.
int both_empty(PyObject* sig, PyObject* err) {
    const Py_ssize_t sig_length = PyObject_Length(sig);
    if (sig_length != 0) return sig_length < 0 ? -1 : 0;
    const Py_ssize_t err_length = PyObject_Length(err);
    if (err_length != 0) return err_length < 0 ? -1 : 0;
    return 1;
}

OwnedRef nan_record() {
    OwnedRef nan = lookup_global_attr(names().np, names().nan);
    if (!nan) return {};
    PyObject* n = nan.get();
    return steal(PyTuple_Pack(10, n, n, n, n, n, n, n, n, n, n));
}

OwnedRef snr_record(const Statistics& sig, const Statistics& err) {
    const float sigma_float = kernels::spread(sig);
    const float sigma_err = kernels::spread(err);
    float snr, snr_with_mean, emnr, smnr;
    if (!ratio_figure(Fn::cal_snr, sigma_float, sigma_err, &snr) ||
        !ratio_figure(Fn::cal_snr, sig.mean_square, err.mean_square, &snr_with_mean) ||
        !ratio_figure(Fn::cal_emnr, sigma_err, err.mean, &emnr) ||
        !ratio_figure(Fn::cal_smnr, sigma_err, sig.mean, &smnr)) {
        return {};
    }
    return float_tuple({snr, emnr, smnr, sig.mean_square, err.mean_square, sig.variance, err.variance, sig.mean,
                        err.mean, snr_with_mean});
}

OwnedRef cal_snr_parameters(PyObject* sig, PyObject* err, PyObject* snr_cache, PyObject* sig_key,
                            PyObject* err_key) {
    const int empty = both_empty(sig, err);
    if (empty < 0) return {};
    if (empty) return nan_record();
    Statistics sig_statistics, err_statistics;
    if (!layer_statistics(sig, snr_cache, sig_key, &sig_statistics) ||
        !layer_statistics(err, snr_cache, err_key, &err_statistics)) {
        return {};
    }
    return snr_record(sig_statistics, err_statistics);
}

// ---- the per-channel forms ------------------------------------------------------

struct Layer {
    PyObject* sig;
    PyObject* err;
    PyObject* snr_cache;
    PyObject* sig_key;
    PyObject* err_key;
};

// The first five arguments of a per-channel call (held by the caller).
Layer layer_of(const OwnedRef* values) {
    return {values[0].get(), values[1].get(), values[2].get(), values[3].get(), values[4].get()};
}

// The checks of both forms, assertions first; gives len(sig) as taken last.
bool check_channel_count(const Layer& layer, int n_c, Py_ssize_t* sig_length) {
    if (assertions_enabled()) {
        const Py_ssize_t length = PyObject_Length(layer.sig);
        if (length < 0) return false;
        if (n_c == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
            return false;
        }
        if (length % n_c != 0) {
            raise_assertion_error();
            return false;
        }
    }
    if (assertions_enabled()) {
        const Py_ssize_t length = PyObject_Length(layer.sig);
        if (length < 0) return false;
        const Py_ssize_t err_length = PyObject_Length(layer.err);
        if (err_length < 0) return false;
        if (length != err_length) {
            raise_assertion_error();
            return false;
        }
    }
    *sig_length = PyObject_Length(layer.sig);
    if (*sig_length < 0) return false;
    if (n_c == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        return false;
    }
    return true;
}

// One channel: appends (i_c,) + cal_snr_parameters(sig part, err part,
// snr_cache, sig_key + (i_c,), err_key + (i_c,)) to `snrs`. `take_parts`
// cuts the channel's signal and error once the analysis is looked up.
template <typename TakeParts>
bool analyse_channel(const Layer& layer, PyObject* channel, TakeParts take_parts, PyObject* snrs) {
    OwnedRef head = one_tuple(channel);
    if (!head) return false;
    OwnedRef analysis = lookup_function(Fn::cal_snr_parameters);
    if (!analysis) return false;
    OwnedRef sig_part, err_part;
    if (!take_parts(&sig_part, &err_part)) return false;
    OwnedRef channel_suffix = one_tuple(channel);
    if (!channel_suffix) return false;
    OwnedRef sig_key = steal(PyNumber_Add(layer.sig_key, channel_suffix.get()));
    if (!sig_key) return false;
    channel_suffix = one_tuple(channel);
    if (!channel_suffix) return false;
    OwnedRef err_key = steal(PyNumber_Add(layer.err_key, channel_suffix.get()));
    if (!err_key) return false;
    OwnedRef record =
        call_layer_analysis(analysis, sig_part.get(), err_part.get(), layer.snr_cache, sig_key.get(), err_key.get());
    if (!record) return false;
    OwnedRef row = steal(PyNumber_Add(head.get(), record.get()));
    return row && PyList_Append(snrs, row.get()) == 0;
}

// vector[start:stop], through the object's mapping subscription.
OwnedRef slice_of(PyObject* vector, PyObject* start, PyObject* stop) {
    PyMappingMethods* mapping = Py_TYPE(vector)->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(vector)->tp_name);
        return {};
    }
    OwnedRef slice = steal(PySlice_New(start, stop, Py_None));
    if (!slice) return {};
    return steal(mapping->mp_subscript(vector, slice.get()));
}

// Consecutive blocks of n_per_channel = int(len(sig) / n_c) items.
OwnedRef per_channel(const Layer& layer, int n_c) {
    Py_ssize_t sig_length;
    if (!check_channel_count(layer, n_c, &sig_length)) return {};
    OwnedRef n_per_channel =
        steal(PyLong_FromDouble(std::trunc(static_cast<double>(sig_length) / static_cast<double>(n_c))));
    OwnedRef snrs = steal(PyList_New(0));
    if (!n_per_channel || !snrs) return {};
    for (int i_c = 0; i_c < n_c; ++i_c) {
        OwnedRef channel = steal(PyLong_FromLong(i_c));
        if (!channel) return {};
        auto take_blocks = [&](OwnedRef* sig_block, OwnedRef* err_block) {
            OwnedRef next = steal(PyLong_FromLong(i_c + 1L));
            if (!next) return false;
            OwnedRef start = steal(PyNumber_Multiply(n_per_channel.get(), channel.get()));
            OwnedRef stop = steal(PyNumber_Multiply(n_per_channel.get(), next.get()));
            if (!start || !stop) return false;
            *sig_block = slice_of(layer.sig, start.get(), stop.get());
            if (!*sig_block) return false;
            *err_block = slice_of(layer.err, start.get(), stop.get());
            return static_cast<bool>(*err_block);
        };
        if (!analyse_channel(layer, channel.get(), take_blocks, snrs.get())) return {};
    }
    return snrs;
}

// One channel per entry of ch_idx, selected by subscription with the entry.
OwnedRef per_channel_by_index(const Layer& layer, PyObject* ch_idx) {
    const Py_ssize_t index_count = PyObject_Length(ch_idx);
    if (index_count < 0) return {};
    Py_ssize_t sig_length;
    if (!check_channel_count(layer, static_cast<int>(index_count), &sig_length)) return {};
    OwnedRef snrs = steal(PyList_New(0));
    OwnedRef entries = steal(PyObject_GetIter(ch_idx));
    if (!snrs || !entries) return {};
    for (Py_ssize_t position = 0;; ++position) {
        OwnedRef idx = steal(PyIter_Next(entries.get()));
        if (!idx) return PyErr_Occurred() ? OwnedRef() : std::move(snrs);
        OwnedRef channel = steal(PyLong_FromSsize_t(position));
        if (!channel) return {};
        auto take_entries = [&](OwnedRef* sig_part, OwnedRef* err_part) {
            *sig_part = steal(PyObject_GetItem(layer.sig, idx.get()));
            if (!*sig_part) return false;
            *err_part = steal(PyObject_GetItem(layer.err, idx.get()));
            return static_cast<bool>(*err_part);
        };
        if (!analyse_channel(layer, channel.get(), take_entries, snrs.get())) return {};
    }
}

}  // namespace

OwnedRef cal_snr_parameters_call(PyObject* sig, PyObject* err, PyObject* snr_cache, PyObject* sig_key,
                                 PyObject* err_key) {
    OwnedRef record = cal_snr_parameters(sig, err, snr_cache, sig_key, err_key);
    if (!record) add_traceback_entry(Fn::cal_snr_parameters);
    return record;
}

PyObject* cal_snr_parameters_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    OwnedRef values[5];
    if (bind_arguments(Fn::cal_snr_parameters, args, kwargs, values)) {
        OwnedRef record =
            cal_snr_parameters(values[0].get(), values[1].get(), values[2].get(), values[3].get(), values[4].get());
        if (record) return record.release();
    }
    return error_exit(Fn::cal_snr_parameters);
}

PyObject* cal_snr_parameters_per_channel_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    OwnedRef values[6];
    int n_c;
    if (bind_arguments(Fn::cal_snr_parameters_per_channel, args, kwargs, values) && to_int32(values[5].get(), &n_c)) {
        if (OwnedRef snrs = per_channel(layer_of(values), n_c)) return snrs.release();
    }
    return error_exit(Fn::cal_snr_parameters_per_channel);
}

PyObject* cal_snr_parameters_per_channel_v2_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    OwnedRef values[6];
    if (bind_arguments(Fn::cal_snr_parameters_per_channel_v2, args, kwargs, values)) {
        if (OwnedRef snrs = per_channel_by_index(layer_of(values), values[5].get())) return snrs.release();
    }
    return error_exit(Fn::cal_snr_parameters_per_channel_v2);
}

}  // namespace snr
