// 10 * log10(ratio) through numpy's own float64 log10 inner loop, called
// directly with one element, exactly as numpy computes np.log10 of a Python
// float; rounded to float32. Plain C++, no Python: the loop is found by the
// caller (shared/numpy_log10.hpp), and calling it needs no interpreter lock.
#pragma once

#include <cmath>
#include <cstddef>

#include "fp_flags.hpp"

namespace snr::kernels {

using Float64Loop = void (*)(char** args, const std::ptrdiff_t* dimensions, const std::ptrdiff_t* steps, void* data);

struct Log10Loop {
    Float64Loop function = nullptr;
    void* data = nullptr;
};

// False when the ratio is not finite and positive, or when the loop raised a
// floating-point exception: numpy would then warn or raise.
inline bool loop_decibels(const Log10Loop& log10, double ratio, float* figure) {
    if (log10.function == nullptr || !std::isfinite(ratio) || !(ratio > 0.0)) return false;
    double logarithm = 0.0;
    char* arguments[2] = {reinterpret_cast<char*>(&ratio), reinterpret_cast<char*>(&logarithm)};
    const std::ptrdiff_t length = 1;
    const std::ptrdiff_t steps[2] = {sizeof(double), sizeof(double)};
    {
        FpFlagScope flags;
        log10.function(arguments, &length, steps, log10.data);
        if (flags.signalled()) return false;
    }
    // 10 * value: an int times numpy's float64 scalar is a float64 product.
    *figure = static_cast<float>(10.0 * logarithm);
    return true;
}

}  // namespace snr::kernels
