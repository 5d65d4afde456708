// The module functions: their Python-level entry points, which bind
// arguments and add the traceback entry on failure, and the direct calls that
// one module function makes of another while the namespace still holds the
// module's own function object (see is_own_function).
#pragma once

#include "frame.hpp"

namespace snr {

// Vector data
PyObject* load_txt_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_vector_stats_entry(PyObject* self, PyObject* args, PyObject* kwargs);
OwnedRef get_vector_stats_call(PyObject* sig_list, PyObject* result_cache, PyObject* sig_name);

// Ratio metrics
PyObject* cal_snr_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* cal_emnr_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* cal_smnr_entry(PyObject* self, PyObject* args, PyObject* kwargs);
// `id` is one of Fn::cal_snr, Fn::cal_emnr, Fn::cal_smnr.
bool ratio_metric_call(Fn id, float first, float second, float* figure);

// SNR analysis
PyObject* cal_snr_parameters_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* cal_snr_parameters_per_channel_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* cal_snr_parameters_per_channel_v2_entry(PyObject* self, PyObject* args, PyObject* kwargs);
OwnedRef cal_snr_parameters_call(PyObject* sig, PyObject* err, PyObject* snr_cache, PyObject* sig_key,
                                 PyObject* err_key);

}  // namespace snr
