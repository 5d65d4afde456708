// The comparison engine's kernels: the statistics of a reference r and of
// its error d, taken from one read of r and of a second vector s per pass,
// one buffer-size chunk at a time (the engine combines the chunks' sums in
// chunk order, as numpy does, whichever thread summed them). No Python here.
#pragma once

#include <cstddef>

namespace snr::kernels {

// How the error follows from the second vector.
enum class ErrorKind {
    output_less_reference,  // s is an output: d = s - r in float32
    given,                  // s is the error itself
};

// Sums of the first pass, in this order: |r|, r, r*r, |d|, d, d*d.
constexpr int kPairMagnitudeSums = 6;
// Sums of the second pass: (r - mean of r)^2, (d - mean of d)^2.
constexpr int kPairDeviationSums = 2;

using PairMagnitudesFn = void (*)(const float* reference, const float* second, std::ptrdiff_t n,
                                  float* sums);
using PairDeviationsFn = void (*)(const float* reference, const float* second, std::ptrdiff_t n,
                                  float reference_mean, float error_mean, float* sums);

struct PairKernels {
    PairMagnitudesFn magnitudes;
    PairDeviationsFn deviations;
};

// The kernels for `kind` in the instruction set that kernel_isa() chose.
const PairKernels& pair_kernels(ErrorKind kind);

namespace baseline {
extern const PairKernels output_kernels, given_error_kernels;
}
namespace avx2 {
extern const PairKernels output_kernels, given_error_kernels;
}

}  // namespace snr::kernels
