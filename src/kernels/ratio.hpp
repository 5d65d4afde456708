// Screening and ratios of the decibel metrics, in float32.
//
// Plain C++, no Python: the logarithm is taken by the caller. Every operation
// is float32 (x86-64 evaluates float expressions in float, FLT_EVAL_METHOD 0)
// and the build forbids contraction into FMA, so a square followed by a
// quotient rounds twice, exactly as two numpy float32 operations would.
#pragma once

#include <cmath>

namespace snr::kernels {

// The module's constants: float32 1e-20 (0x1E3CE508), 300 and 222.
constexpr float kEpsilon = 1e-20f;
constexpr float kSnrPerfect = 300.0f;
constexpr float kSnrSinglePoint = 222.0f;

// Either a fixed figure for inputs that count as zero, or the ratio whose
// decibel value is the figure.
struct Screened {
    bool fixed;
    float value;
};

// cal_snr: here an absolute value equal to EPSILON counts as zero. A NaN
// fails every comparison, so a NaN sigma_err never counts as zero.
inline Screened screen_snr(float sigma_float, float sigma_err) {
    if (std::fabs(sigma_err) <= kEpsilon) {
        return {true, std::fabs(sigma_float) > kEpsilon ? kSnrPerfect : kSnrSinglePoint};
    }
    if (std::fabs(sigma_float) <= kEpsilon) return {true, 0.0f};
    return {false, sigma_float / sigma_err};
}

// cal_emnr and cal_smnr: strictly below EPSILON counts as zero; the mean is
// squared in float32 (it may overflow to infinity) before the quotient.
inline Screened screen_mean_ratio(float sigma_err, float mean, float zero_mean_figure) {
    if (std::fabs(sigma_err) < kEpsilon) return {true, kSnrPerfect};
    if (std::fabs(mean) < kEpsilon) return {true, zero_mean_figure};
    const float square = mean * mean;
    return {false, square / sigma_err};
}

inline Screened screen_emnr(float sigma_err, float avg_err) { return screen_mean_ratio(sigma_err, avg_err, -20.0f); }
inline Screened screen_smnr(float sigma_err, float avg_sig) { return screen_mean_ratio(sigma_err, avg_sig, 0.0f); }

}  // namespace snr::kernels
