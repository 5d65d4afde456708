// The body of statistics_of, compiled once per instruction set by the
// statistics_<isa>.cpp units (which define SNR_KERNEL_ISA first).
#pragma once

#include <cmath>

#include "native_statistics.hpp"
#include "pairwise.hpp"
#include "ratio.hpp"

namespace snr::kernels::SNR_KERNEL_ISA {

// (float)((double)sum / n): how np.mean and np.var divide a float32 sum by
// the element count (numpy's scalar division promotes to float64).
inline float divide(float sum, std::ptrdiff_t n) {
    return static_cast<float>(static_cast<double>(sum) / static_cast<double>(n));
}

bool statistics_of(const float* a, std::ptrdiff_t n, std::ptrdiff_t chunk, NativeOutcome* outcome) {
    const FirstSums sums = first_sums(a, n, chunk);
    if (!std::isfinite(sums.magnitude) || !std::isfinite(sums.plain) || !std::isfinite(sums.square)) return false;
    if (sums.magnitude < kEpsilon || n == 0) {
        outcome->degenerate = true;
        return true;
    }
    const float mean = divide(sums.plain, n);
    const float deviations = deviation_sum(a, n, chunk, mean);
    if (!std::isfinite(deviations)) return false;
    outcome->degenerate = false;
    outcome->statistics = {divide(deviations, n), mean, divide(sums.square, n)};
    return true;
}

}  // namespace snr::kernels::SNR_KERNEL_ISA
