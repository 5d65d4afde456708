// Decibel ratio metrics: cal_snr, cal_emnr, cal_smnr.
//
// Both arguments are float32 on entry. Inputs that count as zero give fixed
// figures; otherwise the figure is 10 * np.log10(ratio), with np.log10 looked
// up in the module namespace at each call so that numpy's own warnings and
// floating-point errors reach the caller unchanged.
#include "binder.hpp"
#include "functions.hpp"
#include "kernels/ratio.hpp"
#include "native_log10.hpp"

namespace snr {
namespace {

kernels::Screened screen(Fn id, float first, float second) {
    switch (id) {
        case Fn::cal_snr: return kernels::screen_snr(first, second);
        case Fn::cal_emnr: return kernels::screen_emnr(first, second);
        default: return kernels::screen_smnr(first, second);
    }
}

// 10 * np.log10(ratio), rounded to float32. While np.log10 is numpy's own
// ufunc, its float64 loop is called directly, unless numpy would warn.
bool decibels(float ratio, float* figure) {
    if (numpy::native_decibels(ratio, figure)) return true;
    OwnedRef log10 = lookup_global_attr(names().np, names().log10);
    if (!log10) return false;
    OwnedRef argument = steal(PyFloat_FromDouble(ratio));
    if (!argument) return false;
    OwnedRef logarithm = steal(PyObject_CallOneArg(log10.get(), argument.get()));
    if (!logarithm) return false;
    OwnedRef ten = steal(PyLong_FromLong(10));
    if (!ten) return false;
    OwnedRef product = steal(PyNumber_Multiply(ten.get(), logarithm.get()));
    return product && to_float32(product.get(), figure);
}

bool ratio_metric(Fn id, float first, float second, float* figure) {
    const kernels::Screened screened = screen(id, first, second);
    if (screened.fixed) {
        *figure = screened.value;
        return true;
    }
    return decibels(screened.value, figure);
}

PyObject* ratio_metric_entry(Fn id, PyObject* args, PyObject* kwargs) {
    OwnedRef values[2];
    float first, second, figure;
    if (bind_arguments(id, args, kwargs, values) && to_float32(values[0].get(), &first) &&
        to_float32(values[1].get(), &second) && ratio_metric(id, first, second, &figure)) {
        if (PyObject* result = PyFloat_FromDouble(figure)) return result;
    }
    return error_exit(id);
}

}  // namespace

bool ratio_metric_call(Fn id, float first, float second, float* figure) {
    if (ratio_metric(id, first, second, figure)) return true;
    add_traceback_entry(id);
    return false;
}

PyObject* cal_snr_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return ratio_metric_entry(Fn::cal_snr, args, kwargs);
}

PyObject* cal_emnr_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return ratio_metric_entry(Fn::cal_emnr, args, kwargs);
}

PyObject* cal_smnr_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return ratio_metric_entry(Fn::cal_smnr, args, kwargs);
}

}  // namespace snr
