/*
 * Looks up numpy's log10 loop per call and hands it to the kernel.
 */
#include "native_log10.hpp"

#include "fast_path_guards.hpp"

namespace snr::numpy {

bool native_decibels(double ratio, float* figure) {
    const kernels::Log10Loop* loop = numpys_log10_loop();
    // A null loop leaves figure unwritten.
    return loop != nullptr && kernels::loop_decibels(*loop, ratio, figure);
}

}  // namespace snr::numpy
