#include "native_statistics.hpp"

#include "dispatch.hpp"
#include "fp_flags.hpp"

namespace snr::kernels {
namespace {

using Kernel = bool (*)(const float*, std::ptrdiff_t, std::ptrdiff_t, NativeOutcome*);

Kernel chosen_kernel() {
    static const Kernel kernel = kernel_isa() == Isa::avx2 ? avx2::statistics_of : baseline::statistics_of;
    return kernel;
}

}  // namespace

bool native_statistics(const float* a, std::ptrdiff_t n, std::ptrdiff_t chunk, NativeOutcome* outcome) {
    const Kernel kernel = chosen_kernel();
    // The kernel runs in another unit, so its arithmetic cannot be moved
    // across the flag tests around the call.
    FpFlagScope flags;
    const bool finite = kernel(a, n, chunk, outcome);
    return finite && !flags.signalled();
}

}  // namespace snr::kernels
