// The native logarithm of the ratio metrics.
#pragma once

namespace snr::numpy {

// 10 * np.log10(ratio) through numpy's own float64 log10 loop, rounded to
// float32, while np.log10 is numpy's own ufunc; false when it is not, when
// the ratio is not finite and positive, or when the loop raised a
// floating-point exception (numpy would then warn or raise).
bool native_decibels(double ratio, float* figure);

}  // namespace snr::numpy
