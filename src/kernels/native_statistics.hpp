// Native vector statistics: what numpy's abs, sum, mean, square and var
// calls give for a contiguous float32 buffer, computed in two reads of the
// buffer and no temporary. No Python here.
#pragma once

#include <cstddef>

#include "statistics.hpp"

namespace snr::kernels {

struct NativeOutcome {
    bool degenerate;        // sum of |x| below EPSILON (or no elements)
    Statistics statistics;  // set when not degenerate
};

// The statistics of a[0..n) when numpy sums in chunks of `chunk` elements.
// Returns false when a sum came out non-finite or the computation raised a
// floating-point exception other than inexact: numpy would then warn or
// raise, so the caller must run numpy's own calls instead. The caller's
// floating-point exception flags are left as they were.
bool native_statistics(const float* a, std::ptrdiff_t n, std::ptrdiff_t chunk, NativeOutcome* outcome);

// The same for each instruction set; native_statistics picks one at run time.
namespace baseline {
bool statistics_of(const float* a, std::ptrdiff_t n, std::ptrdiff_t chunk, NativeOutcome* outcome);
}
namespace avx2 {
bool statistics_of(const float* a, std::ptrdiff_t n, std::ptrdiff_t chunk, NativeOutcome* outcome);
}

}  // namespace snr::kernels
