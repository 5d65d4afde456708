// The engine's chunk kernels, compiled once per instruction set by the
// pair_<isa>.cpp units (which define SNR_KERNEL_ISA first).
#pragma once

#include "accumulators.hpp"
#include "pair_statistics.hpp"

namespace snr::kernels::SNR_KERNEL_ISA {

template <class D>
void pair_magnitudes(const float* reference, const float* second, std::ptrdiff_t n, float* sums) {
    const Sums<PairMagnitudes<D>> chunk = pairwise_sums<PairMagnitudes<D>>({reference, second}, 0, n);
    for (int k = 0; k < kPairMagnitudeSums; ++k) sums[k] = chunk.value[k];
}

template <class D>
void pair_deviations(const float* reference, const float* second, std::ptrdiff_t n, float reference_mean,
                     float error_mean, float* sums) {
    const Sums<PairDeviations<D>> chunk =
        pairwise_sums<PairDeviations<D>>({{reference, second}, {reference_mean, error_mean}}, 0, n);
    for (int k = 0; k < kPairDeviationSums; ++k) sums[k] = chunk.value[k];
}

const PairKernels output_kernels = {pair_magnitudes<OutputLessReference>, pair_deviations<OutputLessReference>};
const PairKernels given_error_kernels = {pair_magnitudes<GivenError>, pair_deviations<GivenError>};

}  // namespace snr::kernels::SNR_KERNEL_ISA
