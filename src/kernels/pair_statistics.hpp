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

// Records whose values lie next to each other (the channels of an array's
// last axis, say) are summed side by side, up to kMaxGroup of them: their
// values at the same positions arrive a block at a time, from one read of
// the cache lines they share. `gather(context, start, n, reference,
// second)` fills reference[g * kGroupBlock + i] and second[g * kGroupBlock
// + i], for each record g of the group and i < n (n <= kGroupBlock), with
// that record's values at chunk positions start + i.
constexpr int kMaxGroup = 16;
constexpr std::ptrdiff_t kGroupBlock = 128;  // numpy's pairwise block
using GatherBlock = void (*)(void* context, std::ptrdiff_t start, std::ptrdiff_t n, float* reference,
                             float* second);
// sums[g * kPairMagnitudeSums + k]: sum k of record g over a chunk of n positions.
using GroupMagnitudesFn = void (*)(GatherBlock gather, void* context, int group, std::ptrdiff_t n, float* sums);
// means[2 g], means[2 g + 1]: record g's means; sums[g * kPairDeviationSums + k].
using GroupDeviationsFn = void (*)(GatherBlock gather, void* context, int group, std::ptrdiff_t n,
                                   const float* means, float* sums);

struct PairKernels {
    PairMagnitudesFn magnitudes;
    PairDeviationsFn deviations;
    GroupMagnitudesFn group_magnitudes;
    GroupDeviationsFn group_deviations;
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
