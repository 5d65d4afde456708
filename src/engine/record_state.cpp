/*
 * Turns a record's summed totals into statistics and then into decibel figures, in two steps that
 * share one RecordState. The first step stores means and mean squares and sets a bit for each
 * vector that still needs a variance. The second reads those bits, fills in the variances and
 * computes the record. It leaves alone a record whose status is no longer done.
 */
#include "record_state.hpp"

#include <cmath>

#include "kernels/fp_flags.hpp"
#include "kernels/ratio.hpp"

namespace snr::engine {
namespace {

constexpr kernels::Statistics kDegenerate = {0.0f, 0.0f, kernels::kEpsilon};

bool all_finite(const float* values, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) return false;
    }
    return true;
}

// One vector's triple from its three first-pass totals; its variance comes
// from the second pass unless it is degenerate.
void first_statistics(const float* three, std::ptrdiff_t length, std::uint8_t variance_bit,
                      kernels::Statistics* statistics, float* mean, std::uint8_t* needed) {
    // The sum of magnitudes is compared, not its mean. On this early return no bit is set, so the
    // zero variance in kDegenerate is final.
    if (three[0] < kernels::kEpsilon) {
        *statistics = kDegenerate;
        return;
    }
    *mean = kernels::divide(three[1], length);
    *statistics = {0.0f, *mean, kernels::divide(three[2], length)};
    *needed |= variance_bit;
}

}  // namespace

unsigned reported_flags(bool strict) {
    using kernels::FpFlagScope;
    const unsigned always = FpFlagScope::kInvalid | FpFlagScope::kDivideByZero | FpFlagScope::kOverflow;
    return strict ? always | FpFlagScope::kUnderflow : always;
}

void end_first_pass(const float* totals, std::ptrdiff_t length, unsigned flags, bool strict, RecordState* state) {
    // Must come before the kEpsilon comparison, where a NaN total would compare false and pass as
    // an ordinary vector.
    if ((flags & reported_flags(strict)) != 0 || !all_finite(totals, kernels::kPairMagnitudeSums)) {
        state->result.status = RecordStatus::numpy_statistics;
        return;
    }
    first_statistics(totals, length, kReferenceVariance, &state->result.sig, &state->reference_mean,
                     &state->variances_needed);
    first_statistics(totals + 3, length, kErrorVariance, &state->result.err, &state->error_mean,
                     &state->variances_needed);
}

void end_second_pass(const float* totals, std::ptrdiff_t length, unsigned flags, bool strict,
                     const kernels::Log10Loop& log10, RecordState* state) {
    RecordResult& result = state->result;
    if (result.status != RecordStatus::done) return;
    const std::uint8_t needed = state->variances_needed;
    // With both vectors degenerate, nothing from the second pass is used, so its flags and totals
    // cannot send the record to numpy.
    if (needed != 0) {
        if ((flags & reported_flags(strict)) != 0 ||
            ((needed & kReferenceVariance) != 0 && !std::isfinite(totals[0])) ||
            ((needed & kErrorVariance) != 0 && !std::isfinite(totals[1]))) {
            result.status = RecordStatus::numpy_statistics;
            return;
        }
        if ((needed & kReferenceVariance) != 0) result.sig.variance = kernels::divide(totals[0], length);
        if ((needed & kErrorVariance) != 0) result.err.variance = kernels::divide(totals[1], length);
    }
    auto decibels = [&log10](double ratio, float* figure) { return kernels::loop_decibels(log10, ratio, figure); };
    // Both variances are final here. If record_of fails, variance_snr_of is not called and
    // variance_snr keeps its earlier value.
    if (!kernels::record_of(result.sig, result.err, decibels, result.record) ||
        !kernels::variance_snr_of(result.sig, result.err, decibels, &result.variance_snr)) {
        result.status = RecordStatus::numpy_record;
    }
}

}  // namespace snr::engine
