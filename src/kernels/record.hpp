// The SNR parameter record of a layer from the statistics of its signal and
// of its error: the spreads, the four ratio metrics and the six statistics,
// in record order. Plain C++, no Python: the logarithm is the caller's.
#pragma once

#include "ratio.hpp"
#include "statistics.hpp"

namespace snr::kernels {

constexpr int kRecordFields = 10;

// `decibels(ratio, &figure)` gives 10 * log10(ratio) rounded to float32, or
// false where only numpy's Python-level call would give the same outcome
// (a ratio that is not finite and positive makes numpy warn, or raise).
// Returns false, with `record` unspecified, when any figure needs that call.
template <class Decibels>
bool record_of(const Statistics& sig, const Statistics& err, Decibels decibels, float* record) {
    const float sigma_float = spread(sig);
    const float sigma_err = spread(err);
    auto figure = [&](Screened screened, float* value) {
        if (screened.fixed) {
            *value = screened.value;
            return true;
        }
        return decibels(static_cast<double>(screened.value), value);
    };
    float snr, snr_with_mean, emnr, smnr;
    if (!figure(screen_snr(sigma_float, sigma_err), &snr) ||
        !figure(screen_snr(sig.mean_square, err.mean_square), &snr_with_mean) ||
        !figure(screen_emnr(sigma_err, err.mean), &emnr) || !figure(screen_smnr(sigma_err, sig.mean), &smnr)) {
        return false;
    }
    const float values[kRecordFields] = {snr,          emnr,         smnr,     sig.mean_square, err.mean_square,
                                         sig.variance, err.variance, sig.mean, err.mean,        snr_with_mean};
    for (int i = 0; i < kRecordFields; ++i) record[i] = values[i];
    return true;
}

// snr_var: cal_snr of the two variances themselves (numpy's two-pass
// variance, which does not cancel as the spread of a signal with a large
// offset does). False where the figure needs numpy's log10 call.
template <class Decibels>
bool variance_snr_of(const Statistics& sig, const Statistics& err, Decibels decibels, float* figure) {
    const Screened screened = screen_snr(sig.variance, err.variance);
    if (screened.fixed) {
        *figure = screened.value;
        return true;
    }
    return decibels(static_cast<double>(screened.value), figure);
}

}  // namespace snr::kernels
