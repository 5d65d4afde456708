// The body of statistics_of, compiled once per instruction set by the
// statistics_<isa>.cpp units (which define SNR_KERNEL_ISA first).
#pragma once

#include <cmath>

#include "accumulators.hpp"
#include "native_statistics.hpp"
#include "ratio.hpp"

namespace snr::kernels::SNR_KERNEL_ISA {

bool statistics_of(const float* a, std::ptrdiff_t n, std::ptrdiff_t chunk, NativeOutcome* outcome) {
    const Sums<Magnitudes> sums = chunked_sums<Magnitudes>({a}, n, chunk);
    const float magnitude = sums.value[Magnitudes::kMagnitude];
    const float plain = sums.value[Magnitudes::kPlain];
    const float square = sums.value[Magnitudes::kSquare];
    // Tested before the threshold because a NaN magnitude would fail that comparison and go on to
    // the second pass. Outcome is left unwritten on this return.
    if (!std::isfinite(magnitude) || !std::isfinite(plain) || !std::isfinite(square)) return false;
    if (magnitude < kEpsilon || n == 0) {
        outcome->degenerate = true;
        return true;
    }
    // The deviations are taken from this rounded float32 mean, so the first pass must be complete;
    // n is at least 1 here, so the division is never by zero.
    const float mean = divide(plain, n);
    const float deviations = chunked_sums<Deviations>({a, mean}, n, chunk).value[0];
    if (!std::isfinite(deviations)) return false;
    outcome->degenerate = false;
    outcome->statistics = {divide(deviations, n), mean, divide(square, n)};
    return true;
}

}  // namespace snr::kernels::SNR_KERNEL_ISA
