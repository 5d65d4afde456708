/*
 * Scans the loop table of a one-input, one-output ufunc for its double-to-double entry and hands
 * out that loop's function pointer together with its data pointer.
 */
#include "shared/numpy_log10.hpp"

#include "shared/numpy_layouts.hpp"

namespace snr {

bool find_float64_loop(PyObject* object, PyObject* ufunc_type, kernels::Log10Loop* loop) {
    // Only an exact numpy.ufunc is known to have the layout read here.
    if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(ufunc_type)) return false;
    const auto* ufunc = reinterpret_cast<const numpy_layout::UFuncObject*>(object);
    if (ufunc->nin != 1 || ufunc->nout != 1) return false;
    for (int i = 0; i < ufunc->ntypes; ++i) {
        // With one input and one output, `types` holds two codes per loop: loop 2 has its input
        // code at index 4 and its output code at 5.
        if (ufunc->types[2 * i] == numpy_layout::kDouble && ufunc->types[2 * i + 1] == numpy_layout::kDouble) {
            loop->function = reinterpret_cast<kernels::Float64Loop>(ufunc->functions[i]);
            loop->data = ufunc->data[i];
            return true;
        }
    }
    return false;
}

}  // namespace snr
