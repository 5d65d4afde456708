// The statistics triple of a vector and what the SNR analysis derives from it.
// Plain C++, no Python.
#pragma once

namespace snr::kernels {

// (variance, mean, mean of squares), each a float32 value.
struct Statistics {
    float variance;
    float mean;
    float mean_square;
};

// The spread: mean of squares less the square of the mean, each operation
// rounded to float32. Rounding can make it zero or negative; it is passed on
// as it is, because the ratio metrics decide what such a spread means.
inline float spread(const Statistics& statistics) {
    const float square_of_mean = statistics.mean * statistics.mean;
    return statistics.mean_square - square_of_mean;
}

}  // namespace snr::kernels
