/*
 * Turns a call's argument tuple and keyword dict into an array of owned references, one per
 * parameter, and converts single objects to float32 or int32. bind_arguments places the positional
 * arguments, has bind_keywords fill further slots, then looks for gaps. intern_parameter_names
 * must have succeeded before any keyword is bound, since the name comparisons read the table it
 * fills. Failures return false with a Python exception set.
 */
#include "binder.hpp"

#include "function_table.hpp"

namespace snr {
namespace {

// Holds strong references that are never released; slots beyond a function's parameter count stay
// null.
PyObject* parameter_names[kFunctionCount][kMaxParameters];

// "%.200s() takes exactly N positional argument(s) (C given)". `given` is the
// number of positional arguments, or, when keywords were given, the position
// of the first parameter left unfilled.
bool raise_count_error(const FunctionSpec& spec, Py_ssize_t given) {
    // Calling load_txt with two positional arguments gives "load_txt() takes exactly 1 positional
    // argument (2 given)".
    const Py_ssize_t expected = spec.parameter_count;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec.name,
                 "exactly", expected, expected == 1 ? "" : "s", given);
    return false;
}

// Position of the parameter called `keyword`, or -1.
int parameter_index(Fn id, PyObject* keyword) {
    const int count = function_spec(id).parameter_count;
    // Keywords written in source code are normally interned, so comparing pointers usually settles
    // the match without reading characters.
    for (int i = 0; i < count; ++i) {
        if (parameter_names[index_of(id)][i] == keyword) return i;
    }
    // An equal string can still be a different object, for instance a dict key built at run time,
    // so the contents are compared before giving up.
    for (int i = 0; i < count; ++i) {
        if (PyUnicode_Compare(parameter_names[index_of(id)][i], keyword) == 0) return i;
    }
    return -1;
}

// Puts each keyword argument in its parameter's place, in the dict's order;
// fails on the first keyword that is not a string, names no parameter, or
// names one already filled by position.
bool bind_keywords(Fn id, PyObject* kwargs, Py_ssize_t positional_count, PyObject** values) {
    const FunctionSpec& spec = function_spec(id);
    Py_ssize_t position = 0;
    PyObject* keyword;
    PyObject* value;
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            return false;
        }
        const int index = parameter_index(id, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, keyword);
            return false;
        }
        // Slots below positional_count are already taken: with two positional arguments, a keyword
        // for index 1 is a duplicate, while one for index 2 is stored.
        if (index < positional_count) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name,
                         keyword);
            return false;
        }
        // Stores a borrowed pointer; bind_arguments takes the reference once all checks have
        // passed.
        values[index] = value;
    }
    return true;
}

}  // namespace

bool intern_parameter_names() {
    for (int f = 0; f < kFunctionCount; ++f) {
        const FunctionSpec& spec = function_spec(static_cast<Fn>(f));
        for (int i = 0; i < spec.parameter_count; ++i) {
            // Skipping filled slots lets a run after a failed one resume without leaking the names
            // already interned.
            if (parameter_names[f][i] == nullptr) {
                parameter_names[f][i] = PyUnicode_InternFromString(spec.parameters[i]);
                if (parameter_names[f][i] == nullptr) return false;
            }
        }
    }
    return true;
}

bool bind_arguments(Fn id, PyObject* args, PyObject* kwargs, OwnedRef* values) {
    const FunctionSpec& spec = function_spec(id);
    const Py_ssize_t positional_count = PyTuple_GET_SIZE(args);
    // Too many positional arguments are reported before any keyword is read.
    if (positional_count > spec.parameter_count) return raise_count_error(spec, positional_count);
    PyObject* bound[kMaxParameters];
    for (int i = 0; i < spec.parameter_count; ++i) {
        bound[i] = i < positional_count ? PyTuple_GET_ITEM(args, i) : nullptr;
    }
    // An empty dict counts as no keywords, which also decides the number reported for a missing
    // argument.
    const bool has_keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0;
    if (has_keywords && !bind_keywords(id, kwargs, positional_count, bound)) return false;
    for (int i = 0; i < spec.parameter_count; ++i) {
        // For cal_snr_parameters given `sig` by position and `err` by keyword, the first gap is
        // index 2, so "2 given" is reported; with `sig` alone it is "1 given".
        if (bound[i] == nullptr) return raise_count_error(spec, has_keywords ? i : positional_count);
    }
    // References are taken only after every check, so a failed call leaves `values` untouched.
    for (int i = 0; i < spec.parameter_count; ++i) values[i] = new_ref(bound[i]);
    return true;
}

bool to_float32(PyObject* object, float* value) {
    const double real = PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object) : PyFloat_AsDouble(object);
    // -1.0 is both a valid value and the error marker, so only a pending exception means failure.
    if (real == -1.0 && PyErr_Occurred()) return false;
    // Rounds to nearest; out-of-range magnitudes become infinities (IEEE 754).
    *value = static_cast<float>(real);
    return true;
}

namespace {

bool int32_from_long(PyObject* integer, int* value) {
    int overflow = 0;
    const long long wide = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (wide == -1 && PyErr_Occurred()) return false;
    // A value too big for long long sets `overflow` without raising, and one such as 2147483648
    // fits long long but not int32; both end here.
    if (overflow != 0 || wide < INT32_MIN || wide > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *value = static_cast<int>(wide);
    return true;
}

// The result of __int__, which must be an int.
OwnedRef integer_of(PyObject* object) {
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return {};
    }
    OwnedRef result = steal(number->nb_int(object));
    // Passes on an exact int, or null with the exception of the failed __int__ still set.
    if (!result || PyLong_CheckExact(result.get())) return result;
    if (!PyLong_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
        return {};
    }
    // A negative return means the warning was turned into an exception, so the conversion fails
    // and `result` is released.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                         "strict subclass of int is deprecated, and may be removed in a future version of Python.",
                         Py_TYPE(result.get())->tp_name) < 0) {
        return {};
    }
    return result;
}

}  // namespace

bool to_int32(PyObject* object, int* value) {
    // Subclasses of int are read by value without calling their __int__, so True gives 1.
    if (PyLong_Check(object)) return int32_from_long(object, value);
    OwnedRef integer = integer_of(object);
    // A float such as 2.7 arrives here and becomes 2 through its __int__; `integer` keeps the
    // intermediate object alive while it is read.
    return integer && int32_from_long(integer.get(), value);
}

}  // namespace snr
