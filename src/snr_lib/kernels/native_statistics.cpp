#include "native_statistics.hpp"

#include <cfenv>

namespace snr::kernels {
namespace {

using Kernel = bool (*)(const float*, std::ptrdiff_t, std::ptrdiff_t, NativeOutcome*);

Kernel choose_kernel() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? avx2::statistics_of : baseline::statistics_of;
}

const Kernel kernel = choose_kernel();

constexpr int kSignalledExceptions = FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID | FE_DIVBYZERO;

}  // namespace

bool native_statistics(const float* a, std::ptrdiff_t n, std::ptrdiff_t chunk, NativeOutcome* outcome) {
    // The kernel runs in another unit, so its arithmetic cannot be moved
    // across the flag tests around the call.
    std::fexcept_t saved;
    std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    const bool finite = kernel(a, n, chunk, outcome);
    const bool signalled = std::fetestexcept(kSignalledExceptions) != 0;
    std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
    return finite && !signalled;
}

}  // namespace snr::kernels
