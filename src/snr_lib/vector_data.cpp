// Vector data: statistics of a vector with a caller-owned result cache
// (get_vector_stats) and the one-column text loader (load_txt).
#include "binder.hpp"
#include "functions.hpp"
#include "kernels/native_statistics.hpp"
#include "kernels/ratio.hpp"
#include "fast_path_guards.hpp"

namespace snr {
namespace {

using kernels::Statistics;

constexpr Statistics kDegenerate = {0.0f, 0.0f, kernels::kEpsilon};

OwnedRef call_one(const OwnedRef& function, PyObject* argument) {
    return steal(PyObject_CallOneArg(function.get(), argument));
}

// A numpy reduction's result rounded to float32.
bool figure_of(OwnedRef result, float* figure) { return result && to_float32(result.get(), figure); }

// sig_list.dtype == np.float32; a false outcome raises AssertionError.
bool assert_float32_dtype(PyObject* sig_list) {
    OwnedRef dtype = steal(PyObject_GetAttr(sig_list, names().dtype));
    if (!dtype) return false;
    OwnedRef float32 = lookup_global_attr(names().np, names().float32);
    if (!float32) return false;
    OwnedRef equal = steal(PyObject_RichCompare(dtype.get(), float32.get(), Py_EQ));
    if (!equal) return false;
    const int truth = PyObject_IsTrue(equal.get());
    if (truth == 0) raise_assertion_error();
    return truth > 0;
}

// np.sum(np.abs(sig_list)) < EPSILON or len(sig_list) == 0; -1 on error.
// The test is strict, and the length is taken only when the sum is not below.
int is_degenerate(PyObject* sig_list) {
    OwnedRef sum = lookup_global_attr(names().np, names().sum);
    if (!sum) return -1;
    OwnedRef abs = lookup_global_attr(names().np, names().abs);
    if (!abs) return -1;
    OwnedRef magnitudes = call_one(abs, sig_list);
    if (!magnitudes) return -1;
    OwnedRef total = call_one(sum, magnitudes.get());
    if (!total) return -1;
    OwnedRef epsilon = steal(PyFloat_FromDouble(kernels::kEpsilon));
    if (!epsilon) return -1;
    OwnedRef below = steal(PyObject_RichCompare(total.get(), epsilon.get(), Py_LT));
    if (!below) return -1;
    const int truth = PyObject_IsTrue(below.get());
    if (truth != 0) return truth;
    const Py_ssize_t length = PyObject_Length(sig_list);
    if (length < 0) return -1;
    return length == 0;
}

// np.mean, np.mean(np.square(.)) and np.var of a non-degenerate vector.
bool numpy_statistics(PyObject* sig_list, Statistics* statistics) {
    OwnedRef mean = lookup_global_attr(names().np, names().mean);
    if (!mean || !figure_of(call_one(mean, sig_list), &statistics->mean)) return false;
    mean = lookup_global_attr(names().np, names().mean);
    if (!mean) return false;
    OwnedRef square = lookup_global_attr(names().np, names().square);
    if (!square) return false;
    OwnedRef squares = call_one(square, sig_list);
    if (!squares || !figure_of(call_one(mean, squares.get()), &statistics->mean_square)) return false;
    OwnedRef var = lookup_global_attr(names().np, names().var);
    return var && figure_of(call_one(var, sig_list), &statistics->variance);
}

// The statistics of a vector, through numpy's functions as the namespace
// holds them; a degenerate vector gets (0, 0, EPSILON).
bool numpy_call_statistics(PyObject* sig_list, Statistics* statistics) {
    const int degenerate = is_degenerate(sig_list);
    if (degenerate < 0) return false;
    if (degenerate) {
        *statistics = kDegenerate;
        return true;
    }
    return numpy_statistics(sig_list, statistics);
}

// The statistics computed natively, where that provably gives what numpy's
// calls would: a plain contiguous float32 ndarray, numpy's own functions in
// `np`, numpy's default error state and buffer size, and no value or
// floating-point exception that would make numpy warn. The dtype assertion
// would hold for such an array, so skipping it changes nothing.
bool native_statistics(PyObject* sig_list, Statistics* statistics) {
    const std::ptrdiff_t chunk = numpy::default_buffer_size();
    if (chunk == 0 || !numpy::statistics_functions_are_numpys()) return false;
    // The array's layout is read last: nothing runs between this and the
    // kernel that could move or free its data.
    numpy::Float32Buffer buffer;
    if (!numpy::float32_buffer(sig_list, &buffer)) return false;
    kernels::NativeOutcome outcome;
    if (!kernels::native_statistics(buffer.data, buffer.count, chunk, &outcome)) return false;
    *statistics = outcome.degenerate ? kDegenerate : outcome.statistics;
    return true;
}

OwnedRef statistics_triple(const Statistics& statistics) {
    return float_tuple({statistics.variance, statistics.mean, statistics.mean_square});
}

// A hit returns the stored object itself and touches nothing else; a miss
// computes, stores and returns the new triple.
OwnedRef get_vector_stats(PyObject* sig_list, PyObject* result_cache, PyObject* sig_name) {
    const int cached = PySequence_Contains(result_cache, sig_name);
    if (cached < 0) return {};
    if (cached) return steal(PyObject_GetItem(result_cache, sig_name));
    Statistics statistics;
    if (!native_statistics(sig_list, &statistics)) {
        if (assertions_enabled() && !assert_float32_dtype(sig_list)) return {};
        if (!numpy_call_statistics(sig_list, &statistics)) return {};
    }
    OwnedRef results = statistics_triple(statistics);
    if (!results || PyObject_SetItem(result_cache, sig_name, results.get()) < 0) return {};
    return results;
}

// np.array(pd.read_csv(filename, names=["fx"])["fx"], dtype=np.float32)
OwnedRef load_txt(PyObject* filename) {
    OwnedRef array = lookup_global_attr(names().np, names().array);
    if (!array) return {};
    OwnedRef read_csv = lookup_global_attr(names().pd, names().read_csv);
    if (!read_csv) return {};
    OwnedRef column_names = steal(Py_BuildValue("[O]", names().fx));
    OwnedRef read_options = steal(PyDict_New());
    if (!column_names || !read_options || PyDict_SetItem(read_options.get(), names().names, column_names.get()) < 0) {
        return {};
    }
    OwnedRef read_arguments = steal(PyTuple_Pack(1, filename));
    if (!read_arguments) return {};
    OwnedRef table = steal(PyObject_Call(read_csv.get(), read_arguments.get(), read_options.get()));
    if (!table) return {};
    OwnedRef column = steal(PyObject_GetItem(table.get(), names().fx));
    if (!column) return {};
    OwnedRef float32 = lookup_global_attr(names().np, names().float32);
    if (!float32) return {};
    OwnedRef array_arguments = steal(PyTuple_Pack(1, column.get()));
    OwnedRef array_options = steal(Py_BuildValue("{s:O}", "dtype", float32.get()));
    if (!array_arguments || !array_options) return {};
    return steal(PyObject_Call(array.get(), array_arguments.get(), array_options.get()));
}

}  // namespace

OwnedRef get_vector_stats_call(PyObject* sig_list, PyObject* result_cache, PyObject* sig_name) {
    OwnedRef results = get_vector_stats(sig_list, result_cache, sig_name);
    if (!results) add_traceback_entry(Fn::get_vector_stats);
    return results;
}

PyObject* get_vector_stats_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    OwnedRef values[3];
    if (bind_arguments(Fn::get_vector_stats, args, kwargs, values)) {
        OwnedRef results = get_vector_stats(values[0].get(), values[1].get(), values[2].get());
        if (results) return results.release();
    }
    return error_exit(Fn::get_vector_stats);
}

PyObject* load_txt_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    OwnedRef values[1];
    if (bind_arguments(Fn::load_txt, args, kwargs, values)) {
        if (OwnedRef vector = load_txt(values[0].get())) return vector.release();
    }
    return error_exit(Fn::load_txt);
}

}  // namespace snr
