// The statistics triple of a vector and what the SNR analysis derives from it.
// Plain C++, no Python.
#pragma once

#include <cstddef>

namespace snr::kernels {

// (variance, mean, mean of squares), each a float32 value.
struct Statistics {
    float variance;
    float mean;
    float mean_square;
};

// (float)((double)sum / n): how np.mean and np.var divide a float32 sum by
// the element count (numpy's scalar division promotes to float64, and the
// count is not exact in float32 beyond 2**24).
inline float divide(float sum, std::ptrdiff_t n) {
    return static_cast<float>(static_cast<double>(sum) / static_cast<double>(n));
}

// The spread: mean of squares less the square of the mean, each operation
// rounded to float32. Rounding can make it zero or negative; it is passed on
// as it is, because the ratio metrics decide what such a spread means.
inline float spread(const Statistics& statistics) {
    const float square_of_mean = statistics.mean * statistics.mean;
    return statistics.mean_square - square_of_mean;
}

}  // namespace snr::kernels
